// rules_bench.cpp: the rule evaluator with the whole Debian CRS at paranoia level 1, set up as
// Debian's nginx connector ships it with the engine On: the cost of one request (a 100-byte
// GET, a GET with a query and cookies, a 1 KiB form) and of compiling the CRS, with the
// reference engine on the same requests for scale. Operators run through PCRE2 alone here.
// Skipped when modsecurity-crs is not installed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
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

// The group databases are kept between runs here, as the daemon keeps them.
const char* cache_dir()
{
    static std::string dir = [] {
        std::string d("/tmp/tarnwall-rules-bench-cache");
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir.c_str();
}

struct crs {
    seclang_ruleset rs;
    rules_program program{};
    rules_tx tx{};
    bool ready = false;
    explicit crs(int pcre2_only, int by_tchain = 0)
    {
        if (access(crs_setup, R_OK) != 0 || !load_crs(&rs))
            return;
        std::vector<seclang_diag> diags;
        std::string error;
        rules_compile_options o{};
        o.pcre2_only = pcre2_only;
        o.group_by_tchain = by_tchain;
        o.cache_dir = cache_dir();
        ready = rules_compile_with(&program, &rs, o, &diags, &error) == 0 &&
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

// mode 0: the groups as rules_compile makes them; 1: PCRE2 alone; 2: groups split by
// transformation list too.
crs& shared(int mode = 0)
{
    if (mode == 1) {
        static crs c(1);
        return c;
    }
    if (mode == 2) {
        static crs c(0, 1);
        return c;
    }
    static crs c(0);
    return c;
}

const std::vector<std::pair<std::string, std::string>> browser = {
    {"Host",       "www.example.com"                },
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    {"Accept",     "*/*"                            },
};

void run(benchmark::State& state, const peer::tx_request& r, int mode = 0)
{
    crs& c = shared(mode);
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
    state.counters["scans"] = c.tx.result.scans;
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

// The same with every @rx and @pm by its own PCRE2 pattern, as before the groups.
void BM_RulesPcre2OnlyGet100(benchmark::State& state)
{
    run(state, get100(), 1);
}
BENCHMARK(BM_RulesPcre2OnlyGet100)->Unit(benchmark::kMicrosecond);

void BM_RulesPcre2OnlyGetQueryCookies(benchmark::State& state)
{
    run(state, get_query_cookies(), 1);
}
BENCHMARK(BM_RulesPcre2OnlyGetQueryCookies)->Unit(benchmark::kMicrosecond);

void BM_RulesPcre2OnlyForm1K(benchmark::State& state)
{
    run(state, form1k(), 1);
}
BENCHMARK(BM_RulesPcre2OnlyForm1K)->Unit(benchmark::kMicrosecond);

void BM_RulesByTchainGet100(benchmark::State& state)
{
    run(state, get100(), 2);
}
BENCHMARK(BM_RulesByTchainGet100)->Unit(benchmark::kMicrosecond);

void BM_RulesByTchainGetQueryCookies(benchmark::State& state)
{
    run(state, get_query_cookies(), 2);
}
BENCHMARK(BM_RulesByTchainGetQueryCookies)->Unit(benchmark::kMicrosecond);

void BM_RulesByTchainForm1K(benchmark::State& state)
{
    run(state, form1k(), 2);
}
BENCHMARK(BM_RulesByTchainForm1K)->Unit(benchmark::kMicrosecond);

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
