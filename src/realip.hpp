// realip.hpp: the real client behind a load balancer. The PROXY protocol header (versions 1
// and 2) that a balancer puts before a connection's first byte, and the walk over the
// X-Forwarded-For lines of a request whose peer is a trusted_proxy.
#pragma once
#include <cstdint>

#include "conf.hpp"
#include "http.hpp"

enum realip_proxy_result : int {
    REALIP_PROXY_OK = 1,
    REALIP_PROXY_BAD = 2,
    REALIP_PROXY_MORE = 3, // a valid start: more bytes are needed to end the header
};

constexpr int REALIP_PROXY_V1_MAX = 107; // the longest version-1 line, its CRLF included
// Version 2: the 16-byte fixed part and up to 1008 bytes of addresses and TLVs, so the header
// fits the first head buffer whole.
constexpr int REALIP_PROXY_V2_MAX = 1024;

struct realip_proxy_header {
    int32_t length;       // bytes the header takes at the start of the input
    uint8_t version;      // 1 or 2
    uint8_t has_source;   // 0: LOCAL, UNKNOWN or an unspecified family: the peer stands
    sockaddr_area source; // the client's address and port, when has_source
};

// Where the real client of a request was found. header -1: it is the peer itself, and no
// entry of the X-Forwarded-For lines is believed.
struct realip_client {
    sockaddr_area address; // port 0 when it came from X-Forwarded-For
    int32_t header;        // the X-Forwarded-For line (index in the request's header table)
    int32_t offset;        // where its entry starts in that line's value
};

// The header at data[0, length): REALIP_PROXY_OK with *out filled, REALIP_PROXY_MORE while
// what came is a valid beginning shorter than its header, else REALIP_PROXY_BAD.
int realip_proxy_parse(const char* data, int32_t length, realip_proxy_header* out);

// 1 when address (an IPv4-mapped IPv6 one as IPv4) lies in one of nets[0, count).
int realip_in_networks(const trusted_net* nets, int32_t count, const sockaddr_area* address);
// 1 when address (an IPv4-mapped IPv6 one as IPv4) lies in a trusted_proxy network.
int realip_trusted(const sockaddr_area* address);
// 1 when both hold the same address (ports ignored, IPv4-mapped IPv6 as IPv4).
int realip_same_address(const sockaddr_area* a, const sockaddr_area* b);
// The real client of a parsed request: the rightmost X-Forwarded-For entry (every line, in
// order, comma lists) that is not a trusted proxy, the walk starting from the peer. An
// untrusted peer is the real client. An entry that is no address ends the walk: the last
// trusted hop seen is the real client.
void realip_find_client(const http_request* r, const sockaddr_area* peer, realip_client* out);
