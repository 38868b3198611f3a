// loadbalancer.cpp: fewest connections in progress wins, then the longest idle; down servers
// lose to every server that is up. Without health_check down servers are probed with plain
// connects until one succeeds; with it every server is probed (a connect or an HTTP GET) and
// FALL and RISE probes in a row flip its mark.
#include "loadbalancer.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "currenttime.hpp"

static_assert(LB_TARGET_HOST_SIZE == LB_PROBE_HOST_MAX + 1, "a target's Host fits a probe");

void loadbalancer_init(loadbalancer* lb, sockets* s, errorlog* log, webserver_entry* servers,
                       int count)
{
    lb->servers = servers;
    lb->count = count;
    lb->errorlog = log;
    lb->sockets = s;
    lb->has_hosts = 0;
    for (int i = 0; i < count; i++)
        if (servers[i].hostname_count > 0)
            lb->has_hosts = 1;
    lb->targets = nullptr;
    lb->target_count = 0;
    int probes = count > 0 ? count : 1;
    if (count == 0 && Config.health_interval > 0) {
        lb->targets =
            static_cast<loadbalancer_target*>(std::calloc(LB_TARGETS, sizeof(loadbalancer_target)));
        probes = LB_TARGETS;
    }
    pool_init(&lb->probes, static_cast<int>(sizeof(loadbalancer_probe)), probes);
    lb->shared = nullptr;
    lb->prober = 1;
}

loadbalancer_shared* loadbalancer_shared_create()
{
    void* area = mmap(nullptr, sizeof(loadbalancer_shared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : static_cast<loadbalancer_shared*>(area);
}

void loadbalancer_pull(loadbalancer* lb)
{
    if (lb == nullptr || lb->shared == nullptr)
        return;
    for (int i = 0; i < lb->count; i++) {
        uint8_t down = __atomic_load_n(&lb->shared->down[i], __ATOMIC_RELAXED);
        webserver_entry& w = lb->servers[i];
        if (down == w.down)
            continue;
        // Another process flipped the mark: the counts in a row toward a flip start anew.
        w.down = down;
        w.health_fails = 0;
        w.health_passes = 0;
    }
}

// Every change of a mark goes out at once, so the other processes see it on their next choice.
static void publish(loadbalancer* lb, const webserver_entry& w)
{
    // Direct mode's targets are each process's own: only web servers have a shared mark.
    if (lb->shared != nullptr && lb->targets == nullptr)
        __atomic_store_n(&lb->shared->down[&w - lb->servers], w.down, __ATOMIC_RELAXED);
}

static bool valid_id(const loadbalancer* lb, int id)
{
    return lb != nullptr && id >= 1 && id <= lb->count;
}

int loadbalancer_choose(loadbalancer* lb, int best, int candidate)
{
    if (best == -1)
        return candidate;
    const webserver_entry& b = lb->servers[best];
    const webserver_entry& c = lb->servers[candidate];
    if (b.down)
        return candidate; // also when the candidate is down: the last one examined wins
    if (c.down)
        return best;
    if (c.connections != b.connections)
        return c.connections < b.connections ? candidate : best;
    return c.last_connect < b.last_connect ? candidate : best;
}

// The first host_len bytes of name equal host; a name shorter than the host never matches.
static bool name_matches(const char* name, const char* host, int host_len, bool ignore_case)
{
    size_t name_len = std::strlen(name);
    if (name_len < static_cast<size_t>(host_len))
        return false;
    if (ignore_case)
        return strncasecmp(name, host, static_cast<size_t>(host_len)) == 0;
    return std::memcmp(name, host, static_cast<size_t>(host_len)) == 0;
}

static int get_id(loadbalancer* lb, const char* host, int host_len)
{
    int best = -1;
    if (lb->has_hosts && host_len > 0) {
        for (int i = 0; i < lb->count; i++) {
            const webserver_entry& w = lb->servers[i];
            for (int k = 0; k < w.hostname_count; k++)
                if (name_matches(w.hostnames[k], host, host_len, false))
                    best = loadbalancer_choose(lb, best, i);
        }
        if (best != -1)
            return best + 1;
    }
    for (int i = 0; i < lb->count; i++)
        if (lb->servers[i].hostname_count == 0)
            best = loadbalancer_choose(lb, best, i);
    return best == -1 ? 1 : best + 1;
}

int loadbalancer_get_id(loadbalancer* lb, const char* host, int host_len)
{
    loadbalancer_pull(lb);
    return get_id(lb, host, host_len);
}

int loadbalancer_serves_host(loadbalancer* lb, int id, const char* host, int host_len)
{
    if (!valid_id(lb, id))
        return 0;
    const webserver_entry& w = lb->servers[id - 1];
    if (lb->has_hosts && host_len > 0) {
        bool named = false; // some server is named for this host: only those are chosen
        for (int i = 0; i < lb->count && !named; i++)
            for (int k = 0; k < lb->servers[i].hostname_count && !named; k++)
                named = name_matches(lb->servers[i].hostnames[k], host, host_len, false);
        if (named) {
            for (int k = 0; k < w.hostname_count; k++)
                if (name_matches(w.hostnames[k], host, host_len, false))
                    return 1;
            return 0;
        }
    }
    if (w.hostname_count == 0)
        return 1;
    for (int i = 0; i < lb->count; i++)
        if (lb->servers[i].hostname_count == 0)
            return 0;
    return id == 1; // every server is named, none for this host: the choice falls on the first
}

int loadbalancer_get_another_id(loadbalancer* lb, int id, const char* host, int host_len)
{
    if (!valid_id(lb, id))
        return loadbalancer_get_id(lb, host, host_len);
    loadbalancer_pull(lb);
    webserver_entry& w = lb->servers[id - 1];
    uint8_t was_down = w.down;
    w.down = 1; // for this choice alone: never published
    int other = get_id(lb, host, host_len);
    w.down = was_down;
    return other;
}

int loadbalancer_is_valid(loadbalancer* lb, int id, const char* host, int host_len)
{
    if (!valid_id(lb, id))
        return 0;
    const webserver_entry& w = lb->servers[id - 1];
    if (w.hostname_count == 0 || host_len == 0)
        return 1;
    for (int k = 0; k < w.hostname_count; k++)
        if (name_matches(w.hostnames[k], host, host_len, true))
            return 1;
    return 0;
}

int loadbalancer_is_server_down(loadbalancer* lb, int id)
{
    if (!valid_id(lb, id))
        return 1;
    if (lb->shared != nullptr &&
        lb->servers[id - 1].down != __atomic_load_n(&lb->shared->down[id - 1], __ATOMIC_RELAXED))
        loadbalancer_pull(lb);
    return lb->servers[id - 1].down;
}

webserver_entry* loadbalancer_getaddr(loadbalancer* lb, int id)
{
    if (!valid_id(lb, id))
        return nullptr;
    return &lb->servers[id - 1];
}

void loadbalancer_connect_started(loadbalancer* lb, int id)
{
    if (!valid_id(lb, id))
        return;
    webserver_entry& w = lb->servers[id - 1];
    w.connections++;
    w.last_connect = get_current_time();
}

static void log_event(loadbalancer* lb, const webserver_entry& w, const char* mark,
                      const char* reason, bool target = false)
{
    // Always written: an operator must see a server leave and rejoin without debug mode.
    errorlog_printf(lb->errorlog, nullptr, "%s %s is %s: %s", target ? "Target" : "Webserver",
                    sockets_to_string(&w.addr), mark, reason);
}

void loadbalancer_connect_done(loadbalancer* lb, int id, int failed)
{
    if (!valid_id(lb, id))
        return;
    webserver_entry& w = lb->servers[id - 1];
    w.connections--;
    loadbalancer_pull(lb); // another process may have flipped the mark
    if (!failed) {
        if (w.down && Config.health_interval == 0) {
            w.down = 0;
            publish(lb, w);
            log_event(lb, w, "up", "a request's exchange with it finished");
        }
        return;
    }
    // A client already waited on this server: that counts more than FALL probes would.
    w.health_fails = 0;
    w.health_passes = 0;
    if (w.down)
        return;
    w.down = 1;
    publish(lb, w);
    log_event(lb, w, "down", "a request's connect to it failed");
    if (Config.health_interval == 0)
        loadbalancer_probe_start(lb, id);
}

void loadbalancer_check_webservers(loadbalancer* lb)
{
    if (lb == nullptr)
        return;
    // Direct mode's targets are each process's own; the web servers' probes run in one.
    loadbalancer_check_targets(lb);
    if (!lb->prober)
        return;
    loadbalancer_pull(lb);
    for (int id = 1; id <= lb->count; id++)
        if (Config.health_interval > 0 || lb->servers[id - 1].down)
            loadbalancer_probe_start(lb, id);
}

loadbalancer_health loadbalancer_health_feed(webserver_entry* w, int fall, int rise, int ok)
{
    if (ok) {
        w->health_fails = 0;
        if (!w->down)
            return LB_HEALTH_SAME;
        if (++w->health_passes < rise)
            return LB_HEALTH_SAME;
        w->health_passes = 0;
        w->down = 0;
        return LB_HEALTH_UP;
    }
    w->health_passes = 0;
    if (w->down)
        return LB_HEALTH_SAME;
    if (++w->health_fails < fall)
        return LB_HEALTH_SAME;
    w->health_fails = 0;
    w->down = 1;
    return LB_HEALTH_DOWN;
}

int loadbalancer_probe_status(const char* data, int length)
{
    // RFC 9112 §4: HTTP-version SP 3DIGIT; the reason phrase does not matter.
    if (length < 12 || std::memcmp(data, "HTTP/1.", 7) != 0 || data[7] < '0' || data[7] > '9' ||
        data[8] != ' ')
        return -1;
    int status = 0;
    for (int i = 9; i < 12; i++) {
        if (data[i] < '0' || data[i] > '9')
            return -1;
        status = status * 10 + (data[i] - '0');
    }
    return status;
}

static int probe_seconds_left(const loadbalancer_probe* probe)
{
    int left = probe->deadline - get_current_time();
    return left > 0 ? left : 1;
}

// The whole probe's outcome: the descriptor closes, the record goes back to the pool, and
// the result moves the server's mark.
static void probe_end(loadbalancer_probe* probe, int fd, int ok)
{
    loadbalancer* lb = probe->lb;
    webserver_entry& w = *probe->w;
    const bool target = probe->target != 0;
    sockets_close(lb->sockets, fd);
    w.probing = 0;
    if (Config.health_interval == 0) {
        if (ok && w.down) {
            w.down = 0;
            publish(lb, w);
            log_event(lb, w, "up", "a connect probe succeeded");
        } else if (!ok && Config.enable_debug) {
            errorlog_printf(lb->errorlog, nullptr, "Webserver %s is still down",
                            sockets_to_string(&w.addr));
        }
        pool_free(&lb->probes, probe);
        return;
    }
    char line[LB_PROBE_REASON + 48];
    loadbalancer_pull(lb);
    switch (loadbalancer_health_feed(&w, Config.health_fall, Config.health_rise, ok)) {
    case LB_HEALTH_SAME:
        break;
    case LB_HEALTH_DOWN:
        publish(lb, w);
        std::snprintf(line, sizeof line, "%d failed health probes, the last: %s",
                      static_cast<int>(Config.health_fall), probe->reason);
        log_event(lb, w, "down", line, target);
        break;
    case LB_HEALTH_UP:
        publish(lb, w);
        std::snprintf(line, sizeof line, "%d good health probes",
                      static_cast<int>(Config.health_rise));
        log_event(lb, w, "up", line, target);
        break;
    }
    pool_free(&lb->probes, probe);
}

static void probe_fail(loadbalancer_probe* probe, int fd, const char* what, int error)
{
    if (error != 0)
        std::snprintf(probe->reason, sizeof probe->reason, "%s: %s", what, strerror(error));
    else
        std::snprintf(probe->reason, sizeof probe->reason, "%s", what);
    probe_end(probe, fd, 0);
}

// Read completion of an HTTP probe's reply (started by probe_write_cb and itself).
static void probe_read_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    auto* probe = static_cast<loadbalancer_probe*>(arg);
    int status = loadbalancer_probe_status(buf->data, buf->length);
    if (status != -1) {
        if (status == Config.health_status)
            return probe_end(probe, fd, 1);
        std::snprintf(probe->reason, sizeof probe->reason, "status %d, not %d", status,
                      static_cast<int>(Config.health_status));
        return probe_end(probe, fd, 0);
    }
    if (error != 0)
        return probe_fail(probe, fd, "reading the reply", error);
    if (eof || buf->length >= 12) // 12 bytes that are no status line will not become one
        return probe_fail(probe, fd, "no status line in the reply", 0);
    sockets_read_timeout(probe->lb->sockets, fd, buf, probe_seconds_left(probe), probe_read_cb,
                         probe);
}

// Write completion of an HTTP probe's request.
static void probe_write_cb(int fd, void* arg, buffer* buf, int error) noexcept
{
    auto* probe = static_cast<loadbalancer_probe*>(arg);
    if (error != 0)
        return probe_fail(probe, fd, "sending the request", error);
    // The request's bytes are spent: the same area takes the reply's first bytes.
    buf->length = 0;
    buf->capacity = LB_PROBE_REPLY;
    sockets_read_timeout(probe->lb->sockets, fd, buf, probe_seconds_left(probe), probe_read_cb,
                         probe);
}

// The Host of an HTTP probe: the server's first host name, else its address (RFC 9110 §7.2).
static int probe_host(const webserver_entry& w, char* out, size_t size)
{
    if (w.hostname_count > 0 && std::strlen(w.hostnames[0]) <= LB_PROBE_HOST_MAX)
        return std::snprintf(out, size, "%s", w.hostnames[0]);
    char text[INET6_ADDRSTRLEN];
    if (w.addr.sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &w.addr.in6.sin6_addr, text, sizeof text) == nullptr)
            text[0] = 0;
        return std::snprintf(out, size, "[%s]:%u", text, ntohs(w.addr.in6.sin6_port));
    }
    if (inet_ntop(AF_INET, &w.addr.in.sin_addr, text, sizeof text) == nullptr)
        text[0] = 0;
    return std::snprintf(out, size, "%s:%u", text, ntohs(w.addr.in.sin_port));
}

// Connect completion of a probe (started by loadbalancer_probe_start).
static void probe_connect_cb(int fd, void* arg, int error) noexcept
{
    auto* probe = static_cast<loadbalancer_probe*>(arg);
    if (error != 0)
        return probe_fail(probe, fd, "connect", error);
    if (Config.health_interval == 0 || Config.health_path == nullptr)
        return probe_end(probe, fd, 1); // nothing is ever sent on a connect probe
    const webserver_entry& w = *probe->w;
    char host[LB_PROBE_HOST_MAX + 1];
    probe_host(w, host, sizeof host);
    int n = std::snprintf(probe->text, sizeof probe->text,
                          "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
                          Config.health_path, host);
    if (n <= 0 || n >= static_cast<int>(sizeof probe->text))
        return probe_fail(probe, fd, "request too long", 0); // the path and host bounds forbid it
    probe->io.length = n;
    sockets_write(probe->lb->sockets, fd, &probe->io, probe_write_cb, probe);
}

// Starts a probe of w unless one is in flight.
static void probe_start(loadbalancer* lb, webserver_entry& w, bool target)
{
    if (w.probing)
        return;
    int fd = sockets_new(lb->sockets, w.addr.sa.sa_family);
    if (fd == -1)
        return; // the mark stands; the periodic check tries again
    auto* probe = static_cast<loadbalancer_probe*>(pool_alloc(&lb->probes));
    if (probe == nullptr) {
        sockets_close(lb->sockets, fd);
        return;
    }
    probe->lb = lb;
    probe->w = &w;
    probe->target = target ? 1 : 0;
    probe->io = buffer{};
    probe->io.data = probe->text;
    probe->io.capacity = static_cast<int32_t>(sizeof probe->text);
    probe->io.refcount = 1;
    probe->reason[0] = 0;
    int seconds = Config.health_interval == 0 ? SOCKETS_CONNECT_SECONDS_MANY : LB_PROBE_SECONDS;
    if (Config.health_interval > 0 && Config.health_interval < seconds)
        seconds = Config.health_interval;
    probe->deadline = get_current_time() + seconds;
    w.probing = 1;
    if (Config.enable_debug)
        errorlog_printf(lb->errorlog, nullptr, "Checking if %s %s is up",
                        target ? "target" : "webserver", sockets_to_string(&w.addr));
    sockets_connect_timeout(lb->sockets, fd, &w.addr, seconds, probe_connect_cb, probe);
}

void loadbalancer_probe_start(loadbalancer* lb, int id)
{
    if (!valid_id(lb, id))
        return;
    probe_start(lb, lb->servers[id - 1], false);
}

// Same family, address and port (scope too for IPv6); padding bytes do not count.
static bool same_target(const sockaddr_area* a, const sockaddr_area* b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return false;
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    if (a->sa.sa_family == AF_INET6)
        return a->in6.sin6_port == b->in6.sin6_port &&
               a->in6.sin6_scope_id == b->in6.sin6_scope_id &&
               std::memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

// The Host an HTTP probe of a new target sends: the request's, with its port when not 80.
// Bytes outside visible ASCII leave it empty, and the probe names the address instead.
static void target_host(loadbalancer_target* t, const char* host, int host_len, int port)
{
    t->host[0] = 0;
    t->entry.hostname_count = 0;
    if (host == nullptr || host_len <= 0 || host_len > LB_PROBE_HOST_MAX - 6)
        return;
    for (int i = 0; i < host_len; i++)
        if (static_cast<unsigned char>(host[i]) <= 0x20 ||
            static_cast<unsigned char>(host[i]) >= 0x7f)
            return;
    std::memcpy(t->host, host, static_cast<size_t>(host_len));
    t->host[host_len] = 0;
    if (port != 80)
        std::snprintf(t->host + host_len, sizeof t->host - static_cast<size_t>(host_len), ":%d",
                      port);
    t->entry.hostnames[0] = t->host;
    t->entry.hostname_count = 1;
}

int loadbalancer_target_down(loadbalancer* lb, const sockaddr_area* addr, const char* host,
                             int host_len, int port)
{
    if (lb == nullptr || lb->targets == nullptr)
        return 0;
    const int32_t now = get_current_time();
    loadbalancer_target* free_slot = nullptr;
    loadbalancer_target* oldest = nullptr;
    for (int i = 0; i < LB_TARGETS; i++) {
        loadbalancer_target* t = &lb->targets[i];
        if (!t->used) {
            if (free_slot == nullptr)
                free_slot = t;
            continue;
        }
        if (same_target(&t->entry.addr, addr)) {
            t->last_used = now;
            return t->entry.down;
        }
        // A slot whose probe is out stays: the probe's completion still holds its entry.
        if (!t->entry.probing && (oldest == nullptr || t->last_used < oldest->last_used))
            oldest = t;
    }
    loadbalancer_target* t = free_slot != nullptr ? free_slot : oldest;
    if (t == nullptr)
        return 0; // every slot has a probe out: this target goes untracked for now
    if (!t->used)
        lb->target_count++;
    *t = loadbalancer_target{};
    t->used = 1;
    t->last_used = now;
    t->entry.addr = *addr;
    target_host(t, host, host_len, port);
    return 0;
}

void loadbalancer_check_targets(loadbalancer* lb)
{
    if (lb == nullptr || lb->targets == nullptr || Config.health_interval <= 0)
        return;
    const int32_t now = get_current_time();
    int64_t idle = static_cast<int64_t>(Config.health_interval) * LB_TARGET_IDLE_INTERVALS;
    if (idle < LB_TARGET_IDLE_MIN)
        idle = LB_TARGET_IDLE_MIN;
    for (int i = 0; i < LB_TARGETS; i++) {
        loadbalancer_target* t = &lb->targets[i];
        if (!t->used)
            continue;
        if (now - t->last_used >= idle && !t->entry.probing) {
            if (Config.enable_debug)
                errorlog_printf(lb->errorlog, nullptr, "Target %s is no longer checked: idle",
                                sockets_to_string(&t->entry.addr));
            *t = loadbalancer_target{};
            lb->target_count--;
            continue;
        }
        probe_start(lb, t->entry, true);
    }
}
