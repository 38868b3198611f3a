// tarnwall_proxy.cpp: the PROXY header that starts every connection of a proxy_protocol
// listener. Its source address becomes the connection's peer; the bytes after it are the
// request head's.
#include <cstring>

#include "currenttime.hpp"
#include "realip.hpp"
#include "tarnwall.hpp"

// The header is whole: the peer is replaced, the header's bytes leave the head buffer, and
// the intake begins, at once when request bytes came along.
static void conn_read_proxy_done(conn* c, buffer* head, const realip_proxy_header* h, int eof)
{
    if (h->has_source)
        c->client_addr = h->source;
    const int32_t rest = head->length - h->length;
    std::memmove(head->data, head->data + h->length, static_cast<size_t>(rest));
    head->length = rest;
    head->data[rest] = 0; // rest < capacity: the header took at least one byte
    conn_debug(c, "PROXY header, version %d, %d bytes.", h->version, h->length);
    c->phase = CONN_PHASE_READ_HEAD;
    if (rest > 0 || eof)
        return conn_read_request_cb(c->client_fd, c, head, 0, eof);
    sockets_read_timeout(tarnwall.sockets, c->client_fd, head, CONN_HEAD_SECONDS,
                         conn_read_request_cb, c);
}

// Read completion for the PROXY header (started by conn_accept_proxy_cb, and itself). Ends
// in the intake (read-head) or in conn_end.
void conn_read_proxy_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_PROXY);
    if (error != 0) {
        c->error = error;
        // A header that does not come in time is a missing one; other errors are the socket's.
        return conn_end(c, error == 110 ? CLOSE_BAD_PROXY_HEADER : CLOSE_CLIENT_READ_ERROR);
    }
    realip_proxy_header h;
    switch (realip_proxy_parse(buf->data, buf->length, &h)) {
    case REALIP_PROXY_OK:
        return conn_read_proxy_done(c, buf, &h, eof);
    case REALIP_PROXY_BAD:
        return conn_end(c, CLOSE_BAD_PROXY_HEADER);
    case REALIP_PROXY_MORE:
        break;
    }
    // A balancer's health check connects and closes without a byte: an ordinary end.
    if (eof)
        return conn_end(c, buf->length == 0 ? CLOSE_CLIENT_IDLE_END : CLOSE_BAD_PROXY_HEADER);
    int left = c->realip.proxy_deadline - get_current_time();
    if (left <= 0 || buf->length >= buf->capacity) {
        c->error = left <= 0 ? 110 : 0;
        return conn_end(c, CLOSE_BAD_PROXY_HEADER);
    }
    sockets_read_timeout(tarnwall.sockets, fd, buf, left, conn_read_proxy_cb, c);
}
