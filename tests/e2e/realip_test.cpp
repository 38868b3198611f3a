// realip_test.cpp: the real client end to end. X-Forwarded-For from a trusted and from an
// untrusted peer (what the web server gets, what the attack record says, and nothing changed
// without trusted_proxy); PROXY headers of both versions on a proxy_protocol listener, the
// request after them served and recorded under the header's address; a PROXY line on a plain
// listener refused as today; a proxy_protocol connection without its header closed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace
{

const std::string redirect_302 = "HTTP/1.1 302 Moved Temporarily\r\n"
                                 "Server: Tarnwall/3.7.5\r\n"
                                 "Content-Type: text/html\r\n"
                                 "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                                 "Connection: close\r\n\r\n";
const std::string attack = "GET /x?id=1'-- HTTP/1.0\r\nHost: a.example\r\n";

// The pieces one after the other (appended, not added: g++ 12 at -O3 warns falsely on a
// literal added to a string).
std::string cat(std::initializer_list<std::string_view> pieces)
{
    std::string s;
    for (std::string_view p : pieces)
        s.append(p);
    return s;
}

// A version-2 header for TCP over IPv4 from 192.0.2.44 port 40001 to 127.0.0.1.
std::string v2_tcp4(int port)
{
    std::string s("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    const unsigned char addresses[] = {192, 0, 2, 44, 127, 0, 0, 1, 0x9c, 0x41};
    s.append(reinterpret_cast<const char*>(addresses), sizeof addresses);
    s.push_back(static_cast<char>(port >> 8));
    s.push_back(static_cast<char>(port & 0xff));
    return s;
}

struct RealIp : ::testing::Test {
    e2e::backend web;
    e2e::daemon d;
    int proxy_port = 0; // the proxy_protocol listener
    std::mutex lock;
    std::vector<std::string> heads; // every request head the web server got

    // A web server that records each head and answers "ok", keeping the connection.
    bool start_with(const std::string& lines)
    {
        bool started = web.start([this](e2e::backend_conn& bc) {
            for (int i = 0; i < 8; i++) {
                std::string head = bc.recv_head(5000);
                if (head.find("\r\n\r\n") == std::string::npos)
                    return;
                {
                    std::lock_guard<std::mutex> g(lock);
                    heads.push_back(head);
                }
                if (!bc.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                    return;
            }
        });
        if (!started)
            return false;
        proxy_port = e2e::free_port();
        std::string config = "webserver 127.0.0.1 ";
        config.append(std::to_string(web.port));
        config.append("\nlisten 127.0.0.1 ");
        config.append(std::to_string(proxy_port));
        config.append(" proxy_protocol\n");
        config.append(lines);
        return d.start(config);
    }
    std::string last_head()
    {
        std::lock_guard<std::mutex> g(lock);
        return heads.empty() ? "" : heads.back();
    }
    // Sends bytes (in the pieces given) on a new connection to port and reads until the
    // web server's "ok", a close or the time-out.
    std::string fetch(int port, const std::vector<std::string>& pieces)
    {
        e2e::client c;
        if (!c.connect(port))
            return "";
        for (const std::string& piece : pieces) {
            if (!c.send(piece))
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return c.recv_until("\r\n\r\nok", 3000);
    }
};

std::string forwarded_lines(const std::string& head)
{
    std::string lines;
    for (size_t at = head.find("X-Forwarded-For: "); at != std::string::npos;
         at = head.find("X-Forwarded-For: ", at + 1))
        lines.append(head, at, head.find("\r\n", at) + 2 - at);
    return lines;
}

TEST_F(RealIp, WithoutTrustedProxyTheHeadGoesOnAsBefore)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    std::string reply = fetch(d.port, {"GET /a HTTP/1.1\r\nHost: a.example\r\n"
                                       "X-Forwarded-For: 198.51.100.7\r\n\r\n"});
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_EQ("GET /a HTTP/1.1\r\nX-Forwarded-For: 198.51.100.7\r\nConnection: Keep-Alive\r\n"
              "Host: a.example\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n",
              last_head());
    EXPECT_EQ(redirect_302,
              e2e::exchange(d.port, attack + "X-Forwarded-For: 198.51.100.7\r\n\r\n"));
    ASSERT_TRUE(d.log_shows("{DenyData}:"));
    EXPECT_NE(std::string::npos, d.log().find("{AttackIP}:127.0.0.1\n{DenyData}:")) << d.log();
    EXPECT_EQ(std::string::npos, d.log().find("{RealIP}")) << d.log();
}

TEST_F(RealIp, TrustedPeerNamesTheRealClient)
{
    ASSERT_TRUE(start_with("trusted_proxy 127.0.0.0/8\n")) << d.stderr_text();
    std::string reply = fetch(d.port, {"GET /a HTTP/1.1\r\nHost: a.example\r\n"
                                       "X-Forwarded-For: 6.6.6.6, 198.51.100.7\r\n"
                                       "X-Forwarded-For: 127.0.0.9\r\n\r\n"});
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    // The forged entry left of the real client is dropped; the trusted hop and the peer stay.
    EXPECT_EQ("X-Forwarded-For: 198.51.100.7, 127.0.0.9, 127.0.0.1\r\n",
              forwarded_lines(last_head()));
    EXPECT_EQ(redirect_302,
              e2e::exchange(d.port, attack + "X-Forwarded-For: 198.51.100.7\r\n\r\n"));
    ASSERT_TRUE(d.log_shows("{DenyData}:"));
    EXPECT_NE(std::string::npos,
              d.log().find("{AttackIP}:127.0.0.1\n{RealIP}:198.51.100.7\n{DenyData}:/x?id=1'--\n"))
        << d.log();
}

TEST_F(RealIp, UntrustedPeerCannotForgeTheClient)
{
    ASSERT_TRUE(start_with("trusted_proxy 10.0.0.0/8\n")) << d.stderr_text();
    std::string reply = fetch(d.port, {"GET /a HTTP/1.1\r\nHost: a.example\r\n"
                                       "X-Forwarded-For: 198.51.100.7\r\n\r\n"});
    ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_EQ("X-Forwarded-For: 127.0.0.1\r\n", forwarded_lines(last_head()));
    EXPECT_EQ(std::string::npos, last_head().find("198.51.100.7")) << last_head();
    EXPECT_EQ(redirect_302,
              e2e::exchange(d.port, attack + "X-Forwarded-For: 198.51.100.7\r\n\r\n"));
    ASSERT_TRUE(d.log_shows("{DenyData}:"));
    EXPECT_NE(std::string::npos, d.log().find("{AttackIP}:127.0.0.1\n{DenyData}:")) << d.log();
    EXPECT_EQ(std::string::npos, d.log().find("{RealIP}")) << d.log();
}

TEST_F(RealIp, ProxyHeadersOnAProxyProtocolListener)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    const std::string get = "GET /a HTTP/1.1\r\nHost: a.example\r\n\r\n";
    struct header_case {
        const char* name;
        std::vector<std::string> pieces;
        const char* client;
    };
    const header_case cases[] = {
        {"v1 with the request in one piece",
         {cat({"PROXY TCP4 203.0.113.5 127.0.0.1 40000 80\r\n", get})},
         "203.0.113.5"                                                                                             },
        {"v1 in pieces",
         {"PROXY TCP4 203.0.113.6 127.0.0", ".1 40000 80\r\nGET /a HTTP/1.1\r\n",
          "Host: a\r\n\r\n"},
         "203.0.113.6"                                                                                             },
        {"v1 tcp6",                          {cat({"PROXY TCP6 2001:db8::5 ::1 40000 80\r\n", get})}, "2001:db8::5"},
        {"v1 unknown keeps the peer",        {cat({"PROXY UNKNOWN\r\n", get})},                       "127.0.0.1"  },
        {"v2 then the request",              {v2_tcp4(proxy_port), get},                              "192.0.2.44" },
        {"v2 split in its fixed part",
         {v2_tcp4(proxy_port).substr(0, 9), v2_tcp4(proxy_port).substr(9) + get},
         "192.0.2.44"                                                                                              },
        {"v2 local keeps the peer",
         {std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + get},
         "127.0.0.1"                                                                                               },
    };
    for (const header_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string reply = fetch(proxy_port, tc.pieces);
        ASSERT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
        EXPECT_EQ(std::string("X-Forwarded-For: ").append(tc.client).append("\r\n"),
                  forwarded_lines(last_head()));
    }
}

TEST_F(RealIp, ProxyHeaderAddressInRecordsAndKeptRequests)
{
    ASSERT_TRUE(start_with("trusted_proxy 10.0.0.0/8\n")) << d.stderr_text();
    // The header's address is the peer for every request of the connection.
    e2e::client c;
    ASSERT_TRUE(c.connect(proxy_port));
    ASSERT_TRUE(c.send("PROXY TCP4 203.0.113.5 127.0.0.1 40000 80\r\n"
                       "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_NE(std::string::npos, c.recv_until("\r\n\r\nok", 3000).find("200 OK"));
    ASSERT_TRUE(c.send("GET /2 HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n"));
    ASSERT_NE(std::string::npos, c.recv_until("\r\n\r\nok", 3000).find("200 OK"));
    EXPECT_EQ("X-Forwarded-For: 203.0.113.5\r\n", forwarded_lines(last_head()));
    c.close();

    EXPECT_EQ(redirect_302,
              e2e::exchange(proxy_port, cat({"PROXY TCP4 203.0.113.5 127.0.0.1 40000 80\r\n",
                                             attack, "\r\n"})));
    ASSERT_TRUE(d.log_shows("{DenyData}:"));
    EXPECT_NE(std::string::npos, d.log().find("{AttackIP}:203.0.113.5\n{DenyData}:")) << d.log();

    // A balancer in a trusted network: its header's address is trusted in turn.
    EXPECT_EQ(redirect_302,
              e2e::exchange(proxy_port, cat({"PROXY TCP4 10.1.2.3 127.0.0.1 40000 80\r\n", attack,
                                             "X-Forwarded-For: 198.51.100.7\r\n\r\n"})));
    ASSERT_TRUE(d.log_shows("{AttackIP}:10.1.2.3\n{RealIP}:198.51.100.7\n{DenyData}:")) << d.log();
}

TEST_F(RealIp, PlainListenerRefusesAProxyLine)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    EXPECT_EQ(redirect_302, e2e::exchange(d.port, "PROXY TCP4 203.0.113.5 127.0.0.1 40000 80\r\n"
                                                  "GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
}

TEST_F(RealIp, ProxyProtocolListenerClosesWithoutAHeader)
{
    ASSERT_TRUE(start_with("")) << d.stderr_text();
    d.signal(SIGUSR1); // debug lines name the close reason
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string reason = "[read-proxy] Closing connection: bad or missing PROXY header";
    // A request with no header, and a header that is wrong, are closed without a reply.
    const char* sent[] = {
        "GET /a HTTP/1.1\r\nHost: a\r\n\r\n",
        "PROXY TCP4 203.0.113.5 127.0.0.1 40000\r\nGET /a HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    for (const char* bytes : sent) {
        SCOPED_TRACE(bytes);
        e2e::client c;
        ASSERT_TRUE(c.connect(proxy_port));
        ASSERT_TRUE(c.send(bytes));
        EXPECT_EQ("", c.recv_all(3000));
        EXPECT_TRUE(c.eof);
    }
    // Nothing at all: closed once the header's 5 seconds have passed.
    auto started = std::chrono::steady_clock::now();
    e2e::client idle;
    ASSERT_TRUE(idle.connect(proxy_port));
    // The bound leaves room for a loaded machine and stays under the 20-second idle wait.
    EXPECT_TRUE(idle.wait_closed(19000));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(d.log_shows(reason + ", error 110"));
    auto bad_header_closes = [&] {
        size_t count = 0;
        std::string log = d.log();
        for (size_t at = log.find(reason); at != std::string::npos; at = log.find(reason, at + 1))
            count++;
        return count;
    };
    EXPECT_EQ(3u, bad_header_closes()) << d.log();
    // A balancer's health check connects and closes: an ordinary end, not a bad header.
    e2e::client check;
    ASSERT_TRUE(check.connect(proxy_port));
    check.close();
    EXPECT_TRUE(d.log_shows("[read-proxy] Closing connection: client closed between requests"));
    EXPECT_EQ(3u, bad_header_closes()) << d.log();
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(heads.empty()) << "no request reached the web server";
    }
}

} // namespace
