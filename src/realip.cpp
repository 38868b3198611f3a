// realip.cpp: trusted_proxy networks and the X-Forwarded-For walk that finds the real client.
// Runs for every request whose peer is trusted: nothing is allocated, entries are converted
// from a bounded copy on the stack.
#include "realip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace
{

constexpr uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address bytes of a, an IPv4-mapped IPv6 address as IPv4; its family, or 0 for none.
int address_bytes(const sockaddr_area* a, const uint8_t** bytes)
{
    if (a->sa.sa_family == AF_INET) {
        *bytes = reinterpret_cast<const uint8_t*>(&a->in.sin_addr.s_addr);
        return AF_INET;
    }
    if (a->sa.sa_family == AF_INET6) {
        const auto* b6 = reinterpret_cast<const uint8_t*>(&a->in6.sin6_addr);
        if (std::memcmp(b6, v4_mapped_prefix, sizeof v4_mapped_prefix) == 0) {
            *bytes = b6 + 12;
            return AF_INET;
        }
        *bytes = b6;
        return AF_INET6;
    }
    return 0;
}

bool in_network(const trusted_net& net, const uint8_t* bytes)
{
    int full = net.bits / 8;
    if (std::memcmp(net.address, bytes, static_cast<size_t>(full)) != 0)
        return false;
    int rest = net.bits % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (bytes[full] & mask) == net.address[full];
}

bool is_ows(char c)
{
    return c == ' ' || c == '\t';
}

// One list entry: an IPv4 or IPv6 address, the IPv6 one bare or in brackets.
bool parse_entry(const char* text, int32_t n, sockaddr_area* out)
{
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        text++;
        n -= 2;
    }
    char copy[INET6_ADDRSTRLEN];
    if (n <= 0 || n >= static_cast<int32_t>(sizeof copy))
        return false;
    std::memcpy(copy, text, static_cast<size_t>(n));
    copy[n] = '\0';
    sockaddr_area a;
    std::memset(&a, 0, sizeof a);
    if (inet_pton(AF_INET, copy, &a.in.sin_addr) == 1) {
        a.in.sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, copy, &a.in6.sin6_addr) == 1) {
        a.in6.sin6_family = AF_INET6;
    } else {
        return false;
    }
    *out = a;
    return true;
}

} // namespace

int realip_in_networks(const trusted_net* nets, int32_t count, const sockaddr_area* address)
{
    const uint8_t* bytes = nullptr;
    int family = address_bytes(address, &bytes);
    if (family == 0)
        return 0;
    for (int32_t i = 0; i < count; i++) {
        if (nets[i].family == family && in_network(nets[i], bytes))
            return 1;
    }
    return 0;
}

int realip_trusted(const sockaddr_area* address)
{
    return realip_in_networks(Config.trusted_proxy, Config.trusted_proxy_count, address);
}

int realip_same_address(const sockaddr_area* a, const sockaddr_area* b)
{
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
    int fa = address_bytes(a, &x);
    int fb = address_bytes(b, &y);
    if (fa == 0 || fa != fb)
        return 0;
    return std::memcmp(x, y, fa == AF_INET ? 4 : 16) == 0 ? 1 : 0;
}

void realip_find_client(const http_request* r, const sockaddr_area* peer, realip_client* out)
{
    out->address = *peer;
    out->header = -1;
    out->offset = 0;
    if (Config.trusted_proxy_count == 0 || r->buffer == nullptr || !realip_trusted(peer))
        return;
    const char* data = r->buffer->data;
    // Each hop appends, so the entries are read from the last line's end backwards, and each
    // trusted one vouches for the entry before it.
    for (int i = r->header_count - 1; i >= 0; i--) {
        const http_header* h = &r->headers[i];
        if (!http_is_forwarded_for(data, h))
            continue;
        const char* value = data + h->value;
        int32_t end = h->value_len;
        while (end > 0) {
            int32_t comma = end - 1;
            while (comma >= 0 && value[comma] != ',')
                comma--;
            int32_t a = comma + 1;
            int32_t b = end;
            while (a < b && is_ows(value[a]))
                a++;
            while (b > a && is_ows(value[b - 1]))
                b--;
            end = comma; // -1 when this was the line's first entry
            if (a == b)
                continue; // RFC 9110 §5.6.1: empty list elements do not count
            sockaddr_area entry;
            if (!parse_entry(value + a, b - a, &entry))
                return;
            out->address = entry;
            out->header = i;
            out->offset = a;
            if (!realip_trusted(&entry))
                return;
        }
    }
}
