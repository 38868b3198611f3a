// rules_test.cpp: the real daemon with the Debian CRS loaded as Debian's nginx connector sets
// it up (its modsecurity.conf, crs-setup.conf, then the rules), the engine On at paranoia 1:
// attacks in the query and in held bodies get the block reply before the web server sees a
// byte, benign requests pass, the body limit's two actions, DetectionOnly, the records, and
// what start-up and -t say about the rule files. Skipped when the CRS is not installed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "reply_reader.hpp"

namespace
{

using e2e::backend_conn;
using e2e::client;
using e2e::read_reply;
using e2e::reply_read;

constexpr const char* nginx_conf = "/etc/nginx/modsecurity.conf";
constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

bool crs_installed()
{
    return access(nginx_conf, R_OK) == 0 && access(crs_setup, R_OK) == 0 &&
           access("/usr/share/modsecurity-crs/rules", R_OK) == 0;
}

// The connector's base file, with lines of the test's own after the engine's setting.
std::string base_file(const std::string& engine, const std::string& extra = "")
{
    return std::string("Include ") + nginx_conf + "\nSecRuleEngine " + engine + "\n" + extra +
           "Include " + crs_setup + "\nInclude " + crs_rules + "\n";
}

const std::string browser =
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n";
const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";

std::string get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\n" + browser + "\r\n";
}
std::string post(const std::string& body, const std::string& extra = "")
{
    return "POST /login HTTP/1.1\r\n" + browser + form_type + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string chunked_post(const std::string& body)
{
    std::string framed;
    for (size_t at = 0; at < body.size(); at += 7) {
        std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        framed += size + piece + "\r\n";
    }
    return "POST /login HTTP/1.1\r\n" + browser + form_type + "Transfer-Encoding: chunked\r\n\r\n" +
           framed + "0\r\n\r\n";
}

// The web server: answers every request with 200 "ok" once its body (by Content-Length) came.
void serve(backend_conn& bc)
{
    for (int i = 0; i < 16; i++) {
        std::string head = bc.recv_head(10000);
        if (head.find("\r\n\r\n") == std::string::npos)
            return;
        std::string cl = e2e::header_value(head, "Content-Length");
        size_t n = cl.empty() ? 0 : std::stoul(cl);
        if (bc.recv_exact(n, 10000).size() < n ||
            !bc.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
            return;
    }
}

struct RulesProxy : ::testing::Test {
    e2e::backend web;
    e2e::daemon proxy;
    std::string rules_dir;

    void SetUp() override
    {
        rules_dir = e2e::make_temp_dir();
        ASSERT_FALSE(rules_dir.empty());
    }
    // The native checks that would see the same attacks first are off: the verdicts here are
    // the rule engine's.
    void start(const std::string& base, const std::string& lines = "")
    {
        ASSERT_TRUE(e2e::write_file(rules_dir + "/modsecurity.conf", base));
        ASSERT_TRUE(web.start(serve));
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) +
                                "\nenable_sec_getsql no\nenable_sec_postsql no\n"
                                "enable_sec_cookiesql no\nrules_cache " TARNWALL_RULES_CACHE
                                "\nrules_include " +
                                rules_dir + "/modsecurity.conf\n" + lines))
            << proxy.stderr_text();
    }
    void TearDown() override
    {
        if (proxy.pid != 0) {
            EXPECT_EQ(0, proxy.stop());
        }
        web.stop();
    }
    reply_read ask(const std::string& request)
    {
        client c;
        if (!c.connect(proxy.port) || !c.send(request))
            return {};
        return read_reply(c, false, 10000);
    }
    // Bytes the web server received, over every connection.
    size_t server_bytes() const
    {
        size_t n = 0;
        for (const std::string& s : web.received())
            n += s.size();
        return n;
    }
    // How often the web server got these bytes, over however many connections the pool used.
    size_t server_count(const std::string& bytes) const
    {
        size_t n = 0;
        for (const std::string& s : web.received())
            for (size_t at = s.find(bytes); at != std::string::npos; at = s.find(bytes, at + 1))
                n++;
        return n;
    }
    size_t server_requests() const
    {
        return server_count(" HTTP/1.1\r\n");
    }
};

TEST_F(RulesProxy, SqlInjectionIsRefusedWithTheBlockReplyAndBenignSearchesPass)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    const int status_port = e2e::free_port();
    start(base_file("On"), "status_listen 127.0.0.1 " + std::to_string(status_port) + "\n");
    reply_read r =
        ask(get("/search?id=1%20UNION%20SELECT%20username,%20password%20FROM%20users--"));
    EXPECT_EQ(302, r.status);
    EXPECT_NE(std::string::npos, e2e::header_value(r.head, "Location").find("firewall"));
    EXPECT_EQ(0u, server_bytes()) << "a refusal at the head never reaches the server";
    EXPECT_TRUE(proxy.log_shows("Rule Attack (rule 949110")) << proxy.log();
    const std::string log = proxy.log();
    EXPECT_NE(std::string::npos, log.find(" 942")) << log;
    EXPECT_NE(std::string::npos, log.find("{DenyData}:ARGS:id=1 UNION SELECT")) << log;
    EXPECT_NE(std::string::npos, log.find("score ")) << log;
    for (const char* target : {"/search?q=O%27Reilly+books", "/search?q=don%27t+stop+me+now",
                               "/search?q=rock+%26+roll&lang=en"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(200, ask(get(target)).status);
    }
    EXPECT_EQ(3u, server_requests());
    // The refusal is counted by the rule that disrupted, and among the refused requests.
    const std::string metrics =
        e2e::exchange(status_port, "GET /metrics HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_NE(
        std::string::npos,
        metrics.find("tarnwall_rule_refusals_total{rule_id=\"949110\",action=\"blocked\"} 1\n"))
        << metrics;
    EXPECT_NE(std::string::npos, metrics.find("tarnwall_requests_total{outcome=\"refused\"} 1\n"))
        << metrics;
    EXPECT_NE(std::string::npos, metrics.find("reason=\"dropped by a rule\"} 0\n")) << metrics;
    const std::string status =
        e2e::exchange(status_port, "GET /status HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_NE(std::string::npos,
              status.find("\"refusals\":[{\"rule_id\":949110,\"blocked\":1,\"logged\":0}]}}\n"))
        << status;
}

TEST_F(RulesProxy, HeldBodyAttacksAreRefusedBeforeTheServerSeesAByte)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    start(base_file("On"), "block_status 403\n");
    const std::string attack =
        "user=admin&comment=1%27%20UNION%20SELECT%20password%20FROM%20users--";
    struct body_case {
        const char* name;
        std::string request;
        int status;
    };
    const body_case cases[] = {
        {"form",             post(attack),                                                   403},
        {"chunked form",     chunked_post(attack),                                           403},
        {"credential field", post("pass=1%27%20UNION%20SELECT%20password%20FROM%20users--"), 403},
    };
    for (const body_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.status, ask(tc.request).status);
    }
    {
        // Expect: 100-continue: the proxy answers the interim reply itself, since the head
        // waits with the body.
        SCOPED_TRACE("expect");
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        const std::string request = post(attack, "Expect: 100-continue\r\n");
        const size_t body_at = request.find("\r\n\r\n") + 4;
        ASSERT_TRUE(c.send(request.substr(0, body_at)));
        EXPECT_EQ(0u, c.recv_head(5000).rfind("HTTP/1.1 100 Continue\r\n", 0));
        ASSERT_TRUE(c.send(request.substr(body_at)));
        EXPECT_EQ(403, read_reply(c, false, 10000).status);
    }
    EXPECT_EQ(0u, server_bytes()) << "neither the head nor the body went on";
    EXPECT_TRUE(proxy.log_shows("{DenyData}:ARGS:comment=1' UNION SELECT")) << proxy.log();
    EXPECT_TRUE(proxy.log_shows("{DenyData}:[masked: field ARGS:pass]")) << proxy.log();
    // The same forms without the attack go on whole, the chunked one with its length.
    const std::string benign = "user=alice&text=It%27s+a+nice+day%2C+isn%27t+it%3F";
    EXPECT_EQ(200, ask(post(benign)).status);
    EXPECT_EQ(200, ask(chunked_post(benign)).status);
    EXPECT_EQ(2u, server_count("\r\n\r\n" + benign));
}

// Phase 1 runs at the head of a request with a held body only when a rule of it can refuse
// (the CRS's cannot, and its phase 1 runs once, before phase 2): such a rule still refuses
// before the body is asked for, and one of phase 2 after it.
TEST_F(RulesProxy, PhaseOneThatCanRefuseRunsBeforeTheBody)
{
    start("SecRuleEngine On\nSecRequestBodyAccess On\n"
          "SecRule REQUEST_HEADERS:X-Bad \"@streq 1\" \"id:11,phase:1,deny,status:403\"\n"
          "SecRule ARGS:q \"@streq bad\" \"id:12,phase:2,deny,status:403\"\n",
          "block_status 403\n");
    {
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        const std::string request = post("q=fine", "Expect: 100-continue\r\nX-Bad: 1\r\n");
        ASSERT_TRUE(c.send(request.substr(0, request.find("\r\n\r\n") + 4)));
        EXPECT_EQ(0u, c.recv_head(5000).rfind("HTTP/1.1 403 ", 0)) << "no 100 Continue first";
    }
    EXPECT_EQ(403, ask(post("q=bad")).status);
    EXPECT_EQ(200, ask(post("q=fine")).status);
    EXPECT_EQ(0u, server_count("q=bad"));
}

const std::string pad = "a=" + std::string(3000, 'x');
const std::string late_attack = pad + "&q=1%27%20UNION%20SELECT%20password%20FROM%20users--";

TEST_F(RulesProxy, BodyPastTheLimitWithRejectIsRefused)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    start(base_file("On", "SecRequestBodyLimit 2000\nSecRequestBodyLimitAction Reject\n"));
    EXPECT_EQ(302, ask(post(pad)).status);
    EXPECT_EQ(302, ask(chunked_post(pad)).status);
    EXPECT_EQ(200, ask(post("a=small")).status);
    EXPECT_TRUE(proxy.log_shows("request body over the rule engine's limit")) << proxy.log();
    EXPECT_EQ(std::string::npos, proxy.log().find("xxxx")) << "the record names no body bytes";
    size_t heads = 0;
    for (const std::string& s : web.received())
        heads += s.empty() ? 0 : 1;
    EXPECT_EQ(1u, heads) << "only the small body reached the server";
}

TEST_F(RulesProxy, BodyPastTheLimitWithProcessPartialIsInspectedToTheLimit)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    start(base_file("On", "SecRequestBodyLimit 2000\nSecRequestBodyLimitAction ProcessPartial\n"));
    // Past the first 2000 bytes the rules do not look: the whole body goes on.
    EXPECT_EQ(200, ask(post(late_attack)).status);
    EXPECT_EQ(200, ask(chunked_post(late_attack)).status);
    EXPECT_EQ(302, ask(post("q=1%27%20UNION%20SELECT%20password%20FROM%20users--&" + pad)).status);
    EXPECT_EQ(2u, server_count(late_attack));
}

TEST_F(RulesProxy, DetectionOnlyForwardsAndLogs)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    start(base_file("DetectionOnly"), "attacklog_format json\n");
    EXPECT_EQ(
        200,
        ask(get("/search?id=1%20UNION%20SELECT%20username,%20password%20FROM%20users--")).status);
    EXPECT_EQ(200, ask(post("pass=1%27%20UNION%20SELECT%20password%20FROM%20users--")).status);
    ASSERT_TRUE(proxy.log_shows("\"action\":\"logged\"")) << proxy.log();
    const std::string log = proxy.log();
    EXPECT_NE(std::string::npos, log.find("\"check_id\":949110,\"check\":\"rules\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"rule_msg\":\"Inbound Anomaly Score Exceeded")) << log;
    EXPECT_NE(std::string::npos, log.find("\"matched_rules\":[942")) << log;
    EXPECT_NE(std::string::npos, log.find("\"anomaly_score\":")) << log;
    EXPECT_EQ(std::string::npos, log.find("\"action\":\"blocked\"")) << log;
    EXPECT_EQ(2u, server_requests());
}

TEST_F(RulesProxy, CheckActionAndExceptionsForRules)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    start(base_file("On"), "check_action 949110 log\nexception path /api/ rules\n");
    const std::string sqli = "?id=1%20UNION%20SELECT%20username,%20password%20FROM%20users--";
    EXPECT_EQ(200, ask(get("/search" + sqli)).status);
    EXPECT_TRUE(proxy.log_shows("(logged):")) << proxy.log();
    EXPECT_EQ(200, ask(get("/api/items" + sqli)).status);
    // An excepted path leaves nothing: no rule ran for it.
    const std::string log = proxy.log();
    EXPECT_EQ(std::string::npos, log.find("/api/items")) << log;
}

// A form value of ${ repeated makes 932100 and 932105 backtrack at every start position (16 KiB
// costs seconds and passes in the end): past rules_regex_budget (the default's value, given
// here) it is refused, the record says so, and the metrics count it; a benign 64 KiB form stays
// well inside the budget and passes.
TEST_F(RulesProxy, RegexBudgetRefusesABacktrackingValueAndPassesALargeForm)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    const int status_port = e2e::free_port();
    start(base_file("On"),
          "rules_regex_budget 200\nstatus_listen 127.0.0.1 " + std::to_string(status_port) + "\n");
    std::string hostile("x=");
    while (hostile.size() < 16384)
        hostile.append("${");
    reply_read r = ask(post(hostile));
    EXPECT_NE(0, r.status);
    EXPECT_NE(200, r.status);
    EXPECT_TRUE(proxy.log_shows("regex budget spent at rule ")) << proxy.log();
    std::string benign("name=Alice+Smith&message=");
    while (benign.size() < 65536 - 80)
        benign.append("Hello%2C+my+order+has+not+arrived+yet.+Could+you+check+please%3F+");
    EXPECT_EQ(200, ask(post(benign)).status);
    for (const std::string& bytes : web.received()) // the refused body never reached it
        EXPECT_EQ(std::string::npos, bytes.find("x=${")) << bytes.substr(0, 200);
    EXPECT_LT(benign.size(), server_bytes());
    const std::string metrics =
        e2e::exchange(status_port, "GET /metrics HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_NE(std::string::npos,
              metrics.find("tarnwall_rules_events_total{event=\"regex_budget_spent\"} 1\n"))
        << metrics;
}

// Start-up: a rule file that does not load stops it with its file and line; -t prints the
// summary and what is not run; rules_unsupported error refuses an unsupported operator.
TEST_F(RulesProxy, StartUpAndTestReportTheRuleFiles)
{
    if (!crs_installed())
        GTEST_SKIP() << "the Debian CRS is not installed";
    const std::string dir = rules_dir;
    const std::string bad = dir + "/bad.conf";
    ASSERT_TRUE(e2e::write_file(
        bad, "SecRuleEngine On\n\nSecRule ARGS \"@rx a\" \"id:10,phase:2,deny,bogus\"\n"));
    const std::string rbl = dir + "/rbl.conf";
    ASSERT_TRUE(e2e::write_file(rbl,
                                "SecRuleEngine On\nSecRule REMOTE_ADDR \"@rbl bl.example.net\" "
                                "\"id:11,phase:1,deny\"\n"));
    ASSERT_TRUE(e2e::write_file(dir + "/crs.conf", base_file("On")));
    const int port = e2e::free_port();
    auto conf = [&](const std::string& lines) {
        const std::string path = dir + "/tarnwall.conf";
        e2e::write_file(path, "listen 127.0.0.1 " + std::to_string(port) +
                                  "\nrules_cache " TARNWALL_RULES_CACHE "\n" + lines);
        return path;
    };
    const std::string pid = "TARNWALL_PIDFILE=" + dir + "/tarnwall.pid";

    e2e::run_result r = e2e::run_binary({conf("rules_include " + bad + "\n")}, {pid});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(bad + ":3:")) << r.err;

    r = e2e::run_binary({"-t", conf("rules_include " + dir + "/crs.conf\n")}, {pid});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" files with rules, ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" markers, ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("REQUEST-910-IP-REPUTATION.conf:162: id 910140: "
                                            "unsupported: @rbl"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("check rules: block")) << r.out;

    r = e2e::run_binary({"-t", conf("rules_include " + rbl + "\n")}, {pid});
    EXPECT_EQ(0, r.status) << "warn is the default: " << r.err;
    EXPECT_NE(std::string::npos, r.out.find("1 unsupported")) << r.out;
    r = e2e::run_binary({"-t", conf("rules_include " + rbl + "\nrules_unsupported error\n")},
                        {pid});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(rbl + ":2: id 11: unsupported: @rbl")) << r.err;
}

// While the rule engine holds a long body, the native body checks see it in pieces of
// body_check_limit with the window before each, as a streamed body: an attack deep in it is
// refused before any byte goes on, a clean one goes on whole.
TEST_F(RulesProxy, NativeBodyChecksSeeTheHeldBodyInPieces)
{
    start("SecRuleEngine On\nSecRequestBodyAccess On\nSecRequestBodyLimit 1048576\n"
          "SecRule ARGS \"@contains evil\" \"id:102,phase:2,deny\"\n",
          "enable_sec_postsql yes\n");
    std::string clean;
    for (int i = 0; clean.size() < 200000; i++) {
        clean += 'f';
        clean += std::to_string(i);
        clean += "=plain+words+here&";
    }
    const std::string sql = "id=1' or 1=1-- &";
    struct piece_case {
        const char* name;
        std::string body;
        bool chunked;
        int status;
    };
    // Across the first cut at 65536 bytes, and far past it.
    const piece_case cases[] = {
        {"across the cut", clean.substr(0, 65530) + sql + clean, false,                       302},
        {"deep",                clean + sql + clean.substr(0,                         100),  false, 302},
        {"deep, chunked",             clean + sql + clean.substr(0,                           100),                                 true,                    302},
        {"clean",            clean,                       false,           200            },
        {"clean, chunked",           clean,true,          200         },
    };
    for (const piece_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.status, ask(tc.chunked ? chunked_post(tc.body) : post(tc.body)).status);
    }
    EXPECT_TRUE(proxy.log_shows("Post SQL Attack:")) << proxy.log();
    EXPECT_EQ(0u, server_count(sql));
    EXPECT_EQ(2u, server_count("\r\n\r\n" + clean));
}

// A held body past its pool block takes rules_body_memory; one that finds no room gets 503 at
// once and nothing of it goes on.
TEST_F(RulesProxy, HeldBodyWithoutRoomIsRefusedWith503)
{
    start("SecRuleEngine On\nSecRequestBodyAccess On\nSecRequestBodyLimit 1048576\n",
          "rules_body_memory 65536\n");
    const std::string big = "a=" + std::string(200000, 'x');
    const std::string fits = "a=" + std::string(100000, 'x');
    EXPECT_EQ(503, ask(post(big)).status);
    EXPECT_EQ(200, ask(post(fits)).status);
    EXPECT_EQ(200, ask(post(fits)).status) << "the room came back with the body";
    EXPECT_EQ(2u, server_requests());
}

// A rule file that fails at a reload leaves the running process serving with its rules.
TEST_F(RulesProxy, BadRuleFileAtReloadKeepsTheRunningOne)
{
    const std::string rule = "SecRuleEngine On\n"
                             "SecRule ARGS \"@contains evil\" \"id:102,phase:2,deny\"\n";
    start(rule);
    EXPECT_EQ(302, ask(get("/?q=evil")).status);
    ASSERT_TRUE(e2e::write_file(rules_dir + "/modsecurity.conf",
                                rule + "SecRule ARGS \"@rx a\" \"id:103,bogus\"\n"));
    proxy.signal(SIGHUP);
    EXPECT_TRUE(proxy.log_shows("Reload: ERROR: rules: " + rules_dir + "/modsecurity.conf:3:"))
        << proxy.log();
    EXPECT_TRUE(proxy.log_shows("the running configuration stays")) << proxy.log();
    EXPECT_EQ(302, ask(get("/?q=evil")).status);
    EXPECT_EQ(200, ask(get("/?q=good")).status);
}

// A rule's own disruptive actions: drop closes the connection without a reply, redirect
// answers 302 to the rule's URL; exception lines take a rule out for a path or an argument.
TEST_F(RulesProxy, DropRedirectAndExceptionsByRuleId)
{
    start("SecRuleEngine On\n"
          "SecRule ARGS:a \"@streq drop\" \"id:100,phase:1,drop\"\n"
          "SecRule ARGS:a \"@streq go\" \"id:101,phase:1,redirect:http://elsewhere.example/x\"\n"
          "SecRule ARGS \"@contains evil\" \"id:102,phase:2,deny,status:403\"\n"
          "SecRule ARGS \"@contains warn\" \"id:104,phase:2,pass,log,setvar:tx.score=+5\"\n"
          "SecRule ARGS \"@contains odd\" \"id:106,phase:2,pass,log,setvar:tx.score=+5\"\n"
          "SecRule TX:SCORE \"@ge 5\" \"id:105,phase:2,deny\"\n"
          "SecRule ARGS:m \"@contains x\" \"id:107,phase:1,deny,msg:'got %{MATCHED_VAR}'\"\n",
          "exception arg note 102\nexception path /api/ 102\ncheck_action 104 log\n");
    {
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(get("/?a=drop")));
        EXPECT_EQ("", c.recv_all(5000));
        EXPECT_TRUE(c.eof);
    }
    reply_read r = ask(get("/?a=go"));
    EXPECT_EQ(302, r.status);
    EXPECT_EQ("http://elsewhere.example/x", e2e::header_value(r.head, "Location"));
    EXPECT_EQ(302, ask(get("/?q=evil")).status);
    EXPECT_EQ(200, ask(get("/?note=evil")).status);
    EXPECT_EQ(302, ask(get("/?note=evil&q=evil")).status) << "only the named argument is out";
    EXPECT_EQ(200, ask(get("/api/x?q=evil")).status);
    EXPECT_EQ(302, ask(get("/api/../x?q=evil")).status) << "a dot segment is never excepted";
    // A threshold that only a logging rule's score reached logs; another rule's score refuses.
    EXPECT_EQ(200, ask(get("/?w=warn")).status);
    EXPECT_TRUE(proxy.log_shows("Rule Attack (rule 105; matched 104 105) (logged):"))
        << proxy.log();
    EXPECT_EQ(302, ask(get("/?w=odd")).status);
    EXPECT_EQ(302, ask(get("/?w=warn&v=odd")).status);
    // A msg with the request's bytes in it cannot start a line of its own in the text record.
    EXPECT_EQ(302, ask(get("/?m=x%0d%0aFake:%20line")).status);
    EXPECT_TRUE(proxy.log_shows("Rule Attack (rule 107: got x??Fake: line;")) << proxy.log();
    EXPECT_EQ(3u, server_requests()) << "the passes reached the server, nothing else";
    EXPECT_TRUE(proxy.log_shows("Rule Attack (rule 100")) << proxy.log();
}

} // namespace
