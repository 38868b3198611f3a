// log.cpp: the debug log, its date prefix and address text, and the complete write that the
// attack log's writer shares. Everything here but write_buffer runs on the event-loop thread.
#include "log.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "currenttime.hpp"

static constexpr const char* daysofweek[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One full conversion per distinct clock second: a cache keyed on the hour start would print
// wrong minutes in zones whose offset is not a whole number of hours, and the wrong hour
// across a daylight-saving change. TZ is read once; the process never changes it.
static int64_t lastsecond = INT64_MIN;
static tm lastdate;
static char lasttext[64]; // the prefix printed for lastsecond

// The masked copy of a head: room for a head of 8192 bytes in which every header value
// grew to the mask. A longer input is cut at the area's end.
static constexpr int head_area_size = 12288;
static char head_area[head_area_size];

static constexpr std::string_view masked_headers[] = {"authorization", "proxy-authorization",
                                                      "cookie", "set-cookie"};
static constexpr char head_mask[] = "***";

void printDate(char* out)
{
    int64_t now = get_current_time();
    if (now != lastsecond) {
        time_t t = static_cast<time_t>(now);
        if (localtime_r(&t, &lastdate) == nullptr)
            std::memset(&lastdate, 0, sizeof lastdate);
        int wday = lastdate.tm_wday >= 0 && lastdate.tm_wday < 7 ? lastdate.tm_wday : 0;
        int mon = lastdate.tm_mon >= 0 && lastdate.tm_mon < 12 ? lastdate.tm_mon : 0;
        std::snprintf(lasttext, sizeof lasttext, "%s %s %.2d %.2d:%.2d:%.2d %.4d - ",
                      daysofweek[wday], months[mon], lastdate.tm_mday, lastdate.tm_hour,
                      lastdate.tm_min, lastdate.tm_sec, lastdate.tm_year + 1900);
        lastsecond = now;
    }
    std::memcpy(out, lasttext, sizeof lasttext);
}

const char* ip_to_string(const sockaddr_area* address)
{
    static char text[64];
    if (address->sa.sa_family == AF_INET6) {
        if (inet_ntop(AF_INET6, &address->in6.sin6_addr, text, sizeof text) == nullptr)
            text[0] = 0;
        return text;
    }
    // By hand: the access log writes two or three addresses a line.
    const auto* b = reinterpret_cast<const unsigned char*>(&address->in.sin_addr);
    char* p = text;
    for (int i = 0; i < 4; i++) {
        unsigned v = b[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return text;
}

int write_buffer(int fd, const char* data, int length)
{
    if (length <= 0)
        return length;
    int done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<int>(n);
    }
    return done;
}

// One writev is one append, so an entry in pieces is never split by an attack record that
// the writer thread appends meanwhile. Only a short write continues in a second append.
static void errorlog_write_pieces(int fd, iovec* pieces, int count)
{
    while (count > 0) {
        ssize_t n = writev(fd, pieces, count);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (n == 0)
            return;
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            pieces++;
            count--;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

void errorlog_init(errorlog* log, const char* path)
{
    if (log == nullptr)
        return;
    set_current_time();
    log->fd = -1;
    log->path = path;
    log->json = 0;
    if (path == nullptr)
        return;
    log->fd = log_open(path, "tarnwall", "errorlog");
}

int log_open(const char* path, const char* program, const char* kind)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd == -1) {
        int error = errno;
        std::fprintf(stderr, "%s ERROR: Cannot open %s file %s, %s\n", program, kind, path,
                     std::strerror(error));
        std::exit(1);
    }
    return fd;
}

void log_cond_init(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

void log_start_writer(void* (*writer)(void*), void* log, const char* kind, const char* path)
{
    pthread_attr_t thread_attr;
    pthread_attr_init(&thread_attr);
    pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &thread_attr, writer, log);
    pthread_attr_destroy(&thread_attr);
    if (error != 0) {
        std::fprintf(stderr, "Tarnwall ERROR: Cannot start the %s writer for %s, %s\n", kind, path,
                     std::strerror(error));
        std::exit(1);
    }
    pthread_setname_np(thread, "tarnwall-log");
}

int log_reopen(int fd, const char* path)
{
    if (fd == -1 || path == nullptr)
        return 0;
    int fresh = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fresh == -1)
        return -1;
    // dup2 swaps the file under the number in one step: a write of the other thread that is
    // under way finishes in the old file, every later one lands in the new, and no write
    // ever meets a closed or reused number.
    int rc = dup2(fresh, fd) == -1 ? -1 : 0;
    int err = errno;
    close(fresh);
    errno = err;
    return rc;
}

int errorlog_reopen(errorlog* log)
{
    if (log == nullptr)
        return 0;
    return log_reopen(log->fd, log->path);
}

void errorlog_close(errorlog* log)
{
    if (log == nullptr || log->fd == -1)
        return;
    close(log->fd);
    log->fd = -1;
}

// A message as one JSON line: the time, the client when there is one, and the text escaped as
// the records' strings are (a text too long for the line is cut, never split over lines).
static void errorlog_print_json(errorlog* log, const sockaddr_area* address, const char* text,
                                int length)
{
    static char line[16384];
    char time_text[32];
    log_iso_now(time_text);
    record_out out{line, 0, 1, line + sizeof line - 1};
    record_put(&out, "{\"time\":\"", 9);
    record_put(&out, time_text, static_cast<int64_t>(std::strlen(time_text)));
    if (address != nullptr) {
        record_put(&out, "\",\"client\":\"", 12);
        const char* ip = ip_to_string(address);
        record_put(&out, ip, static_cast<int64_t>(std::strlen(ip)));
    }
    record_put(&out, "\",\"message\":\"", 13);
    // Escaped, a byte takes at most six: cut the text to what fits for certain.
    int64_t room = (static_cast<int64_t>(sizeof line) - 256) / 6;
    record_put_json(&out, text, length < room ? length : room);
    record_put(&out, "\"}\n", 3);
    if (out.at == nullptr)
        return;
    iovec piece{line, static_cast<size_t>(out.at - line)};
    errorlog_write_pieces(log->fd, &piece, 1);
}

void errorlog_print(errorlog* log, const sockaddr_area* address, const char* text, int length)
{
    if (log == nullptr || text == nullptr || log->fd == -1)
        return;
    if (log->json)
        return errorlog_print_json(log, address, text, length > 0 ? length : 0);
    char prefix[64 + 12 + 64 + 1];
    printDate(prefix);
    int used = static_cast<int>(std::strlen(prefix));
    if (address != nullptr) {
        int n = std::snprintf(prefix + used, sizeof prefix - used, "{AttackIP}:%s\n",
                              ip_to_string(address));
        int room = static_cast<int>(sizeof prefix) - used;
        if (n > 0)
            used += n < room ? n : room - 1;
    }
    char newline = '\n';
    iovec pieces[3] = {
        {prefix,                  static_cast<size_t>(used)                   },
        {const_cast<char*>(text), static_cast<size_t>(length > 0 ? length : 0)},
        {&newline,                1                                           },
    };
    errorlog_write_pieces(log->fd, pieces, 3);
}

void errorlog_printf(errorlog* log, const sockaddr_area* address, const char* format, ...)
{
    if (log == nullptr || format == nullptr)
        return;
    char message[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0)
        return;
    errorlog_print(log, address, message, n < 255 ? n : 255);
}

static bool errorlog_is_masked(const char* name, int length)
{
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t'))
        length--; // "Cookie :" is not valid, but a head that has it must not leak either
    for (std::string_view m : masked_headers) {
        if (static_cast<int>(m.size()) != length)
            continue;
        int i = 0;
        while (i < length && (name[i] | 0x20) == m[i])
            i++;
        if (i == length)
            return true;
    }
    return false;
}

// Copies the head line by line into out, replacing the values of credential headers and of
// their continuation lines with the mask. Stops after the blank line that ends the head, so
// body bytes handed in by mistake never reach the file. Returns the bytes written.
static int errorlog_mask_head(const char* text, int length, char* out, int room)
{
    int used = 0;
    int pos = 0;
    bool masking = false; // the previous line was a masked header: folded lines belong to it
    auto put = [&](const char* bytes, int n) {
        if (n > room - used)
            n = room - used;
        if (n > 0) {
            std::memcpy(out + used, bytes, static_cast<size_t>(n));
            used += n;
        }
    };
    while (pos < length && used < room) {
        int end = pos;
        while (end < length && text[end] != '\n')
            end++;
        int content_end = end; // the line without its CR LF
        if (content_end > pos && text[content_end - 1] == '\r')
            content_end--;
        int line_end = end < length ? end + 1 : end;
        if (content_end == pos && end < length) { // blank line: the head ends here
            put(text + pos, line_end - pos);
            break;
        }
        int value = -1; // where the masked part of the line starts
        if (masking && (text[pos] == ' ' || text[pos] == '\t')) {
            value = pos;
        } else {
            masking = false;
            int colon = pos;
            while (colon < content_end && text[colon] != ':')
                colon++;
            if (colon < content_end && errorlog_is_masked(text + pos, colon - pos)) {
                masking = true;
                value = colon + 1;
            }
        }
        if (value == -1) {
            put(text + pos, line_end - pos);
        } else {
            while (value < content_end && (text[value] == ' ' || text[value] == '\t'))
                value++;
            put(text + pos, value - pos);
            if (value < content_end)
                put(head_mask, sizeof head_mask - 1);
            put(text + content_end, line_end - content_end);
        }
        pos = line_end;
    }
    return used;
}

void errorlog_print_head(errorlog* log, const sockaddr_area* address, const char* text, int length)
{
    if (log == nullptr || text == nullptr || log->fd == -1)
        return;
    int n = errorlog_mask_head(text, length, head_area, head_area_size);
    errorlog_print(log, address, head_area, n);
}
