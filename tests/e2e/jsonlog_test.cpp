// jsonlog_test.cpp: the logs a SIEM reads, end to end. JSON attack records for every check,
// read back by a JSON parser with each field's type; the request id the web server gets
// against the one in the record; a trusted proxy's id kept, an untrusted client's replaced;
// the debug lines in a file of their own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace
{

std::string cat(std::initializer_list<std::string_view> pieces)
{
    std::string s;
    for (std::string_view p : pieces)
        s.append(p);
    return s;
}

// Parses every line of the file with Python's json module and checks each field's type;
// prints per record: check_id, check, action, request_id, webserver, then "ok" or the
// fields that are wrong.
constexpr const char* validator = R"py(
import json, re, sys
types = {"time": str, "request_id": str, "check_id": int, "check": str, "action": str,
         "client": str, "real_client": str, "method": str, "host": str, "url": str,
         "match": str, "user_agent": str}
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    bad = [k for k, t in types.items() if type(r.get(k)) is not t]
    if "webserver" not in r or not (r["webserver"] is None or type(r["webserver"]) is str):
        bad.append("webserver")
    if set(r) != set(types) | {"webserver"}:
        bad.append("keys")
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", str(r.get("time"))):
        bad.append("time")
    print(r.get("check_id"), r.get("check"), r.get("action"), r.get("request_id"),
          r.get("webserver") or "null", json.dumps(r.get("match")),
          ",".join(bad) if bad else "ok", sep="\t")
)py";

std::string run_validator(const std::string& dir, const std::string& file)
{
    std::string script = dir + "/check.py";
    if (!e2e::write_file(script, validator))
        return "";
    std::string command = cat({"python3 ", script, " ", file, " 2>&1"});
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    std::string out;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        out.append(chunk, n);
    pclose(p);
    return out;
}

size_t line_count(const std::string& text)
{
    size_t n = 0;
    for (char ch : text)
        n += ch == '\n';
    return n;
}

struct JsonLog : ::testing::Test {
    e2e::backend web;
    e2e::daemon d;
    std::mutex lock;
    std::vector<std::string> heads; // every request head the web server got

    // A web server that records each head and answers "ok"; a head with a body it reads no
    // further (the proxy refuses such bodies in the tests).
    bool start_web()
    {
        return web.start([this](e2e::backend_conn& bc) {
            for (int i = 0; i < 8; i++) {
                std::string head = bc.recv_head(5000);
                if (head.find("\r\n\r\n") == std::string::npos)
                    return;
                {
                    std::lock_guard<std::mutex> g(lock);
                    heads.push_back(head);
                }
                if (head.find("Content-Length") != std::string::npos) {
                    bc.wait_closed(5000);
                    return;
                }
                if (!bc.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                    return;
            }
        });
    }
    bool start_with(const std::string& lines)
    {
        if (!start_web())
            return false;
        std::string config = cat({"webserver 127.0.0.1 ", std::to_string(web.port), "\n", lines});
        return d.start(config);
    }
    std::string last_head()
    {
        std::lock_guard<std::mutex> g(lock);
        return heads.empty() ? "" : heads.back();
    }
    std::string fetch(const std::string& request)
    {
        e2e::client c;
        if (!c.connect(d.port) || !c.send(request))
            return "";
        return c.recv_until("\r\n\r\nok", 3000);
    }
    // Polls (bounded) until the attack log holds n lines.
    bool log_lines(size_t n)
    {
        for (int i = 0; i < 100; i++) {
            if (line_count(d.log()) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// The X-Request-ID value in a head; "" when there is none, "twice" when there are two.
std::string request_id_of(const std::string& head)
{
    size_t at = head.find("X-Request-ID: ");
    if (at == std::string::npos)
        return "";
    if (head.find("X-Request-ID: ", at + 1) != std::string::npos)
        return "twice";
    at += 14;
    return head.substr(at, head.find("\r\n", at) - at);
}

// The daemon's own messages share the attack log: in JSON each is an object of its own, with
// the request's bytes escaped, so that every line of the file parses.
TEST_F(JsonLog, DaemonMessagesAreJsonLinesToo)
{
    ASSERT_TRUE(start_with("attacklog_format json\n")) << d.stderr_text();
    d.signal(SIGUSR1); // debug lines: the request heads, written as messages
    // The toggle writes nothing of its own: ask until a head shows in the log (bounded).
    for (int i = 0; i < 50 && d.log().find("GET /a") == std::string::npos; i++) {
        EXPECT_NE(std::string::npos,
                  fetch("GET /a?x=%22%5C HTTP/1.1\r\nHost: a\r\nX-Quote: \"\\\r\n\r\n").find("ok"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(d.log_shows("GET /a")) << d.log();
    const std::string check = cat({d.dir, "/lines.py"});
    ASSERT_TRUE(e2e::write_file(check,
                                "import json, sys\n"
                                "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                "    r = json.loads(line)\n"
                                "    print(sorted(r), 'X-Quote: \"\\\\' in r['message'])\n"));
    FILE* p = popen(cat({"python3 ", check, " ", d.log_path, " 2>&1"}).c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
        out.append(chunk, n);
    EXPECT_EQ(0, pclose(p)) << out << d.log();
    EXPECT_NE(std::string::npos, out.find("['client', 'message', 'time'] True")) << out;
    EXPECT_EQ(std::string::npos, out.find("Error")) << out;
}

TEST_F(JsonLog, EveryCheckWritesAValidRecord)
{
    ASSERT_TRUE(start_with("attacklog_format json\nenable_sec_xss yes\nenable_sec_overflow yes\n"
                           "enable_sec_upload yes\n"))
        << d.stderr_text();
    const std::string host = "Host: a.example:8080\r\nUser-Agent: probe \"1\"\r\n";
    const std::string shell = "<?php eval($_POST['c']); ?>";
    const std::string form = cat({"--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
                                  "filename=\"a.php\"\r\nContent-Type: text/plain\r\n\r\n",
                                  shell, "\r\n--XyZ--\r\n"});
    const std::string post = "a=1' or 1=1--";
    struct check_case {
        const char* check;
        std::string request;
    };
    const check_case cases[] = {
        {"1\tmethod",    cat({"PUT /up HTTP/1.0\r\n", host, "\r\n"})                             },
        {"2\toverflow",  cat({"GET /a%00b HTTP/1.0\r\n", host, "\r\n"})                          },
 // a line feed and a quote in the match: the record must stay one valid line
        {"3\tgetsql",    cat({"GET /x?id=1%27--%0a%22 HTTP/1.0\r\n", host, "\r\n"})              },
        {"4\txss",       cat({"GET /s?q=%3Cb%3Ehi HTTP/1.0\r\n", host, "\r\n"})                  },
        {"5\tcookiesql",
         cat({"GET / HTTP/1.0\r\n", host, "Cookie: id=1 union select pw from users\r\n\r\n"})    },
        {"6\tpostsql",   cat({"POST /f HTTP/1.0\r\n", host,
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: ",
                            std::to_string(post.size()), "\r\n\r\n", post})},
        {"7\tupload",    cat({"POST /u HTTP/1.0\r\n", host,
                           "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                           "Content-Length: ",
                           std::to_string(form.size()), "\r\n\r\n", form})  },
    };
    for (const check_case& tc : cases) {
        SCOPED_TRACE(tc.check);
        std::string reply = e2e::exchange(d.port, tc.request);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 302", 0)) << reply;
    }
    ASSERT_TRUE(log_lines(std::size(cases))) << d.log();
    std::string checked = run_validator(d.dir, d.log_path);
    ASSERT_EQ(std::size(cases), line_count(checked)) << checked << d.log();
    std::vector<std::string> ids;
    for (const check_case& tc : cases) {
        SCOPED_TRACE(tc.check);
        size_t at = checked.find(cat({tc.check, "\tblocked\t"}));
        ASSERT_NE(std::string::npos, at) << checked;
        std::string line = checked.substr(at, checked.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find("\tok")) << line;
        ids.push_back(line.substr(line.find("blocked\t") + 8, 32));
    }
    for (size_t i = 1; i < ids.size(); i++)
        EXPECT_NE(ids[i - 1], ids[i]);
    // The head checks run before routing; the masking and escapes are the text record's.
    EXPECT_NE(std::string::npos,
              checked.find("3\tgetsql\tblocked\t" + ids[2] + "\tnull\t\"/x?id=1'--\\n\\\"\"\tok"))
        << checked;
    const std::string log = d.log();
    EXPECT_NE(std::string::npos, log.find("\"host\":\"a.example:8080\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"user_agent\":\"probe \\\"1\\\"\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"client\":\"127.0.0.1\",\"real_client\":\"127.0.0.1\""))
        << log;
}

// Detection only and exceptions reach the JSON record as its action: the request goes on, the
// record says "logged", or "excepted" where an exception let the match through.
TEST_F(JsonLog, ActionsOfLoggingAndExceptedChecks)
{
    ASSERT_TRUE(start_with("attacklog_format json\ncheck_action getsql log\n"
                           "exception path /open/ cookiesql\n"))
        << d.stderr_text();
    const std::string host = "Host: a.example\r\n";
    std::string logged =
        e2e::exchange(d.port, cat({"GET /x?id=1%27-- HTTP/1.0\r\n", host, "\r\n"}));
    EXPECT_EQ(0u, logged.rfind("HTTP/1.1 200", 0)) << logged;
    std::string excepted = e2e::exchange(
        d.port,
        cat({"GET /open/a HTTP/1.0\r\n", host, "Cookie: id=1 union select pw from users\r\n\r\n"}));
    EXPECT_EQ(0u, excepted.rfind("HTTP/1.1 200", 0)) << excepted;
    ASSERT_TRUE(log_lines(2)) << d.log();
    std::string checked = run_validator(d.dir, d.log_path);
    EXPECT_NE(std::string::npos, checked.find("3\tgetsql\tlogged\t")) << checked;
    EXPECT_NE(std::string::npos, checked.find("5\tcookiesql\texcepted\t")) << checked;
    EXPECT_EQ(std::string::npos, checked.find("\tblocked\t")) << checked;
}

TEST_F(JsonLog, TheServerAndTheRecordSeeOneId)
{
    ASSERT_TRUE(start_with("attacklog_format json\nbody_check_limit 4096\n")) << d.stderr_text();
    // Past body_check_limit the head goes on with the first piece; the attack lies in a later one.
    const std::string body = cat({"a=", std::string(12000, 'x'), "&b=1' or 1=1--"});
    std::string reply = e2e::exchange(
        d.port, cat({"POST /f HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ",
                     std::to_string(body.size()), "\r\n\r\n", body}));
    ASSERT_TRUE(log_lines(1)) << d.log() << reply;
    for (int i = 0; i < 250 && last_head().empty(); i++) // the server's thread may lag the log
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string id = request_id_of(last_head());
    ASSERT_EQ(32u, id.size()) << last_head();
    EXPECT_NE(std::string::npos, d.log().find(cat({"\"request_id\":\"", id, "\""}))) << d.log();
    std::string checked = run_validator(d.dir, d.log_path);
    EXPECT_NE(std::string::npos, checked.find(cat({"6\tpostsql\tblocked\t", id,
                                                   "\t127.0.0.1:", std::to_string(web.port)})))
        << checked;
}

TEST_F(JsonLog, OnlyATrustedProxyNamesTheId)
{
    ASSERT_TRUE(start_web());
    struct id_case {
        const char* name;
        const char* lines;
        const char* sent; // the client's X-Request-ID line, or ""
        bool kept;
    };
    const id_case cases[] = {
        {"trusted, kept",             "trusted_proxy 127.0.0.0/8\n", "X-Request-ID: lb-42.abc\r\n", true },
        {"trusted, invalid replaced", "trusted_proxy 127.0.0.0/8\n", "X-Request-ID: a b\r\n",
         false                                                                                           },
        {"untrusted, replaced",       "trusted_proxy 10.0.0.0/8\n",  "X-Request-ID: lb-42.abc\r\n", false},
        {"none sent",                 "",                            "",                            false},
    };
    for (const id_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::daemon proxy;
        ASSERT_TRUE(proxy.start(cat({"webserver 127.0.0.1 ", std::to_string(web.port),
                                     "\nattacklog_format json\n", tc.lines})))
            << proxy.stderr_text();
        e2e::client c;
        ASSERT_TRUE(c.connect(proxy.port));
        std::vector<std::string> got;
        for (const char* path : {"/a", "/b"}) { // two requests on one kept connection
            ASSERT_TRUE(c.send(cat({"GET ", path, " HTTP/1.1\r\nHost: a\r\n", tc.sent, "\r\n"})));
            std::string reply = c.recv_until("\r\n\r\nok", 3000);
            ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
            got.push_back(request_id_of(last_head()));
        }
        if (tc.kept) {
            EXPECT_EQ("lb-42.abc", got[0]);
            EXPECT_EQ("lb-42.abc", got[1]);
        } else {
            EXPECT_EQ(32u, got[0].size()) << got[0];
            EXPECT_NE(got[0], got[1]); // each request of a kept connection has its own
        }
    }
}

TEST_F(JsonLog, DebugLinesGoToTheDebugLog)
{
    const std::string debug_dir = e2e::make_temp_dir();
    ASSERT_TRUE(start_with(cat({"debuglog ", debug_dir, "/debug.log\n"}))) << d.stderr_text();
    d.signal(SIGUSR1);
    std::string reply = fetch("GET /a HTTP/1.1\r\nHost: a.example\r\n\r\n");
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    reply = e2e::exchange(d.port, "GET /x?id=1'-- HTTP/1.0\r\nHost: a.example\r\n\r\n");
    ASSERT_TRUE(d.log_shows("{DenyData}:")) << d.log();
    const std::string debug_path = debug_dir + "/debug.log";
    std::string debug;
    for (int i = 0; i < 250 && debug.find("Read http request") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        debug = e2e::read_file(debug_path);
    }
    EXPECT_NE(std::string::npos, debug.find("Read http request")) << debug;
    EXPECT_EQ(std::string::npos, debug.find("{DenyData}")) << debug;
    // The attack log keeps its text records and nothing else.
    EXPECT_EQ(std::string::npos, d.log().find("Read http request")) << d.log();
    // debuglog alone turns ids on and X-Request-ID with them
    EXPECT_EQ(32u, request_id_of(last_head()).size()) << last_head();
    std::filesystem::remove_all(debug_dir);
}

// Prints the access log's lines as tab-separated fields after checking each one's type.
constexpr const char* access_validator = R"py(
import json, sys
types = {"time": str, "request_id": str, "client": str, "real_client": str, "method": str,
         "host": str, "path": str, "bytes_in": int, "bytes_out": int, "total_ms": float,
         "action": str}
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    bad = [k for k, t in types.items() if type(r.get(k)) is not t]
    for k, t in (("status", int), ("webserver", str), ("ttfb_ms", float)):
        if k not in r or not (r[k] is None or type(r[k]) is t):
            bad.append(k)
    if r.get("ttfb_ms") is not None and not 0 <= r["ttfb_ms"] <= r["total_ms"]:
        bad.append("ttfb>total")
    print(r.get("path"), r.get("status"), r.get("action"), r.get("bytes_in"), r.get("bytes_out"),
          r.get("webserver"), r.get("ttfb_ms") is not None, r.get("request_id"),
          ",".join(bad) if bad else "ok", sep="\t")
)py";

TEST_F(JsonLog, AccessLogLineForEachExchange)
{
    const std::string log_dir = e2e::make_temp_dir();
    const std::string access = log_dir + "/access.log";
    ASSERT_TRUE(start_with(cat({"accesslog ", access, "\n"}))) << d.stderr_text();
    const std::string get = "GET /a?password=x HTTP/1.1\r\nHost: a.example\r\n\r\n";
    e2e::client c;
    ASSERT_TRUE(c.connect(d.port));
    ASSERT_TRUE(c.send(get));
    std::string reply = c.recv_until("\r\n\r\nok", 3000);
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    std::string id = request_id_of(last_head());
    const std::string attack = "GET /x?id=1'-- HTTP/1.0\r\nHost: a.example\r\n\r\n";
    std::string refused = e2e::exchange(d.port, attack);
    ASSERT_EQ(0u, refused.rfind("HTTP/1.1 302", 0)) << refused;
    c.close(); // the kept connection ends idle: no third line
    std::string lines;
    for (int i = 0; i < 250 && line_count(lines) < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = e2e::read_file(access);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(e2e::write_file(log_dir + "/check.py", access_validator));
    FILE* p = popen(cat({"python3 ", log_dir, "/check.py ", access, " 2>&1"}).c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string checked;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        checked.append(chunk, n);
    pclose(p);
    EXPECT_EQ(2u, line_count(checked)) << checked << e2e::read_file(access);
    // The query value of a credential is masked as in the attack records.
    EXPECT_NE(std::string::npos,
              checked.find(cat({"/a?password=***\t200\tforwarded\t", std::to_string(get.size()),
                                "\t", std::to_string(reply.size()), "\t127.0.0.1:",
                                std::to_string(web.port), "\tTrue\t", id, "\tok\n"})))
        << checked;
    EXPECT_NE(std::string::npos,
              checked.find(cat({"/x?id=1'--\t302\tblocked\t", std::to_string(attack.size()), "\t",
                                std::to_string(refused.size()), "\tNone\tFalse\t"})))
        << checked;
    // SIGUSR2 reopens the file after a rotation moved it.
    ASSERT_EQ(0, std::rename(access.c_str(), (access + ".1").c_str()));
    d.signal(SIGUSR2);
    ASSERT_EQ(0u, e2e::exchange(d.port, attack).rfind("HTTP/1.1 302", 0));
    std::string fresh;
    for (int i = 0; i < 250 && fresh.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fresh = e2e::read_file(access);
    }
    EXPECT_EQ(1u, line_count(fresh)) << fresh;
    std::filesystem::remove_all(log_dir);
}

// The lines of the last exchanges still gather in the batch when the daemon is told to end:
// both ways out write them before the file is closed.
TEST_F(JsonLog, AccessLogLinesSurviveTheEnd)
{
    ASSERT_TRUE(start_web());
    const int signals[] = {SIGTERM, SIGQUIT}; // the stop and the graceful stop
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        const std::string log_dir = e2e::make_temp_dir();
        const std::string access = log_dir + "/access.log";
        e2e::daemon one;
        ASSERT_TRUE(one.start(
            cat({"webserver 127.0.0.1 ", std::to_string(web.port), "\naccesslog ", access, "\n"})))
            << one.stderr_text();
        constexpr int exchanges = 12;
        for (int i = 0; i < exchanges; i++) {
            e2e::client c;
            ASSERT_TRUE(c.connect(one.port));
            ASSERT_TRUE(c.send("GET /n HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"));
            ASSERT_EQ(0u, c.recv_until("\r\n\r\nok", 3000).rfind("HTTP/1.1 200", 0));
            // The proxy closes once the exchange has ended, and so has queued its line: a
            // signal after the reply's last byte but before that would find no line to keep.
            ASSERT_TRUE(c.wait_closed(3000));
        }
        pid_t pid = one.pid;
        ASSERT_EQ(0, kill(pid, sig));
        EXPECT_EQ(0, e2e::wait_exit(pid, 10000));
        one.pid = 0;
        EXPECT_EQ(static_cast<size_t>(exchanges), line_count(e2e::read_file(access)));
        std::filesystem::remove_all(log_dir);
    }
}

} // namespace
