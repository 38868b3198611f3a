// Direct mode end to end: the request names its target. Targets live inside a network
// namespace made here (veth pair), names resolve through our own hosts file in a private
// mount namespace, and no outside resolver is ever asked. Needs root; skips otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.hpp"

namespace
{

const std::string unavailable_head = "HTTP/1.1 503 Service Unavailable\r\n";
const std::string not_found_head = "HTTP/1.1 404 Not Found\r\n";

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespaces, set up once per test process before any thread starts (unshare of the mount
// namespace wants a single-threaded process). The private mount namespace also holds the
// netns mount, so both vanish with the process.
struct direct_env {
    bool ready = false;
    std::string why;
    std::string netns, host_if, peer_if, hosts_path;
    std::string v4_target, v4_other, v6_target; // inside the namespace
    int lock_fd = -1;

    void setup()
    {
        if (geteuid() != 0) {
            why = "needs root for network and mount namespaces";
            return;
        }
        // One process at a time owns the address range below.
        lock_fd = open("/tmp/tarnwall_direct_test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        bool locked = false;
        for (int i = 0; i < 600 && lock_fd != -1 && !locked; i++) {
            locked = flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!locked) {
            why = "address range lock not obtained";
            return;
        }
        if (unshare(CLONE_NEWNS) == -1 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
            why = "no private mount namespace";
            return;
        }
        std::string dir = e2e::make_temp_dir();
        hosts_path = dir + "/hosts";
        std::string nss = dir + "/nsswitch.conf";
        if (dir.empty() || !e2e::write_file(hosts_path, "") ||
            !e2e::write_file(nss, "hosts: files\n") ||
            mount(hosts_path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == -1 ||
            mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == -1) {
            why = "hosts file not mounted";
            return;
        }
        std::string id = std::to_string(getpid());
        netns = "twd" + id;
        host_if = "twh" + id;
        peer_if = "twp" + id;
        v4_target = "198.18.77.2";
        v4_other = "198.18.77.3";
        v6_target = "fd00:7477:77::2";
        const std::string in = "ip netns exec " + netns + " ";
        if (!run("ip netns add " + netns) ||
            !run("ip link add " + host_if + " type veth peer name " + peer_if) ||
            !run("ip link set " + peer_if + " netns " + netns) ||
            !run("ip addr add 198.18.77.1/24 dev " + host_if) ||
            !run("ip -6 addr add fd00:7477:77::1/64 dev " + host_if + " nodad") ||
            !run("ip link set " + host_if + " up") ||
            !run(in + "ip addr add " + v4_target + "/24 dev " + peer_if) ||
            !run(in + "ip addr add " + v4_other + "/24 dev " + peer_if) ||
            !run(in + "ip -6 addr add " + v6_target + "/64 dev " + peer_if + " nodad") ||
            !run(in + "ip link set " + peer_if + " up") || !run(in + "ip link set lo up")) {
            why = "ip netns set-up failed";
            teardown();
            return;
        }
        ready = true;
    }
    void teardown()
    {
        if (!netns.empty())
            run("ip netns del " + netns); // takes the veth pair with it
        netns.clear();
    }
    bool set_hosts(const std::string& text) const
    {
        return e2e::write_file(hosts_path, text); // rewrites the mounted file in place
    }
};

direct_env env;

struct env_hook : ::testing::Environment {
    void SetUp() override
    {
        env.setup();
    }
    void TearDown() override
    {
        env.teardown();
    }
};
[[maybe_unused]] ::testing::Environment* const hook =
    ::testing::AddGlobalTestEnvironment(new env_hook);

// A web server inside the namespace: its listening socket is made there, and one thread
// answers each connection with a fixed reply, recording the request heads.
struct ns_server {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex lock;
    std::vector<std::string> heads;
    bool keep = false; // set before start: HTTP/1.1 replies on a kept connection
    std::atomic<int> accepted{0};
    // Health probes (GET /health) get this status and are counted, not recorded in heads.
    std::atomic<int> health_status{200};
    std::atomic<int> probes{0};
    std::string first_probe; // under lock

    bool start(const std::string& address)
    {
        int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(("/run/netns/" + env.netns).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = home != -1 && there != -1 && setns(there, CLONE_NEWNET) == 0;
        if (ok) {
            bool v6 = address.find(':') != std::string::npos;
            listen_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_storage a{};
            socklen_t len;
            if (v6) {
                auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
                a6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
                len = sizeof *a6;
            } else {
                auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
                a4->sin_family = AF_INET;
                inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
                len = sizeof *a4;
            }
            ok = listen_fd != -1 && bind(listen_fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                 listen(listen_fd, 16) == 0 &&
                 getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
            port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
            ok = setns(home, CLONE_NEWNET) == 0 && ok;
        }
        if (home != -1)
            close(home);
        if (there != -1)
            close(there);
        if (!ok)
            return false;
        worker = std::thread([this] { serve(); });
        return true;
    }
    void serve()
    {
        while (!stopping.load()) {
            pollfd p = {listen_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd == -1)
                continue;
            accepted++;
            // A keeping server answers every head of the connection until the proxy closes it.
            do {
                std::string head;
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
                while (head.find("\r\n\r\n") == std::string::npos && !stopping.load() &&
                       std::chrono::steady_clock::now() < deadline) {
                    pollfd q = {fd, POLLIN, 0};
                    if (poll(&q, 1, 50) <= 0)
                        continue;
                    char chunk[4096];
                    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0)
                        break;
                    head.append(chunk, static_cast<size_t>(n));
                }
                if (keep && head.find("\r\n\r\n") == std::string::npos)
                    break;
                if (head.rfind("GET /health ", 0) == 0) {
                    {
                        std::lock_guard<std::mutex> g(lock);
                        if (first_probe.empty())
                            first_probe = head;
                    }
                    const std::string answer = "HTTP/1.1 " + std::to_string(health_status.load()) +
                                               " X\r\nContent-Length: 0\r\n\r\n";
                    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                    probes++;
                    break;
                }
                {
                    std::lock_guard<std::mutex> g(lock);
                    heads.push_back(head);
                }
                const std::string reply =
                    keep ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ninside"
                         : "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\ninside";
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            } while (keep);
            close(fd);
        }
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> g(lock);
        return heads;
    }
    ~ns_server()
    {
        stopping.store(true);
        if (worker.joinable())
            worker.join();
        if (listen_fd != -1)
            close(listen_fd);
    }
};

// The answer to one request on a fresh connection: the head and the body its Content-Length
// names, or everything until the proxy closes.
std::string fetch(int port, const std::string& request)
{
    e2e::client c;
    if (!c.connect(port) || !c.send(request))
        return "<no connection>";
    std::string head = c.recv_head(3000);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos)
        return head + c.recv_all(3000);
    size_t length = std::stoul(head.substr(at + 16));
    std::string body = c.recv_until(std::string(), 0); // what came with the head
    while (body.size() < length && !c.eof) {
        std::string more = c.recv_all(200);
        if (more.empty())
            break;
        body += more;
    }
    return head + body;
}

std::string get(const std::string& host_line)
{
    return "GET /p HTTP/1.0\r\nHost: " + host_line + "\r\n\r\n";
}

class DirectMode : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!env.ready)
            GTEST_SKIP() << env.why;
    }
};

TEST_F(DirectMode, NumericTargetsInsideTheNamespace)
{
    ns_server v4, v6;
    ASSERT_TRUE(v4.start(env.v4_target));
    ASSERT_TRUE(v6.start(env.v6_target));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    // The port after the host is the host's own: 198.18.77.2 followed by ":port" is a number,
    // and a bracketed IPv6 literal is reachable.
    const std::string cases[] = {env.v4_target + ":" + std::to_string(v4.port),
                                 "[" + env.v6_target + "]:" + std::to_string(v6.port)};
    for (const std::string& host : cases) {
        SCOPED_TRACE(host);
        std::string got = fetch(d.port, get(host));
        EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
        EXPECT_EQ("inside", got.substr(got.size() < 6 ? 0 : got.size() - 6));
    }
    ASSERT_EQ(1u, v4.received().size());
    EXPECT_EQ(0u, v4.received()[0].rfind("GET /p HTTP/1.0\r\n", 0));
    EXPECT_EQ(1u, v6.received().size());
    // The lookup was never asked: a number needs none.
    EXPECT_EQ(std::string::npos, d.log().find("Looking up IP address"));
}

TEST_F(DirectMode, NamesResolveThroughTheHostsFile)
{
    ns_server s;
    ASSERT_TRUE(s.start(env.v4_target));
    ASSERT_TRUE(env.set_hosts(env.v4_target + " target.test\n"));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    std::string got = fetch(d.port, get("target.test:" + std::to_string(s.port)));
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    ASSERT_EQ(1u, s.received().size());
    EXPECT_NE(std::string::npos, s.received()[0].find("Host: target.test:"));
    // A name the hosts file does not know: 404, and no outside resolver is consulted.
    got = fetch(d.port, get("nowhere.test:" + std::to_string(s.port)));
    EXPECT_EQ(0u, got.rfind(not_found_head, 0)) << got;
}

// The cache keeps an answer that worked; a failed connect throws the answer away, so the next
// request looks the name up afresh. The hosts file changes between requests to show which.
TEST_F(DirectMode, FailedConnectRemovesTheNameFromTheCache)
{
    ns_server s; // listens on v4_target only; v4_other refuses
    ASSERT_TRUE(s.start(env.v4_target));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    std::string port = std::to_string(s.port);

    ASSERT_TRUE(env.set_hosts(env.v4_target + " kept.test\n"));
    EXPECT_EQ(0u, fetch(d.port, get("kept.test:" + port)).rfind("HTTP/1.1 200 OK\r\n", 0));
    ASSERT_TRUE(env.set_hosts(env.v4_other + " kept.test\n"));
    EXPECT_EQ(0u, fetch(d.port, get("kept.test:" + port)).rfind("HTTP/1.1 200 OK\r\n", 0))
        << "a working answer is served from the cache";

    ASSERT_TRUE(env.set_hosts(env.v4_other + " moved.test\n"));
    EXPECT_EQ(0u, fetch(d.port, get("moved.test:" + port)).rfind(unavailable_head, 0));
    ASSERT_TRUE(env.set_hosts(env.v4_target + " moved.test\n"));
    std::string got = fetch(d.port, get("moved.test:" + port));
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    EXPECT_EQ(3u, s.received().size()); // kept.test twice, moved.test once
}

// Loopback and unspecified targets are refused, numeric or looked up: they would reach the
// proxy's own listener. A loopback server behind the proxy's port shows no connect was made.
TEST_F(DirectMode, LoopbackAndUnspecifiedTargetsAre503)
{
    e2e::backend local;
    ASSERT_TRUE(local.start([](e2e::backend_conn& s) {
        s.recv_head();
        s.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nno");
    }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    ASSERT_TRUE(env.set_hosts("127.0.0.1 self.test\n127.0.0.5 loop.test\n"));
    const std::string lp = std::to_string(local.port);
    const std::string self = std::to_string(d.port);
    const std::string hosts[] = {
        "127.0.0.1:" + lp,
        "127.0.0.2:" + self,
        "127.1:" + lp,
        "0.0.0.0:" + self,
        "0:" + self,
        "[::1]:" + lp,
        "[::]:" + self,
        "[::ffff:127.0.0.1]:" + lp,
        "[::ffff:0.0.0.0]:" + self,
        "self.test:" + lp,
        "loop.test:" + self,
    };
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        std::string got = fetch(d.port, get(host));
        EXPECT_EQ(0u, got.rfind(unavailable_head, 0)) << got;
    }
    local.stop();
    EXPECT_EQ(0, local.accepted());
}

// The test thread inside the namespace: the daemon started meanwhile inherits it, and the
// harness client reaches it on the namespace's own loopback.
struct in_namespace {
    int home = -1;
    bool ok = false;
    in_namespace()
    {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(("/run/netns/" + env.netns).c_str(), O_RDONLY | O_CLOEXEC);
        ok = home != -1 && there != -1 && setns(there, CLONE_NEWNET) == 0;
        if (there != -1)
            close(there);
    }
    ~in_namespace()
    {
        if (home != -1) {
            setns(home, CLONE_NEWNET);
            close(home);
        }
    }
};

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Run inside the namespace, the proxy's own non-loopback addresses are the namespace's: a
// target naming one of them with a port it listens on would loop through it, and so would a
// request that comes back with its own Via entry. Each is refused with a 503 after exactly one
// client connection; the debug log counts the connections the proxy accepted.
TEST_F(DirectMode, OwnAddressesAndOwnViaEntryAreRefused)
{
    in_namespace inside;
    ASSERT_TRUE(inside.ok);
    ns_server web;
    ASSERT_TRUE(web.start(env.v4_target));
    char name[256] = "";
    ASSERT_EQ(0, gethostname(name, sizeof name - 1));
    const std::string own = std::string("1.1 ") + (*name ? name : "tarnwall") + " (tarnwall/";
    e2e::daemon d;
    d.fd_limit = 256; // a loop, were it let through, ends when the descriptors run out
    const std::string wild = std::to_string(e2e::free_port());
    const std::string specific = std::to_string(e2e::free_port());
    ASSERT_TRUE(
        d.start("listen 0.0.0.0 " + wild + "\nlisten " + env.v4_other + " " + specific + "\n"))
        << d.stderr_text();
    d.signal(SIGUSR1);
    const std::string web_port = std::to_string(web.port);
    struct loop_case {
        std::string host;
        std::string extra; // header lines
        bool served;
    };
    const loop_case cases[] = {
        {env.v4_target + ":" + wild,               "",                                     false},
        {"[::ffff:" + env.v4_target + "]:" + wild, "",                                     false},
        {env.v4_other + ":" + specific,            "",                                     false},
        {env.v4_target + ":" + web_port,           "Via: 1.0 fred, " + own + "3.2.5)\r\n", false},
        {env.v4_target + ":" + web_port,           "Via: 1.1 fred\r\n",                    true },
        {env.v4_target + ":" + web_port,           "",                                     true },
    };
    size_t accepted = 0;
    for (const loop_case& tc : cases) {
        SCOPED_TRACE(tc.host + " " + tc.extra);
        std::string got =
            fetch(d.port, "GET /p HTTP/1.0\r\nHost: " + tc.host + "\r\n" + tc.extra + "\r\n");
        EXPECT_EQ(0u, got.rfind(tc.served ? "HTTP/1.1 200 OK\r\n" : unavailable_head, 0)) << got;
        accepted++;
        d.log_shows("Closing connection");
        EXPECT_EQ(accepted, count_of(d.log(), "New client accepted"));
    }
    std::vector<std::string> heads = web.received();
    ASSERT_EQ(2u, heads.size());
    for (const std::string& head : heads)
        EXPECT_NE(std::string::npos, head.find("\r\nVia: " + own)) << head;

    // An address the namespace gains later is the proxy's too, once the table is refreshed.
    const std::string added = "198.18.77.4";
    const std::string in = "ip netns exec " + env.netns + " ";
    ASSERT_TRUE(run(in + "ip addr add " + added + "/24 dev " + env.peer_if));
    // No sign tells the refresh, every 2 s on the whole-second clock (so 3 s at the most), and a
    // request sent before it would loop: the wait leaves a loaded machine 3 s to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    std::string got = fetch(d.port, get(added + ":" + wild));
    EXPECT_EQ(0u, got.rfind(unavailable_head, 0)) << got;
    d.log_shows("Closing connection");
    EXPECT_EQ(accepted + 1, count_of(d.log(), "New client accepted"));
    run(in + "ip addr del " + added + "/24 dev " + env.peer_if);
}

// A pooled server connection serves the next request only when it names the same target: on
// one client connection, requests alternating between two servers each reach their own.
TEST_F(DirectMode, KeptServerConnectionOnlyForTheSameTarget)
{
    ns_server a, b;
    a.keep = b.keep = true;
    ASSERT_TRUE(a.start(env.v4_target));
    ASSERT_TRUE(b.start(env.v4_other));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    const std::string to_a = env.v4_target + ":" + std::to_string(a.port);
    const std::string to_b = env.v4_other + ":" + std::to_string(b.port);
    e2e::client c;
    ASSERT_TRUE(c.connect(d.port));
    for (const std::string& host : {to_a, to_a, to_b, to_a}) {
        SCOPED_TRACE(host);
        ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        std::string got = c.recv_until("inside", 3000);
        EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    }
    c.close();
    ASSERT_EQ(3u, a.received().size());
    ASSERT_EQ(1u, b.received().size());
    for (const std::string& head : a.received())
        EXPECT_NE(std::string::npos, head.find("Host: " + to_a + "\r\n")) << head;
    EXPECT_NE(std::string::npos, b.received()[0].find("Host: " + to_b + "\r\n"));
    EXPECT_EQ(1, a.accepted.load()); // pooled while b served the third
    EXPECT_EQ(1, b.accepted.load());
}

// The pool keys direct-mode targets by address and port: two servers on one address, asked in
// turn from fresh client connections, each keep their one connection and get only their own
// requests.
TEST_F(DirectMode, PoolKeysTargetsByAddressAndPort)
{
    ns_server a, b;
    a.keep = b.keep = true;
    ASSERT_TRUE(a.start(env.v4_target));
    ASSERT_TRUE(b.start(env.v4_target));
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    const std::string to_a = env.v4_target + ":" + std::to_string(a.port);
    const std::string to_b = env.v4_target + ":" + std::to_string(b.port);
    for (const std::string& host : {to_a, to_b, to_b, to_a, to_a, to_b}) {
        SCOPED_TRACE(host);
        e2e::client c;
        ASSERT_TRUE(c.connect(d.port));
        ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
        std::string got = c.recv_until("inside", 3000);
        EXPECT_EQ(0u, got.rfind("HTTP/1.1 200 OK\r\n", 0)) << got;
    }
    ASSERT_EQ(3u, a.received().size());
    ASSERT_EQ(3u, b.received().size());
    for (const std::string& head : a.received())
        EXPECT_NE(std::string::npos, head.find("Host: " + to_a + "\r\n")) << head;
    for (const std::string& head : b.received())
        EXPECT_NE(std::string::npos, head.find("Host: " + to_b + "\r\n")) << head;
    EXPECT_EQ(1, a.accepted.load());
    EXPECT_EQ(1, b.accepted.load());
}

// health_check in direct mode: each target a request went to is probed with the Host that
// request named; after FALL failed probes its requests get the 503 with no connect while the
// other target is still served, and RISE good probes bring it back.
TEST_F(DirectMode, HealthCheckMarksTheTargetsRequestsWentTo)
{
    ns_server a, b;
    ASSERT_TRUE(a.start(env.v4_target));
    ASSERT_TRUE(b.start(env.v4_other));
    e2e::daemon d;
    ASSERT_TRUE(d.start("health_check 1 2 2 /health 200\n")) << d.stderr_text();
    const std::string to_a = env.v4_target + ":" + std::to_string(a.port);
    const std::string to_b = env.v4_other + ":" + std::to_string(b.port);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(0u, fetch(d.port, get(to_a)).rfind(ok, 0));
    EXPECT_EQ(0u, fetch(d.port, get(to_b)).rfind(ok, 0));
    for (int i = 0; i < 400 && (a.probes.load() == 0 || b.probes.load() == 0); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(b.probes.load(), 0);
    {
        std::lock_guard<std::mutex> g(a.lock);
        EXPECT_EQ("GET /health HTTP/1.1\r\nHost: " + to_a + "\r\nConnection: close\r\n\r\n",
                  a.first_probe);
    }

    a.health_status = 500;
    ASSERT_TRUE(d.log_shows("Target " + to_a +
                                " is down: 2 failed health probes, the last: status 500, not 200",
                            10000))
        << d.log();
    const size_t served = a.received().size();
    const int accepted = a.accepted.load();
    std::string got = fetch(d.port, get(to_a));
    EXPECT_EQ(0u, got.rfind(unavailable_head, 0)) << got;
    EXPECT_EQ(served, a.received().size());
    EXPECT_GE(accepted + 1, a.accepted.load()) << "at most a probe came meanwhile";
    EXPECT_EQ(0u, fetch(d.port, get(to_b)).rfind(ok, 0)) << "the other target is up";
    EXPECT_EQ(std::string::npos, d.log().find("Target " + to_b + " is down")) << d.log();

    a.health_status = 200;
    ASSERT_TRUE(d.log_shows("Target " + to_a + " is up: 2 good health probes", 10000)) << d.log();
    got = fetch(d.port, get(to_a));
    EXPECT_EQ(0u, got.rfind(ok, 0)) << got;
    EXPECT_EQ(served + 1, a.received().size());
    EXPECT_EQ(0, d.stop());
}

} // namespace
