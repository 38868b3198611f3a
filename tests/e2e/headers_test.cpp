// headers_test.cpp: header lines end to end. Every one of up to 100 lines reaches the other
// side and its framing counts wherever it stands; Content-Length lists go on as one value;
// lengths past 32 bits keep their one framing header; reply heads up to 16 KiB from a server
// that keeps its connection are relayed at once, and larger ones get a 502.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "reply_reader.hpp"

namespace
{

using e2e::backend_conn;
using e2e::client;
using e2e::get_request;
using e2e::header_value;
using e2e::read_reply;
using e2e::reply_read;

const std::string redirect_302 = "HTTP/1.1 302 Moved Temporarily\r\n"
                                 "Server: Tarnwall/3.7.5\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                                 "Connection: close\r\n\r\n";
const std::string bad_gateway_502 = "HTTP/1.1 502 Bad Gateway\r\n"
                                    "Server: Tarnwall/3.7.5\r\n"
                                    "Content-Type: text/html\r\n"
                                    "Connection: close\r\n\r\n";

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string path_of(const std::string& head)
{
    size_t a = head.find(' ');
    size_t b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
}

// Lines "X-Pad-<first>: v" up to "X-Pad-<last>: v", each ended by CRLF.
std::string pad_lines(int first, int last)
{
    std::string s;
    for (int i = first; i <= last; i++)
        s += "X-Pad-" + std::to_string(i) + ": v\r\n";
    return s;
}

// What a web server got for one request: its head and the body its Content-Length named.
struct seen_request {
    std::string head, body;
};

struct HeaderLines : ::testing::Test {
    e2e::backend web;
    e2e::daemon proxy;
    std::mutex lock;
    std::vector<seen_request> seen; // every request any server connection got, in order
    std::string script;             // what start_scripted's server answers with
    std::atomic<int> closed_by_proxy{0};

    // Answers each request on a connection with "reply for <path>" until the peer closes.
    void start_echo()
    {
        start([this](backend_conn& bc) {
            for (int i = 0; i < 16; i++) {
                seen_request r;
                r.head = bc.recv_head(5000);
                if (r.head.find("\r\n\r\n") == std::string::npos)
                    return;
                std::string length = header_value(r.head, "Content-Length");
                if (!length.empty())
                    r.body = bc.recv_exact(std::strtoull(length.c_str(), nullptr, 10));
                const std::string body = "reply for " + path_of(r.head);
                {
                    std::lock_guard<std::mutex> g(lock);
                    seen.push_back(r);
                }
                if (!bc.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body))
                    return;
            }
        });
    }
    // Answers every request on a connection with the script, until the peer closes; counts the
    // connections that the proxy ended.
    void start_scripted()
    {
        start([this](backend_conn& bc) {
            for (int i = 0; i < 16; i++) {
                if (bc.recv_head(5000).find("\r\n\r\n") == std::string::npos)
                    break;
                std::string reply;
                {
                    std::lock_guard<std::mutex> g(lock);
                    reply = script;
                }
                if (!bc.send(reply))
                    break;
            }
            if (bc.wait_closed(5000))
                closed_by_proxy++;
        });
    }
    void set_script(const std::string& reply)
    {
        std::lock_guard<std::mutex> g(lock);
        script = reply;
    }
    void start(e2e::backend::handler h)
    {
        ASSERT_TRUE(web.start(std::move(h)));
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n"))
            << proxy.stderr_text();
    }
    std::vector<seen_request> requests()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    void TearDown() override
    {
        EXPECT_EQ(0, proxy.stop());
        web.stop();
    }
};

TEST_F(HeaderLines, EveryRequestLineUpTo100ReachesTheServer)
{
    start_echo();
    // The checked and framing lines stand past the 32nd, where they were once dropped.
    const std::string late = "Authorization: Basic dXNlcjpwdw==\r\nCookie: sid=35\r\n"
                             "Content-Type: text/plain\r\nHost: late.example\r\n";
    const std::string request40 = "GET /forty HTTP/1.1\r\n" + pad_lines(1, 34) + late +
                                  "Connection: keep-alive\r\nX-Last: 40\r\n\r\n";
    const std::string request100 =
        "GET /hundred HTTP/1.1\r\n" + pad_lines(1, 95) + late + "X-Last: 100\r\n\r\n";
    for (const std::string* request : {&request40, &request100}) {
        SCOPED_TRACE(path_of(*request));
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(*request));
        reply_read r = read_reply(c);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("reply for " + path_of(*request), r.body);
    }
    std::vector<seen_request> got = requests();
    ASSERT_EQ(2u, got.size());
    for (const seen_request& s : got) {
        SCOPED_TRACE(path_of(s.head));
        // Every line the client sent goes on, Host and Connection as the proxy's own.
        const std::string& sent = path_of(s.head) == "/forty" ? request40 : request100;
        std::string missing;
        for (size_t at = sent.find("\r\n") + 2, end; (end = sent.find("\r\n", at)) != at;
             at = end + 2) {
            std::string line = sent.substr(at, end - at + 2);
            if (line.rfind("Connection:", 0) != 0 && count_of(s.head, "\r\n" + line) != 1)
                missing += line;
        }
        EXPECT_EQ("", missing);
        EXPECT_EQ(1u, count_of(s.head, "\r\nConnection: Keep-Alive\r\n")) << s.head;
    }
}

TEST_F(HeaderLines, RequestOf101LinesIsRefused)
{
    start_echo();
    EXPECT_EQ(redirect_302, e2e::exchange(proxy.port, "GET / HTTP/1.1\r\nHost: a\r\n" +
                                                          pad_lines(2, 101) + "\r\n"));
    EXPECT_EQ(0, web.accepted());
}

// A length as the 40th line frames the body: a request hidden in the body is body, not a
// request of its own.
TEST_F(HeaderLines, LateLengthKeepsARequestShapedBodyABody)
{
    start_echo();
    const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\nHost: a\r\n\r\n";
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: a\r\n" + pad_lines(2, 39) +
                       "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                       smuggled));
    reply_read first = read_reply(c);
    ASSERT_TRUE(first.complete);
    EXPECT_EQ("reply for /upload", first.body);
    ASSERT_TRUE(c.send(get_request("/after")));
    reply_read second = read_reply(c);
    ASSERT_TRUE(second.complete);
    EXPECT_EQ("reply for /after", second.body);
    std::vector<seen_request> got = requests();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("/upload", path_of(got[0].head));
    EXPECT_EQ(smuggled, got[0].body);
    EXPECT_EQ("/after", path_of(got[1].head));
}

TEST_F(HeaderLines, RequestLengthListGoesOnAsOneValue)
{
    start_echo();
    const char* const framings[] = {
        "Content-Length: 3, 3\r\n",
        "Content-Length: 3\r\nContent-Length: 3\r\n",
        "Content-Length:3 ,3,  3\r\n",
    };
    for (const char* framing : framings) {
        SCOPED_TRACE(framing);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(
            c.send(std::string("POST /list HTTP/1.1\r\nHost: a\r\n") + framing + "\r\nabc"));
        ASSERT_TRUE(read_reply(c).complete);
    }
    std::vector<seen_request> got = requests();
    ASSERT_EQ(3u, got.size());
    for (const seen_request& s : got) {
        EXPECT_EQ(1u, count_of(s.head, "Content-Length")) << s.head;
        EXPECT_EQ(1u, count_of(s.head, "\r\nContent-Length: 3\r\n")) << s.head;
        EXPECT_EQ("abc", s.body);
    }
    // Differing values stay refused.
    EXPECT_EQ(redirect_302, e2e::exchange(proxy.port, "POST / HTTP/1.1\r\nHost: a\r\n"
                                                      "Content-Length: 3, 4\r\n\r\nabcd"));
    EXPECT_EQ(3u, requests().size());
}

TEST_F(HeaderLines, ReplyLengthListAndLengthPast32Bits)
{
    start_scripted();
    struct length_case {
        const char* name;
        std::string reply;
        std::string length; // the one framing header the client must get
    };
    const length_case cases[] = {
        {"list",                                                                  "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", "3"},
        {            "two lines", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc",                                                  "3"   },
        { "past 4 GiB",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n" + std::string(1000,                                                                                                                  'z'),
         "5000000000"},
    };
    for (const length_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        set_script(tc.reply);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(get_request("/")));
        std::string head = c.recv_head(5000);
        ASSERT_NE(std::string::npos, head.find("\r\n\r\n")) << head;
        EXPECT_EQ(1u, count_of(head, "ength:")) << head;
        EXPECT_EQ(tc.length, header_value(head, "Content-Length")) << head;
        EXPECT_EQ(std::string::npos, head.find("Transfer-Encoding")) << head;
        if (tc.length == "3") { // whole: the connection goes on
            EXPECT_EQ("abc", c.recv_until("abc", 3000));
            EXPECT_EQ("Keep-Alive", header_value(head, "Connection"));
        }
    }
}

TEST_F(HeaderLines, ReplyLengthListOfDifferingValuesIsRelayedRaw)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd";
    start([reply](backend_conn& bc) {
        bc.recv_head(5000);
        bc.send(reply);
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(get_request("/")));
    EXPECT_EQ(reply, c.recv_all(5000));
    EXPECT_TRUE(c.eof);
}

// Heads well past 4096 bytes and 64 lines, their framing lines last, from a server that
// keeps its connection: parsed and rewritten, and the next request uses the same connection.
TEST_F(HeaderLines, LargeReplyHeadsFromAKeptServerRelayedAtOnce)
{
    std::string long_lines; // 98 lines of 60 bytes: a head of some 6000 bytes
    for (int i = 0; i < 98; i++) {
        std::string line = "X-Long-" + std::to_string(100 + i) + ": ";
        long_lines += line + std::string(58 - line.size(), 'w') + "\r\n";
    }
    const std::string one_line = "X-One: " + std::string(6000, 'o') + "\r\n";
    struct large_case {
        const char* name;
        std::string reply;
        const std::string* lines; // relayed in one piece, as they came
        int server_connections;   // new ones for two requests; the case before left one pooled
    };
    const large_case cases[] = {
        {"98 lines, length last",
         "HTTP/1.1 200 OK\r\nServer: up/1\r\n" + long_lines + "Content-Length: 2\r\n\r\nhi",
         &long_lines,                                                                                            1},
        {"one 6000-byte line",    "HTTP/1.1 200 OK\r\n" + one_line + "Content-Length: 2\r\n\r\nhi",
         &one_line,                                                                                              0},
        {"chunked last",
         "HTTP/1.1 200 OK\r\n" + long_lines +
             "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",                              &long_lines, 0},
        {"close last",
         "HTTP/1.1 200 OK\r\n" + long_lines + "Content-Length: 2\r\nConnection: close\r\n\r\nhi",
         &long_lines,                                                                                            1},
    };
    start_scripted();
    for (const large_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        set_script(tc.reply);
        int before = web.accepted();
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        for (int round = 0; round < 2; round++) {
            ASSERT_TRUE(c.send(get_request("/" + std::to_string(round))));
            reply_read r = read_reply(c, false, 3000); // the server holds its connection for 5 s
            ASSERT_TRUE(r.complete) << r.head.size() << " head bytes";
            EXPECT_EQ("hi", r.body);
            EXPECT_EQ("Keep-Alive", header_value(r.head, "Connection"));
            if (tc.reply.find("Server:") != std::string::npos) {
                EXPECT_EQ("Tarnwall/3.7.5", header_value(r.head, "Server"));
            }
            EXPECT_NE(std::string::npos, r.head.find("\r\n" + *tc.lines)) << r.head.size();
        }
        EXPECT_EQ(before + tc.server_connections, web.accepted());
    }
}

// A head the 16 KiB head buffer cannot hold, or of more than 100 lines: 502, and the server
// connection is closed.
TEST_F(HeaderLines, OversizedReplyHeadsGet502)
{
    struct oversized_case {
        const char* name;
        std::string reply;
    };
    const oversized_case cases[] = {
        {"17000 bytes",             "HTTP/1.1 200 OK\r\nX-Big: " + std::string(17000, 'b') +
                            "\r\nContent-Length: 2\r\n\r\nhi"},
        {"17000 bytes, unfinished", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(17000, 'b')                                                        },
        {"101 lines",               "HTTP/1.1 200 OK\r\n" + pad_lines(1,              100) + "Content-Length: 2\r\n\r\nhi"                        },
    };
    start_scripted();
    int closed = 0;
    for (const oversized_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        set_script(tc.reply);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(get_request("/")));
        // Compared in full: a longer answer shows its first 300 bytes only.
        EXPECT_EQ(bad_gateway_502, c.recv_all(3000).substr(0, 300));
        EXPECT_TRUE(c.eof);
        for (int i = 0; i < 300 && closed_by_proxy == closed; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(++closed, closed_by_proxy.load());
    }
}

} // namespace
