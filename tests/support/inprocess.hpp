// inprocess.hpp: the server built inside a test or fuzz process, by the start-up steps
// themselves, with a loopback listener on a port of the system's choosing that hands its
// clients to conn_accept_cb. Header-only: the fuzz targets use it without the test library.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>

#include "tarnwall.hpp"

// After config_init: state record, logs, load balancer and the listener. The port, or 0.
inline int inprocess_server_start()
{
    tarnwall_init_state();
    tarnwall_open_logs();
    tarnwall_init_loadbalancer();
    int fd = sockets_new(tarnwall.sockets, AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 ||
        listen(fd, 64) == -1 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == -1)
        return 0;
    sockets_listen(tarnwall.sockets, fd, conn_accept_cb, nullptr);
    return ntohs(a.sin_port);
}
