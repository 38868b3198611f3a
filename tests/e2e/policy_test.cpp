// policy_test.cpp: the real daemon with check_action, exception and the block reply: a check
// that only logs forwards the attack and writes a "logged" record, a blocking check still
// refuses beside one that logs, each exception lets exactly its path or field through and
// leaves an "excepted" record, and refusals and malformed heads get the configured replies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "reply_reader.hpp"

namespace
{

// The web server's whole reply. The helper forwarded() depends on its shape: it uses the size, the
// status text at offset 9 and the last four bytes, so a change here has to be matched there.
const std::string backend_reply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
// Tests compare this with the whole reply, byte for byte, so a changed, added or reordered header
// fails them. TARNWALL_BLOCK_HOST has to expand to a string literal, because it is joined to its
// neighbours at compile time.
const std::string redirect_302 = "HTTP/1.1 302 Moved Temporarily\r\n"
                                 "Server: Tarnwall/3.7.5\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                                 "Connection: close\r\n\r\n";
// The string ends with a newline, so a test can append further directives directly after it.
const std::string every_check_on = "enable_sec_method yes\n"
                                   "enable_sec_overflow yes\n"
                                   "enable_sec_getsql yes\n"
                                   "enable_sec_xss yes\n"
                                   "enable_sec_cookiesql yes\n"
                                   "enable_sec_postsql yes\n"
                                   "enable_sec_upload yes\n";
const std::string host = "Host: a.example\r\n";
// The bare value, as it goes into the Content-Type. In a body, a delimiter is this with two more
// dashes in front, and the closing one has another two behind.
const std::string boundary = "------------------------d74496d66958873e";

// The web server for requests whose body does not matter: it reads the head, replies and closes.
// An empty head gets no reply, just the close, so a connection opened without a request cannot
// look like a forwarded one.
void serve_ok(e2e::backend_conn& conn)
{
    if (!conn.recv_head(3000).empty())
        conn.send(backend_reply);
    conn.close();
}

// The url goes in as given, so percent escapes reach the daemon undecoded. Each line in headers
// must bring its own CRLF, because the blank line that ends the head is added right after them.
std::string get(const std::string& url, const std::string& headers = "")
{
    std::string r = "GET ";
    r.append(url);
    r.append(" HTTP/1.0\r\n");
    r.append(host);
    r.append(headers);
    r.append("\r\n");
    return r;
}

// The path is fixed, which is why the records expected for body attacks name /form. Content-Length
// is taken from the finished body, so callers must pass it complete, closing boundary included.
std::string post(const std::string& type, const std::string& body)
{
    std::string r = "POST /form HTTP/1.0\r\n";
    r.append(host);
    r.append("Content-Type: ");
    r.append(type);
    r.append("\r\nContent-Length: ");
    r.append(std::to_string(body.size()));
    r.append("\r\n\r\n");
    r.append(body);
    return r;
}

std::string form(const std::string& body)
{
    return post("application/x-www-form-urlencoded", body);
}

// Builds a body with a single file part called a.php and puts data in unescaped. The data must not
// contain the boundary, or the part would end early.
std::string upload(const std::string& data)
{
    std::string body = "--";
    body.append(boundary);
    body.append("\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n");
    body.append(data);
    body.append("\r\n--");
    body.append(boundary);
    body.append("--\r\n");
    std::string type = "multipart/form-data; boundary=";
    type.append(boundary);
    return post(type, body);
}

// Compares the two ends of the reply and leaves the header lines between them open. The text 200
// OK must start at offset 9, right after the nine characters of "HTTP/1.1 ". The size test has to
// come first: with a reply under four bytes, size() - 4 would wrap around and compare() would
// throw.
bool forwarded(const std::string& reply)
{
    return reply.size() >= backend_reply.size() &&
           reply.compare(reply.size() - 4, 4, "\r\nok") == 0 && reply.find("200 OK") == 9;
}

std::string record(const char* label, const char* marker, const std::string& url)
{
    std::string r = label;
    r.append(" (");
    r.append(marker);
    r.append("):http://a.example");
    r.append(url);
    return r;
}

// Gives each test its own web server and daemon, so connection counts, counters and log start
// fresh. The daemon is declared last and therefore destroyed first, while the web server it
// forwards to still exists.
class Policy : public ::testing::Test
{
  protected:
    // Starts the web server, then the daemon with the test's directives after the common ones. A
    // status_port of 0 leaves status_listen out. False means that one of the two did not start;
    // callers print the daemon's stderr to show why.
    bool start_with(const std::string& lines, int status_port = 0)
    {
        // This must come before the configuration is built, because web.port is read into the
        // webserver line below.
        if (!web.start(serve_ok))
            return false;
        std::string conf = "webserver 127.0.0.1 ";
        conf.append(std::to_string(web.port));
        conf.append("\n");
        if (status_port > 0) {
            conf.append("status_listen 127.0.0.1 ");
            conf.append(std::to_string(status_port));
            conf.append("\n");
        }
        conf.append(lines);
        return d.start(conf);
    }
    e2e::backend web;
    e2e::daemon d;
};

struct logged_case {
    // The value of the check label in the metrics, also used to name the case in failure output.
    const char* check;
    // The value of the check_id label in the metrics, so it has to match the daemon's own
    // numbering of the checks.
    int id;
    std::string request;
    const char* label; // without its colon
    // The address as the record shows it, with its escapes kept. Both body attacks have /form here
    // because post() sends them there.
    std::string url;
};

// Detection only, each check in turn: the attack reaches the web server, the record says
// "logged", and the counter of that check moves under action="logged".
TEST_F(Policy, DetectionOnlyForwardsAndLogsEachCheck)
{
    // Each request must match its own check and no other. All of them go to one daemon, and the
    // metrics are later expected to show exactly 1 for each check, so an attack that also tripped
    // a second check would raise that one to 2.
    const std::vector<logged_case> cases = {
        {"method",    1, "PUT /up HTTP/1.0\r\n" + host + "\r\n", "HTTP PUT Attack",                              "/up"              },
        {"overflow",  2, get("/a%00b"),                          "Overflow Or Special Attack",                   "/a%00b"           },
        {"getsql",    3, get("/item?id=1%27"),                   "GET SQL Attack",                               "/item?id=1%27"    },
        {"xss",       4, get("/s?q=%3Cb%3Ehi"),                  "XSS Attack",                                   "/s?q=%3Cb%3Ehi"   },
        {"cookiesql", 5, get("/",                                "Cookie: id=1 union select pw from users\r\n"),
         "Cookie SQL Attack",                                                                                                         "/"},
        {"postsql",           6,    form("q=1'+or+1=1--"),                               "Post SQL Attack",                                                     "/form"                        },
        {"upload",           7,     upload("<?php eval($_POST['c']); ?>"),                                "Upload Webshell Attack",                                     "/form"},
    };
    // The port is picked before the start because the configuration has to name it, and the test
    // needs it again to fetch the metrics.
    int status_port = e2e::free_port();
    ASSERT_TRUE(start_with(every_check_on + "check_action all log\n", status_port))
        << d.stderr_text();
    for (const logged_case& tc : cases) {
        SCOPED_TRACE(tc.check);
        std::string reply = e2e::exchange(d.port, tc.request);
        EXPECT_TRUE(forwarded(reply)) << reply;
        EXPECT_TRUE(d.log_shows(record(tc.label, "logged", tc.url))) << d.log();
    }
    // One connection for each case, seven in all. This catches a reply that looked right but came
    // without its own trip to the web server.
    EXPECT_EQ(static_cast<int>(cases.size()), web.accepted());
    // Fetched once, after the last attack, so the counters cover all the cases together.
    std::string metrics = e2e::exchange(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
    for (const logged_case& tc : cases) {
        // For the getsql case this becomes
        // tarnwall_refusals_total{check_id="3",check="getsql",action="logged"} 1. The newline at
        // the end matters: without it a count such as 1 could not be told from 10 or 12.
        std::string sample = "tarnwall_refusals_total{check_id=\"";
        sample.append(std::to_string(tc.id));
        sample.append("\",check=\"");
        sample.append(tc.check);
        sample.append("\",action=\"logged\"} 1\n");
        EXPECT_NE(std::string::npos, metrics.find(sample)) << sample << metrics;
        // Cuts the sample just before the word logged, which keeps everything up to the opening
        // quote of the action value, then completes it as blocked with a count of 0. No check name
        // may contain "logged", or the cut would land too early.
        std::string blocked = sample.substr(0, sample.find("logged")) + "blocked\"} 0\n";
        EXPECT_NE(std::string::npos, metrics.find(blocked)) << blocked << metrics;
    }
    EXPECT_NE(std::string::npos, metrics.find("tarnwall_requests_total{outcome=\"refused\"} 0\n"));
    // A logged record has " (logged)" between the label and the colon, so "Attack:http" can be
    // found only where a match refused the request.
    EXPECT_EQ(std::string::npos, d.log().find("Attack:http")) << "no refusal record";
    EXPECT_EQ(0, d.stop());
}

// One check logs, the others block: a logged match lets the later checks run, and a blocking
// one still refuses with the record as before.
TEST_F(Policy, MixedActionsStillBlock)
{
    // Just getsql and method are set to log. The other five checks have no check_action line and
    // are expected to refuse.
    ASSERT_TRUE(start_with(every_check_on + "check_action getsql log\ncheck_action method log\n"))
        << d.stderr_text();
    struct mixed_case {
        const char* name;
        std::string request;
        // The name is shared with the helper: tc.forwarded is the expectation, forwarded(reply) is
        // the test of what came back.
        bool forwarded;
        std::string logged;  // the logged record, or ""
        std::string blocked; // the refusal record, or ""
    };
    const std::string cookie = "Cookie: id=1 union select pw from users\r\n";
    // In the first three cases one request carries two attacks, and both records are expected: the
    // logged match must not end the checking. In the first, id=1%27 is logged by getsql, then
    // q=%3Cscript%3E is refused by xss. The paths /s, /c, /p, /x and /g all differ, because the
    // cases share one log and a record left by an earlier case must not satisfy a later one.
    const mixed_case cases[] = {
        {"getsql logged, then xss blocks",       get("/s?id=1%27&q=%3Cscript%3E"), false,
         record("GET SQL Attack",                                                                                                                                         "logged",              "/s?id=1%27&q=%3Cscript%3E"),
         "XSS Attack:http://a.example/s?id=1%27&q=%3Cscript%3E"                                                                                                                                                                             },
        {"getsql logged, then cookiesql blocks", get("/c?id=1%27",                 cookie),                                       false,
         record("GET SQL Attack",                                                                                                                                                                "logged",                     "/c?id=1%27"),
         "Cookie SQL Attack:http://a.example/c?id=1%27"},
        {"method logged, then overflow blocks",                                      "PUT /p%00q HTTP/1.0\r\n" + host + "\r\n",                                  false,
         record("HTTP PUT Attack", "logged",                                                                                                                                                               "/p%00q"),
         "Overflow Or Special Attack:http://a.example/p%00q"                        },
        {"xss alone blocks",                                      get("/x?q=%3Cscript%3E"),                                                     false,                                     "",
         "XSS Attack:http://a.example/x?q=%3Cscript%3E"},
        {"getsql alone passes",                     get("/g?id=1%27"),                             true,
         record("GET SQL Attack",                                                                                                                               "logged",         "/g?id=1%27"),                                                                                                                                                                       ""                                                                                                                                                                                   },
    };
    // Counted up from the table, so that adding a case needs no second edit. With the present
    // cases it ends at 1.
    int expected_accepted = 0;
    for (const mixed_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string reply = e2e::exchange(d.port, tc.request);
        if (tc.forwarded) {
            expected_accepted++;
            EXPECT_TRUE(forwarded(reply)) << reply;
        } else {
            EXPECT_EQ(redirect_302, reply);
        }
        if (!tc.logged.empty()) {
            EXPECT_TRUE(d.log_shows(tc.logged)) << d.log();
        }
        if (!tc.blocked.empty()) {
            EXPECT_TRUE(d.log_shows(tc.blocked)) << d.log();
        }
    }
    // An exact count is possible here because these requests have no body: a refused one is
    // decided on its head and must not have reached the web server.
    EXPECT_EQ(expected_accepted, web.accepted());
    EXPECT_EQ(0, d.stop());
}

// Each exception lets exactly its path or field through, with a record that names it; the
// same attack anywhere else is refused.
TEST_F(Policy, ExceptionsLetExactlyTheirRequestOrFieldThrough)
{
    // There is no check_action line, so a match outside the exceptions is expected to refuse. Four
    // of the exceptions name a single check, which lets the cases show that the same path or field
    // is still refused by another one; comment is excepted from all.
    ASSERT_TRUE(start_with(every_check_on + "exception path /api/ getsql\n"
                                            "exception path /dav/ method\n"
                                            "exception arg search getsql\n"
                                            "exception arg prefs cookiesql\n"
                                            "exception arg comment all\n"))
        << d.stderr_text();
    // Used as a cookie value, where the blanks can stand as they are. The same value is sent under
    // the excepted name prefs and under the name id, so the name alone decides the outcome.
    const std::string union_select = "1 union select pw from users";
    struct exception_case {
        const char* name;
        std::string request;
        bool forwarded;
        std::string excepted; // the record of the suppressed match, or ""
    };
    // The refused cases mark the edges of an exception. /apiv2 lacks the closing slash of /api/,
    // and /api/../admin begins with the prefix but leads out of it. In sea%72ch the escape is an
    // r, so the decoded name search is excepted. In x=a%26search=1%27 the escape is an ampersand
    // inside the value of x: fields are split before decoding, so no field search exists there and
    // the attack counts against x.
    const exception_case cases[] = {
        {"path prefix",                                get("/api/item?id=1%27"),                    true,
         "GET SQL Attack (excepted: path /api/):http://a.example/api/item?id=1%27"                                                                                                                                                },
        {"parser check, path prefix",                  "PUT /dav/f HTTP/1.0\r\n" + host + "\r\n",   true,
         "HTTP PUT Attack (excepted: path /dav/):http://a.example/dav/f"                                                                                                                                                          },
        {"parser check, other path",                   "PUT /up HTTP/1.0\r\n" + host + "\r\n",      false,                                     ""                                                                                 },
        {"parser check excepted, the next one blocks", "PUT /dav/%00 HTTP/1.0\r\n" + host + "\r\n",
         false,                                                                                                                                ""                                                                                 },
        {"path not under the prefix",                  get("/apiv2?id=1%27"),                       false,                                     ""                                                                                 },
        {"path prefix, dot segment",                   get("/api/../admin?id=1%27"),                false,                                     ""                                                                                 },
        {"path prefix, another check",                 get("/api/s?q=%3Cscript%3E"),                false,                                     ""                                                                                 },
        {"arg excluded",                               get("/s?search=1%27&page=2"),                true,
         "GET SQL Attack (excepted: arg search):http://a.example/s?search=1%27&page=2"                                                                                                                                            },
        {"arg name URL-encoded",                       get("/s?sea%72ch=1%27"),                     true,
         "GET SQL Attack (excepted: arg search):"                                                                                                                                                                                 },
        {"another arg's attack",                       get("/s?search=ok&id=1%27"),                 false,                                     ""                                                                                 },
        {"an encoded separator is no field",           get("/s?x=a%26search=1%27"),                 false,                                     ""                                                                                 },
        {"arg excepted from getsql only",              get("/s?search=%3Cscript%3E"),               false,                                     ""                                                                                 },
        {"cookie arg",                                 get("/",                                     "Cookie: prefs=" + union_select + "\r\n"), true,
         "Cookie SQL Attack (excepted: arg prefs):"},
        {"another cookie",                                            get("/",                                                                        "Cookie: prefs=a; id=" + union_select + "\r\n"),                                                               false,                            ""},
        {"form arg",                                          form("comment=1'+or+1=1--"),                                                                                     true,                                                                                                                     "Post SQL Attack (excepted: arg comment):"                                                                                                        },
        {"another form field",  form("comment=ok&q=1'+or+1=1--"),                                             false,""},
    };
    // Six of the cases are expected to get through. The number is built up in the loop and
    // compared after the last case.
    int expected_accepted = 0;
    for (const exception_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string reply = e2e::exchange(d.port, tc.request);
        if (tc.forwarded) {
            expected_accepted++;
            EXPECT_TRUE(forwarded(reply)) << reply;
            // Checked for forwarded requests only, as the refused cases have an empty string here.
            // Without this record, an attack that the check simply missed would pass for one let
            // through by an exception.
            EXPECT_TRUE(d.log_shows(tc.excepted)) << d.log();
        } else {
            EXPECT_EQ(redirect_302, reply);
        }
    }
    // A refused form may have opened its server connection already: the head goes first.
    EXPECT_LE(expected_accepted, web.accepted());
    EXPECT_EQ(0, d.stop());
}

// One configuration with what it must give for one attack and one malformed head. Each case runs
// on its own daemon.
struct reply_case {
    const char* name;
    // Directives added after the webserver and status_listen lines, each with its newline. An
    // empty string tests the built-in replies.
    std::string lines;
    std::string refused; // the whole reply to an attack
    // The whole reply to a request line with a control byte in its path, compared byte for byte
    // like the refusal.
    std::string malformed;
    std::string counted; // the error-reply samples after one of each, in order
};

// The configured block reply for a refusal, the 400 for a malformed head once block_status
// is given, and the built-in 302 for both without it.
TEST_F(Policy, BlockReplies)
{
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string page = "<html>blocked by policy</html>\n";
    const std::string page400 = "<html>bad request</html>\n";
    // Both pages are written before any proxy starts, since the configuration of the first case
    // points to them.
    ASSERT_TRUE(e2e::write_file(dir + "/block.html", page));
    ASSERT_TRUE(e2e::write_file(dir + "/400.html", page400));
    // Only the head; the case table appends the page. The length is computed from the page, 31
    // bytes here, so the text can be edited without touching the expected reply. reply400 below
    // already includes its own page of 25 bytes.
    std::string head403 = "HTTP/1.1 403 Forbidden\r\nServer: Tarnwall/3.7.5\r\n"
                          "Content-Type: text/html\r\nContent-Length: ";
    head403.append(std::to_string(page.size()));
    head403.append("\r\nConnection: close\r\n\r\n");
    std::string reply400 = "HTTP/1.1 400 Bad Request\r\nServer: Tarnwall/3.7.5\r\n"
                           "Content-Type: text/html\r\nContent-Length: ";
    reply400.append(std::to_string(page400.size()));
    reply400.append("\r\nConnection: close\r\n\r\n");
    reply400.append(page400);
    // What a malformed head gets when block_status is set but no error400_page is: still a 400,
    // with an explicit length of zero and no body.
    const std::string empty400 = "HTTP/1.1 400 Bad Request\r\nServer: Tarnwall/3.7.5\r\n"
                                 "Content-Type: text/html\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n";
    // The configured location has to come back unchanged, query string included.
    const std::string located = "HTTP/1.1 302 Moved Temporarily\r\nServer: Tarnwall/3.7.5\r\n"
                                "Content-Type: text/html\r\n"
                                "Location: https://www.example.com/blocked?from=waf\r\n"
                                "Connection: close\r\n\r\n";
    // The start of each sample. The expected lines are joined into one string and searched for as
    // a whole, so their order and the absence of lines between them are tested along with the
    // numbers.
    const std::string code = "tarnwall_error_replies_total{code=";
    // One refusal and one malformed head give the counts. In the first case they are a 403 and a
    // 400, in the second a 302 and a 400. Without new directives both are 302, so that counter
    // shows 2. There the expected text also runs on from 503 straight into "# HELP", which proves
    // that no 400 or 403 sample follows.
    const reply_case cases[] = {
        {"403 with its page",
         "block_status 403\nblock_page " + dir + "/block.html\nerror400_page " + dir +
             "/400.html\n",                                                             head403 + page, reply400,
         code + "\"302\"} 0\n" + code + "\"404\"} 0\n" + code + "\"502\"} 0\n" + code +
             "\"503\"} 0\n" + code + "\"400\"} 1\n" + code + "\"403\"} 1\n"                  },
        {"302 with a location",
         "block_status 302\nblock_location https://www.example.com/blocked?from=waf\n", located,
         empty400,                                                                                                    code + "\"302\"} 1\n" + code + "\"404\"} 0\n" + code + "\"502\"} 0\n" + code +
             "\"503\"} 0\n" + code + "\"400\"} 1\n" + code + "\"403\"} 0\n"},
        {"no new-style directive", "",                                                  redirect_302,   redirect_302,
         code + "\"302\"} 2\n" + code + "\"404\"} 0\n" + code + "\"502\"} 0\n" + code +
             "\"503\"} 0\n# HELP"                                                            },
    };
    for (const reply_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new pair for each case: the configuration differs, and the counters have to start from
        // zero for the expected samples to hold.
        e2e::backend web_once;
        e2e::daemon proxy;
        ASSERT_TRUE(web_once.start(serve_ok));
        std::string conf = "webserver 127.0.0.1 ";
        conf.append(std::to_string(web_once.port));
        conf.append("\n");
        int status_port = e2e::free_port();
        conf.append("status_listen 127.0.0.1 ");
        conf.append(std::to_string(status_port));
        conf.append("\n");
        conf.append(tc.lines);
        ASSERT_TRUE(proxy.start(conf)) << proxy.stderr_text();
        EXPECT_EQ(tc.refused, e2e::exchange(proxy.port, get("/item?id=1%27")));
        // The byte 0x01 in the path makes the head malformed. The blank after \x01 also ends the
        // escape in the C++ literal; a hex digit in its place would be taken into the escape and
        // change the byte.
        EXPECT_EQ(tc.malformed,
                  e2e::exchange(proxy.port, "GET /\x01 HTTP/1.0\r\n" + host + "\r\n"));
        // Both replies must come from the proxy itself, so the web server may not have seen a
        // single connection.
        EXPECT_EQ(0, web_once.accepted());
        std::string metrics = e2e::exchange(status_port, "GET /metrics HTTP/1.0\r\n\r\n");
        EXPECT_NE(std::string::npos, metrics.find(tc.counted)) << metrics;
        EXPECT_EQ(0, proxy.stop());
    }
    // The files go first, because rmdir removes only an empty directory.
    for (const char* name : {"/block.html", "/400.html"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

// The body of a reply after its head, or "" when its Content-Length does not say its size.
std::string body_of(const std::string& reply)
{
    size_t end = reply.find("\r\n\r\n");
    size_t cl = reply.find("Content-Length: ");
    // A Content-Length found after the blank line belongs to the body and does not count as a
    // header, so such a reply is turned down as well.
    if (end == std::string::npos || cl == std::string::npos || cl > end)
        return "";
    std::string body = reply.substr(end + 4);
    // The number starts 16 characters after the match, the length of "Content-Length: ", and runs
    // to the end of that line. It is compared as text with the real size, so a placeholder swapped
    // for a longer id without correcting the length gives "" and fails the caller's match.
    if (std::to_string(body.size()) != reply.substr(cl + 16, reply.find("\r\n", cl) - cl - 16))
        return "";
    return body;
}

// The value of "key":"..." in the first line of text that has it, JSON escapes as they stand.
std::string json_value(const std::string& text, const std::string& key)
{
    std::smatch m;
    // The value is a run of plain characters or of a backslash with the character after it. An
    // escaped quote is therefore taken as a pair and does not end the value: a<b\"c is read whole.
    // The key goes into the pattern unescaped, so it must not contain characters special to a
    // regular expression.
    std::regex re("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"");
    return std::regex_search(text, m, re) ? m[1].str() : "";
}

// {request_id} in block_page and error400_page: every occurrence shows the refused request's
// id (a fresh one, or a trusted proxy's, HTML-escaped), the same as in its attack record and
// its access log line, and Content-Length follows the id's length.
TEST(PolicyPage, BlockPagesShowTheRequestId)
{
    std::string dir = e2e::make_temp_dir();
    // Two full placeholders show that more than the first is replaced. The cut-off {request_ at
    // the end must come through as it stands, and it also tests a placeholder that runs into the
    // end of the page.
    ASSERT_TRUE(e2e::write_file(dir + "/block.html", "<p>{request_id}</p>{request_id}{request_"));
    ASSERT_TRUE(e2e::write_file(dir + "/400.html", "{request_id} is bad"));
    const std::string pages = "block_status 403\nblock_page " + dir +
                              "/block.html\nerror400_page " + dir +
                              "/400.html\nenable_sec_getsql yes\n";
    // 32 lower-case hex digits, the form of an id the daemon makes itself. The parentheses are
    // needed, because the test reads the id from the first group.
    const std::string hex_id = "([0-9a-f]{32})";
    struct page_case {
        const char* name;
        std::string lines;
        // Passed on to the daemon's start(), and it decides whether the attack record is compared
        // below. The first case has it off, to show that the page gets an id even so.
        bool attacklog;
        std::string header;  // the client's X-Request-ID line, or ""
        std::string shown;   // the page's id as a pattern; "" for hex_id
        std::string in_json; // the id as the JSON attack record writes it; "": as shown
    };
    const page_case cases[] = {
        {"no log directive: ids for the page alone", "",                                                          false, "",                              "",                              ""             },
        {"logs: the records' id",                    "attacklog_format json\naccesslog " + dir + "/access.log\n", true,
         "",                                                                                                                                              "",                              ""             },
        {"a trusted proxy's id, escaped",            "attacklog_format json\ntrusted_proxy 127.0.0.0/8\n",
         true,                                                                                                           "X-Request-ID: a<b\"c&d'e>\r\n", "a&lt;b&quot;c&amp;d&#39;e&gt;", "a<b\\\"c&d'e>"},
        {"an untrusted proxy's id is replaced",      "attacklog_format json\ntrusted_proxy 10.0.0.0/8\n",
         true,                                                                                                           "X-Request-ID: lb-42\r\n",       "",                              ""             },
    };
    for (const page_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // json_value() takes the first id in the text, so lines left by an earlier case would be
        // read in place of this one's.
        unlink((dir + "/access.log").c_str());
        e2e::backend web;
        e2e::daemon d;
        ASSERT_TRUE(web.start(serve_ok));
        ASSERT_TRUE(
            d.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + pages + tc.lines,
                    tc.attacklog))
            << d.stderr_text();
        std::string refused = e2e::exchange(d.port, get("/item?id=1%27", tc.header));
        ASSERT_EQ(0u, refused.find("HTTP/1.1 403 Forbidden\r\n")) << refused;
        std::smatch m;
        // An expected id gets parentheses of its own, so that group 1 holds the id in both forms
        // and the back reference below works.
        const std::string id = tc.shown.empty() ? hex_id : "(" + tc.shown + ")";
        std::string body = body_of(refused);
        // The whole body has to match. \1 demands the same id at the second placeholder, not
        // merely another valid one. The body is kept in a variable because the match results point
        // into it.
        ASSERT_TRUE(std::regex_match(body, m, std::regex("<p>" + id + "</p>\\1\\{request_")))
            << refused;
        // Copied out now, as m is used again for the second page.
        const std::string shown = m[1].str();
        std::string bad = e2e::exchange(d.port, "GET /\x01 HTTP/1.0\r\n" + host + "\r\n");
        ASSERT_EQ(0u, bad.find("HTTP/1.1 400 Bad Request\r\n")) << bad;
        std::string bad_body = body_of(bad);
        // This request has no X-Request-ID line, so even behind a trusted proxy its id must be a
        // generated one.
        ASSERT_TRUE(std::regex_match(bad_body, m, std::regex(hex_id + " is bad"))) << bad;
        const std::string bad_id = m[1].str();
        EXPECT_NE(shown, bad_id);
        if (tc.attacklog) {
            // The record has to be there before the log is parsed. The refusal was the first
            // request sent to this daemon, so the first id in its log is the one to compare with
            // the page.
            ASSERT_TRUE(d.log_shows("\"request_id\":")) << d.log();
            EXPECT_EQ(tc.in_json.empty() ? shown : tc.in_json, json_value(d.log(), "request_id"));
        }
        if (tc.lines.find("accesslog") != std::string::npos) {
            std::string access;
            // Waits for the line of the second request, with at most 50 sleeps of 20 ms, or one
            // second. A log still incomplete after that fails the checks below, which print what
            // was read.
            for (int i = 0; i < 50 && access.find(bad_id) == std::string::npos; i++) {
                usleep(20000);
                access = e2e::read_file(dir + "/access.log");
            }
            EXPECT_EQ(shown, json_value(access, "request_id")) << access;
            EXPECT_NE(std::string::npos, access.find("\"request_id\":\"" + bad_id + "\""))
                << access;
        }
        EXPECT_EQ(0, web.accepted());
        EXPECT_EQ(0, d.stop());
    }
    for (const char* name : {"/block.html", "/400.html", "/access.log"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

// The parts of one listed exception. The two record formats put them in a different order: the
// text has kind, name, check, the JSON has check, kind, name.
struct applied_exception {
    const char* kind;
    const char* name;
    const char* check;
};

// The refusal record of url in log, text or JSON: its {Excepted} line, or its "exceptions"
// member; "" when it has none, "no record" when there is no refusal record of url.
std::string listed_exceptions(const std::string& log, const std::string& url, bool json)
{
    if (json) {
        size_t at = 0;
        // The closing quote is part of the search, so a url that merely begins with this one does
        // not match.
        while ((at = log.find("\"url\":\"" + url + "\"", at)) != std::string::npos) {
            size_t begin = log.rfind('\n', at);
            // No newline before the match means that the record is on the first line, which starts
            // at 0.
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::string line = log.substr(begin, log.find('\n', at) - begin);
            // Moves past this match before a possible continue; otherwise the next search would
            // find the same place again and loop without end.
            at++;
            // Matches let through by an exception leave records with the same url. Only the
            // blocked one is the refusal.
            if (line.find("\"action\":\"blocked\"") == std::string::npos)
                continue;
            size_t list = line.find("\"exceptions\":");
            if (list == std::string::npos)
                return "";
            // Keeps the text from the key through the first closing bracket, the same stretch the
            // test builds. An exception name with a bracket in it would cut this short.
            return line.substr(list, line.find(']', list) + 1 - list);
        }
        return "no record";
    }
    // The colon directly after Attack leaves out logged and excepted records, which have a marker
    // there. The newline keeps a longer url with the same beginning from matching.
    size_t at = log.find("Attack:http://a.example" + url + "\n");
    if (at == std::string::npos)
        return "no record";
    size_t deny = log.find("\n{DenyData}:", at);
    // A missing {DenyData} line is passed on as npos. Searching from deny + 1 in that case would
    // wrap to 0 and find the first newline of the whole log.
    size_t next = deny == std::string::npos ? deny : log.find('\n', deny + 1);
    // The list counts only when it is the line right after {DenyData}, so one that belongs to a
    // later record is not taken for this one. The 11 is the length of "{Excepted}:".
    if (next == std::string::npos || log.compare(next + 1, 11, "{Excepted}:") != 0)
        return "";
    return log.substr(next + 1, log.find('\n', next + 1) - next - 1);
}

// A refusal record lists the exceptions that let other matches of the same request through:
// an arg excepted from the refusing check whose own value matches, an exception path or arg
// of an earlier check, a head exception before a body refusal; not an excepted field whose
// value is clean. The text record and the JSON one say the same.
TEST(PolicyRecord, RefusalListsTheExceptionsThatApplied)
{
    struct listed_case {
        const char* name;
        std::string request;
        std::string url; // as the record shows it
        // In the order the record must list them, since the texts are compared whole. An empty
        // list means that the record must have no list at all.
        std::vector<applied_exception> listed;
    };
    // Every request here ends in a refusal, and its other matches are what the record has to list.
    // For /api/d the path exception covers getsql, then xss refuses the script tag. The case /b is
    // the counterpart: q is excepted, but its value ok matches nothing, so it must not appear. The
    // urls differ so that each case finds its own record in the shared log.
    const listed_case cases[] = {
        {"same check, two fields",
         get("/a?q=1%27&id=1%27"),
         "/a?q=1%27&id=1%27",                                                                {{"arg", "q", "getsql"}}                           },
        {"excepted field with a clean value",     get("/b?q=ok&id=1%27"), "/b?q=ok&id=1%27", {}                                                 },
        {"two excepted fields",
         get("/c?q=1%27&note=1%27&id=1%27"),
         "/c?q=1%27&note=1%27&id=1%27",                                                      {{"arg", "q", "getsql"}, {"arg", "note", "getsql"}}},
        {"an exception path of an earlier check",
         get("/api/d?id=1%27&x=%3Cscript%3E"),
         "/api/d?id=1%27&x=%3Cscript%3E",                                                    {{"path", "/api/", "getsql"}}                      },
        {"an arg of an earlier check",
         get("/e?q=1%27&x=%3Cscript%3E"),
         "/e?q=1%27&x=%3Cscript%3E",                                                         {{"arg", "q", "getsql"}}                           },
        {"form field beside the refused one",
         form("note=1'+or+1=1--&x=1'+or+1=1--"),
         "/form",                                                                            {{"arg", "note", "postsql"}}                       },
    };
    // The same table runs against a new daemon for each format, so both have to report the same
    // exceptions.
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        e2e::backend web;
        e2e::daemon d;
        ASSERT_TRUE(web.start(serve_ok));
        ASSERT_TRUE(d.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" +
                            every_check_on + (json ? "attacklog_format json\n" : "") +
                            "exception arg q getsql\nexception arg note all\n"
                            "exception path /api/ getsql\n"))
            << d.stderr_text();
        for (const listed_case& tc : cases) {
            SCOPED_TRACE(tc.name);
            EXPECT_EQ(redirect_302, e2e::exchange(d.port, tc.request));
            // The expected list in the format under test. For /c the text form is
            // "{Excepted}:(excepted: arg q getsql) (excepted: arg note getsql)"; in JSON the same
            // two become objects inside "exceptions":[...].
            std::string want;
            for (const applied_exception& e : tc.listed) {
                if (json) {
                    // An empty want marks the first entry, which gets the key and the opening
                    // bracket; later ones get a comma.
                    want.append(want.empty() ? "\"exceptions\":[" : ",");
                    want.append("{\"check\":\"");
                    want.append(e.check);
                    want.append("\",\"kind\":\"");
                    want.append(e.kind);
                    want.append("\",\"name\":\"");
                    want.append(e.name);
                    want.append("\"}");
                } else {
                    want.append(want.empty() ? "{Excepted}:" : " ");
                    want.append("(excepted: ");
                    want.append(e.kind);
                    want.append(" ");
                    want.append(e.name);
                    want.append(" ");
                    want.append(e.check);
                    want.append(")");
                }
            }
            // With nothing listed the string stays empty, which is what listed_exceptions()
            // returns for a refusal record without a list.
            if (json && !want.empty())
                want.append("]");
            std::string got;
            // Polls for up to 100 sleeps of 20 ms, two seconds in all. Only "no record" keeps it
            // waiting: an empty result is a real answer, a refusal that lists nothing. If the
            // record does not turn up, "no record" fails the comparison.
            for (int i = 0; i < 100; i++) {
                got = listed_exceptions(d.log(), tc.url, json);
                if (got != "no record")
                    break;
                usleep(20000);
            }
            EXPECT_EQ(want, got) << d.log();
        }
        EXPECT_EQ(0, d.stop());
    }
}

// The web server for bodies: the head and its Content-Length body, then the ok reply.
void serve_body(e2e::backend_conn& conn)
{
    std::string head = conn.recv_head(5000);
    std::string cl = e2e::header_value(head, "Content-Length");
    // A request without a Content-Length counts as having no body, which also avoids the exception
    // std::stoul throws on an empty string.
    size_t n = cl.empty() ? 0 : std::stoul(cl);
    // The reply depends on the full body having arrived. A forwarded reply therefore proves that
    // nothing was lost on the way, also when the body came in two sends.
    if (!head.empty() && conn.recv_exact(n, 5000).size() == n)
        conn.send(backend_reply);
    conn.close();
}

// The disposition is inserted as given, so a case can write the name quoted, as a token, twice or
// as name*. The closing boundary is left to the caller, which lets several parts be joined.
std::string multipart_part(const std::string& disposition, const std::string& value)
{
    std::string p = "--";
    p.append(boundary);
    p.append("\r\nContent-Disposition: form-data; ");
    p.append(disposition);
    p.append("\r\n\r\n");
    p.append(value);
    p.append("\r\n");
    return p;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping occurrences count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// exception arg on multipart fields: the field named in its Content-Disposition passes the
// body SQL check with one "(excepted: arg NAME)" record, also when its value comes in two
// sends past body_check_limit; any other field, a file part of that name and a name the
// parser cannot vouch for are checked as before.
TEST(PolicyMultipart, ArgExceptionsTakeNamedFieldsOut)
{
    e2e::backend web;
    e2e::daemon d;
    ASSERT_TRUE(web.start(serve_body));
    // The limit is low enough for a test body to pass it easily. The field page is excepted from
    // getsql, a different check from the one that looks at bodies, so an attack in it must still
    // be refused.
    ASSERT_TRUE(d.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + every_check_on +
                        "body_check_limit 1024\nexception arg comment all\n"
                        "exception arg note postsql\nexception arg page getsql\n"))
        << d.stderr_text();
    // Written with plain blanks and quotes, because multipart values are not URL-encoded as those
    // of form() are.
    const std::string sql = "1' or 1=1--";
    // At 2500 bytes it is well over the limit of 1024, so the attack behind it comes after the
    // limit is passed.
    const std::string padding(2500, 'a');
    const std::string clean = multipart_part("name=\"title\"", "hello");
    struct field_case {
        const char* name;
        std::string parts;
        size_t cut; // the body goes in two sends cut here; 0: with the head at once
        bool forwarded;
        const char* excepted; // the record's marker when forwarded
    };
    // The cut at 1500 falls inside the padding: the part heads before it are far shorter than
    // that, and the padding alone is 2500 bytes. The first send therefore has harmless bytes only,
    // and the attack comes with the second, when the daemon must still know which field it is in.
    // The case with q after note shows that the exception ends with its own part.
    const field_case cases[] = {
        {"excepted field",                                  clean + multipart_part("name=\"comment\"",     sql),                                         0,                                                         true,
         "(excepted: arg comment)"                                                                                                                                                                                                               },
        {"excepted field, token name",                      multipart_part("name=note",                    sql) + clean,                                 0,                                                         true,
         "(excepted: arg note)"                                                                                                                                                                                                                  },
        {"another field",                                   clean + multipart_part("name=\"q\"",           sql),                                         0,                                                         false, ""                    },
        {"excepted from another check",                     multipart_part("name=\"page\"",                sql),                                         0,                                                         false, ""                    },
        {"a name given twice",                              multipart_part("name=\"comment\"; name=\"x\"", sql),                                         0,                                                         false, ""                    },
        {"name*",                                           multipart_part("name*=UTF-8''comment",         sql),                                         0,                                                         false, ""                    },
        {"a file part of that name",
         multipart_part("name=\"comment\"; filename=\"a.php\"",                                            "<?php eval($_POST['c']); ?>"),               0,
         false,                                                                                                                                                                                                            ""                    },
        {"excepted value in two sends",                     clean + multipart_part("name=\"note\"",        padding + sql),
         1500,                                                                                                                                                                                                      true,  "(excepted: arg note)"},
        {"excepted value in two sends, then another field",
         multipart_part("name=\"note\"",                                                                   padding + sql) + multipart_part("name=\"q\"", sql),                                                      1500,
         false,                                                                                                                                                                                                                                    ""},
        {"another value in two sends",                                                 clean + multipart_part("name=\"other\"",                                                                   padding + sql),
         1500, false,                                                                                                                                                                                                             ""                                                                                                                                                                                                                             },
    };
    int accepted = 0;
    for (const field_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string body = tc.parts + "--" + boundary + "--\r\n";
        std::string request = post("multipart/form-data; boundary=" + boundary, body);
        // The cases share one log and two of them expect the marker for note, so the new record is
        // counted against what was there before.
        const size_t before = tc.forwarded ? count_of(d.log(), tc.excepted) : 0;
        // Uses a connection of its own instead of exchange(), since the request may have to go out
        // in two pieces.
        e2e::client c;
        ASSERT_TRUE(c.connect(d.port));
        // The cut is counted from the start of the body, so the length of the head is added: a cut
        // of 1500 sends the head and 1500 bytes first. A cut of 0 makes the split the full size,
        // and the second send is skipped.
        size_t split = tc.cut == 0 ? request.size() : request.size() - body.size() + tc.cut;
        ASSERT_TRUE(c.send(request.substr(0, split)));
        if (split < request.size()) {
            // The pause of 150 ms gives the daemon time to take in the first piece before the
            // second arrives.
            usleep(150000);
            c.send(request.substr(split)); // a refusal may have closed the connection
        }
        std::string reply = c.recv_all(5000);
        if (!tc.forwarded) {
            EXPECT_EQ(redirect_302, reply);
            continue;
        }
        accepted++;
        EXPECT_TRUE(forwarded(reply)) << reply;
        // The label shows that it was the body SQL check that matched and was overruled, not some
        // other check with the same exception.
        EXPECT_TRUE(d.log_shows(std::string("Post SQL Attack ") + tc.excepted)) << d.log();
        usleep(100000); // a second record would be written by now
        // Exactly one more than before: a value checked in two pieces must not be recorded twice.
        EXPECT_EQ(before + 1, count_of(d.log(), tc.excepted)) << d.log();
    }
    // A lower bound of three, the forwarded cases. Refused bodies may add to it, as their head can
    // reach the web server before the attack is seen.
    EXPECT_LE(accepted, web.accepted());
    EXPECT_EQ(0, d.stop());
}

} // namespace
