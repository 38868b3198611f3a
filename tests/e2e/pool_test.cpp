// pool_test.cpp: the shared pool of idle server connections, end to end. Loopback web servers
// count the connections they accept: a server connection one client left serves the next
// client, the pool keeps at most upstream_idle_max, the idle time-out and the server's own
// close of an idle connection are noticed, a pooled connection that fails before any reply
// byte is replayed under the replay rule, and Host routing holds across pooled connections.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "reply_reader.hpp"

namespace
{

using clock_type = std::chrono::steady_clock;

std::string webserver_line(int port, const std::string& hosts = "")
{
    std::string line = "webserver 127.0.0.1 ";
    line.append(std::to_string(port));
    if (!hosts.empty())
        line.append(" ").append(hosts);
    line.append("\n");
    return line;
}

// Strings are built piece by piece: g++ 12 at -O3 warns falsely on "literal" + std::string.
std::string numbered(const char* prefix, int n)
{
    std::string text = prefix;
    text.append(std::to_string(n));
    return text;
}

// The labels of the single web server's per-server samples.
std::string server_labels(int port)
{
    std::string labels = "{id=\"1\",server=\"127.0.0.1:";
    labels.append(std::to_string(port)).append("\"}");
    return labels;
}

std::string reply_of(const std::string& body)
{
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: ";
    r.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return r;
}

// A keeping web server: answers every head of the connection with body, until the proxy
// closes (bounded in requests and in the wait for each).
void serve_kept(e2e::backend_conn& s, const std::string& body)
{
    for (int i = 0; i < 200; i++) {
        std::string head = s.recv_head(10000);
        if (head.find("\r\n\r\n") == std::string::npos || !s.send(reply_of(body)))
            return;
    }
}

// One request on a fresh client connection, which closes after the reply is read.
e2e::reply_read ask(int port, const std::string& request)
{
    e2e::client c;
    e2e::reply_read r;
    if (!c.connect(port) || !c.send(request))
        return r;
    return e2e::read_reply(c, false, 3000);
}

std::string get(const std::string& path, const std::string& host = "a",
                const std::string& extra = "")
{
    std::string r = "GET ";
    r.append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n").append(extra);
    return r.append("\r\n");
}

// A sample of the status listener's text metrics; -1 when it is not there.
double metric(int status_port, const std::string& key)
{
    std::string text = e2e::exchange(status_port, "GET /metrics HTTP/1.0\r\n\r\n", 3000);
    size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos)
        return -1;
    return std::atof(text.c_str() + at + key.size() + 2);
}

// Polls (bounded) until the metric reaches want; its last value.
double metric_reaches(int status_port, const std::string& key, double want, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    double v = metric(status_port, key);
    while (v != want && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        v = metric(status_port, key);
    }
    return v;
}

struct pooled_daemon {
    e2e::daemon d;
    int status_port = 0;
    bool start(const std::string& lines)
    {
        status_port = e2e::free_port();
        std::string config = lines;
        config.append("status_listen 127.0.0.1 ").append(std::to_string(status_port));
        return d.start(config + "\n");
    }
};

struct reuse_case {
    const char* name;
    const char* config;
    const char* client_extra; // header lines of each client's request
    int server_connections;   // for three clients, one after another
};

TEST(ServerPool, LaterClientsTakeTheServerConnectionAnEarlierOneLeft)
{
    const reuse_case cases[] = {
        {"kept-alive clients",               "",                      "",                      1},
        {"clients that say close",           "",                      "Connection: close\r\n", 1},
        {"no pool: a connection per client", "upstream_idle_max 0\n", "",                      3},
    };
    for (const reuse_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::backend web;
        ASSERT_TRUE(web.start([](e2e::backend_conn& s) { serve_kept(s, "w"); }));
        pooled_daemon p;
        ASSERT_TRUE(p.start(webserver_line(web.port) + tc.config)) << p.d.stderr_text();
        for (int i = 0; i < 3; i++) {
            e2e::reply_read r = ask(p.d.port, get(numbered("/", i), "a", tc.client_extra));
            ASSERT_TRUE(r.complete) << i;
            EXPECT_EQ("w", r.body);
        }
        EXPECT_EQ(tc.server_connections, web.accepted());
        if (tc.server_connections == 1) {
            std::string server = server_labels(web.port);
            EXPECT_EQ(1, metric_reaches(p.status_port, "tarnwall_pool_idle_connections" + server, 1,
                                        2000));
            EXPECT_EQ(2, metric(p.status_port, "tarnwall_pool_requests_total{result=\"hit\"}"));
            EXPECT_EQ(1, metric(p.status_port, "tarnwall_pool_requests_total{result=\"miss\"}"));
        }
        // With the pool on, the copy asks the server to keep the connection whatever the
        // client said.
        for (const std::string& bytes : web.received())
            EXPECT_EQ(std::string::npos, bytes.find("Connection: close")) << bytes;
        EXPECT_EQ(0, p.d.stop());
    }
}

// N + k exchanges that end together leave N idle connections: the oldest k are closed.
TEST(ServerPool, ExchangesEndingTogetherLeaveAtMostTheBound)
{
    constexpr int bound = 2;
    constexpr int clients = 5;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto closed = std::make_shared<std::atomic<int>>(0);
    e2e::backend web;
    ASSERT_TRUE(web.start([arrived, closed](e2e::backend_conn& s) {
        if (s.recv_head(5000).empty())
            return;
        // Every reply waits for all the requests, so the five connections are open at once.
        arrived->fetch_add(1);
        for (int waited = 0; arrived->load() < clients && waited < 5000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!s.send(reply_of("b")))
            return;
        int later = 0; // requests this connection served after the first
        for (; later < 50; later++) {
            std::string next = s.recv_head(10000);
            if (next.find("\r\n\r\n") == std::string::npos || !s.send(reply_of("again")))
                break;
        }
        if (later == 0)
            closed->fetch_add(1);
    }));
    pooled_daemon p;
    ASSERT_TRUE(p.start(webserver_line(web.port) + numbered("upstream_idle_max ", bound) + "\n"))
        << p.d.stderr_text();
    std::vector<std::unique_ptr<e2e::client>> cs;
    for (int i = 0; i < clients; i++) {
        cs.push_back(std::make_unique<e2e::client>());
        ASSERT_TRUE(cs.back()->connect(p.d.port));
        ASSERT_TRUE(cs.back()->send(get(numbered("/", i))));
    }
    for (auto& c : cs) {
        e2e::reply_read r = e2e::read_reply(*c, false, 8000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("b", r.body);
    }
    EXPECT_EQ(clients, web.accepted());
    EXPECT_EQ(clients - bound,
              metric_reaches(p.status_port, "tarnwall_pool_closes_total{reason=\"pool full\"}",
                             clients - bound, 3000));
    for (int waited = 0; closed->load() < clients - bound && waited < 3000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(clients - bound, closed->load()) << "the server saw the oldest ones closed";
    std::string server = server_labels(web.port);
    EXPECT_EQ(bound, metric(p.status_port, "tarnwall_pool_idle_connections" + server));
    // The ones left serve the next clients.
    for (int i = 0; i < bound; i++) {
        e2e::reply_read r = ask(p.d.port, get("/next"));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("again", r.body);
    }
    EXPECT_EQ(clients, web.accepted());
    cs.clear();
    EXPECT_EQ(0, p.d.stop());
}

// An idle pooled connection is closed after upstream_idle_timeout (the engine's time-outs are
// checked every few seconds), and the next request connects anew.
TEST(ServerPool, IdleTimeOutClosesThePooledConnection)
{
    auto closed_at = std::make_shared<std::atomic<int64_t>>(0);
    auto start = clock_type::now();
    e2e::backend web;
    ASSERT_TRUE(web.start([closed_at, start](e2e::backend_conn& s) {
        serve_kept(s, "t");
        closed_at->store(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                .count());
    }));
    pooled_daemon p;
    ASSERT_TRUE(p.start(webserver_line(web.port) + "upstream_idle_timeout 1\n"))
        << p.d.stderr_text();
    auto sent = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    ASSERT_TRUE(ask(p.d.port, get("/1")).complete);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0, closed_at->load()) << "still pooled half a second later";
    for (int waited = 0; closed_at->load() == 0 && waited < 9000; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(0, closed_at->load()) << "closed within the bound";
    EXPECT_GE(closed_at->load() - sent.count(), 900);
    EXPECT_EQ(1, metric(p.status_port, "tarnwall_pool_closes_total{reason=\"idle time-out\"}"));
    std::string idle_key = "tarnwall_pool_idle_connections";
    EXPECT_EQ(0, metric(p.status_port, idle_key.append(server_labels(web.port))));
    e2e::reply_read r = ask(p.d.port, get("/2"));
    ASSERT_TRUE(r.complete);
    EXPECT_EQ("t", r.body);
    EXPECT_EQ(2, web.accepted());
    EXPECT_EQ(0, p.d.stop());
}

struct server_end_case {
    const char* name;
    const char* after_reply; // what the first connection does once its reply is out
    const char* reason;      // the pool's close reason for it
};

// The web server ends an idle pooled connection (a close, a reset, or bytes no request asked
// for): the proxy notices while it is idle, and the next request goes on a fresh one.
TEST(ServerPool, ServerEndingAnIdleConnectionIsNoticed)
{
    const server_end_case cases[] = {
        {"close",       "close",                                             "server closed while idle"},
        {"reset",       "reset",                                             "server closed while idle"},
        {"stray reply", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray",
         "unexpected bytes while idle"                                                                 },
    };
    for (const server_end_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto served = std::make_shared<std::atomic<int>>(0);
        std::string after = tc.after_reply;
        e2e::backend web;
        ASSERT_TRUE(web.start([served, after](e2e::backend_conn& s) {
            if (served->fetch_add(1) > 0)
                return serve_kept(s, "fresh");
            if (s.recv_head(5000).empty() || !s.send(reply_of("first")))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (after == "reset") {
                linger l = {1, 0};
                setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            } else if (after != "close") {
                s.send(after);
                s.wait_closed(5000);
            }
            s.close();
        }));
        pooled_daemon p;
        ASSERT_TRUE(p.start(webserver_line(web.port))) << p.d.stderr_text();
        e2e::reply_read first = ask(p.d.port, get("/1"));
        ASSERT_TRUE(first.complete);
        EXPECT_EQ("first", first.body);
        std::string key = "tarnwall_pool_closes_total{reason=\"";
        key.append(tc.reason).append("\"}");
        EXPECT_EQ(1, metric_reaches(p.status_port, key, 1, 3000));
        e2e::reply_read next = ask(p.d.port, get("/2"));
        ASSERT_TRUE(next.complete);
        EXPECT_EQ(200, next.status);
        EXPECT_EQ("fresh", next.body);
        EXPECT_EQ(2, web.accepted());
        EXPECT_EQ(0, metric(p.status_port, "tarnwall_pool_requests_total{result=\"hit\"}"));
        EXPECT_EQ(0, p.d.stop());
    }
}

struct replay_case {
    const char* name;
    std::string request;   // sent by the second client
    std::string late_body; // sent after the head, a moment later
    bool replayed;
};

// The pooled connection takes the second client's request and resets it with no byte of a
// reply: the request goes once more on a fresh connection when the replay rule allows it (no
// body, or a body that came whole with the head, as for a client's own kept connection).
TEST(ServerPool, ResetOnReuseIsReplayedUnderTheReplayRule)
{
    const std::string post = "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
    const replay_case cases[] = {
        {"GET",                       get("/again"),  "",      true },
        {"POST, body with the head",  post + "a=1&b", "",      true },
        {"POST, body after the head", post,           "a=1&b", false},
    };
    for (const replay_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto served = std::make_shared<std::atomic<int>>(0);
        e2e::backend web;
        ASSERT_TRUE(web.start([served](e2e::backend_conn& s) {
            if (served->fetch_add(1) > 0)
                return serve_kept(s, "replayed");
            if (s.recv_head(5000).empty() || !s.send(reply_of("first")) ||
                s.recv_head(5000).empty())
                return;
            linger l = {1, 0}; // the close sends a reset
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            s.close();
        }));
        pooled_daemon p;
        ASSERT_TRUE(p.start(webserver_line(web.port))) << p.d.stderr_text();
        ASSERT_EQ("first", ask(p.d.port, get("/1")).body);
        e2e::client c;
        ASSERT_TRUE(c.connect(p.d.port));
        ASSERT_TRUE(c.send(tc.request));
        if (!tc.late_body.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(c.send(tc.late_body));
        }
        e2e::reply_read r = e2e::read_reply(c, false, 5000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(tc.replayed ? 200 : 503, r.status);
        if (tc.replayed) {
            EXPECT_EQ("replayed", r.body);
        }
        EXPECT_EQ(tc.replayed ? 2 : 1, web.accepted());
        EXPECT_EQ(1, metric(p.status_port, "tarnwall_pool_requests_total{result=\"hit\"}"));
        EXPECT_EQ(0, p.d.stop());
    }
}

// Requests for two sites on many client connections, some kept, some not: each server sees
// only its own host's requests, and one connection of each serves them all.
TEST(ServerPool, HostRoutingHoldsAcrossPooledConnections)
{
    e2e::backend one, two;
    ASSERT_TRUE(one.start([](e2e::backend_conn& s) { serve_kept(s, "1"); }));
    ASSERT_TRUE(two.start([](e2e::backend_conn& s) { serve_kept(s, "2"); }));
    pooled_daemon p;
    ASSERT_TRUE(p.start(webserver_line(one.port, "one.example") +
                        webserver_line(two.port, "two.example") + "enable_sessions no\n"))
        << p.d.stderr_text();
    const char* const hosts[] = {"one.example", "two.example", "two.example",
                                 "one.example", "one.example", "two.example"};
    for (int round = 0; round < 3; round++) {
        e2e::client kept;
        ASSERT_TRUE(kept.connect(p.d.port));
        for (const char* host : hosts) {
            SCOPED_TRACE(host);
            std::string want = std::string(host) == "one.example" ? "1" : "2";
            ASSERT_TRUE(kept.send(get("/k", host)));
            e2e::reply_read r = e2e::read_reply(kept, false, 3000);
            ASSERT_TRUE(r.complete);
            EXPECT_EQ(want, r.body);
            e2e::reply_read fresh = ask(p.d.port, get("/f", host, "Connection: close\r\n"));
            ASSERT_TRUE(fresh.complete);
            EXPECT_EQ(want, fresh.body);
        }
    }
    EXPECT_EQ(0, p.d.stop());
    one.stop();
    two.stop();
    EXPECT_EQ(1, one.accepted());
    EXPECT_EQ(1, two.accepted());
    for (const std::string& bytes : one.received())
        EXPECT_EQ(std::string::npos, bytes.find("Host: two.example")) << bytes;
    for (const std::string& bytes : two.received())
        EXPECT_EQ(std::string::npos, bytes.find("Host: one.example")) << bytes;
}

// A kept client connection that waits idle holds no buffer, and after a moment gives its
// record back: it still serves its next request, its close is an ordinary idle end, and a
// graceful stop ends it at once.
TEST(IdleClient, GivenBackRecordStillServesAndEnds)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& s) { serve_kept(s, "i"); }));
    pooled_daemon p;
    ASSERT_TRUE(p.start(webserver_line(web.port))) << p.d.stderr_text();
    p.d.signal(SIGUSR1); // debug lines name the record's release
    e2e::client kept[3];
    for (e2e::client& c : kept) {
        ASSERT_TRUE(c.connect(p.d.port));
        ASSERT_TRUE(c.send(get("/first")));
        ASSERT_EQ("i", e2e::read_reply(c, false, 3000).body);
    }
    // The time-outs are checked every few seconds: the release comes within about four.
    const std::string released = "Idle: the record goes back";
    size_t released_count = 0;
    for (int waited = 0; released_count < 3 && waited < 9000; waited += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string log = p.d.log();
        released_count = 0;
        for (size_t at = log.find(released); at != std::string::npos;
             at = log.find(released, at + 1))
            released_count++;
    }
    ASSERT_EQ(3u, released_count);
    EXPECT_EQ(3, metric(p.status_port, "tarnwall_idle_connections{peer=\"client\"}"));
    EXPECT_EQ(3, metric(p.status_port, "tarnwall_connections{peer=\"client\"}"));
    // The next request on a released connection.
    ASSERT_TRUE(kept[0].send(get("/second")));
    e2e::reply_read r = e2e::read_reply(kept[0], false, 3000);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ("i", r.body);
    // The client's close while released: an ordinary idle end.
    const std::string idle_end =
        "tarnwall_connection_closes_total{reason=\"client closed between requests\"}";
    double before = metric(p.status_port, idle_end);
    kept[1].close();
    EXPECT_EQ(before + 1, metric_reaches(p.status_port, idle_end, before + 1, 3000));
    // A graceful stop ends the last one at once; the daemon exits.
    p.d.signal(SIGQUIT);
    EXPECT_TRUE(kept[2].wait_closed(2000));
    EXPECT_EQ(0, e2e::wait_exit(p.d.pid, 5000));
}

} // namespace
