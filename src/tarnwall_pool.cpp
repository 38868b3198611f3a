// tarnwall_pool.cpp: the shared pool of idle server connections. An exchange that leaves its
// server connection reusable gives it here instead of keeping it with its client connection;
// the next request routed to the same server, on any client connection, takes it back. A
// pooled connection belongs to no conn: a wait for readiness watches it, and the wait's
// completion (the server's close, bytes nobody asked for, the idle time-out) closes it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarnwall.hpp"

namespace
{

uint32_t pool_hash(int32_t backend_id, const sockaddr_area* a)
{
    // FNV-1a over the bytes that name a target; a web server's bucket is its id's.
    uint32_t h = 2166136261u;
    auto mix = [&h](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 16777619u;
    };
    mix(&backend_id, sizeof backend_id);
    if (a->sa.sa_family == AF_INET) {
        mix(&a->in.sin_port, sizeof a->in.sin_port);
        mix(&a->in.sin_addr, sizeof a->in.sin_addr);
    } else if (a->sa.sa_family == AF_INET6) {
        mix(&a->in6.sin6_port, sizeof a->in6.sin6_port);
        mix(&a->in6.sin6_addr, sizeof a->in6.sin6_addr);
    }
    return h;
}

int pool_key_matches(const pool_bucket* b, int32_t backend_id, const sockaddr_area* a)
{
    return b->backend_id == backend_id && upstream_same_addr(&b->addr, a);
}

// The bucket of this key with idle connections in it, or -1.
int pool_find(int32_t backend_id, const sockaddr_area* a)
{
    upstream_pool* p = &tarnwall.pool;
    uint32_t h = pool_hash(backend_id, a);
    for (int i = 0; i < POOL_PROBES; i++) {
        int k = static_cast<int>((h + static_cast<uint32_t>(i)) & (POOL_BUCKETS - 1));
        const pool_bucket* b = &p->buckets[k];
        if (b->count > 0 && pool_key_matches(b, backend_id, a))
            return k;
    }
    return -1;
}

// The bucket of this key, claiming an empty one for it when it has none; -1 when every bucket
// within reach holds another target's connections. Lookups probe every step, so a claimed
// bucket never hides another key's.
int pool_find_or_claim(int32_t backend_id, const sockaddr_area* a)
{
    upstream_pool* p = &tarnwall.pool;
    uint32_t h = pool_hash(backend_id, a);
    int empty = -1;
    for (int i = 0; i < POOL_PROBES; i++) {
        int k = static_cast<int>((h + static_cast<uint32_t>(i)) & (POOL_BUCKETS - 1));
        pool_bucket* b = &p->buckets[k];
        if (b->count > 0 && pool_key_matches(b, backend_id, a))
            return k;
        if (b->count == 0 && empty == -1)
            empty = k;
    }
    if (empty != -1) {
        pool_bucket* b = &p->buckets[empty];
        b->addr = *a;
        b->backend_id = backend_id;
        b->newest = b->oldest = 0;
    }
    return empty;
}

void pool_unlink(int fd)
{
    upstream_pool* p = &tarnwall.pool;
    pool_idle* e = &p->idle[fd];
    pool_bucket* b = &p->buckets[e->bucket];
    if (e->newer != 0)
        p->idle[e->newer].older = e->older;
    else
        b->newest = e->older;
    if (e->older != 0)
        p->idle[e->older].newer = e->newer;
    else
        b->oldest = e->newer;
    b->count--;
    p->idle_count--;
    *e = pool_idle{-1, 0, 0};
}

void pool_debug(int fd, const char* what, pool_close_reason reason)
{
    if (!Config.enable_debug)
        return;
    char line[160];
    int n = std::snprintf(line, sizeof line, "[pool] Server connection %d %s: %s", fd, what,
                          pool_close_reason_name(reason));
    if (n > 0)
        errorlog_print(tarnwall.errorlog, nullptr, line,
                       n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

void pool_close(int fd, pool_close_reason reason)
{
    tarnwall.pool.closes[reason]++;
    pool_debug(fd, "closed", reason);
    sockets_close(tarnwall.sockets, fd);
}

// Takes an idle connection out of the pool: its wait is withdrawn. 1 when the
// connection is still quiet; 0 when the wait had news (bytes, a close, readiness not yet
// read), with *why the reason to close it for.
int pool_withdraw(int fd, pool_close_reason* why)
{
    pool_unlink(fd);
    buffer* watch = nullptr;
    int quiet = sockets_cancel(tarnwall.sockets, fd, &watch); // a wait has no buffer
    *why = POOL_CLOSE_SERVER_CLOSED;
    if (!quiet) {
        char byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1)
            *why = POOL_CLOSE_UNEXPECTED_BYTES;
    }
    return quiet;
}

// The wait on an idle pooled connection ended: the time-out, or readiness, i.e. the server
// closed or reset it or sent bytes no request asked for. Either way it is of no use any more.
// A wait that was withdrawn (the connection taken) never comes here.
void pool_watch_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    (void)arg;
    (void)buf; // a wait has none
    (void)eof; // never set for a wait
    pool_close_reason why = POOL_CLOSE_IDLE_TIMEOUT;
    if (error != ETIMEDOUT) {
        char byte;
        // An end of stream and a reset close it alike; a byte means the stream is off.
        why = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ? POOL_CLOSE_UNEXPECTED_BYTES
                                                               : POOL_CLOSE_SERVER_CLOSED;
    }
    pool_unlink(fd);
    pool_close(fd, why);
}

} // namespace

void upstream_pool_init()
{
    upstream_pool* p = &tarnwall.pool;
    *p = upstream_pool{};
    size_t slots = static_cast<size_t>(tarnwall.sockets->slot_count);
    // calloc'd: the pages of descriptors never pooled are never touched, so never resident.
    p->idle = static_cast<pool_idle*>(std::calloc(slots, sizeof(pool_idle)));
    p->buckets = static_cast<pool_bucket*>(std::calloc(POOL_BUCKETS, sizeof(pool_bucket)));
    if (p->idle == nullptr || p->buckets == nullptr) {
        std::fprintf(stderr, "ERROR: Cannot allocate the server connection pool\n");
        std::exit(1);
    }
}

void upstream_pool_put(conn* c)
{
    int fd = c->server_fd;
    if (fd == 0)
        return;
    c->server_fd = 0;
    upstream_pool* p = &tarnwall.pool;
    int32_t id = Config.webserver_count > 0 ? c->backend_id : 0;
    int k = Config.upstream_idle_max > 0 && !tarnwall.draining && p->idle != nullptr &&
                    fd < tarnwall.sockets->slot_count
                ? pool_find_or_claim(id, &c->server_addr)
                : -1;
    if (k == -1) {
        sockets_close(tarnwall.sockets, fd);
        return;
    }
    pool_bucket* b = &p->buckets[k];
    // Over the bound the oldest goes: the newest is the likeliest to be open at the server.
    if (b->count >= Config.upstream_idle_max) {
        int oldest = b->oldest;
        pool_close_reason why = POOL_CLOSE_FULL;
        pool_withdraw(oldest, &why);
        pool_close(oldest, POOL_CLOSE_FULL);
    }
    pool_idle* e = &p->idle[fd];
    *e = pool_idle{k, 0, b->newest};
    if (b->newest != 0)
        p->idle[b->newest].newer = fd;
    else
        b->oldest = fd;
    b->newest = fd;
    b->count++;
    p->idle_count++;
    if (Config.enable_debug) // the address text costs a format even unprinted
        conn_debug(c, "Server connection %d to %s goes to the pool (%d idle)", fd,
                   sockets_to_string(&c->server_addr), b->count);
    // A wait for readiness: no buffer, and no read now (the reply's last read drained it).
    sockets_wait_readable(tarnwall.sockets, fd, Config.upstream_idle_timeout, pool_watch_cb,
                          nullptr);
}

int upstream_pool_take(int32_t backend_id, const sockaddr_area* addr)
{
    upstream_pool* p = &tarnwall.pool;
    int32_t id = Config.webserver_count > 0 ? backend_id : 0;
    int k = p->idle != nullptr && p->idle_count > 0 ? pool_find(id, addr) : -1;
    while (k != -1 && p->buckets[k].count > 0) {
        int fd = p->buckets[k].newest;
        pool_close_reason why = POOL_CLOSE_SERVER_CLOSED;
        if (!pool_withdraw(fd, &why)) {
            pool_close(fd, why);
            continue;
        }
        // The same test as for a connection kept by its client: quiet, and not closed.
        char probe[8];
        ssize_t n = recv(fd, probe, sizeof probe, MSG_DONTWAIT);
        int e = n == -1 ? errno : 0;
        if (n == -1 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
            p->hits++;
            return fd;
        }
        pool_close(fd, n > 0 ? POOL_CLOSE_UNEXPECTED_BYTES : POOL_CLOSE_STALE);
    }
    p->misses++;
    return 0;
}

void upstream_pool_close_all()
{
    upstream_pool* p = &tarnwall.pool;
    if (p->buckets == nullptr)
        return;
    for (int k = 0; k < POOL_BUCKETS && p->idle_count > 0; k++) {
        while (p->buckets[k].count > 0) {
            int fd = p->buckets[k].newest;
            pool_close_reason why = POOL_CLOSE_DRAINING;
            pool_withdraw(fd, &why);
            pool_close(fd, POOL_CLOSE_DRAINING);
        }
    }
}

int32_t upstream_pool_idle_of(int32_t backend_id)
{
    const upstream_pool* p = &tarnwall.pool;
    if (backend_id == 0 || p->buckets == nullptr)
        return p->idle_count;
    int32_t n = 0;
    for (int k = 0; k < POOL_BUCKETS; k++)
        if (p->buckets[k].backend_id == backend_id)
            n += p->buckets[k].count;
    return n;
}

const char* pool_close_reason_name(pool_close_reason reason)
{
    switch (reason) {
    case POOL_CLOSE_IDLE_TIMEOUT:
        return "idle time-out";
    case POOL_CLOSE_SERVER_CLOSED:
        return "server closed while idle";
    case POOL_CLOSE_UNEXPECTED_BYTES:
        return "unexpected bytes while idle";
    case POOL_CLOSE_FULL:
        return "pool full";
    case POOL_CLOSE_STALE:
        return "failed the re-use test";
    case POOL_CLOSE_DRAINING:
        return "draining";
    }
    return "?";
}
