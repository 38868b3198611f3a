// tarnwall_conn.cpp: the connection record's life: accept, close, the proxy's own error
// replies with their graceful close, the statuses and the load-balancer report at the end.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "currenttime.hpp"
#include "tarnwall.hpp"
#include "version.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#ifndef TARNWALL_BLOCK_HOST
#error "TARNWALL_BLOCK_HOST must name the host of the block-notice page"
#endif

namespace
{
// After an error reply the client may still be sending (a refused upload). Closing with
// unread bytes sends a reset that can destroy the reply before the client has read it, so
// the leftovers are read and discarded, within these bounds.
constexpr uint32_t linger_max_bytes = 65536;

constexpr const char* status_texts[] = {
    "Success",
    "Bad HTTP Request from client",
    "Bad HTTP Reply from server",
    "Client closed prematurely",
    "Server closed prematurely",
    "Connect failed",
    "Error reading from client",
    "Error writing to client",
    "Error reading from server",
    "Error writing to server",
    "DNS lookup failed",
    "Reply head too big from server",
};

constexpr char reply_302[] = "HTTP/1.1 302 Moved Temporarily\r\n"
                             "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                             "Content-Type: text/html\r\n"
                             "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_503[] = "HTTP/1.1 503 Service Unavailable\r\n"
                             "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_502[] = "HTTP/1.1 502 Bad Gateway\r\n"
                             "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_404[] = "HTTP/1.1 404 Not Found\r\n"
                             "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
} // namespace

static void conn_linger_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;

// A new client connection: the record is set up, the head buffer taken and the first read,
// of the request head or of the PROXY header, started.
static void conn_accept(int fd, const sockaddr_area* peer, conn_phase phase)
{
    // The table has one record per descriptor below Config.max_fds; the engine's slots reach
    // a little further, and a descriptor past the table must not index it.
    if (fd <= 0 || fd >= Config.max_fds || tarnwall.conns == nullptr) {
        sockets_close(tarnwall.sockets, fd);
        return;
    }
    conn* c = &tarnwall.conns[fd];
    assert(c->phase == CONN_PHASE_FREE && "a descriptor is accepted only once it is closed");
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->client_fd = fd;
    std::memcpy(&c->client_addr, peer, sizeof c->client_addr);
    c->phase = phase;
    conn_debug(c, "New client accepted.");
    buffer* head = buffer_alloc(&tarnwall.pool_1024a);
    if (head == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    http_init_request(&c->request, head, &c->parse_state);
    if (phase == CONN_PHASE_READ_PROXY) {
        // The header is read into the head buffer: what follows it is the request head's.
        c->realip.proxy_deadline = get_current_time() + CONN_PROXY_SECONDS;
        return sockets_read_timeout(tarnwall.sockets, fd, head, CONN_PROXY_SECONDS,
                                    conn_read_proxy_cb, c);
    }
    sockets_read_timeout(tarnwall.sockets, fd, head, CONN_HEAD_SECONDS, conn_read_request_cb, c);
}

void conn_accept_cb(int fd, const sockaddr_area* peer, void* /*arg*/) noexcept
{
    conn_accept(fd, peer, CONN_PHASE_READ_HEAD);
}

void conn_accept_proxy_cb(int fd, const sockaddr_area* peer, void* /*arg*/) noexcept
{
    conn_accept(fd, peer, CONN_PHASE_READ_PROXY);
}

conn* conn_table_alloc()
{
    // Anonymous pages: zero, and resident only once touched, so the table costs what the
    // connections use; page-aligned, so an idle record's pages can be given back one by one.
    size_t bytes = static_cast<size_t>(Config.max_fds) * sizeof(conn);
    void* table = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    size_t idle_bytes = static_cast<size_t>(Config.max_fds) * sizeof(conn_idle);
    void* idle =
        mmap(nullptr, idle_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (table == MAP_FAILED || idle == MAP_FAILED) {
        if (table != MAP_FAILED)
            munmap(table, bytes);
        if (idle != MAP_FAILED)
            munmap(idle, idle_bytes);
        return nullptr;
    }
    tarnwall.idle = static_cast<conn_idle*>(idle);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker scans the heap, not our own mappings: the records hold buffers.
    __lsan_register_root_region(table, bytes);
#endif
    return static_cast<conn*>(table);
}

// The record goes back to the system; conn_idle keeps what the reset kept.
static void conn_idle_compact(conn* c, conn_idle* idle)
{
    conn_debug(c, "Idle: the record goes back until the next request");
    idle->client_addr = c->client_addr;
    idle->server_addr = c->server_addr;
    idle->backend_id = c->backend_id;
    idle->compacted = 1;
    // Read again, the pages are zero: the record looks free until conn_idle_restore.
    madvise(static_cast<void*>(c), sizeof *c, MADV_DONTNEED);
}

static void conn_idle_restore(conn* c, int fd, conn_idle* idle)
{
    std::memset(static_cast<void*>(c), 0, sizeof *c); // faults the pages in: all zero already
    c->client_fd = fd;
    c->client_addr = idle->client_addr;
    c->server_addr = idle->server_addr;
    c->persistent_addr = idle->server_addr;
    c->backend_id = idle->backend_id;
    c->intake.kept = 1;
    c->phase = CONN_PHASE_READ_HEAD;
    idle->compacted = 0;
}

void conn_idle_wait(conn* c, int seconds)
{
    // No byte is held: the head buffer goes back until the client sends.
    http_free_request(&c->request);
    conn_idle* idle = &tarnwall.idle[c->client_fd];
    idle->deadline = get_current_time() + seconds;
    idle->compacted = 0;
    c->phase = CONN_PHASE_READ_HEAD;
    int fd = c->client_fd;
    if (tarnwall.sockets->incoming_count > CONN_IDLE_BUSY_CLIENTS) {
        // Many clients: their idle wait is short, and memory is what they cost.
        conn_idle_compact(c, idle);
        return sockets_wait_readable(tarnwall.sockets, fd, seconds, conn_idle_cb, c);
    }
    int first = seconds < CONN_IDLE_COMPACT_SECONDS ? seconds : CONN_IDLE_COMPACT_SECONDS;
    sockets_wait_readable(tarnwall.sockets, fd, first, conn_idle_cb, c);
}

// Completion of the idle wait (conn_idle_wait, and itself after a compaction). Ends in a read
// of the request head, another wait with the record given back, or conn_end.
void conn_idle_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    (void)buf; // a wait has none
    (void)eof; // never set: the read that follows sees the end
    conn* c = static_cast<conn*>(arg);
    conn_idle* idle = &tarnwall.idle[fd];
    int compacted = idle->compacted;
    if (compacted)
        conn_idle_restore(c, fd, idle);
    conn_expect_phase(c, CONN_PHASE_READ_HEAD);
    if (error == ETIMEDOUT) {
        int left = idle->deadline - get_current_time();
        if (left <= 0 || compacted || tarnwall.draining)
            return conn_end(c, CLOSE_IDLE_TIMEOUT);
        conn_idle_compact(c, idle);
        return sockets_wait_readable(tarnwall.sockets, fd, left, conn_idle_cb, c);
    }
    if (error != 0) {
        c->error = error;
        return conn_end(c, CLOSE_CLIENT_READ_ERROR);
    }
    // Bytes, an end or an error are there: the head read takes them.
    buffer* head = buffer_alloc(&tarnwall.pool_1024a);
    if (head == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    http_init_request(&c->request, head, &c->parse_state);
    sockets_read_timeout(tarnwall.sockets, fd, head, CONN_HEAD_SECONDS, conn_read_request_cb, c);
}

int conn_idle_close_compacted()
{
    int closed = 0;
    if (tarnwall.idle == nullptr)
        return 0;
    for (int fd = 0; fd < Config.max_fds && fd <= tarnwall.sockets->max_fd; fd++) {
        conn_idle* idle = &tarnwall.idle[fd];
        if (!idle->compacted)
            continue;
        char byte;
        if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || errno != EAGAIN)
            continue; // a next request (or a close) came: its wait ends in the next pass
        conn* c = &tarnwall.conns[fd];
        conn_idle_restore(c, fd, idle);
        conn_end(c, CLOSE_EXCHANGE_DONE);
        closed++;
    }
    return closed;
}

int32_t conn_idle_compacted_count()
{
    int32_t n = 0;
    if (tarnwall.idle == nullptr)
        return 0;
    for (int fd = 0; fd < Config.max_fds && fd <= tarnwall.sockets->max_fd; fd++)
        n += tarnwall.idle[fd].compacted;
    return n;
}

void conn_lb_done(conn* c, int failed)
{
    if (!c->upstream.lb_counted)
        return;
    c->upstream.lb_counted = 0;
    // With a single server every choice falls on it: its counts are never consulted and it
    // is never marked down.
    if (Config.webserver_count > 1 && tarnwall.loadbalancer != nullptr)
        loadbalancer_connect_done(tarnwall.loadbalancer, c->backend_id, failed);
}

void conn_close(conn* c)
{
    conn_lb_done(c, 0);
    conn_close_tunnel(c);
    chunk_encode_cancel(c->body_in);
    chunk_encode_cancel(c->body_out);
    buffer_unref(c->body_in);
    c->body_in = nullptr;
    buffer_unref(c->body_out);
    c->body_out = nullptr;
    buffer_unref(c->upload.body); // a piece being written is a view: the block is the record's
    buffer_unref(c->upload.head_out);
    buffer_unref(c->upload.raw);
    buffer_unref(c->upload.frame);
    conn_rules_release(c);
    http_free_request(&c->request);
    http_free_reply(&c->reply);
    conn_close_server(c);
    if (c->client_fd != 0) {
        sockets_close(tarnwall.sockets, c->client_fd);
        c->client_fd = 0;
    }
    // As = {}, but the message records skip their header tables (see http_clear_request).
    std::memset(static_cast<void*>(c), 0, offsetof(conn, request));
    http_clear_state(&c->parse_state);
    constexpr size_t tail = offsetof(conn, server_fd);
    std::memset(reinterpret_cast<char*>(c) + tail, 0, sizeof *c - tail);
}

void conn_close_server(conn* c)
{
    if (c->server_fd == 0)
        return;
    sockets_close(tarnwall.sockets, c->server_fd);
    c->server_fd = 0;
}

void conn_end(conn* c, conn_close_reason reason)
{
    conn_accesslog(c, 1);
    tarnwall.closes[reason]++;
    if (Config.enable_debug) {
        if (c->error != 0)
            conn_debug(c, "Closing connection: %s, error %d (%s)", conn_close_reason_name(reason),
                       c->error, c->error == 1 ? "lookup failed" : std::strerror(c->error));
        else
            conn_debug(c, "Closing connection: %s", conn_close_reason_name(reason));
    }
    conn_close(c);
}

conn_close_reason conn_close_reason_of(const conn* c, conn_status status)
{
    // A request is under way once a byte of its head has come.
    const buffer* head = c->request.buffer;
    bool idle = c->phase == CONN_PHASE_READ_HEAD && (head == nullptr || head->length == 0);
    switch (status) {
    case CONN_SUCCESS:
        return CLOSE_EXCHANGE_DONE;
    case CONN_CLIENT_CLOSED:
        return idle ? CLOSE_CLIENT_IDLE_END : CLOSE_CLIENT_CLOSED;
    case CONN_CLIENT_READ_ERROR:
        if (c->error == 110 && c->phase == CONN_PHASE_READ_HEAD)
            return idle ? CLOSE_IDLE_TIMEOUT : CLOSE_HEAD_TIMEOUT;
        // A body that ends before its length is a close, not an error of the socket.
        return c->error == 0 ? CLOSE_CLIENT_CLOSED : CLOSE_CLIENT_READ_ERROR;
    case CONN_CLIENT_WRITE_ERROR:
        return CLOSE_CLIENT_WRITE_ERROR;
    case CONN_SERVER_READ_ERROR:
        return CLOSE_SERVER_READ_ERROR;
    case CONN_SERVER_CLOSED:
        return CLOSE_SERVER_CLOSED;
    case CONN_BAD_REQUEST:
    case CONN_BAD_REPLY:
    case CONN_CONNECT_FAILED:
    case CONN_SERVER_WRITE_ERROR:
    case CONN_DNS_FAILED:
    case CONN_SERVER_ERROR:
    case CONN_REPLY_TOO_BIG:
        break; // answered with an error reply, which ends in CLOSE_ERROR_REPLY
    }
    return CLOSE_ERROR_REPLY;
}

const char* conn_status_string(int status)
{
    if (status >= 0 && status < static_cast<int>(sizeof status_texts / sizeof status_texts[0]))
        return status_texts[status];
    return "";
}

const char* conn_phase_name(conn_phase phase)
{
    switch (phase) {
    case CONN_PHASE_FREE:
        return "free";
    case CONN_PHASE_READ_HEAD:
        return "read-head";
    case CONN_PHASE_LOOKUP:
        return "lookup";
    case CONN_PHASE_CONNECT:
        return "connect";
    case CONN_PHASE_WRITE_REQUEST:
        return "write-request";
    case CONN_PHASE_READ_BODY:
        return "read-body";
    case CONN_PHASE_READ_CONTINUE:
        return "read-continue";
    case CONN_PHASE_WRITE_CONTINUE:
        return "write-continue";
    case CONN_PHASE_READ_REPLY:
        return "read-reply";
    case CONN_PHASE_WRITE_INTERIM:
        return "write-interim";
    case CONN_PHASE_WRITE_REPLY:
        return "write-reply";
    case CONN_PHASE_RELAY:
        return "relay";
    case CONN_PHASE_WRITE_ERROR:
        return "write-error";
    case CONN_PHASE_LINGER:
        return "linger";
    case CONN_PHASE_TUNNEL:
        return "tunnel";
    case CONN_PHASE_READ_PROXY:
        return "read-proxy";
    }
    return "?";
}

const char* conn_close_reason_name(conn_close_reason reason)
{
    switch (reason) {
    case CLOSE_EXCHANGE_DONE:
        return "exchange done";
    case CLOSE_CLIENT_IDLE_END:
        return "client closed between requests";
    case CLOSE_IDLE_TIMEOUT:
        return "idle time-out";
    case CLOSE_HEAD_TIMEOUT:
        return "request head time-out";
    case CLOSE_CLIENT_CLOSED:
        return "client closed prematurely";
    case CLOSE_CLIENT_READ_ERROR:
        return "error reading from client";
    case CLOSE_CLIENT_WRITE_ERROR:
        return "error writing to client";
    case CLOSE_SERVER_READ_ERROR:
        return "error reading from server";
    case CLOSE_SERVER_CLOSED:
        return "server closed prematurely";
    case CLOSE_ERROR_REPLY:
        return "error reply sent";
    case CLOSE_CHECK_FAILED:
        return "a check could not run";
    case CLOSE_NO_BUFFER:
        return "no buffer";
    case CLOSE_NO_SERVER:
        return "no web server";
    case CLOSE_REENCODE_FAILED:
        return "chunk too large to re-encode";
    case CLOSE_BAD_PROXY_HEADER:
        return "bad or missing PROXY header";
    case CLOSE_RULES_DROP:
        return "dropped by a rule";
    }
    return "?";
}

void conn_debug(const conn* c, const char* format, ...)
{
    if (!Config.enable_debug)
        return;
    char line[300];
    int used = std::snprintf(line, sizeof line, "[%s] ", conn_phase_name(c->phase));
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    if (n < 0)
        return;
    int total = used + n;
    if (total > static_cast<int>(sizeof line) - 1)
        total = static_cast<int>(sizeof line) - 1;
    errorlog_print(tarnwall.errorlog, &c->client_addr, line, total);
}

#ifndef NDEBUG
void conn_expect_phase(const conn* c, conn_phase phase)
{
    assert(c->phase == phase && "a completion arrived in a phase it does not end");
    (void)c;
    (void)phase;
}

void conn_expect_phase(const conn* c, conn_phase phase, conn_phase other)
{
    assert((c->phase == phase || c->phase == other) &&
           "a completion arrived in a phase it does not end");
    (void)c;
    (void)phase;
    (void)other;
}
#endif

int is_localhost(const sockaddr_area* address)
{
    if (address->sa.sa_family == AF_INET)
        return address->in.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
    if (address->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&address->in6.sin6_addr) ? 1 : 0;
    return 0;
}

void conn_write_error_reply(conn* c, error_reply_code code)
{
    conn_close_server(c); // an error reply always ends the exchange with the server
    conn_lb_done(c, 0);
    buffer* out = buffer_alloc(&tarnwall.pool_4096);
    if (out == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    // block_status: refusals get the configured reply, malformed requests a 400; both were
    // built at start-up. Without it both get the built-in 302.
    const bool configured = code == ERROR_REPLY_REDIRECT && Config.block_reply != nullptr;
    const bool malformed = configured && c->policy.malformed;
    int status = code == ERROR_REPLY_REDIRECT ? 302 : code;
    if (configured)
        status = malformed ? 400 : Config.block_status;
    metrics_error_reply(&tarnwall.metrics, status);
    c->log.status = status;
    int rc = 0;
    switch (code) {
    case ERROR_REPLY_REDIRECT:
        if (!configured)
            rc = buffer_add(out, reply_302, sizeof reply_302 - 1); // never a body
        else
            rc = reply_add_block(c, out, malformed);
        break;
    case ERROR_REPLY_NOT_FOUND:
        rc = buffer_add(out, reply_404, sizeof reply_404 - 1);
        break;
    case ERROR_REPLY_BAD_GATEWAY:
        rc = buffer_add(out, reply_502, sizeof reply_502 - 1);
        break;
    case ERROR_REPLY_UNAVAILABLE:
        rc = buffer_add(out, reply_503, sizeof reply_503 - 1);
        break;
    case ERROR_REPLY_RULE_REDIRECT:
        rc = conn_rules_redirect(c, out);
        break;
    }
    if (rc == 0 && code != ERROR_REPLY_REDIRECT && code != ERROR_REPLY_RULE_REDIRECT &&
        Config.errorpage_length > 0)
        rc = buffer_add(out, Config.errorpage, Config.errorpage_length);
    if (rc == -1) {
        buffer_unref(out);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    http_free_reply(&c->reply);
    c->phase = CONN_PHASE_WRITE_ERROR;
    sockets_write(tarnwall.sockets, c->client_fd, out, conn_write_error_reply_cb, c);
}

// Write completion of an error reply. Ends in conn_write_error_reply_done.
void conn_write_error_reply_cb(int /*fd*/, void* arg, buffer* buf, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_WRITE_ERROR);
    if (error == 0)
        c->log.bytes_out += static_cast<uint64_t>(buf->length);
    buffer_unref(buf);
    if (error != 0) {
        c->error = error;
        return conn_write_error_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    conn_write_error_reply_done(c, CONN_SUCCESS);
}

void conn_write_error_reply_done(conn* c, conn_status status)
{
    conn_debug(c, "Wrote error reply: status=%s", conn_status_string(status));
    conn_accesslog(c, status != CONN_SUCCESS);
    metrics_since(&tarnwall.metrics.exchange, c->exchange_start_us, tarnwall.sockets->now_us);
    buffer* drain = c->request.buffer;
    if (status != CONN_SUCCESS)
        return conn_end(c, conn_close_reason_of(c, status));
    if (drain == nullptr || drain->capacity <= 0)
        return conn_end(c, CLOSE_ERROR_REPLY);
    // The reply is complete: end our side so the client sees the end of the body at once,
    // then discard what it still sends until it closes.
    if (shutdown(c->client_fd, SHUT_WR) == -1) {
        c->error = errno;
        return conn_end(c, CLOSE_ERROR_REPLY);
    }
    c->linger.deadline = get_current_time() + CONN_LINGER_SECONDS;
    c->linger.bytes = 0;
    buffer_reset(drain);
    c->phase = CONN_PHASE_LINGER;
    sockets_read_timeout(tarnwall.sockets, c->client_fd, drain, CONN_LINGER_SECONDS, conn_linger_cb,
                         c);
}

// Read completion while discarding the client's leftovers after an error reply.
static void conn_linger_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_LINGER);
    c->linger.bytes += static_cast<uint32_t>(buf->length);
    int left = c->linger.deadline - get_current_time();
    // The reply went out whole: however the linger ends, the client saw its answer.
    if (error != 0 || eof || c->linger.bytes >= linger_max_bytes || left <= 0)
        return conn_end(c, CLOSE_ERROR_REPLY);
    buffer_reset(buf);
    sockets_read_timeout(tarnwall.sockets, fd, buf, left, conn_linger_cb, c);
}
