// Log lines per second from 8 threads at a permitted level, against a baseline in the same
// run that writes the same pre-formatted lines with write(2) under one mutex; and the cost
// of a suppressed line. Compare items_per_second of LogLines_* with WriteBaseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "util/LogService.h"

namespace {

std::string g_dir;
log_service* g_unbuffered = nullptr;
log_service* g_buffered = nullptr;
int g_baselineFd = -1;
std::mutex g_baselineMutex;

// The same text a log line carries, head included, formatted once.
const std::string& preformattedLine() {
    static const std::string line =
        "[INFO ][12345][1214 091530'123]  bench line 123456 value=3.5 name=NetThread peer=10.0.0.1:7000\n";
    return line;
}

void logOne(log_service* svc, int64_t i) {
    svc->head(INFO) << "bench line " << i << " value=" << 3.5 << " name="
                    << "NetThread"
                    << " peer="
                    << "10.0.0.1:" << 7000;
    svc->flush(INFO);
}

void BM_WriteBaseline(benchmark::State& state) {
    const std::string& line = preformattedLine();
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_baselineMutex);
        benchmark::DoNotOptimize(::write(g_baselineFd, line.data(), line.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBaseline)->Threads(8)->UseRealTime();

void BM_LogLines_Unbuffered(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) logOne(g_unbuffered, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLines_Unbuffered)->Threads(8)->UseRealTime();

void BM_LogLines_Buffered1MiB(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) logOne(g_buffered, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLines_Buffered1MiB)->Threads(8)->UseRealTime();

// A line below the main service's level: the whole statement is one level comparison.
void BM_SuppressedLine(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) {
        SL_DEBUG("never built " << i << " value=" << 3.5);
        benchmark::DoNotOptimize(++i);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedLine);

// The loop alone, for reading the suppressed line's cost.
void BM_EmptyLoop(benchmark::State& state) {
    int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(++i);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyLoop);

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/log_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    // FileNum 1 keeps the disk use to one 300 MiB file per log.
    g_unbuffered = new log_service();
    g_unbuffered->init(INFO, g_dir + "/unbuffered", 0, 1, 0);
    g_buffered = new log_service();
    g_buffered->init(INFO, g_dir + "/buffered", 0, 1, 1);
    log_service::instance()->init(INFO, g_dir + "/main", 0, 1, 0);
    g_baselineFd = ::open((g_dir + "/baseline").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_baselineFd < 0) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::close(g_baselineFd);
    delete g_unbuffered;
    delete g_buffered;
    std::string cleanup = "rm -rf '" + g_dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
