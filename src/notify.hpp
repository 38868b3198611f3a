// notify.hpp: the service manager's readiness protocol (sd_notify(3)): one datagram of
// "NAME=value" lines to the AF_UNIX socket named by $NOTIFY_SOCKET.
#pragma once

// Sends state (e.g. "READY=1\nMAINPID=42") when $NOTIFY_SOCKET is set: 0 when sent or when
// there is no socket to send to, -1 with errno when the send failed. A name that starts with
// '@' is in the abstract namespace. Blocks for nothing (the socket is a datagram socket).
int notify_send(const char* state);
