// status.hpp: the status listener (tarnwall_status.cpp), a small HTTP server on the event
// loop that answers GET /metrics and GET /status and is never part of the proxy path, and the
// formatting of what it reports (tarnwall_metrics.cpp). docs/metrics.md lists every metric.
#pragma once
#include <cstdint>

#include "buffer.hpp"
#include "conf.hpp"
#include "metrics.hpp"
#include "sockets.hpp"
#include "tarnwall.hpp"

constexpr int STATUS_MAX_CONNS = 8;    // status connections served at once; more are closed
constexpr int STATUS_READ_SECONDS = 5; // for the whole request head, from the accept

// What one reply reports, taken when the request is read, so that a reply written in pieces
// over several passes is self-consistent.
struct metrics_snapshot {
    metrics_counters counters;
    uint64_t closes[CONN_CLOSE_REASON_COUNT];
    uint64_t bytes_in[SOCKETS_SIDE_COUNT];
    uint64_t bytes_out[SOCKETS_SIDE_COUNT];
    int32_t clients_open; // client connections of the proxy
    int32_t servers_open; // server connections of the proxy, kept idle ones included
    int32_t clients_idle; // kept client connections waiting for a next request
    int32_t servers_idle; // idle server connections: pooled, or held by an idle client
    int32_t pool_idle[CONF_MAX_WEBSERVERS + 1]; // pooled by web server id; [0]: all of them
    uint64_t pool_hits;
    uint64_t pool_misses;
    uint64_t pool_closes[POOL_CLOSE_REASON_COUNT];
    int32_t webserver_count;
    uint8_t webserver_down[CONF_MAX_WEBSERVERS];
    uint8_t draining;
    int64_t uptime_seconds;
};

enum metrics_format_kind : uint8_t {
    METRICS_TEXT = 1, // the text exposition format, version 0.0.4
    METRICS_JSON = 2, // one JSON object
};

// Once, at start-up: the time the uptime counts from.
void metrics_start_clock();
void metrics_take_snapshot(metrics_snapshot* s);
// With workers N > 1 (set in each worker): adds what the other workers published to the
// snapshot of this one, so that one scrape shows the whole daemon.
extern void (*metrics_add_other_workers)(metrics_snapshot* s);
// Appends the reply's sections from *section on while each fits whole in out, and moves
// *section past them. 1 when the last section is in, 0 when more remain. A section is at most
// a few hundred bytes, so an empty buffer of 4096 bytes always takes at least one.
int metrics_format(const metrics_snapshot* s, metrics_format_kind kind, int32_t* section,
                   buffer* out);

void status_accept_cb(int fd, const sockaddr_area* peer, void* arg) noexcept;
