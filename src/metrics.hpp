// metrics.hpp: the counters the connection engine keeps for the status listener. One event
// loop, one thread: plain fields, incremented at the engine's decision points and read only
// when the status listener is asked (docs/metrics.md names every metric made of them).
#pragma once
#include <cstdint>

#include "checks.hpp"
#include "conf.hpp"

// How a request whose head was read ended, besides a refusal (counted by check).
enum metrics_outcome : uint8_t {
    METRICS_FORWARDED = 0, // the web server's reply (or its unparsable bytes) went to the client
    METRICS_MALFORMED = 1, // the head did not parse, or passed 8192 bytes
};
constexpr int METRICS_OUTCOME_COUNT = 2;

// The proxy's own error replies, by the status they carry.
// 400 and 403 come last: they are shown only with block_status, whose replies they are.
constexpr int metrics_error_statuses[] = {302, 404, 502, 503, 400, 403};
constexpr int METRICS_ERROR_REPLY_COUNT = 6;
constexpr int METRICS_ERROR_REPLY_BUILTIN = 4; // the codes every configuration shows

// Upper bounds of the histogram buckets, in microseconds: 1 ms to 10 s.
constexpr int64_t metrics_bucket_us[] = {1000,   2500,   5000,    10000,   25000,   50000,   100000,
                                         250000, 500000, 1000000, 2500000, 5000000, 10000000};
constexpr int METRICS_BUCKET_COUNT = 13;

struct metrics_histogram {
    uint64_t buckets[METRICS_BUCKET_COUNT + 1]; // not cumulative; the last one is past 10 s
    uint64_t count;
    uint64_t sum_us;
};

struct metrics_counters {
    uint64_t requests[METRICS_OUTCOME_COUNT];
    uint64_t refused[CHECK_ID_COUNT];  // by check_id; the refused outcome is their sum
    uint64_t logged[CHECK_ID_COUNT];   // matches of a check_action log check, forwarded
    uint64_t excepted[CHECK_ID_COUNT]; // matches an exception let through
    uint64_t error_replies[METRICS_ERROR_REPLY_COUNT]; // by metrics_error_statuses
    uint64_t replies[6]; // replies sent to clients, by status class: [1] 1xx .. [5] 5xx, [0] none
    uint64_t connect_failures[CONF_MAX_WEBSERVERS + 1]; // by web server id (1-based)
    metrics_histogram first_byte; // request head complete to the first byte of a reply head
    metrics_histogram exchange;   // request head complete to the end of the exchange
    uint64_t status_refused;      // status connections from a peer outside status_allow
};

inline void metrics_observe(metrics_histogram* h, int64_t us)
{
    if (us < 0)
        us = 0;
    int i = 0;
    while (i < METRICS_BUCKET_COUNT && us > metrics_bucket_us[i])
        i++;
    h->buckets[i]++;
    h->count++;
    h->sum_us += static_cast<uint64_t>(us);
}

// The time since start_us; nothing when start_us is 0 (no request head was complete).
inline void metrics_since(metrics_histogram* h, int64_t start_us, int64_t now_us)
{
    if (start_us != 0)
        metrics_observe(h, now_us - start_us);
}

// A reply of this status went to the client; 0: bytes that are no parsed reply.
inline void metrics_reply(metrics_counters* m, int status)
{
    int status_class = status / 100;
    m->replies[status_class >= 1 && status_class <= 5 ? status_class : 0]++;
}

inline void metrics_forwarded(metrics_counters* m, int status)
{
    m->requests[METRICS_FORWARDED]++;
    metrics_reply(m, status);
}

inline void metrics_error_reply(metrics_counters* m, int status)
{
    for (int i = 0; i < METRICS_ERROR_REPLY_COUNT; i++)
        if (metrics_error_statuses[i] == status)
            m->error_replies[i]++;
    metrics_reply(m, status);
}

inline void metrics_connect_failed(metrics_counters* m, int32_t backend_id)
{
    if (backend_id >= 1 && backend_id <= CONF_MAX_WEBSERVERS)
        m->connect_failures[backend_id]++;
}
