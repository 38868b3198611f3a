// seclang_bench.cpp: start-up cost of the rule front end: the whole Debian CRS 3.3.4
// (crs-setup.conf and rules/*.conf) read, parsed and finished, per iteration. Skipped when
// modsecurity-crs is not installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "seclang.hpp"

namespace
{

constexpr const char* crs_setup = "/etc/modsecurity/crs/crs-setup.conf";
constexpr const char* crs_rules = "/usr/share/modsecurity-crs/rules/*.conf";

void BM_SeclangLoadCrs(benchmark::State& state)
{
    if (access(crs_setup, R_OK) != 0) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    size_t rules = 0;
    for (auto _ : state) {
        seclang_ruleset rs;
        seclang_init(&rs);
        seclang_load(&rs, crs_setup);
        seclang_load(&rs, crs_rules);
        if (seclang_finish(&rs) == -1) {
            state.SkipWithError("the CRS does not load");
            return;
        }
        rules = rs.rules.size();
        benchmark::DoNotOptimize(rs.rules.data());
    }
    state.counters["rules_and_markers"] = static_cast<double>(rules);
}
BENCHMARK(BM_SeclangLoadCrs)->Unit(benchmark::kMillisecond);

} // namespace
