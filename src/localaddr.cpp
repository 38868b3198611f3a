// localaddr.cpp: the table of the proxy's own addresses. getifaddrs allocates, so the table is
// built outside the request path; a lookup is a scan of at most LOCALADDR_MAX entries.
#include "localaddr.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

localaddr_table LocalAddresses;

namespace
{

bool is_mapped(const in6_addr& a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

// The form entries are kept and compared in: IPv4-mapped IPv6 as plain IPv4, port kept.
sockaddr_area normal_form(const sockaddr_area* a)
{
    sockaddr_area n{};
    if (a->sa.sa_family == AF_INET6 && is_mapped(a->in6.sin6_addr)) {
        n.in.sin_family = AF_INET;
        n.in.sin_port = a->in6.sin6_port;
        std::memcpy(&n.in.sin_addr, a->in6.sin6_addr.s6_addr + 12, 4);
    } else if (a->sa.sa_family == AF_INET) {
        n.in.sin_family = AF_INET;
        n.in.sin_port = a->in.sin_port;
        n.in.sin_addr = a->in.sin_addr;
    } else if (a->sa.sa_family == AF_INET6) {
        n.in6.sin6_family = AF_INET6;
        n.in6.sin6_port = a->in6.sin6_port;
        n.in6.sin6_addr = a->in6.sin6_addr;
    }
    return n;
}

bool is_wildcard(const sockaddr_area* a)
{
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_addr.s_addr == htonl(INADDR_ANY);
    if (a->sa.sa_family == AF_INET6)
        return std::memcmp(&a->in6.sin6_addr, &in6addr_any, sizeof(in6_addr)) == 0;
    return false;
}

// The scope of a link-local address does not count: an address of ours is ours on any link.
bool same(const sockaddr_area& a, const sockaddr_area& b)
{
    if (a.sa.sa_family != b.sa.sa_family)
        return false;
    if (a.sa.sa_family == AF_INET)
        return a.in.sin_port == b.in.sin_port && a.in.sin_addr.s_addr == b.in.sin_addr.s_addr;
    return a.in6.sin6_port == b.in6.sin6_port &&
           std::memcmp(&a.in6.sin6_addr, &b.in6.sin6_addr, sizeof(in6_addr)) == 0;
}

// 0, or -1 when the table is full.
int add(localaddr_table* t, const sockaddr_area* a, uint16_t port)
{
    sockaddr_area n = normal_form(a);
    if (n.sa.sa_family == AF_INET)
        n.in.sin_port = port;
    else if (n.sa.sa_family == AF_INET6)
        n.in6.sin6_port = port;
    else
        return 0;
    for (int i = 0; i < t->count; i++)
        if (same(t->entries[i], n))
            return 0;
    if (t->count >= LOCALADDR_MAX)
        return -1;
    t->entries[t->count++] = n;
    return 0;
}

} // namespace

int localaddr_refresh(localaddr_table* t, const sockaddr_area* listen, int count)
{
    t->count = 0;
    t->wildcard = 0;
    int rc = 0;
    for (int i = 0; i < count; i++) {
        if (is_wildcard(&listen[i]))
            t->wildcard = 1;
        else if (add(t, &listen[i], listen[i].in.sin_port) == -1) // same offset in sockaddr_in6
            rc = -1;
    }
    if (!t->wildcard)
        return rc;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1)
        return -1;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr)
            continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        sockaddr_area a{};
        std::memcpy(&a, ifa->ifa_addr,
                    family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        for (int i = 0; i < count; i++) {
            const sockaddr_area* l = &listen[i];
            // An IPv6 wildcard listener takes IPv4 connections as well (IPV6_V6ONLY is off).
            bool takes =
                is_wildcard(l) && (l->sa.sa_family == family || l->sa.sa_family == AF_INET6);
            if (takes && add(t, &a, l->in.sin_port) == -1)
                rc = -1;
        }
    }
    freeifaddrs(list);
    return rc;
}

int localaddr_contains(const localaddr_table* t, const sockaddr_area* a)
{
    sockaddr_area n = normal_form(a);
    for (int i = 0; i < t->count; i++)
        if (same(t->entries[i], n))
            return 1;
    return 0;
}
