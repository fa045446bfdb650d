// What every benchmark program shares so that a broken one fails plainly: an exit status that counts the
// cases that reported an error, a time bound on the whole program, children that end with it, and the quick
// mode (CLUSTER_BENCH_QUICK=1, set by `bench/run_all --quick`): every case once with little work, a check that
// the benchmark runs to its end, not a measurement.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Whether this run is the quick check.
inline bool bench_quick() {
    static const bool quick = [] {
        const char* v = getenv("CLUSTER_BENCH_QUICK");
        return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
    }();
    return quick;
}

// The amount of work of a case: `full` for figures, `quick` for the quick check.
template <typename T>
T bench_work(T full, T quick) {
    return bench_quick() ? quick : full;
}

// In a child right after the main thread forked it: the child is killed when that thread ends, so when the
// benchmark ends however it ends (a failed check, a crash, the time bound, a kill) no program is left running.
inline void bench_child_dies_with(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent ended before the request took hold
}

// Ends the program with status 124 when it has not ended by itself within its bound: a benchmark waiting on
// something that will not come fails instead of hanging. The bound is CLUSTER_BENCH_LIMIT_S seconds (default
// an hour, five minutes in the quick mode), counted from the first call; `cleanUp` (given with the first
// call) then stops what a child's death does not take with it.
inline void bench_bound_run_time(void (*cleanUp)() = nullptr) {
    static bool armed = false;
    if (armed) return;
    armed = true;
    const char* v = getenv("CLUSTER_BENCH_LIMIT_S");
    const long limit = v != nullptr && atol(v) > 0 ? atol(v) : bench_work(3600L, 300L);
    std::thread([limit, cleanUp] {
        std::this_thread::sleep_for(std::chrono::seconds(limit));
        char self[256] = "benchmark";
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0) self[n] = '\0';
        fprintf(stderr, "%s: no end within %ld s (CLUSTER_BENCH_LIMIT_S), stopped\n", self, limit);
        if (cleanUp != nullptr) cleanUp();
        _exit(124);
    }).detach();
}

// The console output as usual (colours on a terminal only), counting the cases that ended with an error.
class BenchFailureCount : public benchmark::ConsoleReporter {
public:
    BenchFailureCount() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.error_occurred) ++failed;
        ConsoleReporter::ReportRuns(runs);
    }
    int failed = 0;
};

// Runs the selected benchmarks; the number of cases that reported an error (their message is in the output).
inline int bench_run_specified() {
    bench_bound_run_time();
    BenchFailureCount display;
    benchmark::RunSpecifiedBenchmarks(&display);
    if (display.failed > 0) fprintf(stderr, "%d benchmark case(s) failed\n", display.failed);
    return display.failed;
}

// A main for a suite with nothing to print after its runs: non-zero when an argument was not understood or a
// case failed.
#define CLUSTER_BENCH_MAIN()                                                      \
    int main(int argc, char** argv) {                                             \
        benchmark::Initialize(&argc, argv);                                       \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;         \
        const int failed = bench_run_specified();                                 \
        benchmark::Shutdown();                                                    \
        return failed == 0 ? 0 : 1;                                               \
    }
