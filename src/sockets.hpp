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
    uint8_t incoming; // an accepted client connection, counted in incoming_count
};

struct sockets {
    socket_slot* slots; // Config.max_fds + 10, indexed by descriptor
    int32_t incoming_count;
    int32_t max_incoming;
    int epoll_fd;
    epoll_event* events;
    int32_t max_fd;
    queue deferred; // descriptors to look at again in the next drain
    int32_t now;    // time() at the start of a pass and before its wait
    int32_t last_scan;
    ::dns* dns; // only in direct mode (no web servers)
};

int sockets_init(sockets* s); // -1 when the tables or epoll cannot be had
int sockets_new(sockets* s, int family); // new registered descriptor, or -1
void sockets_listen(sockets* s, int fd, sockets_accept_cb cb, void* arg);
void sockets_read(sockets* s, int fd, buffer* buf, sockets_read_cb cb, void* arg); // 40 s
void sockets_read_timeout(sockets* s, int fd, buffer* buf, int seconds, sockets_read_cb cb,
                          void* arg);
void sockets_write(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg);
void sockets_connect(sockets* s, int fd, const sockaddr_area* address, sockets_connect_cb cb,
                     void* arg);
void sockets_close(sockets* s, int fd);
void sockets_dnslookup(sockets* s, const char* name, int length, sockets_dns_cb cb, void* arg);
const char* sockets_to_string(const sockaddr_area* address); // static text, overwritten per call
void sockets_checkevents(sockets* s, int timeout_ms);
