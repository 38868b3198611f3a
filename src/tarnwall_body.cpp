// tarnwall_body.cpp: the request body relay: held and checked whole up to
// Config.body_check_limit, above it piece by piece with each piece checked together with the
// end of the one before; and the wait for the server's interim reply to Expect: 100-continue.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "tarnwall.hpp"

namespace
{

// Body bytes still to come from the client, by Content-Length.
uint64_t body_due(const conn* c)
{
    const uint64_t cl = c->request.content_length;
    return c->upload.received < cl ? cl - c->upload.received : 0;
}

// 1 when every byte of the body is in the body buffer or sent.
int body_whole(const conn* c)
{
    return c->upload.dechunking ? c->upload.chunks_done : body_due(c) == 0;
}

void body_release(conn* c)
{
    conn_upload* u = &c->upload;
    buffer_unref(u->body);
    u->body = nullptr;
    buffer_unref(u->head_out);
    u->head_out = nullptr;
    buffer_unref(u->raw);
    u->raw = nullptr;
    buffer_unref(u->frame);
    u->frame = nullptr;
    u->send_view = {};
    conn_rules_release(c);
}

// Another write follows this one: without this it waits for the server's delayed
// acknowledgement of the last (Nagle), some 20 to 40 ms per piece. Requests that go out in
// one write never need it.
void body_nodelay(conn* c)
{
    if (c->upstream.server_nodelay)
        return;
    int one = 1;
    setsockopt(c->server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->upstream.server_nodelay = 1;
}

// The size line of a chunk of n bytes, after the CR LF that closes the chunk before it.
int add_size_line(conn* c, buffer* out, int n)
{
    char line[16];
    int k = 0;
    if (c->upload.chunk_open) {
        line[k++] = '\r';
        line[k++] = '\n';
    }
    static constexpr char digits[] = "0123456789abcdef";
    int shift = 28;
    while (shift > 0 && ((n >> shift) & 15) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        line[k++] = digits[(n >> shift) & 15];
    line[k++] = '\r';
    line[k++] = '\n';
    c->upload.chunk_open = 0;
    return buffer_add(out, line, k);
}

int add_last_chunk(conn* c, buffer* out)
{
    const char* last = c->upload.chunk_open ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    c->upload.chunk_open = 0;
    c->upload.final_sent = 1;
    return buffer_add(out, last, static_cast<int>(std::strlen(last)));
}

// A chunked request's head gets the framing the body goes on with: its length when the body
// buffer holds all of it, else chunks (always when the head goes before any body byte).
int frame_head(conn* c, buffer* out, int whole)
{
    conn_upload* u = &c->upload;
    out->length -= 2; // the empty line that ends the head comes back after the framing line
    int rc;
    if (whole && u->body_base == 0) {
        rc = buffer_add(out, "Content-Length: ", 16);
        if (rc == 0)
            rc = buffer_add_int(out, u->body->length);
    } else {
        u->rechunk = 1;
        rc = buffer_add(out, "Transfer-Encoding: chunked", 26);
    }
    return rc == 0 ? buffer_add(out, "\r\n\r\n", 4) : -1;
}

// Starts the next write of the body to the server: the held head (with the checked piece when
// it fits), a chunk's size line, the checked piece body[send_from, length) through send_view,
// or the last chunk. 0 when nothing is left to write now.
int body_write_next(conn* c)
{
    conn_upload* u = &c->upload;
    buffer* b = u->body;
    const int n = b->length - u->send_from;
    const int whole = body_whole(c);
    buffer* out = u->head_out;
    if (out != nullptr) {
        u->head_out = nullptr;
        if ((u->dechunking && frame_head(c, out, whole) == -1) ||
            (u->rechunk && n > 0 && add_size_line(c, out, n) == -1)) {
            buffer_unref(out);
            conn_end(c, CLOSE_NO_BUFFER);
            return 1;
        }
        u->prefix_sent = u->rechunk && n > 0;
        // A small body joins the head in one write.
        if (n < out->capacity - out->length - 8 &&
            buffer_add(out, b->data + u->send_from, n) == 0) {
            u->send_from = b->length;
            u->prefix_sent = 0;
            u->chunk_open = u->rechunk && n > 0;
            if (whole && u->rechunk && add_last_chunk(c, out) == -1) {
                buffer_unref(out);
                conn_end(c, CLOSE_NO_BUFFER);
                return 1;
            }
        } else {
            body_nodelay(c);
        }
        c->phase = CONN_PHASE_WRITE_REQUEST;
        sockets_write(tarnwall.sockets, c->server_fd, out, conn_write_request_cb, c);
        return 1;
    }
    if ((n > 0 && u->rechunk && !u->prefix_sent) ||
        (n == 0 && whole && u->rechunk && !u->final_sent)) {
        if (u->frame == nullptr)
            u->frame = buffer_alloc(&tarnwall.pool_64);
        if (u->frame == nullptr) {
            conn_end(c, CLOSE_NO_BUFFER);
            return 1;
        }
        buffer_reset(u->frame);
        if (n > 0) {
            add_size_line(c, u->frame, n);
            u->prefix_sent = 1;
            c->phase = CONN_PHASE_WRITE_REQUEST;
            sockets_write_more(tarnwall.sockets, c->server_fd, u->frame, conn_write_request_cb, c);
        } else {
            add_last_chunk(c, u->frame);
            c->phase = CONN_PHASE_WRITE_REQUEST;
            sockets_write(tarnwall.sockets, c->server_fd, u->frame, conn_write_request_cb, c);
        }
        return 1;
    }
    if (n == 0)
        return 0;
    u->send_view = *b;
    u->send_view.data = b->data + u->send_from;
    u->send_view.length = n;
    u->send_view.capacity = n;
    u->send_view.pool = nullptr;
    u->send_from = b->length;
    u->prefix_sent = 0;
    u->chunk_open = u->rechunk;
    c->phase = CONN_PHASE_WRITE_REQUEST;
    sockets_write(tarnwall.sockets, c->server_fd, &u->send_view, conn_write_request_cb, c);
    return 1;
}

// De-chunks what raw holds into the body buffer's free room. -1 for a malformed chunk.
int body_dechunk(conn* c)
{
    conn_upload* u = &c->upload;
    buffer* b = u->body;
    buffer* raw = u->raw;
    int used = 0;
    int made = 0;
    int rc = chunked_extract(&u->scan, raw->data, raw->length, b->data + b->length,
                             b->capacity - 1 - b->length, &used, &made);
    b->length += made;
    b->data[b->length] = 0;
    std::memmove(raw->data, raw->data + used, static_cast<size_t>(raw->length - used));
    raw->length -= used;
    if (raw->length < raw->capacity)
        raw->data[raw->length] = 0;
    switch (rc) {
    case CHUNKED_ERROR:
        return -1;
    case CHUNKED_DONE:
        u->chunks_done = 1; // bytes after it are dropped: the connection closes after this
        return 0;
    case CHUNKED_MORE:
    case CHUNKED_INCOMPLETE:
        break;
    }
    return 0;
}

void body_next(conn* c);

// The native body checks over the held body's bytes [rules.checked, end), with the
// CONN_BODY_CARRY bytes before them as the window, through a record over that part of the
// block: pieces of body_check_limit bytes as they arrive, as a streamed body has them, so a
// check's decoded copy never passes the pool's block. -1 when a check refused.
int hold_check(conn* c, int32_t end, int last)
{
    buffer* b = c->upload.body;
    const int32_t from = c->rules.checked;
    const int32_t start = from > CONN_BODY_CARRY ? from - CONN_BODY_CARRY : 0;
    buffer view = *b;
    view.data = b->data + start;
    view.length = end - start;
    view.capacity = view.length;
    view.pool = nullptr;
    c->rules.checked = end;
    return conn_check_body_piece(c, &view, static_cast<uint64_t>(start), from - start, last);
}

// The rule engine's hold: the whole body (up to the ruleset's limit) is read before any of
// it, or of the head, goes on. A chunked body grows its block as it comes, each step taken
// from rules_body_memory. 0 while the hold goes on (a read or an end was started), 1 when the
// held body passed and goes on as a piece.
int body_hold_next(conn* c, int last)
{
    conn_upload* u = &c->upload;
    buffer* b = u->body;
    const int64_t limit = conn_rules_body_limit();
    // A chunked body tells its length only as it comes: refused once it passes the limit.
    if (b->length > limit && conn_rules_body_reject()) {
        conn_rules_over_limit(c);
        body_release(c);
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return 0;
    }
    // At least one byte stays for the last check, which finishes a form.
    while (b->length - c->rules.checked > Config.body_check_limit) {
        if (hold_check(c, c->rules.checked + Config.body_check_limit, 0) == -1) {
            body_release(c);
            conn_read_request_done(c, CONN_BAD_REQUEST);
            return 0;
        }
    }
    if (!last && b->length < b->capacity - 1) {
        if (u->client_eof) {
            c->error = 0; // the client closed before the last chunk
            conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
            return 0;
        }
        conn_read_requestbody(c, nullptr);
        return 0;
    }
    if (!last && b->length < limit) {
        int64_t want = static_cast<int64_t>(b->capacity) * 2;
        if (want > limit + CONN_BODY_CARRY + 1)
            want = limit + CONN_BODY_CARRY + 1;
        if (conn_rules_reserve(c, want - b->capacity) == -1) {
            conn_debug(c, "Rule engine: no room for a held body of %lld bytes",
                       static_cast<long long>(want));
            c->rules.reply = ERROR_REPLY_UNAVAILABLE;
            body_release(c);
            conn_read_request_done(c, CONN_BAD_REQUEST);
            return 0;
        }
        if (buffer_grow(b, static_cast<int>(want)) == -1) {
            conn_end(c, CLOSE_NO_BUFFER);
            return 0;
        }
        b->data[b->length] = 0;
        if (u->dechunking && u->raw->length > 0)
            body_next(c); // what raw still holds fills the new room first
        else
            conn_read_requestbody(c, nullptr);
        return 0;
    }
    // Whole, or ProcessPartial at the limit: the native checks' last piece, then phase 2.
    if (hold_check(c, b->length, last) == -1) {
        body_release(c);
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return 0;
    }
    c->rules.held = 1;
    switch (conn_rules_body(c, b->data, b->length)) {
    case CONN_RULES_PASS:
        return 1;
    case CONN_RULES_REFUSE:
        break;
    case CONN_RULES_REDIRECT:
        c->rules.reply = ERROR_REPLY_RULE_REDIRECT;
        break;
    case CONN_RULES_DROP:
        body_release(c);
        conn_end(c, CLOSE_RULES_DROP);
        return 0;
    }
    body_release(c);
    conn_read_request_done(c, CONN_BAD_REQUEST);
    return 0;
}

// The body buffer got new bytes: reads on until the piece is whole (the body, or a full
// buffer above the limit), then checks and sends it.
void body_next(conn* c)
{
    conn_upload* u = &c->upload;
    buffer* b = u->body;
    if (u->dechunking && !u->chunks_done && body_dechunk(c) == -1) {
        conn_debug(c, "Malformed chunk in the request body");
        c->policy.malformed = 1;
        body_release(c);
        return conn_read_request_done(c, CONN_BAD_REQUEST);
    }
    const int last = body_whole(c);
    if (c->rules.holding && !c->rules.held) {
        if (body_hold_next(c, last) == 1)
            body_write_next(c);
        return;
    }
    // The last byte of the block stays free: a check's decoded copy needs room for a 0.
    if (!last && b->length < b->capacity - 1) {
        if (u->client_eof) {
            c->error = 0; // the client closed before the last chunk
            return conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
        }
        // Past the held part a read that drained the socket hands on what it brought, once
        // that is CONN_BODY_MIN_PIECE bytes: a stream does not wait for a full buffer, and a
        // client that trickles single bytes cannot make each of them cost a window's check.
        bool streaming = u->body_base > 0 ||
                         (!u->dechunking && c->request.content_length >
                                                static_cast<uint64_t>(Config.body_check_limit));
        if (!streaming || b->length - u->send_from < CONN_BODY_MIN_PIECE)
            return conn_read_requestbody(c, nullptr);
    }
    if (conn_check_body_piece(c, b, u->body_base, u->send_from, last) == -1) {
        body_release(c);
        return conn_read_request_done(c, CONN_BAD_REQUEST);
    }
    body_write_next(c);
}

// Offset just past the empty line that ends a head in data[0, length), or -1.
int head_end(const char* data, int length)
{
    for (int i = 0; i < length; i++) {
        if (data[i] != '\n')
            continue;
        if (i + 1 < length && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

// Status code of a status line "HTTP/1.x nnn", or -1.
int status_code(const char* data, int length)
{
    if (length < 12 || std::memcmp(data, "HTTP/1.", 7) != 0 || data[8] != ' ')
        return -1;
    int code = 0;
    for (int i = 9; i < 12; i++) {
        if (data[i] < '0' || data[i] > '9')
            return -1;
        code = code * 10 + (data[i] - '0');
    }
    return code;
}

// The server answered before it had the body: its bytes are the reply, read on by the reply
// head phase. The client connection closes after it, since the body the client may still send
// was never forwarded.
void answer_as_reply(conn* c, buffer* piece, int eof)
{
    c->relay.close_after = 1;
    c->bytes_sent = 0;
    buffer* head = buffer_alloc(piece->length < 512 ? &tarnwall.pool_512 : &tarnwall.pool_4096);
    if (head == nullptr) {
        buffer_unref(piece);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    http_init_reply(&c->reply, head, &c->parse_state);
    int rc = buffer_add(head, piece->data, piece->length);
    buffer_unref(piece);
    if (rc == -1)
        return conn_end(c, CLOSE_NO_BUFFER);
    c->phase = CONN_PHASE_READ_REPLY;
    conn_read_reply_cb(c->server_fd, c, head, 0, eof);
}

// Sizes the held body's block: a Content-Length body up to the limit at once (rules_body_memory
// pays for what passes the pool's block), a chunked one as it grows. -1 when the connection
// ended or got its refusal.
int body_hold_start(conn* c)
{
    conn_upload* u = &c->upload;
    c->rules.holding = 1;
    if (c->request.chunked)
        return 0;
    int64_t hold = static_cast<int64_t>(c->request.content_length);
    if (hold > conn_rules_body_limit())
        hold = conn_rules_body_limit();
    const int64_t want = hold + CONN_BODY_CARRY + 1;
    if (want <= u->body->capacity)
        return 0;
    if (conn_rules_reserve(c, want - u->body->capacity) == -1) {
        conn_debug(c, "Rule engine: no room for a held body of %lld bytes",
                   static_cast<long long>(want));
        c->rules.reply = ERROR_REPLY_UNAVAILABLE;
        body_release(c);
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return -1;
    }
    if (buffer_grow(u->body, static_cast<int>(want)) == -1) {
        conn_end(c, CLOSE_NO_BUFFER);
        return -1;
    }
    return 0;
}

} // namespace

void conn_body_start(conn* c, buffer* out)
{
    conn_upload* u = &c->upload;
    const http_request* r = &c->request;
    u->body = buffer_alloc(&tarnwall.pool_body);
    if (u->body == nullptr) {
        buffer_unref(out);
        return conn_end(c, CLOSE_NO_BUFFER);
    }
    conn_check_body_start(c);
    if (conn_rules_holds_body(c) && body_hold_start(c) == -1) {
        buffer_unref(out);
        return;
    }
    const buffer* head = r->buffer;
    uint32_t n = 0;
    if (head != nullptr && head->length > r->body_start)
        n = static_cast<uint32_t>(head->length - r->body_start);
    if (r->chunked) {
        // Bytes after the last chunk are not read as a next request: the connection closes.
        u->dechunking = 1;
        c->relay.close_after = 1;
        chunked_init(&u->scan);
        u->raw = buffer_alloc(&tarnwall.pool_16384);
        if (u->raw == nullptr ||
            (n > 0 && buffer_add(u->raw, head->data + r->body_start, static_cast<int>(n)) == -1)) {
            buffer_unref(out);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
    } else {
        // Body bytes that arrived with the head, never more than the Content-Length
        // announces; a head is at most 8192 bytes, so they fit the block.
        if (n > r->content_length)
            n = r->content_length;
        if (n > 0 && buffer_add(u->body, head->data + r->body_start, static_cast<int>(n)) == -1) {
            buffer_unref(out);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        u->received = n;
    }
    u->body_base = 0;
    u->send_from = 0;
    if (n == 0 && r->expect_continue && c->rules.holding) {
        // The head waits with the body: the client gets its interim reply from the proxy.
        u->head_out = out;
        if (!r->http11)
            return conn_read_requestbody(c, nullptr);
        buffer* interim = buffer_alloc(&tarnwall.pool_64);
        if (interim == nullptr || buffer_add(interim, "HTTP/1.1 100 Continue\r\n\r\n", 25) == -1) {
            buffer_unref(interim);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        c->phase = CONN_PHASE_WRITE_CONTINUE;
        return sockets_write(tarnwall.sockets, c->client_fd, interim, conn_write_100continue_cb, c);
    }
    if (n == 0 && r->expect_continue) {
        // The client waits for the interim reply before it sends its body: the head goes
        // first, and its write completion starts the wait.
        u->expect_wait = 1;
        if (u->dechunking && frame_head(c, out, 0) == -1) {
            buffer_unref(out);
            return conn_end(c, CLOSE_NO_BUFFER);
        }
        body_nodelay(c);
        c->phase = CONN_PHASE_WRITE_REQUEST;
        return sockets_write(tarnwall.sockets, c->server_fd, out, conn_write_request_cb, c);
    }
    u->head_out = out;
    body_next(c);
}

void conn_read_requestbody(conn* c, buffer* spare)
{
    buffer_unref(spare);
    c->phase = CONN_PHASE_READ_BODY;
    if (c->upload.dechunking) {
        // The raw buffer never fills: what it keeps undecoded is at most a size line.
        return sockets_read(tarnwall.sockets, c->client_fd, c->upload.raw, conn_read_requestbody_cb,
                            c);
    }
    // The read's record covers the body's own block but ends where the body ends: a request
    // pipelined behind a body stays in the socket and is read as the next head, instead of
    // reaching the server unchecked as part of this body.
    buffer* b = c->upload.body;
    uint64_t due = body_due(c);
    int room = b->capacity - 1 - b->length;
    if (due < static_cast<uint64_t>(room))
        room = static_cast<int>(due);
    c->upload.body_piece = b;
    c->upload.body_view = *b;
    c->upload.body_view.capacity = b->length + room;
    sockets_read(tarnwall.sockets, c->client_fd, &c->upload.body_view, conn_read_requestbody_cb, c);
}

// Read completion of body bytes (started by conn_read_requestbody). Reads on, or checks and
// forwards the piece through conn_write_request_cb once it is whole.
void conn_read_requestbody_cb(int, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_BODY);
    conn_upload* u = &c->upload;
    buffer* b = u->body;
    if (buf == &u->body_view) {
        u->received += static_cast<uint64_t>(u->body_view.length - b->length);
        b->length = u->body_view.length;
        if (b->length < b->capacity)
            b->data[b->length] = 0;
    }
    u->body_piece = nullptr;
    u->body_view = {};
    if (error != 0) {
        c->error = error;
        return conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
    }
    if (eof) {
        u->client_eof = 1;
        // Every read asks for at most the bytes still due, so the body never runs past its end.
        if (!u->dechunking && body_due(c) > 0) {
            c->error = 0;
            return conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
        }
        c->relay.close_after = 1; // the body is whole; the reply still goes to the client
    }
    body_next(c);
}

int conn_body_written(conn* c, buffer* buf)
{
    conn_upload* u = &c->upload;
    if (buf == &u->send_view) {
        u->send_view = {};
    } else if (buf != u->frame) { // the head, with the first piece when it fitted
        if (u->expect_wait) {
            u->expect_wait = 0;
            buffer_reset(buf);
            c->phase = CONN_PHASE_READ_CONTINUE;
            sockets_read_timeout(tarnwall.sockets, c->server_fd, buf, CONN_CONTINUE_SECONDS,
                                 conn_read_100continue_cb, c);
            return 1;
        }
        buffer_unref(buf);
    }
    if (body_write_next(c) == 1)
        return 1;
    if (body_whole(c)) {
        body_release(c);
        return 0;
    }
    // Above the limit: the end of this piece stays as the window of the next.
    body_nodelay(c);
    buffer* b = u->body;
    const int keep = b->length < CONN_BODY_CARRY ? b->length : CONN_BODY_CARRY;
    std::memmove(b->data, b->data + b->length - keep, static_cast<size_t>(keep));
    u->body_base += static_cast<uint64_t>(b->length - keep);
    b->length = keep;
    b->data[keep] = 0;
    u->send_from = keep;
    body_next(c);
    return 1;
}

// Read completion of the wait for the interim reply (5 seconds for the first byte; started by
// conn_write_request_cb before any body byte was sent). Only a complete 1xx head is the
// interim reply; anything else the server sends is its reply to the request.
void conn_read_100continue_cb(int, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_CONTINUE);
    if (buf->length == 0) {
        if (eof) {
            buffer_unref(buf);
            return conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
        }
        // Nothing in the window (or a failed read without bytes): the client sends its body
        // anyway once its own wait is over.
        buffer_reset(buf);
        return conn_read_requestbody(c, buf);
    }
    int end = head_end(buf->data, buf->length);
    if (end == -1) {
        if (error == 0 && !eof && buf->length < buf->capacity)
            return sockets_read(tarnwall.sockets, c->server_fd, buf, conn_read_100continue_cb,
                                c); // a head arriving in pieces is read to its end
        return answer_as_reply(c, buf, eof);
    }
    int code = status_code(buf->data, buf->length);
    if (code < 100 || code > 199 || code == 101 || end != buf->length || error != 0 || eof)
        return answer_as_reply(c, buf, eof);
    if (!c->request.http11) {
        buffer_reset(buf); // RFC 9110 §15.2: no 1xx to an HTTP/1.0 client
        return conn_read_requestbody(c, buf);
    }
    c->phase = CONN_PHASE_WRITE_CONTINUE;
    sockets_write(tarnwall.sockets, c->client_fd, buf, conn_write_100continue_cb, c);
}

// Write completion of the interim reply to the client; the body comes next.
void conn_write_100continue_cb(int, void* arg, buffer* buf, int error) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_WRITE_CONTINUE);
    if (error != 0) {
        c->error = error;
        buffer_unref(buf);
        return conn_read_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    }
    buffer_reset(buf);
    conn_read_requestbody(c, buf);
}
