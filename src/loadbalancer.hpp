// loadbalancer.hpp: choice of the back-end web server, connection counts and health probes.
// A server is named by its 1-based position in Config.webserver; 0 means none.
#pragma once
#include <cstdint>

#include "buffer.hpp"
#include "conf.hpp"
#include "log.hpp"
#include "pool.hpp"
#include "sockets.hpp"

// Direct mode with health_check: the targets requests went to lately, probed as web servers
// are. A target no request named for LB_TARGET_IDLE_INTERVALS intervals (at least
// LB_TARGET_IDLE_MIN seconds) is dropped; when the table is full a new target takes the slot
// of the one named longest ago.
constexpr int LB_TARGETS = 256;
constexpr int LB_TARGET_IDLE_INTERVALS = 10;
constexpr int LB_TARGET_IDLE_MIN = 60;
constexpr int LB_TARGET_HOST_SIZE = 256; // LB_PROBE_HOST_MAX and the terminator

struct loadbalancer_target {
    webserver_entry entry;          // address, marks and counts; hostnames[0] points at host
    int32_t last_used;              // seconds of the cached clock of the latest request for it
    uint8_t used;                   // the slot holds a target
    char host[LB_TARGET_HOST_SIZE]; // the Host of the request that added it, for HTTP probes
};

// The down marks every worker process reads on its choice: a MAP_SHARED mapping made before
// the workers are forked. Written and read with atomic builtins only; the counts of
// connections stay each process's own, as the choice among servers that are up.
struct loadbalancer_shared {
    uint8_t down[CONF_MAX_WEBSERVERS];
};

struct loadbalancer {
    webserver_entry* servers;
    int32_t count;
    ::errorlog* errorlog; // health events, and debug lines of the probes; may be nullptr
    ::sockets* sockets;
    uint8_t has_hosts;
    pool probes;                  // probe contexts, one per probe connection in flight
    loadbalancer_target* targets; // LB_TARGETS of them; nullptr unless direct mode probes
    int32_t target_count;         // slots in use
    loadbalancer_shared* shared;  // nullptr: one process, the entries' marks alone
    uint8_t prober;               // 1: the web servers' periodic probes run here (one worker)
};

enum loadbalancer_health : int {
    LB_HEALTH_SAME = 1, // the mark stands
    LB_HEALTH_DOWN = 2, // the server was just marked down
    LB_HEALTH_UP = 3,   // the server was just marked up
};

constexpr int LB_PROBE_SECONDS = 2;    // the longest a probe takes, or the interval if shorter
constexpr int LB_PROBE_REQUEST = 640;  // a GET of the longest path with the longest host name
constexpr int LB_PROBE_REPLY = 64;     // the reply's first bytes: its status line is enough
constexpr int LB_PROBE_HOST_MAX = 255; // a longer first host name: the address is sent instead
constexpr int LB_PROBE_REASON = 96;

// One probe in flight, from the pool; freed when it ends. io points into text: the request,
// then the reply's first bytes. Nothing else holds io, so no one unrefs it.
struct loadbalancer_probe {
    loadbalancer* lb;
    webserver_entry* w; // a web server, or a direct-mode target's entry
    uint8_t target;     // w is a target's: its log lines say "Target"
    int32_t deadline;   // seconds of the cached clock: the whole probe ends by then
    buffer io;
    char text[LB_PROBE_REQUEST];
    char reason[LB_PROBE_REASON]; // why it failed, for the log line of a down mark
};

void loadbalancer_init(loadbalancer* lb, sockets* s, errorlog* log, webserver_entry* servers,
                       int count);
// A zeroed mapping shared with the processes forked later; nullptr with errno on failure.
loadbalancer_shared* loadbalancer_shared_create();
// Takes the marks another process made into the entries (lb->shared only).
void loadbalancer_pull(loadbalancer* lb);
int loadbalancer_choose(loadbalancer* lb, int best, int candidate); // 0-based, best -1 for none
int loadbalancer_get_id(loadbalancer* lb, const char* host, int host_len); // never 0
// 1 when loadbalancer_get_id may choose id for this host, counts and down marks aside: it is
// named for the host, or no server is and it names no host. A kept connection to it may serve.
int loadbalancer_serves_host(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_get_another_id(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_is_valid(loadbalancer* lb, int id, const char* host, int host_len);
int loadbalancer_is_server_down(loadbalancer* lb, int id);
webserver_entry* loadbalancer_getaddr(loadbalancer* lb, int id); // nullptr outside 1..count
void loadbalancer_connect_started(loadbalancer* lb, int id);
// A request's exchange ended (failed: its connect failed). A failure marks the server down at
// once; a success marks it up only without health_check, where RISE probes decide.
void loadbalancer_connect_done(loadbalancer* lb, int id, int failed);
// The periodic probe: with health_check every server, without it only the servers down.
void loadbalancer_check_webservers(loadbalancer* lb);
// One probe result into the FALL/RISE counts of a server (ok: the probe passed).
loadbalancer_health loadbalancer_health_feed(webserver_entry* w, int fall, int rise, int ok);
// Starts a probe of server id unless one is in flight; bare connect without a health path.
void loadbalancer_probe_start(loadbalancer* lb, int id);
// Direct mode with health_check: a request goes to addr (its Host host[0, host_len), port).
// Notes the target (a new one is up) and returns 1 when its probes marked it down, else 0;
// 0 without targets (lb nullptr, webserver mode, no health_check).
int loadbalancer_target_down(loadbalancer* lb, const sockaddr_area* addr, const char* host,
                             int host_len, int port);
// Direct mode with health_check, each interval (from loadbalancer_check_webservers): drops
// the targets idle too long and probes the others.
void loadbalancer_check_targets(loadbalancer* lb);
// The status code of a reply's first bytes ("HTTP/1.x NNN"), or -1 while they are none.
int loadbalancer_probe_status(const char* data, int length);
