// inprocess.hpp: the server built inside a test or fuzz process, by the start-up steps
// themselves, with a loopback listener on a port of the system's choosing that hands its
// clients to conn_accept_cb. Header-only: the fuzz targets use it without the test library.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>

#include "currenttime.hpp"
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

// Runs dispatch passes until done() holds; bounded by count and by 10 s (each pass waits at
// most 5 ms, and a pass with readiness returns sooner, so the count alone is no time bound on
// a loaded machine, where a fake server's thread may lag many passes behind).
template <typename F> bool inprocess_pump(F done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int pass = 0; pass < 100000 && std::chrono::steady_clock::now() < until; pass++) {
        if (done())
            return true;
        sockets_checkevents(tarnwall.sockets, 5);
        set_current_time();
    }
    return done();
}
