// transform_fuzz.cpp: every transformation on the input writes no more than its stated worst
// case (ASan sees the exact-size buffers), reads nothing past the input, gives the same
// result in place as into a fresh buffer, and keeps its round-trip and idempotence laws (not
// parityEven7bit and parityOdd7bit: they count the high bit they set, so a second pass clears
// it again). The first byte also picks a chain whose ping-pong result must equal the steps
// run one by one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "transform.hpp"

namespace
{

const transform_unicode_map* fuzz_map()
{
    static transform_unicode_map* map = [] {
        auto* m = new transform_unicode_map;
        transform_unicode_parse("20127 (US-ASCII)\n00a0:20 00e9:65 ff41:61 0100:41\n", 20127, m);
        return m;
    }();
    return map;
}

std::string run(int id, const std::string& in)
{
    int n = static_cast<int>(in.size());
    int cap = transform_max_output(id, n);
    // Exact sizes, so that ASan reports a byte read or written past either end.
    char* src = static_cast<char*>(std::malloc(in.size() > 0 ? in.size() : 1));
    char* dst = static_cast<char*>(std::malloc(cap > 0 ? static_cast<size_t>(cap) : 1));
    if (!in.empty())
        std::memcpy(src, in.data(), in.size());
    int len = transform_apply(id, fuzz_map(), src, n, dst, cap);
    if (len < 0 || len > cap)
        std::abort();
    std::string out(dst, static_cast<size_t>(len));
    if (transform_in_place(id)) {
        int same = transform_apply(id, fuzz_map(), src, n, src, n);
        if (same != len || std::memcmp(src, dst, static_cast<size_t>(len)) != 0)
            std::abort();
    }
    std::free(src);
    std::free(dst);
    return out;
}

void expect(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out(TRANSFORM_COUNT);
    for (int id = 0; id < TRANSFORM_COUNT; id++)
        out[static_cast<size_t>(id)] = run(id, in);

    expect(run(TRANSFORM_HEX_DECODE, out[TRANSFORM_HEX_ENCODE]) == in);
    expect(run(TRANSFORM_BASE64_DECODE, out[TRANSFORM_BASE64_ENCODE]) == in);
    expect(run(TRANSFORM_BASE64_DECODE_EXT, out[TRANSFORM_BASE64_ENCODE]) == in);
    expect(run(TRANSFORM_URL_DECODE, out[TRANSFORM_URL_ENCODE]) == in);
    expect(run(TRANSFORM_URL_DECODE_UNI, out[TRANSFORM_URL_ENCODE]) == in);
    expect(out[TRANSFORM_NONE] == in);
    expect(out[TRANSFORM_LENGTH] == std::to_string(size));
    const int idempotent[] = {
        TRANSFORM_LOWERCASE,       TRANSFORM_UPPERCASE,         TRANSFORM_TRIM,
        TRANSFORM_TRIM_LEFT,       TRANSFORM_TRIM_RIGHT,        TRANSFORM_REMOVE_NULLS,
        TRANSFORM_REPLACE_NULLS,   TRANSFORM_REMOVE_WHITESPACE, TRANSFORM_COMPRESS_WHITESPACE,
        TRANSFORM_PARITY_ZERO_7BIT};
    for (int id : idempotent)
        expect(run(id, out[static_cast<size_t>(id)]) == out[static_cast<size_t>(id)]);

    // A chain of up to four steps named by the first bytes.
    if (size >= 2) {
        int count = 1 + data[0] % 4;
        int ids[4];
        for (int k = 0; k < count; k++)
            ids[k] = data[(1 + k) % size] % TRANSFORM_COUNT;
        int64_t need = transform_chain_scratch(ids, count, static_cast<int>(size));
        std::vector<char> scratch(static_cast<size_t>(need > 0 ? need : 1));
        const char* result = nullptr;
        int n = transform_chain_apply(ids, count, fuzz_map(), in.data(), static_cast<int>(size),
                                      scratch.data(), need, &result, nullptr, nullptr);
        std::string step = in;
        for (int k = 0; k < count; k++)
            step = run(ids[k], step);
        expect(n >= 0 && std::string(result, static_cast<size_t>(n)) == step);
    }
    return 0;
}
