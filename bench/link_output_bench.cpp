// The scene server's look-up of an unsent save while its vault link is down: each tick, every logout that
// waits for its save asks LinkOutput::waiting whether the save still waits in the link's output. Worst case:
// as many logouts waiting as saves queued (every player of the scene server left during the outage), plus
// the other packets the scripts queued meanwhile. WaitingTick is one tick's look-ups; SetTick is the same
// look-ups in a plain hash set of (uid, packet id), the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "LinkOutput.h"
#include "bench_rates.h"
#include "discarding_handle.h"
#include "net/Packet.h"

namespace {

// Other packets queued per save (script traffic to vault besides the saves).
const int OTHERS_PER_SAVE = 2;

struct Outage {
    DiscardingHandle handle;
    LinkOutput out{"bench", &handle, 1};
    std::vector<std::pair<uint64_t, uint32_t>> saves;

    explicit Outage(int logouts) {
        for (int i = 0; i < logouts; ++i) {
            const uint64_t uid = (7ull << 32) | static_cast<uint32_t>(1000 + i);
            for (int k = 0; k < OTHERS_PER_SAVE; ++k) {
                Packet* other = new Packet(900000 + i * OTHERS_PER_SAVE + k, 0, 5000, 64);
                other->setUid(uid);
                out.send(other);
            }
            Packet* save = new Packet(100000 + i, 0, 7001, 256);
            save->setUid(uid);
            out.send(save);
            saves.emplace_back(uid, 100000 + i);
        }
        // Checked before any timing: every save is found, and a key nothing was queued with is not (a look-up
        // that answers wrongly must not pass for a fast one).
        for (const auto& s : saves)
            if (!out.waiting(s.first, s.second, false) || out.waiting(s.first + 1, s.second, false)) {
                std::fprintf(stderr, "link_output_bench: a waiting save is answered wrongly\n");
                std::abort();
            }
    }
};

struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
        return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
};

void WaitingTick(benchmark::State& state) {
    Outage o(static_cast<int>(state.range(0)));
    bench_timed(state, "waiting/" + std::to_string(state.range(0)), [&] {
        int found = 0;
        for (const auto& s : o.saves) found += o.out.waiting(s.first, s.second, false) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    });
}

void SetTick(benchmark::State& state) {
    Outage o(static_cast<int>(state.range(0)));
    std::unordered_set<std::pair<uint64_t, uint32_t>, KeyHash> index(o.saves.begin(), o.saves.end());
    bench_timed(state, "set/" + std::to_string(state.range(0)), [&] {
        int found = 0;
        for (const auto& s : o.saves) found += static_cast<int>(index.count(s));
        benchmark::DoNotOptimize(found);
    });
}

BENCHMARK(WaitingTick)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SetTick)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!bench_run(argc, argv, [] {})) return 1;
    for (const char* n : {"100", "1000", "3000"}) {
        const double w = bench_rates()[std::string("waiting/") + n];
        if (w > 0)
            std::printf("%s logouts waiting: %.3f ms per tick of look-ups, %.2fx the hash set's time\n", n,
                        1000.0 / w, bench_ratio(std::string("set/") + n, std::string("waiting/") + n));
    }
    return 0;
}
