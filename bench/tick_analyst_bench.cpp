// Cost of a profiling scope, against baselines measured in the same run: with timing off a scope should cost
// about what the bare flag test costs; with timing on, about two wall-clock reads.
#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "analyst/TickAnalyst.h"
#include "util/GlobalVars.h"
#include "util/TimeUtil.h"

namespace {

void BM_BaselineFlagTest(benchmark::State& state) {
    g_GlobalVars.PROFILE_ENABLE_ANALYST = 0;
    for (auto _ : state) {
        int begin = g_GlobalVars.PROFILE_ENABLE_ANALYST;
        benchmark::DoNotOptimize(begin);
        benchmark::ClobberMemory();
        int end = g_GlobalVars.PROFILE_ENABLE_ANALYST;
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_BaselineFlagTest);

void BM_ScopeOff(benchmark::State& state) {
    g_GlobalVars.PROFILE_ENABLE_ANALYST = 0;
    for (auto _ : state) {
        CTickAnalyst scope(ANALYST_CLOCK_RUN);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScopeOff);

void BM_BaselineTwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        uint64_t begin = GetTimeUS();
        benchmark::DoNotOptimize(begin);
        uint64_t end = GetTimeUS();
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_BaselineTwoClockReads);

void BM_ScopeOn(benchmark::State& state) {
    g_GlobalVars.PROFILE_ENABLE_ANALYST = 1;
    for (auto _ : state) {
        CTickAnalyst scope(ANALYST_CLOCK_RUN);
        benchmark::ClobberMemory();
    }
    g_GlobalVars.PROFILE_ENABLE_ANALYST = 0;
}
BENCHMARK(BM_ScopeOn)->ThreadRange(1, 8);

}  // namespace

CLUSTER_BENCH_MAIN()
