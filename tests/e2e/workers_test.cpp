// `workers N`: a supervisor and N worker processes serve one port, each on its own
// SO_REUSEPORT socket. Which worker holds a connection is read from /proc (the socket's inode
// in /proc/net/tcp, then the worker's descriptors), so nothing on the wire changes for it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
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

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::vector<pid_t> workers_of(pid_t supervisor)
{
    std::vector<pid_t> out;
    std::string path =
        "/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) + "/children";
    std::istringstream s(e2e::read_file(path));
    int pid = 0;
    while (s >> pid)
        out.push_back(static_cast<pid_t>(pid));
    std::sort(out.begin(), out.end());
    return out;
}

// Waits (bounded) until the supervisor has count workers; the last list seen.
std::vector<pid_t> wait_workers(pid_t supervisor, size_t count, int timeout_ms = 10000)
{
    auto start = clock_type::now();
    std::vector<pid_t> w = workers_of(supervisor);
    while (w.size() != count && ms_since(start) < timeout_ms) {
        pause_ms(5);
        w = workers_of(supervisor);
    }
    return w;
}

// The inode of the daemon's side of the connection whose client end is fd.
unsigned long daemon_side_inode(int fd, int daemon_port)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == -1)
        return 0;
    char want_local[32], want_remote[32];
    std::snprintf(want_local, sizeof want_local, "0100007F:%04X", daemon_port);
    std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", ntohs(local.sin_port));
    std::istringstream table(e2e::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, loc, rem, st, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (loc == want_local && rem == want_remote)
            return inode;
    }
    return 0;
}

// The worker that holds the daemon's side of the client connection fd; 0: none of them.
pid_t serving_worker(const std::vector<pid_t>& workers, int fd, int daemon_port)
{
    unsigned long inode = daemon_side_inode(fd, daemon_port);
    if (inode == 0)
        return 0;
    std::string target = "socket:[" + std::to_string(inode) + "]";
    for (pid_t w : workers) {
        std::string dir = "/proc/" + std::to_string(w) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (d == nullptr)
            continue;
        bool found = false;
        while (dirent* e = readdir(d)) {
            char link[256];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == target)
                found = true;
        }
        closedir(d);
        if (found)
            return w;
    }
    return 0;
}

void serve_named(e2e::backend_conn& c, const std::string& name)
{
    for (int i = 0; i < 100000; i++) {
        std::string head = c.recv_head(10000);
        if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)
            return;
        int wait_ms = head.rfind("GET /slow ", 0) == 0 ? 1000 : 0;
        if (wait_ms > 0)
            pause_ms(wait_ms);
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
                    "\r\n\r\n" + name))
            return;
    }
}

std::string webserver_line(int port)
{
    return "webserver 127.0.0.1 " + std::to_string(port) + "\n";
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Kept connections, each after one exchange: the workers that hold them.
std::set<pid_t> workers_serving(const e2e::daemon& d, const std::vector<pid_t>& workers,
                                int connections, const std::string& extra_header = "",
                                const std::string& body = "web", int* wrong = nullptr)
{
    std::set<pid_t> seen;
    std::vector<e2e::client> clients(static_cast<size_t>(connections));
    for (e2e::client& c : clients) {
        if (!c.connect(d.port) || !c.send("GET / HTTP/1.1\r\nHost: a\r\n" + extra_header + "\r\n"))
            continue;
        std::string reply = c.recv_until("\r\n\r\n" + body, 5000);
        if (reply.find("\r\n\r\n" + body) == std::string::npos && wrong != nullptr)
            (*wrong)++;
        seen.insert(serving_worker(workers, c.fd, d.port));
    }
    return seen;
}

// Four workers, children of the supervisor that the pid file names, hold the connections of
// one port between them; a status port is spread the same way.
TEST(Workers, SeveralProcessesServeOnePort)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web"); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port) + "workers 4\n")) << d.stderr_text();
    EXPECT_EQ(std::to_string(d.pid) + "\n", e2e::read_file(d.pid_path));
    std::vector<pid_t> workers = wait_workers(d.pid, 4);
    ASSERT_EQ(4u, workers.size());
    int wrong = 0;
    std::set<pid_t> seen = workers_serving(d, workers, 48, "", "web", &wrong);
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(0u, seen.count(0)) << "a connection no worker holds";
    // 48 connections hashed over 4 sockets: all four get some but with odds of 1 in 10^4.
    EXPECT_EQ(4u, seen.size());
    for (pid_t w : workers)
        EXPECT_TRUE(d.log_shows("(pid " + std::to_string(w) + ") serves"));
    EXPECT_EQ(0, d.stop());
    EXPECT_TRUE(d.pid_file_gone());
    for (pid_t w : workers) // ended and reaped by the supervisor before it exited
        EXPECT_FALSE(e2e::file_exists("/proc/" + std::to_string(w) + "/status")) << w;
}

// SIGKILL of a worker while clients keep coming: the supervisor starts another in its slot,
// connections queued on the dead worker's socket wait for it, and only what the killed worker
// had in hand can fail.
TEST(Workers, KilledWorkerIsRestartedWhileClientsAreServed)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web"); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port) + "workers 3\n")) << d.stderr_text();
    std::vector<pid_t> before = wait_workers(d.pid, 3);
    ASSERT_EQ(3u, before.size());

    constexpr int threads = 6;
    std::atomic<bool> done{false};
    std::atomic<int> requests{0}, failures{0};
    std::vector<std::thread> load;
    for (int t = 0; t < threads; t++)
        load.emplace_back([&] {
            for (int i = 0; i < 100000 && !done; i++) {
                std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n", 5000);
                requests++;
                if (reply.rfind("HTTP/1.1 200 OK", 0) != 0 || !ends_with(reply, "web"))
                    failures++;
            }
        });
    pause_ms(500);
    pid_t victim = before[1];
    ASSERT_EQ(0, kill(victim, SIGKILL));
    std::vector<pid_t> after = workers_of(d.pid);
    auto start = clock_type::now();
    while ((after.size() != 3 || std::count(after.begin(), after.end(), victim) != 0) &&
           ms_since(start) < 10000) {
        pause_ms(5);
        after = workers_of(d.pid);
    }
    int restart_ms = ms_since(start);
    pause_ms(1000); // served by the new worker as well
    done = true;
    for (std::thread& th : load)
        th.join();
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(0, std::count(after.begin(), after.end(), victim));
    EXPECT_TRUE(d.log_shows("(pid " + std::to_string(victim) +
                            ") was killed by signal 9; restarting it in 100 ms"));
    std::printf("worker killed under load: %d requests, %d failed, a new worker after %d ms\n",
                requests.load(), failures.load(), restart_ms);
    EXPECT_GT(requests.load(), 100);
    EXPECT_LE(failures.load(), threads); // at most one request in flight per client
    // The new worker serves: all three hold connections again.
    std::set<pid_t> seen = workers_serving(d, after, 40);
    EXPECT_EQ(3u, seen.size());
    EXPECT_EQ(0, d.stop());
}

// SIGUSR1 at the supervisor reaches every worker, and so does SIGUSR2; SIGQUIT drains them all: the
// exchange under way is finished, the port stops listening, and the supervisor exits 0 after the
// last one.
TEST(Workers, SignalsReachEveryWorker)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web"); }));
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port) + "workers 4\n")) << d.stderr_text();
    std::vector<pid_t> workers = wait_workers(d.pid, 4);
    ASSERT_EQ(4u, workers.size());
    d.signal(SIGUSR1);
    for (pid_t w : workers)
        EXPECT_TRUE(d.log_shows("(pid " + std::to_string(w) + "): debug lines on")) << w;
    d.signal(SIGUSR1);
    for (pid_t w : workers)
        EXPECT_TRUE(d.log_shows("(pid " + std::to_string(w) + "): debug lines off")) << w;

    // SIGUSR2 after a rotation: every worker's later records go to the new file.
    const std::string moved = d.log_path + ".1";
    ASSERT_EQ(0, rename(d.log_path.c_str(), moved.c_str()));
    d.signal(SIGUSR2);
    for (pid_t w : workers) // each says so in the new file
        ASSERT_TRUE(d.log_shows("(pid " + std::to_string(w) + "): logs reopened")) << w;
    for (int i = 0; i < 40; i++)
        e2e::exchange(d.port, "GET /?id=" + std::to_string(i) +
                                  "'%20or%201=1-- HTTP/1.0\r\nHost: a\r\n\r\n");
    for (int i = 0; i < 40; i++) {
        std::string url = "http://a/?id=" + std::to_string(i) + "'";
        EXPECT_TRUE(d.log_shows(url)) << url;
        EXPECT_EQ(0, count_of(e2e::read_file(moved), url)) << url;
    }

    e2e::client slow;
    ASSERT_TRUE(slow.connect(d.port));
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    for (int waited = 0; web.accepted() < 1 && waited < 5000; waited += 5)
        pause_ms(5);
    pause_ms(100);
    d.signal(SIGQUIT);
    std::string reply = slow.recv_until("\r\n\r\nweb", 5000);
    EXPECT_NE(std::string::npos, reply.find("HTTP/1.1 200 OK"));
    EXPECT_NE(std::string::npos, reply.find("Connection: Close"));
    EXPECT_EQ(0, e2e::wait_exit(d.pid, 8000));
    d.pid = 0;
    for (pid_t w : workers)
        EXPECT_FALSE(e2e::file_exists("/proc/" + std::to_string(w) + "/status")) << w;
    EXPECT_FALSE(e2e::port_listening(d.port));
    EXPECT_TRUE(d.pid_file_gone());
}

// Refusals from four workers under load into one attack log (JSON) and one access log: every
// line is one whole record, each refusal is there exactly once.
TEST(Workers, RecordsOfAllWorkersStayWholeInOneFile)
{
    e2e::daemon d;
    std::string dir = e2e::make_temp_dir();
    ASSERT_FALSE(dir.empty());
    d.dir = dir;
    const std::string access = dir + "/access.log";
    ASSERT_TRUE(d.start("workers 4\nattacklog_format json\naccesslog " + access + "\ndebuglog " +
                        dir + "/debug.log\n"))
        << d.stderr_text();
    constexpr int threads = 8;
    constexpr int each = 60;
    std::vector<std::thread> load;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; t++)
        load.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                // A long query: each record is longer than a page, written whole all the same.
                std::string id = std::to_string(t * 1000 + i);
                std::string reply =
                    e2e::exchange(d.port, "GET /?id=" + id + "x" + std::string(3000, 'a') +
                                              "'%20or%201=1-- HTTP/1.0\r\nHost: "
                                              "a\r\n\r\n");
                if (reply.rfind("HTTP/1.1 302", 0) == 0)
                    refused++;
            }
        });
    for (std::thread& th : load)
        th.join();
    EXPECT_EQ(threads * each, refused.load());
    std::string text;
    for (int waited = 0; waited < 10000; waited += 20) {
        text = d.log();
        if (count_of(text, "\n") >= threads * each &&
            count_of(e2e::read_file(access), "\n") >= threads * each)
            break;
        pause_ms(20);
    }
    EXPECT_EQ(0, d.stop()); // the writers flush before the workers end
    text = d.log();
    std::string access_text = e2e::read_file(access);
    struct log_file {
        const std::string* text;
        const char* url_key;
    };
    for (const log_file& file : {
             log_file{&text,        "\"url\":\"/?id=" },
             log_file{&access_text, "\"path\":\"/?id="}
    }) {
        SCOPED_TRACE(file.url_key);
        std::istringstream lines(*file.text);
        std::string line;
        int records = 0;
        while (std::getline(lines, line)) {
            records++;
            EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}')
                << line.substr(0, 200);
            EXPECT_EQ(1, count_of(line, "{\"")) << line.substr(0, 200);
        }
        EXPECT_EQ(threads * each, records);
        for (int t = 0; t < threads; t++)
            for (int i = 0; i < each; i++)
                ASSERT_EQ(1,
                          count_of(*file.text, file.url_key + std::to_string(t * 1000 + i) + "x"))
                    << t << " " << i;
    }
}

// A web server that one worker found down (its connect failed) is down for every worker: no
// other worker tries it, so the down mark is logged once. A session cookie names the same
// server to every worker.
TEST(Workers, DownMarksAndSessionsHoldForEveryWorker)
{
    e2e::backend second, third;
    ASSERT_TRUE(second.start([](e2e::backend_conn& c) { serve_named(c, "second"); }));
    ASSERT_TRUE(third.start([](e2e::backend_conn& c) { serve_named(c, "third"); }));
    int refusing = e2e::free_port(); // nothing listens there
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(refusing) + webserver_line(second.port) +
                        webserver_line(third.port) + "workers 4\n"))
        << d.stderr_text();
    std::vector<pid_t> workers = wait_workers(d.pid, 4);
    ASSERT_EQ(4u, workers.size());
    // Every worker's first choice is the first server: the first request finds it down.
    std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(std::string::npos, reply.find("HTTP/1.1 200 OK")) << reply;
    const std::string marked =
        "127.0.0.1:" + std::to_string(refusing) + " is down: a request's connect to it failed";
    ASSERT_TRUE(d.log_shows(marked));
    int wrong = 0;
    std::set<pid_t> seen = workers_serving(d, workers, 48, "", "", &wrong);
    EXPECT_EQ(0, wrong);
    EXPECT_EQ(4u, seen.size()); // every worker chose among the servers up
    EXPECT_EQ(1, count_of(d.log(), marked)) << d.log();

    seen = workers_serving(d, workers, 48, "Cookie: tarnwall=3\r\n", "third", &wrong);
    EXPECT_EQ(0, wrong) << "a worker chose another server than the cookie's";
    EXPECT_EQ(4u, seen.size());
    EXPECT_EQ(0, d.stop());
}

// A reload the new supervisor refuses leaves the old one's workers serving: the same pids,
// and the reason in the log. A single process cannot become several by a reload: its socket
// has no SO_REUSEPORT group for the workers' sockets to join.
TEST(Workers, RefusedReloadKeepsTheWorkers)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web"); }));
    struct refused_case {
        const char* name;
        const char* running; // the workers line of the running configuration
        const char* reloaded;
        const char* logged;
    };
    const refused_case cases[] = {
        {"a bad line",             "workers 4\n", "workers 4\nno_such_directive 1\n",
         "Reload: Config ERROR (line 3): invalid directive no_such_directive"},
        {"one process to several", "",            "workers 2\n",
         "A reload cannot go from one process to several workers"            },
    };
    for (const refused_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        e2e::daemon d;
        ASSERT_TRUE(d.start(webserver_line(web.port) + tc.running)) << d.stderr_text();
        std::vector<pid_t> workers = workers_of(d.pid);
        const std::string listen = "listen 127.0.0.1 " + std::to_string(d.port) + "\n";
        ASSERT_TRUE(
            e2e::write_file(d.config_path, listen + tc.reloaded + webserver_line(web.port)));
        d.signal(SIGHUP);
        EXPECT_TRUE(d.log_shows(tc.logged)) << d.log();
        EXPECT_TRUE(d.log_shows("the running configuration stays"));
        EXPECT_EQ(std::to_string(d.pid) + "\n", e2e::read_file(d.pid_path));
        // The refused process has closed its pipes, which is how the log knows, but may not
        // have left the supervisor's children yet.
        EXPECT_EQ(workers, wait_workers(d.pid, workers.size()));
        std::string reply = e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(ends_with(reply, "web")) << reply;
        EXPECT_EQ(0, d.stop());
    }
}

// The "forwarded" count of a /status reply; -1 when there is none.
long forwarded_in(const std::string& reply)
{
    const std::string key = "\"forwarded\":";
    size_t at = reply.find(key);
    return at == std::string::npos ? -1 : std::strtol(reply.c_str() + at + key.size(), nullptr, 10);
}

// Whichever worker a scrape reaches, it shows the whole daemon: the exchanges every worker
// forwarded, and after a worker was killed its successor counts on from its figures.
TEST(Workers, EveryScrapeShowsAllWorkers)
{
    e2e::backend web;
    ASSERT_TRUE(web.start([](e2e::backend_conn& c) { serve_named(c, "web"); }));
    int status_port = e2e::free_port();
    e2e::daemon d;
    ASSERT_TRUE(d.start(webserver_line(web.port) + "workers 4\nstatus_listen 127.0.0.1 " +
                        std::to_string(status_port) + "\n"))
        << d.stderr_text();
    std::vector<pid_t> workers = wait_workers(d.pid, 4);
    ASSERT_EQ(4u, workers.size());
    auto scrapes_show = [&](long want) {
        // Another worker's figures are at most 100 ms old: a bounded wait for them.
        long got = -1;
        for (int waited = 0; waited < 3000; waited += 50) {
            bool all = true;
            for (int i = 0; i < 12 && all; i++) {
                got = forwarded_in(e2e::exchange(status_port, "GET /status HTTP/1.0\r\n\r\n"));
                all = got == want;
            }
            if (all)
                return true;
            pause_ms(50);
        }
        ADD_FAILURE() << "a scrape showed " << got << " forwarded, not " << want;
        return false;
    };
    std::set<pid_t> seen = workers_serving(d, workers, 40);
    EXPECT_EQ(4u, seen.size());
    EXPECT_TRUE(scrapes_show(40));
    ASSERT_EQ(0, kill(workers[2], SIGKILL));
    std::vector<pid_t> after = workers_of(d.pid);
    for (int waited = 0; waited < 10000 && (after.size() != 4 || after == workers); waited += 5) {
        pause_ms(5);
        after = workers_of(d.pid);
    }
    ASSERT_EQ(4u, after.size());
    for (int i = 0; i < 8; i++)
        EXPECT_NE(std::string::npos, e2e::exchange(d.port, "GET / HTTP/1.0\r\n\r\n").find("web"));
    EXPECT_TRUE(scrapes_show(48));
    EXPECT_EQ(0, d.stop());
}

} // namespace
