// dns.hpp: cached asynchronous IPv4 name lookups for direct mode. Three detached resolver
// threads answer; the event loop owns the cache. Every answer, cache hits included, comes
// back through the results queue.
#pragma once
#include <cstdint>

#include "pool.hpp"
#include "queue.hpp"
#include "sockets.hpp"

struct dns_request {
    char name[64]; // at most 63 bytes and a 0
    int8_t name_len;
    uint8_t address[4]; // network order; 0 when the lookup failed
    sockets_dns_cb callback;
    uint8_t failed;
    uint8_t cached;
    void* arg;
};

struct dns_entry {
    char name[40]; // not terminated; only names of at most 39 bytes are cached
    int8_t name_len;
    uint8_t address[4];
    int32_t expires; // valid while the clock is not past it
    dns_entry* next;
    dns_entry* lru_prev; // towards lru_head
    dns_entry* lru_next; // towards lru_tail
};

// The blocking lookup a resolver thread runs: 0 with the first IPv4 address of a
// 0-terminated name, -1 when it does not resolve. Runs on resolver threads only.
using dns_resolve_fn = int (*)(const char* name, uint8_t address[4]);

struct dns {
    int32_t count;
    int32_t cache_size; // 0: no cache
    pool entry_pool;
    uint32_t bucket_count;
    dns_entry** buckets;
    dns_entry* lru_head; // sentinel; the entry after it is the least recently used
    dns_entry* lru_tail; // sentinel; the entry before it is the most recently used
    queue requests;
    queue results;
    pool request_pool;
    int32_t expires; // seconds
    // dns_init sets dns_gethostbyname; tests put their own lookup here before any request.
    dns_resolve_fn resolve;
};

// The record must live as long as the process: its threads are never stopped.
int dns_init(dns* d, int cache_size, int expires); // -1 when a resolver thread cannot start
dns_request* dns_alloc_request(dns* d);
void dns_lookup(dns* d, dns_request* request);
int dns_getresults(dns* d, dns_request** dest, int maximum);
void dns_free_request(dns* d, dns_request* request);
void dns_remove(dns* d, const char* name, int length);
int dns_outstanding(const dns* d); // lookups handed out and not yet given back
uint32_t hash_item(const char* name, int length, uint32_t bucket_count);
int dns_gethostbyname(const char* name, uint8_t address[4]); // gethostbyname_r, IPv4 only
