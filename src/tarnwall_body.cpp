// tarnwall_body.cpp: the request body relay, piece by piece with the body checks on every
// piece, and the wait for the server's interim reply to Expect: 100-continue.
#include <cstring>

#include "tarnwall.hpp"

namespace
{

uint64_t body_due(const conn* c, const buffer* piece)
{
    uint64_t have = c->bytes_sent + static_cast<uint64_t>(piece->length - c->upload.piece_base);
    return have < c->request.content_length ? c->request.content_length - have : 0;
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

} // namespace

void conn_read_requestbody(conn* c, buffer* piece)
{
    // The read's record covers the piece's own block but ends where the body ends: a request
    // pipelined behind a body stays in the socket and is read as the next head, instead of
    // reaching the server unchecked as part of this body.
    uint64_t due = body_due(c, piece);
    int room = piece->capacity - piece->length;
    if (due < static_cast<uint64_t>(room))
        room = static_cast<int>(due);
    c->upload.body_piece = piece;
    c->upload.body_view = *piece;
    c->upload.body_view.capacity = piece->length + room;
    c->phase = CONN_PHASE_READ_BODY;
    sockets_read(tarnwall.sockets, c->client_fd, &c->upload.body_view, conn_read_requestbody_cb, c);
}

// Read completion of a request body piece (started by conn_read_requestbody). Forwards the
// piece through conn_write_request_cb once it has passed the body checks.
void conn_read_requestbody_cb(int, void* arg, buffer* buf, int error, int eof) noexcept
{
    conn* c = static_cast<conn*>(arg);
    conn_expect_phase(c, CONN_PHASE_READ_BODY);
    buffer* piece = buf;
    if (buf == &c->upload.body_view) {
        piece = c->upload.body_piece;
        piece->length = c->upload.body_view.length;
        if (piece->length < piece->capacity)
            piece->data[piece->length] = 0;
    }
    c->upload.body_piece = nullptr;
    c->upload.body_view = {};
    if (error != 0) {
        buffer_unref(piece);
        c->error = error;
        return conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
    }
    // Every read asks for at most the bytes still due, so the piece never runs past the body.
    int base = c->upload.piece_base;
    uint64_t have = c->bytes_sent + static_cast<uint64_t>(piece->length - base);
    if (eof) {
        if (have < c->request.content_length) {
            buffer_unref(piece);
            c->error = 0;
            return conn_read_server_reply_done(c, CONN_CLIENT_READ_ERROR);
        }
        c->relay.close_after = 1; // the body is whole; the reply still goes to the client
    }
    // A read stops when it fills the piece or drains the socket: what came goes on at once
    // rather than wait for bytes the client has not sent yet.
    c->bytes_sent = have;
    c->upload.piece_base = 0;
    // Each piece is checked on its own: a pattern that straddles two pieces is seen by neither
    // check. That is the price of relaying a body of any size through one buffer.
    if (conn_check_body(c, piece->data + base, piece->length - base) == -1) {
        buffer_unref(piece);
        return conn_read_request_done(c, CONN_BAD_REQUEST);
    }
    c->phase = CONN_PHASE_WRITE_REQUEST;
    sockets_write(tarnwall.sockets, c->server_fd, piece, conn_write_request_cb, c);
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
