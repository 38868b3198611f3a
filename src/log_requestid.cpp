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
// The next id as text: the high half's digits never change, and the low half's are counted
// up in place, so that an id costs a copy and, mostly, one digit.
char next_id[REQUESTID_LENGTH]; // event-loop thread only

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
    put_hex(next_id, bits[0]);
    put_hex(next_id + 16, bits[1]);
}

void requestid_next(char* out)
{
    std::memcpy(out, next_id, sizeof next_id);
    // The low half plus one, digit by digit from the last; sixteen carries wrap it to zero as
    // the 64-bit sum wraps after 2^64 requests.
    for (int i = REQUESTID_LENGTH - 1; i >= 16; i--) {
        char c = next_id[i];
        if (c != 'f') {
            next_id[i] = c == '9' ? 'a' : static_cast<char>(c + 1);
            return;
        }
        next_id[i] = '0';
    }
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
