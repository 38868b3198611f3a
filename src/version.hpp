// version.hpp: the version texts. Macros, so that the fixed replies and header lines can join
// them into their literals at compile time.
#pragma once

#define TARNWALL_VERSION "3.2.5"               // the program's version (-v, the usage text, Via)
#define TARNWALL_SERVER_TOKEN "Tarnwall/3.7.5" // the Server header of replies the proxy sends
