// log_batch.cpp: the batched log of the access log. A line per exchange is too many for a
// wake-up and a write(2) each: the event-loop thread formats the lines straight into the
// batch under an uncontended lock, and the writer thread takes the batch when BATCH_SIZE
// bytes have gathered or BATCH_WAIT_MS after its first line, and writes it in one append.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "currenttime.hpp"
#include "log.hpp"

namespace
{
// Room for the batch gathering while the writer writes the last one: the loop waits only
// when the writer falls that far behind.
constexpr int32_t batch_capacity = 4 * BATCH_SIZE;

enum batch_request : uint8_t {
    BATCH_FULL = 1,   // a line does not fit: take the batch now
    BATCH_REOPEN = 2, // write the batch to the old file, then reopen
    BATCH_END = 4,    // write the batch, close the file and end
};

enum batch_writer : uint8_t {
    BATCH_WRITER_WRITING = 0,   // looks at the batch again before it waits, or is woken
    BATCH_WRITER_IDLE = 1,      // waits for a first line
    BATCH_WRITER_GATHERING = 2, // waits for the time-out, a full batch or a request
};

timespec batch_deadline(int ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

// Whether the writer has to take the batch now; false with the lock held means wait.
bool batch_due(const accesslog* log)
{
    return log->batch_requests != 0 || log->fill_length >= BATCH_SIZE;
}

// Waits under log->lock until the gathering batch is due or BATCH_WAIT_MS after its first
// line. Returns with the lock held and fill_length > 0 or a request pending.
void batch_wait(accesslog* log)
{
    while (log->fill_length == 0 && log->batch_requests == 0) {
        log->writer_state = BATCH_WRITER_IDLE;
        pthread_cond_wait(&log->work, &log->lock);
    }
    if (batch_due(log))
        return;
    log->writer_state = BATCH_WRITER_GATHERING;
    timespec deadline = batch_deadline(BATCH_WAIT_MS);
    while (!batch_due(log)) {
        if (pthread_cond_timedwait(&log->work, &log->lock, &deadline) == ETIMEDOUT)
            return;
    }
}

void* batch_thread(void* arg)
{
    auto* log = static_cast<accesslog*>(arg);
    signal(SIGPIPE, SIG_IGN);
    pthread_mutex_lock(&log->lock);
    for (;;) {
        batch_wait(log);
        // Only the requests seen now are done in this round: the lines before them are all in
        // this batch, as the event loop waits for a reopen or the end to be done.
        uint8_t requests = log->batch_requests;
        log->batch_requests = 0;
        char* batch = log->fill;
        int32_t length = log->fill_length;
        int32_t capacity = log->fill_capacity;
        log->fill = log->spare;
        log->fill_capacity = log->spare_capacity;
        log->fill_length = 0;
        log->spare = batch;
        log->spare_capacity = capacity;
        log->writer_state = BATCH_WRITER_WRITING;
        pthread_cond_broadcast(&log->room); // a line that waited for room fits now
        pthread_mutex_unlock(&log->lock);

        write_buffer(log->fd, batch, length); // a failed write loses the batch
        int rc = 0;
        int error = 0;
        if ((requests & BATCH_REOPEN) != 0) {
            rc = log_reopen(log->fd, log->path);
            error = errno;
        }

        pthread_mutex_lock(&log->lock);
        if ((requests & BATCH_REOPEN) != 0) {
            log->reopen_rc = rc;
            log->reopen_errno = error;
            log->reopens++;
            pthread_cond_broadcast(&log->room);
        }
        if ((requests & BATCH_END) != 0)
            break;
    }
    pthread_mutex_unlock(&log->lock);
    accesslog_writer_closed(log);
    return nullptr;
}

// Asks the writer for a request and waits, at most one second, until done(log) holds. A
// writer stuck on its file must not hold the event loop for good.
template <typename Done> bool batch_request_wait(accesslog* log, uint8_t request, Done done)
{
    timespec deadline = batch_deadline(1000);
    log->batch_requests |= request;
    pthread_cond_signal(&log->work);
    while (!done(log)) {
        if (pthread_cond_timedwait(&log->room, &log->lock, &deadline) == ETIMEDOUT)
            return false;
    }
    return true;
}
} // namespace

void accesslog_init_batched(accesslog* log, const char* path, const char* kind)
{
    if (log == nullptr)
        return;
    const bool file = accesslog_clear(log, path);
    log->batched = 1;
    if (!file)
        return;
    log->fill = static_cast<char*>(std::malloc(batch_capacity));
    log->spare = static_cast<char*>(std::malloc(batch_capacity));
    if (log->fill == nullptr || log->spare == nullptr) {
        std::fprintf(stderr, "Tarnwall ERROR: Cannot allocate the %s batches for %s\n", kind, path);
        std::exit(1);
    }
    log->fill_capacity = batch_capacity;
    log->spare_capacity = batch_capacity;
    log->fd = log_open(path, "Tarnwall", kind);
    pthread_mutex_init(&log->lock, nullptr);
    log_cond_init(&log->room);
    log_cond_init(&log->work);
    log->writer_state = BATCH_WRITER_WRITING; // until it first waits
    log_start_writer(batch_thread, log, kind, path);
}

void accesslog_submit_line(accesslog* log, void (*put)(record_out* out, const void* arg),
                           const void* arg)
{
    if (log == nullptr || log->closing || !log->batched)
        return;
    pthread_mutex_lock(&log->lock);
    record_out out{};
    for (;;) {
        out = record_out{log->fill + log->fill_length, 0, 0, log->fill + log->fill_capacity};
        put(&out, arg);
        if (out.at != nullptr)
            break;
        if (out.size > INT32_MAX / 2) { // no file takes such a line whole
            pthread_mutex_unlock(&log->lock);
            return;
        }
        if (log->fill_length == 0) {
            // Longer than a whole batch: this batch grows to hold it, a rare allocation that
            // keeps the line whole in one write.
            auto* grown =
                static_cast<char*>(std::realloc(log->fill, static_cast<size_t>(out.size)));
            if (grown == nullptr) { // the heap is exhausted: the line is lost
                pthread_mutex_unlock(&log->lock);
                return;
            }
            log->fill = grown;
            log->fill_capacity = static_cast<int32_t>(out.size);
            continue;
        }
        // The writer takes this batch as soon as it is done with its own.
        log->batch_requests |= BATCH_FULL;
        pthread_cond_signal(&log->work);
        while (log->fill_length != 0 && !log->closed)
            pthread_cond_wait(&log->room, &log->lock);
        if (log->closed) {
            pthread_mutex_unlock(&log->lock);
            return;
        }
    }
    bool first = log->fill_length == 0;
    log->fill_length += static_cast<int32_t>(out.size);
    // Only a change the waiting writer waits for wakes it, and only once: the lines that come
    // before it runs again must not each make a system call to wake it anew. It sets its
    // state again itself when it next waits.
    if ((first && log->writer_state == BATCH_WRITER_IDLE) ||
        (log->fill_length >= BATCH_SIZE && log->writer_state == BATCH_WRITER_GATHERING)) {
        pthread_cond_signal(&log->work);
        log->writer_state = BATCH_WRITER_WRITING;
    }
    pthread_mutex_unlock(&log->lock);
}

int accesslog_batch_reopen(accesslog* log)
{
    pthread_mutex_lock(&log->lock);
    if (log->closed) {
        pthread_mutex_unlock(&log->lock);
        return 0;
    }
    uint32_t before = log->reopens;
    bool done = batch_request_wait(log, BATCH_REOPEN,
                                   [before](const accesslog* l) { return l->reopens != before; });
    // A writer stuck on its file reopens when it gets there; nothing is lost meanwhile.
    int rc = done ? log->reopen_rc : 0;
    int error = log->reopen_errno;
    pthread_mutex_unlock(&log->lock);
    errno = error;
    return rc;
}

void accesslog_batch_close(accesslog* log)
{
    log->closing = 1;
    pthread_mutex_lock(&log->lock);
    if (!log->closed) // what is still gathering after the bound is lost
        batch_request_wait(log, BATCH_END, [](const accesslog* l) { return l->closed != 0; });
    pthread_mutex_unlock(&log->lock);
}
