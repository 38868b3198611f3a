// sockets.cpp: the socket table, the operations that start work, the immediate I/O attempts,
// delivery of results, closing, and the dispatch pass that drives them all.
#include "sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "currenttime.hpp"
#include "dns.hpp"

static constexpr int DRAIN_BATCH = 2048;
static constexpr int DRAIN_BATCHES = 3;
static constexpr int DNS_BATCH = 8192;
static constexpr int ACCEPT_BUDGET_MAX = 80;
static constexpr int EPOLL_ERROR_SLEEP_MS = 10;

// Scratch of the pass; only the event-loop thread runs passes.
static intptr_t drain_batch[DRAIN_BATCH];
static dns_request* dns_batch[DNS_BATCH];

static bool ignore_errno(int code)
{
    return code == EINTR || code == EAGAIN || code == EALREADY || code == EINPROGRESS;
}

static int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

static void accept_resume(sockets* s);

static bool fd_in_table(const sockets* s, int fd)
{
    return fd >= 0 && fd < s->slot_count;
}

// Sets the interest to EPOLLIN, EPOLLOUT or 0 (empty mask), adding the descriptor back to
// the set when it was taken out. Unchanged interest costs no system call.
static void epoll_set(sockets* s, int fd, uint32_t interest)
{
    socket_slot* slot = &s->slots[fd];
    if (slot->in_epoll && slot->interest == interest)
        return;
    epoll_event ev{};
    ev.events = interest != 0 ? interest | EPOLLERR | EPOLLHUP : 0;
    ev.data.fd = fd;
    int ctl = slot->in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(s->epoll_fd, ctl, fd, &ev) == 0) {
        slot->in_epoll = 1;
        slot->interest = interest;
    }
}

// ERR and HUP are reported even with an empty mask, so only removal silences a descriptor.
static void epoll_drop(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    if (!slot->in_epoll)
        return;
    epoll_event ev{};
    epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, fd, &ev);
    slot->in_epoll = 0;
    slot->interest = 0;
}

// A descriptor joins the epoll set when an operation first has to wait for it (epoll_set):
// one whose reads and writes complete at once costs no epoll_ctl at all.
static void set_registered(sockets* s, int fd)
{
    s->slots[fd].registered = 1;
    if (fd > s->max_fd)
        s->max_fd = fd;
}

static void socket_added(sockets* s, int fd, bool incoming)
{
    socket_slot* slot = &s->slots[fd];
    if (incoming && !slot->incoming)
        s->incoming_count++;
    else if (!incoming && slot->incoming)
        s->incoming_count--;
    slot->incoming = incoming ? 1 : 0;
    slot->side = incoming ? SOCKETS_SIDE_CLIENT : SOCKETS_SIDE_SERVER;
}

static void defer(sockets* s, int fd)
{
    queue_add_fast(&s->deferred, fd);
}

static void clear_event(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    uint8_t registered = slot->registered;
    uint8_t incoming = slot->incoming;
    uint8_t in_epoll = slot->in_epoll;
    uint32_t interest = slot->interest;
    int32_t partner = slot->partner;
    uint8_t side = slot->side;
    *slot = socket_slot{};
    slot->partner = partner;
    slot->side = side;
    slot->registered = registered;
    slot->incoming = incoming;
    slot->in_epoll = in_epoll;
    slot->interest = interest;
    // The interest stays armed: the next operation mostly wants the same one again, and a
    // readiness report that comes while no operation is pending disarms it then (readiness).
}

static void do_read(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    if (slot->wait_only) {
        // Reached only after readiness (sockets_wait_readable parks first): that is the result.
        slot->error = 0;
        slot->eof = 0;
        slot->status = STATUS_DONE;
        defer(s, fd);
        return;
    }
    buffer* b = slot->buf;
    if (b == nullptr || b->length >= b->capacity) {
        // A receive of 0 bytes would read as end of stream; the caller must leave room.
        slot->error = EINVAL;
        slot->eof = 0;
        slot->status = STATUS_DONE;
        defer(s, fd);
        return;
    }
    int start = b->length;
    int err = 0;
    // One receive: it either fills the buffer or empties the socket, and a second one would
    // only meet EAGAIN; level-triggered readiness reports whatever arrives later.
    ssize_t n = recv(fd, b->data + b->length, static_cast<size_t>(b->capacity - b->length), 0);
    if (n > 0) {
        b->length += static_cast<int32_t>(n);
        s->bytes_in[slot->side] += static_cast<uint64_t>(n);
    } else if (n == -1)
        err = errno;
    slot->eof = n == 0 ? 1 : 0;
    slot->error = ignore_errno(err) ? 0 : err;
    if (b->length == start && slot->error == 0 && !slot->eof) {
        slot->status = STATUS_RECHECK;
        epoll_set(s, fd, EPOLLIN);
    } else {
        slot->status = STATUS_DONE;
    }
    if (b->length < b->capacity)
        b->data[b->length] = 0;
    defer(s, fd);
}

static void do_write(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    buffer* b = slot->buf;
    int32_t length = b != nullptr ? b->length : 0;
    slot->error = 0;
    slot->status = STATUS_DONE;
    while (slot->write_pos < length) {
        ssize_t n =
            send(fd, b->data + slot->write_pos, static_cast<size_t>(length - slot->write_pos),
                 MSG_NOSIGNAL | (slot->more ? MSG_MORE : 0));
        if (n > 0) {
            slot->write_pos += static_cast<int32_t>(n);
            s->bytes_out[slot->side] += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            slot->error = EPIPE;
            break;
        }
        int err = errno;
        if (ignore_errno(err)) {
            slot->status = STATUS_RECHECK;
            epoll_set(s, fd, EPOLLOUT);
        } else {
            slot->error = err;
        }
        break;
    }
    defer(s, fd);
}

static void do_connect(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    int pending = 0;
    socklen_t len = sizeof(pending);
    int rc;
    do {
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        slot->error = EINVAL;
        slot->status = STATUS_DONE;
    } else if (ignore_errno(pending)) {
        slot->error = 0;
        slot->status = STATUS_RECHECK;
        epoll_set(s, fd, EPOLLOUT);
    } else {
        slot->error = pending;
        slot->status = STATUS_DONE;
    }
    defer(s, fd);
}

static void do_read_callback(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    sockets_read_cb cb = slot->read_cb;
    void* arg = slot->arg;
    buffer* b = slot->buf;
    int error = slot->error;
    int eof = slot->eof;
    clear_event(s, fd);
    cb(fd, arg, b, error, eof);
}

static void do_write_callback(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    sockets_write_cb cb = slot->write_cb;
    void* arg = slot->arg;
    buffer* b = slot->buf;
    int error = slot->error;
    clear_event(s, fd);
    cb(fd, arg, b, error);
}

static void do_connect_callback(sockets* s, int fd)
{
    socket_slot* slot = &s->slots[fd];
    sockets_connect_cb cb = slot->connect_cb;
    void* arg = slot->arg;
    int error = slot->error;
    clear_event(s, fd);
    cb(fd, arg, error);
}

static void deliver(sockets* s, int fd)
{
    switch (static_cast<socket_op>(s->slots[fd].op)) {
    case OP_READ:
        return do_read_callback(s, fd);
    case OP_WRITE:
        return do_write_callback(s, fd);
    case OP_CONNECT:
        return do_connect_callback(s, fd);
    case OP_NONE:
    case OP_LISTEN:
        return;
    }
}

static void retry(sockets* s, int fd)
{
    switch (static_cast<socket_op>(s->slots[fd].op)) {
    case OP_READ:
        return do_read(s, fd);
    case OP_WRITE:
        return do_write(s, fd);
    case OP_CONNECT:
        return do_connect(s, fd);
    case OP_NONE:
    case OP_LISTEN:
        return;
    }
}

int sockets_init(sockets* s)
{
    *s = sockets{};
    s->epoll_fd = -1;
    int count = Config.max_fds + 10;
    if (Config.max_fds <= 0)
        return -1;
    s->slots = static_cast<socket_slot*>(std::calloc(count, sizeof(socket_slot)));
    s->events = static_cast<epoll_event*>(std::calloc(count, sizeof(epoll_event)));
    if (s->slots == nullptr || s->events == nullptr) {
        std::free(s->slots);
        std::free(s->events);
        s->slots = nullptr;
        s->events = nullptr;
        return -1;
    }
    s->epoll_fd = epoll_create1(EPOLL_CLOEXEC); // a reload's new process inherits nothing of ours
    if (s->epoll_fd == -1) {
        std::free(s->slots);
        std::free(s->events);
        s->slots = nullptr;
        s->events = nullptr;
        return -1;
    }
    s->slot_count = count;
    s->fd_limit = Config.max_fds;
    s->incoming_count = 0;
    s->now = static_cast<int32_t>(time(nullptr));
    s->last_scan = s->now;
    queue_init(&s->deferred, Config.max_fds);
    s->max_incoming = (Config.max_fds - 5 - Config.listen_count - Config.webserver_count) / 2;
    if (Config.webserver_count == 0) {
        s->dns = static_cast<dns*>(std::calloc(1, sizeof(dns)));
        if (s->dns == nullptr ||
            dns_init(s->dns, Config.enable_dns_caching ? 10000 : 0, Config.dns_expires) == -1)
            return -1;
    }
    return 0;
}

int sockets_new(sockets* s, int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    if (fd >= s->fd_limit) {
        // The tables are indexed by descriptor; this one has no slot.
        close(fd);
        errno = EMFILE;
        return -1;
    }
    set_registered(s, fd);
    return fd;
}

void sockets_listen(sockets* s, int fd, sockets_accept_cb cb, void* arg)
{
    if (!fd_in_table(s, fd))
        return;
    socket_slot* slot = &s->slots[fd];
    slot->op = OP_LISTEN;
    slot->accept_cb = cb;
    slot->arg = arg;
    slot->deadline = 0;
    bool known = false;
    for (int i = 0; i < s->listener_count; i++)
        known = known || s->listeners[i] == fd;
    if (!known && s->listener_count < SOCKETS_MAX_LISTENERS)
        s->listeners[s->listener_count++] = fd;
    if (s->accept_paused == ACCEPT_OPEN)
        epoll_set(s, fd, EPOLLIN);
    else
        epoll_drop(s, fd);
}

void sockets_detach_incoming(sockets* s, int fd)
{
    if (!fd_in_table(s, fd))
        return;
    bool was_incoming = s->slots[fd].incoming != 0;
    socket_added(s, fd, false);
    s->slots[fd].side = SOCKETS_SIDE_OTHER;
    // The accept that counted it may have paused the listeners at max_incoming.
    if (was_incoming && s->accept_paused == ACCEPT_PAUSED_FULL)
        accept_resume(s);
}

int sockets_adopt(sockets* s, int fd)
{
    if (fd < 0 || fd >= s->fd_limit || s->slots[fd].registered) {
        errno = EBADF;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) == -1)
        return -1;
    set_registered(s, fd);
    return 0;
}

void sockets_unlisten(sockets* s)
{
    while (s->listener_count > 0) {
        int fd = s->listeners[--s->listener_count];
        // Another process holds the same socket, so close alone would leave it in our epoll
        // set, reporting connections we may no longer take; and shutdown would end its
        // listening for both processes.
        epoll_drop(s, fd);
        s->slots[fd] = socket_slot{};
        close(fd);
    }
    if (s->max_fd > 0) {
        while (s->max_fd > 0 && !s->slots[s->max_fd].registered)
            s->max_fd--;
    }
}

// The slot of a read into buf (or of a wait for readiness alone) that ends in cb, or at the
// deadline.
static socket_slot* arm_read(sockets* s, int fd, buffer* buf, bool wait_only, int seconds,
                             sockets_read_cb cb, void* arg)
{
    socket_slot* slot = &s->slots[fd];
    slot->op = OP_READ;
    slot->wait_only = wait_only ? 1 : 0;
    slot->ready = 0;
    slot->eof = 0;
    slot->read_cb = cb;
    slot->arg = arg;
    slot->buf = buf;
    slot->deadline = s->now + seconds;
    return slot;
}

void sockets_read_timeout(sockets* s, int fd, buffer* buf, int seconds, sockets_read_cb cb,
                          void* arg)
{
    if (!fd_in_table(s, fd))
        return;
    arm_read(s, fd, buf, false, seconds, cb, arg)->status = STATUS_NONE;
    do_read(s, fd);
}

// A read that waits for readiness before its first receive (buf nullptr: readiness alone).
static void park_read(sockets* s, int fd, buffer* buf, int seconds, sockets_read_cb cb, void* arg)
{
    arm_read(s, fd, buf, buf == nullptr, seconds, cb, arg)->status = STATUS_PARKED;
    epoll_set(s, fd, EPOLLIN);
}

void sockets_wait_readable(sockets* s, int fd, int seconds, sockets_read_cb cb, void* arg)
{
    if (!fd_in_table(s, fd))
        return;
    // Level-triggered: bytes already there report at the next wait, so it parks at once and
    // costs no pass of the drain; the time-out scan ends it as a parked read.
    park_read(s, fd, nullptr, seconds, cb, arg);
}

void sockets_read(sockets* s, int fd, buffer* buf, sockets_read_cb cb, void* arg)
{
    sockets_read_timeout(s, fd, buf, SOCKETS_READ_SECONDS, cb, arg);
}

void sockets_read_when_ready(sockets* s, int fd, buffer* buf, sockets_read_cb cb, void* arg)
{
    if (!fd_in_table(s, fd))
        return;
    if (buf == nullptr || buf->length >= buf->capacity)
        return sockets_read(s, fd, buf, cb, arg); // the error comes from the next drain
    // Parked as sockets_wait_readable parks: level-triggered readiness that is already there
    // reports at the next wait, and the interest is mostly EPOLLIN already (no epoll_ctl).
    park_read(s, fd, buf, SOCKETS_READ_SECONDS, cb, arg);
}

static void start_write(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg,
                        uint8_t more)
{
    if (!fd_in_table(s, fd))
        return;
    socket_slot* slot = &s->slots[fd];
    slot->more = more;
    slot->op = OP_WRITE;
    slot->status = STATUS_NONE;
    slot->ready = 0;
    slot->write_pos = 0;
    slot->write_cb = cb;
    slot->arg = arg;
    slot->buf = buf;
    int32_t length = buf != nullptr ? buf->length : 0;
    slot->deadline = get_current_time() + SOCKETS_WRITE_SECONDS +
                     static_cast<int32_t>((int64_t{length} * SOCKETS_WRITE_SECONDS_PER_KIB) / 1024);
    do_write(s, fd);
}

void sockets_write(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg)
{
    start_write(s, fd, buf, cb, arg, 0);
}

void sockets_write_more(sockets* s, int fd, buffer* buf, sockets_write_cb cb, void* arg)
{
    start_write(s, fd, buf, cb, arg, 1);
}

void sockets_push(sockets* s, int fd)
{
    if (!fd_in_table(s, fd) || !s->slots[fd].registered)
        return;
    // Turning TCP_NODELAY on (again) sends the frames held back; every socket of ours that
    // carries such writes has it on already, so nothing else changes.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int sockets_waiting(const sockets* s, int fd)
{
    if (!fd_in_table(s, fd))
        return 0;
    const socket_slot* slot = &s->slots[fd];
    return slot->op != OP_NONE && (slot->status == STATUS_RECHECK || slot->status == STATUS_PARKED);
}

void sockets_connect(sockets* s, int fd, const sockaddr_area* address, sockets_connect_cb cb,
                     void* arg)
{
    // With several web servers a slow connect is better retried on another one.
    sockets_connect_timeout(s, fd, address,
                            Config.webserver_count > 1 ? SOCKETS_CONNECT_SECONDS_MANY
                                                       : SOCKETS_CONNECT_SECONDS_ONE,
                            cb, arg);
}

void sockets_connect_timeout(sockets* s, int fd, const sockaddr_area* address, int seconds,
                             sockets_connect_cb cb, void* arg)
{
    if (!fd_in_table(s, fd))
        return;
    socket_added(s, fd, false);
    socket_slot* slot = &s->slots[fd];
    slot->op = OP_CONNECT;
    slot->status = STATUS_NONE;
    slot->ready = 0;
    slot->connect_cb = cb;
    slot->arg = arg;
    std::memcpy(&slot->address, address, sizeof(sockaddr_area));
    slot->deadline = get_current_time() + seconds;
    socklen_t len = slot->address.sa.sa_family == AF_INET6 ? 28 : 16;
    int rc;
    int err = 0;
    do {
        errno = 0;
        rc = connect(fd, &slot->address.sa, len);
        err = rc == -1 ? errno : 0;
    } while (rc == -1 && err == EINTR);
    if (rc == 0 || err == EISCONN) {
        slot->error = 0;
        slot->status = STATUS_DONE;
    } else if (ignore_errno(err)) {
        slot->error = 0;
        slot->status = STATUS_RECHECK;
        epoll_set(s, fd, EPOLLOUT);
    } else {
        slot->error = err;
        slot->status = STATUS_DONE;
    }
    defer(s, fd);
}

static void accept_resume(sockets* s)
{
    s->accept_paused = ACCEPT_OPEN;
    for (int i = 0; i < s->listener_count; i++) {
        int fd = s->listeners[i];
        if (s->slots[fd].op == OP_LISTEN)
            epoll_set(s, fd, EPOLLIN);
    }
}

static void accept_pause(sockets* s, sockets_accept_pause why)
{
    s->accept_paused = why;
    if (why == ACCEPT_PAUSED_NOFDS)
        s->accept_resume_ms = monotonic_ms() + SOCKETS_ACCEPT_PAUSE_MS;
    for (int i = 0; i < s->listener_count; i++) {
        int fd = s->listeners[i];
        if (s->slots[fd].op == OP_LISTEN)
            epoll_drop(s, fd);
    }
}

void sockets_close(sockets* s, int fd)
{
    if (fd < 0)
        return;
    if (!fd_in_table(s, fd)) {
        close(fd);
        return;
    }
    socket_slot* slot = &s->slots[fd];
    // Closing the descriptor takes it out of the epoll set (no other process or descriptor
    // shares the socket), which spares the epoll_ctl. A socket that its partner descriptor
    // still holds would stay in the set under this one's number, which may be handed out
    // again; and it is not shut down, nor its bytes drained, while the partner uses it.
    int32_t partner = slot->partner;
    if (partner != 0) {
        epoll_drop(s, fd);
        s->slots[partner].partner = 0;
    } else {
        shutdown(fd, SHUT_WR);
    }
    bool was_incoming = slot->incoming != 0;
    if (was_incoming)
        s->incoming_count--;
    if (slot->op == OP_LISTEN) {
        for (int i = 0; i < s->listener_count; i++) {
            if (s->listeners[i] == fd) {
                s->listeners[i] = s->listeners[--s->listener_count];
                break;
            }
        }
    }
    *slot = socket_slot{};
    if (fd == s->max_fd && fd > 0) {
        while (s->max_fd > 0 && !s->slots[s->max_fd].registered)
            s->max_fd--;
    }
    char drain[1024];
    if (partner == 0)
        (void)recv(fd, drain, sizeof(drain), MSG_DONTWAIT);
    close(fd);
    if (was_incoming && s->accept_paused != ACCEPT_OPEN)
        accept_resume(s);
}

int sockets_cancel(sockets* s, int fd, buffer** buf)
{
    *buf = nullptr;
    if (!fd_in_table(s, fd))
        return 0;
    socket_slot* slot = &s->slots[fd];
    *buf = slot->buf;
    // A readiness report that came while the operation was queued may mean bytes or a close:
    // not counted as waiting, so the caller never takes a socket that has news.
    int waiting = slot->op != OP_NONE && slot->status != STATUS_DONE && !slot->ready;
    // The descriptor may still sit in the deferred queue: with no operation the drain skips it.
    clear_event(s, fd);
    return waiting;
}

int sockets_dup(sockets* s, int fd)
{
    if (!fd_in_table(s, fd) || !s->slots[fd].registered || s->slots[fd].partner != 0)
        return -1;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy == -1)
        return -1;
    if (copy >= s->fd_limit) {
        close(copy);
        errno = EMFILE;
        return -1;
    }
    set_registered(s, copy);
    s->slots[copy].partner = fd;
    s->slots[fd].partner = copy;
    return copy;
}

void sockets_dnslookup(sockets* s, const char* name, int length, sockets_dns_cb cb, void* arg)
{
    if (s->dns == nullptr)
        return;
    dns_request* r = dns_alloc_request(s->dns);
    if (r == nullptr)
        return;
    *r = dns_request{};
    r->callback = cb;
    r->arg = arg;
    if (length < 0 || length > 63) {
        // A cut name would send the request to a host the client never named.
        r->failed = 1;
        queue_add(&s->dns->results, reinterpret_cast<intptr_t>(r));
        return;
    }
    std::memcpy(r->name, name, static_cast<size_t>(length));
    r->name[length] = 0;
    r->name_len = static_cast<int8_t>(length);
    dns_lookup(s->dns, r);
}

const char* sockets_to_string(const sockaddr_area* address)
{
    static char text[64];
    if (address->sa.sa_family == AF_INET6) {
        char scratch[50];
        if (inet_ntop(AF_INET6, &address->in6.sin6_addr, scratch, sizeof(scratch)) == nullptr)
            scratch[0] = 0;
        std::snprintf(text, sizeof(text), "%s:%u", scratch, ntohs(address->in6.sin6_port));
    } else {
        const auto* b = reinterpret_cast<const uint8_t*>(&address->in.sin_addr.s_addr);
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3],
                      ntohs(address->in.sin_port));
    }
    return text;
}

// The dispatch pass.

static void deliver_lookups(sockets* s)
{
    int n = dns_getresults(s->dns, dns_batch, DNS_BATCH);
    for (int i = 0; i < n; i++) {
        dns_request* r = dns_batch[i];
        uint8_t address[4];
        std::memcpy(address, r->address, sizeof(address));
        sockets_dns_cb cb = r->callback;
        void* arg = r->arg;
        int failed = r->failed;
        dns_free_request(s->dns, r);
        cb(address, arg, failed);
    }
}

static void drain(sockets* s)
{
    for (int batch = 0; batch < DRAIN_BATCHES && s->deferred.length > 0; batch++) {
        int32_t clock = get_current_time();
        int n = queue_remove_many(&s->deferred, drain_batch, DRAIN_BATCH);
        for (int i = 0; i < n; i++) {
            int fd = static_cast<int>(drain_batch[i]);
            socket_slot* slot = &s->slots[fd];
            if (slot->op == OP_NONE || slot->op == OP_LISTEN)
                continue;
            if (slot->status == STATUS_DONE) {
                deliver(s, fd);
            } else if (slot->status == STATUS_RECHECK) {
                if (slot->deadline > 0 && clock > slot->deadline) {
                    slot->error = ETIMEDOUT;
                    slot->status = STATUS_DONE;
                    deliver(s, fd);
                } else if (slot->ready) {
                    slot->ready = 0;
                    retry(s, fd);
                } else {
                    slot->status = STATUS_PARKED;
                }
            }
        }
    }
}

static void accept_loop(sockets* s, int listen_fd)
{
    int budget = s->max_incoming - s->incoming_count;
    if (budget > ACCEPT_BUDGET_MAX)
        budget = ACCEPT_BUDGET_MAX;
    if (budget <= 0)
        return accept_pause(s, ACCEPT_PAUSED_FULL);
    int spent = 0;
    while (spent < budget && s->slots[listen_fd].op == OP_LISTEN) {
        sockaddr_area peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(listen_fd, &peer.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        spent++;
        if (fd == -1) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EMFILE || err == ENFILE)
                accept_pause(s, ACCEPT_PAUSED_NOFDS);
            return;
        }
        if (fd >= s->fd_limit) {
            // No slot for it; more would come just as high until descriptors are freed.
            close(fd);
            return accept_pause(s, ACCEPT_PAUSED_NOFDS);
        }
        set_registered(s, fd);
        socket_added(s, fd, true);
        socket_slot* listener = &s->slots[listen_fd];
        listener->accept_cb(fd, &peer, listener->arg);
    }
}

static void readiness(sockets* s, const epoll_event* ev)
{
    int fd = ev->data.fd;
    if (!fd_in_table(s, fd))
        return;
    socket_slot* slot = &s->slots[fd];
    uint32_t mask = ev->events;
    bool in = mask & (EPOLLIN | EPOLLERR | EPOLLHUP);
    bool out = mask & (EPOLLOUT | EPOLLERR | EPOLLHUP);
    if (!slot->registered)
        return;
    bool parked = slot->status == STATUS_PARKED;
    switch (static_cast<socket_op>(slot->op)) {
    case OP_NONE:
        // Level-triggered ERR/HUP keep coming even with an empty mask: leave the set until
        // the next operation adds the descriptor back.
        if (mask & (EPOLLERR | EPOLLHUP))
            epoll_drop(s, fd);
        else
            epoll_set(s, fd, 0);
        return;
    case OP_LISTEN:
        if (in)
            accept_loop(s, fd);
        return;
    case OP_READ:
        if (!in)
            return;
        if (parked)
            do_read(s, fd);
        else
            slot->ready = 1;
        return;
    case OP_WRITE:
    case OP_CONNECT:
        if (out && parked)
            retry(s, fd);
        else
            slot->ready = 1;
        return;
    }
}

static void timeout_scan(sockets* s)
{
    s->last_scan = s->now;
    s->now_us = monotonic_us();
    int32_t clock = get_current_time();
    int last = s->max_fd;
    for (int fd = 3; fd <= last; fd++) {
        socket_slot* slot = &s->slots[fd];
        if (!slot->registered || slot->op == OP_NONE || slot->op == OP_LISTEN ||
            slot->status != STATUS_PARKED || slot->deadline <= 0 || clock <= slot->deadline)
            continue;
        slot->error = ETIMEDOUT;
        slot->status = STATUS_DONE;
        deliver(s, fd);
    }
}

void sockets_checkevents(sockets* s, int timeout_ms)
{
    s->now = static_cast<int32_t>(time(nullptr));
    s->now_us = monotonic_us();
    if (Config.webserver_count == 0 && s->dns != nullptr)
        deliver_lookups(s);
    drain(s);

    // Work left in the deferred queue is never kept waiting: whatever the number of clients,
    // the wait only collects the readiness that is already there.
    int wait_ms = timeout_ms;
    if (s->deferred.length > 0)
        wait_ms = 0;
    // Answers of the resolver threads come through a queue, not through epoll.
    else if (s->dns != nullptr && wait_ms > 1 && dns_outstanding(s->dns) > 0)
        wait_ms = 1;
    if (s->accept_paused == ACCEPT_PAUSED_NOFDS) {
        int64_t left = s->accept_resume_ms - monotonic_ms();
        if (left <= 0) {
            accept_resume(s);
        } else if (wait_ms < 0 || wait_ms > left) {
            wait_ms = static_cast<int>(left);
        }
    }

    s->now = static_cast<int32_t>(time(nullptr));
    int n = epoll_wait(s->epoll_fd, s->events, s->fd_limit, wait_ms);
    if (n == -1 && errno != EINTR) {
        s->epoll_errors++;
        s->last_epoll_errno = errno;
        // A persistent failure must not spin the loop.
        timespec pause{0, EPOLL_ERROR_SLEEP_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < n; i++)
        readiness(s, &s->events[i]);

    if (s->now - s->last_scan > 3)
        timeout_scan(s);
}
