// Name lookups through the socket engine: answers, cache hits included, reach their callback
// only from a dispatch pass, before the deferred socket operations of that pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "currenttime.hpp"
#include "dns.hpp"
#include "release.hpp"
#include "sockets.hpp"

namespace
{

// Atomic because the resolver calls fake_resolve from its own threads while the test thread reads
// the count. It is not set back between tests, so a test compares it with a value it saved
// earlier.
std::atomic<int> resolver_calls{0};

// localhost: the system's answer from /etc/hosts; nx.*: does not exist; else 10.0.0.<length>.
int fake_resolve(const char* name, uint8_t address[4])
{
    // Counted before the branches, so a lookup that fails still counts as a call.
    resolver_calls++;
    if (std::strcmp(name, "localhost") == 0)
        return dns_gethostbyname(name, address);
    if (std::strncmp(name, "nx", 2) == 0)
        return -1;
    // The length in the last byte shows which name reached the resolver: a name of 63 bytes gives
    // 10.0.0.63.
    const uint8_t a[4] = {10, 0, 0, static_cast<uint8_t>(std::strlen(name))};
    std::memcpy(address, a, 4);
    return 0;
}

struct event {
    char kind; // 'd' lookup, 'w' write
    uint32_t address;
    int failed;
    int pass;
};

// Fixture with a socket engine whose resolver is faked. Both callbacks get the fixture as their
// argument and append to events, so the order of events is the order of the calls.
struct DnsEngine : ::testing::Test {
    sockets s{};
    std::vector<event> events;
    int pass = 0;

    void SetUp() override
    {
        Config.max_fds = 256;
        Config.webserver_count = 0; // direct mode: the engine has a resolver
        Config.listen_count = 1;
        Config.enable_dns_caching = 1;
        Config.dns_expires = 3600;
        set_current_time();
        ASSERT_EQ(0, sockets_init(&s));
        ASSERT_NE(nullptr, s.dns);
        // The resolver exists only after sockets_init, and the fake must be in place before the
        // first lookup.
        s.dns->resolve = fake_resolve;
    }
    // The resolver and its threads stay, as in the server.
    void TearDown() override
    {
        // Config outlives the fixture, so direct mode is switched off again for the tests that
        // follow.
        sockets_release(&s);
        Config.webserver_count = 1;
    }
    static void dns_cb(const uint8_t* address, void* arg, int failed) noexcept
    {
        auto* f = static_cast<DnsEngine*>(arg);
        event e{'d', 0, failed, f->pass};
        // The four bytes stay in network order, the form inet_addr returns, so the two compare
        // directly. They are copied on failure too, where the tests expect 0.
        std::memcpy(&e.address, address, 4);
        f->events.push_back(e);
    }
    static void write_cb(int, void* arg, buffer*, int) noexcept
    {
        auto* f = static_cast<DnsEngine*>(arg);
        f->events.push_back({'w', 0, 0, f->pass});
    }
    void run()
    {
        pass++;
        sockets_checkevents(&s, 0);
    }
    // Answers come from another thread, so passes are repeated with a 200 microsecond sleep
    // between them. After 1000 passes, at least 0.2 seconds, it gives up and returns false instead
    // of hanging.
    bool run_until_events(size_t n)
    {
        for (int i = 0; i < 1000 && events.size() < n; i++) {
            run();
            if (events.size() < n)
                usleep(200);
        }
        return events.size() >= n;
    }
    void lookup(const std::string& name)
    {
        sockets_dnslookup(&s, name.data(), static_cast<int>(name.size()), dns_cb, this);
    }
};

TEST_F(DnsEngine, AnswersAndCacheHitsArriveOnlyFromAPass)
{
    lookup("localhost");
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(run_until_events(1));
    EXPECT_EQ(inet_addr("127.0.0.1"), events[0].address);
    EXPECT_EQ(0, events[0].failed);
    EXPECT_EQ(1, s.dns->count);

    // Saved after the first answer has arrived, so that lookup's call is already counted.
    int calls = resolver_calls;
    lookup("localhost"); // a hit
    // Still one event: even a hit must not run the callback from inside the lookup.
    EXPECT_EQ(1u, events.size());
    run();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(inet_addr("127.0.0.1"), events[1].address);
    EXPECT_EQ(calls, resolver_calls);
}

TEST_F(DnsEngine, LookupResultsComeBeforeTheDeferredOperationsOfThePass)
{
    lookup("first.test");
    // Fills the cache, so the second lookup needs no thread and one pass is sure to be enough for
    // both events.
    ASSERT_TRUE(run_until_events(1));
    events.clear();
    int fd = sockets_new(&s, AF_INET);
    ASSERT_GT(fd, 0);
    buffer empty{};
    sockets_write(&s, fd, &empty, write_cb, this); // done at once: nothing to send
    lookup("first.test");                          // a hit, queued after the write
    run();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ('d', events[0].kind);
    EXPECT_EQ('w', events[1].kind);
}

// The expected outcome for one name; resolver_calls here is how many calls the lookup may add, and
// is separate from the global counter.
struct name_case {
    const char* what;
    std::string name;
    int failed;
    int resolver_calls;
};

TEST_F(DnsEngine, OverlongAndUnknownNamesFailLater)
{
    const name_case cases[] = {
        {"63 bytes", std::string(59,  'n') + ".com",           0,             1},
        {"64 bytes: not cut to 63",          std::string(60, 'n') + ".com", 1, 0},
        {"100 bytes",         std::string(100,                        'x'),                                     1,                           0},
        {"does not exist",         "nx.invalid",                       1,          1},
    };
    for (const name_case& tc : cases) {
        SCOPED_TRACE(tc.what);
        events.clear();
        // Saved before the lookup, since a resolver thread may count its call at once.
        int calls = resolver_calls;
        lookup(tc.name);
        EXPECT_TRUE(events.empty());
        ASSERT_TRUE(run_until_events(1));
        EXPECT_EQ(tc.failed, events[0].failed);
        if (tc.failed) {
            EXPECT_EQ(0u, events[0].address);
        } else {
            // Reached by the 59 + 4 = 63 byte name. Had the 64 byte name been cut to 63, it would
            // have got this address too instead of failing.
            EXPECT_EQ(inet_addr("10.0.0.63"), events[0].address);
        }
        EXPECT_EQ(calls + tc.resolver_calls, resolver_calls);
    }
}

} // namespace
