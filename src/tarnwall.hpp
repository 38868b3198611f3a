// tarnwall.hpp: server state record, connection record and statuses.
#pragma once

int tarnwall_start(int argc, char** argv);
