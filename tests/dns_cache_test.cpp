// Resolver threads and the answer cache, with a lookup seam so that no test depends on
// outside DNS: "localhost" goes to the real gethostbyname_r (answered from /etc/hosts),
// every other name is answered by the fake below at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "conf.hpp"
#include "currenttime.hpp"
#include "dns.hpp"

namespace
{

std::atomic<int> resolver_calls{0};

// nx.*: does not exist; zero.*: answers 0.9.9.9; localhost: the system's answer; any other
// name: 10.0.<length>.<first byte>.
int fake_resolve(const char* name, uint8_t address[4])
{
    resolver_calls++;
    if (std::strcmp(name, "localhost") == 0)
        return dns_gethostbyname(name, address);
    if (std::strncmp(name, "nx", 2) == 0)
        return -1;
    if (std::strncmp(name, "zero", 4) == 0) {
        const uint8_t zero[4] = {0, 9, 9, 9};
        std::memcpy(address, zero, 4);
        return 0;
    }
    const uint8_t a[4] = {10, 0, static_cast<uint8_t>(std::strlen(name)),
                          static_cast<uint8_t>(name[0])};
    std::memcpy(address, a, 4);
    return 0;
}

// The record lives as long as the process, like the server's: its threads never stop.
dns* make_dns(int cache_size, int expires = 3600)
{
    Config.max_fds = 256;
    auto* d = new dns{};
    EXPECT_EQ(0, dns_init(d, cache_size, expires));
    d->resolve = fake_resolve;
    return d;
}

struct answer {
    uint32_t address; // network order
    int failed;
    int cached;
};

dns_request* submit(dns* d, const std::string& name)
{
    dns_request* r = dns_alloc_request(d);
    *r = dns_request{};
    std::memcpy(r->name, name.data(), name.size());
    r->name_len = static_cast<int8_t>(name.size());
    dns_lookup(d, r);
    return r;
}

// Collects n answers in the order they came, within about two seconds.
std::vector<answer> collect(dns* d, size_t n)
{
    std::vector<answer> out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        dns_request* got[8];
        int k = dns_getresults(d, got, 8);
        for (int i = 0; i < k; i++) {
            answer a{};
            std::memcpy(&a.address, got[i]->address, 4);
            a.failed = got[i]->failed;
            a.cached = got[i]->cached;
            out.push_back(a);
            dns_free_request(d, got[i]);
        }
        if (k == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return out;
}

answer lookup(dns* d, const std::string& name)
{
    submit(d, name);
    std::vector<answer> a = collect(d, 1);
    EXPECT_EQ(1u, a.size()) << name;
    return a.empty() ? answer{0, -1, -1} : a[0];
}

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t e)
{
    uint8_t bytes[4] = {a, b, c, e};
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
}

dns_entry* most_recent(dns* d)
{
    return d->lru_tail->lru_prev == d->lru_head ? nullptr : d->lru_tail->lru_prev;
}

struct resolve_case {
    const char* name;
    uint32_t address;
    int failed;
    int cached_after; // entries in the cache after the answer
};

TEST(DnsResolver, AnswersFailuresAndWhatIsCached)
{
    set_current_time();
    dns* d = make_dns(10000);
    const resolve_case cases[] = {
        {"localhost",  ip(127, 0, 0, 1), 0,            1                 }, // from /etc/hosts through gethostbyname_r
        {"nx.invalid", 0,      1, 1},
        {"zero.test",           ip(0,               9,               9, 9),   1,     1        }, // a first byte of 0 is no answer
        {"www.example",          ip(10,            0,            11, 'w'), 0,2},
    };
    for (const resolve_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        answer a = lookup(d, tc.name);
        EXPECT_EQ(tc.address, a.address);
        EXPECT_EQ(tc.failed, a.failed);
        EXPECT_EQ(0, a.cached);
        EXPECT_EQ(tc.cached_after, d->count);
    }
    // A failure is never cached: each request asks a thread again.
    int calls = resolver_calls;
    EXPECT_EQ(1, lookup(d, "nx.invalid").failed);
    EXPECT_EQ(calls + 1, resolver_calls);
}

TEST(DnsCache, HitIsAnsweredWithoutAThreadButStillThroughTheResultsQueue)
{
    set_current_time();
    dns* d = make_dns(10000);
    EXPECT_EQ(10001u, d->bucket_count);
    lookup(d, "hit.test");
    int calls = resolver_calls;
    submit(d, "hit.test");
    EXPECT_EQ(1, d->results.length); // queued at once, handed out by the next drain
    std::vector<answer> a = collect(d, 1);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(1, a[0].cached);
    EXPECT_EQ(ip(10, 0, 8, 'h'), a[0].address);
    EXPECT_EQ(calls, resolver_calls);
}

TEST(DnsCache, EntryLivesItsLifetimeFromCachingAndHitsDoNotExtendIt)
{
    dns* d = make_dns(10000, 60);
    currenttime = 1000000;
    lookup(d, "exp.test");
    ASSERT_NE(nullptr, most_recent(d));
    EXPECT_EQ(1000060, most_recent(d)->expires);
    int calls = resolver_calls;
    struct step {
        int32_t clock;
        int cached;
        int calls; // resolver calls since caching
    } steps[] = {
        {1000030, 1, 0},
        {1000060, 1, 0}, // equal to expires: still valid
        {1000061, 0, 1}, // past it: removed and asked again
        {1000062, 1, 1}, // the new answer is cached from 1000061
    };
    for (const step& st : steps) {
        SCOPED_TRACE(st.clock);
        currenttime = st.clock;
        EXPECT_EQ(st.cached, lookup(d, "exp.test").cached);
        EXPECT_EQ(calls + st.calls, resolver_calls);
    }
    EXPECT_EQ(1000121, most_recent(d)->expires);
    EXPECT_EQ(1, d->count);
}

TEST(DnsCache, FullCacheReusesTheLeastRecentlyUsedEntry)
{
    set_current_time();
    dns* d = make_dns(3);
    EXPECT_EQ(7u, d->bucket_count);
    for (const char* n : {"a.test", "b.test", "c.test"})
        lookup(d, n);
    EXPECT_EQ(1, lookup(d, "a.test").cached); // a is now the most recently used
    lookup(d, "d.test");                      // evicts b, used least recently
    EXPECT_EQ(3, d->count);
    int calls = resolver_calls;
    for (const char* n : {"a.test", "c.test", "d.test"})
        EXPECT_EQ(1, lookup(d, n).cached) << n;
    EXPECT_EQ(calls, resolver_calls);
    EXPECT_EQ(0, lookup(d, "b.test").cached); // back, evicting a
    EXPECT_EQ(calls + 1, resolver_calls);
    EXPECT_EQ(0, lookup(d, "a.test").cached);
    EXPECT_EQ(3, d->count);
}

TEST(DnsCache, LongNamesAndAnUncachedResolverAlwaysAskAThread)
{
    set_current_time();
    std::string n39(35, 'l');
    n39 += ".com";
    std::string n40 = "m" + n39;
    struct long_case {
        std::string name;
        int cache_size;
        int second_cached;
    } cases[] = {
        {n39,          100, 1},
        {n40,          100, 0},
        {"short.test", 0,   0},
    };
    for (const long_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        dns* d = make_dns(tc.cache_size);
        int calls = resolver_calls;
        EXPECT_EQ(0, lookup(d, tc.name).failed);
        EXPECT_EQ(tc.second_cached, lookup(d, tc.name).cached);
        EXPECT_EQ(calls + 2 - tc.second_cached, resolver_calls);
        EXPECT_EQ(tc.second_cached, d->count);
        dns_remove(d, tc.name.data(), static_cast<int>(tc.name.size()));
        EXPECT_EQ(0, d->count);
    }
}

TEST(DnsCache, SameNameTwiceBeforeEitherAnswerIsResolvedTwiceAndCachedOnce)
{
    set_current_time();
    dns* d = make_dns(10000);
    int calls = resolver_calls;
    submit(d, "twice.test");
    submit(d, "twice.test");
    std::vector<answer> a = collect(d, 2);
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ(calls + 2, resolver_calls);
    EXPECT_EQ(a[0].address, a[1].address);
    EXPECT_EQ(1, d->count);
    EXPECT_EQ(most_recent(d), d->lru_head->lru_next); // one entry in the recency list
}

TEST(DnsCache, RemoveForgetsTheAnswerSoTheNextLookupAsksAgain)
{
    set_current_time();
    dns* d = make_dns(10000);
    lookup(d, "gone.test");
    lookup(d, "kept.test");
    dns_remove(d, "gone.test", 9);
    dns_remove(d, "never.test", 10); // not cached: nothing happens
    EXPECT_EQ(1, d->count);
    int calls = resolver_calls;
    EXPECT_EQ(1, lookup(d, "kept.test").cached);
    EXPECT_EQ(0, lookup(d, "gone.test").cached);
    EXPECT_EQ(calls + 1, resolver_calls);
}

struct hash_case {
    const char* name;
    int length;
    uint32_t buckets;
    uint32_t hash;
};
// Worked by hand: h = 53, then h = (h * 31 + signed byte) mod buckets.
constexpr hash_case hash_cases[] = {
    {"",     0, 10001, 53  },
    {"a",    1, 10001, 1740},
    {"ab",   2, 10001, 4033},
    {"\xff", 1, 10001, 1642}, // the byte counts as -1
    {"A",    1, 10001, 1708}, // case matters to the hash
    {"a",    1, 7,     4   },
};

TEST(DnsHash, KnownValues)
{
    for (const hash_case& tc : hash_cases) {
        SCOPED_TRACE(tc.hash);
        EXPECT_EQ(tc.hash, hash_item(tc.name, tc.length, tc.buckets));
    }
}

} // namespace
