// reply_reader.cpp: reply reading for the relay tests. Test code: every wait is bounded by
// the caller's time-out.
#include "reply_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace e2e
{
namespace
{

using steady = std::chrono::steady_clock;

// Appends what arrives before the deadline; false on time-out, close or error.
bool read_more(client& c, steady::time_point deadline)
{
    if (c.fd == -1 || c.eof)
        return false;
    // Time left is recomputed on each call, so a peer trickling bytes cannot stretch the total
    // wait. Less than 1 ms left truncates to 0 and counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0)
        return false;
    pollfd p{c.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[65536];
    ssize_t n = ::read(c.fd, chunk, sizeof chunk);
    // Close and error both set eof, while a time-out leaves it false; read_reply relies on that
    // difference when a body runs until close.
    if (n <= 0) {
        c.eof = true;
        return false;
    }
    c.pending.append(chunk, static_cast<size_t>(n));
    return true;
}

std::string lower(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

} // namespace

std::string header_value(const std::string& head, const std::string& name)
{
    std::string want = lower(name) + ":";
    // Starting at the first line end skips the status line. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"
    // at is 15 and the first header starts at 17. The first matching header wins, and an absent
    // header looks the same as an empty one.
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t start = at + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            break;
        std::string line = head.substr(start, end - start);
        if (lower(line.substr(0, want.size())) == want) {
            size_t v = want.size();
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                v++;
            return line.substr(v);
        }
        at = end;
    }
    return "";
}

// Returns how many framed bytes the whole chunked body takes, or 0 while it is incomplete or
// malformed; *body is written only on success. For "3\r\nabc\r\n0\r\n\r\n" pos goes 3, 8, 11, 13,
// giving 13 and "abc".
size_t dechunk(const std::string& framed, std::string* body)
{
    size_t pos = 0;
    std::string out;
    for (;;) {
        size_t eol = framed.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        char* end = nullptr;
        std::string line = framed.substr(pos, eol - pos);
        // strtoul stops at the first non-hex character, so a chunk extension after ';' is ignored.
        unsigned long size = std::strtoul(line.c_str(), &end, 16);
        if (end == line.c_str())
            return 0;
        pos = eol + 2;
        if (size == 0)
            break;
        if (framed.size() < pos + size + 2 || framed.compare(pos + size, 2, "\r\n") != 0)
            return 0;
        out.append(framed, pos, size);
        pos += size + 2;
    }
    for (;;) { // trailer lines up to the empty line
        size_t eol = framed.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        bool empty = eol == pos;
        pos = eol + 2;
        if (empty)
            break;
    }
    if (body != nullptr)
        *body = out;
    return pos;
}

// Takes exactly one reply off c.pending and leaves later bytes there for the next call, so replies
// on a kept-open connection can be read in turn. One deadline covers head and body.
reply_read read_reply(client& c, bool bodiless, int timeout_ms)
{
    reply_read r;
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(c, deadline))
            return r;
    r.head = c.pending.substr(0, end + 4);
    c.pending.erase(0, end + 4);
    // The code follows "HTTP/1.1 ", which is 9 characters long.
    if (r.head.size() > 12)
        r.status = std::atoi(r.head.c_str() + 9);
    if (bodiless || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) {
        r.complete = true;
        return r;
    }
    // Checked before Content-Length, so chunked framing wins when a reply carries both.
    if (lower(header_value(r.head, "Transfer-Encoding")).find("chunked") != std::string::npos) {
        size_t used;
        // Each pass parses again from the start of pending, which is erased only once the body is
        // whole.
        while ((used = dechunk(c.pending, &r.body)) == 0)
            if (!read_more(c, deadline)) {
                r.wire = c.pending;
                return r;
            }
        r.wire = c.pending.substr(0, used);
        c.pending.erase(0, used);
        r.complete = true;
        return r;
    }
    std::string length = header_value(r.head, "Content-Length");
    if (!length.empty()) {
        size_t n = std::strtoull(length.c_str(), nullptr, 10);
        while (c.pending.size() < n)
            if (!read_more(c, deadline))
                break;
        // If 4 of 10 promised bytes came, wire and body hold those 4 and complete is false.
        size_t take = c.pending.size() < n ? c.pending.size() : n;
        r.wire = c.pending.substr(0, take);
        c.pending.erase(0, take);
        r.body = r.wire;
        r.complete = take == n;
        return r;
    }
    // With no framing header the body ends at close, so only eof makes it complete.
    while (read_more(c, deadline)) {
    }
    r.closed = c.eof;
    r.wire = c.pending;
    r.body = r.wire;
    c.pending.clear();
    r.complete = c.eof;
    return r;
}

std::string get_request(const std::string& path, const std::string& extra)
{
    // extra must be whole header lines, each ending in CRLF; the last CRLF here ends the head.
    return "GET " + path + " HTTP/1.1\r\nHost: test.local\r\n" + extra + "\r\n";
}

std::string plain_bytes(size_t n, unsigned seed)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(n, 'a');
    // The same seed repeats the same bytes, and a shorter result is a prefix of a longer one.
    // Unsigned arithmetic wraps by definition, and the shift avoids the weakly random low bits.
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        out[i] = alphabet[(x >> 16) % 36];
    }
    return out;
}

} // namespace e2e
