// tarnwall.hpp: the server state record, the connection record and its statuses, and the
// callbacks and outcome functions of the connection engine. The engine's map, its phases and
// the rules for buffers and records, is docs/engine.md.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "buffer.hpp"
#include "chunked.hpp"
#include "conf.hpp"
#include "http.hpp"
#include "loadbalancer.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "multipart.hpp"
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
    ERROR_REPLY_RULE_REDIRECT = 302, // a rule's redirect:URL (conn_rules_redirect)
};

// What the rule engine decided for a request (tarnwall_rules.cpp).
enum conn_rules_verdict : int {
    CONN_RULES_PASS = 0,     // no disruption, or one that only logs: the request goes on
    CONN_RULES_REFUSE = 1,   // the block reply (record written)
    CONN_RULES_DROP = 2,     // drop: the connection closes without a reply
    CONN_RULES_REDIRECT = 3, // redirect:URL: a 302 to the rule's URL
};

// What a connection waits for: the one operation (two in the relay) whose completion moves
// it on. Set just before that operation starts, or before its completion is called directly;
// each completion asserts it in debug builds. docs/engine.md has the map.
enum conn_phase : uint8_t {
    CONN_PHASE_FREE = 0,           // no connection: the record is zero
    CONN_PHASE_READ_HEAD = 1,      // client read of a request head, also the keep-alive wait
    CONN_PHASE_LOOKUP = 2,         // resolver: the address of a direct-mode target
    CONN_PHASE_CONNECT = 3,        // server connect, or the re-use of a kept connection
    CONN_PHASE_WRITE_REQUEST = 4,  // server write of the request copy or of a body piece
    CONN_PHASE_READ_BODY = 5,      // client read of a request body piece
    CONN_PHASE_READ_CONTINUE = 6,  // server read: the interim reply to Expect: 100-continue
    CONN_PHASE_WRITE_CONTINUE = 7, // client write of that interim reply
    CONN_PHASE_READ_REPLY = 8,     // server read of the reply head
    CONN_PHASE_WRITE_INTERIM = 9,  // client write of a 1xx head before the final one
    CONN_PHASE_WRITE_REPLY = 10,   // client write of the reply head (and a body that came along)
    CONN_PHASE_RELAY = 11,         // reply body: server reads and client writes overlap
    CONN_PHASE_WRITE_ERROR = 12,   // client write of the proxy's own error reply
    CONN_PHASE_LINGER = 13,        // client read: leftovers discarded after an error reply
    CONN_PHASE_TUNNEL = 14,        // after a 101: the relay, and the client's bytes to the server
    CONN_PHASE_READ_PROXY = 15,    // client read of the PROXY header (a proxy_protocol listener)
};
constexpr int CONN_PHASE_COUNT = 16;

// Why a connection ended; conn_end counts each in tarnwall.closes.
enum conn_close_reason : uint8_t {
    CLOSE_EXCHANGE_DONE = 0,   // the exchange finished and the connection is not kept
    CLOSE_CLIENT_IDLE_END = 1, // the client closed with no request under way
    CLOSE_IDLE_TIMEOUT = 2,    // no byte of a request in time (a fresh or a kept connection)
    CLOSE_HEAD_TIMEOUT = 3,    // a request head not complete in time
    CLOSE_CLIENT_CLOSED = 4,   // the client closed in the middle of an exchange
    CLOSE_CLIENT_READ_ERROR = 5,
    CLOSE_CLIENT_WRITE_ERROR = 6, // time-outs too (conn.error 110)
    CLOSE_SERVER_READ_ERROR = 7,  // once the reply head went out, no error reply can follow
    CLOSE_SERVER_CLOSED = 8,      // the reply body ended before its stated end
    CLOSE_ERROR_REPLY = 9,        // after the proxy's own error reply and its linger
    CLOSE_CHECK_FAILED = 10,      // a check could not run: the request fails closed
    CLOSE_NO_BUFFER = 11,         // a pool and the heap had no buffer
    CLOSE_NO_SERVER = 12,         // the load balancer gave no web server
    CLOSE_REENCODE_FAILED = 13,   // a piece that one chunk-size line cannot frame
    CLOSE_BAD_PROXY_HEADER = 14,  // a proxy_protocol listener got no valid PROXY header in time
    CLOSE_RULES_DROP = 15,        // a rule's drop action
};
constexpr int CONN_CLOSE_REASON_COUNT = 16;

// Time-outs, in seconds of the cached clock.
constexpr int CONN_HEAD_SECONDS = 40;      // a request head, from its first byte
constexpr int CONN_IDLE_SECONDS = 20;      // the keep-alive wait for the next request
constexpr int CONN_IDLE_BUSY_SECONDS = 4;  // the same wait, over CONN_IDLE_BUSY_CLIENTS clients
constexpr int CONN_IDLE_BUSY_CLIENTS = 99; // client connections open
constexpr int CONN_CONTINUE_SECONDS = 5;   // the interim reply to Expect: 100-continue
constexpr int CONN_LINGER_SECONDS = 3;     // leftovers after an error reply
constexpr int CONN_PROXY_SECONDS = 5;      // the PROXY header, from the accept

// A body above Config.body_check_limit is checked piece by piece, each piece together with
// the last CONN_BODY_WINDOW bytes before it: no match shorter than that hides across a cut.
constexpr int CONN_BODY_WINDOW = 4096;
// Bytes a piece keeps of the one before: the window and the delimiter a form parser holds
// back (the start of its next span may lie that far before the new piece).
constexpr int CONN_BODY_CARRY = CONN_BODY_WINDOW + MULTIPART_MAX_HELD;
// Past the held part, a piece goes on once this many new bytes came and the socket is drained.
constexpr int CONN_BODY_MIN_PIECE = 1024;

// The fields past the core ones, grouped by concern. All of them lie after conn.server_fd,
// so conn_close and the keep-alive reset clear them with the rest of the exchange.

// Intake of the request head (tarnwall_request.cpp).
struct conn_intake {
    int32_t head_deadline; // seconds of the clock by which the head must be complete; 0: unset
    uint8_t kept; // the wait follows a finished exchange: a graceful stop may close it while idle
};

// Request body upload (tarnwall_body.cpp): while a client read of a body piece runs, the piece
// buffer is body_piece and the read fills body_view, a record over the piece's own block whose
// capacity ends where the body ends (no byte past the body is read).
//
// A body of at most Config.body_check_limit bytes is held whole in body and checked once
// before any byte of it goes to the server. A longer one goes in pieces of body's capacity;
// the buffer keeps the last CONN_BODY_CARRY bytes of each piece in front of the next, so that
// each piece is checked together with the end of the one before.
// check_action and exception for the request under way (tarnwall_policy.cpp), set when its
// head is complete.
// An exception that let a match through in this request, for the refusal record.
struct conn_policy_applied {
    uint8_t check;     // check_id
    uint8_t arg;       // 1: Config.arg_exceptions, 0: Config.path_exceptions
    uint8_t exception; // 1 + the index of the line
};
constexpr int CONN_POLICY_APPLIED_MAX = 8; // a refusal record lists at most this many

struct conn_policy {
    // By check id: 1 + the index of the first exception path line that switches the check off
    // for this request's path; 0: none.
    uint8_t path_exception[CHECK_ID_COUNT];
    uint8_t malformed; // the error reply is for a malformed request, not a refusal
    uint8_t applied_count;
    conn_policy_applied applied[CONN_POLICY_APPLIED_MAX]; // distinct, in the order they applied
    uint32_t excepted_part; // the multipart part whose excepted match is recorded; 0: none
};

struct conn_upload {
    buffer* body_piece;
    buffer body_view;
    buffer* body;        // from tarnwall.pool_body; the record's until the body is sent
    buffer* head_out;    // the request copy's head, held until the first piece passed
    buffer send_view;    // record over body[send_from, length), the piece being written
    uint64_t body_base;  // body offset of body->data[0]
    uint64_t received;   // body bytes read from the client
    int32_t send_from;   // body->data offset of the piece's first byte not yet checked and sent
    uint8_t expect_wait; // the head goes first and waits for the interim reply
    uint8_t form;        // multipart/form-data: the checks go by part (parser)
    uint8_t raw_upload;  // the upload check runs over every byte (a boundary the parser lacks)
    multipart parser;
    // A chunked request body (RFC 9112 §7.1): the client's bytes go to raw and are de-chunked
    // into body. The body goes on with a Content-Length of its own when the first piece holds
    // all of it, else re-chunked (rechunk): a size line in frame before each piece, and the
    // last chunk after them.
    buffer* raw;         // from tarnwall.pool_16384: client bytes not yet de-chunked
    buffer* frame;       // from tarnwall.pool_64: a size line, or the last chunk
    ::chunked scan;      // the client's chunks
    uint8_t dechunking;  // the client frames the body in chunks
    uint8_t chunks_done; // the client's last chunk and its trailers came
    uint8_t client_eof;  // the client closed its side
    uint8_t rechunk;
    uint8_t prefix_sent; // the size line of the pending piece is out
    uint8_t chunk_open;  // a chunk's data is out and its CR LF still due
    uint8_t final_sent;
};

// The server connection (tarnwall_upstream.cpp).
struct conn_upstream {
    uint8_t lb_counted;     // a loadbalancer_connect_started still awaits its connect_done
    uint8_t server_nodelay; // TCP_NODELAY is on for server_fd (set once more writes follow)
    uint8_t reused;         // server_fd is a kept connection that passed the re-use test
    uint8_t reply_seen;     // a byte of a reply (an interim one too) came for this request
    uint8_t replayed;       // the request was sent again once on a new connection
};

// Reply relay (tarnwall_reply.cpp sets it up, tarnwall_relay.cpp runs it).
struct conn_relay {
    // The reply ends with its head (RFC 9112 §6.3: reply to HEAD, 204, 304, 1xx), whatever
    // Content-Length or Transfer-Encoding it announces. conn_write_reply_cb ends with
    // CONN_SUCCESS at once without reading; the body counts as delimited for keep-alive, and
    // the server connection may stay when the server allowed it.
    uint8_t bodiless;
    // The server's bytes go to the client unchanged until the server closes (an unparsable
    // reply, or a 101 switch). Content-Length, chunked and reencode are ignored; the end at
    // the server's close is CONN_SUCCESS, but the client connection is always closed
    // afterwards (no keep-alive) and the server socket with it.
    uint8_t raw_relay;
    uint8_t close_after;    // the client connection closes after this exchange's reply
    uint8_t relay_unframed; // a malformed chunk size line: relayed until the server closes
    uint8_t server_overrun; // the server sent bytes past its body: dropped, its socket closed
    uint8_t body_with_head; // the whole body went out in the write of the reply head
    uint8_t client_corked;  // the latest body write to the client may have held a part segment
    // Re-encoding frames one body buffer as one chunk. Bytes read together with the reply head
    // that do not fit the first chunk wait in reply.buffer from here on (0: none) and feed the
    // next chunks before the server is read again.
    int32_t carry_pos;
    // After a 101 the client's bytes go to the server as well. Each socket then carries a read
    // and a write at once, so this direction runs on duplicates of both descriptors (the
    // socket engine runs one operation per descriptor). 0: no tunnel.
    int32_t tunnel_client_fd;  // reads of the client's bytes
    int32_t tunnel_server_fd;  // writes of them to the server
    buffer* tunnel_buf;        // the record's, read into and written from in turn
    int32_t tunnel_last;       // seconds of the clock of the latest byte either way
    uint8_t tunnel_client_eof; // the client ended its side: passed on once its bytes are out
};

// Graceful close after an error reply: the client's leftovers are read and discarded until it
// closes, until this deadline (seconds of the clock) or until the byte bound.
struct conn_linger {
    int32_t deadline;
    uint32_t bytes; // discarded so far
};

// The real client (realip.hpp): the PROXY header replaces client_addr for the connection;
// trusted_proxy finds the client of each request behind its peer.
struct conn_realip {
    sockaddr_area client;   // the current request's real client; family 0: the peer itself
    int32_t proxy_deadline; // seconds of the clock by which the PROXY header must be whole
};

// The request's id for the logs and X-Request-ID (tarnwall_request.cpp); the keep-alive reset
// clears it, so each request of a connection gets its own.
struct conn_log {
    char request_id[REQUESTID_MAX]; // not terminated
    uint8_t request_id_len;         // 0: none (no log directive asks for ids)
    // The access log's view of the exchange (accesslog).
    uint8_t attacked;      // an attack record was written for this request
    uint8_t logged;        // the exchange's access log line is written
    uint8_t routed;        // server_addr is the server chosen for this request
    int32_t status;        // the status of the proxy's own reply; 0: the server's, or none
    uint64_t bytes_out;    // bytes written to the client
    int64_t first_byte_us; // sockets now_us of the first reply byte from the server; 0: none
};

// The rule engine's hold of the request body (tarnwall_body.cpp, tarnwall_rules.cpp).
struct conn_rules {
    int64_t reserved;       // bytes of Config.rules_body_memory this body's block takes
    int32_t checked;        // held body bytes the native body checks have seen
    uint8_t holding;        // the body is held whole (up to the ruleset's limit) for phase 2
    uint8_t held;           // phase 2 ran: what follows streams as without rules
    uint8_t logged;         // phase 1 disrupted and only logged: phase 2 does not run
    error_reply_code reply; // the reply of a refusal other than the block reply; 0: that one
};

// A record of its own page (or pages): a kept client connection idle for a while gives its
// record's pages back to the system (conn_idle_wait), keeping only a conn_idle.
struct alignas(4096) conn {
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
    conn_phase phase;
    conn_intake intake;
    conn_upload upload;
    conn_policy policy;
    conn_upstream upstream;
    conn_relay relay;
    conn_linger linger;
    conn_realip realip;
    int64_t exchange_start_us; // sockets now_us when the request head was complete; 0: none
    conn_log log;
    conn_rules rules;
};
static_assert(std::is_trivially_copyable_v<conn>);
// conn_close clears [0, request) and [server_fd, end) with memset, and the three message
// records between them with their own clear functions, which skip the header and line tables.
// Nothing else may lie in between.
static_assert(offsetof(conn, reply) == offsetof(conn, request) + sizeof(http_request));
static_assert(offsetof(conn, parse_state) == offsetof(conn, reply) + sizeof(http_reply));
static_assert(offsetof(conn, server_fd) == offsetof(conn, parse_state) + sizeof(http_parse_state));
static_assert(offsetof(conn, phase) > offsetof(conn, server_fd) &&
              offsetof(conn, intake) > offsetof(conn, server_fd));

// The rule engine's counters; by_rule holds every rule id of the loaded program, sorted.
struct rules_rule_count {
    int64_t id;
    uint64_t blocked;
    uint64_t logged;
};
struct server_rules {
    uint64_t arena_exhausted;     // transactions that ran out of arena
    uint64_t unsupported;         // evaluations of an operator the engine does not run
    uint64_t body_memory_refused; // bodies refused with 503: rules_body_memory was taken
    uint64_t over_limit;          // bodies refused past the ruleset's limit (Reject)
    uint64_t regex_budget_spent;  // transactions whose regex budget ran out (counted as matches)
    rules_rule_count* by_rule;    // nullptr without rules
    int32_t rule_count;
};

// Why an idle pooled server connection was closed (tarnwall_pool.cpp counts each in
// tarnwall.pool.closes). None of them is a conn's end: a pooled connection belongs to no conn.
enum pool_close_reason : uint8_t {
    POOL_CLOSE_IDLE_TIMEOUT = 0,     // idle for upstream_idle_timeout seconds
    POOL_CLOSE_SERVER_CLOSED = 1,    // the web server closed or reset it while it was idle
    POOL_CLOSE_UNEXPECTED_BYTES = 2, // the web server sent bytes no request asked for
    POOL_CLOSE_FULL = 3,             // the oldest of its server's pool, over upstream_idle_max
    POOL_CLOSE_STALE = 4,            // failed the re-use test when a request took it
    POOL_CLOSE_DRAINING = 5,         // a graceful stop or a reload's handover began
};
constexpr int POOL_CLOSE_REASON_COUNT = 6;

// One idle server connection in the pool, indexed by its descriptor. A wait for readiness
// (sockets_wait_readable) watches it, with the idle time-out as its time-out; its completion
// closes it.
struct pool_idle {
    int32_t bucket; // index in upstream_pool.buckets; -1: the entry is free
    int32_t newer;  // descriptors of the neighbours in the bucket's list; 0: none
    int32_t older;
};

// The idle connections to one server: a web server (backend_id), or a direct-mode target by
// address and port (backend_id 0). The newest is taken first, the oldest closed when over max.
struct pool_bucket {
    sockaddr_area addr;
    int32_t backend_id;
    int32_t count; // 0: the bucket may be claimed by another key
    int32_t newest;
    int32_t oldest;
};

constexpr int POOL_BUCKETS = 1024; // a power of two: direct mode hashes targets into it
constexpr int POOL_PROBES = 8;     // a target with no bucket within these is not pooled

struct upstream_pool {
    pool_idle* idle;      // sockets slot_count entries, indexed by descriptor
    pool_bucket* buckets; // POOL_BUCKETS
    int32_t idle_count;   // idle connections in all buckets
    uint64_t hits;        // requests that took an idle connection
    uint64_t misses;      // requests that found none and connected
    uint64_t closes[POOL_CLOSE_REASON_COUNT];
};

// What a kept client connection keeps while it waits idle for its next request
// (tarnwall_conn.cpp): enough to rebuild its record, whose pages go back to the system once it
// has waited CONN_IDLE_COMPACT_SECONDS.
struct conn_idle {
    sockaddr_area client_addr; // the peer, or the PROXY header's client
    sockaddr_area server_addr;
    int32_t backend_id;
    int32_t deadline;  // seconds of the clock at which the idle wait ends
    uint8_t compacted; // the record's pages are given back: conns[fd] reads as zero
};

// Seconds a kept client connection waits idle with its record before the record's pages go
// back to the system (the time-outs are checked every few seconds: it may be more). A client
// that comes back sooner, as a busy one does, costs nothing for it. Over
// CONN_IDLE_BUSY_CLIENTS clients the pages go back at once.
constexpr int CONN_IDLE_COMPACT_SECONDS = 1;

struct server {
    conn* conns;     // Config.max_fds records, indexed by the client descriptor
    conn_idle* idle; // Config.max_fds entries, indexed by the client descriptor
    ::sockets* sockets;
    bufferpool pool_1024a;
    bufferpool pool_1024b;
    bufferpool pool_512;
    bufferpool pool_64;
    bufferpool pool_128;
    bufferpool pool_4096;
    bufferpool pool_16384;        // reply heads with small bodies, and bodies relayed as they come
    bufferpool pool_65536;        // bodies of large replies (not re-encoded)
    bufferpool pool_body;         // request bodies, check copies: limit + CONN_BODY_CARRY + 1
    ::accesslog* accesslog;       // nullptr without attacklog
    ::errorlog* errorlog;         // nullptr without attacklog and debuglog
    ::accesslog* exchangelog;     // the accesslog file; nullptr without it
    ::loadbalancer* loadbalancer; // nullptr without web servers
    uint64_t closes[CONN_CLOSE_REASON_COUNT]; // connections ended, by reason (conn_end)
    metrics_counters metrics;                 // what the status listener reports
    server_rules rules;
    upstream_pool pool; // idle server connections (tarnwall_pool.cpp)
    // A graceful stop or a reload's handover is under way: no connection is kept after its
    // exchange, and replies not yet begun say Connection: close.
    uint8_t draining;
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

// Connection engine. docs/engine.md is its map: the phases, the callbacks that end them and
// every way out of each.
void conn_accept_cb(int fd, const sockaddr_area* peer, void* arg) noexcept;
// The accept of a proxy_protocol listener: the connection starts in read-proxy.
void conn_accept_proxy_cb(int fd, const sockaddr_area* peer, void* arg) noexcept;
void conn_read_proxy_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
// The connection table: Config.max_fds page-aligned records, zero and not yet resident
// (nullptr when the system has no room for it).
conn* conn_table_alloc();
// The keep-alive wait of a kept connection with no byte of a next request: no buffer is held
// (the head buffer goes back to its pool), and after CONN_IDLE_COMPACT_SECONDS the record's
// pages go back as well. Completes in conn_idle_cb (phase read-head) once the client sends,
// closes or the idle time-out passes.
void conn_idle_wait(conn* c, int seconds);
void conn_idle_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
// Ends every kept connection whose record is given back and that has sent nothing (a
// graceful stop). The number ended.
int conn_idle_close_compacted();
// Kept connections whose record is given back (the status listener counts them).
int32_t conn_idle_compacted_count();
// Ends the connection for a reason: counts it, writes a debug line naming the phase, the
// reason and conn.error, and releases the record. The engine ends every connection this way.
void conn_end(conn* c, conn_close_reason reason);
// Releases everything the record holds, closes both sockets that are still set and clears the
// record. Nothing may touch the record after it (it is zero, or already another connection's).
void conn_close(conn* c);
// The close reason for an outcome that ends the connection without a reply of ours.
conn_close_reason conn_close_reason_of(const conn* c, conn_status status);
void conn_close_server(conn* c); // closes server_fd, if any, and forgets it
// The exchange's access log line, once per exchange (a no-op without accesslog or before a
// request head was complete); error: it ends without a reply of its own or the server's.
void conn_accesslog(conn* c, int error);
const char* conn_status_string(int status);
const char* conn_phase_name(conn_phase phase);
const char* conn_close_reason_name(conn_close_reason reason);
// A debug line of this connection, prefixed with its phase; nothing unless debug is on.
void conn_debug(const conn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int is_localhost(const sockaddr_area* address);
void conn_write_error_reply(conn* c, error_reply_code code);
void conn_write_error_reply_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_write_error_reply_done(conn* c, conn_status status);
// tarnwall_reply.cpp. The configured block reply (malformed: the 400) into out, with the
// request's id where the page says {request_id}; 0, or -1 when out cannot grow.
int reply_add_block(conn* c, buffer* out, bool malformed);
void conn_read_request_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_request_done(conn* c, conn_status status);
// tarnwall_policy.cpp. The path exceptions of a complete head; clears the policy record.
void conn_policy_start(conn* c);
// A path with a dot segment may reach another file than the one compared: never excepted.
bool has_dot_segment(const char* p, int32_t n);
// A check fired: writes its record, blocked, logged or excepted, and counts it. 1 when the
// request is refused, 0 when it goes on (check_action log, or an exception path).
int conn_policy_fired(conn* c, check_id id, const char* label);
// Writes the attack record of a check (id 0: the form parser's refusal) with its action, in
// the configured format, naming the real client when trusted_proxy found one.
void conn_attacklog(conn* c, const char* label, int id, attack_action action);
// Blanks (in place, before URL-decoding) the values of the fields in data[0, n) whose decoded
// names an exception arg line takes out of check id; fields end at separator ('&' for a query
// or a form, ';' for a cookie). The index + 1 of the first exception that blanked a field, or 0.
int conn_policy_blank_args(char* data, int32_t n, char separator, check_id id);
// Writes the record of a match that an exception arg line suppressed.
void conn_policy_excepted_arg(conn* c, check_id id, const char* label, int exception);
// The subject data[0, n) matched p with its excepted fields blanked (as
// conn_policy_blank_args does) and is about to be refused: each excepted field whose value
// matches alone is noted, so that the refusal record shows the exceptions that applied.
// The exception arg line that takes a multipart field named name[0, len) (as the part's
// Content-Disposition gives it, not URL-decoded) out of check id: its index + 1, or 0.
int conn_policy_field_exception(const char* name, int32_t len, check_id id);
// The exceptions that let a match through in this request, as the attack record names them.
int conn_policy_applied_list(const conn* c, attack_exception* out); // CONN_POLICY_APPLIED_MAX
void conn_policy_note_blanked(conn* c, const pattern* p, const char* data, int32_t n,
                              char separator, int32_t fields_from, check_id id);
// Reports the end of the current server connection to the load balancer, exactly once per
// loadbalancer_connect_started (failed: the connect failed). Does nothing when nothing is due.
void conn_lb_done(conn* c, int failed);

// The rule engine (tarnwall_rules.cpp). Without rules_include every call passes at once.
// Loads, finishes and compiles the rule files before the fork: -1 after the message (stderr).
// print (-t): the diagnostics and the summary go to stdout, no transaction is made.
int tarnwall_rules_load(bool print);
void tarnwall_rules_log_startup(); // the diagnostics and the summary to the error log
struct rules_program;
void tarnwall_rules_metrics_init(const rules_program* p);
void tarnwall_rules_count(int64_t rule_id, attack_action action); // by rule id; 0: no rule
// Phase 1 over the head, after the native head checks; a refusal's record is written.
conn_rules_verdict conn_rules_head(conn* c);
// Whether the body is held whole for phase 2 (a body, and SecRequestBodyAccess On).
int conn_rules_holds_body(const conn* c);
int64_t conn_rules_body_limit(); // SecRequestBodyLimit, bytes
int conn_rules_body_reject();    // SecRequestBodyLimitAction Reject
// Phase 1 again and phase 2 over body[0, length) (past the limit: its first limit bytes).
conn_rules_verdict conn_rules_body(conn* c, const char* body, int64_t length);
// A body past the limit with Reject: the record and the refusal.
conn_rules_verdict conn_rules_over_limit(conn* c);
// Takes bytes of rules_body_memory for the held body: -1 when they are not there.
int conn_rules_reserve(conn* c, int64_t bytes);
void conn_rules_release(conn* c); // gives back what the body took (conn_close, body_release)
int conn_rules_redirect(conn* c, buffer* out); // the 302 of the latest redirect verdict

// Debug builds check at each completion that the connection waits in the phase it ends.
#ifdef NDEBUG
inline void conn_expect_phase(const conn*, conn_phase)
{
}
inline void conn_expect_phase(const conn*, conn_phase, conn_phase)
{
}
#else
void conn_expect_phase(const conn* c, conn_phase phase);
void conn_expect_phase(const conn* c, conn_phase phase, conn_phase other);
#endif

// Body checks (post SQL, then upload) over the piece body->data[from, body->length), with
// body->data[0, from) as the window before it (body->data[0] is body offset base); last: the
// body ends with this piece. A form body goes through the parser (c->upload.parser): SQL
// sees its fields and framing, upload its file parts. 0 when the piece passes; -1 when a
// check fired or could not run (fail closed), or the form is malformed (record written).
int conn_check_body_piece(conn* c, const buffer* body, uint64_t base, int from, int last);
// Sets up the form parser or the raw upload check from the request's Content-Type.
void conn_check_body_start(conn* c);

// The shared pool of idle server connections (tarnwall_pool.cpp). An idle pooled connection
// is no conn: the pool owns it, and the callback of its wait for readiness closes it.
// Allocates the tables; exits with a message when the heap has no room (start-up).
void upstream_pool_init();
// Hands conn.server_fd, which the exchange left reusable, to the pool of conn.server_addr's
// server, or closes it (no pool, draining, no bucket); server_fd is 0 afterwards.
void upstream_pool_put(conn* c);
// An idle connection to this server that passes the re-use test, taken out of the pool, or
// 0 (counted as a hit or a miss).
int upstream_pool_take(int32_t backend_id, const sockaddr_area* addr);
// Closes every idle pooled connection (a graceful stop or a reload's handover).
void upstream_pool_close_all();
// Idle pooled connections to this web server; backend_id 0: all of them.
int32_t upstream_pool_idle_of(int32_t backend_id);
const char* pool_close_reason_name(pool_close_reason reason);

// Same family, port and address. Unused bytes of the 28 (sin_zero, flow info) do not count, so
// an address copied from another source never defeats the re-use of a pooled connection.
int upstream_same_addr(const sockaddr_area* a, const sockaddr_area* b);

// Upstream: routing of a request that passed its head checks, lookups, connect, request write.
void conn_route(conn* c);
void conn_dnslookup_cb(const uint8_t* address, void* arg, int failed) noexcept;
void conn_connect_to_server(conn* c);
void conn_connect_cb(int fd, void* arg, int error) noexcept;
void conn_write_request_cb(int fd, void* arg, buffer* buf, int error) noexcept;

// Request body relay and Expect: 100-continue.
// Takes over the request copy's head out (everything but the body) for a request with a
// body: the body is read, checked and sent after it (docs/engine.md, read-body).
void conn_body_start(conn* c, buffer* out);
// Reads the next body bytes from the client into c->upload.body, asking for at most the bytes
// still due; completes in conn_read_requestbody_cb. spare (may be nullptr) is released.
void conn_read_requestbody(conn* c, buffer* spare);
// Write completion of a body step, from conn_write_request_cb: 1 when the next step has
// started, 0 when the whole body is at the server (buf and the body buffers are released).
int conn_body_written(conn* c, buffer* buf);
void conn_read_requestbody_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_100continue_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_write_100continue_cb(int fd, void* arg, buffer* buf, int error) noexcept;

// Reply head and upstream outcomes.
void conn_read_reply_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_read_server_reply_done(conn* c, conn_status status);

// Reply body relay and keep-alive.
void conn_write_reply_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_read_server_body_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_write_server_body(conn* c, buffer* buf);
// A reply body buffer: 4096 bytes when re-encoding (one chunk per buffer, as the client sees
// it), 65536 for a stated length above that, else 16384, so that a large body takes a
// fraction of the reads and writes.
buffer* conn_body_buffer(const conn* c);
void conn_write_server_body_cb(int fd, void* arg, buffer* buf, int error) noexcept;
void conn_write_server_reply_done(conn* c, conn_status status);
// Whether the client connection stays open after this reply, decided once before its head is
// written (the head's Connection line says it); sets conn.relay.close_after when it does not.
int conn_reply_keepalive(conn* c);
// After a 101: starts the client-to-server direction, then relays the server's bytes (those
// that came with the head first). Falls back to the server's direction alone when the
// descriptors cannot be duplicated.
void conn_start_tunnel(conn* c);
void conn_tunnel_read_client_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void conn_tunnel_write_server_cb(int fd, void* arg, buffer* buf, int error) noexcept;
// Closes the duplicates and releases the buffer of the client-to-server direction (conn_close).
void conn_close_tunnel(conn* c);
