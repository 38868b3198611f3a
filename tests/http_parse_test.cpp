// http_parse_test.cpp: request and reply parsers, framing refusals, urldecode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "guarded_memory.hpp"
#include "http.hpp"

using namespace std::literals;

namespace
{

// Checks the request parser, the reply parser and urldecode by running tables of small inputs and
// comparing result codes and parsed fields with the expected ones. A parser test builds a
// parsed_request or parsed_reply, whose constructor places the head in guarded memory, initialises
// record and state and parses at once, so the test has only to read rc and then the fields. The
// parsers read the global Config: the fixture fills it before each test, some tests change it
// before they build a record, and TearDown puts it back. Two tests instead feed a head byte by
// byte, carrying record and state across calls, to show that split input ends in the same result.
// The urldecode tests need no settings and stand outside the fixture.
class HttpParse : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The whole of Config is kept before the first change, so that a test may alter a setting
        // without a matching restore of its own. Reordering this below the assignments would save
        // the test values and leak them into later tests.
        saved_ = Config;
        // With no web servers the parser is in direct mode and the request itself must name its
        // target. That is why "no host", an HTTP/1.0 head, is refused in request_results while
        // ChecksInOrder and StartLineAndHost accept such a head with one server.
        Config.webserver_count = 0;
        Config.max_url_length = 4096;
        Config.enable_sec_method = 1;
        Config.enable_sec_overflow = 1;
        // With this on, a 500 reply comes back as HTTP_PARSE_SERVER_ERROR instead of
        // HTTP_PARSE_OK. The reply table sets it row by row, so this value matters only to tests
        // that leave it alone.
        Config.enable_sec_error = 1;
        // Being static, the pattern is compiled once per process although SetUp runs before each
        // test of the fixture. TearDown restores just the pointer in Config, so the compiled
        // pattern stays valid for the next test. The "special" row expects %3B to match the %3b
        // here, so letter case must not count.
        static pattern* overflow = Getpcompile("(%5c|%00|;|%3b)");
        Config.overflow_filter = overflow;
    }
    void TearDown() override
    {
        // Google Test runs this after a fatal assertion in the test body too, so an early exit
        // from a test does not leave its settings behind.
        Config = saved_;
    }
    config saved_{};
};

// The head lies at the very end of readable memory: a read past it crashes.
struct parsed_request {
    // The member mem is built before this body runs, so the buffer exists when the record is tied
    // to it. The parse happens here, hence any change to Config must come before the object is
    // created.
    explicit parsed_request(std::string_view head) : mem(head)
    {
        // r and st have no initial values of their own; this call must come first, or the parse
        // would start from indeterminate state.
        http_init_request(&r, mem.buf(), &st);
        rc = http_parse_request(&r, &st);
    }
    // The record holds pointers into this buffer (method and host are measured against its start
    // in summary), so it has to live as long as r. Keeping both in one object ties their lifetimes
    // together.
    guarded_memory mem;
    http_request r;
    http_parse_state st;
    // What the single parse call returned. As the whole head is given at once, HTTP_PARSE_MORE
    // here means the head itself is incomplete.
    int rc;
};

struct parsed_reply {
    // Takes the same steps as parsed_request with the reply functions: memory first, then init,
    // then one parse. The Config rule is the same, and the Replies test sets enable_sec_error
    // before it builds one.
    explicit parsed_reply(std::string_view head) : mem(head)
    {
        http_init_reply(&r, mem.buf(), &st);
        rc = http_parse_reply(&r, &st);
    }
    guarded_memory mem;
    http_reply r;
    http_parse_state st;
    int rc;
};

// Turns a pointer and length from a record into something comparable. A null pointer gives an
// empty view and n is then ignored, so an unset field compares equal to "". Otherwise n must not
// be negative, since the cast would make it a huge size. The view owns nothing and is valid only
// while the parsed object behind it lives.
std::string_view text(const char* p, int n)
{
    return p == nullptr ? std::string_view() : std::string_view(p, static_cast<size_t>(n));
}

struct result_case {
    const char* name;
    // A view rather than a C string, so that a head may contain a zero byte. Such rows need the sv
    // suffix: without it the length would be taken up to the first zero, and "nul in name" would
    // shrink to a head that ends after the X and tests something else.
    std::string_view head;
    int result;
};

// Each refused framing stands beside a harmless neighbour that passes.
constexpr result_case request_results[] = {
    {"simple",                "GET / HTTP/1.1\r\nHost: a\r\n\r\n",                                           HTTP_PARSE_OK  },
    {"partial",               "GET / HTTP/1.1\r\nHost: a\r\n\r",                                             HTTP_PARSE_MORE},
    {"lf only",               "GET / HTTP/1.1\nHost: a\n\n",                                                 HTTP_PARSE_OK  },
    {"lower case",            "get / http/1.1\r\nHost: a\r\n\r\n",                                           HTTP_PARSE_OK  },
    {"leading spaces",        "  GET / HTTP/1.1\r\nHost: a\r\n\r\n",                                         HTTP_PARSE_OK  },
    {"no version",            "GET /\r\nHost: a\r\n\r\n",                                                    HTTP_PARSE_BAD },
    {"short version",         "GET / HTTP/1\r\nHost: a\r\n\r\n",                                             HTTP_PARSE_BAD },
    {"no host",               "GET / HTTP/1.0\r\n\r\n",                                                      HTTP_PARSE_BAD },
    {"capital prefix",        "GET HTTP://a/ HTTP/1.1\r\nHost: a\r\n\r\n",                                   HTTP_PARSE_BAD },
    {"port 65535",            "GET http://a:65535/ HTTP/1.1\r\nHost: a\r\n\r\n",                             HTTP_PARSE_OK  },
    {"port 65536",            "GET http://a:65536/ HTTP/1.1\r\nHost: a\r\n\r\n",                             HTTP_PARSE_BAD },
    {"port 0",                "GET http://a:0/ HTTP/1.1\r\nHost: a\r\n\r\n",                                 HTTP_PARSE_BAD },
    {"port x",                "GET http://a:x/ HTTP/1.1\r\nHost: a\r\n\r\n",                                 HTTP_PARSE_BAD },
    {"port -80",              "GET http://a:-80/ HTTP/1.1\r\nHost: a\r\n\r\n",                               HTTP_PARSE_BAD },
    {"unclosed bracket",      "GET http://[::1/ HTTP/1.1\r\nHost: a\r\n\r\n",                                HTTP_PARSE_BAD },
    {"host port 65535",       "GET / HTTP/1.1\r\nHost: a:65535\r\n\r\n",                                     HTTP_PARSE_OK  },
    {"host port 70000",       "GET / HTTP/1.1\r\nHost: a:70000\r\n\r\n",                                     HTTP_PARSE_BAD },
    {"host port 4294967377",  "GET / HTTP/1.1\r\nHost: a:4294967377\r\n\r\n",                                HTTP_PARSE_BAD },
    {"host port -1",          "GET / HTTP/1.1\r\nHost: a:-1\r\n\r\n",                                        HTTP_PARSE_BAD },
    {"two host lines",        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",                                HTTP_PARSE_BAD },
    {"two equal host lines",  "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",                                HTTP_PARSE_BAD },
    {"other header",          "GET / HTTP/1.1\r\nHost: a\r\nX-Transfer-Encoding: chunked\r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"transfer-encoding",     "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"chunked in any case",   "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , CHUNKED \r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"chunked and length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",                HTTP_PARSE_BAD },
    {"gzip then chunked",     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"chunked twice",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",                                                                                      HTTP_PARSE_BAD },
    {"chunked then gzip",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",          HTTP_PARSE_BAD },
    {"chunked in HTTP/1.0",   "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"chunked with params",   "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;q=1\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"transfer-encoding 1.0", "GET / HTTP/1.0\r\nHost: a\r\ntransfer-encoding: x\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"length",                "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",                      HTTP_PARSE_OK  },
    {"length blanks",         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\t 5 \t\r\n\r\n",                 HTTP_PARSE_OK  },
    {"length sign",           "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n",                     HTTP_PARSE_BAD },
    {"length suffix",         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5a\r\n\r\n",                     HTTP_PARSE_BAD },
    {"length empty",          "GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",                        HTTP_PARSE_BAD },
    {"length inner blank",    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"length list equal",     "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"length list differs",   "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"length list open",      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5,\r\n\r\n",                     HTTP_PARSE_BAD },
    {"lengths equal",         "GET / HTTP/1.1\r\nContent-Length: 5\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"lengths differ",
     "GET / HTTP/1.1\r\nContent-Length: 5\r\nHost: a\r\ncontent-length: 6\r\n\r\n",                          HTTP_PARSE_BAD },
 // Request bodies keep their bound of 4294967294 bytes.
    {"length max",            "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4294967294\r\n\r\n",
     HTTP_PARSE_OK                                                                                                          },
    {"length over",           "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 4294967295\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"length huge",           "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551621\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"inner blank",           "GET / HTTP/1.1\r\nHost: a\r\nX-A: b c\r\n\r\n",                               HTTP_PARSE_OK  },
    {"folded space",          "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n",                           HTTP_PARSE_BAD },
    {"folded tab",            "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\n\r\n",                          HTTP_PARSE_BAD },
    {"blank before colon",    "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                                          HTTP_PARSE_BAD },
    {"tab before colon",      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length\t: 5\r\n\r\n",
     HTTP_PARSE_BAD                                                                                                         },
    {"empty name",            "GET / HTTP/1.1\r\nHost: a\r\n: a\r\n\r\n",                                    HTTP_PARSE_BAD },
    {"empty value",           "GET / HTTP/1.1\r\nHost: a\r\nFoo:\r\n\r\n",                                   HTTP_PARSE_OK  },
    {"no colon",              "GET / HTTP/1.1\r\nHost: a\r\nFoo\r\nContent-Length: 5\r\n\r\n",               HTTP_PARSE_BAD },
    {"one-byte last line",    "GET / HTTP/1.1\r\nHost: a\r\nX\n",                                            HTTP_PARSE_BAD },
    {"tab in value",          "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\tb\r\n\r\n",                              HTTP_PARSE_OK  },
    {"nul in value",          "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\0b\r\n\r\n"sv,                            HTTP_PARSE_BAD },
    {"nul in name",           "GET / HTTP/1.1\r\nHost: a\r\nX\0A: b\r\n\r\n"sv,                              HTTP_PARSE_BAD },
    {"del in value",          "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x7f\r\n\r\n",                             HTTP_PARSE_BAD },
    {"lone cr in value",      "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rb\r\n\r\n",                              HTTP_PARSE_BAD },
    {"lone cr in line",       "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n",                                         HTTP_PARSE_BAD },
    {"token method",          "M-SEARCH / HTTP/1.1\r\nHost: a\r\n\r\n",                                      HTTP_PARSE_OK  },
    {"method not token",      "G(ET / HTTP/1.1\r\nHost: a\r\n\r\n",                                          HTTP_PARSE_BAD },
    {"method tab",            "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n",                                          HTTP_PARSE_BAD },
    {"escaped byte",          "GET /a%01b HTTP/1.1\r\nHost: a\r\n\r\n",                                      HTTP_PARSE_OK  },
    {"control in target",     "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n",                                     HTTP_PARSE_BAD },
    {"space in target",       "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n",                                        HTTP_PARSE_BAD },
};

// Looks at the result code alone; the fields have their own tests. Several numbers are chosen to
// catch wraparound: Host port 4294967377 is 2^32 + 81 and would look like 81 in 32 bits, and
// length 18446744073709551621 is 2^64 + 5 and would look like 5 in 64 bits. Both must be refused.
// Ports sit at the edge in the same way, with 65535 accepted and 65536 not.
TEST_F(HttpParse, RequestResults)
{
    for (const result_case& tc : request_results) {
        // Adds the row's name to any failure message until the end of this pass of the loop;
        // without it a failed comparison would not say which head was at fault.
        SCOPED_TRACE(tc.name);
        parsed_request p(tc.head);
        // EXPECT rather than ASSERT, so a failing row does not hide the rows after it.
        EXPECT_EQ(tc.result, p.rc);
    }
}

// The request line's neighbours: empty lines before it (RFC 9112 §2.2), its version (RFC 9112
// §2.3), and the Host line it needs (RFC 9112 §3.2), with web servers so that a request with
// no host is not refused for the direct mode's want of a target.
TEST_F(HttpParse, StartLineAndHost)
{
    // The head is an owning string here, since many rows are joined at run time from the shared
    // request and would leave a view dangling. http11 is compared only when result is
    // HTTP_PARSE_OK, so the 0 in refused rows carries no meaning.
    struct start_case {
        const char* name;
        int webservers;
        std::string head;
        int result;
        int http11;
    };
    // Eight empty lines are the most that pass. The loop alternates CRLF and bare LF, giving 4 * 2
    // + 4 * 1 = 12 bytes for eight lines, so the limit has to count lines whatever their ending.
    // The string nine adds one more CRLF and must be refused.
    std::string eight, nine;
    for (int i = 0; i < 8; i++)
        eight += i % 2 == 0 ? "\r\n" : "\n";
    nine = eight + "\r\n";
    const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    // Rows come in pairs that differ by little. "\r\n\r" may still turn into an empty line, so the
    // parser must ask for more, while a CR followed by G can no longer do so and is refused. With
    // one server, HTTP/1.0 may leave out Host but 1.1 and 1.2 may not, even when an absolute URL
    // already names the host. A Host line that is present but blank is refused in both.
    const start_case cases[] = {
        {"one empty line",             0, "\r\n" + get,                                 HTTP_PARSE_OK,   1},
        {"bare line feeds",            0, "\n\r\n\n" + get,                             HTTP_PARSE_OK,   1},
        {"eight empty lines",          0, eight + get,                                  HTTP_PARSE_OK,   1},
        {"nine empty lines",           0, nine + get,                                   HTTP_PARSE_BAD,  0},
        {"nothing but empty lines",    0, "\r\n\r\n\r\n",                               HTTP_PARSE_MORE, 0},
        {"a carriage return to come",  0, "\r\n\r",                                     HTTP_PARSE_MORE, 0},
        {"lone carriage return",       0, "\r" + get,                                   HTTP_PARSE_BAD,  0},
        {"blank line",                 0, " \r\n" + get,                                HTTP_PARSE_BAD,  0},
        {"version 1.2",                0, "GET /x HTTP/1.2\r\nHost: a\r\n\r\n",         HTTP_PARSE_OK,   1},
        {"version 1.9 lower case",     0, "GET /x http/1.9\r\nHost: a\r\n\r\n",         HTTP_PARSE_OK,   1},
        {"version 1.x",                0, "GET /x HTTP/1.x\r\nHost: a\r\n\r\n",         HTTP_PARSE_BAD,  0},
        {"version 2.0",                0, "GET /x HTTP/2.0\r\nHost: a\r\n\r\n",         HTTP_PARSE_BAD,  0},
        {"version 0.9",                0, "GET /x HTTP/0.9\r\nHost: a\r\n\r\n",         HTTP_PARSE_BAD,  0},
        {"version 3",                  0, "GET /x HTTP/3\r\nHost: a\r\n\r\n",           HTTP_PARSE_BAD,  0},
        {"1.1 with host",              1, "GET /x HTTP/1.1\r\nHost: a\r\n\r\n",         HTTP_PARSE_OK,   1},
        {"1.1 no host",                1, "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n",     HTTP_PARSE_BAD,  0},
        {"1.1 empty host",             1, "GET /x HTTP/1.1\r\nHost:\r\n\r\n",           HTTP_PARSE_BAD,  0},
        {"1.1 blank host",             1, "GET /x HTTP/1.1\r\nHost: \t \r\n\r\n",       HTTP_PARSE_BAD,  0},
        {"1.1 absolute, no host line", 1, "GET http://a/x HTTP/1.1\r\n\r\n",            HTTP_PARSE_BAD,  0},
        {"1.1 absolute with host",     1, "GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_OK,
         1                                                                                                },
        {"1.2 no host",                1, "GET /x HTTP/1.2\r\n\r\n",                    HTTP_PARSE_BAD,  0},
        {"1.0 no host",                1, "GET /x HTTP/1.0\r\n\r\n",                    HTTP_PARSE_OK,   0},
        {"1.0 empty host",             1, "GET /x HTTP/1.0\r\nHost: \r\n\r\n",          HTTP_PARSE_BAD,  0},
    };
    for (const start_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Set before p is built, as the constructor parses. Each row sets it, so no row inherits
        // the value of the one before.
        Config.webserver_count = tc.webservers;
        parsed_request p(tc.head);
        EXPECT_EQ(tc.result, p.rc);
        // The checks below describe an accepted request; a refused or unfinished head promises
        // nothing about its fields.
        if (p.rc != HTTP_PARSE_OK)
            continue;
        // The flag means 1.1 or a later 1.x: the rows for 1.2 and 1.9 expect 1, and the one
        // accepted HTTP/1.0 row expects 0.
        EXPECT_EQ(tc.http11, p.r.http11);
        // Parsed and forwarded alike, the head starts at the request line.
        EXPECT_EQ("GET ", std::string_view(p.r.buffer->data, 4));
        EXPECT_EQ("/x", text(p.r.url, p.r.url_len));
        if (tc.webservers == 0) { // every such head names host a
            EXPECT_EQ("a", text(p.r.host, p.r.host_len));
        }
    }
}

// The expected content of an accepted request. All rows must parse, so there is no result column;
// refused neighbours belong in request_results.
struct field_case {
    const char* name;
    std::string_view head;
    std::string_view method, url, host;
    int port;
    int http11, keepalive;
};
constexpr field_case request_fields[] = {
    {"host header port",      "GET /index.html HTTP/1.1\r\nHost: example.com:81\r\n\r\n",        "GET",
     "/index.html",                                                                                               "example.com", 81,   1, 1},
    {"absolute url",          "GET http://example.com:81/a?b=c HTTP/1.0\r\nHost: other\r\n\r\n", "GET",
     "/a?b=c",                                                                                                    "example.com", 81,   0, 0},
    {"ipv6 literal",          "GET http://[::1]:82/ HTTP/1.1\r\nHost: a\r\n\r\n",                "GET",     "/",  "::1",         82,   1,
     1                                                                                                                                     },
    {"ipv6 literal no port",  "GET http://[::1]/x HTTP/1.1\r\nHost: a\r\n\r\n",                  "GET",     "/x", "::1",
     80,                                                                                                                               1, 1},
    {"ipv6 host header",      "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n",                           "GET",     "/",  "::1",         80,   1, 1},
    {"ipv6 host header port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",                      "GET",     "/",  "::1",         8080,
     1,                                                                                                                                   1},
    {"no path",               "OPTIONS http://example.com HTTP/1.1\r\nHost: a\r\n\r\n",          "OPTIONS", "/",
     "example.com",                                                                                                              80,   1, 1},
    {"no path port",          "GET http://example.com:8080 HTTP/1.1\r\nHost: a\r\n\r\n",         "GET",     "/",
     "example.com",                                                                                                              8080, 1, 1},
    {"host port 0",           "GET / HTTP/1.0\r\nHost: example.com:0\r\n\r\n",                   "GET",     "/",  "example.com", 80,
     0,                                                                                                                                   0},
    {"host empty port",       "GET / HTTP/1.0\r\nHost: example.com:\r\n\r\n",                    "GET",     "/",  "example.com",
     80,                                                                                                                               0, 0},
    {"keep-alive 1.0",        "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",     "GET",     "/",
     "a",                                                                                                                        80,   0, 1},
    {"close 1.1",             "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",          "GET",     "/",  "a",           80,   1,
     0                                                                                                                                     },
};

TEST_F(HttpParse, RequestFields)
{
    for (const field_case& tc : request_fields) {
        SCOPED_TRACE(tc.name);
        parsed_request p(tc.head);
        // ASSERT ends the test here, because comparing the fields of a head that was not accepted
        // would only add misleading failures.
        ASSERT_EQ(HTTP_PARSE_OK, p.rc);
        EXPECT_EQ(tc.method, text(p.r.method, p.r.method_len));
        EXPECT_EQ(tc.url, text(p.r.url, p.r.url_len));
        EXPECT_EQ(tc.host, text(p.r.host, p.r.host_len));
        EXPECT_EQ(tc.port, p.r.port);
        EXPECT_EQ(tc.http11, p.r.http11);
        EXPECT_EQ(tc.keepalive, p.r.keepalive);
    }
}

// Builds n harmless header lines numbered from 1: pad_lines(2) is "X-1: v1\r\nX-2: v2\r\n" and
// pad_lines(0) is empty. Because counting starts at 1, line X-k sits at index k - 1 of the header
// table when the padding comes first. Names and values differ per line, so a misplaced entry shows
// up.
std::string pad_lines(int n)
{
    std::string s;
    for (int i = 1; i <= n; i++)
        s += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return s;
}

// Each fact counts first among the header lines and after 60 others alike.
TEST_F(HttpParse, RequestHeaderFacts)
{
    // One or two header lines and the values the parser should draw from them. Each row lists all
    // the facts, so a line that wrongly sets a second fact fails too.
    struct fact_case {
        const char* name;
        std::string_view headers;
        int32_t session_id;
        uint64_t content_length;
        int proxy_connection, expect_continue, keepalive;
    };
    // The session number comes from a cookie named tarnwall in any letter case, found behind other
    // cookies and on a second Cookie line. Text or a negative number leaves it at 0. "7 ,7" counts
    // as one length of 7, an empty Proxy-Connection does not count as present, and only
    // 100-continue, in any case, sets expect_continue.
    constexpr fact_case cases[] = {
        {"session",                "Cookie: a=1; TARNWALL=3\r\n",                 3,  0,           0, 0, 1},
        {"session not a number",   "Cookie: tarnwall=x\r\n",                      0,  0,           0, 0, 1},
        {"session negative",       "Cookie: tarnwall=-2\r\n",                     0,  0,           0, 0, 1},
        {"session second cookie",  "Cookie: a=1\r\nCookie: b=2; tarnwall=12\r\n", 12, 0,           0, 0, 1},
        {"length",                 "Content-Length: 4294967294\r\n",              0,  4294967294u, 0, 0, 1},
        {"length list",            "Content-Length: 7 ,7\r\n",                    0,  7,           0, 0, 1},
        {"proxy-connection",       "Proxy-Connection: keep-alive\r\n",            0,  0,           1, 0, 1},
        {"proxy-connection empty", "Proxy-Connection:\r\n",                       0,  0,           0, 0, 1},
        {"expect",                 "Expect: 100-Continue\r\n",                    0,  0,           0, 1, 1},
        {"expect other",           "Expect: 200-ok\r\n",                          0,  0,           0, 0, 1},
        {"close",                  "Connection: close\r\n",                       0,  0,           0, 0, 0},
    };
    for (const fact_case& tc : cases) {
        // At most 60 + 2 + 1 = 63 lines result (padding, the two Cookie lines and Host), well
        // under the table's limit of 100, so a failure at 60 is not due to a full table.
        for (int before : {0, 60}) {
            SCOPED_TRACE(std::string(tc.name) + " after " + std::to_string(before));
            // Host comes last, so the final host check also proves that the parser read on past
            // the lines under test and took nothing from them as the host.
            std::string head = "POST / HTTP/1.1\r\n" + pad_lines(before) + std::string(tc.headers) +
                               "Host: a\r\n\r\n";
            parsed_request p(head);
            ASSERT_EQ(HTTP_PARSE_OK, p.rc);
            EXPECT_EQ(tc.session_id, p.r.session_id);
            EXPECT_EQ(tc.content_length, p.r.content_length);
            EXPECT_EQ(tc.proxy_connection, p.r.has_proxy_connection);
            EXPECT_EQ(tc.expect_continue, p.r.expect_continue);
            EXPECT_EQ(tc.keepalive, p.r.keepalive);
            EXPECT_EQ("a", text(p.r.host, p.r.host_len));
        }
    }
}

TEST_F(HttpParse, RequestTableHoldsEveryLineUpTo100)
{
    Config.webserver_count = 1;
    // 99 padding lines and the Host line fill the table exactly. Host is put in the last slot on
    // purpose: a parser that dropped the hundredth line would lose it.
    parsed_request hundred("GET / HTTP/1.1\r\n" + pad_lines(99) + "Host: late\r\n\r\n");
    ASSERT_EQ(HTTP_PARSE_OK, hundred.rc);
    // Must be an ASSERT, since entries 98 and 99 are read below and would not be filled if fewer
    // lines had been stored.
    ASSERT_EQ(100, hundred.r.header_count);
    const char* data = hundred.r.buffer->data;
    // The 99th line, that is X-99. A header entry keeps name and value as offsets from the start
    // of the buffer, not as pointers, so they must be added to data before use.
    const http_header& h = hundred.r.headers[98];
    EXPECT_EQ("X-99", text(data + h.name, h.name_len));
    EXPECT_EQ("v99", text(data + h.value, h.value_len));
    EXPECT_EQ(HEADER_HOST, hundred.r.headers[99].id);
    EXPECT_EQ("late", text(hundred.r.host, hundred.r.host_len));
    // 100 padding lines and Host make 101, one more than fits. Compare ReplyHeaderLimit, where the
    // same excess in a reply gives HTTP_PARSE_TOO_BIG.
    parsed_request more("GET / HTTP/1.1\r\n" + pad_lines(100) + "Host: late\r\n\r\n");
    EXPECT_EQ(HTTP_PARSE_BAD, more.rc); // refused like a malformed head
}

TEST_F(HttpParse, ChecksInOrder)
{
    // The first three numbers are settings applied before the parse. deny is the text expected in
    // deny_data; an empty one means that it is not compared at all, not that it must be empty.
    struct check_case {
        const char* name;
        int method_check, webservers, max_url;
        std::string_view head;
        int result;
        std::string_view deny;
    };
    // Breaks three rules at once: the method is PUT, the URL of 1 + 20 = 21 characters exceeds the
    // row's limit of 10, and there is no host in direct mode. The expected HTTP_PARSE_PUT
    // therefore shows that the method is checked first.
    const std::string long_put = "PUT /" + std::string(20, 'a') + " HTTP/1.0\r\n\r\n";
    // "/;" and 4093 letters make a URL of 4095 characters; the next string has 4096, exactly the
    // limit. Both pass the length check and reach the filter, which the semicolon then triggers,
    // so the URL reported must be whole at either size.
    const std::string url4095 = "GET /;" + std::string(4093, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string url4096 = "GET /;" + std::string(4094, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    // Skips the four characters of "GET " and takes the URL. The substr is called on a view, so
    // the result points into url4096; calling it on the string would create a temporary that dies
    // at the end of the statement.
    const std::string_view deny4096 = std::string_view(url4096).substr(4, 4096);
    // Together the rows pin the order method, URL length, filter, host, by giving a head two
    // faults and naming the one that must win. The limit is inclusive: with 10, "/123456789" (10
    // characters) passes and "/1234567890" (11) does not. "/;234567890" is 11 long as well, so it
    // is refused for length and never reported as special. The method check goes by the first
    // three letters in any case: PUTX is caught, PU is not.
    const check_case cases[] = {
        {"put",                        1, 0,                     4096,     "PUT / HTTP/1.1\r\nHost: a\r\n\r\n",           HTTP_PARSE_PUT,     "HTTP PUT Method"        },
        {"put lower",                  1, 0,                     4096,     "put / HTTP/1.1\r\nHost: a\r\n\r\n",           HTTP_PARSE_PUT,
         "HTTP PUT Method"                                                                                                                                             },
        {"putx",                       1, 0,                     4096,     "PUTX / HTTP/1.1\r\nHost: a\r\n\r\n",          HTTP_PARSE_PUT,
         "HTTP PUT Method"                                                                                                                                             },
        {"pu",                         1, 0,                     4096,     "PU / HTTP/1.1\r\nHost: a\r\n\r\n",            HTTP_PARSE_OK,      ""                       },
        {"put off",                    0, 0,                     4096,     "PUT / HTTP/1.1\r\nHost: a\r\n\r\n",           HTTP_PARSE_OK,      ""                       },
        {"put before length and host", 1, 0,                     10,       long_put,                                      HTTP_PARSE_PUT,     "HTTP PUT Method"        },
        {"url at limit",               1, 0,                     10,       "GET /123456789 HTTP/1.1\r\nHost: a\r\n\r\n",  HTTP_PARSE_OK,      ""                       },
        {"url over limit",             1, 0,                     10,       "GET /1234567890 HTTP/1.1\r\nHost: a\r\n\r\n", HTTP_PARSE_BAD,
         ""                                                                                                                                                            },
        {"length before special",      1, 0,                     10,       "GET /;234567890 HTTP/1.1\r\nHost: a\r\n\r\n",
         HTTP_PARSE_BAD,                                                                                                                      ""                       },
        {"special",                    1, 0,                     4096,     "GET /a?b=%3B HTTP/1.1\r\nHost: a\r\n\r\n",    HTTP_PARSE_SPECIAL,
         "/a?b=%3B"                                                                                                                                                    },
        {"special 4095",               1, 0,                     4096,     url4095,                                       HTTP_PARSE_SPECIAL,
         std::string_view(url4095).substr(4,                                                                                                                             4095)},
        {"special at 4096",                            1,             0,      4096, url4096,                                     HTTP_PARSE_SPECIAL,                                                deny4096                  },
        {"special before host",                            1,         0,  4096, "GET /; HTTP/1.0\r\n\r\n",                                         HTTP_PARSE_SPECIAL,                                  "/;"},
        {"no host with servers",                            1,        1, 4096, "GET / HTTP/1.0\r\n\r\n",                                          HTTP_PARSE_OK,                                    ""                        },
    };
    for (const check_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // All three settings are written for each row and before p is created, so the order of the
        // rows has no effect.
        Config.enable_sec_method = static_cast<uint8_t>(tc.method_check);
        Config.webserver_count = tc.webservers;
        Config.max_url_length = tc.max_url;
        parsed_request p(tc.head);
        EXPECT_EQ(tc.result, p.rc);
        if (!tc.deny.empty()) {
            EXPECT_EQ(tc.deny, text(p.r.deny_data, p.r.deny_len));
        }
    }
}

// Everything a parse leaves in the record, as offsets, so that parses over different blocks
// compare equal.
std::string summary(const http_request& r, int rc)
{
    // Start of this record's own buffer. Subtracting it makes positions independent of where the
    // block was allocated.
    const char* base = r.buffer->data;
    // Writes a piece as offset+length, such as 0+3 for GET at the start of the buffer, and "-" for
    // a null pointer, so an unset field differs from one that is set but empty.
    auto at = [&](const char* p, int n) {
        return p == nullptr ? std::string("-") : std::to_string(p - base) + "+" + std::to_string(n);
    };
    // Method and host go in as positions, but the URL as its text, so for the URL only the
    // characters are compared and not where they lie. A new field that the parser fills should be
    // added here, or the piecewise tests will not notice when it differs.
    std::string s = std::to_string(rc) + " " + std::to_string(r.headers_start) + " " +
                    std::to_string(r.body_start) + " m" + at(r.method, r.method_len) + " h" +
                    at(r.host, r.host_len) + " u" + std::string(r.url, r.url_len) + " p" +
                    std::to_string(r.port) + " " + std::to_string(r.content_length) + " " +
                    std::to_string(r.session_id) + " " + std::to_string(r.http11) +
                    std::to_string(r.keepalive) + std::to_string(r.has_proxy_connection) +
                    std::to_string(r.expect_continue) + " n" + std::to_string(r.header_count);
    // Table entries are offsets already; base is added so that the lambda can take it off again.
    // For "Host: a" right after "GET / HTTP/1.1\r\n" (16 bytes), the entry ends in 16+4=22+1.
    for (int i = 0; i < r.header_count; i++) {
        // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict overlap for
        // "text" + std::to_string(...) (a literal before a temporary string).
        s += ' ';
        s += std::to_string(r.headers[i].id) + ":" +
             at(base + r.headers[i].name, r.headers[i].name_len) + "=" +
             at(base + r.headers[i].value, r.headers[i].value_len);
    }
    return s;
}

// Parses each head once in full, then again from prefixes that grow by one byte until the parser
// stops asking for more, and compares everything left in the record. This crosses every possible
// split point within the head, such as between CR and LF or inside a header name.
TEST_F(HttpParse, ByteByByteEqualsAtOnce)
{
    // The last two heads are refused, one for a folded line and one for differing lengths, so the
    // comparison also covers the record left behind by a refusal. The first carries the body bytes
    // "abc": the piecewise parse should end at the blank line, before they arrive, and still agree
    // with the parse that saw them.
    constexpr std::string_view heads[] = {
        "GET http://example.com:81/a?b=c HTTP/1.1\r\nHost: x\r\nCookie: tarnwall=2\r\n"
        "Content-Length: 3\r\nProxy-Connection: keep-alive\r\nExpect: 100-continue\r\n\r\nabc",
        "GET / HTTP/1.0\nHost: [::1]:99\nConnection: keep-alive\n\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
    };
    for (std::string_view head : heads) {
        SCOPED_TRACE(head);
        parsed_request whole(head);
        const std::string expected = summary(whole.r, whole.rc);
        // Record and state live outside the loop, because they hold the progress made so far and
        // each call resumes from them.
        http_request r;
        http_parse_state st;
        std::unique_ptr<guarded_memory> block;
        int rc = HTTP_PARSE_MORE;
        for (size_t k = 1; k <= head.size() && rc == HTTP_PARSE_MORE; k++) {
            // Each prefix gets a block of its own, and the assignment destroys the former one. A
            // pointer kept from an earlier call would thus dangle, so the parser must carry
            // positions over in another form. Cutting prefixes from the original head works only
            // because none of these heads starts with empty lines, which the parser would remove
            // from the buffer.
            block = std::make_unique<guarded_memory>(head.substr(0, k)); // the buffer grew
            // Only for the first byte: a second init would throw away the progress and turn the
            // test into a series of fresh parses.
            if (k == 1)
                http_init_request(&r, block->buf(), &st);
            // The record still points at the block just destroyed, so it must be given the new one
            // before the next call.
            r.buffer = block->buf();
            rc = http_parse_request(&r, &st);
        }
        EXPECT_EQ(expected, summary(r, rc));
    }
}

// As the engine's reads do, each byte joins what the parser left in the buffer: the empty lines
// it dropped are gone, and its count of them holds across the reads.
TEST_F(HttpParse, LeadingLinesInPieces)
{
    struct piece_case {
        const char* name;
        std::string head;
        int result;
    };
    // Also the exact content the buffer must have at the end, once the leading lines are gone.
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\r\n";
    const piece_case cases[] = {
        {"two lines",    "\r\n\n" + get, HTTP_PARSE_OK },
        { "eight lines", std::string(8,    '\n') + get,  HTTP_PARSE_OK},
        { "nine lines", std::string(9,    '\n') + get, HTTP_PARSE_BAD},
    };
    for (const piece_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        parsed_request whole(tc.head);
        // The whole head is checked against the table first, so that a later mismatch can be
        // blamed on the splitting.
        ASSERT_EQ(tc.result, whole.rc);
        http_request r;
        http_parse_state st;
        std::unique_ptr<guarded_memory> block;
        // Stands for the buffer between two reads: what the parser left, plus the next byte.
        std::string held;
        int rc = HTTP_PARSE_MORE;
        for (size_t k = 0; k < tc.head.size() && rc == HTTP_PARSE_MORE; k++) {
            // Added before the block is made, so a block holds at least one byte even after the
            // parser has dropped all it had.
            held += tc.head[k];
            block = std::make_unique<guarded_memory>(held);
            if (k == 0)
                http_init_request(&r, block->buf(), &st);
            r.buffer = block->buf();
            rc = http_parse_request(&r, &st);
            // Copies back what the parser kept, going by the length it may have reduced. Without
            // this step the dropped lines would be fed in again and counted twice. It also means
            // that the buffer cannot tell how many lines went before, so for the nine-line head to
            // be refused the count must survive in the record or the state.
            held.assign(r.buffer->data, static_cast<size_t>(r.buffer->length));
        }
        ASSERT_EQ(tc.result, rc);
        // A refused head needs only the right code; an accepted one must match the full parse, and
        // its buffer must begin at the request line.
        if (rc == HTTP_PARSE_OK) {
            EXPECT_EQ(summary(whole.r, whole.rc), summary(r, rc));
            EXPECT_EQ(get, held);
        }
    }
}

// The expected framing of a reply. For HTTP_PARSE_BAD and HTTP_PARSE_MORE the columns after result
// are not read, so the numbers there, such as a status of 200 in a refused row, promise nothing.
struct reply_case {
    const char* name;
    int sec_error;
    std::string_view head;
    int result;
    int status, has_content_length;
    uint64_t content_length;
    int chunked, keepalive;
};
// Replies follow other rules than requests. Chunked together with a length is accepted and the
// length is dropped (has_content_length 0), where a request is refused; "gzip, chunked" passes
// too. Lengths may go up to 2^63 - 1 instead of 4294967294. The version must be in capitals.
// Status 700 passes and 701 does not, and 4294967496, which is 2^32 + 200, must not be taken for
// 200.
constexpr reply_case reply_cases[] = {
    {"length",                  1, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",                      HTTP_PARSE_OK,   200, 1, 5,                    0, 1},
    {"1.0 default",             1, "HTTP/1.0 200 OK\r\n\r\n",                                           HTTP_PARSE_OK,   200, 0, 0,                    0, 0},
    {"1.0 keep-alive",          1, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n",                 HTTP_PARSE_OK,   200,
     0,                                                                                                                          0,                    0, 1},
    {"lower-case version",      1, "http/1.1 200 OK\r\n\r\n",                                           HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"leading spaces",          1, "  HTTP/1.1 200 OK\r\n\r\n",                                         HTTP_PARSE_OK,   200, 0, 0,                    0, 1},
    {"no reason",               1, "HTTP/1.1 200\r\n\r\n",                                              HTTP_PARSE_OK,   200, 0, 0,                    0, 1},
    {"version only",            1, "HTTP/1.1\r\n\r\n",                                                  HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"short version",           1, "HTTP/1\r\n\r\n",                                                    HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"status 700",              1, "HTTP/1.1 700 X\r\n\r\n",                                            HTTP_PARSE_OK,   700, 0, 0,                    0, 1},
    {"status 0",                1, "HTTP/1.1 0 X\r\n\r\n",                                              HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"status 701",              1, "HTTP/1.1 701 X\r\n\r\n",                                            HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"status text",             1, "HTTP/1.1 OK\r\n\r\n",                                               HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"status huge",             1, "HTTP/1.1 4294967496 X\r\n\r\n",                                     HTTP_PARSE_BAD,  0,   0, 0,                    0, 0},
    {"500 hidden",              1, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\n",
     HTTP_PARSE_SERVER_ERROR,                                                                                            500, 0, 0,                    0, 0},
    {"500 shown",               0, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\n",
     HTTP_PARSE_OK,                                                                                                      500, 1, 3,                    0, 1},
    {"length -1",               1, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",                     HTTP_PARSE_BAD,  200, 0, 0,                    0,
     0                                                                                                                                                     },
    {"length abc",              1, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n",                    HTTP_PARSE_BAD,  200, 0, 0,
     0,                                                                                                                                                   0},
    {"lengths equal",           1, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n",
     HTTP_PARSE_OK,                                                                                                      200, 1, 7,                    0, 1},
    {"lengths differ",          1, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n",
     HTTP_PARSE_BAD,                                                                                                     200, 0, 0,                    0, 0},
    {"length past 32 bits",     1, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
     HTTP_PARSE_OK,                                                                                                      200, 1, 99999999999u,         0, 1},
    {"length 2^63-1",           1, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n",
     HTTP_PARSE_OK,                                                                                                      200, 1, 9223372036854775807u, 0, 1},
    {"length 2^63",             1, "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
     HTTP_PARSE_BAD,                                                                                                     0,   0, 0,                    0, 0},
    {"length list",             1, "HTTP/1.1 200 OK\r\nContent-Length: 3,3\r\n\r\n",                    HTTP_PARSE_OK,   200, 1, 3,
     0,                                                                                                                                                   1},
    {"length list differs",     1, "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n",                   HTTP_PARSE_BAD,  0,
     0,                                                                                                                          0,                    0, 0},
    {"chunked on a later line", 1,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n",        HTTP_PARSE_OK,   200, 0, 0,                    1, 1},
    {"chunked",                 1, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",       HTTP_PARSE_OK,
     200,                                                                                                                     0, 0,                    1, 1},
    {"chunked and length",      1,
     "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n",                      HTTP_PARSE_OK,
     200,                                                                                                                     0, 0,                    1, 1},
    {"folded",                  1, "HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\n\r\n",                           HTTP_PARSE_BAD,  200, 0, 0,                    0, 0},
    {"no colon",                1, "HTTP/1.1 200 OK\r\nX-A\r\nContent-Length: 1\r\n\r\n",               HTTP_PARSE_BAD,  200, 0,
     0,                                                                                                                                                0, 0},
    {"partial",                 1, "HTTP/1.1 200 OK\r\n",                                               HTTP_PARSE_MORE, 0,   0, 0,                    0, 0},
};

TEST_F(HttpParse, Replies)
{
    for (const reply_case& tc : reply_cases) {
        SCOPED_TRACE(tc.name);
        // Decides between the two 500 rows: with 1 the reply is hidden, with 0 it is parsed like
        // any other. Set before the parse in the next line.
        Config.enable_sec_error = static_cast<uint8_t>(tc.sec_error);
        parsed_reply p(tc.head);
        ASSERT_EQ(tc.result, p.rc);
        // HTTP_PARSE_SERVER_ERROR is not skipped. Its row expects status 500 but no length,
        // although the head says 3, so the parser must report the error without recording the
        // framing headers.
        if (tc.result == HTTP_PARSE_BAD || tc.result == HTTP_PARSE_MORE)
            continue;
        EXPECT_EQ(tc.status, p.r.status);
        EXPECT_EQ(tc.has_content_length, p.r.has_content_length);
        EXPECT_EQ(tc.content_length, p.r.content_length);
        EXPECT_EQ(tc.chunked, p.r.chunked);
        EXPECT_EQ(tc.keepalive, p.r.keepalive);
    }
}

// The 100th line still frames the body; a 101st makes the head too big for the table.
TEST_F(HttpParse, ReplyHeaderLimit)
{
    // 98 padding lines, the length and Connection make 100. Both lines that matter sit in the last
    // two slots.
    parsed_reply hundred("HTTP/1.1 200 OK\r\n" + pad_lines(98) +
                         "Content-Length: 7\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(HTTP_PARSE_OK, hundred.rc);
    EXPECT_EQ(100, hundred.r.header_count);
    EXPECT_EQ(1, hundred.r.has_content_length);
    EXPECT_EQ(7u, hundred.r.content_length);
    // A 1.1 reply keeps the connection by default, so 0 proves that the hundredth line was read
    // and applied.
    EXPECT_EQ(0, hundred.r.keepalive);
    // One padding line more gives 99 + 2 = 101 and exceeds the table.
    parsed_reply more("HTTP/1.1 200 OK\r\n" + pad_lines(99) +
                      "Content-Length: 7\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HTTP_PARSE_TOO_BIG, more.rc);
}

TEST(Urldecode, Table)
{
    // in is the encoded text, out the expected bytes. Views are used because a result may contain
    // a zero byte.
    struct decode_case {
        std::string_view in, out;
    };
    // The rows fix how malformed escapes are treated. A percent sign before non-hex characters is
    // dropped, so "%zz" gives "zz", and in "%%41" the first sign goes and the rest decodes to A.
    // An escape cut short by the end of the input stays as it is. "%u0041" decodes but "%u1234" is
    // left alone. Decoding happens once: "%2541" becomes "%41", not A. The byte 0xc1 is 'A' with
    // the high bit set and must not pass for a hex digit.
    constexpr decode_case cases[] = {
        {"a+b%20c",   "a b c"   },
        {"%41%4a%4A", "AJJ"     },
        {"%zz",       "zz"      },
        {"%%41",      "A"       },
        {"x%",        "x%"      },
        {"x%4",       "x%4"     },
        {"%u0041",    "A"       },
        {"%U004a",    "J"       },
        {"%u1234",    "%u1234"  },
        {"%u00",      "%u00"    },
        {"%00",       "\0"sv    },
        {"%2B",       "+"       },
        {"%2541",     "%41"     },
        {"",          ""        },
        {"%\xc1\xc1", "\xc1\xc1"},
    };
    for (const decode_case& tc : cases) {
        SCOPED_TRACE(tc.in);
        std::string bytes(tc.in);
        // The extra byte is '#' and not 0, so the check for the closing 0 can succeed only if
        // urldecode writes it. With empty input the block is this one byte alone.
        guarded_memory g(bytes + '#'); // room for the closing 0, and nothing after it
        // Works in place: the result replaces the input in the same memory and n is its new
        // length. The size passed leaves out the extra byte, which is not part of the text.
        int n = urldecode(g.data(), static_cast<int>(tc.in.size()));
        // Compared by length and not as a C string, since "%00" decodes to a zero byte that would
        // end the comparison early.
        EXPECT_EQ(tc.out, std::string_view(g.data(), static_cast<size_t>(n)));
        EXPECT_EQ(0, g.data()[n]);
    }
}

// Runs without '+' or '%' are found sixteen bytes at a time: a sequence on either side of a
// block's end, a run that moves down after a sequence, and a tail shorter than a block.
TEST(Urldecode, PlainRunsAcrossBlocks)
{
    struct decode_case {
        std::string_view in, out;
    };
    // Positions are picked around multiples of sixteen. In the first row '+' is at index 15, the
    // last byte of a block; in the second '%' is at 16, the first of the next; in the third '%' is
    // at 15 with its digits in the following block. The fourth ends with '%' at index 31, where no
    // digits follow, so it stays. In the fifth "%41" shrinks to one byte and the long run behind
    // it must move down by two. The sixth is 36 plain bytes, two blocks and a tail of four.
    constexpr decode_case cases[] = {
        {"0123456789abcde+fghijklmnopqrstuvwxyz",   "0123456789abcde fghijklmnopqrstuvwxyz"},
        {"0123456789abcdef%41ghijklmnopqrstuvwxyz", "0123456789abcdefAghijklmnopqrstuvwxyz"},
        {"0123456789abcde%4142",                    "0123456789abcdeA42"                   },
        {"0123456789abcdefghijklmnopqrstu%",        "0123456789abcdefghijklmnopqrstu%"     },
        {"%41bcdefghijklmnopqrstuvwxyz0123456789+", "Abcdefghijklmnopqrstuvwxyz0123456789 "},
        {"0123456789abcdefghijklmnopqrstuvwxyz",    "0123456789abcdefghijklmnopqrstuvwxyz" },
        {"%u0041%zz0123456789abcdefghij%2",         "Azz0123456789abcdefghij%2"            },
    };
    for (const decode_case& tc : cases) {
        SCOPED_TRACE(tc.in);
        std::string bytes(tc.in);
        guarded_memory g(bytes + '#'); // a load past the closing 0's byte faults
        // The result is never longer than the input, so the closing 0 goes at index tc.in.size()
        // at the latest, the last byte of the block. The rows whose text does not shrink, such as
        // the 36 plain characters, use that position.
        int n = urldecode(g.data(), static_cast<int>(tc.in.size()));
        EXPECT_EQ(tc.out, std::string_view(g.data(), static_cast<size_t>(n)));
        EXPECT_EQ(0, g.data()[n]);
    }
}

} // namespace
