// supervisor.hpp: the process that `workers N` (N > 1) makes of the one started. It forks N
// worker processes, each an event loop of its own on listening sockets of its own (one
// SO_REUSEPORT group per address, so the kernel spreads the connections), restarts a worker
// that ends while it should serve, and passes the operator's signals on. The sockets are
// the supervisor's: made before the privilege drop, held across a worker's death (the
// connections queued on them wait for its successor) and handed to a reload's new process.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "conf.hpp"
#include "log.hpp"
#include "sockets.hpp"

constexpr int SUPERVISOR_BACKOFF_FIRST_MS = 100; // the wait before the first restart
constexpr int SUPERVISOR_BACKOFF_MAX_MS = 5000;  // doubling stops here
// A worker that ends later than this after its start ended of no start-up fault: its next
// restart waits only SUPERVISOR_BACKOFF_FIRST_MS again.
constexpr int SUPERVISOR_STEADY_MS = 10000;
constexpr int SUPERVISOR_MAX_FDS_KEPT_FROM_WORKERS = 4;

struct supervisor_worker {
    pid_t pid;             // 0: not running
    int ready_fd;          // read end of its readiness pipe until its byte came; -1 after
    uint8_t ready;         // the byte came: it serves
    int32_t quick_deaths;  // ends in a row within SUPERVISOR_STEADY_MS of their start
    int64_t started_ms;    // CLOCK_MONOTONIC
    int64_t restart_at_ms; // CLOCK_MONOTONIC; 0: no restart due
    int listen_fds[SOCKETS_MAX_LISTENERS]; // the slot's own: Config.listen, then status_listen
};

// Runs in the forked worker and never returns. ready_fd takes one byte once it serves.
using supervisor_worker_main = void (*)(int slot, const int* listen_fds, int listen_count,
                                        int ready_fd);

struct supervisor {
    supervisor_worker workers[CONF_MAX_WORKERS];
    int32_t count;
    int32_t listen_count; // sockets per worker
    // Descriptors of the supervisor that no worker may hold, e.g. the start command's pipe,
    // whose end of file must come when the supervisor ends; -1: none.
    int kept_from_workers[SUPERVISOR_MAX_FDS_KEPT_FROM_WORKERS];
    supervisor_worker_main worker_main;
    ::errorlog* errorlog; // restarts and ends; may be nullptr
};

// The wait before restarting a worker after quick_deaths quick ends in a row (at least 1).
int64_t supervisor_backoff_ms(int32_t quick_deaths);
int64_t supervisor_monotonic_ms();
// Forks the worker of slot: 0, or -1 with errno (a restart is then due after the back-off).
int supervisor_fork(supervisor* sv, int slot);
// Forks every worker and waits until all have reported ready: 0. -1 when one ended first or
// seconds ran out; every worker is killed and reaped then.
int supervisor_start_all(supervisor* sv, int seconds);
void supervisor_signal_all(supervisor* sv, int sig);
// Reaps every ended child (a reload's new process too, which is no worker). A worker that
// ended while restart is set is due for a restart after its back-off; each end is logged.
void supervisor_reap(supervisor* sv, bool restart);
// Forks the workers whose restart is due, and takes the readiness bytes that came.
void supervisor_tend(supervisor* sv);
int supervisor_running(const supervisor* sv); // workers not yet reaped
// Closes the supervisor's copies of the listening sockets (a stop, or a reload's old side):
// a socket lives on while a worker or a new process holds it.
void supervisor_close_listeners(supervisor* sv);
