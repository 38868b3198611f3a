// tarnwall.hpp: the server state record, the connection record and its statuses, and the
// callbacks and outcome functions of the connection engine.
#pragma once
#include <csignal>
#include <cstdint>
#include <type_traits>

#include "buffer.hpp"
#include "chunked.hpp"
#include "conf.hpp"
#include "http.hpp"
#include "loadbalancer.hpp"
#include "log.hpp"
#include "sockets.hpp"

enum conn_status : int {
    CONN_SUCCESS = 0,
    CONN_BAD_REQUEST = 1,
    CONN_BAD_REPLY = 2,
    CONN_CLIENT_CLOSED = 3,
    CONN_SERVER_CLOSED = 4,
    CONN_CONNECT_FAILED = 5,
    CONN_CLIENT_READ_ERROR = 6,
    CONN_CLIENT_WRITE_ERROR = 7,
    CONN_SERVER_READ_ERROR = 8,
    CONN_SERVER_WRITE_ERROR = 9,
    CONN_DNS_FAILED = 10,
    CONN_SERVER_ERROR = 500,
    CONN_REPLY_TOO_BIG = 11, // a reply head past its buffer or past http_max_header_lines
};

enum error_reply_code : int {
    ERROR_REPLY_REDIRECT = 400, // 302 to the block-notice page, no body
    ERROR_REPLY_UNAVAILABLE = 503,
    ERROR_REPLY_BAD_GATEWAY = 502, // a reply head the proxy cannot hold
    ERROR_REPLY_NOT_FOUND = 404,
};

struct conn {
    int32_t error;     // errno of the latest failure (110 time-out, 1 failed lookup)
    int32_t client_fd; // 0: the record is free
    sockaddr_area client_addr;
    http_request request;
    http_reply reply;
    http_parse_state parse_state; // shared by the request and the reply head
    int32_t server_fd;            // 0: none; may outlive one request
    int32_t backend_id;           // 0: none chosen
    int32_t retries;
    sockaddr_area server_addr;
    sockaddr_area persistent_addr; // address of the kept server connection
    buffer* body_in;               // reply body being filled from the server
    buffer* body_out;              // reply body being written to the client, or the idle spare
    uint64_t body_received;
    uint64_t bytes_sent;
    ::chunked chunked;
    uint8_t chunked_done;
    uint8_t reencode;
    uint8_t server_eof;
    uint8_t writing;
    uint8_t reading;
    int32_t head_deadline; // seconds of the clock by which the head must be complete; 0: unset
    uint8_t lb_counted;    // a loadbalancer_connect_started still awaits its connect_done
    // Set by the reply head (tarnwall_reply.cpp) before conn_write_reply_cb runs; both are
    // cleared by the keep-alive reset with the rest of the record.
    // bodiless: the reply ends with its head (RFC 9112 §6.3: reply to HEAD, 204, 304, 1xx),
    // whatever Content-Length or Transfer-Encoding it announces. conn_write_reply_cb ends with
    // CONN_SUCCESS at once without reading; the body counts as delimited for keep-alive, and
    // the server connection may stay when the server allowed it.
    uint8_t bodiless;
    // raw_relay: the server's bytes go to the client unchanged until the server closes
    // (an unparsable reply, or a 101 switch). Content-Length, chunked and reencode are
    // ignored; the end at the server's close is CONN_SUCCESS, but the client connection is
    // always closed afterwards (no keep-alive) and the server socket with it.
    uint8_t raw_relay;
    // Graceful close after an error reply: the client's leftovers are read and discarded
    // until it closes, until this deadline (seconds of the clock) or until the byte bound.
    int32_t linger_deadline;
    uint32_t linger_bytes; // discarded so far
    // Request body relay (tarnwall_body.cpp): while a client read of a body piece runs, the
    // piece buffer is body_piece and the read fills body_view, a record over the piece's own
    // block whose capacity ends where the body ends (no byte past the body is read).
    buffer* body_piece;
    buffer body_view;
    uint8_t close_after;    // the client connection closes after this exchange's reply
    uint8_t relay_unframed; // a malformed chunk size line: relayed until the server closes
    uint8_t server_overrun; // the server sent bytes past its body: dropped, its socket closed
    uint8_t body_with_head; // the whole body went out in the write of the reply head
    // Re-encoding frames one body buffer as one chunk. Bytes read together with the reply head
    // that do not fit the first chunk wait in reply.buffer from here on (0: none) and feed the
    // next chunks before the server is read again.
    int32_t carry_pos;
    uint8_t client_corked; // the latest body write to the client may have held a part segment
    // The request copy's first write waits for the first body piece read after the head:
    // while that piece is read, the copy's first piece_base bytes (the head and the body bytes
    // that came with it, already checked) are not part of it.
    int32_t piece_base;
    uint8_t server_nodelay; // TCP_NODELAY is on for server_fd (set once more writes follow)
};
static_assert(std::is_trivially_copyable_v<conn>);

struct server {
    conn* conns; // Config.max_fds records, indexed by the client descriptor
    ::sockets* sockets;
    bufferpool pool_1024a;
    bufferpool pool_1024b;
    bufferpool pool_512;
    bufferpool pool_64;
    bufferpool pool_128;
    bufferpool pool_4096;
    bufferpool pool_16384;        // reply heads with small bodies, and bodies relayed as they come
    bufferpool pool_65536;        // bodies of large replies (not re-encoded)
    ::accesslog* accesslog;       // nullptr without attacklog
    ::errorlog* errorlog;         // nullptr without attacklog
    ::loadbalancer* loadbalancer; // nullptr without web servers
};

extern server tarnwall;
extern volatile sig_atomic_t stop_tarnwall;

int tarnwall_start(int argc, char** argv);
// The steps of start-up that build the server after config_init; each ends the process with a
// message and status 1 when it fails.
void tarnwall_init_state();        // socket engine, connection table, the six buffer pools
void tarnwall_open_logs();         // error log and attack log on Config.attacklog, if set
void tarnwall_init_loadbalancer(); // only with web servers
void tarnwall_stop(int signal);
void change_enable_debug(int signal);

// Connection engine.
void conn_accept_cb(int fd, const sockaddr_area* peer, void* arg) noexcept;
void conn_close(conn* c);
const char* conn_status_string(int status);
int is_localhost(const sockaddr_area* address);
void conn_write_error_reply(conn* c, int code);
void conn_write_error_reply_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_write_error_reply_done(conn* c, int status);
void conn_read_request_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_request_done(conn* c, int status);
// Reports the end of the current server connection to the load balancer, exactly once per
// loadbalancer_connect_started (failed: the connect failed). Does nothing when nothing is due.
void conn_lb_done(conn* c, int failed);

// Body checks (a) and (b): body SQL then script upload over data[0, length). 0 when both
// pass; -1 when one fired (the attack record is written) or could not run (fail closed).
int conn_check_body(conn* c, const char* data, int length);

// Upstream: routing of a request that passed its head checks, lookups, connect, request write.
void conn_route(conn* c);
void conn_dnslookup_cb(const uint8_t* address, void* arg, int failed) noexcept;
void conn_connect_to_server(conn* c);
void conn_connect_cb(int fd, void* arg, int error) noexcept;
void conn_write_request_cb(int fd, void* arg, buffer* buf, int error) noexcept;

// Request body relay and Expect: 100-continue.
// Reads the next body piece from the client into piece (the request copy, emptied by the
// caller), asking for at most the bytes still due; completes in conn_read_requestbody_cb.
void conn_read_requestbody(conn* c, buffer* piece);
void conn_read_requestbody_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_100continue_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_write_100continue_cb(int fd, void* arg, buffer* buf, int error) noexcept;

// Reply head and upstream outcomes.
void conn_read_reply_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_server_reply_done(conn* c, int status);

// Reply body relay and keep-alive.
void conn_write_reply_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_read_server_body_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_write_server_body(conn* c, buffer* buf);
// A reply body buffer: 4096 bytes when re-encoding (one chunk per buffer, as the client sees
// it), 65536 for a stated length above that, else 16384, so that a large body takes a
// fraction of the reads and writes.
buffer* conn_body_buffer(const conn* c);
void conn_write_server_body_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_write_server_reply_done(conn* c, int status);
