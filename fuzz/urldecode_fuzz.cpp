// urldecode_fuzz.cpp: in-place decoding never grows its text and writes its closing 0 inside
// the one byte of room after it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::vector<char> text(data, data + size);
    text.push_back('#'); // the one byte of room for the closing 0
    int n = urldecode(text.data(), static_cast<int>(size));
    if (n < 0 || static_cast<size_t>(n) > size || text[static_cast<size_t>(n)] != 0)
        std::abort();
    return 0;
}
