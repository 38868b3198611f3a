// Web-server mode end to end: what the server receives, how its reply head reaches the client,
// and what a failing server leads to. Every backend is a scripted one on 127.0.0.1.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.hpp"

namespace
{

const std::string block_reply = "HTTP/1.1 302 Moved Temporarily\r\n"
                                "Server: Tarnwall/3.7.5\r\n"
                                "Content-Type: text/html\r\n"
                                "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                                "Connection: close\r\n\r\n";
const std::string unavailable_reply = "HTTP/1.1 503 Service Unavailable\r\n"
                                      "Server: Tarnwall/3.7.5\r\n"
                                      "Content-Type: text/html\r\n"
                                      "Connection: close\r\n\r\n";

// Reads until n bytes have come, the peer closed, or the time is up. A kept client connection
// is not closed by the proxy, so exact replies are read by their length.
std::string read_upto(e2e::client& c, size_t n, int timeout_ms = 3000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    out.swap(c.pending);
    while (out.size() < n && !c.eof) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p = {c.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[16384];
        ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            c.eof = true;
            break;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

// Sends one request to a fresh client connection and returns the first n bytes of the
// answer. closed: whether the proxy then closed (checked only when asked, since a kept
// connection stays open); extra bytes after the n are reported as part of the answer.
std::string ask(int port, const std::string& request, size_t n, bool* closed = nullptr)
{
    e2e::client c;
    if (!c.connect(port) || !c.send(request))
        return "<no connection>";
    std::string got = read_upto(c, n);
    if (closed != nullptr) {
        *closed = c.wait_closed(1500);
        got += c.pending;
    }
    return got;
}

// One request on a fresh connection; the reply head and the body its Content-Length names.
std::string fetch(int port, const std::string& request)
{
    e2e::client c;
    if (!c.connect(port) || !c.send(request))
        return "<no connection>";
    std::string head = c.recv_head(3000);
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return head + read_upto(c, length);
}

// Debug lines switched on by SIGUSR1; the signal is delivered before the next request runs.
void debug_on(e2e::daemon& d)
{
    d.signal(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// The log is written by the daemon as it goes; wait (bounded) for a line to show.
std::string log_with(e2e::daemon& d, const std::string& needle)
{
    d.log_shows(needle);
    return d.log();
}

std::string webserver_line(int port, const std::string& hosts = "")
{
    return "webserver 127.0.0.1 " + std::to_string(port) + (hosts.empty() ? "" : " " + hosts) +
           "\n";
}

TEST(UpstreamRequest, ServerSeesRewrittenHeadWithFirstBodyBytes)
{
    e2e::backend b;
    ASSERT_TRUE(b.start([](e2e::backend_conn& s) {
        s.recv_head();
        s.recv_exact(7);
        s.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(b.port)));
    std::string got =
        fetch(d.port, "POST /f?x=1 HTTP/1.0\r\nHost: shop.example\r\nContent-Length: 7\r\n"
                      "X-A:  b\r\n\r\na=1&b=2");
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    EXPECT_EQ("ok", got.substr(got.size() - 2));
    b.stop();
    ASSERT_EQ(1u, b.received().size());
    EXPECT_EQ("POST /f?x=1 HTTP/1.0\r\nContent-Length: 7\r\nX-A: b\r\nConnection: close\r\n"
              "Host: shop.example\r\nX-Forwarded-For: 127.0.0.1\r\n\r\na=1&b=2",
              b.received()[0]);
}

TEST(UpstreamRequest, FirstBodyBytesRefusedBeforeTheServerGetsAByte)
{
    e2e::backend b;
    ASSERT_TRUE(b.start([](e2e::backend_conn& s) { s.wait_closed(3000); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(b.port)));
    bool closed = false;
    std::string got = ask(d.port,
                          "POST /login HTTP/1.0\r\nHost: a\r\nContent-Length: 13\r\n\r\n"
                          "q=1' or 1=1--",
                          block_reply.size(), &closed);
    EXPECT_EQ(block_reply, got);
    EXPECT_TRUE(closed);
    // The connect completes in the listen queue; the backend's own accept may come later.
    for (int i = 0; i < 200 && b.accepted() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.stop();
    ASSERT_EQ(1, b.accepted()); // connected, then closed unused
    EXPECT_EQ("", b.received()[0]);
    EXPECT_TRUE(d.log_shows("Post SQL Attack")) << d.log();
}

struct reply_case {
    const char* name;
    const char* config; // extra lines
    std::string request;
    std::string server_sends; // then the server closes
    std::string client_gets;  // exactly
    bool client_closed;       // the proxy closes the client connection after it
};

const std::string pad600(560, 'p');
const std::string pad6000(6000, 'q');
// Many lines, then one without a colon that fails the head.
std::string many_headers()
{
    std::string h;
    for (int i = 0; i < 63; i++)
        h += "X-H: v\r\n";
    return h + "X-H v\r\n";
}

const std::string get10 = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";
const std::string get11 = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

TEST(UpstreamReplyHead, ReachesTheClientAsExpected)
{
    const reply_case cases[] = {
        {"head rewritten",                      "",                      get10,
         "HTTP/1.0 200 OK\r\nServer: upstream/1.0\r\nContent-Length: 2\r\n\r\nhi",                                      "HTTP/1.1 200 OK\r\nServer: Tarnwall/3.7.5\r\nContent-Length: 2\r\nConnection: Close\r\n"
         "\r\nhi",                                                                                                             false},
        {"600-byte head moved once",            "",                      get10,
         "HTTP/1.1 200 OK\r\nX-Pad: " + pad600 + "\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 200 OK\r\nX-Pad: " + pad600 +
             "\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nhi",                                                                                                                                             false},
        {"head cut short at 6000, relayed raw", "",                      get10, "HTTP/1.1 200 OK\r\nX-Pad: " + pad6000,
         "HTTP/1.1 200 OK\r\nX-Pad: " + pad6000,                                                                                                                                                                 true },
        {"half a status line",                  "",                      get10, "HTTP/1.1 20",                          "HTTP/1.1 20",                                                                           true },
        {"closed at once",                      "",                      get10, "",                                     unavailable_reply,                                                                       true },
 // The parser read the Content-Length before a later header line failed the head:
  // that length must not cut the raw relay short.
        {"unparsable with a length",            "",                      get10,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + many_headers() + "\r\nabcdefgh",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + many_headers() + "\r\nabcdefgh",                                                                                                                           true },
        {"500 replaced",                        "",                      get10,
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx",                                            block_reply,                                                                             true },
        {"500 relayed",                         "enable_sec_error no\n", get10,
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx",                                            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\nConnection: Close\r\n\r\nx",
         false                                                                                                                                                                                                        },
        {"103 passed to HTTP/1.1",              "",                      get11,
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",                                                              "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nhi",                                                                        false},
        {"103 dropped for HTTP/1.0",            "",                      get10,
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",                                                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nhi",                   false},
        {"101 relayed raw",                     "",                      get11,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nstream-bytes",                                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nstream-bytes",                    true },
    };
    for (const reply_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::backend b;
        std::string script = tc.server_sends;
        ASSERT_TRUE(b.start([script](e2e::backend_conn& s) {
            s.recv_head();
            if (!script.empty())
                s.send(script);
        }));
        e2e::daemon d;
        ASSERT_TRUE(d.start(webserver_line(b.port) + tc.config));
        bool closed = false;
        std::string got =
            ask(d.port, tc.request, tc.client_gets.size(), tc.client_closed ? &closed : nullptr);
        EXPECT_EQ(tc.client_gets, got);
        if (tc.client_closed) {
            EXPECT_TRUE(closed);
        }
        b.stop();
    }
}

// HEAD, 204 and 304 end with their head: the next request follows on the same connections.
TEST(UpstreamReplyHead, BodilessRepliesKeepBothConnections)
{
    struct bodiless_case {
        const char* request_line;
        const char* reply;
    };
    const bodiless_case cases[] = {
        {"HEAD /h HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"       },
        {"GET /n HTTP/1.1",  "HTTP/1.1 204 No Content\r\n\r\n"                      },
        {"GET /m HTTP/1.1",  "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"     },
        {"HEAD /c HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    e2e::backend b;
    ASSERT_TRUE(b.start([&cases](e2e::backend_conn& s) {
        for (const bodiless_case& tc : cases)
            if (s.recv_head(3000).empty() || !s.send(tc.reply))
                return;
        s.wait_closed(3000);
    }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(b.port)));
    e2e::client c;
    ASSERT_TRUE(c.connect(d.port));
    for (const bodiless_case& tc : cases) {
        SCOPED_TRACE(tc.request_line);
        ASSERT_TRUE(c.send(std::string(tc.request_line) + "\r\nHost: a\r\n\r\n"));
        auto start = std::chrono::steady_clock::now();
        std::string head = c.recv_head(3000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_NE(std::string::npos, head.find("\r\n\r\n")) << head;
        std::string status(tc.reply, std::string(tc.reply).find("\r\n"));
        EXPECT_EQ(0u, head.rfind(status, 0)) << head;
        // No chunked coding of our own on a reply that has no body.
        std::string own_te = std::string(tc.reply).find("chunked") == std::string::npos
                                 ? "Transfer-Encoding"
                                 : "\r\n\r\n0";
        EXPECT_EQ(std::string::npos, head.find(own_te)) << head;
        EXPECT_TRUE(c.pending.empty());
    }
    c.close();
    b.stop();
    EXPECT_EQ(1, b.accepted()); // one server connection carried all four
}

TEST(UpstreamOutcome, RetryOnTheOtherServerMarksTheFailedOneDown)
{
    int dead = e2e::free_port();
    e2e::backend live;
    ASSERT_TRUE(live.start([](e2e::backend_conn& s) {
        s.recv_head();
        s.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(dead) + webserver_line(live.port)));
    debug_on(d);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        std::string got = fetch(d.port, get10);
        EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    }
    live.stop();
    EXPECT_EQ(4, live.accepted());
    // Tried once: marked down, it is not chosen again before a health check finds it up.
    std::string text = log_with(d, "Connecting to server 127.0.0.1:" + std::to_string(live.port));
    EXPECT_EQ(1u, count_of(text, "Connecting to server 127.0.0.1:" + std::to_string(dead) + "\n"))
        << text;
}

TEST(UpstreamOutcome, BothServersRefusingGive503AfterOneRetry)
{
    int dead1 = e2e::free_port();
    int dead2 = e2e::free_port();
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(dead1) + webserver_line(dead2)));
    debug_on(d);
    bool closed = false;
    EXPECT_EQ(unavailable_reply, ask(d.port, get10, unavailable_reply.size(), &closed));
    EXPECT_TRUE(closed);
    std::string text = log_with(d, "Wrote error reply");
    EXPECT_EQ(2u, count_of(text, "Connecting to server")) << text;
    EXPECT_EQ(1u, count_of(text, "Connecting to server 127.0.0.1:" + std::to_string(dead1) + "\n"));
    EXPECT_EQ(1u, count_of(text, "Connecting to server 127.0.0.1:" + std::to_string(dead2) + "\n"));
}

TEST(UpstreamOutcome, OneServerRefusingGives503WithoutRetry)
{
    int dead = e2e::free_port();
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(dead)));
    debug_on(d);
    for (int i = 0; i < 2; i++) { // a second request still tries it: it is not marked down
        bool closed = false;
        EXPECT_EQ(unavailable_reply, ask(d.port, get10, unavailable_reply.size(), &closed));
        EXPECT_TRUE(closed);
    }
    std::string text = log_with(d, "Wrote error reply");
    EXPECT_EQ(2u, count_of(text, "Connecting to server 127.0.0.1:" + std::to_string(dead) + "\n"))
        << text;
}

// Two live servers that each say who they are.
struct two_servers {
    e2e::backend b[2];
    bool start()
    {
        for (int i = 0; i < 2; i++) {
            std::string body = std::to_string(i + 1);
            if (!b[i].start([body](e2e::backend_conn& s) {
                    s.recv_head();
                    s.send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n" + body);
                }))
                return false;
        }
        return true;
    }
};

TEST(UpstreamRouting, StickySessionCookieWrittenOnlyWhenTheServerChanges)
{
    two_servers s;
    ASSERT_TRUE(s.start());
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(s.b[0].port) + webserver_line(s.b[1].port)));
    struct sticky_case {
        const char* cookie; // "" for none
        const char* served_by;
        bool set_cookie;
    };
    const sticky_case cases[] = {
        {"tarnwall=2",      "2", false},
        {"tarnwall=1",      "1", false},
        {"a=b; tarnwall=2", "2", false},
        {"tarnwall=9",      "",  true }, // no such server: the balancer chooses and the cookie follows
        {"",                "",  true },
    };
    for (const sticky_case& tc : cases) {
        SCOPED_TRACE(tc.cookie);
        std::string req = "GET / HTTP/1.0\r\nHost: a\r\n";
        if (*tc.cookie)
            req += std::string("Cookie: ") + tc.cookie + "\r\n";
        std::string got = fetch(d.port, req + "\r\n");
        ASSERT_NE(std::string::npos, got.find("\r\n\r\n")) << got;
        std::string body = got.substr(got.size() - 1);
        if (*tc.served_by) {
            EXPECT_EQ(tc.served_by, body);
        }
        size_t at = got.find("Set-Cookie: tarnwall=");
        EXPECT_EQ(tc.set_cookie, at != std::string::npos) << got;
        if (tc.set_cookie && at != std::string::npos) {
            EXPECT_EQ("Set-Cookie: tarnwall=" + body + "; path=/\r\n", got.substr(at, 32));
        }
    }
}

TEST(UpstreamRouting, HostNameChoosesItsServer)
{
    two_servers s;
    ASSERT_TRUE(s.start());
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(s.b[0].port, "one.example") +
                        webserver_line(s.b[1].port, "two.example") + "enable_sessions no\n"));
    const char* const table[][2] = {
        {"two.example", "2"},
        {"one.example", "1"},
        {"two.example", "2"},
        {"one.example", "1"}
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row[0]);
        std::string got =
            fetch(d.port, std::string("GET / HTTP/1.0\r\nHost: ") + row[0] + "\r\n\r\n");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(row[1], got.substr(got.size() - 1));
    }
}

} // namespace
