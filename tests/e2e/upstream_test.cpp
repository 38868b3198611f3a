// Web-server mode end to end: what the server receives, how its reply head reaches the client,
// and what a failing server leads to. Every backend is a scripted one on 127.0.0.1.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
            if (s.recv_head(10000).empty() || !s.send(tc.reply))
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
        std::string head = c.recv_head(10000);
        // A head held back for a body would come when the server gives up its wait, at 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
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

// Two kept-alive servers that each say who they are, in every reply of a connection.
struct two_kept_servers {
    e2e::backend b[2];
    bool start()
    {
        for (int i = 0; i < 2; i++) {
            std::string body = std::to_string(i + 1);
            if (!b[i].start([body](e2e::backend_conn& s) {
                    while (!s.recv_head(3000).empty())
                        if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + body))
                            return;
                }))
                return false;
        }
        return true;
    }
};

struct routed_request {
    const char* host;
    const char* cookie; // "" for none
    const char* served_by;
};

// The requests one after another on one kept client connection; the server each reply
// names. A front proxy multiplexing sites sends requests for any of them on any connection.
std::vector<std::string> route_on_one_connection(int port, const std::vector<routed_request>& rs)
{
    std::vector<std::string> served;
    e2e::client c;
    if (!c.connect(port))
        return served;
    for (const routed_request& r : rs) {
        std::string req = std::string("GET / HTTP/1.1\r\nHost: ") + r.host + "\r\n";
        if (*r.cookie)
            req += std::string("Cookie: ") + r.cookie + "\r\n";
        if (!c.send(req + "\r\n"))
            break;
        std::string head = c.recv_head(3000);
        std::string body = read_upto(c, 1);
        if (head.find("\r\n\r\n") == std::string::npos || body.size() != 1)
            break;
        served.push_back(body);
    }
    return served;
}

TEST(UpstreamRouting, EveryRequestOnAKeptConnectionReachesItsHostsServer)
{
    two_kept_servers s;
    ASSERT_TRUE(s.start());
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(s.b[0].port, "one.example") +
                        webserver_line(s.b[1].port, "two.example") + "enable_sessions no\n"));
    const std::vector<routed_request> rs = {
        {"one.example", "", "1"},
        {"two.example", "", "2"},
        {"two.example", "", "2"},
        {"one.example", "", "1"},
        {"two.example", "", "2"},
    };
    std::vector<std::string> served = route_on_one_connection(d.port, rs);
    ASSERT_EQ(rs.size(), served.size());
    for (size_t i = 0; i < rs.size(); i++)
        EXPECT_EQ(rs[i].served_by, served[i]) << i << " " << rs[i].host;
    s.b[0].stop();
    s.b[1].stop();
    const char* const own[] = {"Host: one.example", "Host: two.example"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(own[i]);
        for (const std::string& bytes : s.b[i].received())
            EXPECT_EQ(std::string::npos, bytes.find(own[1 - i])) << bytes;
    }
    // Each server's connection waits in its pool while the other serves: one each.
    EXPECT_EQ(1, s.b[0].accepted());
    EXPECT_EQ(1, s.b[1].accepted());
}

TEST(UpstreamRouting, SessionCookieRoutesEveryRequestAndAKeptServerServesTheRest)
{
    two_kept_servers s;
    ASSERT_TRUE(s.start());
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(s.b[0].port) + webserver_line(s.b[1].port)));
    const std::vector<routed_request> rs = {
        {"a", "tarnwall=2", "2"},
        {"a", "tarnwall=1", "1"},
        {"a", "tarnwall=2", "2"},
        {"a", "",           "2"}, // no cookie: the server of the request before serves it
        {"a", "tarnwall=9", "2"}, // no such server: likewise
    };
    std::vector<std::string> served = route_on_one_connection(d.port, rs);
    ASSERT_EQ(rs.size(), served.size());
    for (size_t i = 0; i < rs.size(); i++)
        EXPECT_EQ(rs[i].served_by, served[i]) << i << " " << rs[i].cookie;
    s.b[0].stop();
    s.b[1].stop();
    EXPECT_EQ(1, s.b[0].accepted());
    EXPECT_EQ(1, s.b[1].accepted()); // its pooled connection served its turns again
}

// The server closes a kept connection just after reading the next request, with no byte of
// a reply: the request is sent once more on a new connection when it can be sent whole.
struct replay_case {
    const char* name;
    std::string request;   // the second request on the client connection
    std::string late_body; // sent by the client after the head, a moment later
    const char* first_end; // what the kept connection does after reading it: "close", "reset",
                           // or an interim reply and then a close
    bool fresh_closes;     // the new connection closes the same way, without a reply
    bool replayed;
};

void end_connection(e2e::backend_conn& s, const std::string& how)
{
    if (how == "reset") {
        linger l = {1, 0}; // the close sends a reset
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (how != "close") {
        s.send(how);
    }
    s.close();
}

TEST(UpstreamOutcome, KeptConnectionClosedBeforeTheReplyIsReplayedOnce)
{
    const std::string reply1 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n"
                               "\r\nr1";
    const std::string reply2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n"
                               "\r\nr2";
    const std::string get = "GET /two HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string post = "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
    const replay_case cases[] = {
        {"closed",                    get,            "",      "close",       false, true },
        {"reset",                     get,            "",      "reset",       false, true },
        {"body came with the head",   post + "a=1&b", "",      "close",       false, true },
        {"body came later",           post,           "a=1&b", "close",       false, false},
        {"new connection closes too", get,            "",      "close",       true,  true },
        {"after an interim reply",    get,            "",      early.c_str(), false, false},
    };
    for (const replay_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto served = std::make_shared<std::atomic<int>>(0);
        std::string first_end = tc.first_end;
        bool fresh_closes = tc.fresh_closes;
        e2e::backend b;
        ASSERT_TRUE(b.start([=](e2e::backend_conn& s) {
            auto read_request = [&s] {
                std::string head = s.recv_head(3000);
                size_t at = head.find("Content-Length: ");
                if (at != std::string::npos)
                    s.recv_exact(std::stoul(head.substr(at + 16)), 3000);
                return !head.empty();
            };
            if (served->fetch_add(1) == 0) {
                if (!read_request() || !s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr1") ||
                    !read_request())
                    return;
                return end_connection(s, first_end);
            }
            if (!read_request())
                return;
            if (fresh_closes)
                return end_connection(s, "close");
            s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr2");
            s.wait_closed(3000);
        }));
        e2e::daemon d;
        ASSERT_TRUE(d.start(webserver_line(b.port)));
        e2e::client c;
        ASSERT_TRUE(c.connect(d.port));
        ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_EQ(reply1, read_upto(c, reply1.size()));
        ASSERT_TRUE(c.send(tc.request));
        if (!tc.late_body.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(c.send(tc.late_body));
        }
        std::string expected = tc.replayed && !tc.fresh_closes ? reply2 : unavailable_reply;
        if (std::string(tc.first_end).rfind("HTTP/", 0) == 0)
            expected = tc.first_end + expected;
        EXPECT_EQ(expected, read_upto(c, expected.size()));
        c.close();
        b.stop();
        ASSERT_EQ(tc.replayed ? 2 : 1, b.accepted());
        if (tc.replayed) {
            // The new connection got the very bytes the kept one got after the first request.
            std::vector<std::string> got = b.received();
            size_t second = got[0].find(tc.request.substr(0, 10), 1);
            ASSERT_NE(std::string::npos, second) << got[0];
            EXPECT_EQ(got[0].substr(second), got[1]);
        }
    }
}

} // namespace
