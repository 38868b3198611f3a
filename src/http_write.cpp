// http_write.cpp: the heads sent to the web server and to the client, rebuilt from the parsed
// records. Hop-by-hop lines are replaced by the proxy's own.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "http.hpp"
#include "version.hpp"

namespace
{

int add(buffer* out, const char* text)
{
    return buffer_add(out, text, static_cast<int>(std::strlen(text)));
}

int add_header(buffer* out, const char* data, const http_header& h)
{
    if (buffer_add(out, data + h.name, h.name_len) == -1 || buffer_add(out, ": ", 2) == -1 ||
        buffer_add(out, data + h.value, h.value_len) == -1 || buffer_add(out, "\r\n", 2) == -1)
        return -1;
    return 0;
}

// Header lines that go out as they came: a line that reads "Name: value" and CRLF, as
// add_header would write it, joins the run of such neighbours before it, and a run is copied
// at once, so that a head of ten lines takes a few copies rather than forty.
struct line_run {
    int32_t from; // data[from, to) waits to be copied; -1: nothing waits
    int32_t to;
};

int run_flush(buffer* out, const char* data, line_run* run)
{
    if (run->from < 0)
        return 0;
    const int rc = buffer_add(out, data + run->from, run->to - run->from);
    run->from = -1;
    return rc;
}

int run_add_header(buffer* out, const char* data, const http_header& h, line_run* run)
{
    const int32_t colon = h.name + h.name_len;
    const int32_t end = h.value + h.value_len; // a line's end lies inside the head
    if (h.value == colon + 2 && data[colon] == ':' && data[colon + 1] == ' ' && data[end] == '\r' &&
        data[end + 1] == '\n') {
        if (run->from < 0 || run->to != h.name) {
            if (run_flush(out, data, run) == -1)
                return -1;
            run->from = h.name;
        }
        run->to = end + 2;
        return 0;
    }
    if (run_flush(out, data, run) == -1)
        return -1;
    return add_header(out, data, h);
}

// The line of a Content-Length under its received name, with the one number the parser read:
// RFC 9110 §8.6 lets a list of equal values, or the same value on several lines, go on as one.
int add_length(buffer* out, const char* data, const http_header& h, uint64_t length)
{
    char digits[20];
    int at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + length % 10);
        length /= 10;
    } while (length != 0);
    if (buffer_add(out, data + h.name, h.name_len) == -1 || buffer_add(out, ": ", 2) == -1 ||
        buffer_add(out, digits + at, static_cast<int>(sizeof digits) - at) == -1 ||
        buffer_add(out, "\r\n", 2) == -1)
        return -1;
    return 0;
}

// The X-Request-ID line in one piece: every request of a logging proxy carries it.
int add_request_id(buffer* out, const char* id, int32_t length)
{
    constexpr char name[] = "X-Request-ID: ";
    constexpr int32_t name_len = sizeof name - 1;
    char line[name_len + 64 + 2]; // the longest id taken from a trusted proxy is 64 bytes
    if (length > 64)
        return add(out, name) == -1 || buffer_add(out, id, length) == -1 ? -1 : add(out, "\r\n");
    std::memcpy(line, name, name_len);
    std::memcpy(line + name_len, id, static_cast<size_t>(length));
    std::memcpy(line + name_len + length, "\r\n", 2);
    return buffer_add(out, line, name_len + length + 2);
}

int add_client_address(buffer* out, const sockaddr_area* client)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (client->sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &client->in6.sin6_addr, text, sizeof text) == nullptr)
            text[0] = 0;
    } else {
        // Dotted quad by hand: this runs for every request.
        const auto* b = reinterpret_cast<const unsigned char*>(&client->in.sin_addr.s_addr);
        char* p = text;
        for (int i = 0; i < 4; i++) {
            unsigned v = b[i];
            if (v >= 100)
                *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10)
                *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
            *p++ = i < 3 ? '.' : 0;
        }
    }
    return add(out, text);
}

// RFC 9110 §7.8: an HTTP/1.1 request with an Upgrade header that its Connection header names
// asks to switch protocols; the server only sees the request as such when the Connection line
// the proxy writes names it too.
bool asks_upgrade(const http_request* r)
{
    if (!r->http11)
        return false;
    const char* data = r->buffer->data;
    bool upgrade = false;
    bool listed = false;
    for (int i = 0; i < r->header_count; i++) {
        const http_header& h = r->headers[i];
        if (h.id == HEADER_OTHER && h.name_len == 7 &&
            strncasecmp(data + h.name, "upgrade", 7) == 0)
            upgrade = true;
        if (h.id != HEADER_CONNECTION)
            continue;
        for (int j = 0; j + 7 <= h.value_len && !listed; j++)
            listed = strncasecmp(data + h.value + j, "upgrade", 7) == 0;
    }
    return upgrade && listed;
}

// The believed part of the received chain, each entry followed by ", " for the next hop's.
int add_forwarded_chain(buffer* out, const http_request* r)
{
    const char* data = r->buffer->data;
    for (int i = r->forwarded_line; i >= 0 && i < r->header_count; i++) {
        const http_header& h = r->headers[i];
        if (!http_is_forwarded_for(data, &h))
            continue;
        int32_t from = i == r->forwarded_line ? r->forwarded_offset : 0;
        const char* v = data + h.value;
        int32_t end = h.value_len;
        while (end > from && (v[end - 1] == ' ' || v[end - 1] == '\t' || v[end - 1] == ','))
            end--;
        if (end > from && (buffer_add(out, v + from, end - from) == -1 || add(out, ", ") == -1))
            return -1;
    }
    return 0;
}

// RFC 9110 §7.6.3: "1.1 <name> (tarnwall/<version>)", the same entry in requests and replies.
int add_via(buffer* out)
{
    int32_t len = 0;
    const char* name = http_via_name(&len);
    if (add(out, "Via: 1.1 ") == -1 || buffer_add(out, name, len) == -1 ||
        add(out, " (tarnwall/" TARNWALL_VERSION ")\r\n") == -1)
        return -1;
    return 0;
}

} // namespace

int http_is_forwarded_for(const char* data, const http_header* h)
{
    return h->name_len == 15 && http_equal_nocase(data + h->name, "x-forwarded-for", 15);
}

const char* http_via_name(int32_t* len)
{
    size_t n = strnlen(Config.hostname, sizeof Config.hostname);
    if (n == 0) { // no host name: a pseudonym, which the loop check compares all the same
        *len = 8;
        return "tarnwall";
    }
    *len = static_cast<int32_t>(n);
    return Config.hostname;
}

int http_write_request(const http_request* r, buffer* out, const sockaddr_area* client)
{
    if (buffer_add(out, r->method, r->method_len) == -1 || buffer_add(out, " ", 1) == -1 ||
        buffer_add(out, r->url, r->url_len) == -1 ||
        add(out, r->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n") == -1)
        return -1;
    const char* data = r->buffer->data;
    bool length_written = false;
    line_run run{-1, 0};
    for (int i = 0; i < r->header_count; i++) {
        const http_header& h = r->headers[i];
        if (h.id == HEADER_CONNECTION || h.id == HEADER_PROXY_CONNECTION || h.id == HEADER_HOST)
            continue;
        if (h.id == HEADER_TRANSFER_ENCODING && r->chunked)
            continue; // the body relay frames the body afresh and adds its own line
        if (r->forwarded_rewrite && http_is_forwarded_for(data, &h))
            continue; // an untrusted peer's lines could name anyone
        if (r->request_id_len > 0 && h.name_len == 12 &&
            http_equal_nocase(data + h.name, "x-request-id", 12))
            continue; // ours replaces it: the server and the logs must see the same id
        if (h.id == HEADER_CONTENT_LENGTH) {
            if (!length_written && (run_flush(out, data, &run) == -1 ||
                                    add_length(out, data, h, r->content_length) == -1))
                return -1;
            length_written = true;
            continue;
        }
        if (run_add_header(out, data, h, &run) == -1)
            return -1;
    }
    if (run_flush(out, data, &run) == -1)
        return -1;
    // Direct mode marks what it forwards, so that a request which comes back to it through
    // another proxy is recognised (http_request_has_own_via) and not sent round again.
    if (Config.webserver_count == 0 && add_via(out) == -1)
        return -1;
    const char* connection = r->keepalive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    if (add(out, asks_upgrade(r) ? "Connection: Upgrade\r\n" : connection) == -1)
        return -1;
    if (r->host_len > 0) {
        // An IPv6 literal is the only host with a colon; RFC 9110 §7.2 wants its brackets.
        bool literal = std::memchr(r->host, ':', static_cast<size_t>(r->host_len)) != nullptr;
        if (add(out, literal ? "Host: [" : "Host: ") == -1 ||
            buffer_add(out, r->host, r->host_len) == -1 || (literal && add(out, "]") == -1))
            return -1;
        if (r->port != 80 && Config.webserver_count == 0 &&
            (add(out, ":") == -1 || buffer_add_int(out, r->port) == -1))
            return -1;
        if (add(out, "\r\n") == -1)
            return -1;
    }
    if (r->request_id_len > 0 && add_request_id(out, r->request_id, r->request_id_len) == -1)
        return -1;
    if (add(out, "X-Forwarded-For: ") == -1 ||
        (r->forwarded_rewrite && add_forwarded_chain(out, r) == -1) ||
        add_client_address(out, client) == -1 || add(out, "\r\n\r\n") == -1)
        return -1;
    return 0;
}

int http_write_reply(const http_reply* reply, const http_request* request, buffer* out, int chunked,
                     int32_t server_id, int keep)
{
    const char* data = reply->buffer->data;
    const int status_len = reply->headers_start;
    // Every reply reaches the client as HTTP/1.1: the version's last digit becomes 1.
    const int v = skipchar(data, 0, status_len, ' ');
    if (buffer_add(out, data, v + 7) == -1 || buffer_add(out, "1", 1) == -1 ||
        buffer_add(out, data + v + 8, status_len - v - 8) == -1)
        return -1;
    bool length_written = false;
    line_run run{-1, 0};
    for (int i = 0; i < reply->header_count; i++) {
        const http_header& h = reply->headers[i];
        if (h.id == HEADER_CONNECTION || h.id == HEADER_PROXY_CONNECTION ||
            (h.id == HEADER_TRANSFER_ENCODING && chunked))
            continue;
        if (h.id == HEADER_CONTENT_LENGTH) {
            // RFC 9112 §6.1: never both a length and chunked coding, ours or the server's.
            if (!length_written && !reply->chunked && !chunked &&
                (run_flush(out, data, &run) == -1 ||
                 add_length(out, data, h, reply->content_length) == -1))
                return -1;
            length_written = true;
            continue;
        }
        if (h.id == HEADER_SERVER) {
            if (run_flush(out, data, &run) == -1 ||
                buffer_add(out, data + h.name, h.name_len) == -1 ||
                add(out, ": " TARNWALL_SERVER_TOKEN "\r\n") == -1)
                return -1;
            continue;
        }
        if (run_add_header(out, data, h, &run) == -1)
            return -1;
    }
    if (run_flush(out, data, &run) == -1)
        return -1;
    if (add(out, request->has_proxy_connection ? "Proxy-Connection: " : "Connection: ") == -1 ||
        add(out, keep ? "Keep-Alive\r\n" : "Close\r\n") == -1)
        return -1;
    if (chunked && add(out, "Transfer-Encoding: chunked\r\n") == -1)
        return -1;
    if (Config.webserver_count == 0 && add_via(out) == -1)
        return -1;
    if (Config.enable_sessions && server_id != 0) {
        if (add(out, "Set-Cookie: tarnwall=") == -1 || buffer_add_int(out, server_id) == -1 ||
            add(out, "; path=/\r\n") == -1)
            return -1;
    }
    return add(out, "\r\n");
}
