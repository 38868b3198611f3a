// tarnwall_upstream.cpp: routing of a request that passed its head checks, host-name lookups,
// the connection to the server (a kept one re-used when it is still good) and the write of the
// rewritten request head with the body bytes that came with it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "dns.hpp"
#include "localaddr.hpp"
#include "tarnwall.hpp"

// Direct mode never connects to a loopback or unspecified target: 127.0.0.2 or 0.0.0.0 reach
// the proxy's own listener as surely as 127.0.0.1 does, and the request would loop through it.
// Nor to any other address and port the proxy listens on (LocalAddresses).
static int upstream_refused_target(const sockaddr_area* a)
{
    if (localaddr_contains(&LocalAddresses, a))
        return 1;
    if (a->sa.sa_family == AF_INET) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a->in.sin_addr);
        return b[0] == 127 || b[0] == 0;
    }
    if (a->sa.sa_family != AF_INET6)
        return 1;
    const uint8_t* b = a->in6.sin6_addr.s6_addr;
    for (int i = 0; i < 10; i++)
        if (b[i] != 0)
            return 0;
    if (b[10] == 0xff && b[11] == 0xff) // IPv4-mapped: judged by the IPv4 address inside
        return b[12] == 127 || b[12] == 0;
    if (b[10] != 0 || b[11] != 0 || b[12] != 0 || b[13] != 0 || b[14] != 0)
        return 0;
    return b[15] == 0 || b[15] == 1; // :: and ::1
}

int upstream_same_addr(const sockaddr_area* a, const sockaddr_area* b)
{
    if (a->sa.sa_family != b->sa.sa_family)
        return 0;
    if (a->sa.sa_family == AF_INET)
        return a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
    if (a->sa.sa_family == AF_INET6)
        return a->in6.sin6_port == b->in6.sin6_port &&
               a->in6.sin6_scope_id == b->in6.sin6_scope_id &&
               std::memcmp(&a->in6.sin6_addr, &b->in6.sin6_addr, sizeof(in6_addr)) == 0;
    return 0;
}

// The web server of this request: the one its session cookie names (sticky sessions), else
// the one that served the client connection's last request while it may serve the request's
// host, else the balancer's choice. Decided for every request: a front proxy multiplexes
// sites over its connections.
static int upstream_choose_server(const conn* c, loadbalancer* lb)
{
    const http_request* r = &c->request;
    int id = r->session_id;
    if (Config.enable_sessions && loadbalancer_is_valid(lb, id, r->host, r->host_len) &&
        !loadbalancer_is_server_down(lb, id))
        return id;
    int kept = c->backend_id; // the keep-alive reset keeps it; the connection is in the pool
    if (kept != 0 && !loadbalancer_is_server_down(lb, kept) &&
        loadbalancer_serves_host(lb, kept, r->host, r->host_len))
        return kept;
    return loadbalancer_get_id(lb, r->host, r->host_len);
}

static void upstream_route_webserver(conn* c)
{
    loadbalancer* lb = tarnwall.loadbalancer;
    if (lb == nullptr)
        return conn_end(c, CLOSE_NO_SERVER);
    int id = upstream_choose_server(c, lb);
    webserver_entry* w = loadbalancer_getaddr(lb, id);
    if (w == nullptr)
        return conn_end(c, CLOSE_NO_SERVER);
    if (Config.webserver_count == 1 && w->down) {
        // Only health_check marks a single server down: no other to try, nor a connect to wait.
        c->error = ECONNREFUSED;
        conn_debug(c, "The only web server is down");
        return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    }
    if (c->server_fd != 0 && id != c->backend_id) {
        conn_debug(c, "Kept server connection leads to another server: closed");
        conn_close_server(c);
    }
    c->backend_id = id;
    c->server_addr = w->addr;
    // Every use of a server is counted, a kept connection's too; with a single server nothing
    // reads the count, and conn_lb_done reports no end that would balance it.
    if (Config.webserver_count > 1)
        loadbalancer_connect_started(lb, id);
    c->upstream.lb_counted = 1;
    conn_connect_to_server(c);
}

// health_check in direct mode: a target its probes marked down gets the 503 at once instead of
// a connect that waits for its time-out.
static void upstream_connect_direct(conn* c)
{
    const http_request* r = &c->request;
    if (loadbalancer_target_down(tarnwall.loadbalancer, &c->server_addr, r->host, r->host_len,
                                 r->port)) {
        c->error = ECONNREFUSED;
        conn_debug(c, "Target %s is down", sockets_to_string(&c->server_addr));
        return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    }
    conn_connect_to_server(c);
}

static void upstream_route_direct(conn* c)
{
    const http_request* r = &c->request;
    if (http_request_has_own_via(r)) {
        // It went out from here before and came back through another proxy: a loop.
        c->error = ELOOP;
        conn_debug(c, "Request carries our own Via entry: refused");
        return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    }
    if (r->host == nullptr || r->host_len <= 0) {
        c->error = 1; // nothing to look up: answered like a name that does not resolve
        return conn_read_server_reply_done(c, CONN_DNS_FAILED);
    }
    // parse_ip sees exactly the host: the head text after it (":8080", "/") must not make
    // a number look like a name, nor a name look like a number.
    char text[64];
    int numeric = 0;
    if (r->host_len < static_cast<int>(sizeof(text))) {
        std::memcpy(text, r->host, static_cast<size_t>(r->host_len));
        text[r->host_len] = 0;
        std::memset(&c->server_addr, 0, sizeof(c->server_addr));
        numeric = parse_ip(text, r->host_len, &c->server_addr, r->port) == 0;
    }
    if (numeric) {
        if (upstream_refused_target(&c->server_addr)) {
            c->error = ECONNREFUSED;
            return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
        }
        return upstream_connect_direct(c);
    }
    c->phase = CONN_PHASE_LOOKUP;
    conn_debug(c, "Looking up IP address for hostname %.*s", r->host_len < 256 ? r->host_len : 256,
               r->host);
    sockets_dnslookup(tarnwall.sockets, r->host, r->host_len, conn_dnslookup_cb, c);
}

// Routing of a request whose head passed every check (the CONN_SUCCESS branch of
// conn_read_request_done). Ends in conn_connect_to_server, a lookup, or an outcome.
void conn_route(conn* c)
{
    if (Config.webserver_count > 0)
        return upstream_route_webserver(c);
    upstream_route_direct(c);
}

// Lookup completion (started by the direct-mode routing). Host names give IPv4 addresses.
void conn_dnslookup_cb(const uint8_t* address, void* arg, int failed) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_LOOKUP);
    if (failed || address == nullptr) {
        c->error = 1;
        return conn_read_server_reply_done(c, CONN_DNS_FAILED);
    }
    std::memset(&c->server_addr, 0, sizeof(c->server_addr));
    c->server_addr.in.sin_family = AF_INET;
    c->server_addr.in.sin_port = htons(static_cast<uint16_t>(c->request.port));
    std::memcpy(&c->server_addr.in.sin_addr, address, 4);
    if (upstream_refused_target(&c->server_addr)) {
        c->error = ECONNREFUSED;
        return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    }
    upstream_connect_direct(c);
}

// A failure on our side (no socket, no bind) says nothing about the web server: its count is
// given back without marking it down, and the retry rule then reports nothing more.
static void upstream_local_failure(conn* c, int error)
{
    c->error = error;
    conn_lb_done(c, 0);
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
}

// Gets a usable server socket for conn.server_addr, an idle one of its server's pool first;
// continues in conn_connect_cb.
void conn_connect_to_server(conn* c)
{
    c->error = 0;
    c->log.routed = 1; // server_addr is this request's from here
    // A replay goes on a fresh connection: the pool may hold more that the server dropped.
    if (c->server_fd == 0 && !c->upstream.replayed) {
        int pooled = upstream_pool_take(c->backend_id, &c->server_addr);
        if (pooled != 0) {
            c->server_fd = pooled;
            c->upstream.reused = 1;
            c->upstream.server_nodelay = 0;
            c->phase = CONN_PHASE_CONNECT;
            if (Config.enable_debug) // the address text costs a format even unprinted
                conn_debug(c, "Re-using pooled server connection to %s",
                           sockets_to_string(&c->server_addr));
            return conn_connect_cb(pooled, c, 0);
        }
    }
    conn_close_server(c); // none is left over from an earlier exchange; this is a guard
    int fd = sockets_new(tarnwall.sockets, c->server_addr.sa.sa_family);
    if (fd == -1)
        return upstream_local_failure(c, EMFILE);
    if (Config.backendip_set) {
        sockaddr_area source = Config.backendip;
        source.in.sin_port = 0; // same offset in sockaddr_in6
        // Without it a bound socket reserves a local port at bind time, before the
        // destination is known, and the ephemeral range runs out far sooner.
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        if (bind(fd, &source.sa, sockaddr_area_len(&source)) == -1) {
            int e = errno;
            sockets_close(tarnwall.sockets, fd);
            return upstream_local_failure(c, e);
        }
    }
    c->server_fd = fd;
    c->upstream.reused = 0;
    c->upstream.server_nodelay = 0;
    c->phase = CONN_PHASE_CONNECT;
    if (Config.enable_debug)
        conn_debug(c, "Connecting to server %s", sockets_to_string(&c->server_addr));
    sockets_connect(tarnwall.sockets, fd, &c->server_addr, conn_connect_cb, c);
}

// With the pool on, the server connection outlives the client's: an HTTP/1.1 copy asks the
// server to keep it whatever the client's own Connection line says, which the proxy answers
// itself in its reply head. HTTP/1.0 keeps the client's word (its keep-alive is an extension a
// server may not know), an Upgrade says so still, and a drain lets the server close.
static int upstream_write_request(conn* c, buffer* out)
{
    uint8_t client_keepalive = c->request.keepalive;
    if (Config.upstream_idle_max > 0 && c->request.http11 && !tarnwall.draining)
        c->request.keepalive = 1;
    int rc = http_write_request(&c->request, out, &c->client_addr);
    c->request.keepalive = client_keepalive;
    return rc;
}

// Connect completion, also called at once for a re-used kept connection. Ends in the write of
// the request copy, the body steps (conn_body_start), or the connect-failed outcome.
void conn_connect_cb(int fd, void* arg, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_CONNECT);
    if (error != 0) {
        c->error = error;
        // Closed before any retry, so that the re-use test never meets a socket that is
        // still connecting.
        conn_close_server(c);
        if (Config.webserver_count == 0 && Config.enable_dns_caching &&
            tarnwall.sockets->dns != nullptr && c->request.host_len > 0)
            dns_remove(tarnwall.sockets->dns, c->request.host, c->request.host_len);
        return conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    }
    c->bytes_sent = 0;
    const http_request* r = &c->request;
    // Body bytes that arrived with the head, never more than the Content-Length announces.
    const buffer* head = r->buffer;
    uint32_t n = 0;
    if (head != nullptr && head->length > r->body_start)
        n = static_cast<uint32_t>(head->length - r->body_start);
    if (n > r->content_length)
        n = static_cast<uint32_t>(r->content_length);
    // The rewritten head is at most the received one plus its own lines (connection, host
    // port, X-Forwarded-For, a space per header); a copy that would outgrow 1024 bytes starts
    // in the 4096-byte pool instead of growing on the heap.
    uint64_t estimate = static_cast<uint64_t>(r->body_start) + 160 + n;
    buffer* out = buffer_alloc(estimate <= 1024 ? &tarnwall.pool_1024a : &tarnwall.pool_4096);
    if (out == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    if (upstream_write_request(c, out) == -1) {
        buffer_unref(out);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    if (r->content_length != 0 || r->chunked)
        return conn_body_start(c, out);
    c->phase = CONN_PHASE_WRITE_REQUEST;
    sockets_write(tarnwall.sockets, fd, out, conn_write_request_cb, c);
}

// Write completion of the request copy and of every body piece. Ends in the next body step
// (conn_body_written), the read of the reply head, or an outcome.
void conn_write_request_cb(int fd, void* arg, buffer* buf, int error) noexcept
{
    (void)fd;
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_WRITE_REQUEST);
    if (error != 0) {
        // A body piece and a chunk's size line stay the record's.
        if (buf != &c->upload.send_view && buf != c->upload.frame)
            buffer_unref(buf);
        c->error = error;
        return conn_read_server_reply_done(c, CONN_SERVER_WRITE_ERROR);
    }
    // A body goes after the head in steps of its own (tarnwall_body.cpp).
    if (c->upload.body != nullptr) {
        if (conn_body_written(c, buf) == 1)
            return;
        buf = nullptr;
    }
    buffer_unref(buf);
    c->bytes_sent = 0;
    // A roomy first read takes the head together with a small body, which then goes to the
    // client in the same write; the head itself must end within the buffer.
    buffer* head = buffer_alloc(&tarnwall.pool_16384);
    if (head == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    http_init_reply(&c->reply, head, &c->parse_state);
    c->phase = CONN_PHASE_READ_REPLY;
    // The server has only just been given the request: a receive now would find nothing.
    sockets_read_when_ready(tarnwall.sockets, c->server_fd, head, conn_read_reply_cb, c);
}
