// relay_test.cpp: the reply body relay and keep-alive of the real daemon, against scripted web
// servers: framing by length, by chunks and by close, re-encoding, pipelining, the idle wait,
// crowding, servers that send more than their body, streamed pieces, a WebSocket session
// after a 101, and the Connection line against what the proxy then does.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "reply_reader.hpp"
#include "transform.hpp"

namespace
{

using e2e::backend_conn;
using e2e::client;
using e2e::get_request;
using e2e::plain_bytes;
using e2e::read_reply;
using e2e::reply_read;

// Answers every request head on the connection with reply(head), until the peer closes.
void serve(backend_conn& bc, const std::function<std::string(const std::string&)>& reply)
{
    for (int i = 0; i < 64; i++) {
        std::string head = bc.recv_head(10000);
        if (head.find("\r\n\r\n") == std::string::npos)
            return;
        if (!bc.send(reply(head)))
            return;
    }
}

std::string path_of(const std::string& head)
{
    size_t a = head.find(' ');
    size_t b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
}

std::string length_reply(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// True when the peer has not closed and sent nothing within ms.
bool stays_open(client& c, int ms)
{
    pollfd p{c.fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

struct Relay : ::testing::Test {
    e2e::backend web;
    e2e::daemon proxy;

    void start(e2e::backend::handler h, const std::string& extra = "")
    {
        ASSERT_TRUE(web.start(std::move(h)));
        ASSERT_TRUE(proxy.start("webserver 127.0.0.1 " + std::to_string(web.port) + "\n" + extra))
            << proxy.stderr_text();
    }
    void TearDown() override
    {
        EXPECT_EQ(0, proxy.stop());
        web.stop();
    }
};

TEST_F(Relay, LengthBodiesOnOneKeptConnection)
{
    start([](backend_conn& bc) {
        serve(bc, [](const std::string& head) {
            return length_reply(plain_bytes(std::stoul(path_of(head).substr(1)), 7));
        });
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    for (size_t n : {size_t{0}, size_t{10000}, size_t{1} << 20, size_t{1}}) {
        SCOPED_TRACE(n);
        // Not "/" + std::to_string(n): g++ 12 at -O3 reports a false -Wrestrict overlap there.
        std::string path = "/";
        path += std::to_string(n);
        ASSERT_TRUE(c.send(get_request(path)));
        reply_read r = read_reply(c, false, 10000);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(200, r.status);
        EXPECT_EQ(std::to_string(n), e2e::header_value(r.head, "Content-Length"));
        EXPECT_TRUE(r.body == plain_bytes(n, 7)) << "body differs, size " << r.body.size();
    }
    EXPECT_TRUE(c.pending.empty());
    EXPECT_EQ(1, web.accepted()); // the server connection was kept for every request
}

// Full body pieces go on to the client while the server holds back the rest of its body,
// however the writes before the pause were framed.
TEST_F(Relay, FullPiecesReachTheClientWhileTheServerPauses)
{
    const std::string body = plain_bytes(60000, 5);
    std::atomic<bool> client_has_pieces{false};
    std::atomic<bool> resumed_early{false};
    start([&](backend_conn& bc) {
        bc.recv_head();
        bc.send("HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n" + body.substr(0, 40000));
        for (int i = 0; i < 500 && !client_has_pieces; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        resumed_early = !client_has_pieces;
        bc.send(body.substr(40000));
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(get_request("/")));
    std::string head = c.recv_head(4000);
    ASSERT_NE(std::string::npos, head.find("\r\n\r\n"));
    // Bytes gather in c.pending, where recv_until takes them up at the end.
    for (int i = 0; i < 400 && c.pending.size() < 32768 && !c.eof; i++) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char chunk[65536];
            ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            c.pending.append(chunk, static_cast<size_t>(n));
        }
    }
    size_t paused = c.pending.size();
    client_has_pieces = true;
    EXPECT_GE(paused, size_t{32768}) << "only " << paused << " body bytes while the server paused";
    EXPECT_FALSE(resumed_early);
    std::string got = c.recv_until(body.substr(body.size() - 64), 4000);
    EXPECT_TRUE(got == body) << "body differs, size " << got.size();
}

TEST_F(Relay, ServerClosingEarlyEndsTheClientConnection)
{
    start([](backend_conn& bc) {
        bc.recv_head();
        bc.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + plain_bytes(500));
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send(get_request("/")));
    reply_read r = read_reply(c);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(plain_bytes(500), r.wire);
    EXPECT_TRUE(c.wait_closed(3000));
}

TEST_F(Relay, ChunkedPassthroughKeepsBothConnections)
{
    const std::string big = plain_bytes(5000, 3);
    const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
    const std::string rest = "1388\r\n" + big + "\r\n0\r\nX-Check: yes\r\n\r\n";
    start([&](backend_conn& bc) {
        for (int i = 0; i < 2; i++) {
            if (bc.recv_head().empty())
                return;
            bc.send(first); // the last chunk comes in a later segment
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bc.send(rest);
        }
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(c.send(get_request("/")));
        reply_read r = read_reply(c);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("chunked", e2e::header_value(r.head, "Transfer-Encoding"));
        EXPECT_EQ("5\r\nhello\r\n" + rest, r.wire); // relayed byte for byte, trailer included
    }
    EXPECT_EQ(1, web.accepted());
}

// The chunk framing the relay writes: one chunk per piece read from the server (at most 4088
// data bytes, as the pieces come), zero-padded size lines, and a last chunk at the end.
::testing::AssertionResult reencoded(const std::string& wire, const std::string& body)
{
    std::string got;
    size_t pos = 0;
    for (int i = 0; i < 1000; i++) {
        size_t line = wire.find("\r\n", pos);
        if (line != pos + 4)
            return ::testing::AssertionFailure() << "size line at " << pos << " is not 4 digits";
        size_t n = std::stoul(wire.substr(pos, 4), nullptr, 16);
        if (n > 4088)
            return ::testing::AssertionFailure() << "chunk of " << n << " bytes";
        pos = line + 2;
        if (n == 0)
            break;
        if (wire.compare(pos + n, 2, "\r\n") != 0)
            return ::testing::AssertionFailure() << "chunk at " << pos << " not closed";
        got += wire.substr(pos, n);
        pos += n + 2;
        if (wire.compare(pos, 5, "0\r\n\r\n") == 0) { // the last chunk after a piece
            pos += 3;
            break;
        }
    }
    if (wire.compare(pos, std::string::npos, "\r\n") != 0)
        return ::testing::AssertionFailure() << "no last chunk at " << pos;
    if (got != body)
        return ::testing::AssertionFailure() << "body differs, size " << got.size();
    return ::testing::AssertionSuccess();
}

TEST_F(Relay, CloseDelimitedReplyReencodedForHttp11)
{
    start([](backend_conn& bc) {
        std::string head = bc.recv_head();
        size_t n = std::stoul(path_of(head).substr(1));
        bc.send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + plain_bytes(n, 5));
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    int round = 0;
    for (size_t n : {size_t{5000}, size_t{4088}, size_t{0}, size_t{20000}}) {
        SCOPED_TRACE(n);
        // Not "/" + std::to_string(n): g++ 12 at -O3 reports a false -Wrestrict overlap there.
        std::string path = "/";
        path += std::to_string(n);
        ASSERT_TRUE(c.send(get_request(path)));
        reply_read r = read_reply(c);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ("chunked", e2e::header_value(r.head, "Transfer-Encoding"));
        EXPECT_TRUE(reencoded(r.wire, plain_bytes(n, 5)));
        EXPECT_EQ(++round, web.accepted()); // a close-delimited server is never kept
    }
    EXPECT_TRUE(stays_open(c, 100)); // the client could tell the end: kept alive
}

TEST_F(Relay, CloseDelimitedReplyToHttp10Client)
{
    const std::string body = plain_bytes(9000, 9);
    start([&](backend_conn& bc) {
        bc.recv_head();
        bc.send("HTTP/1.0 200 OK\r\n\r\n" + body);
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nHost: test.local\r\n\r\n"));
    reply_read r = read_reply(c);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ("", e2e::header_value(r.head, "Transfer-Encoding"));
    EXPECT_TRUE(r.body == body);
}

// A client that did not ask for keep-alive was told "Close": the proxy closes after a reply
// with a length instead of holding the connection for the idle wait. One that asked keeps it.
TEST_F(Relay, ConnectionClosesWhenTheClientDidNotAskToKeepIt)
{
    start(
        [](backend_conn& bc) { serve(bc, [](const std::string&) { return length_reply("hi"); }); });
    struct close_case {
        const char* name;
        const char* request;
        bool closes;
    };
    const close_case cases[] = {
        {"1.0 default",    "GET / HTTP/1.0\r\nHost: a\r\n\r\n",                           true },
        {"1.1 close",      "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",      true },
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false},
        {"1.1 default",    "GET / HTTP/1.1\r\nHost: a\r\n\r\n",                           false},
    };
    for (const close_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(tc.request));
        std::string reply = c.recv_until("\r\n\r\nhi", 5000); // the whole reply
        ASSERT_NE(std::string::npos, reply.find(" 200 "));
        if (tc.closes)
            EXPECT_TRUE(c.wait_closed(2000));
        else
            EXPECT_TRUE(stays_open(c, 300));
    }
}

TEST_F(Relay, PipelinedRequestsAnsweredInOrder)
{
    start([](backend_conn& bc) {
        serve(bc,
              [](const std::string& head) { return length_reply("reply for " + path_of(head)); });
    });
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        std::string all;
        for (int i = 0; i < count; i++)
            all += get_request("/p" + std::to_string(i));
        ASSERT_TRUE(c.send(all));
        for (int i = 0; i < count; i++) {
            reply_read r = read_reply(c);
            ASSERT_TRUE(r.complete);
            EXPECT_EQ("reply for /p" + std::to_string(i), r.body);
        }
        EXPECT_TRUE(stays_open(c, 50));
    }
}

struct overrun_case {
    const char* name;
    std::string reply; // a complete reply followed by bytes past its body
    std::string body;  // what the client must get as the body
};

TEST_F(Relay, BytesPastTheBodyAreDroppedAndTheServerClosed)
{
    const overrun_case cases[] = {
        {"length",       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\n",
         "hello"                                                                                            },
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nSURPRISE",     "hello"},
        {"bodiless 204", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",                   ""     },
    };
    std::atomic<int> round{0};
    std::atomic<int> closed_by_proxy{0};
    start([&](backend_conn& bc) {
        std::string head = bc.recv_head();
        if (path_of(head) == "/next") {
            bc.send(length_reply("next"));
            return;
        }
        bc.send(cases[round.load()].reply);
        if (bc.wait_closed(3000))
            closed_by_proxy++;
    });
    for (const overrun_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        int accepted = web.accepted();
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(get_request("/")));
        reply_read r = read_reply(c);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(tc.body, r.body);
        ASSERT_TRUE(c.send(get_request("/next"))); // the client connection stays usable
        reply_read next = read_reply(c);
        EXPECT_EQ("next", next.body);
        EXPECT_TRUE(c.pending.empty()) << c.pending;
        EXPECT_EQ(accepted + 2, web.accepted()); // a fresh server connection for /next
        round++;
    }
    web.stop();
    EXPECT_EQ(3, closed_by_proxy.load());
}

TEST_F(Relay, IdleWaitIsShortWhenManyClientsAreConnected)
{
    start(
        [](backend_conn& bc) { serve(bc, [](const std::string&) { return length_reply("ok"); }); });
    client early;
    ASSERT_TRUE(early.connect(proxy.port));
    ASSERT_TRUE(early.send(get_request("/")));
    ASSERT_TRUE(read_reply(early).complete); // kept with the 20-second wait
    std::vector<std::unique_ptr<client>> crowd;
    for (int i = 0; i < 100; i++) {
        crowd.push_back(std::make_unique<client>());
        ASSERT_TRUE(crowd.back()->connect(proxy.port));
    }
    client late;
    ASSERT_TRUE(late.connect(proxy.port));
    ASSERT_TRUE(late.send(get_request("/")));
    ASSERT_TRUE(read_reply(late).complete); // kept with the 4-second wait
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(late.wait_closed(12000));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 3.0);
    EXPECT_TRUE(late.pending.empty()); // closed without a reply
    EXPECT_TRUE(stays_open(early, 0)); // its 20 seconds are not over
}

TEST_F(Relay, KeepAliveRefusedAboveTwoThirdsOfTheClientSlots)
{
    proxy.fd_limit = 40; // about 17 client slots, so 12 clients are more than two thirds
    start(
        [](backend_conn& bc) { serve(bc, [](const std::string&) { return length_reply("ok"); }); });
    client calm;
    ASSERT_TRUE(calm.connect(proxy.port));
    ASSERT_TRUE(calm.send(get_request("/")));
    ASSERT_TRUE(read_reply(calm).complete);
    EXPECT_TRUE(stays_open(calm, 300));
    calm.close();
    std::vector<std::unique_ptr<client>> crowd;
    for (int i = 0; i < 12; i++) {
        crowd.push_back(std::make_unique<client>());
        ASSERT_TRUE(crowd.back()->connect(proxy.port));
    }
    client busy;
    ASSERT_TRUE(busy.connect(proxy.port));
    ASSERT_TRUE(busy.send(get_request("/")));
    reply_read r = read_reply(busy);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ("ok", r.body);
    EXPECT_TRUE(busy.wait_closed(2000));
}

// A body whose pieces the server sends one at a time, each only once the client has the one
// before (server-sent events, streamed JSON): every piece must reach the client on its own.
TEST_F(Relay, StreamedPiecesReachTheClientOneByOne)
{
    struct stream_case {
        const char* name;
        std::string head;                      // the server's reply head
        std::function<std::string(int)> piece; // what the server sends for event i
        std::string last;                      // what ends the body ("" : the close)
    };
    auto event = [](int i) { return "data: event " + std::to_string(i) + "\n\n"; };
    auto chunk = [event](int i) {
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", event(i).size());
        return line + event(i) + "\r\n";
    };
    const std::string total = std::to_string(event(0).size() * 4);
    const stream_case cases[] = {
        {"chunked",                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",      chunk, "0\r\n\r\n"},
        {"re-encoded",              "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n", event, ""         },
        {"length",                  "HTTP/1.1 200 OK\r\nContent-Length: " + total + "\r\n\r\n",   event, ""         },
        {"unparsable, relayed raw", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",                   event, ""         },
    };
    std::atomic<int> round{0};
    std::atomic<int> client_has{-1}; // the last event the client has seen
    std::atomic<bool> waited_out{false};
    std::atomic<int> served{0}; // handlers done: none may outlive the cases
    start([&](backend_conn& bc) {
        bc.recv_head();
        const stream_case& tc = cases[round.load()];
        std::string first = tc.head + tc.piece(0);
        for (int i = 0; i < 4; i++) {
            bc.send(i == 0 ? first : tc.piece(i));
            int waited = 0;
            for (; waited < 300 && client_has.load() < i; waited++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waited == 300)
                waited_out = true; // the client never got piece i: go on, so the test ends
        }
        bc.send(tc.last);
        served++;
    });
    for (const stream_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client_has = -1;
        waited_out = false;
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(get_request("/events")));
        for (int i = 0; i < 4; i++) {
            std::string got = c.recv_until("event " + std::to_string(i) + "\n\n", 2000);
            EXPECT_NE(std::string::npos, got.find("data: event " + std::to_string(i)))
                << "event " << i << " did not come on its own";
            client_has = i;
        }
        EXPECT_FALSE(waited_out.load());
        for (int i = 0; i < 300 && served.load() <= round.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.close();
        round++;
    }
    web.stop(); // the handler uses this test's locals
}

// RFC 6455 for the test's own server and client: the accept value (SHA-1 and base64 as the
// rule engine's transformations compute them), and frames with payloads under 126 bytes.
std::string websocket_accept(const std::string& key)
{
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    char digest[20];
    char out[32];
    int n = transform_sha1(text.data(), static_cast<int>(text.size()), digest);
    int m = transform_base64_encode(digest, n, out);
    return std::string(out, static_cast<size_t>(m));
}

// One frame, FIN set; masked as a client must send it (RFC 6455 §5.3), plain from a server.
std::string ws_frame(int opcode, const std::string& payload, bool masked)
{
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>((masked ? 0x80 : 0) | payload.size());
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked)
        f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++)
        f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    return f;
}

// Reads n bytes from the client, bounded in time; fewer when the time is up or the peer closed.
std::string client_read(client& c, size_t n, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (c.pending.size() < n && !c.eof && std::chrono::steady_clock::now() < end) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
            continue;
        char chunk[4096];
        ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            c.eof = true;
            break;
        }
        c.pending.append(chunk, static_cast<size_t>(got));
    }
    std::string out = c.pending.substr(0, n);
    c.pending.erase(0, out.size());
    return out;
}

// A server frame as (opcode, payload); opcode -1 when it did not come in time.
std::pair<int, std::string> ws_read_frame(client& c, int timeout_ms)
{
    std::string h = client_read(c, 2, timeout_ms);
    if (h.size() < 2 || (h[1] & 0x80) != 0 || (h[1] & 0x7f) >= 126)
        return {-1, ""};
    std::string payload = client_read(c, static_cast<size_t>(h[1] & 0x7f), timeout_ms);
    return {h[0] & 0x0f, payload};
}

// The WebSocket echo server: the handshake, then every text frame back as "echo: <text>"
// until the client's close frame, which it answers before it closes.
void websocket_echo(backend_conn& bc)
{
    std::string head = bc.recv_head();
    std::string key = e2e::header_value(head, "Sec-WebSocket-Key");
    std::string connection = e2e::header_value(head, "Connection");
    for (char& ch : connection)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (e2e::header_value(head, "Upgrade") != "websocket" || key.empty() ||
        connection.find("upgrade") == std::string::npos) {
        bc.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    bc.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            websocket_accept(key) + "\r\n\r\n");
    for (int i = 0; i < 64; i++) {
        std::string h = bc.recv_exact(2, 5000);
        if (h.size() < 2 || (h[1] & 0x80) == 0 || (h[1] & 0x7f) >= 126)
            return; // clients mask every frame; the test sends only small ones
        std::string mask = bc.recv_exact(4, 5000);
        std::string payload = bc.recv_exact(static_cast<size_t>(h[1] & 0x7f), 5000);
        if (mask.size() < 4)
            return;
        for (size_t j = 0; j < payload.size(); j++)
            payload[j] = static_cast<char>(payload[j] ^ mask[j % 4]);
        int opcode = h[0] & 0x0f;
        if (opcode == 8) {
            bc.send(ws_frame(8, payload, false));
            return;
        }
        bc.send(ws_frame(1, "echo: " + payload, false));
    }
}

// After a 101 both directions flow at once and at every frame: a live round trip of small
// messages, each answered before the next is sent, then the closing handshake.
TEST_F(Relay, WebSocketSessionThroughAnUpgrade)
{
    start(websocket_echo);
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    ASSERT_TRUE(c.send("GET /chat HTTP/1.1\r\nHost: test.local\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                       key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    std::string head = c.recv_head(3000);
    ASSERT_NE(std::string::npos, head.find(" 101 ")) << head;
    EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", e2e::header_value(head, "Sec-WebSocket-Accept"));
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        std::string text = "message " + std::to_string(i);
        ASSERT_TRUE(c.send(ws_frame(1, text, true)));
        std::pair<int, std::string> reply = ws_read_frame(c, 2000);
        EXPECT_EQ(1, reply.first);
        ASSERT_EQ("echo: " + text, reply.second);
    }
    ASSERT_TRUE(c.send(ws_frame(8, "\x03\xe8", true))); // 1000: normal closure
    std::pair<int, std::string> close = ws_read_frame(c, 2000);
    EXPECT_EQ(8, close.first);
    EXPECT_TRUE(c.wait_closed(3000)); // the server closed: so does the proxy
}

// The client's end of stream after a 101 reaches the server as its own, while the server's
// direction stays open for the answer that follows it.
TEST_F(Relay, UpgradedClientEndsItsSideFirst)
{
    std::atomic<bool> server_saw_end{false};
    start([&](backend_conn& bc) {
        bc.recv_head();
        bc.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
        server_saw_end = bc.wait_closed(3000);
        bc.send("bye after " + bc.received.substr(bc.received.find("\r\n\r\n") + 4));
    });
    client c;
    ASSERT_TRUE(c.connect(proxy.port));
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n"));
    ASSERT_NE(std::string::npos, c.recv_head(3000).find(" 101 "));
    ASSERT_TRUE(c.send("ping"));
    c.shutdown_write();
    EXPECT_EQ("bye after ping", c.recv_all(3000));
    EXPECT_TRUE(c.eof);
    web.stop(); // the handler uses this test's locals
    EXPECT_TRUE(server_saw_end.load());
}

// What the proxy writes on the Connection line is what it does after the reply: "close"
// exactly when it closes the client connection, keep-alive (or nothing) when it keeps it.
TEST_F(Relay, ConnectionHeaderSaysWhatTheProxyDoes)
{
    struct connection_case {
        const char* name;
        std::string request;
        bool closes;
    };
    const std::string post_expect = "POST /expect HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                                    "Expect: 100-continue\r\n\r\n";
    const connection_case cases[] = {
        {"ordinary keep-alive", get_request("/len"),                    false                   },
        {"HTTP/1.0 request",    "GET /len HTTP/1.0\r\nHost: a\r\n\r\n", true                    },
        {"Connection: close",   get_request("/len",                     "Connection: close\r\n"), true},
        {"417 after Expect",                     post_expect,                                          true                                  },
        {"no length to HTTP/1.0",
         "GET /close HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",                                     true                     },
        {"304 without length",                     get_request("/304"),                                        false   },
        {"204 without length",                     get_request("/204"),                                        false                     },
        {"re-encoded",                     get_request("/close"),                                                false         },
        {"HTTP/1.0 keep-alive length",
         "GET /len HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",                                false                       },
        {"raw relay",                     get_request("/raw"),                                                 true          },
    };
    start([](backend_conn& bc) {
        for (int i = 0; i < 64; i++) {
            std::string head = bc.recv_head(10000);
            if (head.find("\r\n\r\n") == std::string::npos)
                return;
            std::string path = path_of(head);
            if (path == "/expect") {
                bc.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            if (path == "/close") {
                bc.send("HTTP/1.0 200 OK\r\n\r\nuntil the close");
                return;
            }
            if (path == "/raw") {
                bc.send("HTTP/1.0 200 OK\r\nBad header line\r\n\r\nas it came");
                return;
            }
            std::string reply = path == "/304" ? "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"
                                : path == "/204" ? "HTTP/1.1 204 No Content\r\n\r\n"
                                                 : length_reply("reply for " + path);
            if (!bc.send(reply))
                return;
        }
    });
    for (const connection_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        client c;
        ASSERT_TRUE(c.connect(proxy.port));
        ASSERT_TRUE(c.send(tc.request));
        reply_read r = read_reply(c, false, 3000);
        ASSERT_NE(0, r.status) << "no reply";
        std::string said = e2e::header_value(r.head, "Connection");
        for (char& ch : said)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        bool keep_said = said == "keep-alive" || (said.empty() && r.head.rfind("HTTP/1.1", 0) == 0);
        if (tc.closes) {
            EXPECT_FALSE(keep_said) << "said \"" << said << "\"";
            EXPECT_TRUE(c.wait_closed(3000));
            continue;
        }
        EXPECT_TRUE(keep_said) << "said \"" << said << "\"";
        // A kept connection answers the next request; a closed one loses it.
        ASSERT_TRUE(c.send(tc.request.find("HTTP/1.0") != std::string::npos
                               ? "GET /next HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
                               : get_request("/next")));
        reply_read next = read_reply(c, false, 3000);
        EXPECT_EQ("reply for /next", next.body);
    }
}

} // namespace
