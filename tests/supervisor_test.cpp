// supervisor_test.cpp: the restart back-off, a start that fails when a worker ends before it
// is ready, and restarts of real forked workers: at once after a steady worker's end, ever
// later for one that ends at once each time.
#include "supervisor.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace
{

TEST(SupervisorBackoff, DoublesUpToFiveSeconds)
{
    struct backoff_case {
        int32_t quick_deaths;
        int64_t ms;
    };
    constexpr backoff_case cases[] = {
        {1,  100 },
        {2,  200 },
        {3,  400 },
        {6,  3200},
        {7,  5000},
        {40, 5000},
    };
    for (const backoff_case& tc : cases)
        EXPECT_EQ(tc.ms, supervisor_backoff_ms(tc.quick_deaths)) << tc.quick_deaths;
}

[[noreturn]] void worker_serves(int, const int*, int, int ready_fd)
{
    char byte = 0;
    ssize_t n = write(ready_fd, &byte, 1);
    (void)n;
    for (int i = 0; i < 1000; i++) // ends by SIGKILL, or after 10 s at the latest
        usleep(10000);
    _exit(0);
}

[[noreturn]] void worker_ends_at_once(int, const int*, int, int ready_fd)
{
    char byte = 0;
    ssize_t n = write(ready_fd, &byte, 1);
    (void)n;
    _exit(3);
}

[[noreturn]] void worker_never_ready(int, const int*, int, int)
{
    _exit(1);
}

supervisor make_supervisor(supervisor_worker_main main, int count)
{
    supervisor sv{};
    sv.count = count;
    sv.listen_count = 0;
    sv.worker_main = main;
    for (int& fd : sv.kept_from_workers)
        fd = -1;
    return sv;
}

// Waits for the end of slot 0's worker, then for its restart: the ms between; -1 on time-out.
int64_t restart_gap(supervisor* sv)
{
    int64_t start = supervisor_monotonic_ms();
    while (sv->workers[0].pid != 0 && supervisor_monotonic_ms() - start < 5000) {
        supervisor_reap(sv, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int64_t ended = supervisor_monotonic_ms();
    while (supervisor_monotonic_ms() - ended < 8000) {
        supervisor_tend(sv);
        if (sv->workers[0].pid != 0)
            return supervisor_monotonic_ms() - ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void end_all(supervisor* sv)
{
    supervisor_signal_all(sv, SIGKILL);
    for (int i = 0; i < 400 && supervisor_running(sv) > 0; i++) {
        supervisor_reap(sv, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(Supervisor, StartFailsWhenAWorkerEndsBeforeItIsReady)
{
    supervisor sv = make_supervisor(worker_never_ready, 3);
    EXPECT_EQ(-1, supervisor_start_all(&sv, 5));
    EXPECT_EQ(0, supervisor_running(&sv)); // every worker was killed and reaped
}

TEST(Supervisor, RestartsAfterTheBackoff)
{
    supervisor sv = make_supervisor(worker_serves, 2);
    ASSERT_EQ(0, supervisor_start_all(&sv, 5));
    EXPECT_EQ(2, supervisor_running(&sv));
    pid_t first = sv.workers[0].pid;
    pid_t other = sv.workers[1].pid;
    ASSERT_EQ(0, kill(first, SIGKILL));
    int64_t gap = restart_gap(&sv); // a first end: 100 ms, not before
    EXPECT_GE(gap, 90);
    EXPECT_LT(gap, 1500);
    EXPECT_NE(first, sv.workers[0].pid);
    EXPECT_EQ(other, sv.workers[1].pid);
    EXPECT_EQ(2, supervisor_running(&sv));
    end_all(&sv);
    EXPECT_EQ(0, supervisor_running(&sv));
}

TEST(Supervisor, AWorkerThatEndsAtOnceWaitsLongerEachTime)
{
    supervisor sv = make_supervisor(worker_ends_at_once, 1);
    ASSERT_EQ(0, supervisor_start_all(&sv, 5));
    int64_t gaps[3];
    for (int64_t& gap : gaps)
        gap = restart_gap(&sv);
    EXPECT_GE(gaps[0], 90);
    EXPECT_GE(gaps[1], 190);
    EXPECT_GE(gaps[2], 390);
    EXPECT_LT(gaps[2], 2000);
    EXPECT_EQ(3, sv.workers[0].quick_deaths);
    end_all(&sv);
}

} // namespace
