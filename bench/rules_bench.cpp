// rules_bench.cpp: the rule evaluator with the whole Debian CRS at paranoia level 1, set up as
// Debian's nginx connector ships it with the engine On: the cost of one request (a 100-byte
// GET, a GET with a query and cookies, a 1 KiB form) through the groups, through PCRE2 alone
// and with a group per transformation list, and the reference engine on the same requests
// for scale; 1 KiB and 64 KiB multipart forms, and the multipart processor alone; one value
// scanned through every group; the detector per value; the slowest
// hostile value per group; the compile of the CRS cold, warm (from the group cache) and
// PCRE2-only. Skipped when modsecurity-crs is not installed.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "detect.hpp"
#include "rulematch.hpp"
#include "rules.hpp"
#include "rules_view.hpp"

namespace
{

// load_crs goes on without this file, while run_reference requires it, because the text it loads
// includes the file by name.
constexpr const char* nginx_conf = "/etc/nginx/modsecurity.conf";
constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

// The order matters. The engine directive follows the nginx configuration so that it overrides the
// mode set there, and the setup file precedes the rules, which read the variables it sets. The
// results of the single loads are not looked at here; success is what seclang_finish reports.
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
    // The lambda runs once, on the first call. mkdir's result is ignored because the directory
    // normally exists from an earlier run. The string is static, so the pointer returned stays
    // valid for the whole process.
    static std::string dir = [] {
        std::string d("/tmp/tarnwall-rules-bench-cache");
        mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir.c_str();
}

// Keeps the loaded rules, the compiled program and one transaction together. tx is initialised
// with the address of program, so the object must stay where it was built, which is why it cannot
// be copied. Users have to test ready before touching program or tx, since a failed constructor
// reports nothing else.
struct crs {
    seclang_ruleset rs;
    rules_program program{};
    rules_tx tx{};
    bool ready = false;
    explicit crs(int pcre2_only, int by_tchain = 0)
    {
        // Returning here leaves ready false and both program and tx in their zeroed state, which
        // the destructor then passes to the release functions.
        if (access(crs_setup, R_OK) != 0 || !load_crs(&rs))
            return;
        std::vector<seclang_diag> diags;
        std::string error;
        rules_compile_options o{};
        o.pcre2_only = pcre2_only;
        o.group_by_tchain = by_tchain;
        o.cache_dir = cache_dir();
        // The transaction is set up only if the compile succeeded; ready needs both steps.
        ready = rules_compile_with(&program, &rs, o, &diags, &error) == 0 &&
                rules_tx_init(&tx, &program, 8 << 20) == 0;
    }
    ~crs()
    {
        // The transaction was made for this program, so it goes first.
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
    // Each mode has its own function-local static, so a program is compiled the first time its
    // mode is asked for and lives until exit. All benchmarks of one mode share its transaction, so
    // whoever changes a budget or scratch setting must put it back. Any mode other than 1 or 2
    // gives the plain groups.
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

// User-space instructions retired (or cycles spent) by this thread, for A/B on a shared machine
// where wall time swings by a third: the instruction count moves by well under 1 % between
// runs, and cycles leave out the time the thread waited for a CPU. -1 when the kernel or the
// machine has no counter.
struct instruction_counter {
    // -1 marks a counter that did not open; read_now then returns -1 and the destructor closes
    // nothing.
    int fd = -1;
    explicit instruction_counter(uint64_t what = PERF_COUNT_HW_INSTRUCTIONS)
    {
        // Everything not set below stays zero. That includes the disabled flag, so the counter
        // runs from the moment it is opened, and read_format, so a read returns one plain 64-bit
        // number.
        perf_event_attr a{};
        a.size = sizeof a;
        a.type = PERF_TYPE_HARDWARE;
        a.config = what;
        // Leaves out kernel and hypervisor work, so system calls and interrupts add little to the
        // figure.
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        // Process 0 with CPU -1 means the calling thread on whichever CPU it runs; the next -1
        // puts the counter in no group. Work done by other threads is not counted.
        fd = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~instruction_counter()
    {
        if (fd != -1)
            close(fd);
    }
    // A copy would hold the same descriptor and close it a second time.
    instruction_counter(const instruction_counter&) = delete;
    instruction_counter& operator=(const instruction_counter&) = delete;
    // Returns the running total since the counter was opened, so a caller needs the difference of
    // two readings. A short read counts as a failure.
    int64_t read_now() const
    {
        int64_t v = -1;
        if (fd == -1 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
            return -1;
        return v;
    }
};

const std::vector<std::pair<std::string, std::string>> browser = {
    {"Host",       "www.example.com"                },
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
    {"Accept",     "*/*"                            },
};

// Evaluates one request over and over on the shared transaction of the given mode. The first
// shared(mode) call may compile the whole CRS, which happens here, ahead of the timed loop.
void run(benchmark::State& state, const peer::tx_request& r, int mode = 0)
{
    crs& c = shared(mode);
    if (!c.ready) {
        state.SkipWithError("modsecurity-crs is not installed or does not compile");
        return;
    }
    rules_view view(r);
    // A trial evaluation, not timed. A request that is blocked stops early, and one that exhausts
    // the arena is not evaluated in full, so either would give a time that does not stand for a
    // passing request.
    if (rules_evaluate(&c.tx, view.get()) != RULES_PASS || c.tx.result.arena_exhausted != 0) {
        state.SkipWithError("the request does not pass the CRS cleanly");
        return;
    }
    // Estimates the size on the wire. The 12 covers the two spaces, HTTP/1.1 and the line end of
    // the request line; the 4 per header covers the colon, space and line end. For get100 that is
    // 3 + 11 + 12 = 26, plus headers of 23, 45 and 13, so 107 bytes. The blank line after the
    // headers is left out.
    size_t bytes = r.method.size() + r.uri.size() + 12 + r.body.size();
    for (const auto& h : r.headers)
        bytes += h.first.size() + h.second.size() + 4;
    // Opened after the trial evaluation, and read immediately around the loop, so that set-up work
    // stays out of the difference.
    instruction_counter counter;
    instruction_counter cycles(PERF_COUNT_HW_CPU_CYCLES);
    int64_t before = counter.read_now();
    int64_t cycles_before = cycles.read_now();
    for (auto _ : state) {
        int rc = rules_evaluate(&c.tx, view.get());
        benchmark::DoNotOptimize(rc);
    }
    int64_t after = counter.read_now();
    int64_t cycles_after = cycles.read_now();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["request_bytes"] = static_cast<double>(bytes);
    // A failed first reading is -1 and a failed second one is below the first, so both cases drop
    // the counter from the report instead of printing a false number. The quotient includes the
    // small cost of the loop itself.
    if (before >= 0 && after >= before && state.iterations() > 0)
        state.counters["instructions"] =
            static_cast<double>(after - before) / static_cast<double>(state.iterations());
    if (cycles_before >= 0 && cycles_after >= cycles_before && state.iterations() > 0)
        state.counters["cycles"] = static_cast<double>(cycles_after - cycles_before) /
                                   static_cast<double>(state.iterations());
    // Taken from the transaction's result, so it describes the last evaluation and is not a sum
    // over the iterations.
    state.counters["scans"] = c.tx.result.scans;
}

// The same requests through the reference engine (when installed), for scale.
void run_reference(benchmark::State& state, const peer::tx_request& r)
{
    // ref and why must be declared before ready, whose initialiser uses both. The rules are loaded
    // once, on the first call, and every reference benchmark shares the loaded engine.
    static peer::modsec_tx ref;
    static std::string why;
    static bool ready = [] {
        // Mirrors the order in load_crs: nginx configuration, engine On, setup, rules. The two
        // engines should be changed together, or their times no longer describe the same
        // configuration.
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
    // Unlike run, this has no trial evaluation, so a request the reference engine disrupts would
    // still be timed.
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
    // r holds its own copy of browser, so added headers do not leak into the other requests.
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
    // The fields take 71 bytes and 15 copies of the 65-byte sentence bring the body to 1046, which
    // is cut to 1024. The cut lands inside the word Could, so no %XX escape is split; a change to
    // the text can move it into one.
    body.resize(1024);
    peer::tx_request r{"POST", "/contact", "1.1", browser, body};
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Built from the body after the cut, so the header agrees with what is sent.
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

// The requests of bench/compare.py's W3 and W4 as wrk sends them (Host alone; the form is 696
// bytes), so that a whole-proxy figure can be set beside the rules' share of it.
peer::tx_request compare_w3()
{
    peer::tx_request r{"GET",
                       "/100b?q=running+shoes&category=sports&sort=price_asc&page=2&size=48&"
                       "color=blue&brand=acme&utm_source=newsletter&utm_medium=email&utm_"
                       "campaign=winter_sale&ref=homepage_banner&lang=en&currency=EUR&view=grid&"
                       "session_ref=abc123def456",
                       "1.1",
                       {{"Host", "127.0.0.1:8080"}},
                       ""};
    r.headers.emplace_back("Cookie", "sessionid=8f14e45fceea167a5a36dedd4bea2543; theme=light; "
                                     "lang=en-US; consent=1");
    return r;
}

peer::tx_request compare_w4()
{
    std::string body("name=John+Smith&email=john.smith%40example.com&street=12+Long+Road&city="
                     "Springfield&zip=12345&country=Freedonia&phone=%2B1+555+0100+200&message=");
    // The fields above are 144 bytes and each copy adds 69, so eight copies give 144 + 552 = 696.
    // Changing either text changes the size that the comparison relies on.
    for (int i = 0; i < 8; i++)
        body.append("Hello%2C+I+would+like+to+know+when+the+blue+shoes+are+back+in+stock.+");
    peer::tx_request r{"POST", "/post", "1.1", {{"Host", "127.0.0.1:8080"}}, body};
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return r;
}

void BM_RulesCompareW3(benchmark::State& state)
{
    run(state, compare_w3());
}
BENCHMARK(BM_RulesCompareW3)->Unit(benchmark::kMicrosecond);

void BM_RulesCompareW4(benchmark::State& state)
{
    run(state, compare_w4());
}
BENCHMARK(BM_RulesCompareW4)->Unit(benchmark::kMicrosecond);

// The same with every @rx and @pm by its own PCRE2 pattern, as before the groups.
void BM_RulesPcre2OnlyGet100(benchmark::State& state)
{
    // Mode 1 has its own program and transaction, compiled on first use, so this does not disturb
    // the grouped program that BM_RulesGet100 uses with the same request.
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
    // Mode 2 sets group_by_tchain. Compare the scans counter with that of BM_RulesGet100 as well
    // as the time, since the split changes how the patterns are spread over groups.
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

// A browser's upload form: three fields and a text file, the file filling it to `bytes`.
peer::tx_request multipart_form(size_t bytes)
{
    // The dashes at the front belong to the boundary itself. Each delimiter line in the body adds
    // two more before it, and the closing one two more after it as well, while the Content-Type
    // header carries the boundary alone.
    const std::string b("----WebKitFormBoundary7MA4YWxkTrZu0gW");
    // Appends one complete part: delimiter, disposition header, blank line, value and line end.
    // The line end after the value belongs to the next delimiter, so it is not part of the value.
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
    // Prepared before the filling so that its length can be reserved; it has to arrive uncut or
    // the form would have no closing delimiter.
    std::string tail("\r\n--");
    tail.append(b);
    tail.append("--\r\n");
    while (body.size() + tail.size() < bytes)
        body.append("The quick brown fox jumps over the lazy dog, again and again.\r\n");
    // Cuts the file's text so that body and tail together have exactly the size asked for: the
    // tail is 45 bytes, so for 1024 the body is cut to 979. bytes must leave room for the part
    // headers, or the cut would go into them.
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
    // A program of its own, built once and shared by both sizes, so the CRS programs in shared()
    // play no part. Body access is switched on because the form would otherwise not be read.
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
    // !ready comes first, so nothing is evaluated on a program that failed to build. The counts
    // then show that the form really was parsed: three ordinary fields and one file. A body
    // rejected early would otherwise look very fast.
    if (!ready || rules_evaluate(&tx, view.get()) != RULES_PASS ||
        tx.vars[SECLANG_VAR_FILES].count != 1 || tx.vars[SECLANG_VAR_ARGS].count != 3) {
        state.SkipWithError("the form does not parse as three fields and a file");
        return;
    }
    for (auto _ : state) {
        int rc = rules_evaluate(&tx, view.get());
        benchmark::DoNotOptimize(rc);
    }
    // Counts the body alone, while run also adds the request line and headers, so the byte rates
    // of the two are not directly comparable.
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

// One argument value scanned through every group of the CRS program, as a request that
// reaches every rule would (benign and attack values of 200 bytes).
void scan_all(benchmark::State& state, const std::string& value)
{
    crs& c = shared();
    if (!c.ready) {
        state.SkipWithError("modsecurity-crs is not installed or does not compile");
        return;
    }
    const rules_program& p = c.program;
    // One iteration is a pass over all the groups, so the reported time is the sum of their scans.
    // They share the transaction's scratch and scanned result, each scan overwriting the one
    // before.
    for (auto _ : state)
        for (int32_t g = 0; g < p.group_count; g++) {
            int n = rulematch_scan(p.groups[g], c.tx.scratch, value.data(),
                                   static_cast<int>(value.size()), c.tx.scanned);
            benchmark::DoNotOptimize(n);
        }
    // The value is counted once per iteration, although every group reads it. The byte rate is
    // thus that of the whole pass, not of one scan.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
    state.counters["groups"] = p.group_count;
    // Totals over all groups, worked out after the timing. They tell how much of the work may
    // still reach PCRE2.
    int prefilter = 0, alone = 0, entries = 0;
    for (int32_t g = 0; g < p.group_count; g++) {
        entries += p.groups[g]->entry_count;
        alone += p.groups[g]->always_count;
        for (int32_t k = 0; k < p.groups[g]->entry_count; k++)
            prefilter += p.groups[g]->entries[k].mode == RULEMATCH_PREFILTER ? 1 : 0;
    }
    state.counters["entries"] = entries;
    state.counters["prefilter"] = prefilter; // confirmed by PCRE2 when reported
    state.counters["pcre2_alone"] = alone;   // PCRE2 on every value scanned
}

// Repeats piece and cuts to exactly n bytes, possibly in the middle of the last copy. With n above
// zero, piece must not be empty, or the loop would not end.
std::string sized(const char* piece, size_t n)
{
    std::string v;
    while (v.size() < n)
        v.append(piece);
    v.resize(n);
    return v;
}

void BM_RulesScanValueAllGroupsBenign(benchmark::State& state)
{
    scan_all(state, sized("Hello, my order has not arrived yet. Could you check please? ", 200));
}
BENCHMARK(BM_RulesScanValueAllGroupsBenign)->Unit(benchmark::kMicrosecond);

void BM_RulesScanValueAllGroupsAttack(benchmark::State& state)
{
    // The text is 80 bytes, so 200 bytes hold two whole copies and the first half of a third.
    scan_all(state, sized("1' UNION SELECT password FROM users-- <script>alert(1)</script>;cat "
                          "/etc/passwd ",
                          200));
}
BENCHMARK(BM_RulesScanValueAllGroupsAttack)->Unit(benchmark::kMicrosecond);

// The detector behind 942100 and 941100, per value (the rules run it once per transformed
// argument, cookie and name).
void BM_DetectSqliValue(benchmark::State& state)
{
    const std::string v[] = {"red running shoes", sized("Hello, my order has not arrived. ", 200),
                             "1' UNION SELECT password FROM users--"};
    // The benchmark argument is the index into v, so the Arg list below has to stay within 0 to 2.
    // The strings are built before the loop and are not timed.
    const std::string& value = v[state.range(0)];
    char fingerprint[8];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            detect_sqli(value.data(), static_cast<int>(value.size()), fingerprint));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DetectSqliValue)->Arg(0)->Arg(1)->Arg(2);

void BM_DetectXssValue(benchmark::State& state)
{
    const std::string v[] = {"red running shoes", sized("Hello, my order has not arrived. ", 200),
                             "<img src=x onerror=alert(1)>"};
    const std::string& value = v[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(detect_xss(value.data(), static_cast<int>(value.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DetectXssValue)->Arg(0)->Arg(1)->Arg(2);

// The worst case: for each group, the slowest of a set of hostile 1 KiB values (runs of the
// characters the CRS patterns repeat and backtrack on), found once; the benchmark then
// scans the slowest pair, and prints each group's worst.
void BM_RulesWorstGroupScan(benchmark::State& state)
{
    crs& c = shared();
    if (!c.ready) {
        state.SkipWithError("modsecurity-crs is not installed or does not compile");
        return;
    }
    // The order of both tables gives each value its number: the prefix index times 36 plus the
    // piece index. A reported value of 73 is 2 x 36 + 1, the prefix ' followed by repeated spaces.
    // Adding or moving a piece renumbers the values.
    static const char* const pieces[] = {"a",  " ",  ";",  "$",  "'",   "(",   "/",  "\\", "%",
                                         "<",  "=",  "-",  "0",  "a ",  "a;",  "$(", "${", "&&",
                                         "||", "'+", "/*", ". ", "a=",  "a/",  ";a", "a(", "<a",
                                         "a'", "--", "a,", "`a", "a\t", "\"a", "a.", "a:", "@a"};
    static const char* const prefixes[] = {"", ";", "'", "cat ", "<script ", "select "};
    std::vector<std::string> values;
    for (const char* pre : prefixes)
        for (const char* piece : pieces) {
            std::string v(pre);
            // The prefix counts towards the 1024 bytes, so after the eight bytes of "<script "
            // there are 1016 bytes of the repeated piece. All 6 x 36 = 216 values are equally long
            // and their times can be compared.
            v.append(sized(piece, 1024 - v.size()));
            values.push_back(v);
        }
    const rules_program& p = c.program;
    // Unbounded, as one scan is without the transaction's budget (nothing resets it here).
    rulematch_budget* budget = c.tx.scratch->budget;
    // The transaction is shared with other benchmarks, so the saved pointer has to go back at the
    // end. A return added between here and that line would leave them all without a budget.
    c.tx.scratch->budget = nullptr;
    int32_t worst_group = 0;
    size_t worst_value = 0;
    double worst_us = 0;
    // The search and its table come before the timed loop, and are repeated each time the library
    // calls this function, so the table can be printed more than once.
    std::printf("group  entries  worst scan of a hostile 1 KiB value (us)\n");
    for (int32_t g = 0; g < p.group_count; g++) {
        double group_worst = 0;
        for (size_t k = 0; k < values.size(); k++) {
            timespec a{}, b{};
            clock_gettime(CLOCK_MONOTONIC, &a);
            rulematch_scan(p.groups[g], c.tx.scratch, values[k].data(),
                           static_cast<int>(values[k].size()), c.tx.scanned);
            clock_gettime(CLOCK_MONOTONIC, &b);
            // The nanosecond difference may be negative when a second boundary is crossed, and the
            // sum still comes out right: 1 s and -999,990,000 ns give 1,000,000 - 999,990 = 10 us.
            double us = static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
                        static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e3;
            if (us > group_worst)
                group_worst = us;
            // Tracks the slowest pair over all groups, which the loop below scans again. Each pair
            // is timed by a single scan, so an interruption can raise a figure; the loop gives the
            // steadier one.
            if (us > worst_us) {
                worst_us = us;
                worst_group = g;
                worst_value = k;
            }
        }
        // Groups whose slowest value took 50 us or less are left out of the table.
        if (group_worst > 50)
            std::printf("%5d  %7d  %8.1f\n", g, p.groups[g]->entry_count, group_worst);
    }
    const std::string& v = values[worst_value];
    for (auto _ : state) {
        int n = rulematch_scan(p.groups[worst_group], c.tx.scratch, v.data(),
                               static_cast<int>(v.size()), c.tx.scanned);
        benchmark::DoNotOptimize(n);
    }
    c.tx.scratch->budget = budget;
    state.counters["group"] = worst_group;
    state.counters["value"] = static_cast<double>(worst_value);
}
BENCHMARK(BM_RulesWorstGroupScan)->Unit(benchmark::kMicrosecond);

// The whole request with the worst value as a form argument (${ repeated, bytes given), under
// a regex budget of the given milliseconds (-1: none; 200 is the default): the budget bounds
// what the value costs the event loop.
void BM_RulesHostileForm(benchmark::State& state)
{
    crs& c = shared();
    if (!c.ready) {
        state.SkipWithError("modsecurity-crs is not installed or does not compile");
        return;
    }
    std::string body("x=");
    // Each step adds two bytes to the two of "x=", so the even sizes registered below are met
    // exactly: 1024 is 2 + 511 x 2.
    while (body.size() < static_cast<size_t>(state.range(0)))
        body.append("${");
    peer::tx_request r{"POST", "/contact", "1.1", browser, body};
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    rules_view view(r);
    const int64_t limit = c.tx.budget->limit_ns;
    // Milliseconds to nanoseconds: 10 becomes 10,000,000. A negative argument is turned into 0,
    // the value used here for no limit.
    c.tx.budget->limit_ns = state.range(1) < 0 ? 0 : state.range(1) * 1000000;
    int rc = 0;
    for (auto _ : state) {
        rc = rules_evaluate(&c.tx, view.get());
        benchmark::DoNotOptimize(rc);
    }
    // Refers to the last iteration. A disrupted request is an outcome to report here, not a reason
    // to skip as in run, since a hostile value may well be refused.
    state.counters["refused"] = rc == RULES_DISRUPTED ? 1 : 0;
    state.counters["budget_hits"] = c.tx.result.budget_hits;
    state.counters["regex_ms"] = static_cast<double>(c.tx.budget->spent_ns) / 1e6;
    // Put back for the benchmarks that run later on the same transaction.
    c.tx.budget->limit_ns = limit;
}
// Each pair is the body size in bytes and the budget in milliseconds.
BENCHMARK(BM_RulesHostileForm)
    ->Args({1024, -1})
    ->Args({1024, 200})
    ->Args({1024, 10})
    ->Args({16384, -1})
    ->Args({16384, 200})
    ->Args({65536, 200})
    ->Args({65536, 10})
    ->Unit(benchmark::kMillisecond);

// A benign 64 KiB form with the budget off (-1) and at the default (200 ms): its PCRE2 time
// beside the budget, and what matching in slices costs it.
void BM_RulesForm64K(benchmark::State& state)
{
    crs& c = shared();
    // Without a ready program the budget is not touched; run below finds the same state and
    // reports the skip, so no second message is needed here.
    const int64_t limit = c.ready ? c.tx.budget->limit_ns : 0;
    if (c.ready)
        c.tx.budget->limit_ns = state.range(0) < 0 ? 0 : state.range(0) * 1000000;
    std::string body("name=Alice+Smith&message=");
    // The last sentence is added whole, with no cut, so no escape is split. The body starts at 25
    // bytes and grows by 65 until it reaches 65,456, which takes 1007 copies and ends at 65,480,
    // just under 64 KiB.
    while (body.size() < 65536 - 80)
        body.append("Hello%2C+my+order+has+not+arrived+yet.+Could+you+check+please%3F+");
    peer::tx_request r{"POST", "/contact", "1.1", browser, body};
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    // run fetches the same object through shared(0), so the limit set above applies to its trial
    // evaluation and to the timed ones.
    run(state, r);
    if (c.ready) {
        state.counters["regex_ms"] = static_cast<double>(c.tx.budget->spent_ns) / 1e6;
        c.tx.budget->limit_ns = limit;
    }
}
BENCHMARK(BM_RulesForm64K)->Arg(-1)->Arg(200)->Unit(benchmark::kMicrosecond);

// Start-up: the CRS from files to a compiled program; the compile step alone with no cache
// (cold: every group database built), and with the cache filled (warm); the resident memory
// the compiled program adds, in KiB.
int64_t resident_kib()
{
    // The second field of statm is the resident size in pages. With 4096-byte pages, 1000 pages
    // give 1000 x 4 = 4000 KiB. If the file cannot be opened or parsed the result is 0.
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<int64_t>(resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// Loads its own copy of the rules, because the paranoia level has to be set between the setup file
// and the rules, which read it. Loading is outside the timed loop; the loop compiles the same
// loaded rules each time.
void compile_crs(benchmark::State& state, int paranoia, bool warm, int pcre2_only)
{
    seclang_ruleset rs;
    if (access(crs_setup, R_OK) != 0) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    seclang_init(&rs);
    if (access(nginx_conf, R_OK) == 0)
        seclang_load(&rs, nginx_conf);
    seclang_load_text(&rs, "SecRuleEngine On\n", "/etc/nginx/engine.conf");
    seclang_load(&rs, crs_setup);
    std::string pl("SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=");
    pl.append(std::to_string(paranoia));
    pl.append("\"\n");
    seclang_load_text(&rs, pl, "/etc/modsecurity/crs/paranoia.conf");
    seclang_load(&rs, crs_rules);
    if (seclang_finish(&rs) != 0) {
        state.SkipWithError("the CRS does not load");
        return;
    }
    std::string dir("/tmp/tarnwall-rules-bench-compile");
    mkdir(dir.c_str(), 0700);
    rules_compile_options o{};
    // o keeps a pointer into dir, so dir must not change or go away while o is in use. A null
    // pointer means no cache, so a cold run neither reads nor writes one.
    o.cache_dir = warm ? dir.c_str() : nullptr;
    o.pcre2_only = pcre2_only;
    std::vector<seclang_diag> diags;
    std::string error;
    // This compile is not timed. The directory is left in place at the end, so a later warm run
    // may find it filled already and take its groups from there even in this step.
    if (warm) { // fills the cache
        rules_program p{};
        if (rules_compile_with(&p, &rs, o, &diags, &error) != 0) {
            state.SkipWithError("the CRS does not compile");
            return;
        }
        rules_release(&p);
    }
    int64_t before = 0, after = 0, groups = 0, cached = 0, databases = 0, blocks = 0;
    for (auto _ : state) {
        rules_program p{};
        // Both readings surround the compile alone, but their cost, the size loop and the release
        // fall inside the timed iteration. Only the last pair is reported, and memory the
        // allocator kept from an earlier program can be used again, which makes the difference
        // smaller.
        before = resident_kib();
        if (rules_compile_with(&p, &rs, o, &diags, &error) != 0) {
            state.SkipWithError("the CRS does not compile");
            return;
        }
        after = resident_kib();
        groups = p.group_count;
        cached = p.groups_from_cache;
        databases = 0;
        blocks = 0;
        for (int32_t i = 0; i < p.group_count; i++) {
            // A group may lack either database, hence the null tests. n is cleared before the
            // second query so that a size from the first cannot be carried over.
            size_t n = 0;
            if (p.groups[i]->database != nullptr &&
                hs_database_size(p.groups[i]->database, &n) == HS_SUCCESS)
                databases += static_cast<int64_t>(n);
            n = 0;
            if (p.groups[i]->block != nullptr &&
                hs_database_size(p.groups[i]->block, &n) == HS_SUCCESS)
                blocks += static_cast<int64_t>(n);
        }
        benchmark::DoNotOptimize(p.rules);
        // Every iteration starts from a new zeroed program, so this one has to be released here or
        // its memory would add to the next.
        rules_release(&p);
    }
    state.counters["resident_kib"] = static_cast<double>(after - before);
    // Bytes are summed first and divided once, so rounding loses less than 1 KiB of the total and
    // not of each group.
    state.counters["databases_kib"] = static_cast<double>(databases / 1024);
    state.counters["block_databases_kib"] = static_cast<double>(blocks / 1024); // short values
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["from_cache"] = static_cast<double>(cached);
}

void BM_RulesCompileCrsCold(benchmark::State& state)
{
    compile_crs(state, static_cast<int>(state.range(0)), false, 0);
}
// The argument is the paranoia level. A single iteration also means resident_kib comes from the
// first compile of this call, with no earlier program of its own to reuse memory from.
BENCHMARK(BM_RulesCompileCrsCold)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RulesCompileCrsWarm(benchmark::State& state)
{
    compile_crs(state, static_cast<int>(state.range(0)), true, 0);
}
// Compare from_cache with groups in the output: when they are equal, every group came from the
// cache and the time is truly that of a warm start.
BENCHMARK(BM_RulesCompileCrsWarm)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RulesCompileCrsPcre2Only(benchmark::State& state)
{
    // Paranoia level 1 without a cache directory, to be set beside the cold run with argument 1.
    compile_crs(state, 1, false, 1);
}
BENCHMARK(BM_RulesCompileCrsPcre2Only)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
