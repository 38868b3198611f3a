// detect_fuzz.cpp: the detectors read nothing past the value (ASan sees an exact-size copy),
// give the same verdict twice, return only 0 or 1, and fold to fingerprints of at most five
// known token classes; a flagged value hands back the fingerprint of one of its contexts, and
// that fingerprint is in the table under that context.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "detect.hpp"

namespace
{

void expect(bool ok)
{
    if (!ok)
        std::abort();
}

bool known_classes(const char* fp)
{
    for (const char* c = fp; *c != 0; c++)
        if (std::strchr("snkEU&ofbvc#(),;x", *c) == nullptr)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    int n = static_cast<int>(size);
    char* copy = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (size > 0)
        std::memcpy(copy, data, size);

    char fps[3][8];
    for (int context = 0; context < 3; context++) {
        int len = detect_sqli_fingerprint(copy, n, context, fps[context]);
        expect(len >= 0 && len <= detect_fingerprint_max);
        expect(static_cast<int>(std::strlen(fps[context])) == len);
        expect(known_classes(fps[context]));
    }

    char fp[8];
    int sqli = detect_sqli(copy, n, fp);
    char again[8];
    expect(sqli == detect_sqli(copy, n, again) && std::strcmp(fp, again) == 0);
    expect(sqli == 0 || sqli == 1);
    if (sqli == 0) {
        expect(fp[0] == 0);
    } else {
        bool found = false;
        for (int context = 0; context < 3 && !found; context++) {
            if (std::strcmp(fp, fps[context]) != 0)
                continue;
            char key[9];
            key[0] = static_cast<char>('0' + context);
            std::memcpy(key + 1, fp, 8);
            for (int i = 0; i < detect_sqli_shape_count && !found; i++)
                found = std::strcmp(detect_sqli_shapes[i], key) == 0;
        }
        expect(found);
    }

    int xss = detect_xss(copy, n);
    expect(xss == 0 || xss == 1);
    expect(xss == detect_xss(copy, n));
    std::free(copy);
    return 0;
}
