// loadbalancer_test.cpp: the choice rules, the host pass and its case rules, exclusion for a
// retry, counts and down marks, and probes through the real socket engine against a
// listening and a refusing loopback port.
#include "e2e.hpp"
#include "loadbalancer.hpp"
#include "release.hpp"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "currenttime.hpp"

namespace
{

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2. The log checks compare this count with an exact number, which shows that an event was
// written once and not again on a later probe.
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// One row of a test's server table. Row i becomes the server with id i + 1, so the first row is id
// 1 and its entry is servers[0].
struct server_spec {
    int connections;
    int last_connect;
    int down;
    std::vector<const char*> hostnames;
};

// A load balancer over its own server table; hostnames point at string literals.
struct lb_fixture {
    // The balancer works on this very array, not on a copy: tests change an entry between calls
    // and read counts and marks back from it. A copied fixture would hold a balancer that still
    // points at the first one's table, so the fixture must stay where it was built.
    webserver_entry servers[CONF_MAX_WEBSERVERS] = {};
    loadbalancer lb = {};
    explicit lb_fixture(const std::vector<server_spec>& rows, sockets* s = nullptr,
                        errorlog* log = nullptr)
    {
        // The caller must pass no more than CONF_MAX_WEBSERVERS rows, the size of the table being
        // filled.
        for (size_t i = 0; i < rows.size(); i++) {
            webserver_entry& w = servers[i];
            w.addr.in.sin_family = AF_INET;
            w.addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The ports only keep the entries apart, 8000 for the first row and 8001 for the
            // second. Tests that really connect replace them through point_at before the first
            // probe.
            w.addr.in.sin_port = htons(static_cast<uint16_t>(8000 + i));
            w.connections = rows[i].connections;
            w.last_connect = rows[i].last_connect;
            w.down = static_cast<uint8_t>(rows[i].down);
            // The entry borrows the pointer and the cast only fits the field's type, so these
            // names must never be written to or freed through the table.
            for (const char* h : rows[i].hostnames)
                w.hostnames[w.hostname_count++] = const_cast<char*>(h);
        }
        // Settings that shape the balancer have to be in Config before the fixture is built: the
        // direct mode test sets them first and expects lb.targets to exist as soon as this call
        // has returned.
        loadbalancer_init(&lb, s, log, servers, static_cast<int>(rows.size()));
    }
    ~lb_fixture()
    {
        // The fixture is a local of the test body, so the probe pool goes before TearDown releases
        // the socket engine. lb.targets is not freed here; the test that has one frees it itself.
        pool_release(&lb.probes);
    }
};

// Two processes' balancers over one mapping, as the workers have them: a mark one process
// makes is the other's on its next choice, whichever way it flips; a retry's exclusion of a
// server stays the choosing process's own.
TEST(LoadbalancerShared, MarksReachTheOtherProcess)
{
    // The mapping has to exist before the fork, or the child would not inherit the same pages.
    loadbalancer_shared* shared = loadbalancer_shared_create();
    ASSERT_NE(nullptr, shared);
    lb_fixture mine({
        {0, 0, 0, {}},
        {0, 0, 0, {}}
    });
    mine.lb.shared = shared;
    // With equal counts and times the first server wins. This is the baseline that makes the later
    // answer of 2 attributable to the mark alone.
    EXPECT_EQ(1, loadbalancer_get_id(&mine.lb, nullptr, 0));
    // After the fork the child has its own copy of everything except the mapping, so a mark the
    // parent sees can only have come through shared. The child's change to Config stays in the
    // child as well.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // A failed connect in another worker; with health_check no probe starts there.
        Config.health_interval = 5;
        // Server 1 starts with one connection because loadbalancer_connect_done takes one off the
        // count.
        lb_fixture other({
            {1, 0, 0, {}},
            {0, 0, 0, {}}
        });
        other.lb.shared = shared;
        loadbalancer_connect_done(&other.lb, 1, 1);
        // _exit leaves without running exit handlers or returning into the rest of the test run. A
        // failed EXPECT in the child would not reach the parent's results, so the outcome travels
        // as the exit code.
        _exit(other.servers[0].down == 1 ? 0 : 1);
    }
    int status = -1;
    // Waiting for the child also fixes the order: its mark is in the mapping before the parent
    // looks. A status of 0 means a normal exit with code 0, while a crash gives another value.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_EQ(0, status);
    // Nothing in this process has touched mine.servers[0].down, so the answer must come from the
    // shared mark.
    EXPECT_EQ(1, loadbalancer_is_server_down(&mine.lb, 1));
    EXPECT_EQ(2, loadbalancer_get_id(&mine.lb, nullptr, 0));
    EXPECT_EQ(2, loadbalancer_get_another_id(&mine.lb, 1, nullptr, 0));
    EXPECT_EQ(1, shared->down[0]);
    EXPECT_EQ(0, shared->down[1]) << "the retry's exclusion is not published";

    // Without health_check a finished exchange brings the server back, for every process.
    Config.health_interval = 0;
    // The count is set by hand to stand for the exchange that the next call finishes.
    mine.servers[0].connections = 1;
    loadbalancer_connect_done(&mine.lb, 1, 0);
    EXPECT_EQ(0, shared->down[0]);
    lb_fixture third({
        {0, 0, 1, {}},
        {0, 0, 0, {}}
    }); // started while it was down
    third.lb.shared = shared;
    // The third table's own row says server 1 is down, which alone would give 2. The answer 1
    // shows that the shared mark, cleared just above, outranks what the process started with.
    EXPECT_EQ(1, loadbalancer_get_id(&third.lb, nullptr, 0));
    munmap(shared, sizeof *shared);
}

struct choice_case {
    const char* name;
    std::vector<server_spec> servers;
    const char* host; // nullptr: no host
    // The id expected from the choice, counted from 1.
    int expected;
};

TEST(LoadbalancerGetId, ChoiceRules)
{
    // The rows pin an order of tests: a server that is up beats one that is down, then fewer
    // connections win, then the earlier last connect, then the place in the table. A host that
    // begins some server's name limits the choice to such servers. In "host pass picks among
    // matches", server 2 has 0 connections but no matching name, so 3 with 1 connection beats 1
    // with 4.
    const std::vector<choice_case> cases = {
        {"fewer connections",              {{3, 0, 0, {}}, {1, 0, 0, {}}},                       nullptr,            2},
        {"tie: earlier last connect",      {{2, 50, 0, {}}, {2, 40, 0, {}}},                     nullptr,            2},
        {"tie: later last connect stays",  {{2, 40, 0, {}}, {2, 50, 0, {}}},                     nullptr,            1},
        {"complete tie: first in table",
         {{2, 40, 0, {}}, {2, 40, 0, {}}, {2, 40, 0, {}}},
         nullptr,                                                                                                    1},
        {"down loses whatever the counts", {{0, 0, 1, {}}, {9, 99, 0, {}}},                      nullptr,            2},
        {"down candidate loses",           {{9, 99, 0, {}}, {0, 0, 1, {}}},                      nullptr,            1},
        {"all down: the last examined",    {{0, 0, 1, {}}, {5, 0, 1, {}}, {1, 0, 1, {}}},        nullptr,            3},
        {"host match",                     {{5, 0, 0, {"shop.example.com"}}, {0, 0, 0, {}}},     "shop.example.com", 1},
        {"host is a prefix of the name",
         {{5, 0, 0, {"shop.example.com"}}, {0, 0, 0, {}}},
         "shop.example",                                                                                             1},
        {"host pass counts case",
         {{0, 0, 0, {"shop.example.com"}}, {5, 0, 0, {}}},
         "SHOP.EXAMPLE.COM",                                                                                         2},
        {"other host: default pass",
         {{0, 0, 0, {"shop.example.com"}}, {5, 0, 0, {}}},
         "other.example",                                                                                            2},
        {"host longer than the name",      {{0, 0, 0, {"shop"}}, {5, 0, 0, {}}},                 "shop.example",     2},
        {"no host: default pass",          {{0, 0, 0, {"shop.example.com"}}, {5, 0, 0, {}}},     nullptr,            2},
        {"only named servers, other host",
         {{0, 0, 0, {"a.example"}}, {0, 0, 0, {"b.example"}}},
         "c.example",                                                                                                1},
        {"host pass picks among matches",
         {{4, 0, 0, {"x.example", "shop.example"}}, {0, 0, 0, {}}, {1, 0, 0, {"shop.example"}}},
         "shop.example",                                                                                             3},
        {"host pass: down match loses",
         {{0, 0, 1, {"a.example"}}, {7, 0, 0, {"a.example"}}},
         "a.example",                                                                                                2},
    };
    for (const choice_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets its own table, so no count or mark carries over from the case before.
        lb_fixture f(tc.servers);
        // strlen must not see a null pointer, so a case without a host passes length 0.
        int len = tc.host != nullptr ? static_cast<int>(std::strlen(tc.host)) : 0;
        EXPECT_EQ(tc.expected, loadbalancer_get_id(&f.lb, tc.host, len));
    }
}

TEST(LoadbalancerGetAnotherId, ExcludesTheGivenServerOnce)
{
    // Server 2 has fewer connections and wins any plain choice. An answer of 1 therefore proves
    // the exclusion, and an answer of 2 proves that none took place.
    lb_fixture f({
        {5, 0, 0, {}},
        {0, 0, 0, {}}
    });
    EXPECT_EQ(1, loadbalancer_get_another_id(&f.lb, 2, nullptr, 0)); // 1 has more connections
    EXPECT_EQ(0, f.servers[1].down) << "the excluded server's flag is restored";
    EXPECT_EQ(2, loadbalancer_get_another_id(&f.lb, 0, nullptr, 0)); // no exclusion
    EXPECT_EQ(2, loadbalancer_get_another_id(&f.lb, 3, nullptr, 0)); // outside: no exclusion

    f.servers[0].down = 1; // every other candidate down: the excluded one is examined last
    // With 1 down and 2 excluded, no candidate counts as up, and the last one examined is
    // returned. A retry can thus get the same server back, and callers must not rely on a
    // different id.
    EXPECT_EQ(2, loadbalancer_get_another_id(&f.lb, 2, nullptr, 0));
    EXPECT_EQ(0, f.servers[1].down);
    f.servers[1].down = 1; // an excluded server that was down stays down
    // The returned id does not matter here. The call is made to see that the flag gets its earlier
    // value back, 1, instead of being cleared to 0.
    loadbalancer_get_another_id(&f.lb, 2, nullptr, 0);
    EXPECT_EQ(1, f.servers[1].down);
}

TEST(LoadbalancerIsValid, IgnoresCaseAndRange)
{
    lb_fixture f({
        {0, 0, 0, {"shop.example.com"}},
        {0, 0, 0, {}                  }
    });
    struct valid_case {
        int id;
        const char* host;
        int expected;
    };
    // An id outside 1 to 2 is refused even with an empty host. Within the range a host passes if
    // it begins a name of the server, and case is ignored here, unlike in the choice, where
    // "SHOP.EXAMPLE.COM" does not match. An empty host begins any name, a host longer than the
    // name fails, and a server without names takes every host.
    const valid_case cases[] = {
        {0,  "shop.example.com",      0},
        {3,  "",                      0},
        {-1, "",                      0},
        {1,  "SHOP.Example.COM",      1},
        {1,  "shop.exa",              1},
        {1,  "other.example",         0},
        {1,  "",                      1},
        {2,  "any.example",           1},
        {1,  "shop.example.com.evil", 0},
    };
    for (const valid_case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.id) + " " + tc.host);
        EXPECT_EQ(tc.expected,
                  loadbalancer_is_valid(&f.lb, tc.id, tc.host, static_cast<int>(strlen(tc.host))));
    }
}

// The servers loadbalancer_get_id chooses among for a host: a kept connection to any of them
// may serve the request, one to any other server may not.
TEST(LoadbalancerServesHost, TheCandidatesOfTheChoice)
{
    struct serves_case {
        const char* name;
        std::vector<server_spec> servers;
        const char* host;
        std::vector<int> serving; // the ids that may serve it
    };
    // Only names decide here, not load or state: in "several match", server 2 is down with 9
    // connections and still may serve. When every server is named and none matches, just the first
    // qualifies, the same fallback the choice makes.
    const std::vector<serves_case> cases = {
        {"named servers: the matching one",
         {{0, 0, 0, {"one.example"}}, {0, 0, 0, {"two.example"}}},
         "two.example",                                                                             {2}   },
        {"a prefix of the name matches",        {{0, 0, 0, {"one.example"}}, {0, 0, 0, {}}}, "one", {1}   },
        {"case counts, as in the choice",
         {{0, 0, 0, {"one.example"}}, {0, 0, 0, {}}},
         "ONE.example",                                                                             {2}   },
        {"no match: the servers without names",
         {{0, 0, 0, {"one.example"}}, {0, 0, 0, {}}, {0, 0, 0, {}}},
         "other.example",                                                                           {2, 3}},
        {"no host: the servers without names",
         {{0, 0, 0, {"one.example"}}, {0, 0, 0, {}}},
         "",                                                                                        {2}   },
        {"all named, no match: the first",
         {{0, 0, 0, {"one.example"}}, {0, 0, 0, {"two.example"}}},
         "other.example",                                                                           {1}   },
        {"several match",
         {{0, 0, 0, {"a.example"}}, {9, 0, 1, {"a.example"}}},
         "a.example",                                                                               {1, 2}},
    };
    for (const serves_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        lb_fixture f(tc.servers);
        int len = static_cast<int>(std::strlen(tc.host));
        // The loop goes one past the table on both sides, 0 to 3 for two servers, so ids outside
        // the table must answer 0 as well.
        for (int id = 0; id <= static_cast<int>(tc.servers.size()) + 1; id++) {
            bool expected = false;
            for (int s : tc.serving)
                expected = expected || s == id;
            EXPECT_EQ(expected ? 1 : 0, loadbalancer_serves_host(&f.lb, id, tc.host, len)) << id;
        }
    }
}

TEST(LoadbalancerCounts, StartedDoneAndOutOfRange)
{
    lb_fixture f({
        {0, 0, 0, {}},
        {0, 0, 0, {}}
    });
    // The cached clock must be set first: last_connect is compared with that cached value, and an
    // unset clock could match an untouched field.
    set_current_time();
    loadbalancer_connect_started(&f.lb, 2);
    EXPECT_EQ(1, f.servers[1].connections);
    EXPECT_EQ(get_current_time(), f.servers[1].last_connect);
    f.servers[1].down = 1;
    // The third argument tells the outcome, 0 for a finished exchange and 1 for a failed connect.
    // The count drops in both cases, but only the 0 clears the down mark. That holds with
    // health_interval at 0.
    loadbalancer_connect_done(&f.lb, 2, 0); // a finished exchange proves the server up
    EXPECT_EQ(0, f.servers[1].connections);
    EXPECT_EQ(0, f.servers[1].down);

    // These ids lie below and above the table. Counting on them must touch no entry, and such a
    // server is reported as down and has no address, so a caller needs no range check of its own
    // before asking.
    for (int id : {0, 3, -5}) {
        loadbalancer_connect_started(&f.lb, id);
        loadbalancer_connect_done(&f.lb, id, 1);
        EXPECT_EQ(1, loadbalancer_is_server_down(&f.lb, id));
        EXPECT_EQ(nullptr, loadbalancer_getaddr(&f.lb, id));
    }
    EXPECT_EQ(0, f.servers[0].connections + f.servers[1].connections);
    EXPECT_EQ(&f.servers[1], loadbalancer_getaddr(&f.lb, 2));
}

// Probe results in order ('+' good, '-' failed) and the mark after each ('U' up, 'D' down);
// a flip shows as the event the feed returned ('v' marked down, '^' marked up).
struct health_case {
    const char* name;
    // Failures in a row that mark a server which is up as down; rise is the same for good probes
    // on a server that is down.
    int fall;
    int rise;
    bool start_down;
    const char* results;
    const char* marks;
};

TEST(LoadbalancerHealthFeed, FallAndRiseCountInARow)
{
    // Take "a flip starts the count anew" with fall 2 and rise 2. The first failure leaves the
    // mark up and the second flips it down, then one pass is not enough and the second flips it
    // up, and the last two failures flip it down again. In "rise 2: a failure restarts it", the
    // pass before the failure is lost, so two more passes are needed.
    const health_case cases[] = {
        {"fall 2: one failure is not enough", 2, 2, false, "-+-+-",  "UUUUU" },
        {"fall 2: two in a row",              2, 2, false, "--",     "Uv"    },
        {"fall 1: the first failure",         1, 1, false, "-",      "v"     },
        {"rise 2: a failure restarts it",     2, 2, true,  "+-++",   "DDD^"  },
        {"down stays down on failures",       2, 2, true,  "----",   "DDDD"  },
        {"up stays up on passes",             2, 2, false, "++++",   "UUUU"  },
        {"fall 3 then rise 1",                3, 1, false, "---+",   "UUv^"  },
        {"a flip starts the count anew",      2, 2, false, "--++--", "UvD^Uv"},
    };
    for (const health_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The entry is passed to every feed of a case, and a new zeroed one per case keeps an
        // unfinished run of results from leaking into the next.
        webserver_entry w = {};
        w.down = tc.start_down ? 1 : 0;
        std::string marks;
        for (const char* r = tc.results; *r != 0; r++) {
            switch (loadbalancer_health_feed(&w, tc.fall, tc.rise, *r == '+')) {
            case LB_HEALTH_SAME:
                marks.push_back(w.down ? 'D' : 'U');
                break;
            case LB_HEALTH_DOWN:
                // A '?' stands for an event that disagrees with the flag in the entry. It appears
                // in no expected string, so the comparison checks the returned event and the mark
                // together.
                marks.push_back(w.down ? 'v' : '?');
                break;
            case LB_HEALTH_UP:
                marks.push_back(w.down ? '?' : '^');
                break;
            }
        }
        EXPECT_EQ(tc.marks, marks);
    }
}

TEST(LoadbalancerProbeStatus, ReadsTheStatusLine)
{
    struct status_case {
        // The view carries its own length, and the parser is given pointer and length. "HTTP/1.1
        // 200" shows that the three digits may be the last bytes of the buffer.
        std::string_view bytes;
        int status;
    };
    // "HTTP/1.1 20" is what a reply looks like when it is cut inside the code: no status yet, so
    // -1, and not 20. A second space before the code or another protocol version gives -1 too.
    const status_case cases[] = {
        {"HTTP/1.1 200 OK\r\n",   200},
        {"HTTP/1.0 503 x",        503},
        {"HTTP/1.1 200",          200},
        {"HTTP/1.1 20",           -1 },
        {"HTTP/2.0 200 OK\r\n",   -1 },
        {"HTTP/1.1 2x0 OK\r\n",   -1 },
        {"HTTP/1.1  200 OK\r\n",  -1 },
        {"SSH-2.0-OpenSSH_9\r\n", -1 },
        {"",                      -1 },
    };
    for (const status_case& tc : cases) {
        SCOPED_TRACE(std::string(tc.bytes));
        EXPECT_EQ(tc.status,
                  loadbalancer_probe_status(tc.bytes.data(), static_cast<int>(tc.bytes.size())));
    }
}

// Probes need a socket engine and a log file; both are real.
class LoadbalancerProbe : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Config.max_fds = 128;
        // Matches the two rows of the fixtures below. The direct mode test sets it to 0 for
        // itself.
        Config.webserver_count = 2;
        char dir_template[] = "/tmp/tw_lb_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir_template));
        // mkdtemp writes the real name into the array in place, so the copy has to be taken after
        // the call.
        dir = dir_template;
        log_path = dir + "/lb.log";
        errorlog_init(&log, log_path.c_str());
        // The engine's time-outs run on the cached clock, so it needs a real value before any
        // probe starts.
        set_current_time();
        ASSERT_EQ(0, sockets_init(&engine));

        listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port stays 0, which lets the kernel pick a free port. The same address serves the
        // second bind below, so parallel runs do not fight over fixed numbers.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // Nobody calls accept. The kernel completes connects into the backlog by itself, which is
        // enough for a probe that only connects.
        ASSERT_EQ(0, listen(listener, 8));
        listening_port = bound_port(listener);

        // A port that refuses: bound once, then closed without listening.
        int gone = socket(AF_INET, SOCK_STREAM, 0);
        // The listener still holds its port at this point, so the two ports differ.
        ASSERT_EQ(0, bind(gone, reinterpret_cast<sockaddr*>(&a), sizeof a));
        refusing_port = bound_port(gone);
        close(gone);
    }
    void TearDown() override
    {
        Config.enable_debug = 0;
        // The path is a strdup copy in one test and null in the others, where free does nothing.
        // Clearing the pointer keeps the next TearDown from freeing it twice.
        std::free(Config.health_path);
        Config.health_path = nullptr;
        Config.health_interval = Config.health_fall = Config.health_rise = 0;
        Config.health_status = 0;
        // listener is still -1 if SetUp stopped at an ASSERT before opening it; TearDown runs even
        // then.
        if (listener >= 0)
            close(listener);
        sockets_release(&engine);
        errorlog_close(&log);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    static int bound_port(int fd)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    static int in_flight(const loadbalancer& lb)
    {
        // Probes are taken from a pool: those created less those lying idle are out. With 2
        // created and none returned this is 2, and it falls to 0 when both are back, so a probe
        // that ends without being returned shows up as stuck.
        return lb.probes.created - lb.probes.idle_count;
    }
    // Runs dispatch passes until no probe is in flight, bounded by count.
    void run_probes(const loadbalancer& lb)
    {
        // The cap on passes turns a probe that never ends into a failed assertion below instead of
        // a hanging test.
        for (int pass = 0; pass < 2000 && in_flight(lb) > 0; pass++) {
            sockets_checkevents(&engine, 5);
            set_current_time(); // time-outs run on the cached clock, as in the main loop
        }
        // An ASSERT in a helper leaves only the helper. The calling test goes on with its own
        // checks after the failure is recorded.
        ASSERT_EQ(0, in_flight(lb));
    }
    std::string log_text() const
    {
        return e2e::read_file(log_path);
    }
    void point_at(webserver_entry& w, int port)
    {
        w.addr.in.sin_port = htons(static_cast<uint16_t>(port));
    }

    std::string dir, log_path;
    errorlog log = {};
    sockets engine = {};
    int listener = -1;
    int listening_port = 0;
    int refusing_port = 0;
};

TEST_F(LoadbalancerProbe, ListeningServerComesBackRefusingStaysDown)
{
    // The "Checking if" and "still down" lines looked for below are written in debug mode only.
    Config.enable_debug = 1;
    lb_fixture f(
        {
            {0, 0, 1, {}},
            {0, 0, 1, {}}
    },
        &engine, &log);
    point_at(f.servers[0], listening_port);
    point_at(f.servers[1], refusing_port);
    // The call only starts the probes. Their results arrive while run_probes dispatches events, so
    // no mark can be checked before that.
    loadbalancer_check_webservers(&f.lb);
    EXPECT_EQ(2, in_flight(f.lb));
    run_probes(f.lb);
    EXPECT_EQ(0, f.servers[0].down);
    EXPECT_EQ(1, f.servers[1].down);

    std::string text = log_text();
    std::string up = "127.0.0.1:" + std::to_string(listening_port);
    std::string down = "127.0.0.1:" + std::to_string(refusing_port);
    EXPECT_NE(std::string::npos, text.find("Checking if webserver " + up + " is up"));
    EXPECT_NE(std::string::npos, text.find("Checking if webserver " + down + " is up"));
    EXPECT_NE(std::string::npos, text.find("Webserver " + down + " is still down"));
    EXPECT_EQ(std::string::npos, text.find("Webserver " + up + " is still down"));
}

TEST_F(LoadbalancerProbe, FailureMarksDownAndProbesOnce)
{
    lb_fixture f(
        {
            {1, 0, 0, {}},
            {1, 0, 0, {}}
    },
        &engine, &log);
    point_at(f.servers[0], refusing_port);
    point_at(f.servers[1], listening_port);

    loadbalancer_connect_done(&f.lb, 1, 1);
    EXPECT_EQ(1, f.servers[0].down);
    EXPECT_EQ(0, f.servers[0].connections);
    EXPECT_EQ(1, in_flight(f.lb)) << "one probe at once";
    // The first call brought the count to 0, so it is raised again to give the second one
    // something to take off.
    f.servers[0].connections = 1;
    loadbalancer_connect_done(&f.lb, 1, 1); // already down: no second probe
    EXPECT_EQ(1, in_flight(f.lb));
    run_probes(f.lb);
    EXPECT_EQ(1, f.servers[0].down);

    // The server does listen, but the caller reports a failed connect and that report alone marks
    // it down. Its probe then finds the port open.
    loadbalancer_connect_done(&f.lb, 2, 1); // a listening server: its probe brings it back
    EXPECT_EQ(1, f.servers[1].down);
    run_probes(f.lb);
    EXPECT_EQ(0, f.servers[1].down);
    // Health events are written whatever the debug mode; the probe lines only in debug mode.
    std::string text = log_text();
    std::string first = "Webserver 127.0.0.1:" + std::to_string(refusing_port);
    std::string second = "Webserver 127.0.0.1:" + std::to_string(listening_port);
    // Two failed connects were reported for this server, yet the event must appear once: it is
    // written when the mark flips, not for each failure.
    EXPECT_EQ(1u, count_of(text, first + " is down: a request's connect to it failed")) << text;
    EXPECT_EQ(1u, count_of(text, second + " is down: a request's connect to it failed")) << text;
    EXPECT_EQ(1u, count_of(text, second + " is up: a connect probe succeeded")) << text;
    EXPECT_EQ(std::string::npos, text.find("Checking if")) << text;
    EXPECT_EQ(std::string::npos, text.find("still down")) << text;

    loadbalancer_check_webservers(&f.lb); // only the server still down is probed
    EXPECT_EQ(1, in_flight(f.lb));
    run_probes(f.lb);
}

// health_check 1 1 1 /health 200: the exact GET (Host: the first host name), the status judged, and
// a silent server cut off within the probe's bound.
TEST_F(LoadbalancerProbe, HttpProbeSendsItsGetAndJudgesTheStatus)
{
    Config.health_interval = 1;
    Config.health_fall = 1;
    Config.health_rise = 1;
    Config.health_path = strdup("/health");
    Config.health_status = 200;
    // The backend's handler reads this while the test changes it between rounds, hence the atomic.
    // It is declared before the backend, so the reference the handler holds stays good for the
    // backend's whole life.
    std::atomic<int> answer{200}; // 0: say nothing
    e2e::backend b;
    ASSERT_TRUE(b.start([&answer](e2e::backend_conn& s) {
        s.recv_head();
        int code = answer.load();
        if (code == 0) {
            s.wait_closed(10000);
            return;
        }
        if (code == 1) { // the status line in two pieces: the probe reads on
            s.send("HTTP/1.1 2");
            // The pause makes it likely that the probe reads "HTTP/1.1 2" by itself. A probe that
            // judged this piece would mark the server down.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.send("00 OK\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        s.send("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n");
    }));
    // One server starts down and the other up. With rise and fall both 1, a single round has to
    // flip each of them, the first up and the second down.
    lb_fixture f(
        {
            {0, 0, 1, {"site.example"}},
            {0, 0, 0, {}              }
    },
        &engine, &log);
    point_at(f.servers[0], b.port);
    point_at(f.servers[1], refusing_port);
    std::string first = "Webserver 127.0.0.1:" + std::to_string(b.port);
    std::string second = "Webserver 127.0.0.1:" + std::to_string(refusing_port);

    loadbalancer_check_webservers(&f.lb); // every server, up or down
    EXPECT_EQ(2, in_flight(f.lb));
    loadbalancer_check_webservers(&f.lb); // one probe per server at a time
    EXPECT_EQ(2, in_flight(f.lb));
    run_probes(f.lb);
    EXPECT_EQ(0, f.servers[0].down);
    EXPECT_EQ(1, f.servers[1].down);
    std::string text = log_text();
    EXPECT_EQ(1u, count_of(text, first + " is up: 1 good health probes")) << text;
    EXPECT_EQ(1u, count_of(text, second + " is down: 1 failed health probes, the last: connect: "
                                          "Connection refused"))
        << text;

    answer = 1;
    // The mark is set by hand so that a good probe has something to flip. The "is up" event is
    // then written a second time, which the count of 2 below relies on.
    f.servers[0].down = 1;
    loadbalancer_check_webservers(&f.lb);
    run_probes(f.lb);
    EXPECT_EQ(0, f.servers[0].down);
    EXPECT_EQ(2u, count_of(log_text(), first + " is up: 1 good health probes"));

    answer = 500;
    // The refusing server is probed in this round too, but it is already down, so the failure adds
    // no event for it.
    loadbalancer_check_webservers(&f.lb);
    run_probes(f.lb);
    EXPECT_EQ(1, f.servers[0].down);
    text = log_text();
    EXPECT_EQ(1u, count_of(text, first + " is down: 1 failed health probes, the last: status "
                                         "500, not 200"))
        << text;

    answer = 0;
    // Put back up by hand, so that the down mark after this round can only come from the silent
    // reply.
    f.servers[0].down = 0;
    auto started = std::chrono::steady_clock::now();
    loadbalancer_check_webservers(&f.lb);
    run_probes(f.lb);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(1, f.servers[0].down);
    // Under the server's 10 s of silence, the end a probe without a bound would see.
    EXPECT_LT(took, std::chrono::seconds(8)) << "the probe is bounded by the 1 s interval";
    text = log_text();
    EXPECT_EQ(1u, count_of(text, "the last: reading the reply: Connection timed out")) << text;
    b.stop();

    std::vector<std::string> seen = b.received();
    // Each of the four rounds reached the backend: 200, the split reply, 500 and the silent one.
    // The assertion also guards the access to seen[0].
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ("GET /health HTTP/1.1\r\nHost: site.example\r\nConnection: close\r\n\r\n", seen[0]);
}

// Takes the port in host order and stores it in network order. Callers pass the same port again as
// a number of its own to loadbalancer_target_down.
sockaddr_area loopback(int port)
{
    sockaddr_area a{};
    a.in.sin_family = AF_INET;
    a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.in.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool tracked(const loadbalancer& lb, int port)
{
    // A slot counts only while it is marked used; the address in a free slot says nothing about
    // what is tracked.
    for (int i = 0; i < LB_TARGETS; i++)
        if (lb.targets[i].used && ntohs(lb.targets[i].entry.addr.in.sin_port) == port)
            return true;
    return false;
}

// Direct mode with health_check 1 1 1: a target requests went to is probed each interval and
// marked by its probes, dropped once idle (never while its probe is out), and a full table
// gives the slot of the target named longest ago to a new one.
TEST_F(LoadbalancerProbe, DirectTargetsAreProbedAndDroppedWhenIdle)
{
    // A webserver_count of 0 selects direct mode and has to be set before the fixture, whose init
    // call must provide lb.targets.
    Config.webserver_count = 0;
    Config.health_interval = 1;
    Config.health_fall = 1;
    Config.health_rise = 1;
    lb_fixture f({}, &engine, &log);
    ASSERT_NE(nullptr, f.lb.targets);
    const sockaddr_area refusing = loopback(refusing_port);
    const sockaddr_area listening = loopback(listening_port);
    // The question also registers: the first call for a target adds it to the table, as
    // target_count shows below, and answers 0, since a new target counts as up. The 9 is the
    // length of "a.example".
    EXPECT_EQ(0, loadbalancer_target_down(&f.lb, &refusing, "a.example", 9, refusing_port));
    EXPECT_EQ(0, loadbalancer_target_down(&f.lb, &listening, "b.example", 9, listening_port));
    EXPECT_EQ(2, f.lb.target_count);
    loadbalancer_check_webservers(&f.lb);
    EXPECT_EQ(2, in_flight(f.lb));
    run_probes(f.lb);
    // Besides reading the marks, these two calls name both targets again, so their idle time
    // counts from here.
    EXPECT_EQ(1, loadbalancer_target_down(&f.lb, &refusing, "a.example", 9, refusing_port));
    EXPECT_EQ(0, loadbalancer_target_down(&f.lb, &listening, "b.example", 9, listening_port));
    EXPECT_EQ(1u, count_of(log_text(), "Target 127.0.0.1:" + std::to_string(refusing_port) +
                                           " is down: 1 failed health probes, the last: "
                                           "connect: Connection refused"))
        << log_text();

    // Idle: the one still named stays, the other is dropped; a probe out keeps its slot.
    currenttime += LB_TARGET_IDLE_MIN - 1;
    EXPECT_EQ(1, loadbalancer_target_down(&f.lb, &refusing, "a.example", 9, refusing_port));
    // The listening target has now gone unnamed for exactly LB_TARGET_IDLE_MIN, which is enough to
    // drop it. The refusing one was named 1 second ago and stays.
    currenttime += 1;
    loadbalancer_check_targets(&f.lb);
    EXPECT_EQ(1, f.lb.target_count);
    EXPECT_TRUE(tracked(f.lb, refusing_port));
    EXPECT_FALSE(tracked(f.lb, listening_port));
    currenttime += LB_TARGET_IDLE_MIN;
    loadbalancer_check_targets(&f.lb); // its probe is still out
    EXPECT_EQ(1, f.lb.target_count);
    run_probes(f.lb); // which sets the clock back to the real one
    // The refusing target was last named almost one LB_TARGET_IDLE_MIN ahead of the real clock
    // that run_probes has just restored. Adding a single one would leave it hardly idle; adding
    // three leaves about two.
    currenttime += 3 * LB_TARGET_IDLE_MIN;
    loadbalancer_check_targets(&f.lb);
    EXPECT_EQ(0, f.lb.target_count);
    EXPECT_EQ(0, in_flight(f.lb));
    // Dropping a target also forgets its down mark.
    EXPECT_EQ(0, loadbalancer_target_down(&f.lb, &refusing, "a.example", 9, refusing_port))
        << "named again, it starts up";

    // Full: ports 1 to LB_TARGETS - 1 named one second apart after the one above.
    for (int port = 1; port < LB_TARGETS; port++) {
        // One second between the calls gives every target its own age, so which is the oldest is
        // never a tie.
        currenttime += 1;
        const sockaddr_area a = loopback(port);
        loadbalancer_target_down(&f.lb, &a, "c.example", 9, port);
    }
    EXPECT_EQ(LB_TARGETS, f.lb.target_count);
    // The flag is set by hand, without a real probe, to put the oldest target under the same
    // protection.
    for (int i = 0; i < LB_TARGETS; i++)
        if (ntohs(f.lb.targets[i].entry.addr.in.sin_port) == refusing_port)
            f.lb.targets[i].entry.probing = 1; // the oldest, with a probe out
    const sockaddr_area newcomer = loopback(60001);
    // By age the order is the refusing port, then 1, then 2. The first is passed over for its
    // probe, so port 1 has to give way, and target_count stays at LB_TARGETS because a slot is
    // reused.
    EXPECT_EQ(0, loadbalancer_target_down(&f.lb, &newcomer, "d.example", 9, 60001));
    EXPECT_EQ(LB_TARGETS, f.lb.target_count);
    EXPECT_TRUE(tracked(f.lb, refusing_port));
    EXPECT_FALSE(tracked(f.lb, 1)) << "the oldest without a probe out gave its slot";
    EXPECT_TRUE(tracked(f.lb, 2));
    EXPECT_TRUE(tracked(f.lb, 60001));
    // The fixture's destructor releases only the probe pool, so the target table is freed here.
    std::free(f.lb.targets);
    Config.webserver_count = 2;
}

} // namespace
