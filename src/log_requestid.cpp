// log_requestid.cpp: request ids that stay unique across restarts and instances without any
// coordination: 128 random bits drawn once at start-up, with a per-request counter added to
// their low half. Two instances collide only if their high 64 random bits are equal.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.hpp"

namespace
{
uint64_t prefix_high;
uint64_t prefix_low;
uint64_t counter; // requests numbered so far; event-loop thread only

void put_hex(char* out, uint64_t v)
{
    constexpr char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; i--) {
        out[i] = digits[v & 15];
        v >>= 4;
    }
}
} // namespace

void requestid_init()
{
    uint64_t bits[2];
    size_t got = 0;
    while (got < sizeof bits) {
        ssize_t n = getrandom(reinterpret_cast<char*>(bits) + got, sizeof bits - got, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "tarnwall ERROR: Cannot draw the request id prefix, %s\n",
                         std::strerror(errno));
            std::exit(1);
        }
        got += static_cast<size_t>(n);
    }
    prefix_high = bits[0];
    prefix_low = bits[1];
    counter = 0;
}

void requestid_next(char* out)
{
    put_hex(out, prefix_high);
    put_hex(out + 16, prefix_low + counter++); // wraps after 2^64 requests
}

int requestid_valid(const char* value, int32_t length)
{
    if (value == nullptr || length < 1 || length > REQUESTID_MAX)
        return 0;
    for (int32_t i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x21 || c > 0x7e)
            return 0;
    }
    return 1;
}
