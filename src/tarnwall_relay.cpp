// tarnwall_relay.cpp: the reply body relay through two alternating body buffers, the end
// of the body, re-encoding as chunks for HTTP/1.1 clients, and the keep-alive of both
// connections at the end of an exchange.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tarnwall.hpp"

namespace
{

// How the current reply body ends. A reply with both Content-Length and chunked coding is
// framed by its chunks (RFC 9112 §6.3); the head writer drops its Content-Length line.
enum relay_framing : int {
    FRAMING_NONE = 0,     // until the server closes
    FRAMING_LENGTH = 1,   // Content-Length
    FRAMING_CHUNKED = 2,  // the chunk scanner finds the last chunk
    FRAMING_BODILESS = 3, // the head is the whole reply
    FRAMING_RAW = 4,      // the server's bytes unchanged until it closes; no keep-alive
};

relay_framing framing_of(const conn* c)
{
    if (c->relay.raw_relay)
        return FRAMING_RAW;
    if (c->relay.bodiless)
        return FRAMING_BODILESS;
    if (c->relay.relay_unframed)
        return FRAMING_NONE;
    if (c->reply.chunked)
        return FRAMING_CHUNKED;
    if (c->reply.has_content_length)
        return FRAMING_LENGTH;
    return FRAMING_NONE;
}

// Status of a relay that ran out of bytes: incomplete when a stated end was not reached.
conn_status end_status(const conn* c)
{
    switch (framing_of(c)) {
    case FRAMING_LENGTH:
        return c->body_received < c->reply.content_length ? CONN_SERVER_CLOSED : CONN_SUCCESS;
    case FRAMING_CHUNKED:
        return c->chunked_done ? CONN_SUCCESS : CONN_SERVER_CLOSED;
    case FRAMING_NONE:
    case FRAMING_BODILESS:
    case FRAMING_RAW:
        return CONN_SUCCESS;
    }
    return CONN_SUCCESS;
}

// Nothing more of the body can come from the server.
int body_complete(const conn* c)
{
    if (c->relay.carry_pos > 0)
        return 0;
    if (c->server_eof || c->server_fd == 0)
        return 1;
    switch (framing_of(c)) {
    case FRAMING_LENGTH:
        return c->body_received >= c->reply.content_length;
    case FRAMING_CHUNKED:
        return c->chunked_done;
    case FRAMING_BODILESS:
        return 1;
    case FRAMING_NONE:
    case FRAMING_RAW:
        return 0;
    }
    return 0;
}

// Bytes a server sends past the end of its body are never handed on: they would reach a
// kept-alive client as the start of another reply. The server connection cannot be trusted
// with another request either.
void drop_overrun(conn* c, buffer* buf, int keep)
{
    buf->length = keep;
    if (buf->length < buf->capacity)
        buf->data[buf->length] = 0;
    c->relay.server_overrun = 1;
    conn_close_server(c);
}

// Offset just past the last chunk (and its trailer section) in a buffer that holds the end of
// a chunked body. chunked_is_done is monotone in the prefix length, so the shortest prefix
// that completes the body is found by bisection; the usual buffer ends exactly there, which
// the first probe confirms.
int chunked_end_offset(const conn* c, const buffer* buf)
{
    buffer prefix = *buf;
    prefix.length = buf->length - 1;
    if (prefix.length <= 0 || !chunked_is_done(&c->chunked, &prefix))
        return buf->length;
    int lo = 0;               // the body is not complete within lo bytes
    int hi = buf->length - 1; // and complete within hi bytes
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        prefix.length = mid;
        if (chunked_is_done(&c->chunked, &prefix))
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// The connection is kept when the head said so (conn_reply_keepalive) and the body reached
// the end the client can tell; a body cut short leaves the client unable to find the next reply.
int keepalive_allowed(const conn* c)
{
    // A drain that began after the head went out closes all the same.
    if (c->relay.close_after || !c->request.keepalive || tarnwall.draining)
        return 0;
    int delimited = 0;
    switch (framing_of(c)) {
    case FRAMING_LENGTH:
        delimited = c->bytes_sent == c->reply.content_length;
        break;
    case FRAMING_CHUNKED:
        delimited = c->chunked_done;
        break;
    case FRAMING_BODILESS:
        delimited = 1;
        break;
    case FRAMING_NONE:
        delimited = c->reencode;
        break;
    case FRAMING_RAW:
        delimited = 0;
        break;
    }
    return delimited;
}

int server_reusable(const conn* c)
{
    if (c->server_fd == 0 || !c->reply.keepalive || c->server_eof || c->relay.server_overrun)
        return 0;
    relay_framing f = framing_of(c);
    return f == FRAMING_LENGTH || f == FRAMING_CHUNKED || f == FRAMING_BODILESS;
}

// In a tunnel, a server read that timed out while the client's direction moved bytes waits on:
// the tunnel ends only when neither side has sent a byte for a read time-out.
int tunnel_waits_on(conn* c, const buffer* buf, int error)
{
    int32_t now = tarnwall.sockets->now;
    if (buf->length > 0)
        c->relay.tunnel_last = now;
    return error == ETIMEDOUT && buf->length == 0 &&
           now - c->relay.tunnel_last < SOCKETS_READ_SECONDS;
}

// Fills conn.body_in from the bytes that came with the head before any further server read,
// as a read of them would.
void relay_carry(conn* c)
{
    buffer* b = c->reply.buffer;
    int left = b->length - c->relay.carry_pos;
    int room = c->body_in->capacity - c->body_in->length;
    int now = left < room ? left : room;
    if (buffer_add(c->body_in, b->data + c->relay.carry_pos, now) == -1)
        return conn_end(c, CLOSE_NO_BUFFER);
    c->relay.carry_pos += now;
    if (c->relay.carry_pos >= b->length) {
        c->relay.carry_pos = 0;
        b->length = c->reply.body_start;
        if (b->length < b->capacity)
            b->data[b->length] = 0;
    }
    conn_read_server_body_cb(c->server_fd, c, c->body_in, 0, 0);
}

} // namespace

// Write completion of the reply head (started by the relay start of the reply phase).
// Starts the body relay or ends the exchange.
void conn_write_reply_cb(int, void* arg, buffer* buf, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_WRITE_REPLY);
    if (error == 0)
        c->log.bytes_out += static_cast<uint64_t>(buf->length);
    buffer_unref(buf);
    if (error != 0) {
        c->error = error;
        return conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    relay_framing f = framing_of(c);
    if (f == FRAMING_BODILESS) {
        int header = c->reencode ? CHUNK_SIZE_LINE_LENGTH : 0;
        if (c->body_in != nullptr && c->body_in->length > header)
            drop_overrun(c, c->body_in, header);
        return conn_write_server_reply_done(c, CONN_SUCCESS);
    }
    if (c->relay.body_with_head)
        return conn_write_server_reply_done(c, CONN_SUCCESS);
    c->phase = CONN_PHASE_RELAY; // the bytes that came with the head pass as a read would
    if (c->body_in != nullptr && c->body_in->length > 0)
        return conn_read_server_body_cb(c->server_fd, c, c->body_in, 0, c->server_eof);
    if (f == FRAMING_LENGTH && c->reply.content_length == 0)
        return conn_write_server_reply_done(c, CONN_SUCCESS);
    if (c->server_eof || c->server_fd == 0)
        return conn_write_server_reply_done(c, end_status(c));
    if (c->body_in == nullptr && (c->body_in = conn_body_buffer(c)) == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    c->reading = 1;
    sockets_read(tarnwall.sockets, c->server_fd, c->body_in, conn_read_server_body_cb, c);
}

// Read completion of a body piece into conn.body_in; also called directly for the bytes that
// came with the head and for the raw bytes of a direct reply. Passes the piece on, reads on,
// or ends the relay.
void conn_read_server_body_cb(int, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_RELAY, CONN_PHASE_TUNNEL);
    c->reading = 0;
    if (c->phase == CONN_PHASE_TUNNEL && tunnel_waits_on(c, buf, error)) {
        c->reading = 1;
        return sockets_read(tarnwall.sockets, c->server_fd, buf, conn_read_server_body_cb, c);
    }
    if (error != 0)
        c->error = error;
    if (eof)
        c->server_eof = 1;
    if (c->error != 0) {
        if (c->writing)
            return; // the write completion ends the relay
        return conn_write_server_reply_done(c, error != 0 ? CONN_SERVER_READ_ERROR
                                                          : CONN_CLIENT_WRITE_ERROR);
    }
    if (c->server_eof)
        conn_close_server(c);
    relay_framing f = framing_of(c);
    int header = c->reencode ? CHUNK_SIZE_LINE_LENGTH : 0; // the reserved size line is not body
    if (f == FRAMING_LENGTH) {
        uint64_t due = c->reply.content_length - c->body_received;
        if (static_cast<uint64_t>(buf->length) > due)
            drop_overrun(c, buf, static_cast<int>(due));
    }
    // A read that drained the socket hands on what it has: the pieces of a stream (events,
    // frames, long polls) must not wait for a buffer to fill, and a large body still moves in
    // large pieces while the server keeps the socket full. Only a buffer with no body byte in
    // it yet (the reserved size line of a re-encoded piece) waits for more.
    if (buf->length <= header && !c->server_eof && c->server_fd != 0) {
        c->reading = 1;
        return sockets_read(tarnwall.sockets, c->server_fd, buf, conn_read_server_body_cb, c);
    }
    if (f == FRAMING_CHUNKED) {
        switch (chunked_decode(&c->chunked, buf)) {
        case CHUNKED_ERROR:
            // From here the body is relayed as it comes until the server closes.
            c->relay.relay_unframed = 1;
            break;
        case CHUNKED_INCOMPLETE:
            if (c->server_eof || c->server_fd == 0) {
                buffer_reset(buf); // the size line can never be completed
                if (c->writing)
                    return;
                return conn_write_server_reply_done(c, CONN_SERVER_CLOSED);
            }
            if (buf->length == buf->capacity && buffer_grow(buf, buf->capacity + 32) == -1)
                return conn_end(c, CLOSE_NO_BUFFER);
            c->reading = 1;
            return sockets_read(tarnwall.sockets, c->server_fd, buf, conn_read_server_body_cb, c);
        case CHUNKED_DONE: {
            c->chunked_done = 1;
            int end = chunked_end_offset(c, buf);
            if (end < buf->length)
                drop_overrun(c, buf, end);
            break;
        }
        case CHUNKED_MORE:
            break;
        }
    }
    if (buf->length > header)
        c->body_received += static_cast<uint64_t>(buf->length - header);
    if (c->reencode) {
        int payload = buf->length - CHUNK_SIZE_LINE_LENGTH;
        if (chunk_encode_end(buf) == -1)
            return conn_end(c, CLOSE_REENCODE_FAILED);
        // A piece that is nothing but the reserved line closes as the zero-size last chunk.
        if (c->server_eof && c->relay.carry_pos == 0 && payload != 0 &&
            buffer_add(buf, "0\r\n\r\n", 5) == -1)
            return conn_end(c, CLOSE_NO_BUFFER);
    }
    if (c->writing)
        return; // the write completion passes this piece on
    conn_write_server_body(c, buf);
}

// Hands the filled conn.body_in to the client write and reads the next piece meanwhile.
void conn_write_server_body(conn* c, buffer* buf)
{
    if (buf->length == 0)
        return conn_write_server_reply_done(c, end_status(c));
    c->bytes_sent += static_cast<uint64_t>(buf->length);
    buffer* spare = c->body_out;
    if (spare == nullptr && (spare = conn_body_buffer(c)) == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    c->body_out = buf;
    c->body_in = spare;
    c->writing = 1;
    // A piece that more of the body follows may leave a part segment to the next write; the
    // write completion sends it on should the server keep the next piece waiting.
    if (body_complete(c)) {
        c->relay.client_corked = 0;
        sockets_write(tarnwall.sockets, c->client_fd, c->body_out, conn_write_server_body_cb, c);
        return; // the write completion ends the relay
    }
    c->relay.client_corked = 1;
    sockets_write_more(tarnwall.sockets, c->client_fd, c->body_out, conn_write_server_body_cb, c);
    c->reading = 1;
    if (c->reencode)
        chunk_encode_start(c->body_in);
    if (c->relay.carry_pos > 0)
        return relay_carry(c);
    sockets_read(tarnwall.sockets, c->server_fd, c->body_in, conn_read_server_body_cb, c);
}

// Write completion of a body piece. Passes on a piece that was read meanwhile, or ends the
// relay when the server side is idle.
void conn_write_server_body_cb(int, void* arg, buffer*, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_RELAY, CONN_PHASE_TUNNEL);
    c->writing = 0;
    if (error != 0) {
        c->error = error;
        if (c->reading)
            return; // the read completion ends the relay
        return conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    if (c->error != 0) {
        if (c->reading)
            return;
        return conn_write_server_reply_done(c, CONN_SERVER_READ_ERROR);
    }
    c->log.bytes_out += static_cast<uint64_t>(c->body_out->length);
    buffer_reset(c->body_out);
    if (c->reading) {
        if (c->relay.client_corked && sockets_waiting(tarnwall.sockets, c->server_fd)) {
            sockets_push(tarnwall.sockets, c->client_fd);
            c->relay.client_corked = 0;
        }
        return; // the read completion passes the next piece on
    }
    if (c->body_in != nullptr && c->body_in->length > 0)
        return conn_write_server_body(c, c->body_in);
    conn_write_server_reply_done(c, end_status(c));
}

buffer* conn_body_buffer(const conn* c)
{
    if (c->reencode)
        return buffer_alloc(&tarnwall.pool_4096);
    // A body of a stated large length comes as fast as the server can send it: larger pieces
    // take a quarter of the reads and writes. Bodies of unknown length may be streams whose
    // pieces should not wait for a large buffer to fill.
    bool large = framing_of(c) == FRAMING_LENGTH && c->reply.content_length > 65536;
    return buffer_alloc(large ? &tarnwall.pool_65536 : &tarnwall.pool_16384);
}

// Outcome of the relay: keeps the client connection (and the server connection with it) for
// the next request, or closes.
void conn_write_server_reply_done(conn* c, conn_status status)
{
    conn_debug(c, "Wrote server reply: status=%s", conn_status_string(status));
    conn_accesslog(c, status != CONN_SUCCESS);
    metrics_since(&tarnwall.metrics.exchange, c->exchange_start_us, tarnwall.sockets->now_us);
    conn_lb_done(c, 0);
    // The server connection goes to its server's pool whether the client stays or not, once
    // the whole request is at the server (a reply that came before its body leaves it waiting).
    if (status == CONN_SUCCESS && server_reusable(c) && c->upload.body == nullptr)
        upstream_pool_put(c);
    if (status != CONN_SUCCESS || !keepalive_allowed(c))
        return conn_end(c, conn_close_reason_of(c, status));
    conn_debug(c, "Keeping client connection alive");
    buffer* head = buffer_alloc(&tarnwall.pool_1024a);
    if (head == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    // A next request the client sent before this reply (pipelining) follows the body in the
    // old head buffer; body reads never take bytes past the body.
    const buffer* old = c->request.buffer;
    uint64_t next = static_cast<uint64_t>(c->request.body_start) + c->request.content_length;
    if (old != nullptr && next < static_cast<uint64_t>(old->length) &&
        buffer_add(head, old->data + next, old->length - static_cast<int>(next)) == -1) {
        buffer_unref(head);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    conn_close_server(c); // one the pool did not take
    int client_fd = c->client_fd;
    int server_fd = c->server_fd;
    int32_t backend_id = c->backend_id; // the kept connection's server, for the next routing
    sockaddr_area client_addr = c->client_addr;
    sockaddr_area server_addr = c->server_addr;
    c->client_fd = 0;
    c->server_fd = 0;
    conn_close(c); // releases the request, the reply and both body buffers; no socket
    c->client_fd = client_fd;
    c->server_fd = server_fd;
    c->backend_id = backend_id; // preferred by the next routing; its connection is pooled
    c->client_addr = client_addr;
    c->server_addr = server_addr;
    c->persistent_addr = server_addr;
    c->intake.kept = 1;
    http_init_request(&c->request, head, &c->parse_state);
    c->phase = CONN_PHASE_READ_HEAD;
    if (head->length > 0)
        return conn_read_request_cb(client_fd, c, head, 0, 0);
    int idle = tarnwall.sockets->incoming_count <= CONN_IDLE_BUSY_CLIENTS ? CONN_IDLE_SECONDS
                                                                          : CONN_IDLE_BUSY_SECONDS;
    conn_idle_wait(c, idle); // holds no buffer while the client thinks
}

int conn_reply_keepalive(conn* c)
{
    // RFC 9112 §9.3 and §9.6: an HTTP/1.0 request without keep-alive, or one that says close,
    // ends its connection with the reply. Above two thirds of the client slots nothing is
    // kept, so that new clients find room. Otherwise the client must be able to tell where
    // the body ends.
    const sockets* s = tarnwall.sockets;
    int keep = !c->relay.close_after && c->request.keepalive && !tarnwall.draining &&
               s->incoming_count <= 2 * s->max_incoming / 3;
    if (keep) {
        switch (framing_of(c)) {
        case FRAMING_LENGTH:
        case FRAMING_CHUNKED:
        case FRAMING_BODILESS:
            break;
        case FRAMING_NONE:
            keep = c->reencode;
            break;
        case FRAMING_RAW:
            keep = 0;
            break;
        }
    }
    if (!keep)
        c->relay.close_after = 1;
    return keep;
}

namespace
{

void tunnel_read_client(conn* c)
{
    buffer_reset(c->relay.tunnel_buf);
    sockets_read(tarnwall.sockets, c->relay.tunnel_client_fd, c->relay.tunnel_buf,
                 conn_tunnel_read_client_cb, c);
}

} // namespace

void conn_start_tunnel(conn* c)
{
    c->phase = CONN_PHASE_TUNNEL;
    c->relay.tunnel_last = tarnwall.sockets->now;
    c->relay.tunnel_buf = buffer_alloc(&tarnwall.pool_16384);
    if (c->relay.tunnel_buf == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    int from_client = sockets_dup(tarnwall.sockets, c->client_fd);
    int to_server = from_client == -1 ? -1 : sockets_dup(tarnwall.sockets, c->server_fd);
    if (to_server == -1) {
        conn_debug(c, "No descriptor for the client's direction: the server's alone is relayed");
        if (from_client != -1)
            sockets_close(tarnwall.sockets, from_client);
        c->phase = CONN_PHASE_RELAY;
        return conn_read_server_body_cb(c->server_fd, c, c->body_in, 0, c->server_eof);
    }
    c->relay.tunnel_client_fd = from_client;
    c->relay.tunnel_server_fd = to_server;
    // Bytes the client sent after its request head, before the switch, go first.
    const http_request* r = &c->request;
    const buffer* old = r->buffer;
    uint64_t next = static_cast<uint64_t>(r->body_start) + r->content_length;
    if (old != nullptr && next < static_cast<uint64_t>(old->length) &&
        buffer_add(c->relay.tunnel_buf, old->data + next, old->length - static_cast<int>(next)) ==
            0)
        sockets_write(tarnwall.sockets, to_server, c->relay.tunnel_buf, conn_tunnel_write_server_cb,
                      c);
    else
        tunnel_read_client(c);
    // The client's direction cannot complete before the next drain: the server's bytes that
    // came with the head pass on now, as a read of them would.
    conn_read_server_body_cb(c->server_fd, c, c->body_in, 0, c->server_eof);
}

// Read completion of the client's bytes in a tunnel (started by conn_start_tunnel and by the
// write completion). Writes them to the server, or ends the connection.
void conn_tunnel_read_client_cb(int, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_TUNNEL);
    int32_t now = tarnwall.sockets->now;
    if (buf->length > 0)
        c->relay.tunnel_last = now;
    if (error == ETIMEDOUT && buf->length == 0 && now - c->relay.tunnel_last < SOCKETS_READ_SECONDS)
        return tunnel_read_client(c); // the server's direction is busy: the tunnel is in use
    if (error != 0) {
        c->error = error;
        return conn_end(c, CLOSE_CLIENT_READ_ERROR);
    }
    c->relay.tunnel_client_eof = static_cast<uint8_t>(eof != 0);
    if (buf->length == 0) {
        // The client ended its side: so does the server's socket, whose own end ends the relay.
        shutdown(c->relay.tunnel_server_fd, SHUT_WR);
        return;
    }
    sockets_write(tarnwall.sockets, c->relay.tunnel_server_fd, buf, conn_tunnel_write_server_cb, c);
}

// Write completion of the client's bytes to the server. Reads the client again; after a write
// error this direction stops, and the server's direction ends the connection when the server
// closes.
void conn_tunnel_write_server_cb(int, void* arg, buffer*, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_TUNNEL);
    if (error != 0) {
        conn_debug(c, "Tunnel: the server takes no more bytes, error %d", error);
        return;
    }
    if (c->relay.tunnel_client_eof) {
        shutdown(c->relay.tunnel_server_fd, SHUT_WR);
        return;
    }
    tunnel_read_client(c);
}

void conn_close_tunnel(conn* c)
{
    if (c->relay.tunnel_client_fd != 0)
        sockets_close(tarnwall.sockets, c->relay.tunnel_client_fd);
    if (c->relay.tunnel_server_fd != 0)
        sockets_close(tarnwall.sockets, c->relay.tunnel_server_fd);
    c->relay.tunnel_client_fd = 0;
    c->relay.tunnel_server_fd = 0;
    buffer_unref(c->relay.tunnel_buf);
    c->relay.tunnel_buf = nullptr;
}
