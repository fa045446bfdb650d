// Rates by name for the ratio summaries that benchmarks print after their runs: a timed loop records
// iterations per second under its name (the last run of a benchmark wins, as it is the longest), and a main
// body that builds the shared fixture before the runs.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_main.h"

#include <chrono>
#include <map>
#include <string>

inline std::map<std::string, double>& bench_rates() {
    static std::map<std::string, double> r;
    return r;
}

// Runs body() once per iteration and records the rate under `name`; items are counted as iterations.
template <typename Body>
void bench_timed(benchmark::State& state, const std::string& name, Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (secs > 0) bench_rates()[name] = static_cast<double>(state.iterations()) / secs;
}

// The ratio of two recorded rates, or 0 when one is missing.
inline double bench_ratio(const std::string& a, const std::string& b) {
    auto x = bench_rates().find(a), y = bench_rates().find(b);
    if (x == bench_rates().end() || y == bench_rates().end() || y->second <= 0) return 0;
    return x->second / y->second;
}

// Parses the benchmark arguments, calls setup() (fixtures are built, and checked, before any timing), runs
// the selected benchmarks. False when an argument was not recognised or a case failed.
template <typename Setup>
bool bench_run(int argc, char** argv, Setup setup) {
    bench_bound_run_time();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    setup();
    const int failed = bench_run_specified();
    benchmark::Shutdown();
    return failed == 0;
}
