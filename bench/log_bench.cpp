// Log lines per second from 8 threads at a permitted level, written through the logging macros the programs
// use (SL_INFO: level test, profiling section, head, text, hand-over) to the main service opened unbuffered
// and then with a 1 MiB buffer, against a baseline in the same run that writes the same pre-formatted lines
// with write(2) under one mutex; and the cost of a suppressed line against the empty loop. The ratios are
// printed at the end. The unbuffered goal figure is paired (BM_LogPaired_Unbuffered, counter vs_write): each
// iteration runs one phase of the baseline and one of SL_INFO, 8 threads and the same number of lines each, in
// alternating order, and the median of the per-pair ratios decides, so a burst of load from other processes
// falls on both sides of a pair; every line of the paired phases is counted in its file afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "util/LogService.h"

namespace {

std::string g_dir;
int g_baselineFd = -1;
std::mutex g_baselineMutex;
std::map<std::string, double> g_rates;  // benchmark -> lines per second (all threads)

// Times the loop on every thread; thread 0 records the rate of all threads together (the loops start and
// end at the benchmark's barriers).
template <typename Body>
void timedLines(benchmark::State& state, const char* name, Body body) {
    const auto t0 = std::chrono::steady_clock::now();
    int64_t i = 0;
    for (auto _ : state) body(i++);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && secs > 0)
        g_rates[name] = static_cast<double>(state.iterations()) * state.threads() / secs;
}

// Reopens the main service; thread 0 only, before the loop (the other threads wait at its start).
void openMain(benchmark::State& state, const char* file, size_t bufMiB) {
    if (state.thread_index() != 0) return;
    // FileNum 1 keeps the disk use to one 300 MiB file.
    log_service::instance()->init(INFO, g_dir + "/" + file, 0, 1, bufMiB);
}

// The same text a log line carries, head included, formatted once.
const std::string& preformattedLine() {
    static const std::string line =
        "[INFO ][12345][1214 091530'123]  bench line 123456 value=3.5 name=NetThread peer=10.0.0.1:7000\n";
    return line;
}

void logOne(int64_t i) {
    SL_INFO("bench line " << i << " value=" << 3.5 << " name="
                          << "NetThread"
                          << " peer="
                          << "10.0.0.1:" << 7000);
}

void BM_WriteBaseline(benchmark::State& state) {
    const std::string& line = preformattedLine();
    timedLines(state, "baseline", [&line](int64_t) {
        std::lock_guard<std::mutex> lock(g_baselineMutex);
        benchmark::DoNotOptimize(::write(g_baselineFd, line.data(), line.size()));
    });
}
BENCHMARK(BM_WriteBaseline)->Threads(8)->UseRealTime();

void BM_LogLines_Unbuffered(benchmark::State& state) {
    openMain(state, "unbuffered", 0);
    timedLines(state, "unbuffered", logOne);
}
BENCHMARK(BM_LogLines_Unbuffered)->Threads(8)->UseRealTime();

void BM_LogLines_Buffered1MiB(benchmark::State& state) {
    openMain(state, "buffered", 1);
    timedLines(state, "buffered", logOne);
}
BENCHMARK(BM_LogLines_Buffered1MiB)->Threads(8)->UseRealTime();

const int kPairThreads = 8;
const int kPhaseLines = 2000;  // per thread and phase
const int kPairs = 40;

// Seconds for kPairThreads threads to write kPhaseLines lines each through `line`.
template <typename Line>
double phaseSecs(Line line) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kPairThreads; ++t)
        threads.emplace_back([line] {
            for (int64_t i = 0; i < kPhaseLines; ++i) line(i);
        });
    for (std::thread& t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Line ends in a file: the lines it holds.
int64_t linesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(text.begin(), text.end(), '\n');
}

void BM_LogPaired_Unbuffered(benchmark::State& state) {
    const std::string logPath = g_dir + "/paired";
    const std::string basePath = g_dir + "/paired_baseline";
    log_service::instance()->init(INFO, logPath, 0, 1, 0);
    const int fd = ::open(basePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("no baseline file");
    const std::string& text = preformattedLine();
    auto baseline = [fd, &text](int64_t) {
        std::lock_guard<std::mutex> lock(g_baselineMutex);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    };
    // Warm-up: the per-thread streams, the files and the page cache behind them.
    phaseSecs(baseline);
    phaseSecs(logOne);
    std::vector<double> ratios;
    for (auto _ : state) {
        // Alternating order: neither side always runs on what the other left in the caches and the file.
        double base, logged;
        if (ratios.size() % 2 == 0) {
            base = phaseSecs(baseline);
            logged = phaseSecs(logOne);
        } else {
            logged = phaseSecs(logOne);
            base = phaseSecs(baseline);
        }
        ratios.push_back(base / logged);
    }
    ::close(fd);
    // Back to the main file, so the paired file is complete and closed when counted.
    log_service::instance()->init(INFO, g_dir + "/main", 0, 1, 0);
    const int64_t want = (state.iterations() + 1) * kPairThreads * kPhaseLines;
    if (linesIn(logPath + ".1") != want || linesIn(basePath) != want)
        return state.SkipWithError("a paired phase lost or split lines");
    std::sort(ratios.begin(), ratios.end());
    state.counters["vs_write"] = ratios[ratios.size() / 2];
    state.counters["vs_write_min"] = ratios.front();
    g_rates["paired"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_LogPaired_Unbuffered)->Iterations(kPairs)->UseRealTime()->Unit(benchmark::kMillisecond);

// A line below the main service's level: the whole statement is one level comparison.
void BM_SuppressedLine(benchmark::State& state) {
    timedLines(state, "suppressed", [](int64_t i) {
        SL_DEBUG("never built " << i << " value=" << 3.5);
        benchmark::DoNotOptimize(i);
    });
}
BENCHMARK(BM_SuppressedLine);

// The loop alone, the baseline of the suppressed line.
void BM_EmptyLoop(benchmark::State& state) {
    timedLines(state, "empty", [](int64_t i) { benchmark::DoNotOptimize(i); });
}
BENCHMARK(BM_EmptyLoop);

double ratio(const char* a, const char* b) {
    auto x = g_rates.find(a), y = g_rates.find(b);
    return x == g_rates.end() || y == g_rates.end() || y->second <= 0 ? 0 : x->second / y->second;
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    log_service::instance()->init(INFO, g_dir + "/main", 0, 1, 0);
    g_baselineFd = ::open((g_dir + "/baseline").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_baselineFd < 0) return 1;

    benchmark::Initialize(&argc, argv);
    const int failed = bench_run_specified();
    benchmark::Shutdown();

    printf(
        "log lines/s through SL_INFO against write(2) of the same line: unbuffered %.3f, buffered 1 MiB "
        "%.3f\n",
        ratio("unbuffered", "baseline"), ratio("buffered", "baseline"));
    printf("unbuffered, paired with write(2) phases (median of %d pairs): %.3f\n", kPairs, g_rates["paired"]);
    printf("suppressed line against the empty loop (rate): %.3f\n", ratio("suppressed", "empty"));

    ::close(g_baselineFd);
    std::string cleanup = "rm -rf '" + g_dir + "'";
    return system(cleanup.c_str()) == 0 && failed == 0 ? 0 : 1;
}
