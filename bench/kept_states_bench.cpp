// Answering a scene server's kept states, against writing its file once. After an outage a scene server may
// start with thousands of kept states, and vault answers them while the scene server serves its players: each
// answer must cost work in proportion to itself, not a rewrite of what is still kept. KeptAnswersPaired/N
// loads N kept states of 4 KiB, sends them, then takes vault's answers ANSWERS_PER_TICK per tick with the
// tick's writeAnswers; each of its iterations also writes the same N states once (KeptStates::writeFile, the
// baseline), and the counter vs_single_write is the answering's time over that write's: both move with the
// disk and the load alike. The goal is at most 2x. What sets the ratio is the flushes, not the bytes: each tick's
// batch is one append and one fdatasync, and the write once is one fsync, so 100 batches cost about 100 flush
// latencies (some 4 ms each on the disk it was measured on) against one; reruns there gave 0.36, 0.58 and 0.75x,
// and a disk whose flush is slower against its write rate shows a higher figure.
// KeptReadDamagedPaired: reading a damaged file against a whole one (below).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "KeptStates.h"
#include "LinkOutput.h"
#include "bench_rates.h"
#include "discarding_handle.h"
#include "net/Packet.h"

namespace {

const size_t STATE_BYTES = 4096;
const size_t ANSWERS_PER_TICK = 100;
const uint16_t SAVE_OPCODE = 1103;

std::string g_dir;

std::vector<KeptStates::Entry> statesOf(size_t count) {
    std::vector<KeptStates::Entry> states;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t gcid = (7ull << 32) | (1000 + i);
        Packet* p = new Packet(static_cast<uint32_t>(100 + i), 0, SAVE_OPCODE, STATE_BYTES);
        p->setUid(gcid);
        for (size_t k = HEADER_SIZE; k < STATE_BYTES; ++k) p->writeByte(static_cast<uint8_t>(k * 13 + i));
        p->updateMsgSize();
        KeptStates::Entry e;
        e.gcid = gcid;
        e.gpid = 5000 + i;
        e.message.assign(reinterpret_cast<const char*>(p->contents()), p->contentSize());
        p->decRef();
        states.push_back(std::move(e));
    }
    return states;
}

double secondsOf(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void KeptAnswersPaired(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const std::vector<KeptStates::Entry> states = statesOf(count);
    const std::string path = g_dir + "/terrain-1.kept";
    const std::string once = g_dir + "/once.kept";
    KeptStates& kept = KeptStates::getInstance();
    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        kept.reset();
        kept.setPath(path);
        size_t loaded = 0;
        if (!KeptStates::writeFile(path, states, error) || !kept.load(loaded, error) || loaded != count)
            return state.SkipWithError(("kept states not loaded: " + error).c_str());
        DiscardingHandle handle;
        LinkOutput vault("vault", &handle, 1002);
        vault.setMaxPendingBytes(count * (STATE_BYTES + 64));
        kept.sendWaiting(vault, 0, false);
        state.ResumeTiming();

        auto t0 = std::chrono::steady_clock::now();
        if (!KeptStates::writeFile(once, states, error)) return state.SkipWithError(error.c_str());
        const double single = secondsOf(t0);

        t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            uint64_t gpid = 0;
            if (!kept.takeAnswer(states[i].gcid, KeptStates::packetIdOf(states[i].message), gpid))
                return state.SkipWithError("an answer was not taken");
            if ((i + 1) % ANSWERS_PER_TICK == 0 || i + 1 == count) kept.writeAnswers();
        }
        const double answering = secondsOf(t0);
        if (kept.waitingCount() != 0 || std::filesystem::exists(path))
            return state.SkipWithError("answered states are still kept");
        ratios.push_back(single > 0 ? answering / single : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["vs_single_write"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

BENCHMARK(KeptAnswersPaired)
    ->Arg(bench_work(2000, 200))
    ->Arg(bench_work(10000, 1000))
    ->Iterations(bench_work(3, 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Reading a damaged file of the largest lines (quick runs: smaller ones), against reading a whole file as
// large. Each damaged line is made to cost the reader most: a run of 20 digits, then what passes for a state
// line but for its checksum, so every gcid a state could start with is tried. The counter vs_whole_read is the damaged read's time over
// the whole one's (median of the iterations): a start after damage must cost about a start.
void KeptReadDamagedPaired(benchmark::State& state) {
    const size_t lines = static_cast<size_t>(state.range(0)), bytes = static_cast<size_t>(state.range(1));
    const std::string whole = g_dir + "/whole.kept", damaged = g_dir + "/damaged.kept";
    std::string error;
    {
        std::vector<KeptStates::Entry> states = statesOf(lines);
        for (KeptStates::Entry& e : states) e.message.resize(bytes, 'x');
        if (!KeptStates::writeFile(whole, states, error)) return state.SkipWithError(error.c_str());
        const std::string line = std::string(20, '1') + " 1 " + std::string(2 * bytes, 'a') +
                                 " 00000000\n";
        std::string text = "terrain kept states 3\n";
        for (size_t i = 0; i < lines; ++i) text += line;
        text += "end " + std::to_string(lines) + "\n";
        FILE* f = fopen(damaged.c_str(), "w");
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
            return state.SkipWithError("the damaged file was not written");
    }
    std::vector<double> ratios;
    for (auto _ : state) {
        std::vector<KeptStates::Entry> out;
        auto t0 = std::chrono::steady_clock::now();
        if (KeptStates::readFile(whole, out, error) != KeptStates::READ_OK || out.size() != lines)
            return state.SkipWithError(("the whole file was not read: " + error).c_str());
        const double single = secondsOf(t0);
        out.clear();
        t0 = std::chrono::steady_clock::now();
        if (KeptStates::readFile(damaged, out, error) != KeptStates::READ_DAMAGED || !out.empty())
            return state.SkipWithError("the damaged file was read as whole");
        const double reading = secondsOf(t0);
        ratios.push_back(single > 0 ? reading / single : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["vs_whole_read"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
}

BENCHMARK(KeptReadDamagedPaired)
    ->Args({bench_work(8, 2), bench_work(static_cast<int64_t>(KeptStates::MAX_MESSAGE_BYTES), int64_t(256 * 1024))})
    ->Iterations(bench_work(3, 1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/kept-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_dir = tmpl;
    const bool ok = bench_run(argc, argv, [] {});
    std::filesystem::remove_all(g_dir);
    return ok ? 0 : 1;
}
