// sockets.hpp: the socket engine. Level-triggered epoll, one operation per descriptor, and
// completion callbacks. A callback never runs inside the call that started its operation:
// every completion is delivered from sockets_checkevents.
#pragma once
#include <sys/epoll.h>

#include <cstdint>

#include "buffer.hpp"
#include "conf.hpp"
#include "queue.hpp"

struct dns;

enum socket_op : uint8_t { OP_NONE = 0, OP_READ = 1, OP_WRITE = 2, OP_CONNECT = 3, OP_LISTEN = 4 };
enum socket_status : uint8_t {
    STATUS_NONE = 0,
    STATUS_DONE = 1,    // finished; callback due; in deferred
    STATUS_RECHECK = 2, // would block; interest armed; in deferred
    STATUS_PARKED = 3,  // waits for readiness; not in deferred
};

// Why the listeners are out of the epoll set (a level-triggered listener that may not accept
// would wake every wait).
enum sockets_accept_pause : uint8_t {
    ACCEPT_OPEN = 0,
    ACCEPT_PAUSED_FULL = 1,  // max_incoming reached: back when a client connection closes
    ACCEPT_PAUSED_NOFDS = 2, // EMFILE, ENFILE or a descriptor past the tables: back when a
                             // client connection closes or accept_resume_ms has passed
};

// Which byte counters a descriptor's traffic goes to.
enum sockets_side : uint8_t {
    SOCKETS_SIDE_SERVER = 0, // made by sockets_new: web servers, direct-mode targets, probes
    SOCKETS_SIDE_CLIENT = 1, // accepted from a listener
    SOCKETS_SIDE_OTHER = 2,  // accepted, then taken out of the clients (sockets_detach_incoming)
};
constexpr int SOCKETS_SIDE_COUNT = 3;

constexpr int SOCKETS_MAX_LISTENERS = 32;
constexpr int SOCKETS_ACCEPT_PAUSE_MS = 100;
// Time-outs in seconds of the cached clock.
constexpr int SOCKETS_READ_SECONDS = 40;          // sockets_read
constexpr int SOCKETS_WRITE_SECONDS = 10;         // a write, plus the allowance per KiB below
constexpr int SOCKETS_WRITE_SECONDS_PER_KIB = 12; // of the buffer written
constexpr int SOCKETS_CONNECT_SECONDS_ONE = 80;   // a connect, with one web server or none
constexpr int SOCKETS_CONNECT_SECONDS_MANY = 10;  // a connect, with several web servers

// error is 0 or an errno value (110 for a time-out), never EINTR, EAGAIN, EALREADY or
// EINPROGRESS. A read callback may get new bytes together with an error or eof.
using sockets_read_cb = void (*)(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
using sockets_write_cb = void (*)(int fd, void* arg, buffer* buf, int error) noexcept;
using sockets_connect_cb = void (*)(int fd, void* arg, int error) noexcept;
using sockets_accept_cb = void (*)(int fd, const sockaddr_area* peer, void* arg) noexcept;
// address: 4 bytes of IPv4 in network order; failed 1 when the lookup failed.
using sockets_dns_cb = void (*)(const uint8_t* address, void* arg, int failed) noexcept;

struct socket_slot {
    uint8_t op;
    uint8_t status;
    uint8_t ready; // readiness arrived while the operation was still queued
    uint8_t eof;
    buffer* buf;
    sockaddr_area address; // connect: the remote address
    sockets_read_cb read_cb;
    sockets_connect_cb connect_cb;
    sockets_write_cb write_cb;
    sockets_accept_cb accept_cb;
    void* arg;
    int32_t deadline; // seconds of the clock; 0 means never
    int32_t error;
    int32_t write_pos;
    uint8_t registered;
    uint8_t incoming;  // an accepted client connection, counted in incoming_count
    uint8_t in_epoll;  // in the epoll set; an idle descriptor reporting ERR/HUP is taken out
    uint32_t interest; // EPOLLIN or EPOLLOUT as last set while in_epoll; 0 for the empty mask
    uint8_t more;      // write: more bytes follow soon; the kernel may hold a part segment
    int32_t partner;   // the other open descriptor of the same socket (sockets_dup); 0: none
    uint8_t side;      // sockets_side
    uint8_t wait_only; // a read with no buffer: completes on readiness, reads nothing
};

struct sockets {
    socket_slot* slots; // slot_count entries (Config.max_fds + 10), indexed by descriptor
    int32_t incoming_count;
    int32_t max_incoming;
    int epoll_fd;
    epoll_event* events; // slot_count entries
    int32_t max_fd;
    queue deferred; // descriptors to look at again in the next drain
    int32_t now;    // time() at the start of a pass and before its wait
    int32_t last_scan;
    ::dns* dns;            // only in direct mode (no web servers)
    int32_t slot_count;    // Config.max_fds + 10 at sockets_init
    int32_t fd_limit;      // Config.max_fds at sockets_init: higher descriptors are closed at once
    uint32_t epoll_errors; // epoll_wait failures other than EINTR; the main loop reports them
    int32_t last_epoll_errno; // errno of the latest of them
    uint8_t accept_paused;    // sockets_accept_pause
    int64_t accept_resume_ms; // CLOCK_MONOTONIC ms at which ACCEPT_PAUSED_NOFDS ends
    int32_t listeners[SOCKETS_MAX_LISTENERS];
    int32_t listener_count;
    uint64_t bytes_in[SOCKETS_SIDE_COUNT];  // received, by the descriptor's side
    uint64_t bytes_out[SOCKETS_SIDE_COUNT]; // sent, by the descriptor's side
    // CLOCK_MONOTONIC microseconds at the start of a pass, before its callbacks run, read anew
    // before the time-out scan delivers: the time stamp of what the callbacks report.
    int64_t now_us;
};

int sockets_init(sockets* s);            // -1 when the tables, epoll or the resolver cannot be had
int sockets_new(sockets* s, int family); // new registered descriptor, or -1
void sockets_listen(sockets* s, int fd, sockets_accept_cb cb, void* arg);
// An accepted descriptor that is no client of the proxy (the status listener's): it counts
// neither among the incoming connections (max_incoming, draining) nor in the client bytes.
void sockets_detach_incoming(sockets* s, int fd);
// Registers a descriptor this process did not make with sockets_new (a listening socket
// handed over at a reload): non-blocking and close-on-exec from here on. -1 when it lies
// past the tables or is registered already.
int sockets_adopt(sockets* s, int fd);
// Takes every listener out of the epoll set and closes it, without shutdown: a socket that
// another process shares goes on listening there. Accepted connections are untouched.
void sockets_unlisten(sockets* s);
// SOCKETS_READ_SECONDS
void sockets_read(sockets* s, int fd, buffer* buf, sockets_read_cb cb, void* arg);
// A buffer with no free room (or none) is a caller error: delivered as error 22 (EINVAL).
void sockets_read_timeout(sockets* s, int fd, buffer* buf, int seconds, sockets_read_cb cb,
                          void* arg);
// Waits until fd is readable (bytes, an end of stream or an error are there), without a
// buffer: the read callback gets buf nullptr, error 0 (110 at the time-out) and eof 0, and the
// caller reads what came with a read of its own. Spares an idle connection its buffer.
void sockets_wait_readable(sockets* s, int fd, int seconds, sockets_read_cb cb, void* arg);
// As sockets_read, for bytes that cannot have come yet (the answer to a request just sent):
// the first receive waits for readiness, instead of meeting EAGAIN at once.
void sockets_read_when_ready(sockets* s, int fd, buffer* buf, sockets_read_cb cb, void* arg);
void sockets_write(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg);
// As sockets_write, for a piece that more pieces follow at once: the kernel may hold back a
// partly filled segment until the next write, which saves segments and wake-ups on the peer.
// The caller ends every run of these with a plain sockets_write or, when the next piece is
// not at hand, with sockets_push.
void sockets_write_more(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg);
// Sends whatever a sockets_write_more left held back.
void sockets_push(sockets* s, int fd);
// 1 while the descriptor's operation waits for readiness (neither finished nor idle).
int sockets_waiting(const sockets* s, int fd);
void sockets_connect(sockets* s, int fd, const sockaddr_area* address, sockets_connect_cb cb,
                     void* arg);
// As sockets_connect, with a time-out of its own in seconds (a health probe's).
void sockets_connect_timeout(sockets* s, int fd, const sockaddr_area* address, int seconds,
                             sockets_connect_cb cb, void* arg);
void sockets_close(sockets* s, int fd);
// Withdraws the operation of fd without its callback; the descriptor stays open and in the
// epoll set. 1 when it was still waiting (a read that has read nothing), 0 when its result
// was already due (bytes, end of stream, an error, a time-out), which the caller discards.
// *buf receives the operation's buffer (nullptr when there was none).
int sockets_cancel(sockets* s, int fd, buffer** buf);
// A second descriptor for the socket fd, with a slot of its own, so that a read and a write
// can be under way on one socket at once (one on each descriptor). Both are closed with
// sockets_close: the first of them quietly, the second as any socket. -1 when fd has a
// partner already or no descriptor (or none within the tables) can be had.
int sockets_dup(sockets* s, int fd);
// Names over 63 bytes fail (failed = 1) from a later pass rather than resolve a cut name.
void sockets_dnslookup(sockets* s, const char* name, int length, sockets_dns_cb cb, void* arg);
const char* sockets_to_string(const sockaddr_area* address); // static text, overwritten per call
void sockets_checkevents(sockets* s, int timeout_ms);
