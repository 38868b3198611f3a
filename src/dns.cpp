// dns.cpp: the resolver threads, the answer cache (chained hash and recency list) and the
// hand-over of requests and answers through two queues.
#include "dns.hpp"

#include <netdb.h>
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "conf.hpp"
#include "currenttime.hpp"

// Requests go out through one queue and come back through another, while the cache is touched only
// by the calling side. dns_lookup answers a fresh cached name straight into the results queue and
// passes other names to the resolver threads, which resolve them and queue the same record back.
// dns_getresults collects both kinds and stores new answers in the cache. The hash chains and the
// recency list hold the same entries and have no lock, so dns_lookup, dns_getresults and
// dns_remove must run on one thread, after dns_init.
static constexpr int DNS_THREADS = 3;
static constexpr int DNS_CACHED_NAME_MAX = 39;
static constexpr size_t DNS_WORK_AREA = 2048;
static constexpr size_t DNS_WORK_AREA_MAX = 65536;

// bucket_count must not be 0. Bytes from 0x80 up are added as negative numbers that wrap in 32
// bits. With 101 buckets, "a" gives (53 * 31 + 97) % 101 = 23.
uint32_t hash_item(const char* name, int length, uint32_t bucket_count)
{
    uint32_t h = 53;
    for (int i = 0; i < length; i++)
        h = (h * 31 +
             static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])))) %
            bucket_count;
    return h % bucket_count;
}

static dns_entry* hashtable_lookup(dns* d, const char* name, int length)
{
    dns_entry* e = d->buckets[hash_item(name, length, d->bucket_count)];
    for (; e != nullptr; e = e->next) {
        // The length test comes first because stored names have no terminator, so the comparison
        // must stay within name_len bytes.
        if (e->name_len == length && strncasecmp(e->name, name, static_cast<size_t>(length)) == 0)
            return e;
    }
    return nullptr;
}

static void lru_addItem(dns* d, dns_entry* e)
{
    dns_entry* last = d->lru_tail->lru_prev;
    e->lru_prev = last;
    e->lru_next = d->lru_tail;
    last->lru_next = e;
    d->lru_tail->lru_prev = e;
}

// The sentinels give every linked entry two neighbours, so no end needs a special case. An entry
// must be linked when it gets here, since its pointers are null afterwards.
static void lru_removeItem(dns_entry* e)
{
    e->lru_prev->lru_next = e->lru_next;
    e->lru_next->lru_prev = e->lru_prev;
    e->lru_prev = nullptr;
    e->lru_next = nullptr;
}

// Unlinks the entry from both structures but does not free it: the caller returns it to the pool
// or reuses it. The bucket is computed from the stored name, so that name must still be intact.
static void dns_remove_entry(dns* d, dns_entry* e)
{
    lru_removeItem(e);
    dns_entry** link = &d->buckets[hash_item(e->name, e->name_len, d->bucket_count)];
    while (*link != nullptr && *link != e)
        link = &(*link)->next;
    if (*link == e)
        *link = e->next;
    e->next = nullptr;
    d->count--;
}

int dns_gethostbyname(const char* name, uint8_t address[4])
{
    // One work area per thread, grown only when a name's answer does not fit.
    thread_local char* work = nullptr;
    thread_local size_t work_size = 0;
    if (work == nullptr) {
        work = static_cast<char*>(std::malloc(DNS_WORK_AREA));
        if (work == nullptr)
            return -1;
        work_size = DNS_WORK_AREA;
    }
    for (;;) {
        hostent entry{};
        hostent* result = nullptr;
        int herr = 0;
        std::memset(work, 0, work_size);
        int rc = gethostbyname_r(name, &entry, work, work_size, &result, &herr);
        // The area doubles from 2048 up to 65536 bytes, five times at most, and keeps its size for
        // the thread's later lookups.
        if (rc == ERANGE && work_size < DNS_WORK_AREA_MAX) {
            // A name with many addresses or aliases is not a failed name.
            char* bigger = static_cast<char*>(std::realloc(work, work_size * 2));
            if (bigger == nullptr)
                return -1;
            // Assigned only after the null check, so a failed realloc leaves the old area and its
            // size valid for the next call.
            work = bigger;
            work_size *= 2;
            continue;
        }
        if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET ||
            result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
            return -1;
        std::memcpy(address, result->h_addr_list[0], 4);
        return 0;
    }
}

static void* dns_thread(void* arg)
{
    auto* d = static_cast<dns*>(arg);
    // The disposition applies to the whole process, not just to this thread.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        auto* r = reinterpret_cast<dns_request*>(queue_remove_wait(&d->requests));
        uint8_t address[4] = {0, 0, 0, 0};
        if (d->resolve(r->name, address) == 0) {
            std::memcpy(r->address, address, 4);
            r->failed = address[0] == 0 ? 1 : 0;
        } else {
            std::memset(r->address, 0, 4);
            r->failed = 1;
        }
        // This hands the record back; the thread must not touch it afterwards.
        queue_add(&d->results, reinterpret_cast<intptr_t>(r));
    }
    return nullptr;
}

// Steps up to the first size not divisible by 2, 3 or 5: 100 gives 101, and 8 passes 9 and 10 to
// give 11. The argument must be positive, as 0 would be stepped over like any even number.
static uint32_t bucket_count_for(int cache_size)
{
    uint32_t n = static_cast<uint32_t>(cache_size);
    while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0)
        n++;
    return n;
}

int dns_init(dns* d, int cache_size, int expires)
{
    d->count = 0;
    d->expires = expires;
    d->cache_size = cache_size > 0 ? cache_size : 0;
    d->resolve = dns_gethostbyname;
    queue_init(&d->requests, Config.max_fds / 2);
    queue_init(&d->results, Config.max_fds / 2);
    pool_init(&d->request_pool, sizeof(dns_request), Config.max_fds / 3);
    d->buckets = nullptr;
    d->bucket_count = 0;
    d->lru_head = nullptr;
    d->lru_tail = nullptr;
    if (d->cache_size > 0) {
        pool_init(&d->entry_pool, sizeof(dns_entry), d->cache_size * 2 / 3);
        d->bucket_count = bucket_count_for(d->cache_size);
        d->buckets = static_cast<dns_entry**>(std::calloc(d->bucket_count, sizeof(dns_entry*)));
        d->lru_head = static_cast<dns_entry*>(pool_alloc(&d->entry_pool));
        d->lru_tail = static_cast<dns_entry*>(pool_alloc(&d->entry_pool));
        if (d->buckets == nullptr || d->lru_head == nullptr || d->lru_tail == nullptr)
            return -1;
        *d->lru_head = dns_entry{};
        *d->lru_tail = dns_entry{};
        // An empty list is the two sentinels pointing at each other.
        d->lru_head->lru_next = d->lru_tail;
        d->lru_tail->lru_prev = d->lru_head;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    // Threads start last because they use the queues at once. If a later one fails to start, the
    // earlier ones keep running on d, so d must stay alive even when -1 is returned.
    for (int i = 0; i < DNS_THREADS && rc == 0; i++) {
        pthread_t t;
        rc = pthread_create(&t, &attr, dns_thread, d);
    }
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

dns_request* dns_alloc_request(dns* d)
{
    return static_cast<dns_request*>(pool_alloc(&d->request_pool));
}

void dns_free_request(dns* d, dns_request* request)
{
    pool_free(&d->request_pool, request);
}

// The caller fills in name, with its final 0, and name_len beforehand. From here the record
// belongs to the queues until dns_getresults returns it.
void dns_lookup(dns* d, dns_request* request)
{
    request->failed = 0;
    request->cached = 0;
    if (d->cache_size > 0) {
        dns_entry* e = hashtable_lookup(d, request->name, request->name_len);
        // With a lifetime of 60, an answer stored at 1000 is still used at 1060 and dropped at
        // 1061.
        if (e != nullptr && e->expires >= get_current_time()) {
            lru_removeItem(e);
            lru_addItem(d, e);
            std::memcpy(request->address, e->address, 4);
            request->cached = 1;
            queue_add(&d->results, reinterpret_cast<intptr_t>(request));
            return;
        }
        // The stale entry has to go now, because dns_cache_answer skips a name that is already
        // present and would not renew it.
        if (e != nullptr) {
            dns_remove_entry(d, e);
            pool_free(&d->entry_pool, e);
        }
    }
    queue_add(&d->requests, reinterpret_cast<intptr_t>(request));
}

static void dns_cache_answer(dns* d, const dns_request* r)
{
    // Two requests for one name can both miss before either is answered; the second answer then
    // finds the first one's entry and leaves it alone.
    if (r->failed || r->cached || r->name_len > DNS_CACHED_NAME_MAX || r->name_len < 0 ||
        hashtable_lookup(d, r->name, r->name_len) != nullptr)
        return;
    dns_entry* e;
    // A full cache reuses its least recently used entry instead of allocating. cache_size is above
    // 0 here, so a full list has a real entry after the head sentinel.
    if (d->count >= d->cache_size) {
        e = d->lru_head->lru_next;
        dns_remove_entry(d, e);
    } else {
        e = static_cast<dns_entry*>(pool_alloc(&d->entry_pool));
        if (e == nullptr)
            return;
    }
    *e = dns_entry{};
    std::memcpy(e->name, r->name, static_cast<size_t>(r->name_len));
    e->name_len = r->name_len;
    std::memcpy(e->address, r->address, 4);
    e->expires = get_current_time() + d->expires;
    e->next = nullptr;
    dns_entry** link = &d->buckets[hash_item(e->name, e->name_len, d->bucket_count)];
    while (*link != nullptr)
        link = &(*link)->next;
    *link = e;
    lru_addItem(d, e);
    d->count++;
}

int dns_getresults(dns* d, dns_request** dest, int maximum)
{
    int n = queue_remove_many(&d->results, reinterpret_cast<intptr_t*>(dest), maximum);
    if (d->cache_size <= 0)
        return n;
    // Storing happens before the return, while the records are still certain to be intact;
    // afterwards the caller may free them.
    for (int i = 0; i < n; i++)
        dns_cache_answer(d, dest[i]);
    return n;
}

// Drops only what is cached now: a lookup already under way can store the name again when its
// answer is collected.
void dns_remove(dns* d, const char* name, int length)
{
    if (d->cache_size <= 0 || length < 0)
        return;
    dns_entry* e = hashtable_lookup(d, name, length);
    if (e == nullptr)
        return;
    dns_remove_entry(d, e);
    pool_free(&d->entry_pool, e);
}

// A record counts until dns_free_request, even after its answer has been collected.
int dns_outstanding(const dns* d)
{
    return d->request_pool.created - d->request_pool.idle_count;
}
