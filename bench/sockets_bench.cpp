// One dispatch pass of the socket engine over N accepted loopback connections: idle (the wait
// alone, and with the time-out scan forced), and with N parked reads that all became ready.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "currenttime.hpp"
#include "release.hpp"
#include "sockets.hpp"

namespace
{

struct bench_engine {
    sockets s{};
    std::vector<int> engine_fds;
    std::vector<int> peers;
    std::vector<buffer> buffers;
    std::vector<char> memory;
    int64_t completed = 0;

    static void accept_cb(int fd, const sockaddr_area*, void* arg) noexcept
    {
        static_cast<bench_engine*>(arg)->engine_fds.push_back(fd);
    }
    static void read_cb(int fd, void* arg, buffer* b, int error, int eof) noexcept
    {
        auto* e = static_cast<bench_engine*>(arg);
        e->completed++;
        if (error != 0 || eof)
            return;
        b->length = 0;
        sockets_read(&e->s, fd, b, read_cb, e); // parks again: nothing more is waiting
    }

    explicit bench_engine(int n)
    {
        Config.max_fds = 2 * n + 64;
        Config.webserver_count = 1;
        Config.listen_count = 1;
        set_current_time();
        if (sockets_init(&s) == -1)
            std::abort();
        int lfd = sockets_new(&s, AF_INET);
        sockaddr_area a{};
        a.in.sin_family = AF_INET;
        a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a.in);
        if (bind(lfd, &a.sa, len) == -1 || listen(lfd, 4096) == -1 ||
            getsockname(lfd, &a.sa, &len) == -1)
            std::abort();
        sockets_listen(&s, lfd, accept_cb, this);
        for (int i = 0; i < n; i++) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            if (c == -1 || connect(c, &a.sa, sizeof(a.in)) == -1)
                std::abort();
            peers.push_back(c);
        }
        for (int i = 0; i < 10000 && static_cast<int>(engine_fds.size()) < n; i++)
            sockets_checkevents(&s, 1);
        if (static_cast<int>(engine_fds.size()) != n)
            std::abort();
        memory.resize(static_cast<size_t>(n) * 64);
        buffers.resize(static_cast<size_t>(n));
        // Settle the idle descriptors: their first event (none pending) leaves them quiet.
        for (int i = 0; i < 4; i++)
            sockets_checkevents(&s, 0);
    }
    ~bench_engine()
    {
        for (int fd : peers)
            close(fd);
        sockets_release(&s);
    }
    void park_reads()
    {
        for (size_t i = 0; i < engine_fds.size(); i++) {
            buffer* b = &buffers[i];
            *b = buffer{memory.data() + i * 64, 0, 63, 1, nullptr};
            sockets_read(&s, engine_fds[i], b, read_cb, this);
        }
        sockets_checkevents(&s, 0); // RECHECK -> PARKED
    }
};

void BM_PassIdle(benchmark::State& state)
{
    bench_engine e(static_cast<int>(state.range(0)));
    for (auto _ : state)
        sockets_checkevents(&e.s, 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PassIdleWithScan(benchmark::State& state)
{
    bench_engine e(static_cast<int>(state.range(0)));
    e.park_reads(); // parked reads with deadlines far ahead: every slot is looked at
    for (auto _ : state) {
        e.s.last_scan = 0;
        sockets_checkevents(&e.s, 0);
    }
    if (e.completed != 0)
        state.SkipWithError("a parked read completed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Per iteration: every peer sends one byte; the passes read each byte in the readiness step,
// deliver it in the next drain, and park the next read again.
void BM_PassReadyReads(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    bench_engine e(n);
    e.park_reads();
    char byte = 'x';
    for (auto _ : state) {
        state.PauseTiming();
        for (int p : e.peers)
            if (send(p, &byte, 1, 0) != 1)
                std::abort();
        int64_t target = e.completed + n;
        state.ResumeTiming();
        for (int i = 0; i < 1000 && e.completed < target; i++)
            sockets_checkevents(&e.s, 1);
        if (e.completed < target) {
            state.SkipWithError("reads did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_PassIdle)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PassIdleWithScan)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PassReadyReads)->Arg(10)->Arg(100)->Arg(1000);
