// supervisor.cpp: forking, readiness, reaping and restarting the workers. Start-up code: it
// may use the standard library, and runs in the supervisor only (the worker's side starts in
// worker_main).
#include "supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

// CLOCK_MONOTONIC does not jump when the wall clock is set, so back-off times and the start
// deadline cannot be cut short or stretched by it.
int64_t supervisor_monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t supervisor_backoff_ms(int32_t quick_deaths)
{
    int64_t ms = SUPERVISOR_BACKOFF_FIRST_MS;
    // Doubles once per quick end after the first: 1 gives 100 ms, 2 gives 200, 6 gives 3200, and 7
    // reaches 6400 and is cut to 5000. Stopping at the maximum also keeps a large count from
    // overflowing ms.
    for (int32_t i = 1; i < quick_deaths && ms < SUPERVISOR_BACKOFF_MAX_MS; i++)
        ms *= 2;
    return ms < SUPERVISOR_BACKOFF_MAX_MS ? ms : SUPERVISOR_BACKOFF_MAX_MS;
}

// In the new worker: nothing of the other slots, nor what the supervisor keeps to itself.
static void worker_close_foreign(supervisor* sv, int slot)
{
    for (int k = 0; k < sv->count; k++) {
        supervisor_worker& w = sv->workers[k];
        // At the fork the worker's own slot still has -1 here, as its new pipe is entered only in
        // the parent, so this closes just the read ends of other workers' pipes.
        if (w.ready_fd != -1)
            close(w.ready_fd);
        if (k == slot)
            continue;
        // A copy left open here would keep another slot's socket alive after its worker and the
        // supervisor had closed it, with connections still queued on it that nobody accepts.
        for (int i = 0; i < sv->listen_count; i++)
            close(w.listen_fds[i]);
    }
    for (int fd : sv->kept_from_workers)
        if (fd != -1)
            close(fd);
}

static void worker_pin(int slot)
{
    if (Config.worker_cpu_count == 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Slots wrap around the configured list: with 2 CPUs, slot 5 takes entry 1.
    CPU_SET(Config.worker_cpus[slot % Config.worker_cpu_count], &set);
    // A CPU the process may not use leaves the worker where the kernel puts it.
    sched_setaffinity(0, sizeof set, &set);
}

int supervisor_fork(supervisor* sv, int slot)
{
    supervisor_worker& w = sv->workers[slot];
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1)
        return -1;
    // Taken before the fork so that the child can compare it with its own parent.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == -1) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        // A supervisor that is killed must not leave its workers serving on their own.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after the prctl call. One that ended
        // between the fork and that call shows as a changed parent pid.
        if (getppid() != parent)
            _exit(0);
        worker_close_foreign(sv, slot);
        worker_pin(slot);
        sv->worker_main(slot, w.listen_fds, sv->listen_count, fds[1]);
        _exit(0); // worker_main does not return
    }
    // The worker must hold the only write end: its death then gives end of file on the pipe, and
    // workers forked later inherit no copy that would hide it.
    close(fds[1]);
    w.pid = child;
    w.ready_fd = fds[0];
    w.ready = 0;
    w.started_ms = supervisor_monotonic_ms();
    w.restart_at_ms = 0;
    return 0;
}

// Ends a failed start. All are signalled before the first wait, so they die in parallel. A worker
// that already ended is still a zombie with its pid in the table, and is reaped here too.
static void worker_lost(supervisor* sv)
{
    for (int k = 0; k < sv->count; k++)
        if (sv->workers[k].pid != 0)
            kill(sv->workers[k].pid, SIGKILL);
    for (int k = 0; k < sv->count; k++) {
        supervisor_worker& w = sv->workers[k];
        if (w.pid != 0) {
            int status = 0;
            while (waitpid(w.pid, &status, 0) == -1 && errno == EINTR) {
            }
            w.pid = 0;
        }
        if (w.ready_fd != -1)
            close(w.ready_fd);
        w.ready_fd = -1;
    }
}

// One readiness pipe: 1 the byte came, 0 nothing yet, -1 closed without it (the worker ended).
static int take_ready(supervisor_worker& w)
{
    char byte = 0;
    ssize_t n;
    do
        n = read(w.ready_fd, &byte, 1);
    while (n == -1 && errno == EINTR);
    if (n == -1 && errno == EAGAIN)
        return 0;
    close(w.ready_fd);
    w.ready_fd = -1;
    w.ready = n == 1 ? 1 : 0;
    return n == 1 ? 1 : -1;
}

int supervisor_start_all(supervisor* sv, int seconds)
{
    for (int k = 0; k < sv->count; k++) {
        sv->workers[k].pid = 0;
        // Needed before the first fork: each child closes every ready_fd in the table that is not
        // -1, and a zeroed slot would make it close descriptor 0.
        sv->workers[k].ready_fd = -1;
    }
    for (int k = 0; k < sv->count; k++) {
        if (supervisor_fork(sv, k) == -1) {
            int err = errno;
            fprintf(stderr, "ERROR: Cannot fork worker %d, %s\n", k, strerror(err));
            worker_lost(sv);
            return -1;
        }
    }
    int64_t deadline = supervisor_monotonic_ms() + int64_t{seconds} * 1000;
    int waiting = sv->count;
    while (waiting > 0) {
        int64_t left = deadline - supervisor_monotonic_ms();
        if (left <= 0) {
            fprintf(stderr, "ERROR: %d workers were not ready in %d seconds\n", waiting, seconds);
            worker_lost(sv);
            return -1;
        }
        pollfd p[CONF_MAX_WORKERS];
        int slots[CONF_MAX_WORKERS];
        int n = 0;
        for (int k = 0; k < sv->count; k++) {
            if (sv->workers[k].ready_fd == -1)
                continue;
            p[n] = pollfd{sv->workers[k].ready_fd, POLLIN, 0};
            // Workers already ready are left out of p, so slots maps an index in p back to its
            // worker.
            slots[n++] = k;
        }
        int rc = poll(p, static_cast<nfds_t>(n), left > 1000 ? 1000 : static_cast<int>(left));
        // A time-out or an interrupting signal only leads to another pass, which works out the
        // time left afresh.
        if (rc <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            if (p[i].revents == 0)
                continue;
            // Its message, if any, is on the stderr all share; the start fails as one.
            if (take_ready(sv->workers[slots[i]]) == -1) {
                worker_lost(sv);
                return -1;
            }
            waiting--;
        }
    }
    return 0;
}

void supervisor_signal_all(supervisor* sv, int sig)
{
    // A pid of 0 must be skipped: kill would take it as the supervisor's whole process group.
    for (int k = 0; k < sv->count; k++)
        if (sv->workers[k].pid != 0)
            kill(sv->workers[k].pid, sig);
}

static void log_end(supervisor* sv, int slot, pid_t pid, int status, int64_t restart_in_ms)
{
    char how[48];
    if (WIFSIGNALED(status))
        snprintf(how, sizeof how, "was killed by signal %d", WTERMSIG(status));
    else
        snprintf(how, sizeof how, "exited with status %d", WEXITSTATUS(status));
    // A negative wait means that no restart follows.
    if (restart_in_ms < 0)
        errorlog_printf(sv->errorlog, nullptr, "Worker %d (pid %d) %s", slot, static_cast<int>(pid),
                        how);
    else
        errorlog_printf(sv->errorlog, nullptr, "Worker %d (pid %d) %s; restarting it in %lld ms",
                        slot, static_cast<int>(pid), how, static_cast<long long>(restart_in_ms));
}

void supervisor_reap(supervisor* sv, bool restart)
{
    // Several ends may arrive as one SIGCHLD, so it reaps until waitpid has no more ended
    // children. A pid that matches no slot is reaped and otherwise ignored.
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        for (int k = 0; k < sv->count; k++) {
            supervisor_worker& w = sv->workers[k];
            if (w.pid != pid)
                continue;
            w.pid = 0;
            if (w.ready_fd != -1)
                close(w.ready_fd);
            w.ready_fd = -1;
            if (!restart) {
                log_end(sv, k, pid, status, -1);
                break;
            }
            int64_t now = supervisor_monotonic_ms();
            // One that dies at once again and again waits longer each time, up to 5 s.
            w.quick_deaths = now - w.started_ms < SUPERVISOR_STEADY_MS ? w.quick_deaths + 1 : 1;
            int64_t wait_ms = supervisor_backoff_ms(w.quick_deaths);
            w.restart_at_ms = now + wait_ms;
            log_end(sv, k, pid, status, wait_ms);
            break;
        }
    }
}

void supervisor_tend(supervisor* sv)
{
    int64_t now = supervisor_monotonic_ms();
    for (int k = 0; k < sv->count; k++) {
        supervisor_worker& w = sv->workers[k];
        // A pipe that closed without its byte is only dropped here; the worker's end is handled by
        // supervisor_reap.
        if (w.pid != 0 && w.ready_fd != -1 && take_ready(w) == 1)
            errorlog_printf(sv->errorlog, nullptr, "Worker %d (pid %d) serves", k,
                            static_cast<int>(w.pid));
        if (w.pid != 0 || w.restart_at_ms == 0 || now < w.restart_at_ms)
            continue;
        if (supervisor_fork(sv, k) == -1) {
            int err = errno;
            // A failed fork counts like a quick end, so repeated failures are also spaced out:
            // after one quick end, the next try comes 200 ms later.
            w.quick_deaths++;
            w.restart_at_ms = now + supervisor_backoff_ms(w.quick_deaths);
            errorlog_printf(sv->errorlog, nullptr, "Cannot fork worker %d, %s", k, strerror(err));
            continue;
        }
        // supervisor_tend reads this pipe without polling it first; a blocking read would stall
        // the supervisor's loop until the worker serves.
        fcntl(w.ready_fd, F_SETFL, O_NONBLOCK);
    }
}

int supervisor_running(const supervisor* sv)
{
    int n = 0;
    // A worker that was killed still counts until it is reaped, since only reaping clears its pid.
    for (int k = 0; k < sv->count; k++)
        n += sv->workers[k].pid != 0 ? 1 : 0;
    return n;
}

void supervisor_close_listeners(supervisor* sv)
{
    for (int k = 0; k < sv->count; k++) {
        supervisor_worker& w = sv->workers[k];
        for (int i = 0; i < sv->listen_count; i++) {
            if (w.listen_fds[i] != -1)
                close(w.listen_fds[i]);
            w.listen_fds[i] = -1;
        }
    }
    // With no sockets left per worker, a second call does nothing.
    sv->listen_count = 0;
}
