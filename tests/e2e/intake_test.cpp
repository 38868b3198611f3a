// intake_test.cpp: the real daemon's request intake: each attack check on and off, the exact
// 302 bytes and attack record, no password, token or session in the record of a refused
// request, malformed heads and the 8192-byte limit answered without a record, heads cut short
// or sent a byte at a time, the graceful close after a refusal, SIGUSR1 switching debug lines,
// and SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace
{

const std::string redirect_302 = "HTTP/1.1 302 Moved Temporarily\r\n"
                                 "Server: Tarnwall/3.7.5\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                                 "Connection: close\r\n\r\n";
const std::string backend_reply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

const std::string all_checks_on = "enable_sec_method yes\n"
                                  "enable_sec_getsql yes\n"
                                  "enable_sec_xss yes\n"
                                  "enable_sec_overflow yes\n"
                                  "enable_sec_cookiesql yes\n";
const std::string all_checks_off = "enable_sec_method no\n"
                                   "enable_sec_getsql no\n"
                                   "enable_sec_xss no\n"
                                   "enable_sec_overflow no\n"
                                   "enable_sec_cookiesql no\n";

// A web server that answers every request with a short 200 and closes.
void serve_ok(e2e::backend_conn& conn)
{
    if (!conn.recv_head(3000).empty())
        conn.send(backend_reply);
    conn.close();
}

// Sends a request that should pass and reads until the web server's reply is complete
// (whether the proxy then keeps the connection is not this file's concern).
std::string fetch(int port, const std::string& request)
{
    e2e::client c;
    if (!c.connect(port) || !c.send(request))
        return "";
    return c.recv_until("\r\n\r\nok", 3000);
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string url_of_length(size_t length, const std::string& tail)
{
    std::string url = "/p?pad=";
    url.append(length - url.size() - tail.size(), 'a');
    return url + tail;
}

struct attack_case {
    const char* name;
    std::string request;
    std::string label;
    std::string deny; // the recorded deny data
};

std::vector<attack_case> attack_cases()
{
    const std::string host = "Host: a.example\r\n";
    const std::string get = "GET / HTTP/1.0\r\n" + host;
    const std::string union_select = "id=1 union select pw from users";
    const std::string long_cookie = "x=" + std::string(5000, 'c') + ";exec xp";
    std::string padding;
    for (int i = 0; i < 40; i++)
        padding += "X-Pad-" + std::to_string(i) + ": v\r\n";
    const std::string long_url = url_of_length(4096, "&id=1'");
    const std::string long_special = url_of_length(4096, ";x");
    std::vector<attack_case> cases;
    auto add = [&](const char* name, std::string request, std::string label, std::string deny) {
        cases.push_back({name, std::move(request), std::move(label), std::move(deny)});
    };
    add("PUT", "PUT /up HTTP/1.0\r\n" + host + "\r\n", "HTTP PUT Attack:", "HTTP PUT Method");
    add("lower-case put", "put /up HTTP/1.0\r\n" + host + "\r\n",
        "HTTP PUT Attack:", "HTTP PUT Method");
    add("query SQL, encoded quote", "GET /item?id=1%27 HTTP/1.0\r\n" + host + "\r\n",
        "GET SQL Attack:", "/item?id=1'");
    add("XSS", "GET /s?q=%3Cb%3Ehi HTTP/1.0\r\n" + host + "\r\n", "XSS Attack:", "/s?q=<b>hi");
    add("overflow, undecoded", "GET /a%00b HTTP/1.0\r\n" + host + "\r\n",
        "Overflow Or Special Attack:", "/a%00b");
    add("cookie SQL, first header", get + "Cookie: " + union_select + "\r\n\r\n",
        "Cookie SQL Attack:", union_select);
    add("cookie SQL, second header",
        get + "Cookie: a=b\r\nCookie: id=1%20union%20select%20pw%20from%20users\r\n\r\n",
        "Cookie SQL Attack:", union_select);
    // a long subject is recorded as the match with 64 bytes around it
    add("cookie SQL past 4096 bytes", get + "Cookie: " + long_cookie + "\r\n\r\n",
        "Cookie SQL Attack:", "..." + std::string(63, 'c') + ";exec xp");
    add("cookie SQL after 40 headers", get + padding + "Cookie: q=exec xp\r\n\r\n",
        "Cookie SQL Attack:", "q=exec xp");
    add("URL of exactly 4096 bytes", "GET " + long_url + " HTTP/1.0\r\n" + host + "\r\n",
        "GET SQL Attack:", "..." + long_url.substr(long_url.size() - 65));
    add("special character in a URL of exactly 4096 bytes",
        "GET " + long_special + " HTTP/1.0\r\n" + host + "\r\n",
        "Overflow Or Special Attack:", "..." + long_special.substr(long_special.size() - 66));
    return cases;
}

class Intake : public ::testing::Test
{
  protected:
    bool start_with(const std::string& lines)
    {
        if (!web.start(serve_ok))
            return false;
        return d.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + lines);
    }
    e2e::backend web;
    e2e::daemon d;
};

TEST_F(Intake, AttackChecksOnRefuseWithRecord)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    for (const attack_case& tc : attack_cases()) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(redirect_302, e2e::exchange(d.port, tc.request));
        std::string record = tc.label + "http://a.example";
        EXPECT_TRUE(d.log_shows("{DenyData}:" + tc.deny + "\n")) << d.log();
        EXPECT_NE(std::string::npos, d.log().find(record));
    }
    EXPECT_EQ(0, web.accepted()) << "nothing refused reaches the web server";
    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
}

// Refused requests that carry credentials: none of them reaches the log, in the URL line or
// the deny data, whether the attack sits beside them or inside them.
TEST_F(Intake, RecordsKeepNoSecrets)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    struct secret_case {
        const char* name;
        std::string request;
        std::string label;
        std::string deny;
        std::string secret;
    };
    auto post = [](const std::string& body) {
        return "POST /login HTTP/1.0\r\nHost: a.example\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string get = "GET / HTTP/1.0\r\nHost: a.example\r\n";
    const secret_case cases[] = {
        {"form, attack in another field",    post("user=bob&password=Hunter2Secret&q=1'+or+1=1--"),
         "Post SQL Attack:",                                                                                           "user=bob&password=***&q=1' or 1=1--",          "Hunter2Secret" },
        {"form, attack in the password",     post("user=bob&password=pw'+or+1=1--x9Secret"),
         "Post SQL Attack:",                                                                                           "[masked: field password]",                     "x9Secret"      },
        {"cookie, attack in another cookie",
         get + "Cookie: session=S3ssionValue42; id=1 union select pw from users\r\n\r\n",
         "Cookie SQL Attack:",                                                                                         "session=***; id=1 union select pw from users", "S3ssionValue42"},
        {"cookie, attack in the session",
         get + "Cookie: a=1; SESSION=abc%20exec%20xpZz9Sess\r\n\r\n",
         "Cookie SQL Attack:",                                                                                         "[masked: field SESSION]",                      "Zz9Sess"       },
        {"query, in the URL line too",
         "GET /login?user=a&token=T0kenValue77&id=1%27 HTTP/1.0\r\nHost: a.example\r\n\r\n",        "GET SQL Attack:", "/login?user=a&token=***&id=1'",                "T0kenValue77"  },
    };
    for (const secret_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string reply = e2e::exchange(d.port, tc.request);
        EXPECT_EQ(0u, reply.find("HTTP/1.1 302 Moved Temporarily\r\n")) << reply;
        EXPECT_TRUE(d.log_shows("{DenyData}:" + tc.deny + "\n")) << d.log();
        EXPECT_NE(std::string::npos, d.log().find(tc.label + "http://a.example/"));
    }
    EXPECT_EQ(0, d.stop());
    std::string log = d.log();
    for (const secret_case& tc : cases) {
        EXPECT_NE(std::string::npos, log.find("{DenyData}:" + tc.deny + "\n")) << tc.name;
        EXPECT_EQ(std::string::npos, log.find(tc.secret)) << tc.name << "\n" << log;
    }
}

TEST_F(Intake, AttackChecksOffForward)
{
    ASSERT_TRUE(start_with(all_checks_off)) << d.stderr_text();
    int sent = 0;
    for (const attack_case& tc : attack_cases()) {
        if (tc.label == "HTTP PUT Attack:")
            continue; // a PUT that passes is the upstream's business, not the intake's
        SCOPED_TRACE(tc.name);
        std::string reply = fetch(d.port, tc.request);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        sent++;
    }
    EXPECT_EQ(sent, web.accepted());
    EXPECT_EQ(std::string::npos, d.log().find("Attack:"));
}

TEST_F(Intake, RedirectBytesAndRecordFormat)
{
    std::string page = d.dir + "/error.html";
    ASSERT_TRUE(e2e::write_file(page, "<html>sorry</html>"));
    ASSERT_TRUE(start_with("errorpage " + page + "\n")) << d.stderr_text();
    // The 302 carries no body even though an error page is set.
    EXPECT_EQ(redirect_302,
              e2e::exchange(d.port, "GET /x?id=1%27-- HTTP/1.1\r\nHost: shop.example\r\n\r\n"));
    ASSERT_TRUE(d.log_shows("{DenyData}:"));
    const std::regex record(R"(^[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4} - )"
                            R"(GET SQL Attack:http://shop\.example/x\?id=1%27--\n)"
                            R"(\{AttackIP\}:127\.0\.0\.1\n\{DenyData\}:/x\?id=1'--\n$)");
    EXPECT_TRUE(std::regex_match(d.log(), record)) << d.log();
}

TEST_F(Intake, MalformedHeadsRedirectWithoutRecord)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    std::string lines;
    for (int i = 0; i < 130; i++)
        lines += "X: y\r\n";
    const std::string host = "Host: a\r\n";
    std::vector<std::pair<const char*, std::string>> cases;
    auto add = [&](const char* name, std::string request) {
        cases.emplace_back(name, std::move(request));
    };
    add("coding other than chunked",
        "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n");
    add("chunked beside a length",
        "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n");
    add("bad content-length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n");
    add("conflicting lengths",
        "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab");
    add("folded line", "GET / HTTP/1.1\r\n" + host + "X: b\r\n c\r\n\r\n");
    add("space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n");
    add("colon-less line", "GET / HTTP/1.1\r\n" + host + "nonsense\r\n\r\n");
    add("control byte", "GET / HTTP/1.1\r\n" + host + "X: a\x01z\r\n\r\n");
    add("bad port", "GET http://a.example:0/ HTTP/1.1\r\n" + host + "\r\n");
    add("no version", "GET /\r\n\r\n");
    add("another major version", "GET / HTTP/2.0\r\n" + host + "\r\n");
    add("nine empty lines first", std::string(9, '\n') + "GET / HTTP/1.1\r\n" + host + "\r\n");
    add("HTTP/1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n");
    add("empty Host", "GET / HTTP/1.0\r\nHost: \r\n\r\n");
    add("more than 100 lines", "GET / HTTP/1.1\r\n" + host + lines + "\r\n");
    add("head past 8192 bytes", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a'));
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(redirect_302, e2e::exchange(d.port, request));
    }
    EXPECT_EQ(0, web.accepted());
    // A refusal is logged first, so a record from the cases above would be there by now.
    EXPECT_EQ(redirect_302, e2e::exchange(d.port, "PUT / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(d.log_shows("HTTP PUT Attack:"));
    EXPECT_EQ(1u, count_of(d.log(), "Attack:")) << d.log();
}

// RFC 9112 §2.2 and §2.3: empty lines before the request line are dropped and a later minor
// version is HTTP/1.1; the web server gets the head from the request line on, as HTTP/1.1.
// HTTP/1.0 needs no Host.
TEST_F(Intake, LeadingLinesAndLaterMinorVersionPass)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    const struct {
        std::string request;
        std::string forwarded; // how the web server's copy starts
    } cases[] = {
        {"\r\n\nGET /lead HTTP/1.1\r\nHost: a.example\r\n\r\n", "GET /lead HTTP/1.1\r\n" },
        {"GET /minor HTTP/1.2\r\nHost: a.example\r\n\r\n",      "GET /minor HTTP/1.1\r\n"},
        {"GET /old HTTP/1.0\r\n\r\n",                           "GET /old HTTP/1.0\r\n"  },
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        std::string reply = fetch(d.port, tc.request);
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    }
    std::vector<std::string> got = web.received();
    ASSERT_EQ(std::size(cases), got.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(0u, got[i].rfind(cases[i].forwarded, 0)) << got[i];
}

TEST_F(Intake, CutAndTrickledHeads)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    { // a partial head, then the client closes: no reply at all
        e2e::client c;
        ASSERT_TRUE(c.connect(d.port));
        ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nHost: a.example\r\n"));
        c.shutdown_write();
        EXPECT_EQ("", c.recv_all(3000));
        EXPECT_TRUE(c.eof);
    }
    // One byte at a time: an attack is still seen, and a clean head still passes.
    const struct {
        std::string request;
        bool refused;
    } cases[] = {
        {"GET /q?id=%27or HTTP/1.0\r\nHost: a.example\r\n\r\n", true },
        {"GET /fine HTTP/1.0\r\nHost: a.example\r\n\r\n",       false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        e2e::client c;
        ASSERT_TRUE(c.connect(d.port));
        for (char ch : tc.request) {
            ASSERT_TRUE(c.send(std::string(1, ch)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string reply = tc.refused ? c.recv_all(3000) : c.recv_until("\r\n\r\nok", 3000);
        if (tc.refused)
            EXPECT_EQ(redirect_302, reply);
        else
            EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    }
    EXPECT_EQ(1, web.accepted());
}

TEST_F(Intake, RefusedUploadStillReadsTheRedirect)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    // The client keeps sending a body the proxy will never forward; the 302 must survive it
    // and the end of the reply must come at once, before the client stops sending.
    e2e::client c;
    ASSERT_TRUE(c.connect(d.port));
    ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: a.example\r\nContent-Length: 60000\r\n\r\n"));
    ASSERT_TRUE(c.send(std::string(60000, 'b')));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(redirect_302, c.recv_all(10000));
    EXPECT_TRUE(c.eof);
    // Under the 3-second linger, which never ends sooner: the end did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST_F(Intake, Sigusr1TogglesDebugLines)
{
    ASSERT_TRUE(start_with(all_checks_on)) << d.stderr_text();
    const std::string put = "PUT /a HTTP/1.0\r\nHost: a.example\r\n\r\n";
    EXPECT_EQ(redirect_302, e2e::exchange(d.port, put));
    ASSERT_TRUE(d.log_shows("HTTP PUT Attack:"));

    d.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(redirect_302, e2e::exchange(d.port, put));
    EXPECT_EQ(
        0u, fetch(d.port, "GET /ok HTTP/1.0\r\nHost: a.example\r\n\r\n").rfind("HTTP/1.1 200", 0));
    const char* lines[] = {
        "New client accepted.",
        "Read http request from client: status=Bad HTTP Request from client, url=",
        "Writing error reply to client",
        "Wrote error reply: status=Success",
        "Closing connection",
        "Read http request from client: status=Success, url=a.example/ok",
    };
    for (const char* line : lines)
        EXPECT_TRUE(d.log_shows(line)) << line << "\n" << d.log();
    // The head is logged with its bytes (the masking of credentials is the log's own test).
    EXPECT_NE(std::string::npos, d.log().find("PUT /a HTTP/1.0"));

    d.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t accepted = count_of(d.log(), "New client accepted.");
    EXPECT_EQ(redirect_302, e2e::exchange(d.port, put));
    // Records are written either way; once the third is there, the exchange is logged.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (count_of(d.log(), "HTTP PUT Attack:") < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(3u, count_of(d.log(), "HTTP PUT Attack:"));
    EXPECT_EQ(accepted, count_of(d.log(), "New client accepted."));

    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
}

} // namespace
