// log_attack.cpp: attack records, built on the event-loop thread in pooled buffers and
// appended to the log file by one writer thread, with at most 512 records outstanding.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "currenttime.hpp"
#include "log.hpp"

static constexpr int accesslog_outstanding = 512;

// The whole record, counted or written. Only the event-loop thread builds records; the writer
// thread only writes them.
static void attacklog_put_record(record_out* out, const char* date, const char* label,
                                 const http_request* request, const char* ip, const char* real,
                                 const attack_exception* exceptions, int32_t exception_count)
{
    int host_len = request->host != nullptr && request->host_len > 0 ? request->host_len : 0;
    int url_len = request->url != nullptr && request->url_len > 0 ? request->url_len : 0;
    record_put(out, date, static_cast<int64_t>(std::strlen(date)));
    record_put(out, label, static_cast<int64_t>(std::strlen(label)));
    record_put(out, "http://", 7);
    record_put_escaped(out, request->host, host_len);
    attacklog_put_url(out, request->url, url_len);
    if (ip != nullptr) {
        record_put(out, "\n{AttackIP}:", 12);
        record_put(out, ip, static_cast<int64_t>(std::strlen(ip)));
        if (real != nullptr && real[0] != 0) {
            record_put(out, "\n{RealIP}:", 10);
            record_put(out, real, static_cast<int64_t>(std::strlen(real)));
        }
        record_put(out, "\n{DenyData}:", 12);
        attacklog_put_deny(out, request);
    }
    for (int32_t i = 0; i < exception_count; i++) {
        const attack_exception& e = exceptions[i];
        if (i == 0)
            record_put(out, "\n{Excepted}:", 12);
        else
            record_put(out, " ", 1);
        record_put(out, "(excepted: ", 11);
        record_put(out, e.kind, static_cast<int64_t>(std::strlen(e.kind)));
        record_put(out, " ", 1);
        record_put_escaped(out, e.name, static_cast<int64_t>(std::strlen(e.name)));
        record_put(out, " ", 1);
        record_put(out, e.check, static_cast<int64_t>(std::strlen(e.check)));
        record_put(out, ")", 1);
    }
    record_put(out, "\n", 1);
}

struct text_record {
    const char* date;
    const char* label;
    const http_request* request;
    const char* ip;
    const char* real;
    const attack_exception* exceptions;
    int32_t exception_count;
};

static void text_record_put(record_out* out, const void* arg)
{
    const auto* t = static_cast<const text_record*>(arg);
    attacklog_put_record(out, t->date, t->label, t->request, t->ip, t->real, t->exceptions,
                         t->exception_count);
}

bool accesslog_clear(accesslog* log, const char* path)
{
    if (log == nullptr)
        return false;
    set_current_time();
    std::memset(log, 0, sizeof *log);
    log->fd = -1;
    log->path = path;
    log->closing = path == nullptr ? 1 : 0; // no file: every record is ignored
    return path != nullptr;
}

void accesslog_init(accesslog* log, const char* path)
{
    if (!accesslog_clear(log, path))
        return;
    queue_init(&log->queue, accesslog_outstanding + 1);
    bufferpool_init(&log->buffers, 512, 341);
    log->fd = log_open(path, "Tarnwall", "attacklog");
    log->pending = 0;
    pthread_mutex_init(&log->lock, nullptr);
    log_cond_init(&log->room);
    // Without a writer the event loop would wait for good at the 512th record.
    log_start_writer(log_thread, log, "attacklog", path);
}

void attacklog_printf(accesslog* log, const http_request* request, const sockaddr_area* address,
                      const char* label)
{
    attacklog_printf_client(log, request, address, nullptr, label);
}

static void attacklog_text(accesslog* log, const http_request* request,
                           const sockaddr_area* address, const sockaddr_area* real_client,
                           const char* label, const attack_exception* exceptions,
                           int32_t exception_count)
{
    if (log == nullptr || request == nullptr || label == nullptr || log->closing)
        return;
    // ip_to_string's text is static: the real client's is copied before the peer's is made.
    char real[64] = "";
    size_t real_len = 0;
    if (address != nullptr && real_client != nullptr) {
        const char* text = ip_to_string(real_client);
        real_len = strnlen(text, sizeof real - 1);
        std::memcpy(real, text, real_len);
        real[real_len] = 0;
    }
    char date[64];
    printDate(date);
    const char* ip = address != nullptr ? ip_to_string(address) : nullptr;

    text_record t{date, label, request, ip, real, exceptions, exception_count};
    accesslog_submit(log, text_record_put, &t);
}

void attacklog_printf_client(accesslog* log, const http_request* request,
                             const sockaddr_area* address, const sockaddr_area* real_client,
                             const char* label)
{
    attacklog_text(log, request, address, real_client, label, nullptr, 0);
}

void attacklog_write_text(accesslog* log, const attack_record* record)
{
    attacklog_text(log, record->request, record->client, record->real_client, record->label,
                   record->exceptions, record->exception_count);
}

void accesslog_submit(accesslog* log, void (*put)(record_out* out, const void* arg),
                      const void* arg)
{
    if (log == nullptr || log->closing)
        return;
    // The exact size, escapes counted: it only decides how far the buffer grows. A record is
    // never dropped for its size, or padding a URL would hide an attack from the log.
    record_out count{nullptr, 0, 0, nullptr};
    put(&count, arg);
    int64_t size = count.size + 1; // and the terminator
    if (size > INT32_MAX)
        return;

    pthread_mutex_lock(&log->lock);
    while (log->pending >= accesslog_outstanding)
        pthread_cond_wait(&log->room, &log->lock);
    buffer* b = buffer_alloc(&log->buffers);
    // Growing gives the pooled block back to the pool, which the writer shares.
    if (b != nullptr && b->capacity < size && buffer_grow(b, static_cast<int>(size)) == -1) {
        buffer_unref(b);
        b = nullptr;
    }
    if (b == nullptr) { // the heap is exhausted: the record is lost
        pthread_mutex_unlock(&log->lock);
        return;
    }
    log->pending++;
    pthread_mutex_unlock(&log->lock);

    record_out out{b->data, 0, 0, nullptr};
    put(&out, arg);
    b->length = static_cast<int32_t>(out.size);
    if (b->length < b->capacity)
        b->data[b->length] = 0;
    queue_add(&log->queue, reinterpret_cast<intptr_t>(b));
}

// The writer's end: the file closed, and whoever waits in accesslog_close told so.
void accesslog_writer_closed(accesslog* log)
{
    close(log->fd);
    pthread_mutex_lock(&log->lock);
    log->closed = 1;
    pthread_cond_broadcast(&log->room);
    pthread_mutex_unlock(&log->lock);
}

void* log_thread(void* arg)
{
    auto* log = static_cast<accesslog*>(arg);
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        intptr_t item = queue_remove_wait(&log->queue);
        if (item == 0) // the end marker: everything queued before it is written
            break;
        auto* b = reinterpret_cast<buffer*>(item);
        write_buffer(log->fd, b->data, b->length); // a failed write loses the record
        pthread_mutex_lock(&log->lock);
        buffer_unref(b);
        if (--log->pending == accesslog_outstanding - 1)
            pthread_cond_signal(&log->room);
        pthread_mutex_unlock(&log->lock);
    }
    accesslog_writer_closed(log);
    return nullptr;
}

int accesslog_reopen(accesslog* log)
{
    // The number stays the same, so the writer thread needs no lock: each record goes whole
    // to the file that was under the number when its write began.
    if (log == nullptr || log->closing)
        return 0;
    if (log->batched)
        return accesslog_batch_reopen(log);
    return log_reopen(log->fd, log->path);
}

void accesslog_close(accesslog* log)
{
    if (log == nullptr || log->closing)
        return;
    if (log->batched)
        return accesslog_batch_close(log);
    log->closing = 1;
    queue_add(&log->queue, 0);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1; // the bound of the shutdown; what is still queued after it is lost
    pthread_mutex_lock(&log->lock);
    while (!log->closed) {
        if (pthread_cond_timedwait(&log->room, &log->lock, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&log->lock);
}
