// http_write_test.cpp: both writers byte for byte from parsed heads.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "guarded_memory.hpp"
#include "http.hpp"
#include "version.hpp"

namespace
{

// Feeds request and reply heads through the parser and compares what the two writers produce with
// the exact bytes expected. Each case sets the global Config, parses its input from guarded
// memory, hands the parsed result to a writer with a fresh buffer from the shared pool, and reads
// the buffer back through take. The reply writer also needs the parsed request, so the request is
// parsed first. Config decides much of the output, such as Via lines and session cookies; the
// fixture saves it before each test and puts it back afterwards, so tests may change it freely.
class HttpWrite : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The whole structure is copied, so TearDown also undoes what a test body sets later, such
        // as webserver_count, enable_sessions or hostname.
        saved_ = Config;
        Config.max_url_length = 4096;
        Config.enable_sec_method = 0;
        Config.enable_sec_overflow = 0;
        Config.enable_sec_error = 0;
        // This name comes back in the expected Via lines as "1.1 gate", and the recognition cases
        // are written around it.
        std::strcpy(Config.hostname, "gate");
    }
    void TearDown() override
    {
        Config = saved_;
    }
    // Pools live as long as the process, as in the daemon; small blocks make the writers grow.
    static bufferpool* pool()
    {
        // The lambda runs on the first call only, so the pool is set up once and every later test
        // draws on the same one.
        static bufferpool* bp = [] {
            static bufferpool p;
            bufferpool_init(&p, 64, 2);
            return &p;
        }();
        return bp;
    }
    // Copies the bytes out before giving up the reference, since data and length are read from the
    // buffer itself. The caller must not touch out afterwards, and needs a new buffer for the next
    // write.
    std::string take(buffer* out)
    {
        std::string s(out->data, static_cast<size_t>(out->length));
        buffer_unref(out);
        return s;
    }
    config saved_{};
};

// A request and the reply to it, each parsed from its own guarded copy of the bytes.
struct parsed_exchange {
    // The byte blocks are members so that they live as long as the request and reply parsed from
    // them; the writers run well after parse has returned.
    guarded_memory req_mem;
    guarded_memory rep_mem;
    http_request request;
    http_reply reply;
    // One state serves both parses in turn, so after parse it belongs to the reply.
    http_parse_state st;
    parsed_exchange(std::string_view request_head, std::string_view reply_head)
        : req_mem(request_head), rep_mem(reply_head)
    {
    }
    // Stops at the first head that does not parse. On false the reply may not have been set up at
    // all, so the tests assert the result before they call a writer.
    bool parse()
    {
        http_init_request(&request, req_mem.buf(), &st);
        if (http_parse_request(&request, &st) != HTTP_PARSE_OK)
            return false;
        http_init_reply(&reply, rep_mem.buf(), &st);
        return http_parse_reply(&reply, &st) == HTTP_PARSE_OK;
    }
};

// inet_pton returns 1 only for text it could read, so anything that is not dotted IPv4, such as
// 2001:db8::1, is tried as IPv6. Text that is neither fails the running test. The port stays zero.
sockaddr_area address(const char* text)
{
    sockaddr_area a{};
    if (inet_pton(AF_INET, text, &a.in.sin_addr) == 1) {
        a.in.sin_family = AF_INET;
    } else {
        a.in6.sin6_family = AF_INET6;
        EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.in6.sin6_addr));
    }
    return a;
}

TEST_F(HttpWrite, Request)
{
    struct request_case {
        const char* name;
        // Zero means direct mode, where the writer adds a Via line and keeps the port of an
        // absolute URL in Host: example.com:81. With one server the same URL gives Host:
        // example.com and no Via of our own.
        int webservers;
        // May run on past the head: two cases end in the body bytes ab, which must not turn up in
        // the output.
        std::string_view head;
        // Comes out again as the value of X-Forwarded-For, the last line written in these cases.
        const char* client;
        std::string_view expected;
    };
    constexpr request_case cases[] = {
        {"hop-by-hop replaced",         1,
         "GET /a HTTP/1.0\r\nHost: example.com\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n",         "192.0.2.7",
         "GET /a HTTP/1.0\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: example.com\r\n"
         "X-Forwarded-For: 192.0.2.7\r\n\r\n"                                                     },
        {"1.0 default close",           1, "GET /a HTTP/1.0\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
         "10.0.0.255",                                                                                                   "GET /a HTTP/1.0\r\nAccept: */*\r\nConnection: close\r\nHost: example.com\r\n"
         "X-Forwarded-For: 10.0.0.255\r\n\r\n"                              },
        {"1.1 default keep-alive",      1, "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n",                "1.2.3.4",
         "GET /a HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: example.com\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n\r\n"                                                       },
        {"absolute url direct",         0, "GET http://example.com:81/x HTTP/1.1\r\nHost: y\r\n\r\n",
         "1.2.3.4",                                                                                                      "GET /x HTTP/1.1\r\nVia: 1.1 gate (tarnwall/3.2.5)\r\nConnection: Keep-Alive\r\n"
         "Host: example.com:81\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n\r\n"                                    },
        {"absolute url with servers",   1, "GET http://example.com:81/x HTTP/1.1\r\nHost: y\r\n\r\n",
         "1.2.3.4",                                                                                                      "GET /x HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: example.com\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n\r\n"                                    },
        {"version rewritten",           1, "get / http/1.1\r\nHost: a\r\n\r\n",                           "1.2.3.4",
         "get / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"},
        {"later minor as 1.1",          1, "GET / HTTP/1.2\r\nHost: a\r\n\r\n",                           "1.2.3.4",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"},
        {"from the request line",       1, "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",                     "1.2.3.4",
         "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"},
        {"spacing",                     1,
         "GET / HTTP/1.1\r\nAccept:text/html\r\nX-A:   b  \r\nProxy-Connection: x\r\nHost: "
         "a\r\n\r\n",                                                                                     "1.2.3.4",
         "GET / HTTP/1.1\r\nAccept: text/html\r\nX-A: b  \r\nConnection: Keep-Alive\r\n"
         "Host: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"                                            },
        {"ipv6 literal keeps brackets", 0, "GET http://[::1]:82/ HTTP/1.0\r\n\r\n",                       "2001:db8::1",
         "GET / HTTP/1.0\r\nVia: 1.1 gate (tarnwall/3.2.5)\r\nConnection: close\r\n"
         "Host: [::1]:82\r\n"
         "X-Forwarded-For: 2001:db8::1\r\n\r\n"                                                   },
        {"upgrade named",               1,
         "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: keep-alive, "
         "Upgrade\r\n\r\n",                                                                               "1.2.3.4",
         "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nHost: a\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n\r\n"                                                       },
        {"upgrade not named",           1, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nHost: a\r\n\r\n",
         "1.2.3.4",                                                                                                      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Keep-Alive\r\n"
         "Host: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"                         },
        {"no upgrade in 1.0",           1,
         "GET /ws HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",                         "1.2.3.4",
         "GET /ws HTTP/1.0\r\nUpgrade: websocket\r\nConnection: close\r\n"
         "X-Forwarded-For: 1.2.3.4\r\n\r\n"                                                       },
        {"passes the rest",             1,
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nCookie: tarnwall=1\r\nVia: x\r\nHost: "
         "a\r\n\r\nab",                                                                                   "1.2.3.4",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nCookie: tarnwall=1\r\nVia: x\r\n"
         "Connection: Keep-Alive\r\nHost: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"                  },
        {"one length for a list",       1,
         "POST / HTTP/1.1\r\ncontent-length: 2 ,2\r\nX: y\r\nContent-Length: 2\r\nHost: "
         "a\r\n\r\nab",                                                                                   "1.2.3.4",
         "POST / HTTP/1.1\r\ncontent-length: 2\r\nX: y\r\nConnection: Keep-Alive\r\n"
         "Host: a\r\nX-Forwarded-For: 1.2.3.4\r\n\r\n"                                            },
    };
    for (const request_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config.webserver_count = tc.webservers;
        guarded_memory mem(tc.head);
        http_request r;
        http_parse_state st;
        http_init_request(&r, mem.buf(), &st);
        // A failed ASSERT leaves the whole test, as the writer would have nothing valid to work
        // on; the EXPECT on the output lets the remaining cases run.
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&r, &st));
        sockaddr_area client = address(tc.client);
        buffer* out = buffer_alloc(pool());
        // The client address is passed separately because it comes from the connection, not from
        // the head.
        ASSERT_EQ(0, http_write_request(&r, out, &client));
        EXPECT_EQ(tc.expected, take(out));
    }
}

TEST_F(HttpWrite, Reply)
{
    struct reply_case {
        const char* name;
        // A session cookie takes sessions switched on and a server_id other than 0: with id 2 the
        // reply gets tarnwall=2, while id 0 or sessions off gives no Set-Cookie.
        int webservers, sessions;
        int keep; // the caller's decision, written as it is
        std::string_view request;
        std::string_view reply;
        // When set, the writer announces chunked coding itself and drops the Content-Length and
        // Transfer-Encoding that came with the reply, gzip included.
        int chunked;
        int32_t server_id;
        std::string_view expected;
    };
    // Has no Proxy-Connection line, so the reply's decision goes out under the name Connection.
    constexpr std::string_view get11 = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // A request that used Proxy-Connection is answered under that same name, for keep-alive and
    // for close alike.
    constexpr std::string_view proxy =
        "GET / HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: a\r\n\r\n";
    // The start line keeps its leading blank and its own line end; only the version is raised to
    // 1.1. Server keeps the spelling of its name and gets a new value. A length beside the
    // server's own chunked coding is dropped, "3, 3" and a later 3 become a single 3, and
    // 5000000000, more than 32 bits can hold, passes digit for digit. The proxy's lines come last,
    // beginning with Connection, then Transfer-Encoding, and Via or Set-Cookie after them.
    constexpr reply_case cases[] = {
        {"version raised",            1, 0, 1, get11, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",        0,
         0,                                                                                                               "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"},
        {"leading space",             1, 0, 0, get11, " HTTP/1.0 200 OK\n\n",                                       0, 0,
         " HTTP/1.1 200 OK\nConnection: Close\r\n\r\n"                                                                                                                                                   },
        {"server replaced",           1, 0, 1, get11,
         "HTTP/1.1 200 OK\r\nserver: example/1.0\r\nConnection: close\r\nContent-Length: 1\r\n\r\n",                0, 0,
         "HTTP/1.1 200 OK\r\nserver: Tarnwall/3.7.5\r\nContent-Length: 1\r\n"
         "Connection: Keep-Alive\r\n\r\n"                                                                                                                                                                },
        {"proxy-connection kept",     1, 0, 1, proxy, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n",               0,
         0,                                                                                                               "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nProxy-Connection: Keep-Alive\r\n\r\n" },
        {"proxy-connection close",    1, 0, 0, proxy, "HTTP/1.1 200 OK\r\n\r\n",                                    0, 0,
         "HTTP/1.1 200 OK\r\nProxy-Connection: Close\r\n\r\n"                                                                                                                                            },
        {"re-encoded",                1, 0, 1, get11, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX: y\r\n\r\n",
         1,                                                                                                            0,
         "HTTP/1.1 200 OK\r\nX: y\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"                                                                                                       },
        {"server chunked",            1, 0, 1, get11,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n",                              0, 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n"                                                                                                               },
        {"session cookie",            2, 1, 1, get11, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",               0, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
         "Set-Cookie: tarnwall=2; path=/\r\n\r\n"                                                                                                                                                        },
        {"no cookie for id 0",        2, 1, 1, get11, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",               0, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"                                                                                                                        },
        {"no cookie when off",        2, 0, 1, get11, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",               0, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n"                                                                                                                        },
        {"one length for a list",     1, 0, 1, get11,
         "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nX: y\r\ncontent-length: 3\r\n\r\n",                            0, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: y\r\nConnection: Keep-Alive\r\n\r\n"                                                                                                                },
        {"length past 32 bits",       1, 0, 1, get11,
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n",                                                   0, 0,
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\nConnection: Keep-Alive\r\n\r\n"                                                                                                               },
 // RFC 9112 §6.1: a length never goes out beside chunked coding of our own.
        {"re-encoded drops a length", 1, 0, 1, get11,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",                                                            1, 0,
         "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"                                                                                                               },
        {"via direct",                0, 0, 0, get11, "HTTP/1.1 200 OK\r\n\r\n",                                    1, 0,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nTransfer-Encoding: chunked\r\n"
         "Via: 1.1 gate (tarnwall/3.2.5)\r\n\r\n"                                                                                                                                                        },
    };
    for (const reply_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config.webserver_count = tc.webservers;
        Config.enable_sessions = static_cast<uint8_t>(tc.sessions);
        parsed_exchange x(tc.request, tc.reply);
        ASSERT_TRUE(x.parse());
        buffer* out = buffer_alloc(pool());
        // The request goes in as well, because it settles whether the line is called Connection or
        // Proxy-Connection.
        ASSERT_EQ(0,
                  http_write_reply(&x.reply, &x.request, out, tc.chunked, tc.server_id, tc.keep));
        EXPECT_EQ(tc.expected, take(out));
    }
}

// The mark direct mode writes is found again in a request that comes back, whatever else
// the Via lines hold; other proxies' entries, and names that merely contain ours, are not.
// Lines that read as the writers write them are copied in runs of neighbours; every other
// line is rebuilt. A run ends at a line rebuilt, dropped or replaced, and at the head's end.
TEST_F(HttpWrite, LinesAsTheyCameAndRebuiltOnesKeepTheirOrder)
{
    struct line_case {
        const char* name;
        std::string_view lines; // between the start line and the end of the head
        std::string_view reply; // the reply's lines before the proxy's own
        std::string_view copy;  // the request copy's, when they differ from the reply's
    };
    // A rebuilt line has the form name, colon, one blank, value, CRLF. So "B:2" gains a blank, "A:
    // 1" loses one, "B:" becomes "B: ", and a blank after the value stays because it is part of
    // the value. Connection ends the run after A and leaves no trace, with B starting the next.
    // Server is replaced in replies only, which is why that case alone has a separate request
    // copy.
    constexpr line_case cases[] = {
        {"a run",                   "A: 1\r\nB: 2\r\nC: 3\r\n",              "A: 1\r\nB: 2\r\nC: 3\r\n", ""                             },
        {"no blank after colon",    "A: 1\r\nB:2\r\nC: 3\r\n",               "A: 1\r\nB: 2\r\nC: 3\r\n", ""                             },
        {"two blanks",              "A:  1\r\nB: 2\r\n",                     "A: 1\r\nB: 2\r\n",         ""                             },
        {"trailing blank",          "A: 1 \r\nB: 2\r\n",                     "A: 1 \r\nB: 2\r\n",        ""                             },
        {"bare line feeds",         "A: 1\nB: 2\n",                          "A: 1\r\nB: 2\r\n",         ""                             },
        {"empty value",             "A: \r\nB:\r\n",                         "A: \r\nB: \r\n",           ""                             },
        {"dropped line in between", "A: 1\r\nConnection: x\r\nB: 2\r\n",     "A: 1\r\nB: 2\r\n",         ""                             },
        {"replaced line between",   "A: 1\r\nServer: x\r\nB: 2\r\n",
         "A: 1\r\nServer: " TARNWALL_SERVER_TOKEN "\r\nB: 2\r\n",                                        "A: 1\r\nServer: x\r\nB: 2\r\n"},
        {"length between",          "A: 1\r\nContent-Length: 0\r\nB: 2\r\n",
         "A: 1\r\nContent-Length: 0\r\nB: 2\r\n",                                                        ""                             },
    };
    // One server and no sessions keep Via and Set-Cookie out, so Connection is the only line the
    // reply writer adds.
    Config.webserver_count = 1;
    Config.enable_sessions = 0;
    for (const line_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Cases without a carriage return get bare line feeds for the rest of the reply too, and
        // for the end of the request; the request line itself keeps CRLF.
        const bool lf = tc.lines.find('\r') == std::string_view::npos;
        const std::string_view end = lf ? "\n" : "\r\n";
        const std::string_view status = lf ? "HTTP/1.1 200 OK\n" : "HTTP/1.1 200 OK\r\n";
        std::string request_head = "GET / HTTP/1.1\r\n";
        // The first end closes the Host line, the second is the empty line that ends the head.
        request_head.append(tc.lines).append("Host: h").append(end).append(end);
        std::string reply_head(status);
        reply_head.append(tc.lines).append(end);
        parsed_exchange x(request_head, reply_head);
        ASSERT_TRUE(x.parse());
        buffer* out = buffer_alloc(pool());
        ASSERT_EQ(0, http_write_reply(&x.reply, &x.request, out, 0, 0, 1));
        std::string want(status); // the status line goes on as it came
        want.append(tc.reply).append("Connection: Keep-Alive\r\n\r\n");
        EXPECT_EQ(want, take(out));
        // take released the first buffer, so the request copy needs one of its own.
        out = buffer_alloc(pool());
        sockaddr_area client = address("1.2.3.4");
        ASSERT_EQ(0, http_write_request(&x.request, out, &client));
        std::string copy_want = "GET / HTTP/1.1\r\n";
        // An empty copy column stands for the same lines as in the reply.
        copy_want.append(tc.copy.empty() ? tc.reply : tc.copy);
        // Compares only the beginning, as the writer's Connection, Host and X-Forwarded-For lines
        // follow. If the output is shorter than wanted, substr returns what there is and the
        // comparison fails.
        EXPECT_EQ(copy_want, take(out).substr(0, copy_want.size()));
    }
}

TEST_F(HttpWrite, OwnViaEntryIsRecognised)
{
    struct via_case {
        const char* name;
        std::string_view via_lines;
        int own;
    };
    // An entry is ours when the word after its protocol equals the host name, ignoring case; the
    // comment does not count either way. Commas within comments do not split entries: in the
    // nested case the depth goes to 2 at "(b", back to 1 after "c", stays there at the escaped
    // parenthesis and reaches 0 after "e", which leaves the entries fred and other. "1.1, gate" is
    // two entries with a protocol and no name, so neither matches, and gate:8080 is a different
    // name from gate.
    constexpr via_case cases[] = {
        {"none",                          "",                                                         0},
        {"ours",                          "Via: 1.1 gate (tarnwall/3.2.5)\r\n",                       1},
        {"ours without the comment",      "Via: 1.1 gate\r\n",                                        1},
        {"case of the name",              "via: HTTP/1.1 GATE\r\n",                                   1},
        {"after another's entry",         "Via: 1.0 fred, 1.1 gate (tarnwall/3.2.5)\r\n",             1},
        {"on a later line",               "Via: 1.0 fred\r\nX: y\r\nVia: 1.1 gate\r\n",               1},
        {"another proxy",                 "Via: 1.1 fred (tarnwall/3.2.5)\r\n",                       0},
        {"our name in a comment",         "Via: 1.1 fred (seen gate, gate)\r\n",                      0},
        {"comma inside a nested comment", "Via: 1.1 fred (a (b, c) \\) d, e), 1.1 other\r\n",         0},
        {"after a nested comment",        "Via: 1.1 fred (a (b, c) d), 1.1 gate\r\n",                 1},
        {"a longer name",                 "Via: 1.1 gatekeeper, 1.1 gate.example, 1.1 gate:8080\r\n", 0},
        {"only a protocol",               "Via: 1.1, gate\r\n",                                       0},
    };
    for (const via_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string head = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" +
                           std::string(tc.via_lines) + "\r\n";
        guarded_memory mem(head);
        http_request r;
        http_parse_state st;
        http_init_request(&r, mem.buf(), &st);
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&r, &st));
        EXPECT_EQ(tc.own, http_request_has_own_via(&r));
    }
    // What direct mode forwards carries the mark; with no host name, a pseudonym does.
    for (const char* hostname : {"gate", ""}) {
        SCOPED_TRACE(hostname);
        std::strcpy(Config.hostname, hostname);
        // Only direct mode writes the mark, so the round trip needs no web servers configured.
        Config.webserver_count = 0;
        guarded_memory mem(
            "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nVia: 1.0 fred\r\n\r\n");
        http_request r;
        http_parse_state st;
        http_init_request(&r, mem.buf(), &st);
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&r, &st));
        // Checked before writing, so that the 1 found at the end can only come from the line the
        // writer added.
        EXPECT_EQ(0, http_request_has_own_via(&r));
        sockaddr_area client = address("1.2.3.4");
        buffer* out = buffer_alloc(pool());
        ASSERT_EQ(0, http_write_request(&r, out, &client));
        std::string sent = take(out);
        // The first character tells the two rounds apart: an empty host name begins with the
        // terminator, and the pseudonym tarnwall is expected in its place.
        EXPECT_NE(std::string::npos,
                  sent.find(*hostname ? "Via: 1.1 gate (" : "Via: 1.1 tarnwall ("))
            << sent;
        // The forwarded bytes are parsed as a new request, as if a loop had brought them back.
        guarded_memory again(sent);
        http_request back;
        http_init_request(&back, again.buf(), &st);
        ASSERT_EQ(HTTP_PARSE_OK, http_parse_request(&back, &st));
        // Writer and recogniser have to choose the same name, also when hostname is empty. If only
        // one of them used the pseudonym, a returning request would go unnoticed in that setup.
        EXPECT_EQ(1, http_request_has_own_via(&back));
    }
}

} // namespace
