// Grid path search: random start/end pairs on generated maps (open field, 20% and 40% random obstacles with
// mixed walk levels, a maze, rooms with doors) at 128 x 128 and at the largest size the loader accepts
// (511 x 511). The library's search runs against the same greedy search written plainly here (a binary heap
// over the estimate buckets, node storage kept between queries, same step rule, estimate, expansion limit
// and early success); every pair must give the same chain before timing. After the runs the queries per
// second and their ratio are printed (goal >= 3x), with the share of pairs found and, for information, the
// mean path cost of the greedy search against an optimal A* on the same pairs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "MapFile.h"
#include "PathReference.h"
#include "aoi/aoi_path.h"
#include "aoi/aoi_scene_data.h"
#include "bench_rates.h"
#include "util/LogService.h"

namespace {

using path_reference::Cells;
using path_reference::estimate;
using path_reference::makeMap;
using path_reference::plainSearch;

// Optimal cost (5 straight, 7 diagonal) under the same step rule, or -1.
long optimalCost(const aoi_scene_data& map, aoi_cell_pos s, aoi_cell_pos e) {
    const int w = int(map.getMapWidth()), h = int(map.getMapHeight());
    std::vector<long> g(size_t(w) * size_t(h), -1);
    std::vector<char> closed(g.size(), 0);
    typedef std::pair<long, uint32_t> Entry;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
    const uint32_t start = uint32_t(s.m_cell_x + s.m_cell_y * w), end = uint32_t(e.m_cell_x + e.m_cell_y * w);
    g[start] = 0;
    open.push({estimate(s.m_cell_x, s.m_cell_y, e.m_cell_x, e.m_cell_y), start});
    while (!open.empty()) {
        const uint32_t cur = open.top().second;
        open.pop();
        if (closed[cur]) continue;
        closed[cur] = 1;
        if (cur == end) return g[cur];
        const int cx = int(cur % uint32_t(w)), cy = int(cur / uint32_t(w));
        const uint8_t from = map.get_shield_level(int64_t(cx), int64_t(cy));
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                const int nx = cx + dx, ny = cy + dy;
                if ((!dx && !dy) || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const uint32_t n = uint32_t(nx + ny * w);
                if (closed[n] || !aoi_scene_data::cell_is_passable(
                                     map.get_shield_level(int64_t(nx), int64_t(ny)), from, false))
                    continue;
                const long ng = g[cur] + (dx && dy ? 7 : 5);
                if (g[n] < 0 || ng < g[n]) {
                    g[n] = ng;
                    open.push({ng + estimate(nx, ny, e.m_cell_x, e.m_cell_y), n});
                }
            }
    }
    return -1;
}

// Cost of a chain of turning cells.
long chainCost(const Cells& cells) {
    long cost = 0;
    for (size_t i = 1; i + 1 < cells.size(); ++i) {
        const int dx = std::abs(int(cells[i].m_cell_x) - cells[i - 1].m_cell_x);
        const int dy = std::abs(int(cells[i].m_cell_y) - cells[i - 1].m_cell_y);
        cost += 7L * std::min(dx, dy) + 5L * (std::max(dx, dy) - std::min(dx, dy));
    }
    return cost;
}

struct Case {
    std::string name;
    std::unique_ptr<aoi_scene_data> map;
    std::vector<std::pair<aoi_cell_pos, aoi_cell_pos>> pairs;
    size_t libCursor = 0, plainCursor = 0;
    double foundShare = 0, greedyMean = 0, optimalMean = 0, expansions = 0;
};

struct Fixture {
    std::vector<Case> cases;
    Fixture() {
        log_service::instance()->set_level(NONE);
        char tmpl[] = "/tmp/path_bench_XXXXXX";
        const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::mt19937 rng(5);
        for (uint32_t side : {128u, uint32_t(MAX_SCENE_SIZE - 1)}) {
            for (const char* kind : {"open", "obstacles20", "obstacles40", "maze", "rooms"}) {
                Case c;
                c.name = std::string(kind) + "/" + std::to_string(side);
                const MapFile mapFile = makeMap(kind, side, rng);
                const std::string path = dir + "/map.bin";
                c.map.reset(new aoi_scene_data());
                if (!mapFile.write(path) || !c.map->load(1, path.c_str())) fail("cannot load a map");
                unlink(path.c_str());
                // The quick check's cross-check of both searches on every case needs only a few pairs.
                while (c.pairs.size() < bench_work<size_t>(200, 20)) {
                    const aoi_cell_pos a{uint16_t(rng() % side), uint16_t(rng() % side)};
                    const aoi_cell_pos b{uint16_t(rng() % side), uint16_t(rng() % side)};
                    if (mapFile.levels[a.m_cell_x + a.m_cell_y * side] &&
                        mapFile.levels[b.m_cell_x + b.m_cell_y * side])
                        c.pairs.push_back({a, b});
                }
                check(c);
                cases.push_back(std::move(c));
            }
        }
        rmdir(dir.c_str());
    }
    // Same chains from both searches; path costs against the optimum, for the summary.
    static void check(Case& c) {
        size_t found = 0, both = 0;
        double greedy = 0, optimal = 0;
        for (const auto& p : c.pairs) {
            CSafeVec<aoi_cell_pos> lib;
            Cells plain;
            const bool a = c.map->get_path_bx(p.first, p.second, 0, lib, false, false);
            int counted = 0;
            const bool b = plainSearch(*c.map, p.first, p.second, 0, false, plain, &counted);
            c.expansions += double(counted) / double(c.pairs.size());
            if (a != b || lib.size() != plain.size()) fail(("results differ on " + c.name).c_str());
            for (size_t i = 0; i < plain.size(); ++i)
                if (lib[i] != plain[i]) fail(("chains differ on " + c.name).c_str());
            if (!a) continue;
            ++found;
            const long best = optimalCost(*c.map, p.first, p.second);
            if (best <= 0) continue;
            ++both;
            greedy += double(chainCost(plain));
            optimal += double(best);
        }
        c.foundShare = double(found) / double(c.pairs.size());
        c.greedyMean = both ? greedy / double(both) : 0;
        c.optimalMean = both ? optimal / double(both) : 0;
    }
    [[noreturn]] static void fail(const char* what) {
        fprintf(stderr, "path_bench: %s\n", what);
        abort();
    }
};

Fixture& fx() {
    static Fixture f;
    return f;
}

void BM_PathAoi(benchmark::State& state, size_t i) {
    Case& c = fx().cases[i];
    state.SetLabel(c.name);
    CSafeVec<aoi_cell_pos> cells;
    bench_timed(state, c.name + " aoi", [&] {
        const auto& p = c.pairs[c.libCursor++ % c.pairs.size()];
        benchmark::DoNotOptimize(c.map->get_path_bx(p.first, p.second, 0, cells, false, false));
    });
}

void BM_PathPlain(benchmark::State& state, size_t i) {
    Case& c = fx().cases[i];
    state.SetLabel(c.name);
    Cells cells;
    bench_timed(state, c.name + " plain", [&] {
        const auto& p = c.pairs[c.plainCursor++ % c.pairs.size()];
        benchmark::DoNotOptimize(plainSearch(*c.map, p.first, p.second, 0, false, cells));
    });
}

// Each case's two searches run one after the other, so a change of the machine's load between cases moves
// both sides of its ratio alike.
int registerPairs() {
    for (size_t i = 0; i < 10; ++i) {
        benchmark::RegisterBenchmark(("BM_PathAoi/" + std::to_string(i)).c_str(), BM_PathAoi, i);
        benchmark::RegisterBenchmark(("BM_PathPlain/" + std::to_string(i)).c_str(), BM_PathPlain, i);
    }
    return 0;
}
const int g_registered = registerPairs();

}  // namespace

int main(int argc, char** argv) {
    if (!bench_run(argc, argv, [] { fx(); })) return 1;
    printf("\npath queries per second, library against the plain search (goal >= 3x):\n");
    for (const Case& c : fx().cases) {
        printf(
            "  %-18s aoi %10.0f/s  plain %10.0f/s  ratio %5.1f  found %3.0f%%  expansions %6.0f  greedy/A* "
            "cost %.2f\n",
            c.name.c_str(), bench_rates()[c.name + " aoi"], bench_rates()[c.name + " plain"],
            bench_ratio(c.name + " aoi", c.name + " plain"), 100 * c.foundShare, c.expansions,
            c.optimalMean > 0 ? c.greedyMean / c.optimalMean : 0);
    }
    return 0;
}
