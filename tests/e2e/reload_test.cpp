// Operating a running daemon without dropping its clients, on the real binary: SIGHUP reloads
// the configuration (a new process takes the listening sockets over while the old one lets its
// exchanges finish), SIGQUIT stops gracefully within shutdown_timeout, SIGUSR2 reopens the log
// after a rotation moved it, and readiness reaches the service manager's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.hpp"

namespace
{

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point t)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// A web server that answers every request on a connection with a small body naming itself,
// after delay_ms (a request for /slow: after a second).
// Set by the reload test once the pid file names the new process: a request for
// /slow-across-switch is answered only then (or after 20 s), so that its reply is written
// while the old process drains, however long the new one takes to start (sanitized builds
// on a loaded machine take seconds).
std::atomic<bool> switched{false};

void serve_named(e2e::backend_conn& c, const std::string& name, int delay_ms)
{
    for (int i = 0; i < 100000; i++) {
        std::string head = c.recv_head(10000);
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
            return;
        if (head.rfind("GET /slow-across-switch ", 0) == 0) {
            for (int waited = 0; !switched && waited < 20000; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int wait_ms = head.rfind("GET /slow ", 0) == 0 ? 1000 : delay_ms;
        if (wait_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
                    "\r\n\r\n" + name))
            return;
    }
}

pid_t pid_in_file(const e2e::daemon& d)
{
    return static_cast<pid_t>(std::atoi(e2e::read_file(d.pid_path).c_str()));
}

// After a reload the pid file names the new process, a child of the old one; once the old one
// has ended, the new one is ours (the subreaper's). Returns the old one's exit status.
int follow_reload(e2e::daemon& d, int timeout_ms)
{
    pid_t old = d.pid;
    auto start = clock_type::now();
    while (pid_in_file(d) == old && ms_since(start) < timeout_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t fresh = pid_in_file(d);
    if (fresh == old || fresh <= 0)
        return -1;
    int status = e2e::wait_exit(old, timeout_ms);
    d.pid = fresh;
    return status;
}

// One HTTP client connection that knows whether it carried an exchange already.
struct http_client {
    int fd = -1;
    int exchanges = 0; // on this connection
    ~http_client()
    {
        drop();
    }
    void drop()
    {
        if (fd != -1)
            ::close(fd);
        fd = -1;
        exchanges = 0;
    }
    bool open(int port)
    {
        drop();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd != -1 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The reply's body, or "" when the exchange failed. *any: a byte of the reply came.
    std::string get(const std::string& path, bool* any, bool* closing, int timeout_ms = 3000)
    {
        *any = false;
        *closing = false;
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            return "";
        std::string got;
        auto start = clock_type::now();
        size_t head_end = std::string::npos;
        size_t want = 0;
        while (ms_since(start) < timeout_ms) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return "";
            *any = true;
            got.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos) {
                head_end = got.find("\r\n\r\n");
                if (head_end == std::string::npos)
                    continue;
                std::string head = got.substr(0, head_end);
                if (head.rfind("HTTP/1.1 200", 0) != 0)
                    return "";
                size_t cl = head.find("Content-Length: ");
                if (cl == std::string::npos)
                    return "";
                want = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
                *closing = head.find("Connection: Close") != std::string::npos ||
                           head.find("Connection: close") != std::string::npos;
            }
            if (got.size() >= head_end + 4 + want) {
                exchanges++;
                return got.substr(head_end + 4, want);
            }
        }
        return "";
    }
};

struct load_result {
    int requests = 0;
    int failures = 0;
    int retries = 0; // a kept connection closed before any byte of the reply: sent again anew
    int replies_from_second = 0;
};

// threads clients for ms milliseconds, and on until 1 s after `switched` when wait_switch is
// set (20 s at most): each makes up to 5 requests on a kept connection, then opens a new one. A
// request that a kept connection lost before any byte of its reply is sent once more on a new
// connection, as RFC 9112 §9.3.1 lets clients do for idempotent requests; every other loss is a
// failure.
load_result run_load(int port, int threads, int ms, const std::string& second_name,
                     bool wait_switch = false)
{
    std::atomic<long> switched_at{-1}; // ms since the start at which `switched` was first seen
    std::atomic<int> requests{0}, failures{0}, retries{0}, second{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            http_client c;
            auto start = clock_type::now();
            int k = 0;
            auto more = [&] {
                int now = ms_since(start);
                if (now >= 20000)
                    return false;
                if (now < ms)
                    return true;
                if (!wait_switch)
                    return false;
                if (switched && switched_at < 0)
                    switched_at = now;
                return switched_at < 0 || now - switched_at < 1000;
            };
            while (more()) {
                if ((c.fd == -1 || c.exchanges >= 5) && !c.open(port)) {
                    failures++;
                    requests++;
                    c.drop();
                    // A refused connect returns at once: a client waits before it tries again.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                bool kept = c.exchanges > 0;
                bool any = false, closing = false;
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(k++);
                std::string body = c.get(path, &any, &closing);
                if (body.empty() && kept && !any) {
                    retries++;
                    body = c.open(port) ? c.get(path, &any, &closing) : "";
                }
                requests++;
                if (body.empty()) {
                    failures++;
                    c.drop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                if (body == second_name)
                    second++;
                if (closing)
                    c.drop();
            }
        });
    }
    for (std::thread& th : pool)
        th.join();
    return {requests.load(), failures.load(), retries.load(), second.load()};
}

std::string webserver_line(int port)
{
    return "webserver 127.0.0.1 " + std::to_string(port) + "\n";
}

// The new configuration sends new connections to another web server while the load runs
// across the switch: no request fails, a slow exchange begun before the switch ends on the old
// configuration, the old process exits 0 once its exchanges are done, and the pid file names
// the new one.
// extra: lines both configurations share (workers 4: a new supervisor's generation of
// workers takes over the old one's sockets).
void switch_under_load(const std::string& extra)
{
    e2e::backend first, second;
    ASSERT_TRUE(first.start([](e2e::backend_conn& c) { serve_named(c, "first", 0); }));
    ASSERT_TRUE(second.start([](e2e::backend_conn& c) { serve_named(c, "second", 0); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(first.port) + extra));
    pid_t old = d.pid;

    switched = false;
    load_result r;
    std::thread load([&] { r = run_load(d.port, 4, 3000, "second", true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    http_client slow;
    ASSERT_TRUE(slow.open(d.port));
    std::string slow_body;
    bool slow_closing = false;
    std::thread slow_exchange([&] {
        bool any = false;
        slow_body = slow.get("/slow-across-switch", &any, &slow_closing, 25000);
    });
    // The slow request must be at the old process's web server before the reload starts.
    auto slow_at_server = [&] {
        for (const std::string& bytes : first.received())
            if (bytes.find("GET /slow-across-switch ") != std::string::npos)
                return true;
        return false;
    };
    for (int waited = 0; !slow_at_server() && waited < 5000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = "listen 127.0.0.1 " + std::to_string(d.port) + "\nattacklog " + d.log_path +
                       "\n" + webserver_line(second.port) + extra;
    ASSERT_TRUE(e2e::write_file(d.config_path, text));
    kill(old, SIGHUP);
    for (int waited = 0; pid_in_file(d) == old && waited < 20000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    switched = true;
    load.join();
    slow_exchange.join();
    EXPECT_EQ("first", slow_body);
    EXPECT_TRUE(slow_closing); // its head was written while the old process drained

    EXPECT_EQ(0, follow_reload(d, 10000));
    EXPECT_NE(old, d.pid);
    std::printf("reload under load: %d requests, %d failed, %d sent again after a kept "
                "connection closed, %d served by the new configuration\n",
                r.requests, r.failures, r.retries, r.replies_from_second);
    EXPECT_GT(r.requests, 100);
    EXPECT_EQ(0, r.failures);
    EXPECT_GT(r.replies_from_second, 0);
    EXPECT_TRUE(d.log_shows("serves the new configuration"));
    std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ("second", reply.substr(reply.size() > 6 ? reply.size() - 6 : 0));
    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
}

TEST(Reload, SwitchesUnderLoadWithoutAFailedRequest)
{
    switch_under_load("");
}

TEST(Reload, SwitchesUnderLoadWithFourWorkers)
{
    switch_under_load("workers 4\n");
}

// A port below `below` (and 1024) that nothing on 127.0.0.1 uses now; 0 when none is free.
int free_privileged_port(int below)
{
    for (int port = below - 1; port > 900; port--) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return 0;
}

// Started as root on a privileged port with `user nobody`: a reload runs as nobody, serves on
// the inherited privileged socket, opens its log as nobody and names itself in root's pid
// file through the descriptor it was handed. What needs root again is refused with the reason.
TEST(Reload, AfterThePrivilegeDrop)
{
    const passwd* pw = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (pw == nullptr)
        GTEST_SKIP() << "needs root and the user nobody";
    int low = free_privileged_port(1024);
    int other_low = free_privileged_port(low);
    if (low == 0 || other_low == 0)
        GTEST_SKIP() << "no free port below 1024";
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web", 0); }));
    e2e::daemon d;
    d.dir = e2e::make_temp_dir();
    ASSERT_FALSE(d.dir.empty());
    ASSERT_EQ(0, chmod(d.dir.c_str(), 0755));
    std::string logs = d.dir + "/logs";
    ASSERT_EQ(0, mkdir(logs.c_str(), 0750));
    ASSERT_EQ(0, chown(logs.c_str(), pw->pw_uid, pw->pw_gid));
    d.log_path = logs + "/attack.log";
    const std::string base =
        "user nobody\nattacklog " + d.log_path + "\n" + webserver_line(web.port);
    const std::string low_line = "listen 127.0.0.1 " + std::to_string(low) + "\n";
    ASSERT_TRUE(d.start(low_line + base, false)) << d.stderr_text();
    d.log_path = logs + "/attack.log"; // start() set its own default
    const std::string listen = "listen 127.0.0.1 " + std::to_string(d.port) + "\n";

    ASSERT_TRUE(e2e::write_file(d.config_path, listen + low_line + base + "shutdown_timeout 3\n"));
    d.signal(SIGHUP);
    EXPECT_EQ(0, follow_reload(d, 10000)) << e2e::read_file(d.log_path);
    struct stat st {
    };
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(d.pid)).c_str(), &st));
    EXPECT_EQ(pw->pw_uid, st.st_uid); // the new process runs as nobody
    std::string reply = e2e::exchange(low, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ("web", reply.substr(reply.size() > 3 ? reply.size() - 3 : 0));

    struct refused_case {
        const char* name;
        std::string text;
        const char* logged;
    };
    const refused_case cases[] = {
        {"a new privileged port",
         listen + low_line + "listen 127.0.0.1 " + std::to_string(other_low) + "\n" + base,
         "A reload cannot bind a new privileged port"},
        {"another user",          listen + low_line + "user root\nattacklog " + d.log_path + "\n",
         "A reload cannot change the user or group"  },
    };
    for (const refused_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(e2e::write_file(d.config_path, tc.text));
        d.signal(SIGHUP);
        EXPECT_TRUE(d.log_shows(tc.logged)) << e2e::read_file(d.log_path);
        EXPECT_TRUE(d.log_shows("the running configuration stays"));
        EXPECT_EQ(d.pid, pid_in_file(d));
    }
    EXPECT_EQ(0, d.stop());
    // nobody may not unlink in the folder root made: the file is left empty, naming nobody.
    EXPECT_EQ("", e2e::read_file(d.pid_path));
}

struct bad_reload_case {
    const char* name;
    const char* lines; // after the listen line
    const char* logged;
};

// A configuration the new process refuses leaves the running one serving, with the reason in
// the log.
TEST(Reload, BadConfigurationKeepsTheRunningOne)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web", 0); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port)));
    const std::string listen = "listen 127.0.0.1 " + std::to_string(d.port) + "\n";
    const bad_reload_case cases[] = {
        {"unknown directive", "no_such_directive 1\n",
         "Reload: Config ERROR (line 2): invalid directive no_such_directive"               },
        {"unopenable log",    "attacklog /nonexistent-tarnwall-dir/a.log\n",
         "Reload: tarnwall ERROR: Cannot open errorlog file /nonexistent-tarnwall-dir/a.log"},
    };
    for (const bad_reload_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(e2e::write_file(d.config_path, listen + tc.lines));
        d.signal(SIGHUP);
        EXPECT_TRUE(d.log_shows(tc.logged));
        EXPECT_TRUE(d.log_shows("Reload failed (the new process ended): the running "
                                "configuration stays"));
        EXPECT_EQ(d.pid, pid_in_file(d));
        std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ("web", reply.substr(reply.size() > 3 ? reply.size() - 3 : 0));
        ASSERT_TRUE(e2e::write_file(d.log_path, "")); // the next case's lines alone
    }
    EXPECT_EQ(0, d.stop());
}

// SIGQUIT: the listener closes at once, an idle kept connection is closed at once, and the
// slow exchange under way gets its whole reply (saying Connection: close) before exit 0.
TEST(GracefulStop, LetsTheSlowExchangeFinish)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "slow", 1000); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port)));

    http_client idle;
    bool any = false, closing = false;
    ASSERT_TRUE(idle.open(d.port));
    ASSERT_EQ("slow", idle.get("/first", &any, &closing));
    ASSERT_FALSE(closing);

    e2e::client slow;
    ASSERT_TRUE(slow.connect(d.port));
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The slow exchange is at the web server (on the pooled connection the first one left)
    // before the stop.
    auto slow_arrived = [&web] {
        for (const std::string& bytes : web.received())
            if (bytes.find("GET /slow ") != std::string::npos)
                return true;
        return false;
    };
    for (int waited = 0; !slow_arrived() && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto signalled = clock_type::now();
    d.signal(SIGQUIT);
    std::string head = slow.recv_head(5000);
    std::string body = slow.recv_until("slow", 5000);
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200 OK"));
    EXPECT_NE(std::string::npos, head.find("Connection: Close"));
    EXPECT_EQ("slow", head.substr(head.find("\r\n\r\n") + 4) + body);
    char byte;
    pollfd p{idle.fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 500));
    EXPECT_EQ(0, recv(idle.fd, &byte, 1, 0)); // closed, not reset: nothing of ours was unread
    EXPECT_FALSE(e2e::port_listening(d.port));

    EXPECT_EQ(0, e2e::wait_exit(d.pid, 9000));
    d.pid = 0;
    // Under the default 10-second shutdown_timeout: the exit came with the exchange's end.
    EXPECT_LT(ms_since(signalled), 8000);
    EXPECT_TRUE(d.pid_file_gone());
}

// Past shutdown_timeout the exchange still under way is cut and the daemon exits 0.
TEST(GracefulStop, EndsAtShutdownTimeout)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "late", 10000); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port) + "shutdown_timeout 1\n"));
    e2e::client slow;
    ASSERT_TRUE(slow.connect(d.port));
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The exchange is under way only once the server has its head; before, it would be idle.
    auto head_at_server = [&] {
        std::vector<std::string> got = web.received();
        return !got.empty() && got[0].find("\r\n\r\n") != std::string::npos;
    };
    for (int waited = 0; !head_at_server() && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto signalled = clock_type::now();
    d.signal(SIGQUIT);
    EXPECT_EQ(0, e2e::wait_exit(d.pid, 9000));
    d.pid = 0;
    int took = ms_since(signalled);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 8000); // under the reply's 10 s: the time-out cut it, not its end
    EXPECT_TRUE(slow.wait_closed(2000));
    EXPECT_EQ(std::string::npos, slow.recv_all(100).find("late"));
    EXPECT_TRUE(d.pid_file_gone());
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A rotation moves the log; records keep coming while SIGUSR2 arrives. Each record is in one
// of the two files exactly once, and those sent after the signal was taken are in the new file.
TEST(ReopenLog, Usr2MovesLaterRecordsToTheNewFile)
{
    e2e::daemon d;
    ASSERT_TRUE(d.start(""));
    const std::string moved = d.log_path + ".1";
    auto attack = [&](int i) {
        e2e::exchange(d.port, "GET /?id=" + std::to_string(i) +
                                  "'%20or%201=1-- HTTP/1.0\r\nHost: a\r\n\r\n");
    };
    attack(0);
    ASSERT_TRUE(d.log_shows("?id=0'"));
    ASSERT_EQ(0, rename(d.log_path.c_str(), moved.c_str()));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 1; i <= 200; i++)
            attack(i);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    d.signal(SIGUSR2);
    sender.join();
    ASSERT_TRUE(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a pass of the loop at most
    attack(1000);
    ASSERT_TRUE(d.log_shows("?id=1000'"));
    std::string old_text = e2e::read_file(moved);
    std::string new_text = d.log();
    for (int i = 0; i <= 200; i++) {
        std::string url = "http://a/?id=" + std::to_string(i) + "'"; // the URL, not the deny data
        EXPECT_EQ(1, count_of(old_text, url) + count_of(new_text, url)) << url;
    }
    EXPECT_EQ(0, count_of(old_text, "http://a/?id=1000'"));
    EXPECT_GT(count_of(new_text, "{AttackIP}:"), 0);
    EXPECT_EQ(0, d.stop());
}

// The service manager's socket, made by the test: a datagram socket in the test's folder.
struct notify_socket {
    int fd = -1;
    std::string path;
    explicit notify_socket(const std::string& dir)
    {
        path = dir + "/notify";
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
            ::close(fd);
            fd = -1;
        }
    }
    ~notify_socket()
    {
        if (fd != -1)
            ::close(fd);
    }
    std::string next(int timeout_ms = 5000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return "";
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

// Readiness at start (the serving process's pid, also when the start command forked), and a
// reload reported as RELOADING=1, then the new main pid with READY=1.
TEST(Notify, ReadinessAndReloadReachTheSocket)
{
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    notify_socket ns(dir);
    ASSERT_NE(-1, ns.fd);
    e2e::daemon d;
    d.env.push_back("NOTIFY_SOCKET=" + ns.path);
    ASSERT_TRUE(d.start(""));
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(d.pid), ns.next());
    d.signal(SIGHUP);
    EXPECT_EQ("RELOADING=1", ns.next());
    std::string ready = ns.next();
    EXPECT_EQ(0, follow_reload(d, 10000));
    EXPECT_EQ("MAINPID=" + std::to_string(d.pid) + "\nREADY=1", ready);
    d.signal(SIGQUIT);
    EXPECT_EQ("STOPPING=1", ns.next());
    EXPECT_EQ(0, e2e::wait_exit(d.pid, 5000));
    d.pid = 0;
    unlink(ns.path.c_str());
    rmdir(dir.c_str());
}

// -f serves in the process started, as Type=notify wants: its own pid is the one reported.
TEST(Notify, ForegroundDoesNotFork)
{
    e2e::daemon d; // only for its folder, port and configuration text
    d.dir = e2e::make_temp_dir();
    ASSERT_FALSE(d.dir.empty());
    notify_socket ns(d.dir);
    ASSERT_NE(-1, ns.fd);
    d.port = e2e::free_port();
    std::string conf = d.dir + "/fg.conf";
    ASSERT_TRUE(e2e::write_file(conf, "listen 127.0.0.1 " + std::to_string(d.port) + "\n"));
    std::string pid_path = d.dir + "/fg.pid";
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        setenv("NOTIFY_SOCKET", ns.path.c_str(), 1);
        setenv("TARNWALL_PIDFILE", pid_path.c_str(), 1);
        execl(TARNWALL_BINARY, TARNWALL_BINARY, "-f", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ("READY=1\nMAINPID=" + std::to_string(child), ns.next());
    EXPECT_EQ(std::to_string(child) + "\n", e2e::read_file(pid_path));
    EXPECT_TRUE(e2e::port_accepts(d.port));
    kill(child, SIGTERM);
    EXPECT_EQ(0, e2e::wait_or_kill(child, 5000));
    EXPECT_FALSE(e2e::file_exists(pid_path));
}

// The same load across `tarnwall.sh restart`, which stops and starts: a figure to compare
// with the reload's, not a bound.
TEST(Reload, LoadAcrossAScriptRestartForComparison)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web", 0); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port)));
    std::string script = std::string(TARNWALL_SOURCE_DIR) + "/tarnwall.sh";
    std::string command = "TARNWALL_PIDFILE=" + d.pid_path + " TARNWALL_BIN=" + TARNWALL_BINARY +
                          " " + script + " restart " + d.config_path + " >/dev/null 2>&1";
    load_result r;
    std::thread load([&] { r = run_load(d.port, 4, 3000, "none"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pid_t old = d.pid;
    int rc = std::system(command.c_str());
    load.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, e2e::wait_exit(old, 5000)); // stopped by the script's SIGTERM
    d.pid = pid_in_file(d);                  // the script's new daemon, inherited by us
    EXPECT_NE(old, d.pid);
    std::printf("restart under load: %d requests, %d failed, %d sent again after a kept "
                "connection closed\n",
                r.requests, r.failures, r.retries);
    EXPECT_GT(r.requests, 100);
    EXPECT_EQ(0, d.stop());
}

} // namespace
