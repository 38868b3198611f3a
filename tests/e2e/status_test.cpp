// status_test.cpp: the status listener of the real daemon. /metrics is read line by line by a
// parser of the text exposition format, /status by a small JSON parser; the counters must move
// with the requests sent through the proxy and must not move with the scrapes; the status port
// never forwards, answers unknown paths with 404 and other methods with 405. Only the peers
// status_allow names (loopback without it) are answered; any other gets the 403.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace
{

// Drives the daemon over real sockets and checks what its status port reports. Raw replies are
// split into head and body, and the body goes through one of two strict readers: one collects
// exposition errors together with samples, the other builds a small JSON tree. The fixture puts a
// stub backend behind the proxy, so tests can compare counters scraped before and after known
// traffic. The address tests need no backend: they start one daemon per configuration and connect
// from a chosen loopback address. The configuration tests only run the binary with -t and read its
// output and exit status.
const std::string backend_reply =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A connection that yields no request head is closed without a reply, so the backend answers only
// what really arrived.
void serve_ok(e2e::backend_conn& conn)
{
    if (!conn.recv_head(3000).empty())
        conn.send(backend_reply);
    conn.close();
}

struct http_reply {
    std::string head;
    std::string body;
};

// Splits at the first blank line. The head keeps its closing CRLF pairs, so a search for a header
// with its "\r\n" also finds the last header. A reply without a blank line comes back wholly as
// head with an empty body.
http_reply get(int port, const std::string& request)
{
    std::string all = e2e::exchange(port, request);
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos)
        return {all, ""};
    return {all.substr(0, end + 4), all.substr(end + 4)};
}

http_reply get_path(int port, const std::string& path)
{
    return get(port, "GET " + path + " HTTP/1.1\r\nHost: status\r\n\r\n");
}

// The text exposition format, version 0.0.4, as far as the daemon uses it: every line is a
// # HELP or # TYPE comment or `name{labels} value`; each family's TYPE comes once and before
// its samples; histogram buckets are cumulative and end in +Inf equal to _count.
struct exposition {
    // The key includes the braces, so label order matters: a lookup must spell the labels in the
    // order the daemon prints them.
    std::map<std::string, double> samples; // "name{labels}" exactly as written
    std::map<std::string, std::string> types;
    // Each entry quotes its line where there is one; an empty list means the text passed all
    // checks below.
    std::vector<std::string> errors;
};

// Reads line by line and records problems instead of stopping at the first, so one failing scrape
// shows them all. Samples with a bad value or bad labels are still stored; only a line without the
// shape of a sample is dropped.
exposition parse_exposition(const std::string& text)
{
    exposition e;
    static const std::regex name_re(R"([a-zA-Z_:][a-zA-Z0-9_:]*)");
    static const std::regex comment_re(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    // Group 2 is the label block with its braces, group 3 its inside, group 4 the value. Group 3
    // is greedy so that label values may hold spaces: in x{reason="error reply sent"} 2 it takes
    // the whole pair and leaves 2 as the value.
    static const std::regex sample_re(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+))");
    // Matches one pair at the start of the remaining labels, with its trailing comma if there is
    // one. The quote that closes the value is written \" because a bare )" would end the raw
    // string.
    static const std::regex label_re(
        R"(^([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)\"(,|$))");
    static const std::set<std::string> known_types = {"counter", "gauge", "histogram", "summary",
                                                      "untyped"};
    // Empty text is an error as well, and testing it first keeps back() from being called on an
    // empty string.
    if (text.empty() || text.back() != '\n')
        e.errors.push_back("the text does not end in a line feed");
    // Holds the previous bucket's value for each family, not for each label set, so it suits
    // histograms that print one series.
    std::map<std::string, double> last_bucket;
    size_t at = 0;
    int line_no = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a line feed is still parsed; at then becomes text.size() + 1, which
        // ends the loop.
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        line_no++;
        std::string where = "line " + std::to_string(line_no) + ": " + line;
        std::smatch m;
        if (line.rfind("#", 0) == 0) {
            if (!std::regex_match(line, m, comment_re)) {
                e.errors.push_back("bad comment, " + where);
                continue;
            }
            // HELP lines are checked for shape only. TYPE lines are remembered, because the
            // samples that follow are matched against them.
            if (m[1] == "TYPE") {
                std::string name = m[2];
                if (e.types.count(name) != 0)
                    e.errors.push_back("TYPE declared twice, " + where);
                if (known_types.count(m[3]) == 0)
                    e.errors.push_back("unknown type, " + where);
                // Stored even after an error above, so that one bad TYPE line does not also make
                // each of its samples fail.
                e.types[name] = m[3];
            }
            continue;
        }
        // An empty line lands here too and is reported, since it is neither a comment nor a
        // sample.
        if (!std::regex_match(line, m, sample_re)) {
            e.errors.push_back("not a sample, " + where);
            continue;
        }
        std::string name = m[1];
        std::string labels = m[3];
        std::string value_text = m[4];
        std::string rest = labels;
        std::map<std::string, std::string> label_map;
        // Takes one pair per round: peer="client",direction="received" first gives peer, then
        // leaves direction="received", then nothing. Each match consumes at least a name, an
        // equals sign and two quotes, so the loop ends.
        while (!rest.empty()) {
            std::smatch lm;
            if (!std::regex_search(rest, lm, label_re)) {
                e.errors.push_back("bad labels, " + where);
                break;
            }
            if (label_map.count(lm[1]) != 0)
                e.errors.push_back("label repeated, " + where);
            // lm holds iterators into rest, so the pair must be copied out before rest is replaced
            // on the next line.
            label_map[lm[1]] = lm[2];
            rest = lm.suffix();
        }
        char* end = nullptr;
        // strtod stops at the first character it can't use; end must therefore point at the
        // terminator, or a token such as 12x would pass as 12.
        double value = std::strtod(value_text.c_str(), &end);
        if (value_text == "+Inf")
            value = INFINITY;
        else if (end == nullptr || *end != '\0' || value_text.empty())
            e.errors.push_back("bad value, " + where);
        // The family a sample belongs to: the histogram's name for its three series.
        std::string fam = name;
        // A suffix is stripped only when the shorter name was already declared as a histogram.
        // x_count belongs to x if x is one, while a counter that happens to be called x_count
        // stays its own family.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            std::string s = suffix;
            std::string base = name.size() > s.size() ? name.substr(0, name.size() - s.size()) : "";
            if (!base.empty() && name.compare(base.size(), s.size(), s) == 0 &&
                e.types.count(base) != 0 && e.types[base] == "histogram")
                fam = base;
        }
        // Because lines are handled in order, a TYPE that comes after its samples is caught here;
        // for a histogram the suffix is then not stripped and the full name isn't found.
        if (e.types.count(fam) == 0)
            e.errors.push_back("sample before its TYPE, " + where);
        if (fam != name && name.size() > 7 && name.compare(name.size() - 7, 7, "_bucket") == 0) {
            if (label_map.count("le") == 0)
                e.errors.push_back("bucket without le, " + where);
            // Equal neighbours are fine, as a bucket may add no observations; only a drop is an
            // error. For values 1, 3, 2 the third line is reported.
            if (last_bucket.count(fam) != 0 && value < last_bucket[fam])
                e.errors.push_back("buckets not cumulative, " + where);
            last_bucket[fam] = value;
            // The +Inf bucket closes the series, so the next one for this family starts without a
            // previous value.
            if (label_map["le"] == "+Inf")
                last_bucket.erase(fam);
        }
        std::string key = name + (m[2].matched ? std::string(m[2]) : "");
        if (e.samples.count(key) != 0)
            e.errors.push_back("sample repeated, " + where);
        e.samples[key] = value;
    }
    // Runs after the last line, because _count may be printed after the buckets. The key looked up
    // has le as its sole label, so a histogram with further labels would be reported as missing.
    for (const auto& [name, type] : e.types) {
        if (type != "histogram")
            continue;
        auto inf = e.samples.find(name + "_bucket{le=\"+Inf\"}");
        auto count = e.samples.find(name + "_count");
        if (inf == e.samples.end() || count == e.samples.end() || inf->second != count->second)
            e.errors.push_back(name + ": +Inf bucket and _count differ or are missing");
    }
    return e;
}

// A minimal JSON reader: objects, arrays, strings without escapes beyond \" and \\, numbers,
// true, false, null. Enough to check that /status is one well-formed object and to read it.
struct json {
    // NUL is the default, so a value that was never filled reads as null. The kind tells which of
    // the fields below carries data.
    enum kind_t { NUL, BOOL, NUM, STR, ARR, OBJ } kind = NUL;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<json> arr;
    std::vector<std::pair<std::string, json>> obj;
    // A missing key, or a value that is no object, yields a shared null, so chained lookups never
    // fail. The price is that num then reads 0: a test that must tell absence from zero has to
    // compare kind. If a key occurs twice the first one wins. The reference lives only as long as
    // the tree it points into.
    const json& operator[](const std::string& key) const
    {
        static const json none;
        for (const auto& [k, v] : obj)
            if (k == key)
                return v;
        return none;
    }
};

// A recursive descent reader with one position, i, shared by all its methods. Errors are not
// thrown: they clear ok, which is never set again, and the caller looks at it once at the end.
struct json_reader {
    // Only a reference: the text must outlive the reader.
    const std::string& t;
    size_t i = 0;
    bool ok = true;
    void ws()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t'))
            i++;
    }
    // Skips white space before it looks, and that skip stays even when the character isn't there.
    // This lets the callers ignore blanks between tokens.
    bool eat(char c)
    {
        ws();
        if (i < t.size() && t[i] == c) {
            i++;
            return true;
        }
        return false;
    }
    // Reads from the opening quote to past the closing one. A backslash is dropped and the next
    // character is taken as it stands, so \" gives a quote, while \n would give the letter n.
    std::string string()
    {
        std::string out;
        if (!eat('"')) {
            ok = false;
            return out;
        }
        while (i < t.size() && t[i] != '"') {
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative and be taken for control characters.
            if (static_cast<unsigned char>(t[i]) < 0x20)
                ok = false;
            if (t[i] == '\\' && i + 1 < t.size())
                i++;
            out.push_back(t[i++]);
        }
        if (i >= t.size())
            ok = false;
        // For an unterminated string this moves i one past the end. The other methods compare i
        // with t.size() before they read, and ok is already false.
        i++;
        return out;
    }
    // Reads one value and calls itself for members and elements. Literals and numbers aren't
    // checked for what follows them: in 012 the number is 0, and the leftover 12 fails in the
    // caller, which expects a comma, a closing bracket or the end.
    json value()
    {
        json v;
        ws();
        if (i >= t.size()) {
            ok = false;
            return v;
        }
        char c = t[i];
        if (c == '{') {
            i++;
            v.kind = json::OBJ;
            if (eat('}'))
                return v;
            // The test of ok stops the loop at the first error. A trailing comma is refused, since
            // string() finds no quote before the closing brace; in an array value() fails on the
            // bracket in the same way.
            do {
                std::string k = string();
                if (!eat(':'))
                    ok = false;
                v.obj.emplace_back(k, value());
            } while (ok && eat(','));
            if (!eat('}'))
                ok = false;
        } else if (c == '[') {
            i++;
            v.kind = json::ARR;
            if (eat(']'))
                return v;
            do
                v.arr.push_back(value());
            while (ok && eat(','));
            if (!eat(']'))
                ok = false;
        } else if (c == '"') {
            v.kind = json::STR;
            v.str = string();
        } else if (t.compare(i, 4, "true") == 0 || t.compare(i, 5, "false") == 0) {
            // compare() takes at most the characters that are left, so text cut short, such as
            // tru, simply doesn't match and falls through to the number branch, which rejects it.
            v.kind = json::BOOL;
            v.b = t[i] == 't';
            i += v.b ? 4 : 5;
        } else if (t.compare(i, 4, "null") == 0) {
            i += 4;
        } else {
            static const std::regex number(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
            std::smatch m;
            // A bounded copy keeps the rest of the document from being copied for each number. It
            // must be a named string, because m refers into it.
            std::string rest = t.substr(i, 64);
            if (!std::regex_search(rest, m, number)) {
                ok = false;
                return v;
            }
            v.kind = json::NUM;
            v.num = std::strtod(m.str().c_str(), nullptr);
            i += m.length();
        }
        return v;
    }
};

// True only if the text is a single object with nothing but white space after it. *out is written
// even when the result is false, so it must not be used then.
bool parse_json(const std::string& text, json* out)
{
    json_reader r{text};
    *out = r.value();
    r.ws();
    return r.ok && r.i == text.size() && out->kind == json::OBJ;
}

class Status : public ::testing::Test
{
  protected:
    // The backend starts first because its port goes into the daemon's configuration. The given
    // lines are appended last and must each end in a line feed; an empty string adds nothing.
    bool start_with(const std::string& lines)
    {
        status_port = e2e::free_port();
        if (!web.start(serve_ok))
            return false;
        return d.start("webserver 127.0.0.1 " + std::to_string(web.port) +
                       "\nstatus_listen 127.0.0.1 " + std::to_string(status_port) + "\n" + lines);
    }
    // Fetches and checks /metrics, so each test that scrapes also verifies the format. It uses
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
    exposition scrape()
    {
        http_reply r = get_path(status_port, "/metrics");
        EXPECT_EQ(0u, r.head.rfind("HTTP/1.1 200 OK\r\n", 0)) << r.head;
        EXPECT_NE(std::string::npos,
                  r.head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        exposition e = parse_exposition(r.body);
        for (const std::string& error : e.errors)
            ADD_FAILURE() << error;
        return e;
    }
    // Members are destroyed in reverse order, so the daemon object goes before the backend it
    // forwards to.
    e2e::backend web;
    e2e::daemon d;
    int status_port = 0;
};

constexpr const char* checks_on = "enable_sec_method yes\nenable_sec_getsql yes\n";

// Adds up the closes over all reasons. The brace in the prefix limits the sum to labelled samples
// of exactly this family.
double close_total(const exposition& e)
{
    double n = 0;
    for (const auto& [key, value] : e.samples)
        if (key.rfind("tarnwall_connection_closes_total{", 0) == 0)
            n += value;
    return n;
}

TEST_F(Status, MetricsParseAndMoveWithRequests)
{
    ASSERT_TRUE(start_with(checks_on)) << d.stderr_text();
    exposition before = scrape();
    // Scrapes are no requests of the proxy: a second one sees the same counters.
    exposition again = scrape();
    for (const char* key : {"tarnwall_requests_total{outcome=\"forwarded\"}",
                            "tarnwall_bytes_total{peer=\"client\",direction=\"received\"}",
                            "tarnwall_exchange_seconds_count"}) {
        // Without this check a missing key would pass unnoticed: operator[] would insert 0 on both
        // sides and the comparison would hold.
        ASSERT_EQ(1u, before.samples.count(key)) << key;
        EXPECT_EQ(before.samples[key], again.samples[key]) << key;
    }
    EXPECT_EQ(close_total(before), close_total(again));

    const std::string clean = "GET /a HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, get(d.port, clean).head.rfind("HTTP/1.1 200", 0));
    // One request for each enabled check: PUT for the method check, and %27, an encoded quote, for
    // getsql. Both are refused with a 302 by the daemon itself.
    const std::string refused[] = {"PUT /up HTTP/1.0\r\nHost: a\r\n\r\n",
                                   "GET /item?id=1%27 HTTP/1.0\r\nHost: a\r\n\r\n"};
    for (const std::string& r : refused)
        EXPECT_EQ(0u, get(d.port, r).head.rfind("HTTP/1.1 302", 0));
    // Only the three clean requests reached the backend; the two refused ones opened no connection
    // to it.
    EXPECT_EQ(3, web.accepted());

    // The daemon may see the clients' closes a pass after the replies were read.
    exposition after;
    // Waits up to 250 times 20 ms, about 5 seconds plus the scrapes, for 3 + 2 = 5 closes. If they
    // never come the loop just ends, and the comparison of the totals further down fails.
    for (int i = 0; i < 250; i++) {
        after = scrape();
        if (close_total(after) - close_total(before) >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Requires the key in the later scrape, because operator[] would otherwise create it as 0 and
    // turn a misspelt name into a passing zero delta.
    auto delta = [&](const std::string& key) {
        EXPECT_EQ(1u, after.samples.count(key)) << key;
        return after.samples[key] - before.samples[key];
    };
    EXPECT_EQ(3, delta("tarnwall_requests_total{outcome=\"forwarded\"}"));
    EXPECT_EQ(2, delta("tarnwall_requests_total{outcome=\"refused\"}"));
    EXPECT_EQ(0, delta("tarnwall_requests_total{outcome=\"malformed\"}"));
    EXPECT_EQ(1,
              delta("tarnwall_refusals_total{check_id=\"1\",check=\"method\",action=\"blocked\"}"));
    EXPECT_EQ(1,
              delta("tarnwall_refusals_total{check_id=\"3\",check=\"getsql\",action=\"blocked\"}"));
    EXPECT_EQ(0, delta("tarnwall_refusals_total{check_id=\"4\",check=\"xss\",action=\"blocked\"}"));
    EXPECT_EQ(2, delta("tarnwall_error_replies_total{code=\"302\"}"));
    EXPECT_EQ(0, delta("tarnwall_error_replies_total{code=\"503\"}"));
    EXPECT_EQ(3, delta("tarnwall_replies_total{class=\"2xx\"}"));
    EXPECT_EQ(2, delta("tarnwall_replies_total{class=\"3xx\"}"));
    // The first byte is timed only for the three forwarded requests, while the exchange histogram
    // counts all five, refused ones included.
    EXPECT_EQ(3, delta("tarnwall_first_byte_seconds_count"));
    EXPECT_EQ(5, delta("tarnwall_exchange_seconds_count"));
    EXPECT_EQ(2, delta("tarnwall_connection_closes_total{reason=\"error reply sent\"}"));
    EXPECT_EQ(5, close_total(after) - close_total(before));
    // Refused requests count as received bytes too: 3 * 58 + 29 + 39 = 242.
    size_t sent_bytes = 3 * clean.size() + refused[0].size() + refused[1].size();
    EXPECT_EQ(static_cast<double>(sent_bytes),
              delta("tarnwall_bytes_total{peer=\"client\",direction=\"received\"}"));
    // The backend's reply is 59 bytes long, so three of them make 177.
    EXPECT_EQ(3.0 * static_cast<double>(backend_reply.size()),
              delta("tarnwall_bytes_total{peer=\"server\",direction=\"received\"}"));
    // Only growth is required here; unlike the two byte counts above, no exact size is expected
    // for what the proxy sends on.
    EXPECT_LT(0, delta("tarnwall_bytes_total{peer=\"server\",direction=\"sent\"}"));
    EXPECT_EQ(0, after.samples["tarnwall_connections{peer=\"client\"}"]);
    // The samples map is keyed by the text as printed, so this block has to repeat the label order
    // id, server.
    std::string server = "{id=\"1\",server=\"127.0.0.1:" + std::to_string(web.port) + "\"}";
    EXPECT_EQ(1, after.samples["tarnwall_webserver_up" + server]);
    EXPECT_EQ(0, after.samples["tarnwall_webserver_connect_failures_total" + server]);
    for (const char* family :
         {"tarnwall_requests_total", "tarnwall_refusals_total", "tarnwall_first_byte_seconds",
          "tarnwall_exchange_seconds", "tarnwall_connection_closes_total", "tarnwall_webserver_up"})
        EXPECT_EQ(1u, after.types.count(family)) << family;
    EXPECT_EQ(0, d.stop());
}

// Each native check, when it refuses, counts under its own stable id and name.
TEST_F(Status, EveryCheckCountsUnderItsId)
{
    // All seven checks are on at once, so the test also shows which of them refuses a request, not
    // only that it is refused.
    ASSERT_TRUE(start_with("enable_sec_method yes\nenable_sec_overflow yes\nenable_sec_getsql yes\n"
                           "enable_sec_xss yes\nenable_sec_cookiesql yes\nenable_sec_postsql yes\n"
                           "enable_sec_upload yes\n"))
        << d.stderr_text();
    // Content-Length is computed from the body, so a changed body can't leave the request
    // incomplete or with bytes left over.
    auto post = [](const char* type, const std::string& body) {
        std::string r = "POST /f HTTP/1.0\r\nHost: a\r\nContent-Type: ";
        r.append(type).append("\r\nContent-Length: ").append(std::to_string(body.size()));
        r.append("\r\n\r\n").append(body);
        return r;
    };
    const std::string post_sql = post("application/x-www-form-urlencoded", "x=1' or 1=1-- ");
    const std::string upload =
        post("multipart/form-data; boundary=zz",
             "--zz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.php\"\r\n\r\n"
             "<?php system(1); ?>\r\n--zz--\r\n");
    struct check_case {
        const char* check_id;
        const char* check;
        std::string request;
    };
    // Each request is meant to trip one check alone. The encoded ones only show their content
    // after decoding: %00 is a NUL byte, %27 a quote, and %3Cb%3E is <b>.
    const check_case cases[] = {
        {"1", "method",    "PUT /up HTTP/1.0\r\nHost: a\r\n\r\n"                       },
        {"2", "overflow",  "GET /a%00b HTTP/1.0\r\nHost: a\r\n\r\n"                    },
        {"3", "getsql",    "GET /item?id=1%27 HTTP/1.0\r\nHost: a\r\n\r\n"             },
        {"4", "xss",       "GET /s?q=%3Cb%3Ehi HTTP/1.0\r\nHost: a\r\n\r\n"            },
        {"5", "cookiesql",
         "GET / HTTP/1.0\r\nHost: a\r\nCookie: id=1 union select pw from users\r\n\r\n"},
        {"6", "postsql",   post_sql                                                    },
        {"7", "upload",    upload                                                      },
    };
    for (const check_case& tc : cases) {
        SCOPED_TRACE(tc.check);
        EXPECT_EQ(0u, get(d.port, tc.request).head.rfind("HTTP/1.1 302", 0));
    }
    exposition e = scrape();
    // Exactly 1 per check is what proves the mapping: a request counted under another check would
    // leave its own key at 0 and raise the other to 2.
    for (const check_case& tc : cases) {
        std::string key = "tarnwall_refusals_total{check_id=\"";
        key.append(tc.check_id).append("\",check=\"").append(tc.check);
        key.append("\",action=\"blocked\"}");
        EXPECT_EQ(1, e.samples[key]) << key;
    }
    // The totals tie the parts together: seven refusals, seven 302 replies, and nothing passed on
    // to the backend.
    EXPECT_EQ(7, e.samples["tarnwall_requests_total{outcome=\"refused\"}"]);
    EXPECT_EQ(0, e.samples["tarnwall_requests_total{outcome=\"forwarded\"}"]);
    EXPECT_EQ(7, e.samples["tarnwall_error_replies_total{code=\"302\"}"]);
    EXPECT_EQ(0, d.stop());
}

TEST_F(Status, StatusIsOneJsonObject)
{
    ASSERT_TRUE(start_with(checks_on)) << d.stderr_text();
    EXPECT_EQ(0u, get(d.port, "GET / HTTP/1.0\r\nHost: a\r\n\r\n").head.rfind("HTTP/1.1 200", 0));
    EXPECT_EQ(0u, get(d.port, "PUT / HTTP/1.0\r\nHost: a\r\n\r\n").head.rfind("HTTP/1.1 302", 0));
    http_reply r = get_path(status_port, "/status");
    EXPECT_EQ(0u, r.head.rfind("HTTP/1.1 200 OK\r\n", 0)) << r.head;
    EXPECT_NE(std::string::npos, r.head.find("Content-Type: application/json\r\n"));
    json j;
    ASSERT_TRUE(parse_json(r.body, &j)) << r.body;
    EXPECT_EQ(1, j["requests"]["forwarded"].num);
    EXPECT_EQ(1, j["requests"]["refused"].num);
    EXPECT_EQ(1, j["replies"]["2xx"].num);
    EXPECT_EQ(1, j["error_replies"]["302"].num);
    // Fatal, because the loop indexes seven elements. The list holds all seven checks although
    // this configuration enables only method and getsql.
    ASSERT_EQ(7u, j["refusals"].arr.size());
    for (size_t i = 0; i < 7; i++) {
        const json& check = j["refusals"].arr[i];
        EXPECT_EQ(static_cast<double>(i + 1), check["check_id"].num);
        EXPECT_EQ("blocked", check["action"].str);
        // Only the PUT was refused, so the first entry, the method check, has 1 and the other six
        // have 0.
        EXPECT_EQ(i == 0 ? 1 : 0, check["count"].num) << check["check"].str;
    }
    EXPECT_EQ("method", j["refusals"].arr[0]["check"].str);
    ASSERT_EQ(1u, j["webservers"].arr.size());
    EXPECT_TRUE(j["webservers"].arr[0]["up"].b);
    // The kind is compared because a missing member would read as null with num 0, which a test of
    // the number could not tell from a real zero.
    EXPECT_EQ(json::NUM, j["exchange_seconds"]["count"].kind);
    EXPECT_EQ(json::NUM, j["closes"]["error reply sent"].kind);
    EXPECT_EQ(0, d.stop());
}

TEST_F(Status, NeverProxiedUnknownPathsNotFound)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    const std::string web_url = "http://127.0.0.1:" + std::to_string(web.port) + "/";
    // Within the 1024 bytes the listener reads and the 1024 its close drains, so no reset
    // overtakes the reply.
    const std::string long_head =
        "GET /metrics HTTP/1.1\r\nX: " + std::string(1400, 'a') + "\r\n\r\n";
    // A full URL that names the live backend. A port that proxied would forward it and raise
    // web.accepted(); here it has to be an unknown path.
    const std::string absolute = "GET " + web_url + " HTTP/1.1\r\nHost: a\r\n\r\n";
    struct status_case {
        const char* name;
        std::string request;
        const char* status; // the reply's status line up to its reason
        bool body;          // the reply carries a body
    };
    // Paths match in full, apart from a query: /metricsx and /metrics/x give 404, while
    // /status?pretty is served. Methods are case-sensitive. Of the error replies only the 404
    // carries a body. long_head is 23 + 3 + 1400 + 4 = 1430 bytes, so above 1024 and below 2048.
    const status_case cases[] = {
        {"root",            "GET / HTTP/1.1\r\n\r\n",              "HTTP/1.1 404", true },
        {"longer path",     "GET /metricsx HTTP/1.1\r\n\r\n",      "HTTP/1.1 404", true },
        {"below metrics",   "GET /metrics/x HTTP/1.1\r\n\r\n",     "HTTP/1.1 404", true },
        {"absolute target", absolute,                              "HTTP/1.1 404", true },
        {"post",            "POST /metrics HTTP/1.1\r\n\r\n",      "HTTP/1.1 405", false},
        {"lower-case get",  "get /metrics HTTP/1.1\r\n\r\n",       "HTTP/1.1 405", false},
        {"no version",      "GET /metrics\r\n\r\n",                "HTTP/1.1 400", false},
        {"over 1024 bytes", long_head,                             "HTTP/1.1 400", false},
        {"head",            "HEAD /metrics HTTP/1.1\r\n\r\n",      "HTTP/1.1 200", false},
        {"query, 1.0",      "GET /status?pretty HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true },
    };
    for (const status_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        http_reply r = get(status_port, tc.request);
        // The added space makes the prefix end right after the code, so the whole code is
        // compared.
        EXPECT_EQ(0u, r.head.rfind(std::string(tc.status) + " ", 0)) << r.head;
        EXPECT_NE(std::string::npos, r.head.find("Connection: close\r\n"));
        EXPECT_EQ(tc.body, !r.body.empty()) << r.body;
    }
    EXPECT_EQ(0, web.accepted()) << "the status port forwards nothing";
    // And the proxy's own port does not answer for the status listener.
    get(d.port, "GET /metrics HTTP/1.0\r\nHost: a\r\n\r\n");
    // Fatal, because the next line reads the first received request.
    ASSERT_EQ(1, web.accepted());
    EXPECT_EQ(0u, web.received()[0].rfind("GET /metrics HTTP/1.0\r\n", 0));
    EXPECT_EQ(0, d.stop());
}

// A reload hands the status socket to the new process with the proxy's: the status port goes
// on answering, now from the new process, whose counters start again.
TEST_F(Status, ReloadHandsTheStatusListenerOver)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    const std::string clean = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";
    EXPECT_EQ(0u, get(d.port, clean).head.rfind("HTTP/1.1 200", 0));
    const std::string forwarded = "tarnwall_requests_total{outcome=\"forwarded\"}";
    EXPECT_EQ(1, scrape().samples[forwarded]);
    // Copied before the signal, since the loop detects the new process by a pid file that no
    // longer holds this number.
    pid_t old = d.pid;
    kill(old, SIGHUP);
    pid_t fresh = old;
    // Polls for up to 2000 * 10 ms = 20 seconds and stops as soon as the number changes.
    for (int i = 0; i < 2000 && fresh == old; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fresh = static_cast<pid_t>(std::atoi(e2e::read_file(d.pid_path).c_str()));
    }
    ASSERT_NE(old, fresh) << d.log();
    // The old process must be gone before the scrape, so that the answer can only come from the
    // new one.
    EXPECT_EQ(0, e2e::wait_exit(old, 10000));
    // The daemon object still holds the old pid; it has to name the new process before d.stop() at
    // the end.
    d.pid = fresh;
    exposition after = scrape();
    EXPECT_EQ(0, after.samples[forwarded]) << "the old process answered";
    EXPECT_EQ(0u, get(d.port, clean).head.rfind("HTTP/1.1 200", 0));
    // One request since the reload gives 1. Counters carried over from the old process would show
    // 2.
    EXPECT_EQ(1, scrape().samples[forwarded]);
    EXPECT_EQ(0, d.stop());
}

// A sockaddr for text (IPv4 or IPv6) and port; false when text is no address.
bool make_address(const std::string& text, int port, sockaddr_storage* out, socklen_t* len)
{
    // Clears the whole storage, as only family, port and address are set below. v4 and v6 are two
    // views of this same memory, and *len tells the caller which one was filled; it stays
    // untouched on failure.
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *v6;
        return true;
    }
    return false;
}

// Connect from source (bound, any port) to target:port, send the request and read until the
// daemon closes, within 5 seconds; "" when no connection was made.
std::string exchange_from(const std::string& source, const std::string& target, int port,
                          const std::string& request)
{
    sockaddr_storage from{}, to{};
    socklen_t from_len = 0, to_len = 0;
    if (!make_address(source, 0, &from, &from_len) || !make_address(target, port, &to, &to_len))
        return "";
    // The family comes from the target, so source must be an address of the same family, or bind
    // fails and the result is empty.
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return "";
    std::string got;
    // Binding before connecting fixes the address the daemon sees as its peer; port 0 leaves the
    // port to the kernel. MSG_NOSIGNAL turns a write to a closed connection into an error instead
    // of a SIGPIPE that would end the test program.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
            // arrives.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            // 0 is the daemon's close and -1 an error; both end the reading and keep what has
            // arrived so far.
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

// "status_listen ADDRESS PORT" and the lines after it, built piece by piece (g++ 12 at -O3
// warns falsely on a literal added to a temporary string).
std::string status_lines(const char* address, int port, const std::string& lines)
{
    std::string text = "status_listen ";
    text += address;
    text += ' ';
    text += std::to_string(port);
    text += '\n';
    text += lines;
    return text;
}

// The status line of a reply up to its reason, "HTTP/1.1 403 ".
std::string status_line(int status)
{
    std::string text = "HTTP/1.1 ";
    text += std::to_string(status);
    text += ' ';
    return text;
}

// True when this machine has ::1 (a socket can be bound to it).
bool has_ipv6_loopback()
{
    sockaddr_storage a{};
    socklen_t len = 0;
    make_address("::1", 0, &a, &len);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    // Port 0 avoids a clash with a port in use, so failure points to the address. The socket is
    // never connected and is closed at once.
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    close(fd);
    return ok;
}

// Who may read the metrics: each case a configuration, a peer and what it gets. The peer is
// the socket's: neither a PROXY header nor X-Forwarded-For changes it. Every loopback address
// is allowed by default, so a /32 list shows the refusal of another local peer.
TEST(StatusAllow, OnlyListedPeersAreAnswered)
{
    const std::string metrics = "GET /metrics HTTP/1.1\r\nHost: status\r\n\r\n";
    const std::string xff =
        "GET /metrics HTTP/1.1\r\nHost: status\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
    const std::string proxy_v1 = "PROXY TCP4 127.0.0.1 127.0.0.1 40000 9100\r\n" + metrics;
    const std::string one = "status_allow 127.0.0.1/32\n";
    const std::string net = "status_allow 127.0.0.4/30\n";
    const std::string two = "status_allow 10.0.0.0/8\nstatus_allow 127.0.0.9\n";
    const std::string other = "status_allow 10.0.0.0/8\n";
    // The real peer lies within trusted_proxy's network, which is the setting where
    // X-Forwarded-For might be expected to count; status_allow must still go by the socket.
    const std::string trusting = one + "trusted_proxy 127.0.0.0/8\n";
    struct allow_case {
        const char* name;
        // These references point at the strings named above, which must outlive the table.
        const std::string& lines; // status_allow lines
        const char* source;       // the client's address
        const std::string& request;
        int status;
    };
    const std::string none;
    const allow_case cases[] = {
        {"default, 127.0.0.1",           none,     "127.0.0.1", metrics,  200},
        {"default, any loopback",        none,     "127.0.0.2", metrics,  200},
        {"a /32 refuses another",        one,      "127.0.0.2", metrics,  403},
        {"a /32 allows its own",         one,      "127.0.0.1", metrics,  200},
        {"a network allows inside",      net,      "127.0.0.7", metrics,  200},
        {"a network refuses outside",    net,      "127.0.0.8", metrics,  403},
        {"second line counts",           two,      "127.0.0.9", metrics,  200},
        {"lines drop the default",       other,    "127.0.0.1", metrics,  403},
        {"X-Forwarded-For not believed", trusting, "127.0.0.2", xff,      403},
        {"PROXY header not believed",    one,      "127.0.0.2", proxy_v1, 403},
    };
    for (const allow_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::daemon d;
        int status_port = e2e::free_port();
        ASSERT_TRUE(d.start(status_lines("127.0.0.1", status_port, tc.lines))) << d.stderr_text();
        // Has to come before the request, because the refusal is looked for in the log further
        // down.
        d.signal(SIGUSR1); // debug lines on
        std::string reply = exchange_from(tc.source, "127.0.0.1", status_port, tc.request);
        EXPECT_EQ(0u, reply.rfind(status_line(tc.status), 0)) << reply;
        // A refused peer gets only the short text, with no metric name in it. An allowed one finds
        // the refusal counter at 0; the leading line feed in the search pins it to a line of its
        // own.
        if (tc.status == 403) {
            EXPECT_EQ(std::string::npos, reply.find("tarnwall_")) << "metrics to a refused peer";
            EXPECT_NE(std::string::npos, reply.find("\r\n\r\nforbidden\n")) << reply;
            EXPECT_TRUE(d.log_shows("Status connection refused")) << d.log();
        } else {
            EXPECT_NE(std::string::npos, reply.find("\ntarnwall_status_refused_total 0\n"))
                << reply;
        }
        EXPECT_EQ(0, d.stop());
    }
}

// The refusals are counted where an allowed peer reads them, and a refused peer that sends
// nothing is dropped after the head's time like any other.
TEST(StatusAllow, RefusalsAreCounted)
{
    e2e::daemon d;
    int status_port = e2e::free_port();
    ASSERT_TRUE(d.start(status_lines("127.0.0.1", status_port, "status_allow 127.0.0.1\n")))
        << d.stderr_text();
    const std::string metrics = "GET /metrics HTTP/1.1\r\nHost: status\r\n\r\n";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0u, exchange_from("127.0.0.3", "127.0.0.1", status_port, metrics)
                          .rfind("HTTP/1.1 403 ", 0));
    std::string reply = exchange_from("127.0.0.1", "127.0.0.1", status_port, metrics);
    EXPECT_NE(std::string::npos, reply.find("\ntarnwall_status_refused_total 3\n")) << reply;
    // Still 3 in the JSON view: the allowed scrape just before it was not counted as a refusal.
    reply = exchange_from("127.0.0.1", "127.0.0.1", status_port,
                          "GET /status HTTP/1.1\r\nHost: status\r\n\r\n");
    EXPECT_NE(std::string::npos, reply.find("\"status_refused\":3")) << reply;
    EXPECT_EQ(0, d.stop());
}

TEST(StatusAllow, Ipv6Loopback)
{
    // Skipped rather than failed, since a machine without ::1 says nothing about the daemon.
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no ::1 on this machine";
    const std::string metrics = "GET /metrics HTTP/1.1\r\nHost: status\r\n\r\n";
    struct v6_case {
        const char* name;
        const char* lines;
        const char* status;
    };
    // The last case shows that one list replaces the defaults of both families: naming only IPv4
    // networks also removes ::1.
    const v6_case cases[] = {
        {"default allows ::1",  "",                           "HTTP/1.1 200"},
        {"::1 named",           "status_allow ::1\n",         "HTTP/1.1 200"},
        {"IPv4 lines drop ::1", "status_allow 127.0.0.0/8\n", "HTTP/1.1 403"},
    };
    for (const v6_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::daemon d;
        int status_port = e2e::free_port();
        ASSERT_TRUE(d.start(status_lines("::1", status_port, tc.lines))) << d.stderr_text();
        std::string reply = exchange_from("::1", "::1", status_port, metrics);
        EXPECT_EQ(0u, reply.rfind(tc.status, 0)) << reply;
        EXPECT_EQ(0, d.stop());
    }
}

// -t names the networks in effect, the default ones marked as such.
TEST(StatusAllow, TestModeListsTheNetworks)
{
    // The directory is removed on the last line of the test, so a fatal assertion in between
    // leaves it behind.
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/t.conf";
    const std::string listen = status_lines("127.0.0.1", e2e::free_port(), "");
    ASSERT_TRUE(e2e::write_file(path, listen));
    e2e::run_result r = e2e::run_binary({"-t", path});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("status_allow 127.0.0.0/8 (default: loopback only)\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("status_allow ::1/128 (default: loopback only)\n"));
    ASSERT_TRUE(e2e::write_file(path, listen + "status_allow 192.0.2.0/24\n"));
    r = e2e::run_binary({"-t", path});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("status_allow 192.0.2.0/24\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("127.0.0.0/8")) << r.out;
    std::filesystem::remove_all(dir);
}

TEST(StatusConfig, RefusedLines)
{
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    struct config_case {
        const char* name;
        std::string lines;
        std::string message;
    };
    const config_case cases[] = {
        {"no port",        "status_listen 127.0.0.1\n",                             "status_listen takes 2 arguments"    },
        {"bad address",    "status_listen 300.1.1.1 9100\n",                        "invalid status_listen IP address"   },
        {"same as listen", "listen 127.0.0.1 9100\nstatus_listen 127.0.0.1 9100\n",
         "is also a listen address"                                                                                      },
        {"five",
         "status_listen 127.0.0.1 9101\nstatus_listen 127.0.0.1 9102\n"
         "status_listen 127.0.0.1 9103\nstatus_listen 127.0.0.1 9104\nstatus_listen 127.0.0.1 "
         "9105\n",                                                                  "Too many status_listen declarations"},
        {"bad allow",      "#\nstatus_allow ::/129\n",                              "(line 2): invalid status_allow"     },
    };
    for (const config_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string path = dir + "/t.conf";
        // Each case overwrites the same file, so nothing from the case before it remains.
        ASSERT_TRUE(e2e::write_file(path, tc.lines));
        e2e::run_result r = e2e::run_binary({"-t", path});
        // A refused configuration means exit status 1 with the reason on standard error, while the
        // accepted ones above exit with 0 and list their networks on standard output.
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(tc.message)) << r.err;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
