// conf_bench.cpp: each built-in attack pattern on subjects built from the words it looks for
// (its slow cases), and on an ordinary query for comparison. A URL or a query is at most 4095
// bytes; a cookie value or the body bytes that came with the head can reach the 8192-byte head
// limit, so the patterns that see those are also run on 8191 bytes. The "match" counter shows
// the answer, so that a case which stops at a reached limit (and counts as an attack) shows.
#include <benchmark/benchmark.h>

#include <string>

#include "conf.hpp"

namespace
{

std::string repeat(const std::string& word, size_t size = 4095, const std::string& prefix = "")
{
    std::string s = prefix;
    while (s.size() + word.size() <= size)
        s += word;
    s.resize(size, 'x');
    return s;
}

void run(benchmark::State& state, const char* text, const std::string& subject)
{
    pattern* p = Getpcompile(text);
    if (p == nullptr) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    int match = 0;
    pattern_span span{}; // asked for as the daemon's checks ask for it
    for (auto _ : state) {
        match = pattern_match(p, subject.data(), subject.size(), &span);
        benchmark::DoNotOptimize(match);
        benchmark::DoNotOptimize(span);
    }
    state.counters["match"] = match;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(subject.size()));
    pattern_free(p);
}

const std::string ordinary = "id=42&name=Anne+Smith&comment=I+like+it&page=3&sort=date";

#define PATTERN_BENCH_SIZED(name, text, word, size, prefix)                                        \
    void name(benchmark::State& state)                                                             \
    {                                                                                              \
        run(state, text, repeat(word, size, prefix));                                              \
    }                                                                                              \
    BENCHMARK(name)->Unit(benchmark::kMicrosecond)
#define PATTERN_BENCH(name, text, word) PATTERN_BENCH_SIZED(name, text, word, 4095, "")

// A crafted subject that a chain completes at its very end: finding where the match lies
// takes a second pass over it.
void PostSqlOrSelectCompleted(benchmark::State& state)
{
    run(state, conf_builtin_post_sql, repeat("or select ", 8186) + " from");
}
BENCHMARK(PostSqlOrSelectCompleted)->Unit(benchmark::kMicrosecond);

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

// Crafted worst cases: an opening word or character repeated with nothing that completes it,
// so that every start position scans to the end or to the bound.
PATTERN_BENCH(GetSqlOr, conf_builtin_get_sql, "or ");
PATTERN_BENCH(GetSqlUpdate, conf_builtin_get_sql, "update ");
PATTERN_BENCH(GetSqlUpdateSetSet, conf_builtin_get_sql, "update set set set set ");
PATTERN_BENCH(GetSqlInsertIntoInto, conf_builtin_get_sql, "insert into into into ");
PATTERN_BENCH(PostSqlQuote, conf_builtin_post_sql, "'");
PATTERN_BENCH(PostSqlQuoteSpace, conf_builtin_post_sql, "' ");
PATTERN_BENCH(PostSqlCommentOpen, conf_builtin_post_sql, "/*x");
PATTERN_BENCH(PostSqlOrSelectSelect, conf_builtin_post_sql, "or select select select select ");
PATTERN_BENCH(PostSqlInsertInto, conf_builtin_post_sql, "insert into ");
PATTERN_BENCH(PostSqlUpdateSetSet, conf_builtin_post_sql, "update set set set set set ");
PATTERN_BENCH_SIZED(PostSqlOrSelect8191, conf_builtin_post_sql, "or select ", 8191, "");
PATTERN_BENCH_SIZED(PostSqlQuote8191, conf_builtin_post_sql, "'", 8191, "");
PATTERN_BENCH_SIZED(PostSqlCommentOpen8191, conf_builtin_post_sql, "/*x", 8191, "");
PATTERN_BENCH(CookieSqlCommentOpen, conf_builtin_cookie_sql, "/*x");
PATTERN_BENCH(CookieSqlOrSelectSelect, conf_builtin_cookie_sql, "or select select select select ");
PATTERN_BENCH(CookieSqlUpdateSet, conf_builtin_cookie_sql, "update set ");
PATTERN_BENCH_SIZED(CookieSqlOrSelect8191, conf_builtin_cookie_sql, "or select ", 8191, "");
PATTERN_BENCH_SIZED(CookieSqlCommentOpen8191, conf_builtin_cookie_sql, "/*x", 8191, "");
PATTERN_BENCH(XssClose, conf_builtin_xss, ">");
PATTERN_BENCH(XssOpenA, conf_builtin_xss, "<a");
PATTERN_BENCH(OverflowPercent, conf_builtin_overflow, "%");
PATTERN_BENCH(UploadScriptPhp, conf_builtin_upload, "<scriptphp");
PATTERN_BENCH(UploadScriptPhpPhp, conf_builtin_upload, "<script php php php php php ");
PATTERN_BENCH(UploadDollar, conf_builtin_upload, "$_");
PATTERN_BENCH_SIZED(UploadScriptPhp8191, conf_builtin_upload, "<scriptphp", 8191, "");
PATTERN_BENCH_SIZED(UploadScriptPhpPhp8191, conf_builtin_upload, "<script php php php php php ",
                    8191, "");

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

// The body checks on an ordinary 1 KiB form, decoded as the check sees it: what a clean POST
// pays per request.
const std::string form =
    "name=John Smith&email=john.smith@example.com&street=12 Long Road&city=Springfield&"
    "zip=12345&country=Freedonia&phone=+1 555 0100 200&message=" +
    repeat("Hello, I would like to know when the blue shoes are back in stock. ", 840);

void OrdinaryFormPostSql(benchmark::State& state)
{
    run(state, conf_builtin_post_sql, form);
}
BENCHMARK(OrdinaryFormPostSql)->Unit(benchmark::kMicrosecond);

void OrdinaryFormUpload(benchmark::State& state)
{
    run(state, conf_builtin_upload, form);
}
BENCHMARK(OrdinaryFormUpload)->Unit(benchmark::kMicrosecond);

// The head checks of a GET with a realistic query and Cookie header, as the request path runs
// them: overflow on the raw URL, query SQL and XSS on the decoded one, cookie SQL on the value.
const std::string query_url =
    "/100b?q=running shoes&category=sports&sort=price_asc&page=2&size=48&color=blue&brand=acme"
    "&utm_source=newsletter&utm_medium=email&utm_campaign=winter_sale&ref=homepage_banner"
    "&lang=en&currency=EUR&view=grid&session_ref=abc123def456";
const std::string cookie_value =
    "sessionid=8f14e45fceea167a5a36dedd4bea2543; theme=light; lang=en-US; consent=1";

void OrdinaryGetHeadChecks(benchmark::State& state)
{
    pattern* overflow = Getpcompile(conf_builtin_overflow);
    pattern* get_sql = Getpcompile(conf_builtin_get_sql);
    pattern* xss = Getpcompile(conf_builtin_xss);
    pattern* cookie_sql = Getpcompile(conf_builtin_cookie_sql);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern_match(overflow, query_url.data(), query_url.size()));
        benchmark::DoNotOptimize(pattern_match(get_sql, query_url.data(), query_url.size()));
        benchmark::DoNotOptimize(pattern_match(xss, query_url.data(), query_url.size()));
        benchmark::DoNotOptimize(
            pattern_match(cookie_sql, cookie_value.data(), cookie_value.size()));
    }
    for (pattern* p : {overflow, get_sql, xss, cookie_sql})
        pattern_free(p);
}
BENCHMARK(OrdinaryGetHeadChecks);

} // namespace
