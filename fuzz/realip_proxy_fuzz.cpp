// realip_proxy_fuzz.cpp: the PROXY header parser over arbitrary bytes. A header it accepts
// lies inside the input and within its version's bound, holds a usable source when it says
// so, and is found again on its own bytes; every shorter prefix of it asks for more, and a
// refusal of a prefix is a refusal of the whole.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "realip.hpp"

namespace
{

int parse(const std::vector<char>& bytes, size_t n, realip_proxy_header* h)
{
    // A copy of exactly n bytes, so that ASan sees a read past them.
    std::vector<char> copy(bytes.begin(), bytes.begin() + static_cast<long>(n));
    return realip_proxy_parse(copy.data(), static_cast<int32_t>(n), h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<char> bytes(data, data + size);
    realip_proxy_header h{};
    int rc = parse(bytes, size, &h);
    if (rc != REALIP_PROXY_OK && rc != REALIP_PROXY_BAD && rc != REALIP_PROXY_MORE)
        std::abort();
    if (rc == REALIP_PROXY_BAD) {
        realip_proxy_header part{};
        if (size > 1 && parse(bytes, size / 2, &part) == REALIP_PROXY_OK)
            std::abort(); // an accepted prefix would have ended the header there
        return 0;
    }
    if (rc == REALIP_PROXY_MORE) {
        realip_proxy_header part{};
        if (size > 1 && parse(bytes, size / 2, &part) != REALIP_PROXY_MORE)
            std::abort(); // a prefix of a valid beginning is one too
        return 0;
    }
    const int32_t bound = h.version == 1 ? REALIP_PROXY_V1_MAX : REALIP_PROXY_V2_MAX;
    if ((h.version != 1 && h.version != 2) || h.length <= 0 || h.length > bound ||
        static_cast<size_t>(h.length) > size)
        std::abort();
    if (h.version == 1 && (bytes[h.length - 2] != '\r' || bytes[h.length - 1] != '\n'))
        std::abort();
    if (h.has_source && h.source.sa.sa_family != AF_INET && h.source.sa.sa_family != AF_INET6)
        std::abort();
    realip_proxy_header again{};
    if (parse(bytes, static_cast<size_t>(h.length), &again) != REALIP_PROXY_OK ||
        again.length != h.length || again.has_source != h.has_source)
        std::abort();
    realip_proxy_header part{};
    if (parse(bytes, static_cast<size_t>(h.length) - 1, &part) != REALIP_PROXY_MORE)
        std::abort();
    return 0;
}
