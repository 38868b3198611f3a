// health_check end to end: the daemon probes scripted web servers on 127.0.0.1, marks them
// down after FALL failed probes and up after RISE good ones, writes each event to the log,
// and routes requests by the marks (to the other server, or a 503 when the only one is down).
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e.hpp"

namespace
{

const std::string unavailable_head = "HTTP/1.1 503 Service Unavailable\r\n";

// Polls (bounded) until counter reaches n.
bool wait_for(const std::atomic<int>& counter, int n, int timeout_ms = 8000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (counter.load() < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The body of a one-byte reply ("A", "B"), or the head of any other answer.
std::string body_of(int port)
{
    std::string reply = e2e::exchange(port, "GET / HTTP/1.0\r\nHost: a\r\n\r\n", 3000);
    size_t end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos)
        return reply.substr(0, reply.find("\r\n") + 2);
    return reply.substr(end + 4);
}

// A web server whose health path answers with a status the test sets, and whose other paths
// answer with one byte that names it. It counts the probes by the status they got.
struct probed_server {
    e2e::backend backend;
    std::atomic<int> health_status{200};
    std::atomic<int> probes_ok{0};
    std::atomic<int> probes_failed{0};
    std::atomic<int> requests{0};
    std::mutex lock;
    std::string first_probe; // its whole head

    bool start(char name)
    {
        return backend.start([this, name](e2e::backend_conn& s) {
            std::string head = s.recv_head();
            if (head.rfind("GET /health ", 0) != 0) {
                requests++;
                s.send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n" + std::string(1, name));
                return;
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                if (first_probe.empty())
                    first_probe = head;
            }
            int status = health_status.load();
            s.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n");
            (status == 200 ? probes_ok : probes_failed)++;
        });
    }
    std::string line() const
    {
        return "webserver 127.0.0.1 " + std::to_string(backend.port) + "\n";
    }
    std::string name() const
    {
        return "Webserver 127.0.0.1:" + std::to_string(backend.port);
    }
};

TEST(HealthCheck, HttpProbesMarkAServerDownAfterFallAndUpAfterRise)
{
    probed_server a, b;
    ASSERT_TRUE(a.start('A'));
    ASSERT_TRUE(b.start('B'));
    e2e::daemon d;
    ASSERT_TRUE(d.start(a.line() + b.line() + "health_check 1 2 2 /health 200\n"));

    ASSERT_TRUE(wait_for(a.probes_ok, 2)) << "servers that are up are probed too";
    {
        std::lock_guard<std::mutex> guard(a.lock);
        EXPECT_EQ("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.backend.port) +
                      "\r\nConnection: close\r\n\r\n",
                  a.first_probe);
    }

    a.health_status = 500;
    ASSERT_TRUE(wait_for(a.probes_failed, 1));
    // The next probe is a second away: one failure must not have marked it.
    EXPECT_EQ(std::string::npos, d.log().find(a.name() + " is down")) << d.log();
    std::string down = a.name() + " is down: 2 failed health probes, the last: status 500, not 200";
    ASSERT_TRUE(d.log_shows(down, 8000)) << d.log();
    EXPECT_GE(a.probes_failed.load(), 2);
    int before = a.requests.load();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ("B", body_of(d.port)) << i;
    EXPECT_EQ(before, a.requests.load()) << "no request goes to a server marked down";

    int ok_before = a.probes_ok.load();
    a.health_status = 200;
    ASSERT_TRUE(wait_for(a.probes_ok, ok_before + 1));
    EXPECT_EQ(std::string::npos, d.log().find(a.name() + " is up")) << d.log();
    ASSERT_TRUE(d.log_shows(a.name() + " is up: 2 good health probes", 8000)) << d.log();
    // Its last use is the oldest, so the next request is its.
    EXPECT_EQ("A", body_of(d.port));

    std::string log = d.log();
    EXPECT_EQ(std::string::npos, log.find(b.name() + " is down")) << log;
    EXPECT_EQ(0, d.stop());
    a.backend.stop();
    b.backend.stop();
}

TEST(HealthCheck, SingleServerConnectProbesGiveA503AtOnceWhileDown)
{
    e2e::backend first;
    auto answer = [](e2e::backend_conn& s) {
        s.recv_head();
        s.send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nA");
    };
    ASSERT_TRUE(first.start(answer));
    int port = first.port;
    std::string name = "Webserver 127.0.0.1:" + std::to_string(port);
    e2e::daemon d;
    ASSERT_TRUE(d.start("webserver 127.0.0.1 " + std::to_string(port) + "\nhealth_check 1 2 2\n"));
    EXPECT_EQ("A", body_of(d.port));

    first.stop(); // connects are refused from here on
    ASSERT_TRUE(d.log_shows(
        name + " is down: 2 failed health probes, the last: connect: Connection refused", 8000))
        << d.log();
    EXPECT_EQ(unavailable_head, body_of(d.port));

    e2e::backend again;
    ASSERT_TRUE(again.start_on(port, answer));
    ASSERT_TRUE(d.log_shows(name + " is up: 2 good health probes", 8000)) << d.log();
    EXPECT_EQ("A", body_of(d.port));
    EXPECT_GE(again.accepted(), 3); // two probes and the request
    EXPECT_EQ(0, d.stop());
    again.stop();
}

// A single server that accepts but fails its HTTP probe is not asked: the 503 comes at once.
TEST(HealthCheck, SingleServerMarkedDownIsNotAsked)
{
    probed_server a;
    a.health_status = 503;
    ASSERT_TRUE(a.start('A'));
    e2e::daemon d;
    ASSERT_TRUE(d.start(a.line() + "health_check 1 1 1 /health 200\n"));
    ASSERT_TRUE(d.log_shows(a.name() + " is down: 1 failed health probes, the last: status 503, "
                                       "not 200",
                            8000))
        << d.log();
    EXPECT_EQ(unavailable_head, body_of(d.port));
    EXPECT_EQ(0, a.requests.load());
    a.health_status = 200;
    ASSERT_TRUE(d.log_shows(a.name() + " is up: 1 good health probes", 8000)) << d.log();
    EXPECT_EQ("A", body_of(d.port));
    EXPECT_EQ(0, d.stop());
    a.backend.stop();
}

// The block redirect that replaces a server's 500 is always logged, debug mode or not.
TEST(HealthCheck, ReplacedServerErrorIsLogged)
{
    e2e::backend b;
    ASSERT_TRUE(b.start([](e2e::backend_conn& s) {
        s.recv_head();
        s.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx");
    }));
    e2e::daemon d;
    ASSERT_TRUE(d.start("webserver 127.0.0.1 " + std::to_string(b.port) + "\n"));
    std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\nHost: a\r\n\r\n", 3000);
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 302 ", 0)) << reply;
    EXPECT_TRUE(d.log_shows("Webserver 127.0.0.1:" + std::to_string(b.port) +
                            " answered 500: replaced by the block redirect"))
        << d.log();
    EXPECT_EQ(0, d.stop());
    b.stop();
}

} // namespace
