// tarnwall_reply.cpp: the reply head from the server, the outcome of the upstream side (retry,
// error replies, the raw relay of what cannot be parsed) and the start of the reply relay.
#include <cerrno>
#include <cstring>

#include "tarnwall.hpp"

static void reply_scan(conn* c, int fd);

// The size of the buffer a reply head is read into (pool_16384): a head that does not end
// within it gets a 502.
constexpr int reply_head_limit = 16384;

// RFC 9112 §6.3: these replies end with their head, whatever they announce.
static int reply_is_bodiless(const conn* c)
{
    const http_request* r = &c->request;
    int status = c->reply.status;
    if (r->method_len == 4 && r->method != nullptr && std::memcmp(r->method, "HEAD", 4) == 0)
        return 1;
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

// Cuts the head just parsed from the front of the reply buffer and makes the reply record
// ready for the next head over the bytes that followed it.
static void reply_drop_head(conn* c)
{
    buffer* b = c->reply.buffer;
    int start = c->reply.body_start;
    if (start > b->length)
        start = b->length;
    int rest = b->length - start;
    if (rest > 0)
        std::memmove(b->data, b->data + start, static_cast<size_t>(rest));
    b->length = rest;
    if (b->length < b->capacity)
        b->data[b->length] = 0;
    http_init_reply(&c->reply, b, &c->parse_state);
}

// Write completion of an interim (1xx) head passed to the client. Reads the next head.
static void reply_write_interim_cb(int fd, void* arg, buffer* buf, int error) noexcept
{
    (void)fd;
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_WRITE_INTERIM);
    buffer_unref(buf);
    if (error != 0) {
        c->error = error;
        return conn_read_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    reply_scan(c, c->server_fd);
}

// An interim reply other than 101 before the final one: passed on as it came to an HTTP/1.1
// client (RFC 9110 §15.2), dropped for HTTP/1.0, which has no interim replies.
static void reply_interim(conn* c, int fd)
{
    buffer* out = nullptr;
    if (c->request.http11) {
        // An interim head may take the whole head buffer; its copy comes from the pool it fits.
        out = buffer_alloc(c->reply.body_start <= 512 ? &tarnwall.pool_512 : &tarnwall.pool_16384);
        if (out == nullptr || buffer_add(out, c->reply.buffer->data, c->reply.body_start) == -1) {
            buffer_unref(out);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        metrics_reply(&tarnwall.metrics, c->reply.status);
    }
    reply_drop_head(c);
    if (out != nullptr) {
        c->phase = CONN_PHASE_WRITE_INTERIM;
        return sockets_write(tarnwall.sockets, c->client_fd, out, reply_write_interim_cb, c);
    }
    reply_scan(c, fd);
}

// Parses what the reply buffer holds and either ends the intake through the outcome or reads
// on. The first completion of a head read and the end of an interim head both come here.
static void reply_scan(conn* c, int fd)
{
    buffer* b = c->reply.buffer;
    c->phase = CONN_PHASE_READ_REPLY; // for the reads below, and after an interim head
    if (b->length == 0) {             // only after an interim head that nothing followed
        if (c->server_eof)
            return conn_read_server_reply_done(c, CONN_SERVER_CLOSED);
        return sockets_read(tarnwall.sockets, fd, b, conn_read_reply_cb, c);
    }
    // The parser sees no more than the bytes a head may take, whatever the buffer holds.
    int length = b->length;
    if (length > reply_head_limit)
        b->length = reply_head_limit;
    int rc = http_parse_reply(&c->reply, &c->parse_state);
    b->length = length;
    switch (rc) {
    case HTTP_PARSE_SERVER_ERROR:
        return conn_read_server_reply_done(c, CONN_SERVER_ERROR);
    case HTTP_PARSE_OK: {
        int status = c->reply.status;
        if (status >= 100 && status <= 199 && status != 101)
            return reply_interim(c, fd);
        if (c->reply.chunked) {
            chunked_init(&c->chunked);
            c->chunked_done = 0;
        }
        return conn_read_server_reply_done(c, CONN_SUCCESS);
    }
    case HTTP_PARSE_MORE:
        break;
    case HTTP_PARSE_TOO_BIG:
        return conn_read_server_reply_done(c, CONN_REPLY_TOO_BIG);
    default: // HTTP_PARSE_BAD; the request-only results never come from the reply parser
        return conn_read_server_reply_done(c, CONN_BAD_REPLY);
    }
    if (b->length >= reply_head_limit) // whether or not the server has closed
        return conn_read_server_reply_done(c, CONN_REPLY_TOO_BIG);
    if (c->server_eof)
        return conn_read_server_reply_done(c, CONN_BAD_REPLY);
    if (b->length >= b->capacity) {
        // Moved once; the parse state keeps offsets, so the scan resumes in the new buffer.
        buffer* big = buffer_alloc(&tarnwall.pool_16384);
        if (big == nullptr || buffer_add(big, b->data, b->length) == -1) {
            buffer_unref(big);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        buffer_unref(b);
        c->reply.buffer = big;
        b = big;
    }
    sockets_read(tarnwall.sockets, fd, b, conn_read_reply_cb, c);
}

// Read completion for the reply head (started by conn_write_request_cb and by itself).
void conn_read_reply_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    (void)buf;
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_REPLY);
    if (error != 0) { // 110 (ETIMEDOUT) arrives here too
        c->error = error;
        return conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
    }
    c->server_eof = eof != 0;
    if (c->reply.buffer->length > 0 && !c->upstream.reply_seen) {
        metrics_since(&tarnwall.metrics.first_byte, c->exchange_start_us, tarnwall.sockets->now_us);
        c->log.first_byte_us = tarnwall.sockets->now_us;
    }
    if (c->reply.buffer->length > 0)
        c->upstream.reply_seen = 1; // from here a close is the server's answer: never replayed
    if (eof && c->reply.buffer->length == 0)
        return conn_read_server_reply_done(c, CONN_SERVER_CLOSED);
    reply_scan(c, fd);
}

// The server's bytes go to the client unchanged, with no head of ours, until the server
// closes; the client connection is closed after them. After a 101 (tunnel) the client's bytes
// go to the server as well.
static void reply_relay_raw(conn* c, int tunnel)
{
    conn_debug(c, "Writing direct reply to client");
    c->relay.raw_relay = 1; // before the buffer is chosen: no framing read so far applies
    if (c->body_in == nullptr) {
        c->body_in = conn_body_buffer(c);
        if (c->body_in == nullptr)
            return conn_end(c, CLOSE_NO_BUFFER);
    }
    buffer* b = c->reply.buffer;
    if (b != nullptr && b->length > 0 && buffer_add(c->body_in, b->data, b->length) == -1)
        return conn_end(c, CLOSE_NO_BUFFER);
    // Whatever framing the parser read before it failed does not frame these bytes.
    c->relay.raw_relay = 1;
    c->relay.close_after = 1;
    c->reencode = 0;
    c->relay.bodiless = 0;
    c->reply.has_content_length = 0;
    c->reply.content_length = 0;
    c->reply.chunked = 0;
    c->reply.keepalive = 0;
    c->bytes_sent = 0;
    c->body_received = 0;
    if (tunnel)
        return conn_start_tunnel(c);
    c->phase = CONN_PHASE_RELAY;
    conn_read_server_body_cb(c->server_fd, c, c->body_in, 0, c->server_eof);
}

static void reply_start_relay(conn* c)
{
    http_reply* rp = &c->reply;
    if (rp->status == 101) // the connection is no longer HTTP after it
        return reply_relay_raw(c, 1);
    c->relay.bodiless = static_cast<uint8_t>(reply_is_bodiless(c));
    c->reencode =
        !c->relay.bodiless && c->request.http11 && !rp->has_content_length && !rp->chunked;
    conn_debug(c, "%s",
               c->reencode ? "Writing, chunk-encoding server reply" : "Writing server reply");
    buffer* b = rp->buffer;
    int start = rp->body_start < b->length ? rp->body_start : b->length;
    int extra = b->length - start;
    // The head goes out from a 512-byte buffer; a longer head, or one that takes its whole
    // body along, starts in the pool that fits it instead of growing on the heap.
    bool with_head = !c->relay.bodiless && !c->reencode && !rp->chunked && rp->has_content_length &&
                     extra > 0 && static_cast<uint64_t>(extra) <= rp->content_length &&
                     start + 256 + extra <= 16384;
    int estimate = start + 256 + (with_head ? extra : 0);
    bufferpool* pool = estimate <= 512    ? &tarnwall.pool_512
                       : estimate <= 4096 ? &tarnwall.pool_4096
                                          : &tarnwall.pool_16384;
    buffer* head = buffer_alloc(pool);
    if (head == nullptr)
        return conn_end(c, CLOSE_NO_BUFFER);
    if (tarnwall.draining)
        c->request.keepalive = 0; // the head says Connection: close; keepalive_allowed agrees
    int32_t session = 0;
    if (Config.enable_sessions && c->backend_id != c->request.session_id)
        session = c->backend_id;
    int keep = conn_reply_keepalive(c); // what the head says is what happens after the body
    if (http_write_reply(rp, &c->request, head, c->reencode, session, keep) == -1) {
        buffer_unref(head);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    c->phase = CONN_PHASE_WRITE_REPLY; // every way on from here writes the head
    c->bytes_sent = 0;
    c->body_received = 0;
    if (with_head) {
        // The body bytes that came with the head go to the client in its write; when that is
        // not the whole body, the relay reads the rest once the write is done.
        if (buffer_add(head, b->data + start, extra) == -1) {
            buffer_unref(head);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        c->relay.body_with_head = static_cast<uint64_t>(extra) == rp->content_length;
        c->bytes_sent = c->body_received = static_cast<uint64_t>(extra);
        b->length = start;
        if (b->length < b->capacity)
            b->data[b->length] = 0;
        return sockets_write(tarnwall.sockets, c->client_fd, head, conn_write_reply_cb, c);
    }
    c->body_in = conn_body_buffer(c);
    if (c->body_in == nullptr) {
        buffer_unref(head);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    if (c->reencode)
        chunk_encode_start(c->body_in);
    if (extra > 0) {
        if (c->relay.bodiless) {
            // Bytes after a reply that has no body belong to no reply we asked for: they
            // are dropped, and the server connection is not kept for another request.
            rp->keepalive = 0;
            c->relay.server_overrun = 1;
        } else {
            int room = c->body_in->capacity - c->body_in->length;
            int now = extra < room ? extra : room; // less only when re-encoding
            if (buffer_add(c->body_in, b->data + start, now) == -1) {
                buffer_unref(head);
                return conn_end(c, CLOSE_NO_BUFFER);
            }
            if (now < extra) {
                c->relay.carry_pos = start + now;
                return sockets_write(tarnwall.sockets, c->client_fd, head, conn_write_reply_cb, c);
            }
        }
    }
    b->length = start;
    if (b->length < b->capacity)
        b->data[b->length] = 0;
    sockets_write(tarnwall.sockets, c->client_fd, head, conn_write_reply_cb, c);
}

// One retry on another web server for a failed connect; otherwise 503.
static void reply_retry(conn* c)
{
    if (Config.webserver_count > 1 && tarnwall.loadbalancer != nullptr) {
        loadbalancer* lb = tarnwall.loadbalancer;
        conn_lb_done(c, 1); // nothing more when a local failure already gave the count back
        c->retries++;
        if (c->retries <= 1) {
            const http_request* r = &c->request;
            int id = loadbalancer_get_another_id(lb, c->backend_id, r->host, r->host_len);
            webserver_entry* w = loadbalancer_getaddr(lb, id);
            if (w != nullptr) {
                c->server_addr = w->addr;
                loadbalancer_connect_started(lb, id);
                c->upstream.lb_counted = 1;
                c->backend_id = id;
                return conn_connect_to_server(c);
            }
        }
    }
    conn_debug(c, "Writing error reply to client");
    conn_write_error_reply(c, ERROR_REPLY_UNAVAILABLE);
}

// A kept server connection may close while the request is on its way to it (its idle
// time-out crossed the request, or the server restarted): the server never served it. It is
// sent once more on a new connection when it can be sent again whole, i.e. it has no body or
// its body came whole with the head and is still in the request buffer. Never after a byte of
// a reply, never for a fresh connection (whose close is the server's answer), and never twice.
static int reply_may_replay(const conn* c, conn_status status)
{
    if (!c->upstream.reused || c->upstream.reply_seen || c->upstream.replayed)
        return 0;
    if (status != CONN_SERVER_CLOSED && c->error != ECONNRESET && c->error != EPIPE)
        return 0; // a time-out is no close: the server may be working on the request
    const http_request* r = &c->request;
    if (r->content_length == 0)
        return 1;
    const buffer* head = r->buffer;
    return head != nullptr && head->length - r->body_start >= 0 &&
           static_cast<uint32_t>(head->length - r->body_start) >= r->content_length;
}

// The request goes out again from its head buffer, as at its first connect, to the same
// server: a new server connection, so the load balancer counts a new use.
static void reply_replay(conn* c)
{
    conn_debug(c, "Kept server connection closed before any reply byte: sending the request again");
    c->upstream.replayed = 1;
    conn_close_server(c);
    http_free_reply(&c->reply);
    c->server_eof = 0;
    c->error = 0;
    if (c->upstream.lb_counted) {
        conn_lb_done(c, 0);
        if (Config.webserver_count > 1)
            loadbalancer_connect_started(tarnwall.loadbalancer, c->backend_id);
        c->upstream.lb_counted = 1;
    }
    conn_connect_to_server(c);
}

// Outcome of the upstream side: every failure from the lookup to the reply head ends here,
// and so does a reply head that was read.
void conn_read_server_reply_done(conn* c, conn_status status)
{
    if (Config.enable_debug) {
        conn_debug(c, "Read http reply from server: status=%s", conn_status_string(status));
        const buffer* b = c->reply.buffer;
        if (b != nullptr && b->length > 0) {
            int n = c->reply.body_start > 0 && c->reply.body_start <= b->length
                        ? c->reply.body_start
                        : b->length;
            errorlog_print_head(tarnwall.errorlog, &c->client_addr, b->data, n);
        }
    }
    switch (status) {
    case CONN_SUCCESS:
        metrics_forwarded(&tarnwall.metrics, c->reply.status);
        return reply_start_relay(c);
    case CONN_SERVER_ERROR: // always logged: the client never sees the server's own error
        errorlog_printf(tarnwall.errorlog, &c->client_addr,
                        "Webserver %s answered 500: replaced by the block redirect",
                        sockets_to_string(&c->server_addr));
        return conn_write_error_reply(c, ERROR_REPLY_REDIRECT);
    case CONN_DNS_FAILED:
        conn_debug(c, "Writing error reply to client");
        return conn_write_error_reply(c, ERROR_REPLY_NOT_FOUND);
    case CONN_CONNECT_FAILED:
        metrics_connect_failed(&tarnwall.metrics, c->backend_id);
        return reply_retry(c);
    case CONN_SERVER_CLOSED:
    case CONN_SERVER_READ_ERROR:
    case CONN_SERVER_WRITE_ERROR:
        if (reply_may_replay(c, status))
            return reply_replay(c);
        conn_debug(c, "Writing error reply to client");
        return conn_write_error_reply(c, ERROR_REPLY_UNAVAILABLE);
    case CONN_BAD_REPLY:
        metrics_forwarded(&tarnwall.metrics, 0);
        return reply_relay_raw(c, 0);
    case CONN_REPLY_TOO_BIG: // closes the server connection
        conn_debug(c, "Writing error reply to client");
        return conn_write_error_reply(c, ERROR_REPLY_BAD_GATEWAY);
    case CONN_CLIENT_CLOSED:
    case CONN_CLIENT_READ_ERROR:
    case CONN_CLIENT_WRITE_ERROR:
        return conn_end(c, conn_close_reason_of(c, status));
    case CONN_BAD_REQUEST: // refused requests end in conn_read_request_done
        break;
    }
    conn_end(c, conn_close_reason_of(c, status));
}

// A trusted proxy's id may hold any visible byte: those that mean something in HTML are
// written as entities, so the id cannot change the page it is shown in.
static int reply_escape_id(const char* id, int32_t n, char* out)
{
    int at = 0;
    for (int32_t i = 0; i < n; i++) {
        const char* entity = nullptr;
        switch (id[i]) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            out[at++] = id[i];
            continue;
        }
        const size_t length = std::strlen(entity);
        std::memcpy(out + at, entity, length);
        at += static_cast<int>(length);
    }
    return at;
}

int reply_add_block(conn* c, buffer* out, bool malformed)
{
    const char* text = malformed ? Config.bad_request_reply : Config.block_reply;
    const int32_t length = malformed ? Config.bad_request_reply_length : Config.block_reply_length;
    const reply_id_slots* ids = malformed ? &Config.bad_request_reply_ids : &Config.block_reply_ids;
    if (ids->count == 0)
        return buffer_add(out, text, length);
    // A head that did not parse got no id yet; the access log line takes this one.
    if (c->log.request_id_len == 0) {
        requestid_next(c->log.request_id);
        c->log.request_id_len = REQUESTID_LENGTH;
    }
    char id[REQUESTID_MAX * 6]; // "&quot;" is the longest entity
    const int id_len = reply_escape_id(c->log.request_id, c->log.request_id_len, id);
    const int64_t page = ids->page_length + static_cast<int64_t>(ids->count) * id_len;
    if (page > INT32_MAX || buffer_add(out, text, ids->length_at) == -1 ||
        buffer_add_int(out, static_cast<int32_t>(page)) == -1)
        return -1;
    int32_t from = ids->length_at;
    for (int32_t i = 0; i < ids->count; i++) {
        if (buffer_add(out, text + from, ids->at[i] - from) == -1 ||
            buffer_add(out, id, id_len) == -1)
            return -1;
        from = ids->at[i];
    }
    return buffer_add(out, text + from, length - from);
}
