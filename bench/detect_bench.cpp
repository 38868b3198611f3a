// detect_bench.cpp: @detectSQLi and @detectXSS on a 200-byte ordinary form value (the common
// case: no shape found, every context read), on a long value that nothing closes, and on
// attack values (which stop at the first flagged context).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "detect.hpp"

namespace
{

// 200 bytes of the prose, punctuation and quotes an ordinary comment field holds.
std::string ordinary_value()
{
    std::string v = "Hi, I'm Mary O'Connor from Dublin. I ordered 2 items on 2024-03-01 "
                    "(order #1234) and only one arrived; could you check? My e-mail is "
                    "mary.oconnor@example.com and my phone +353 1 234 5678. Thanks -- Mary";
    v.resize(200, ' ');
    return v;
}

// 4 KiB of quotes, comment openers and tag starts, none closed: every context reads it all,
// so the time per byte shows the scan stays linear.
std::string unclosed_4k()
{
    std::string v;
    while (v.size() < 4096)
        v += "a'b\"c /* <d e=`f <!-- ";
    v.resize(4096);
    return v;
}

const char* const sqli_attack_values[] = {
    "1' UNION ALL SELECT NULL,username,password FROM users-- -",
    "-1 /*!50000union*/ /*!50000select*/ 1,2,@@version#",
    "1' and extractvalue(1,concat(0x7e,(select version())))-- -",
};

const char* const xss_attack_values[] = {
    "\"><img src=x onerror=alert(document.cookie)>",
    "<a href=\"&#106;avascript:alert(1)\">click</a>",
    "' onmouseover='alert(1)",
};

void BM_DetectSqli(benchmark::State& state, std::string value, int expected)
{
    int n = static_cast<int>(value.size());
    char fp[8];
    if (detect_sqli(value.data(), n, fp) != expected)
        std::abort();
    for (auto _ : state) {
        int r = detect_sqli(value.data(), n, fp);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(fp);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_DetectXss(benchmark::State& state, std::string value, int expected)
{
    int n = static_cast<int>(value.size());
    if (detect_xss(value.data(), n) != expected)
        std::abort();
    for (auto _ : state) {
        int r = detect_xss(value.data(), n);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

} // namespace

BENCHMARK_CAPTURE(BM_DetectSqli, ordinary_200, ordinary_value(), 0);
BENCHMARK_CAPTURE(BM_DetectSqli, unclosed_4k, unclosed_4k(), 0);
BENCHMARK_CAPTURE(BM_DetectSqli, union_quote, sqli_attack_values[0], 1);
BENCHMARK_CAPTURE(BM_DetectSqli, versioned_numeric, sqli_attack_values[1], 1);
BENCHMARK_CAPTURE(BM_DetectSqli, error_based, sqli_attack_values[2], 1);
BENCHMARK_CAPTURE(BM_DetectXss, ordinary_200, ordinary_value(), 0);
BENCHMARK_CAPTURE(BM_DetectXss, unclosed_4k, unclosed_4k(), 0);
BENCHMARK_CAPTURE(BM_DetectXss, img_onerror, xss_attack_values[0], 1);
BENCHMARK_CAPTURE(BM_DetectXss, entity_url, xss_attack_values[1], 1);
BENCHMARK_CAPTURE(BM_DetectXss, attribute_breakout, xss_attack_values[2], 1);
