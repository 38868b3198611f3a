// realip_proxy.cpp: the PROXY protocol header, version 1 (one text line) and version 2
// (binary), as a load balancer sends it before the client's first byte. Strict: anything
// that is not a whole valid header is refused, and the connection with it.
#include <arpa/inet.h>

#include <cstring>

#include "realip.hpp"

namespace
{

constexpr char v1_prefix[] = "PROXY ";
constexpr int v1_prefix_len = 6;
constexpr unsigned char v2_signature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                            0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr int v2_fixed = 16;

// A prefix of what came must match a prefix of the expected bytes.
bool starts_like(const char* data, int32_t length, const void* expected, int n)
{
    int m = length < n ? length : n;
    return std::memcmp(data, expected, static_cast<size_t>(m)) == 0;
}

// Decimal 0 to 65535 with no sign and no leading zero.
bool v1_port(const char* p, int32_t n, uint16_t* port)
{
    if (n < 1 || n > 5 || (n > 1 && p[0] == '0'))
        return false;
    uint32_t v = 0;
    for (int32_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + static_cast<uint32_t>(p[i] - '0');
    }
    if (v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool v1_address(const char* p, int32_t n, int family, void* out)
{
    char copy[INET6_ADDRSTRLEN];
    if (n < 1 || n >= static_cast<int32_t>(sizeof copy))
        return false;
    std::memcpy(copy, p, static_cast<size_t>(n));
    copy[n] = '\0';
    return inet_pton(family, copy, out) == 1;
}

// "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n", single
// spaces, or "PROXY UNKNOWN" with anything up to the CRLF.
int parse_v1(const char* data, int32_t length, realip_proxy_header* out)
{
    if (!starts_like(data, length, v1_prefix, v1_prefix_len))
        return REALIP_PROXY_BAD;
    int32_t limit = length < REALIP_PROXY_V1_MAX ? length : REALIP_PROXY_V1_MAX;
    const void* lf = std::memchr(data, '\n', static_cast<size_t>(limit));
    if (lf == nullptr)
        return length >= REALIP_PROXY_V1_MAX ? REALIP_PROXY_BAD : REALIP_PROXY_MORE;
    int32_t at = static_cast<int32_t>(static_cast<const char*>(lf) - data);
    if (at < v1_prefix_len + 1 || data[at - 1] != '\r')
        return REALIP_PROXY_BAD;
    const int32_t line_end = at - 1; // the CR
    for (int32_t i = 0; i < line_end; i++)
        if (data[i] < 0x20 || data[i] > 0x7e)
            return REALIP_PROXY_BAD;
    std::memset(out, 0, sizeof *out);
    out->length = at + 1;
    out->version = 1;
    // Five fields after the prefix, each ended by one space, the last by the CR.
    int32_t start[5] = {};
    int32_t stop[5] = {};
    int32_t pos = v1_prefix_len;
    int fields = 0;
    while (fields < 5 && pos <= line_end) {
        int32_t e = pos;
        while (e < line_end && data[e] != ' ')
            e++;
        start[fields] = pos;
        stop[fields] = e;
        fields++;
        pos = e + 1;
        if (e == line_end)
            break;
    }
    int32_t proto_len = stop[0] - start[0];
    const char* proto = data + start[0];
    if (proto_len == 7 && std::memcmp(proto, "UNKNOWN", 7) == 0)
        return REALIP_PROXY_OK; // the balancer's own connection: the peer stands
    if (fields != 5 || pos != line_end + 1 || proto_len != 4)
        return REALIP_PROXY_BAD;
    int family = 0;
    if (std::memcmp(proto, "TCP4", 4) == 0)
        family = AF_INET;
    else if (std::memcmp(proto, "TCP6", 4) == 0)
        family = AF_INET6;
    else
        return REALIP_PROXY_BAD;
    uint8_t source[16];
    uint8_t destination[16];
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    if (!v1_address(data + start[1], stop[1] - start[1], family, source) ||
        !v1_address(data + start[2], stop[2] - start[2], family, destination) ||
        !v1_port(data + start[3], stop[3] - start[3], &source_port) ||
        !v1_port(data + start[4], stop[4] - start[4], &destination_port))
        return REALIP_PROXY_BAD;
    out->has_source = 1;
    if (family == AF_INET) {
        out->source.in.sin_family = AF_INET;
        std::memcpy(&out->source.in.sin_addr, source, 4);
        out->source.in.sin_port = htons(source_port);
    } else {
        out->source.in6.sin6_family = AF_INET6;
        std::memcpy(&out->source.in6.sin6_addr, source, 16);
        out->source.in6.sin6_port = htons(source_port);
    }
    return REALIP_PROXY_OK;
}

// The signature, version 2 with command LOCAL (0) or PROXY (1), the family and transport
// byte, a 16-bit length, then the addresses and TLVs (skipped).
int parse_v2(const char* data, int32_t length, realip_proxy_header* out)
{
    if (!starts_like(data, length, v2_signature, sizeof v2_signature))
        return REALIP_PROXY_BAD;
    if (length < v2_fixed)
        return REALIP_PROXY_MORE;
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    const int version = b[12] >> 4;
    const int command = b[12] & 0x0f;
    const int family = b[13];
    const int32_t rest = (b[14] << 8) | b[15];
    if (version != 2 || command > 1)
        return REALIP_PROXY_BAD;
    if (v2_fixed + rest > REALIP_PROXY_V2_MAX)
        return REALIP_PROXY_BAD;
    if (length < v2_fixed + rest)
        return REALIP_PROXY_MORE;
    std::memset(out, 0, sizeof *out);
    out->length = v2_fixed + rest;
    out->version = 2;
    if (command == 0)
        return REALIP_PROXY_OK; // LOCAL: the balancer's own connection, whatever the family says
    const unsigned char* a = b + v2_fixed;
    switch (family) {
    case 0x00: // UNSPEC
        return REALIP_PROXY_OK;
    case 0x11: // TCP over IPv4: source, destination, source port, destination port
        if (rest < 12)
            return REALIP_PROXY_BAD;
        out->has_source = 1;
        out->source.in.sin_family = AF_INET;
        std::memcpy(&out->source.in.sin_addr, a, 4);
        std::memcpy(&out->source.in.sin_port, a + 8, 2);
        return REALIP_PROXY_OK;
    case 0x21: // TCP over IPv6
        if (rest < 36)
            return REALIP_PROXY_BAD;
        out->has_source = 1;
        out->source.in6.sin6_family = AF_INET6;
        std::memcpy(&out->source.in6.sin6_addr, a, 16);
        std::memcpy(&out->source.in6.sin6_port, a + 32, 2);
        return REALIP_PROXY_OK;
    case 0x31: // UNIX stream: no network address to take; the peer stands
        if (rest < 216)
            return REALIP_PROXY_BAD;
        return REALIP_PROXY_OK;
    default: // datagrams, or families the protocol does not define
        return REALIP_PROXY_BAD;
    }
}

} // namespace

int realip_proxy_parse(const char* data, int32_t length, realip_proxy_header* out)
{
    if (length <= 0)
        return REALIP_PROXY_MORE;
    if (data[0] == 'P')
        return parse_v1(data, length, out);
    if (data[0] == '\r')
        return parse_v2(data, length, out);
    return REALIP_PROXY_BAD;
}
