// loadbalancer.cpp: fewest connections in progress wins, then the longest idle; down servers
// lose to every server that is up, and are probed with plain connects until one succeeds.
#include "loadbalancer.hpp"

#include <strings.h>

#include <cstring>

#include "currenttime.hpp"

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
    pool_init(&lb->probes, static_cast<int>(sizeof(loadbalancer_probe)), count > 0 ? count : 1);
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

int loadbalancer_get_id(loadbalancer* lb, const char* host, int host_len)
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
    webserver_entry& w = lb->servers[id - 1];
    uint8_t was_down = w.down;
    w.down = 1;
    int other = loadbalancer_get_id(lb, host, host_len);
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

void loadbalancer_connect_done(loadbalancer* lb, int id, int failed)
{
    if (!valid_id(lb, id))
        return;
    webserver_entry& w = lb->servers[id - 1];
    w.connections--;
    if (!failed) {
        w.down = 0;
        return;
    }
    if (w.down)
        return;
    w.down = 1;
    send_test_connection(lb, id);
}

void loadbalancer_check_webservers(loadbalancer* lb)
{
    if (lb == nullptr)
        return;
    for (int id = 1; id <= lb->count; id++)
        if (lb->servers[id - 1].down)
            send_test_connection(lb, id);
}

void send_test_connection(loadbalancer* lb, int id)
{
    if (!valid_id(lb, id))
        return;
    const sockaddr_area* addr = &lb->servers[id - 1].addr;
    int fd = sockets_new(lb->sockets, addr->sa.sa_family);
    if (fd == -1)
        return; // the server stays down; the periodic check tries again
    auto* probe = static_cast<loadbalancer_probe*>(pool_alloc(&lb->probes));
    if (probe == nullptr) {
        sockets_close(lb->sockets, fd);
        return;
    }
    probe->lb = lb;
    probe->id = id;
    if (Config.enable_debug)
        errorlog_printf(lb->errorlog, nullptr, "Checking if webserver %s is up",
                        sockets_to_string(addr));
    sockets_connect(lb->sockets, fd, addr, connect_status, probe);
}

void connect_status(int fd, void* arg, int error) noexcept
{
    auto* probe = static_cast<loadbalancer_probe*>(arg);
    loadbalancer* lb = probe->lb;
    webserver_entry& w = lb->servers[probe->id - 1];
    if (error == 0)
        w.down = 0;
    else if (Config.enable_debug)
        errorlog_printf(lb->errorlog, nullptr, "Webserver %s is still down",
                        sockets_to_string(&w.addr));
    sockets_close(lb->sockets, fd); // nothing is ever sent on a probe
    pool_free(&lb->probes, probe);
}
