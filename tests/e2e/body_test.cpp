// body_test.cpp: the request body relay of the real daemon: bodies forwarded intact in pieces,
// the body check on a later piece, a request pipelined behind a body, the client's end of
// stream, pieces passed on as they come, and Expect: 100-continue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
using e2e::plain_bytes;
using e2e::read_reply;
using e2e::reply_read;

std::string post_head(size_t length, const std::string& extra = "")
{
    return "POST /form HTTP/1.1\r\nHost: test.local\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
}

std::string length_reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The web server: every request's body (by Content-Length) is recorded and answered with
// "got <n>", until the peer closes.
struct recorder {
    std::mutex lock;
    std::vector<std::string> bodies;
    std::vector<std::string> paths;

    void serve(backend_conn& bc)
    {
        for (int i = 0; i < 64; i++) {
            std::string head = bc.recv_head(10000);
            if (head.find("\r\n\r\n") == std::string::npos)
                return;
            std::string cl = e2e::header_value(head, "Content-Length");
            size_t n = cl.empty() ? 0 : std::stoul(cl);
            std::string body = bc.recv_exact(n, 10000);
            {
                std::lock_guard<std::mutex> g(lock);
                bodies.push_back(body);
                paths.push_back(head.substr(0, head.find("\r\n")));
            }
            if (body.size() < n || !bc.send(length_reply("got " + std::to_string(body.size()))))
                return;
        }
    }
};

struct Body : ::testing::Test {
    e2e::backend web;
    e2e::daemon proxy;
    recorder rec;

    void start(e2e::backend::handler h, const std::string& extra = "")
    {
        ASSERT_TRUE(web.start(std::move(h)));
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + extra))
            << proxy.stderr_text();
    }
    void start_recorder()
    {
        start([this](backend_conn& bc) { rec.serve(bc); });
    }
    void TearDown() override
    {
        EXPECT_EQ(0, proxy.stop());
        web.stop();
    }
};

TEST_F(Body, ForwardedIntactInPiecesOnAKeptConnection)
{
    start_recorder();
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    const size_t sizes[] = {1, 1000, 1023, 5000, size_t{1} << 20};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string body = plain_bytes(n, static_cast<unsigned>(n));
        ASSERT_TRUE(c.send(post_head(n)));
        pause_ms(20); // the body comes after the head, so it is read piece by piece
        ASSERT_TRUE(c.send(body));
        reply_read r = read_reply(c, false, 10000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("got " + std::to_string(n), r.body);
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_FALSE(rec.bodies.empty());
        EXPECT_TRUE(rec.bodies.back() == body);
    }
    EXPECT_EQ(1, web.accepted());
}

// Body bytes go to the server as they come: a client that sends part of its body and then
// waits (a slow upload, a stream) is not held back until a piece fills.
// Past the part held for checking, what the client sends goes on while it pauses: pieces of
// at least 1 KiB at once, the last one however short.
TEST_F(Body, PartsReachTheServerWhileTheClientPauses)
{
    const std::string body = plain_bytes(4000, 11);
    const size_t parts[] = {1500, 3000, 4000}; // where each send ends
    std::atomic<size_t> server_has{0};
    start(
        [&](backend_conn& bc) {
            std::string head = bc.recv_head();
            std::string got;
            for (int i = 0; i < 200 && got.size() < body.size(); i++) {
                std::string more = bc.recv_some(3000);
                if (more.empty())
                    break;
                got += more;
                server_has = got.size();
            }
            bc.send(length_reply("got " + std::to_string(got.size())));
        },
        "body_check_limit 1024\n");
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(post_head(body.size())));
    size_t sent = 0;
    for (size_t end : parts) {
        SCOPED_TRACE(end);
        pause_ms(50); // each part comes in a read of its own
        ASSERT_TRUE(c.send(body.substr(sent, end - sent)));
        sent = end;
        for (int i = 0; i < 200 && server_has.load() < sent; i++)
            pause_ms(10);
        EXPECT_EQ(sent, server_has.load()) << "the part did not go on while the client waited";
    }
    EXPECT_EQ("got 4000", read_reply(c).body);
    web.stop(); // the handler uses this test's locals
}

TEST_F(Body, AttackInALaterPieceIsRefusedAfterEarlierPiecesWereSent)
{
    std::atomic<size_t> received{0};
    std::atomic<bool> closed{false};
    start([&](backend_conn& bc) {
        std::string head = bc.recv_head();
        std::string got;
        for (int i = 0; i < 200; i++) {
            std::string more = bc.recv_some(3000);
            if (more.empty())
                break;
            got += more;
        }
        received = got.size();
        closed = bc.eof;
    });
    // A body above body_check_limit (65536 by default) goes in pieces: the attack lies well
    // past the first piece.
    std::string attack = "x=1' or 1=1-- ";
    std::string body = plain_bytes(150000) + attack + plain_bytes(3000, 9);
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(post_head(body.size())));
    pause_ms(20);
    ASSERT_TRUE(c.send(body));
    std::string reply = c.recv_all(5000);
    EXPECT_EQ(0u, reply.find("HTTP/1.1 302 Moved Temporarily\r\n")) << reply;
    EXPECT_TRUE(c.eof);
    web.stop();
    EXPECT_GE(received.load(), 65536u); // the earlier pieces reached the server
    EXPECT_LT(received.load(), body.size());
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(proxy.log_shows("Post SQL Attack:")) << proxy.log();
}

TEST_F(Body, RequestPipelinedBehindASlowBodyIsItsOwnRequest)
{
    start_recorder();
    const std::string next = "GET /next HTTP/1.1\r\nHost: test.local\r\n\r\n";
    // The body after the head, whole with the next request behind it, or in two sends.
    const std::vector<std::string> splits[] = {
        {"0123456789" + next},
        { "01234",     "56789" + next}
    };
    for (const std::vector<std::string>& sends : splits) {
        SCOPED_TRACE(sends.size());
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(post_head(10)));
        for (const std::string& part : sends) {
            pause_ms(50);
            ASSERT_TRUE(c.send(part));
        }
        reply_read first = read_reply(c);
        reply_read second = read_reply(c);
        EXPECT_EQ("got 10", first.body);
        EXPECT_EQ("got 0", second.body);
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_LE(2u, rec.bodies.size());
        EXPECT_EQ("0123456789", rec.bodies[rec.bodies.size() - 2]);
        EXPECT_EQ("GET /next HTTP/1.1", rec.paths.back());
    }
}

struct eof_case {
    const char* name;
    size_t sent; // body bytes sent (of 10) before the client's end of stream
    bool answered;
};

TEST_F(Body, ClientEndOfStreamDuringTheBody)
{
    start_recorder();
    const eof_case cases[] = {
        {"whole body, then end",    10, true },
        {"half the body, then end", 5,  false},
    };
    for (const eof_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(post_head(10)));
        pause_ms(50);
        ASSERT_TRUE(c.send(std::string("0123456789").substr(0, tc.sent)));
        c.shutdown_write();
        std::string reply = c.recv_all(3000);
        EXPECT_TRUE(c.eof); // closed after the reply, or at once
        EXPECT_EQ(tc.answered, reply.find("got 10") != std::string::npos) << reply;
        if (!tc.answered) {
            EXPECT_EQ("", reply);
        }
    }
}

struct continue_case {
    const char* name;
    std::function<void(backend_conn&)> answer; // what the server sends before the body
    std::string interim;                       // what the client sees first; "" for none
};

TEST_F(Body, ExpectContinueInterimReplies)
{
    const continue_case cases[] = {
        {"100 at once",       [](backend_conn& bc) { bc.send("HTTP/1.1 100 Continue\r\n\r\n"); },
         "HTTP/1.1 100 Continue\r\n\r\n"                                                                                         },
        {"100 in two pieces",
         [](backend_conn& bc) {
             bc.send("HTTP/1.1 100 Con");
             pause_ms(300);
             bc.send("tinue\r\n\r\n");
         },                                                                                       "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    std::atomic<int> round{0};
    start([&](backend_conn& bc) {
        std::string head = bc.recv_head();
        cases[round.load()].answer(bc);
        std::string body = bc.recv_exact(10, 3000);
        // This server ends each connection after one exchange: it says so, or the next
        // client's request could find the connection in the proxy's pool as it closes.
        std::string reply = length_reply("got " + body);
        reply.insert(reply.find("\r\n") + 2, "Connection: close\r\n");
        bc.send(reply);
    });
    for (const continue_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(post_head(10, "Expect: 100-continue\r\n")));
        EXPECT_EQ(tc.interim, c.recv_head(3000));
        ASSERT_TRUE(c.send("0123456789"));
        reply_read r = read_reply(c);
        EXPECT_EQ("got 0123456789", r.body);
        round++;
    }
}

struct final_case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
};

TEST_F(Body, ExpectContinueAnsweredWithAFinalStatus)
{
    const final_case cases[] = {
        {"417 alone",       "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", 417, ""},
        {"401 with a body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope",   401,
         "nope"                                                                                    },
    };
    std::atomic<int> round{0};
    std::atomic<int> closed{0};
    std::atomic<int> body_seen{0};
    start([&](backend_conn& bc) {
        bc.recv_head();
        bc.send(cases[round.load()].reply);
        if (bc.wait_closed(3000))
            closed++;
        if (bc.received.find("0123456789") != std::string::npos)
            body_seen++;
    });
    for (const final_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(post_head(10, "Expect: 100-continue\r\n")));
        reply_read r = read_reply(c);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(tc.status, r.status);
        EXPECT_EQ(tc.body, r.body);
        c.send("0123456789"); // a client that sends its body anyway
        EXPECT_TRUE(c.wait_closed(3000));
        EXPECT_TRUE(c.pending.empty()); // one reply for one request
        round++;
    }
    web.stop();
    EXPECT_EQ(2, closed.load());
    EXPECT_EQ(0, body_seen.load());
}

TEST_F(Body, ExpectContinueWithoutAnswerOrWithTheBodyAlreadySent)
{
    start_recorder();
    // Body sent with the head: nothing to wait for.
    client eager;
    ASSERT_TRUE(eager.connect(proxy.port));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eager.send(post_head(10, "Expect: 100-continue\r\n") + "0123456789"));
    EXPECT_EQ("got 10", read_reply(eager).body);
    // Under the 5-second window, which never ends sooner: the body was not held for it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    // A silent server: the body is read once the 5-second window is over.
    client patient;
    ASSERT_TRUE(patient.connect(proxy.port));
    ASSERT_TRUE(patient.send(post_head(10, "Expect: 100-continue\r\n")));
    pause_ms(1000); // the client's own wait for the interim reply
    ASSERT_TRUE(patient.send("0123456789"));
    reply_read r = read_reply(patient, false, 10000);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("got 10", r.body);
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ("0123456789", rec.bodies.back());
}

} // namespace
