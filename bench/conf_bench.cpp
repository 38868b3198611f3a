// conf_bench.cpp: each built-in attack pattern on 4095-byte subjects built from the words it
// looks for (its slow cases), and on an ordinary query for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "conf.hpp"

namespace
{

std::string repeat(const std::string& word)
{
    std::string s;
    while (s.size() + word.size() <= 4095)
        s += word;
    s.resize(4095, 'x');
    return s;
}

void run(benchmark::State& state, const char* text, const std::string& subject)
{
    pattern* p = Getpcompile(text);
    if (p == nullptr) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(pattern_match(p, subject.data(), subject.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(subject.size()));
    pattern_free(p);
}

const std::string ordinary = "id=42&name=Anne+Smith&comment=I+like+it&page=3&sort=date";

#define PATTERN_BENCH(name, text, word)                                                            \
    void name(benchmark::State& state)                                                             \
    {                                                                                              \
        run(state, text, repeat(word));                                                            \
    }                                                                                              \
    BENCHMARK(name)->Unit(benchmark::kMicrosecond)

PATTERN_BENCH(GetSqlUnion, conf_builtin_get_sql, "union ");
PATTERN_BENCH(GetSqlUpdateSet, conf_builtin_get_sql, "update set ");
PATTERN_BENCH(GetSqlInsertInto, conf_builtin_get_sql, "insert into ");
PATTERN_BENCH(PostSqlOrSelect, conf_builtin_post_sql, "or select ");
PATTERN_BENCH(PostSqlUnionSelect, conf_builtin_post_sql, "union select ");
PATTERN_BENCH(PostSqlUpdateSet, conf_builtin_post_sql, "update set ");
PATTERN_BENCH(CookieSqlOrSelect, conf_builtin_cookie_sql, "or select ");
PATTERN_BENCH(CookieSqlInsertInto, conf_builtin_cookie_sql, "insert into ");
PATTERN_BENCH(XssOpen, conf_builtin_xss, "<");
PATTERN_BENCH(XssCloseOpen, conf_builtin_xss, ">a");
PATTERN_BENCH(OverflowPlain, conf_builtin_overflow, "a%5");
PATTERN_BENCH(UploadScriptRunat, conf_builtin_upload, "<script runat ");
PATTERN_BENCH(UploadScript, conf_builtin_upload, "<script ");

void OrdinaryQueryAllPatterns(benchmark::State& state)
{
    const char* const texts[] = {conf_builtin_get_sql,    conf_builtin_post_sql,
                                 conf_builtin_cookie_sql, conf_builtin_xss,
                                 conf_builtin_overflow,   conf_builtin_upload};
    pattern* ps[6];
    for (int i = 0; i < 6; i++)
        ps[i] = Getpcompile(texts[i]);
    for (auto _ : state)
        for (pattern* p : ps)
            benchmark::DoNotOptimize(pattern_match(p, ordinary.data(), ordinary.size()));
    for (pattern* p : ps)
        pattern_free(p);
}
BENCHMARK(OrdinaryQueryAllPatterns);

} // namespace
