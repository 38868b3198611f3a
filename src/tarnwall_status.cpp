// tarnwall_status.cpp: the status listener. Its connections are no conn records of the proxy
// and never reach a web server: one request head is read into a pooled 1 KiB buffer within
// STATUS_READ_SECONDS, the reply is written from a pooled 4 KiB buffer, formatted a piece at a
// time from a snapshot taken when the head came, and the connection is closed after it.
// Only a peer in status_allow (loopback without it) is answered; any other gets the 403. The
// peer is the accepted socket's: no PROXY header and no X-Forwarded-For is read here.
#include <cstring>

#include "currenttime.hpp"
#include "log.hpp"
#include "realip.hpp"
#include "status.hpp"
#include "version.hpp"

namespace
{

struct status_conn {
    int32_t fd; // 0: the record is free
    buffer* in;
    buffer* out;
    int32_t deadline; // seconds of the cached clock by which the head must be whole
    int32_t section;  // the next section of the body to format
    uint8_t kind;     // metrics_format_kind of the body; 0: the head is the whole reply
    uint8_t refused;  // the peer is outside status_allow: whatever it asks, the 403
    metrics_snapshot snapshot;
};

status_conn status_conns[STATUS_MAX_CONNS];

constexpr char head_200_text[] = "HTTP/1.1 200 OK\r\n"
                                 "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                                 "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                                 "Cache-Control: no-store\r\n"
                                 "Connection: close\r\n\r\n";
constexpr char head_200_json[] = "HTTP/1.1 200 OK\r\n"
                                 "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Cache-Control: no-store\r\n"
                                 "Connection: close\r\n\r\n";
constexpr char head_400[] = "HTTP/1.1 400 Bad Request\r\n"
                            "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                            "Content-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
constexpr char head_403[] = "HTTP/1.1 403 Forbidden\r\n"
                            "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                            "Content-Type: text/plain\r\n"
                            "Content-Length: 10\r\n"
                            "Connection: close\r\n\r\n";
constexpr char body_403[] = "forbidden\n";
constexpr char head_404[] = "HTTP/1.1 404 Not Found\r\n"
                            "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                            "Content-Type: text/plain\r\n"
                            "Content-Length: 10\r\n"
                            "Connection: close\r\n\r\n";
constexpr char body_404[] = "not found\n";
constexpr char head_405[] = "HTTP/1.1 405 Method Not Allowed\r\n"
                            "Server: " TARNWALL_SERVER_TOKEN "\r\n"
                            "Allow: GET, HEAD\r\n"
                            "Content-Length: 0\r\n"
                            "Connection: close\r\n\r\n";

void status_read_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept;
void status_write_cb(int fd, void* arg, buffer* buf, int error) noexcept;

void status_close(status_conn* sc)
{
    buffer_unref(sc->in);
    buffer_unref(sc->out);
    sockets_close(tarnwall.sockets, sc->fd);
    sc->fd = 0;
    sc->in = nullptr;
    sc->out = nullptr;
}

// The offset just past the blank line that ends the head, or -1 while it has not come.
int status_head_end(const buffer* b)
{
    for (int i = 0; i + 1 < b->length; i++) {
        if (b->data[i] != '\n')
            continue;
        if (b->data[i + 1] == '\n')
            return i + 2;
        if (b->data[i + 1] == '\r' && i + 2 < b->length && b->data[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

bool starts_with(const char* text, int length, const char* word)
{
    int n = static_cast<int>(std::strlen(word));
    return length >= n && std::memcmp(text, word, static_cast<size_t>(n)) == 0;
}

// What the request line asks for: the reply head to send, the body's kind (0 for none) and
// whether the method was GET (a HEAD gets the head alone).
const char* status_route(const buffer* b, uint8_t* kind, bool* get_method)
{
    *kind = 0;
    *get_method = false;
    const char* line = b->data;
    const char* nl =
        static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(b->length)));
    int length = static_cast<int>(nl - line);
    if (length > 0 && line[length - 1] == '\r')
        length--;
    const char* sp1 = static_cast<const char*>(std::memchr(line, ' ', static_cast<size_t>(length)));
    if (sp1 == nullptr)
        return head_400;
    const char* target = sp1 + 1;
    int rest = length - static_cast<int>(target - line);
    const char* sp2 = static_cast<const char*>(std::memchr(target, ' ', static_cast<size_t>(rest)));
    if (sp2 == nullptr ||
        !starts_with(sp2 + 1, rest - static_cast<int>(sp2 + 1 - target), "HTTP/1."))
        return head_400;
    int method_len = static_cast<int>(sp1 - line);
    bool get = method_len == 3 && std::memcmp(line, "GET", 3) == 0;
    bool head = method_len == 4 && std::memcmp(line, "HEAD", 4) == 0;
    if (!get && !head)
        return head_405;
    *get_method = get;
    int path_len = static_cast<int>(sp2 - target);
    const char* query =
        static_cast<const char*>(std::memchr(target, '?', static_cast<size_t>(path_len)));
    if (query != nullptr)
        path_len = static_cast<int>(query - target);
    uint8_t body = 0;
    const char* reply = head_404;
    if (path_len == 8 && std::memcmp(target, "/metrics", 8) == 0) {
        body = METRICS_TEXT;
        reply = head_200_text;
    } else if (path_len == 7 && std::memcmp(target, "/status", 7) == 0) {
        body = METRICS_JSON;
        reply = head_200_json;
    }
    if (get)
        *kind = body;
    return reply;
}

// Writes the reply head, and for a body kind as much of the body as fits after it; the head
// buffer is given back first, so a scrape holds one pooled buffer while it writes.
void status_send(status_conn* sc, const char* head, uint8_t kind, bool get)
{
    buffer_unref(sc->in);
    sc->in = nullptr;
    sc->out = buffer_alloc(&tarnwall.pool_4096);
    if (sc->out == nullptr || buffer_add(sc->out, head, static_cast<int>(std::strlen(head))) == -1)
        return status_close(sc);
    if (head == head_404 && get && buffer_add(sc->out, body_404, sizeof body_404 - 1) == -1)
        return status_close(sc);
    if (head == head_403 && buffer_add(sc->out, body_403, sizeof body_403 - 1) == -1)
        return status_close(sc);
    sc->kind = kind;
    sc->section = 0;
    if (kind != 0) {
        metrics_take_snapshot(&sc->snapshot);
        if (metrics_format(&sc->snapshot, static_cast<metrics_format_kind>(kind), &sc->section,
                           sc->out) == 1)
            sc->kind = 0;
    }
    sockets_write(tarnwall.sockets, sc->fd, sc->out, status_write_cb, sc);
    sc->out = nullptr; // the write's until its completion hands it back
}

void status_answer(status_conn* sc)
{
    if (sc->refused)
        return status_send(sc, head_403, 0, false);
    uint8_t kind = 0;
    bool get = false;
    const char* head = status_route(sc->in, &kind, &get);
    status_send(sc, head, kind, get);
}

void status_read_cb(int fd, void* arg, buffer* buf, int error, int eof) noexcept
{
    status_conn* sc = static_cast<status_conn*>(arg);
    if (error != 0)
        return status_close(sc);
    if (status_head_end(buf) >= 0)
        return status_answer(sc);
    if (eof)
        return status_close(sc);
    if (buf->length >= buf->capacity) // a head this long asks for nothing we serve
        return status_send(sc, sc->refused ? head_403 : head_400, 0, false);
    int left = sc->deadline - get_current_time();
    if (left <= 0)
        return status_close(sc);
    sockets_read_timeout(tarnwall.sockets, fd, buf, left, status_read_cb, sc);
}

void status_write_cb(int fd, void* arg, buffer* buf, int error) noexcept
{
    status_conn* sc = static_cast<status_conn*>(arg);
    sc->out = buf;
    if (error != 0 || sc->kind == 0)
        return status_close(sc);
    buffer_reset(buf);
    if (metrics_format(&sc->snapshot, static_cast<metrics_format_kind>(sc->kind), &sc->section,
                       buf) == 1)
        sc->kind = 0;
    if (buf->length == 0)
        return status_close(sc);
    sockets_write(tarnwall.sockets, fd, buf, status_write_cb, sc);
    sc->out = nullptr;
}

// Whether the peer may read the metrics; a refusal is counted and, in debug mode, logged.
// The head is still read before the 403 goes out, so that no unread request bytes turn the
// close into a reset that overtakes the reply.
bool status_peer_allowed(const sockaddr_area* peer)
{
    int32_t count = 0;
    const trusted_net* nets = config_status_allow(&count);
    if (realip_in_networks(nets, count, peer))
        return true;
    tarnwall.metrics.status_refused++;
    if (Config.enable_debug)
        errorlog_printf(tarnwall.errorlog, peer,
                        "[status] Status connection refused: the peer is not in status_allow");
    return false;
}

} // namespace

void status_accept_cb(int fd, const sockaddr_area* peer, void* /*arg*/) noexcept
{
    sockets_detach_incoming(tarnwall.sockets, fd);
    status_conn* sc = nullptr;
    for (status_conn& candidate : status_conns) {
        if (candidate.fd == 0) {
            sc = &candidate;
            break;
        }
    }
    if (sc == nullptr) // a scraper that opens more at once waits for none of them
        return sockets_close(tarnwall.sockets, fd);
    buffer* in = buffer_alloc(&tarnwall.pool_1024b);
    if (in == nullptr)
        return sockets_close(tarnwall.sockets, fd);
    sc->fd = fd;
    sc->in = in;
    sc->out = nullptr;
    sc->refused = status_peer_allowed(peer) ? 0 : 1;
    sc->deadline = get_current_time() + STATUS_READ_SECONDS;
    sockets_read_timeout(tarnwall.sockets, fd, in, STATUS_READ_SECONDS, status_read_cb, sc);
}
