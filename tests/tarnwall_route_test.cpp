// tarnwall_route_test.cpp: routing of every request on a kept client connection, in-process on
// the real socket engine, with the load balancer's counts watched at each step: a use of a
// server is counted while its exchange runs and given back once at its end, whether the
// request re-used a kept server connection, switched servers or was sent again.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "currenttime.hpp"
#include "e2e.hpp"
#include "inprocess.hpp"
#include "tarnwall.hpp"

namespace
{

// The configuration probe opens every descriptor the process may have; keep it small.
const bool limit_lowered = [] {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}();

// While set, the servers hold each reply (3 s at most): the test reads the counts while the
// exchange is certainly under way, which a fast reply would otherwise end within one pass.
std::atomic<bool> hold_replies{false};

// Servers 1 and 2 keep their connections and name themselves in each reply. Server 3 serves
// the first request of its first connection, then reads the next one and closes without a
// byte of a reply; its later connections serve as the others do.
struct route_setup {
    e2e::backend servers[3];
    std::shared_ptr<std::atomic<int>> third_connections = std::make_shared<std::atomic<int>>(0);
    std::string dir;
    int port = 0;
    bool ok = false;

    route_setup()
    {
        for (int i = 0; i < 3; i++) {
            std::string body = std::to_string(i + 1);
            auto count = third_connections;
            bool closes_once = i == 2;
            if (!servers[i].start([body, count, closes_once](e2e::backend_conn& s) {
                    bool first = closes_once && count->fetch_add(1) == 0;
                    // A long wait for the next head: a server that gave up on a slow test
                    // would close the kept connection before the request it must drop came.
                    for (int n = 0; !s.recv_head(10000).empty(); n++) {
                        if (first && n == 1)
                            return s.close();
                        for (int waited = 0; hold_replies && waited < 3000; waited++)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + body))
                            return;
                    }
                }))
                return;
        }
        char dir_template[] = "/tmp/tw_route_XXXXXX";
        if (mkdtemp(dir_template) == nullptr)
            return;
        dir = dir_template;
        std::string conf = dir + "/tarnwall.conf";
        FILE* f = std::fopen(conf.c_str(), "w");
        if (f == nullptr)
            return;
        std::fprintf(f,
                     "listen 127.0.0.1 1\nenable_sessions no\n"
                     "webserver 127.0.0.1 %d one.example\nwebserver 127.0.0.1 %d two.example\n"
                     "webserver 127.0.0.1 %d three.example\n",
                     servers[0].port, servers[1].port, servers[2].port);
        std::fclose(f);
        set_current_time();
        if (config_init(conf.c_str()) == -1)
            return;
        port = inprocess_server_start();
        ok = port != 0;
    }
    ~route_setup()
    {
        if (!dir.empty())
            (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

route_setup& setup()
{
    static route_setup s;
    return s;
}

std::string counts()
{
    std::string out;
    for (int i = 0; i < Config.webserver_count; i++)
        out += std::to_string(Config.webserver[i].connections) + " ";
    return out;
}

class RouteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(setup().ok);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(setup().port));
        ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
        fcntl(client, F_SETFL, O_NONBLOCK);
        ASSERT_TRUE(inprocess_pump([&] { return find_conn() != nullptr; }));
        c = find_conn();
    }
    void TearDown() override
    {
        if (client >= 0)
            close(client);
        inprocess_pump([&] { return c == nullptr || c->client_fd == 0; });
        EXPECT_EQ("0 0 0 ", counts()) << "every use given back";
    }
    static conn* find_conn()
    {
        for (int i = 0; i < Config.max_fds; i++)
            if (tarnwall.conns[i].client_fd != 0)
                return &tarnwall.conns[i];
        return nullptr;
    }
    // One request for host on the kept client connection: the counts while the server has it,
    // and the one-byte body of the reply (the server's number).
    std::string ask(const std::string& host, std::string* during)
    {
        std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        hold_replies = true;
        EXPECT_EQ(static_cast<ssize_t>(req.size()), ::send(client, req.data(), req.size(), 0));
        EXPECT_TRUE(inprocess_pump([&] { return c->phase == CONN_PHASE_READ_REPLY; }));
        *during = counts();
        hold_replies = false;
        std::string got;
        bool whole = inprocess_pump([&] {
            char chunk[4096];
            ssize_t n;
            while ((n = recv(client, chunk, sizeof chunk, 0)) > 0)
                got.append(chunk, static_cast<size_t>(n));
            size_t end = got.find("\r\n\r\n");
            return end != std::string::npos && got.size() == end + 5 &&
                   c->phase == CONN_PHASE_READ_HEAD;
        });
        EXPECT_TRUE(whole) << got;
        return whole ? got.substr(got.size() - 1) : "";
    }

    int client = -1;
    conn* c = nullptr;
};

TEST_F(RouteTest, EachRequestCountsOnceOnTheServerItsHostSelects)
{
    struct step {
        const char* host;
        const char* served_by;
        const char* during; // the counts of servers 1, 2, 3 while the server has the request
    };
    const step steps[] = {
        {"one.example", "1", "1 0 0 "},
        {"one.example", "1", "1 0 0 "}, // server 1's pooled connection re-used
        {"two.example", "2", "0 1 0 "}, // server 2 connected; server 1's stays in its pool
        {"one.example", "1", "1 0 0 "}, // and is taken again
    };
    int accepted[2] = {setup().servers[0].accepted(), setup().servers[1].accepted()};
    for (const step& s : steps) {
        SCOPED_TRACE(s.host);
        std::string during;
        EXPECT_EQ(s.served_by, ask(s.host, &during));
        EXPECT_EQ(s.during, during);
        EXPECT_EQ("0 0 0 ", counts()) << "given back at the end of the exchange";
    }
    EXPECT_EQ(accepted[0] + 1, setup().servers[0].accepted());
    EXPECT_EQ(accepted[1] + 1, setup().servers[1].accepted());
}

TEST_F(RouteTest, ReplayOnANewConnectionCountsAsANewUse)
{
    std::string during;
    EXPECT_EQ("3", ask("three.example", &during));
    EXPECT_EQ("0 0 1 ", during);
    // Server 3 closes the kept connection once it has the next request: sent again.
    std::string req = "GET /again HTTP/1.1\r\nHost: three.example\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(client, req.data(), req.size(), 0));
    ASSERT_TRUE(
        inprocess_pump([&] { return c->upstream.replayed && c->phase == CONN_PHASE_READ_REPLY; }));
    EXPECT_EQ("0 0 1 ", counts()) << "the first use given back, the replay's started";
    EXPECT_EQ(0, Config.webserver[2].down) << "a server that closed a kept connection is not down";
    std::string got;
    ASSERT_TRUE(inprocess_pump([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = recv(client, chunk, sizeof chunk, 0)) > 0)
            got.append(chunk, static_cast<size_t>(n));
        return got.size() > 4 && got.back() == '3' && c->phase == CONN_PHASE_READ_HEAD;
    })) << got;
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    EXPECT_EQ("0 0 0 ", counts());
    EXPECT_EQ(2, setup().servers[2].accepted());
}

} // namespace
