// The metrics' costs: the clock reads a pass may take (CLOCK_MONOTONIC, once per pass, against
// the coarse clock), a histogram observation (the engine's share per request), and one whole
// scrape of /metrics and /status (snapshot and formatting into a 4 KiB buffer, piece by piece).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "status.hpp"

namespace
{

void BM_ClockMonotonic(benchmark::State& state)
{
    timespec t{};
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ClockMonotonic);

void BM_ClockMonotonicCoarse(benchmark::State& state)
{
    timespec t{};
    timespec res{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    state.counters["resolution_us"] = static_cast<double>(res.tv_nsec) / 1000.0;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ClockMonotonicCoarse);

void BM_HistogramObserve(benchmark::State& state)
{
    metrics_histogram h{};
    int64_t us = 1;
    for (auto _ : state) {
        metrics_observe(&h, us);
        us = (us * 7 + 13) % 20000000; // every bucket, +Inf too
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_HistogramObserve);

// A server record as the daemon has it: state.range(0) web servers, a table of 1024 records
// of which every other one is an open connection.
struct bench_state {
    sockets engine{};
    std::vector<char> table;
    explicit bench_state(int servers)
    {
        Config.max_fds = 1024;
        Config.webserver_count = servers;
        for (int i = 0; i < servers; i++) {
            Config.webserver[i].addr.in.sin_family = AF_INET;
            Config.webserver[i].addr.in.sin_port = htons(static_cast<uint16_t>(8000 + i));
        }
        table.resize(sizeof(conn) * 1024);
        tarnwall.conns = reinterpret_cast<conn*>(table.data());
        for (int fd = 10; fd < 1024; fd += 2) {
            tarnwall.conns[fd].client_fd = fd;
            tarnwall.conns[fd].phase = CONN_PHASE_RELAY;
        }
        engine.max_fd = 1023;
        tarnwall.sockets = &engine;
        bufferpool_init(&tarnwall.pool_4096, 4096, 4);
    }
};

void scrape(benchmark::State& state, metrics_format_kind kind)
{
    bench_state bs(static_cast<int>(state.range(0)));
    metrics_snapshot snap{};
    buffer* out = buffer_alloc(&tarnwall.pool_4096);
    int64_t bytes = 0;
    for (auto _ : state) {
        metrics_take_snapshot(&snap);
        int32_t section = 0;
        int done = 0;
        while (!done) {
            buffer_reset(out);
            done = metrics_format(&snap, kind, &section, out);
            bytes += out->length;
            benchmark::DoNotOptimize(out->data);
        }
    }
    state.SetBytesProcessed(bytes);
    buffer_unref(out);
    tarnwall.conns = nullptr;
}

void BM_ScrapeMetrics(benchmark::State& state)
{
    scrape(state, METRICS_TEXT);
}
BENCHMARK(BM_ScrapeMetrics)->Arg(1)->Arg(64);

void BM_ScrapeStatus(benchmark::State& state)
{
    scrape(state, METRICS_JSON);
}
BENCHMARK(BM_ScrapeStatus)->Arg(1)->Arg(64);

} // namespace
