// tarnwall_conn.cpp: the connection record's life: accept, close, the proxy's own error
// replies with their graceful close, the statuses and the load-balancer report at the end.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "currenttime.hpp"
#include "tarnwall.hpp"

#ifndef TARNWALL_BLOCK_HOST
#error "TARNWALL_BLOCK_HOST must name the host of the block-notice page"
#endif

namespace
{
// After an error reply the client may still be sending (a refused upload). Closing with
// unread bytes sends a reset that can destroy the reply before the client has read it, so
// the leftovers are read and discarded, within these bounds.
constexpr int linger_seconds = 3;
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
                             "Server: Tarnwall/3.7.5\r\n"
                             "Content-Type: text/html\r\n"
                             "Location: http://" TARNWALL_BLOCK_HOST "/firewall.htm\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_503[] = "HTTP/1.1 503 Service Unavailable\r\n"
                             "Server: Tarnwall/3.7.5\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_502[] = "HTTP/1.1 502 Bad Gateway\r\n"
                             "Server: Tarnwall/3.7.5\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
constexpr char reply_404[] = "HTTP/1.1 404 Not Found\r\n"
                             "Server: Tarnwall/3.7.5\r\n"
                             "Content-Type: text/html\r\n"
                             "Connection: close\r\n\r\n";
} // namespace

static void conn_linger_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;

void conn_accept_cb(int fd, const sockaddr_area* peer, void* /*arg*/) noexcept
{
    // The table has one record per descriptor below Config.max_fds; the engine's slots reach
    // a little further, and a descriptor past the table must not index it.
    if (fd <= 0 || fd >= Config.max_fds || tarnwall.conns == nullptr) {
        sockets_close(tarnwall.sockets, fd);
        return;
    }
    conn* c = &tarnwall.conns[fd];
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->client_fd = fd;
    std::memcpy(&c->client_addr, peer, sizeof c->client_addr);
    if (Config.enable_debug)
        errorlog_printf(tarnwall.errorlog, &c->client_addr, "New client accepted.");
    buffer* head = buffer_alloc(&tarnwall.pool_1024a);
    if (head == nullptr)
        return conn_close(c);
    http_init_request(&c->request, head, &c->parse_state);
    sockets_read(tarnwall.sockets, fd, head, conn_read_request_cb, c);
}

void conn_lb_done(conn* c, int failed)
{
    if (!c->lb_counted)
        return;
    c->lb_counted = 0;
    // With a single server every choice falls on it: its counts are never consulted and it
    // is never marked down.
    if (Config.webserver_count > 1 && tarnwall.loadbalancer != nullptr)
        loadbalancer_connect_done(tarnwall.loadbalancer, c->backend_id, failed);
}

void conn_close(conn* c)
{
    conn_lb_done(c, 0);
    chunk_encode_cancel(c->body_in);
    chunk_encode_cancel(c->body_out);
    buffer_unref(c->body_in);
    c->body_in = nullptr;
    buffer_unref(c->body_out);
    c->body_out = nullptr;
    http_free_request(&c->request);
    http_free_reply(&c->reply);
    if (c->server_fd != 0) {
        sockets_close(tarnwall.sockets, c->server_fd);
        c->server_fd = 0;
    }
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

const char* conn_status_string(int status)
{
    if (status >= 0 && status < static_cast<int>(sizeof status_texts / sizeof status_texts[0]))
        return status_texts[status];
    return "";
}

int is_localhost(const sockaddr_area* address)
{
    if (address->sa.sa_family == AF_INET)
        return address->in.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
    if (address->sa.sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&address->in6.sin6_addr) ? 1 : 0;
    return 0;
}

void conn_write_error_reply(conn* c, int code)
{
    if (c->server_fd != 0) { // an error reply always ends the exchange with the server
        sockets_close(tarnwall.sockets, c->server_fd);
        c->server_fd = 0;
    }
    conn_lb_done(c, 0);
    buffer* out = buffer_alloc(&tarnwall.pool_4096);
    if (out == nullptr)
        return conn_close(c);
    int rc = 0;
    switch (code) {
    case ERROR_REPLY_REDIRECT:
        rc = buffer_add(out, reply_302, sizeof reply_302 - 1); // never a body
        break;
    case ERROR_REPLY_NOT_FOUND:
        rc = buffer_add(out, reply_404, sizeof reply_404 - 1);
        break;
    case ERROR_REPLY_BAD_GATEWAY:
        rc = buffer_add(out, reply_502, sizeof reply_502 - 1);
        break;
    default: // ERROR_REPLY_UNAVAILABLE
        rc = buffer_add(out, reply_503, sizeof reply_503 - 1);
        break;
    }
    if (rc == 0 && code != ERROR_REPLY_REDIRECT && Config.errorpage_length > 0)
        rc = buffer_add(out, Config.errorpage, Config.errorpage_length);
    if (rc == -1) {
        buffer_unref(out);
        return conn_close(c);
    }
    http_free_reply(&c->reply);
    sockets_write(tarnwall.sockets, c->client_fd, out, conn_write_error_reply_cb, c);
}

// Write completion of an error reply. Ends in conn_write_error_reply_done.
void conn_write_error_reply_cb(int /*fd*/, void* arg, buffer* buf, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    buffer_unref(buf);
    if (error != 0) {
        c->error = error;
        return conn_write_error_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    conn_write_error_reply_done(c, CONN_SUCCESS);
}

static void conn_close_now(conn* c)
{
    if (Config.enable_debug)
        errorlog_printf(tarnwall.errorlog, &c->client_addr, "Closing connection");
    conn_close(c);
}

void conn_write_error_reply_done(conn* c, int status)
{
    if (Config.enable_debug)
        errorlog_printf(tarnwall.errorlog, &c->client_addr, "Wrote error reply: status=%s",
                        conn_status_string(status));
    buffer* drain = c->request.buffer;
    if (status != CONN_SUCCESS || drain == nullptr || drain->capacity <= 0)
        return conn_close_now(c);
    // The reply is complete: end our side so the client sees the end of the body at once,
    // then discard what it still sends until it closes.
    if (shutdown(c->client_fd, SHUT_WR) == -1)
        return conn_close_now(c);
    c->linger_deadline = get_current_time() + linger_seconds;
    c->linger_bytes = 0;
    buffer_reset(drain);
    sockets_read_timeout(tarnwall.sockets, c->client_fd, drain, linger_seconds, conn_linger_cb, c);
}

// Read completion while discarding the client's leftovers after an error reply.
static void conn_linger_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    c->linger_bytes += static_cast<uint32_t>(buf->length);
    int left = c->linger_deadline - get_current_time();
    if (error != 0 || eof || c->linger_bytes >= linger_max_bytes || left <= 0)
        return conn_close_now(c);
    buffer_reset(buf);
    sockets_read_timeout(tarnwall.sockets, fd, buf, left, conn_linger_cb, c);
}
