// rules_bench.cpp: the rule evaluator with the whole Debian CRS at paranoia level 1, set up as
// Debian's nginx connector ships it with the engine On: the cost of one request (a 100-byte
// GET, a GET with a query and cookies, a 1 KiB form, 1 KiB and 64 KiB multipart forms) and of
// compiling the CRS, with the reference engine on the same requests for scale, and the
// multipart processor alone. Operators run through PCRE2 alone here. Skipped when
// modsecurity-crs is not installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "rules.hpp"
#include "rules_view.hpp"

namespace
{

constexpr const char* nginx_conf = "/etc/nginx/modsecurity.conf";
constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

bool load_crs(seclang_ruleset* rs)
{
    seclang_init(rs);
    if (access(nginx_conf, R_OK) == 0)
        seclang_load(rs, nginx_conf);
    seclang_load_text(rs, "SecRuleEngine On\n", "/etc/nginx/engine.conf");
    seclang_load(rs, crs_setup);
    seclang_load(rs, crs_rules);
    return seclang_finish(rs) == 0;
}

struct crs {
    seclang_ruleset rs;
    rules_program program{};
    rules_tx tx{};
    bool ready = false;
    crs()
    {
        if (access(crs_setup, R_OK) != 0 || !load_crs(&rs))
            return;
        std::vector<seclang_diag> diags;
        std::string error;
        ready = rules_compile(&program, &rs, &diags, &error) == 0 &&
                rules_tx_init(&tx, &program, 8 << 20) == 0;
    }
    ~crs()
    {
        rules_tx_release(&tx);
        rules_release(&program);
    }
    crs(const crs&) = delete;
    crs& operator=(const crs&) = delete;
};

crs& shared()
{
    static crs c;
    return c;
}

const std::vector<std::pair<std::string, std::string>> browser = {
    {"Host",       "www.example.com"                },
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    {"Accept",     "*/*"                            },
};

void run(benchmark::State& state, const peer::tx_request& r)
{
    crs& c = shared();
    if (!c.ready) {
        state.SkipWithError("modsecurity-crs is not installed or does not compile");
        return;
    }
    rules_view view(r);
    if (rules_evaluate(&c.tx, view.get()) != RULES_PASS || c.tx.result.arena_exhausted != 0) {
        state.SkipWithError("the request does not pass the CRS cleanly");
        return;
    }
    size_t bytes = r.method.size() + r.uri.size() + 12 + r.body.size();
    for (const auto& h : r.headers)
        bytes += h.first.size() + h.second.size() + 4;
    for (auto _ : state) {
        int rc = rules_evaluate(&c.tx, view.get());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["request_bytes"] = static_cast<double>(bytes);
}

// The same requests through the reference engine (when installed), for scale.
void run_reference(benchmark::State& state, const peer::tx_request& r)
{
    static peer::modsec_tx ref;
    static std::string why;
    static bool ready = [] {
        std::string text("Include ");
        text.append(nginx_conf);
        text.append("\nSecRuleEngine On\nInclude ");
        text.append(crs_setup);
        text.append("\nInclude ");
        text.append(crs_rules);
        text.append("\n");
        return access(crs_setup, R_OK) == 0 && access(nginx_conf, R_OK) == 0 &&
               ref.load(text, &why);
    }();
    if (!ready) {
        state.SkipWithError("the reference engine or the CRS is not installed");
        return;
    }
    for (auto _ : state) {
        peer::tx_outcome o = ref.run(r);
        benchmark::DoNotOptimize(o.disrupted);
    }
}

peer::tx_request get100()
{
    return peer::tx_request{"GET", "/index.html", "1.1", browser, ""};
}

peer::tx_request get_query_cookies()
{
    peer::tx_request r{"GET", "/search?q=red+running+shoes&size=42&sort=price&page=2", "1.1",
                       browser, ""};
    r.headers.emplace_back("Cookie", "session=8f14e45fceea167a5a36dedd4bea2543; theme=dark; "
                                     "_ga=GA1.2.1234567.1690000000; lang=en");
    r.headers.emplace_back("Referer", "https://www.example.com/shoes");
    return r;
}

peer::tx_request form1k()
{
    std::string body("name=Alice+Smith&email=alice%40example.com&subject=Order+12345&message=");
    while (body.size() < 1024)
        body.append("Hello%2C+my+order+has+not+arrived+yet.+Could+you+check+please%3F+");
    body.resize(1024);
    peer::tx_request r{"POST", "/contact", "1.1", browser, body};
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    return r;
}

void BM_RulesGet100(benchmark::State& state)
{
    run(state, get100());
}
BENCHMARK(BM_RulesGet100)->Unit(benchmark::kMicrosecond);

void BM_RulesGetQueryCookies(benchmark::State& state)
{
    run(state, get_query_cookies());
}
BENCHMARK(BM_RulesGetQueryCookies)->Unit(benchmark::kMicrosecond);

void BM_RulesForm1K(benchmark::State& state)
{
    run(state, form1k());
}
BENCHMARK(BM_RulesForm1K)->Unit(benchmark::kMicrosecond);

void BM_ReferenceGet100(benchmark::State& state)
{
    run_reference(state, get100());
}
BENCHMARK(BM_ReferenceGet100)->Unit(benchmark::kMicrosecond);

void BM_ReferenceGetQueryCookies(benchmark::State& state)
{
    run_reference(state, get_query_cookies());
}
BENCHMARK(BM_ReferenceGetQueryCookies)->Unit(benchmark::kMicrosecond);

void BM_ReferenceForm1K(benchmark::State& state)
{
    run_reference(state, form1k());
}
BENCHMARK(BM_ReferenceForm1K)->Unit(benchmark::kMicrosecond);

// A browser's upload form: three fields and a text file, the file filling it to `bytes`.
peer::tx_request multipart_form(size_t bytes)
{
    const std::string b("----WebKitFormBoundary7MA4YWxkTrZu0gW");
    auto field = [&](std::string* s, const char* name, const char* value) {
        s->append("--");
        s->append(b);
        s->append("\r\nContent-Disposition: form-data; name=\"");
        s->append(name);
        s->append("\"\r\n\r\n");
        s->append(value);
        s->append("\r\n");
    };
    std::string body;
    field(&body, "name", "Alice Smith");
    field(&body, "email", "alice@example.com");
    field(&body, "message", "Please find the report attached, thanks.");
    body.append("--");
    body.append(b);
    body.append("\r\nContent-Disposition: form-data; name=\"report\"; filename=\"report.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\n");
    std::string tail("\r\n--");
    tail.append(b);
    tail.append("--\r\n");
    while (body.size() + tail.size() < bytes)
        body.append("The quick brown fox jumps over the lazy dog, again and again.\r\n");
    body.resize(bytes > tail.size() ? bytes - tail.size() : 0);
    body.append(tail);
    peer::tx_request r{"POST", "/upload", "1.1", browser, body};
    std::string ct("multipart/form-data; boundary=");
    ct.append(b);
    r.headers.emplace_back("Content-Type", ct);
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    return r;
}

void BM_RulesMultipart1K(benchmark::State& state)
{
    run(state, multipart_form(1024));
}
BENCHMARK(BM_RulesMultipart1K)->Unit(benchmark::kMicrosecond);

void BM_RulesMultipart64K(benchmark::State& state)
{
    run(state, multipart_form(64 << 10));
}
BENCHMARK(BM_RulesMultipart64K)->Unit(benchmark::kMicrosecond);

// The processor alone: no rules, so the time is the body's parse into the collections.
void run_processor(benchmark::State& state, const peer::tx_request& r)
{
    static seclang_ruleset rs;
    static rules_program program{};
    static rules_tx tx{};
    static bool ready = [] {
        seclang_init(&rs);
        seclang_load_text(&rs, "SecRuleEngine On\nSecRequestBodyAccess On\n", "/bench/mp.conf");
        std::vector<seclang_diag> diags;
        std::string error;
        return seclang_finish(&rs) == 0 && rules_compile(&program, &rs, &diags, &error) == 0 &&
               rules_tx_init(&tx, &program, 8 << 20) == 0;
    }();
    rules_view view(r);
    if (!ready || rules_evaluate(&tx, view.get()) != RULES_PASS ||
        tx.vars[SECLANG_VAR_FILES].count != 1 || tx.vars[SECLANG_VAR_ARGS].count != 3) {
        state.SkipWithError("the form does not parse as three fields and a file");
        return;
    }
    for (auto _ : state) {
        int rc = rules_evaluate(&tx, view.get());
        benchmark::DoNotOptimize(rc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.body.size()));
}

void BM_MultipartProcessor1K(benchmark::State& state)
{
    run_processor(state, multipart_form(1024));
}
BENCHMARK(BM_MultipartProcessor1K)->Unit(benchmark::kMicrosecond);

void BM_MultipartProcessor64K(benchmark::State& state)
{
    run_processor(state, multipart_form(64 << 10));
}
BENCHMARK(BM_MultipartProcessor64K)->Unit(benchmark::kMicrosecond);

void BM_ReferenceMultipart1K(benchmark::State& state)
{
    run_reference(state, multipart_form(1024));
}
BENCHMARK(BM_ReferenceMultipart1K)->Unit(benchmark::kMicrosecond);

void BM_ReferenceMultipart64K(benchmark::State& state)
{
    run_reference(state, multipart_form(64 << 10));
}
BENCHMARK(BM_ReferenceMultipart64K)->Unit(benchmark::kMicrosecond);

// Start-up: the CRS from files to a compiled program, and the compile step alone.
void BM_RulesLoadAndCompileCrs(benchmark::State& state)
{
    if (access(crs_setup, R_OK) != 0) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    for (auto _ : state) {
        seclang_ruleset rs;
        load_crs(&rs);
        rules_program p{};
        std::vector<seclang_diag> diags;
        std::string error;
        if (rules_compile(&p, &rs, &diags, &error) != 0) {
            state.SkipWithError("the CRS does not compile");
            return;
        }
        benchmark::DoNotOptimize(p.rules);
        rules_release(&p);
    }
}
BENCHMARK(BM_RulesLoadAndCompileCrs)->Unit(benchmark::kMillisecond);

void BM_RulesCompileCrs(benchmark::State& state)
{
    seclang_ruleset rs;
    if (access(crs_setup, R_OK) != 0 || !load_crs(&rs)) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    for (auto _ : state) {
        rules_program p{};
        std::vector<seclang_diag> diags;
        std::string error;
        if (rules_compile(&p, &rs, &diags, &error) != 0) {
            state.SkipWithError("the CRS does not compile");
            return;
        }
        benchmark::DoNotOptimize(p.rules);
        rules_release(&p);
    }
}
BENCHMARK(BM_RulesCompileCrs)->Unit(benchmark::kMillisecond);

} // namespace
