// urldecode_fuzz.cpp: in-place decoding never grows its text, writes its closing 0 inside
// the one byte of room after it, and gives what a plain byte-by-byte decoder gives.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http.hpp"

namespace
{
int hex(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f')
        return (ch | 0x20) - 'a' + 10;
    return -1;
}

// The decoder as its table of cases describes it, one byte at a time, into a new text.
std::vector<char> decoded(const uint8_t* data, size_t size)
{
    std::vector<char> out;
    const auto* t = reinterpret_cast<const char*>(data);
    size_t i = 0;
    while (i < size) {
        const size_t r = size - i - 1;
        if (t[i] == '+') {
            out.push_back(' ');
            i++;
            continue;
        }
        if (t[i] == '%' && r >= 2) {
            if (hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2])));
                i += 3;
                continue;
            }
            if (t[i + 1] != 'u' && t[i + 1] != 'U') {
                i++;
                continue;
            }
            if (r >= 5 && t[i + 2] == '0' && t[i + 3] == '0' && hex(t[i + 4]) >= 0 &&
                hex(t[i + 5]) >= 0) {
                out.push_back(static_cast<char>(hex(t[i + 4]) * 16 + hex(t[i + 5])));
                i += 6;
                continue;
            }
        }
        out.push_back(t[i++]);
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::vector<char> text(data, data + size);
    text.push_back('#'); // the one byte of room for the closing 0
    int n = urldecode(text.data(), static_cast<int>(size));
    if (n < 0 || static_cast<size_t>(n) > size || text[static_cast<size_t>(n)] != 0)
        std::abort();
    const std::vector<char> want = decoded(data, size);
    if (want.size() != static_cast<size_t>(n) ||
        (n > 0 && std::memcmp(want.data(), text.data(), want.size()) != 0))
        std::abort();
    return 0;
}
