// localaddr.hpp: the addresses at which the proxy itself is reached, so that direct mode never
// connects to itself. A listener on a specific address stands for that address and port; one
// on a wildcard address for every address of the host's interfaces with its port (an IPv6
// wildcard listener takes IPv4 connections too).
#pragma once
#include <cstdint>

#include "conf.hpp"

constexpr int LOCALADDR_MAX = 256;
constexpr int LOCALADDR_REFRESH_SECONDS = 2; // interface addresses can come and go

struct localaddr_table {
    sockaddr_area entries[LOCALADDR_MAX]; // each with its listener's port; no IPv4-mapped form
    int32_t count;
    uint8_t wildcard; // some listener is on a wildcard address: refreshing can change the table
};

extern localaddr_table LocalAddresses; // the daemon's, from its listeners

// Fills t from the listeners and, for a wildcard one, the interface list. Start-up and the
// event loop's periodic work call it, never a request. -1 when the interface list cannot be
// read or has more addresses than the table holds (t keeps what it could take).
int localaddr_refresh(localaddr_table* t, const sockaddr_area* listen, int count);
// 1 when a (IPv4-mapped IPv6 judged as IPv4) has an entry's family, address and port.
int localaddr_contains(const localaddr_table* t, const sockaddr_area* a);
