// transform_bench.cpp: each transformation that CRS names, and the CRS chains, on a 200-byte
// argument value with the escapes an attack value carries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "transform.hpp"

namespace
{

// 200 bytes: percent, %u and HTML escapes, JS and CSS escapes, a path, spaces and a NUL.
std::string argument_value()
{
    // The three pieces add up to 197 bytes, so the resize below only appends three 'a' characters
    // and cuts nothing off. Doubled backslashes put literal escapes such as \x61 in the text. The
    // NUL is present only as the escape %00 and becomes a real byte once a URL decoding step has
    // run.
    std::string v = "q=%3Cscript%3Ealert(%u0027XSS%u0027)%3C/script%3E&lt;img src=x "
                    "onerror=\\x61lert(1)&gt; /etc/./passwd/../shadow \\65 xpression "
                    "SELECT%20*%20FROM%20users%20WHERE%20id=1%00 --+ C:\\Windows\\..\\cmd.exe /c";
    v.resize(200, 'a');
    return v;
}

transform_unicode_map* bench_map()
{
    // Built on the first call and kept for the life of the process, so every benchmark shares one
    // map. Where the mapping file does not load, a two-entry map for the same code page stands in,
    // and figures from two machines may then rest on different maps.
    static transform_unicode_map* map = [] {
        auto* m = new transform_unicode_map;
        std::string error;
        if (transform_unicode_load("/etc/nginx/unicode.mapping", 20127, m, &error) != 0)
            transform_unicode_parse("20127 (US-ASCII)\n00a0:20 ff41:61\n", 20127, m);
        return m;
    }();
    return map;
}

void BM_Transform(benchmark::State& state, int id)
{
    std::string in = argument_value();
    int n = static_cast<int>(in.size());
    std::vector<char> out(static_cast<size_t>(transform_max_output(id, n)));
    // This trial run checks for failure once, so the timed loop needs no check. It also builds the
    // static map before timing starts.
    if (transform_apply(id, bench_map(), in.data(), n, out.data(), static_cast<int>(out.size())) <
        0)
        std::abort();
    for (auto _ : state) {
        int len = transform_apply(id, bench_map(), in.data(), n, out.data(),
                                  static_cast<int>(out.size()));
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the 200 input bytes per iteration, whatever length the transformation
    // returns.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_Chain(benchmark::State& state, std::vector<int> ids)
{
    std::string in = argument_value();
    int n = static_cast<int>(in.size());
    int count = static_cast<int>(ids.size());
    // The scratch size depends on the whole chain and the input length, so it is worked out once
    // here and the timed loop allocates nothing itself.
    int64_t need = transform_chain_scratch(ids.data(), count, n);
    std::vector<char> scratch(static_cast<size_t>(need));
    const char* result = nullptr;
    if (transform_chain_apply(ids.data(), count, bench_map(), in.data(), n, scratch.data(), need,
                              &result, nullptr, nullptr) < 0)
        std::abort();
    for (auto _ : state) {
        int len = transform_chain_apply(ids.data(), count, bench_map(), in.data(), n,
                                        scratch.data(), need, &result, nullptr, nullptr);
        benchmark::DoNotOptimize(len);
        // The chain reports where its output lies through this pointer, so the pointer is kept
        // alive instead of a fixed buffer.
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The one argument serves as both the case name and the id handed to BM_Transform.
#define TRANSFORM_BENCH(id) BENCHMARK_CAPTURE(BM_Transform, id, id)
TRANSFORM_BENCH(TRANSFORM_URL_DECODE_UNI);
TRANSFORM_BENCH(TRANSFORM_LOWERCASE);
TRANSFORM_BENCH(TRANSFORM_HTML_ENTITY_DECODE);
// The value is plain ASCII, so this case meets no multi-byte sequence.
TRANSFORM_BENCH(TRANSFORM_UTF8_TO_UNICODE);
// Run alone on the undecoded value, this finds no NUL byte to remove; the chains below decode %00
// first.
TRANSFORM_BENCH(TRANSFORM_REMOVE_NULLS);
TRANSFORM_BENCH(TRANSFORM_JS_DECODE);
TRANSFORM_BENCH(TRANSFORM_CSS_DECODE);
TRANSFORM_BENCH(TRANSFORM_CMD_LINE);
TRANSFORM_BENCH(TRANSFORM_URL_DECODE);
TRANSFORM_BENCH(TRANSFORM_COMPRESS_WHITESPACE);
TRANSFORM_BENCH(TRANSFORM_REMOVE_WHITESPACE);
TRANSFORM_BENCH(TRANSFORM_NORMALISE_PATH);
TRANSFORM_BENCH(TRANSFORM_NORMALISE_PATH_WIN);
TRANSFORM_BENCH(TRANSFORM_REPLACE_COMMENTS);
TRANSFORM_BENCH(TRANSFORM_SHA1);
TRANSFORM_BENCH(TRANSFORM_LENGTH);
TRANSFORM_BENCH(TRANSFORM_HEX_ENCODE);
// The value is not base64 text: its second byte is '=' and its third '%'.
TRANSFORM_BENCH(TRANSFORM_BASE64_DECODE);

// The chains as CRS writes them, after t:none.
BENCHMARK_CAPTURE(BM_Chain, urlDecodeUni, std::vector<int>{TRANSFORM_URL_DECODE_UNI});
// Braces do not shield commas from the preprocessor; the list arrives whole because
// BENCHMARK_CAPTURE takes its trailing arguments as a variadic part.
BENCHMARK_CAPTURE(BM_Chain, urlDecodeUni_lowercase,
                  std::vector<int>{TRANSFORM_URL_DECODE_UNI, TRANSFORM_LOWERCASE});
BENCHMARK_CAPTURE(BM_Chain, xss_941,
                  std::vector<int>{TRANSFORM_UTF8_TO_UNICODE, TRANSFORM_URL_DECODE_UNI,
                                   TRANSFORM_HTML_ENTITY_DECODE, TRANSFORM_JS_DECODE,
                                   TRANSFORM_CSS_DECODE, TRANSFORM_REMOVE_NULLS});
// The same steps as xss_941 without the leading UTF-8 step, so comparing the two shows what that
// step adds.
BENCHMARK_CAPTURE(BM_Chain, urlDecodeUni_htmlEntityDecode_jsDecode_cssDecode_removeNulls,
                  std::vector<int>{TRANSFORM_URL_DECODE_UNI, TRANSFORM_HTML_ENTITY_DECODE,
                                   TRANSFORM_JS_DECODE, TRANSFORM_CSS_DECODE,
                                   TRANSFORM_REMOVE_NULLS});
BENCHMARK_CAPTURE(BM_Chain, rce_932,
                  std::vector<int>{TRANSFORM_UTF8_TO_UNICODE, TRANSFORM_URL_DECODE_UNI,
                                   TRANSFORM_REMOVE_NULLS, TRANSFORM_CMD_LINE});
BENCHMARK_CAPTURE(BM_Chain, lfi_930,
                  std::vector<int>{TRANSFORM_UTF8_TO_UNICODE, TRANSFORM_URL_DECODE_UNI,
                                   TRANSFORM_NORMALISE_PATH_WIN, TRANSFORM_LOWERCASE});
// No decoding step here: %20 stays three characters, and the whitespace to remove is the nine
// plain spaces.
BENCHMARK_CAPTURE(BM_Chain, lowercase_removeWhitespace,
                  std::vector<int>{TRANSFORM_LOWERCASE, TRANSFORM_REMOVE_WHITESPACE});

} // namespace
