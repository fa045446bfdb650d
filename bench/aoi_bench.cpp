// Area-of-interest moves on the largest map the loader accepts (511 x 511), 1000 objects of view 8: moves
// within a cell and moves that cross into a neighbouring cell, the library against the plain reference model
// of the tests (full scans) on the same operations. Both run the operation sequences once before timing and
// must report the same objects in the same order. After the runs the rates and ratios are printed (goals:
// same-cell
// >= 50 M moves/s, crossing >= 1 M moves/s, >= 20x the model).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AoiReference.h"
#include "bench_rates.h"
#include "MapFile.h"
#include "aoi/aoi_manager.h"
#include "aoi/aoi_obj.h"
#include "util/LogService.h"

namespace {

const uint32_t kSide = MAX_SCENE_SIZE - 1;
const int kObjects = 1000;
const uint16_t kView = 8;

struct Op {
    int h;
    float x, y;
};

struct Fixture {
    std::string dir;
    std::vector<std::unique_ptr<aoi_obj>> objs;
    AoiReference ref{kSide, kSide};
    std::vector<Op> same, cross;  // each a cycle that returns every object to where it started
    size_t libSame = 0, libCross = 0, refSame = 0, refCross = 0;

    Fixture() {
        log_service::instance()->set_level(NONE);
        char tmpl[] = "/tmp/aoi_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        aoi_manager* mgr = aoi_manager::getInstance();
        if (!MapFile::uniform(kSide, kSide, 1).write(dir + "/map_1.bin") || !mgr->init(dir + "/map_%u.bin") ||
            !mgr->add_scene(1, 1))
            fail("cannot build the scene");
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> pos(0.0f, float(kSide) - 0.001f);
        for (int i = 0; i < kObjects; ++i) {
            const float x = pos(rng), y = pos(rng);
            objs.emplace_back(new aoi_obj());
            objs.back()->setHID(1, uint32_t(i + 1), x, y, kView);
            objs.back()->setLID(1, 1, uint16_t(i + 1));
            AOIOBJ_VECTOR ap;
            std::vector<int> want;
            ref.create(uint32_t(i + 1), uint16_t(i + 1), 1, x, y, kView);
            if (mgr->addObject(objs.back().get(), ap) != 0 || ref.add(i, want) != 0 || ids(ap) != ids(want))
                fail("placing differs");
        }
        for (int phase = 0; phase < 2; ++phase) {
            for (int i = 0; i < kObjects; ++i) {
                const AoiReference::Obj& o = ref.obj(i);
                const float cx = float(long(o.x)), cy = float(long(o.y));
                same.push_back({i, cx + (phase ? 0.75f : 0.25f), cy + (phase ? 0.75f : 0.25f)});
            }
        }
        for (int i = 0; i < kObjects; ++i) {
            const AoiReference::Obj& o = ref.obj(i);
            // One step in a random direction that stays on the map, then back.
            int dx, dy;
            do {
                dx = int(rng() % 3) - 1;
                dy = int(rng() % 3) - 1;
            } while ((dx == 0 && dy == 0) || o.x + float(dx) < 0 || o.y + float(dy) < 0 ||
                     o.x + float(dx) >= float(kSide) || o.y + float(dy) >= float(kSide));
            cross.push_back({i, o.x + float(dx), o.y + float(dy)});
        }
        for (int i = 0; i < kObjects; ++i) cross.push_back({i, ref.obj(i).x, ref.obj(i).y});
        // Both run every sequence once, reports compared.
        for (const std::vector<Op>* ops : {&same, &cross}) {
            for (const Op& op : *ops) {
                AOIOBJ_VECTOR ap, dis;
                std::vector<int> wantAp, wantDis;
                const int a = mgr->updateFov(objs[size_t(op.h)].get(), op.x, op.y, ap, dis);
                const int b = ref.move(op.h, op.x, op.y, wantAp, wantDis);
                if (a != b || ids(ap) != ids(wantAp) || ids(dis) != ids(wantDis)) fail("a move differs");
            }
        }
    }
    ~Fixture() {
        objs.clear();
        aoi_manager::getInstance()->OnAppExit();
        unlink((dir + "/map_1.bin").c_str());
        rmdir(dir.c_str());
    }
    [[noreturn]] static void fail(const char* what) {
        fprintf(stderr, "aoi_bench: %s\n", what);
        abort();
    }
    static std::vector<uint32_t> ids(const AOIOBJ_VECTOR& v) {
        std::vector<uint32_t> out;
        for (aoi_obj* o : v) out.push_back(o->m_aoi_id_x);
        return out;
    }
    std::vector<uint32_t> ids(const std::vector<int>& v) const {
        std::vector<uint32_t> out;
        for (int h : v) out.push_back(ref.obj(h).id);
        return out;
    }
};

Fixture& fx() {
    static Fixture f;
    return f;
}

// Runs the cycle from `cursor` once per iteration; after timing, finishes the cycle so that every object is
// back.
template <typename Move>
void runCycle(benchmark::State& state, const char* name, const std::vector<Op>& ops, size_t& cursor,
              Move move) {
    bench_timed(state, name, [&] {
        move(ops[cursor]);
        if (++cursor == ops.size()) cursor = 0;
    });
    while (cursor != 0) {
        move(ops[cursor]);
        if (++cursor == ops.size()) cursor = 0;
    }
}

void libMoves(benchmark::State& state, const char* name, const std::vector<Op>& ops, size_t& cursor) {
    Fixture& f = fx();
    aoi_manager* mgr = aoi_manager::getInstance();
    AOIOBJ_VECTOR ap, dis;
    runCycle(state, name, ops, cursor, [&](const Op& op) {
        ap.clear();
        dis.clear();
        benchmark::DoNotOptimize(mgr->updateFov(f.objs[size_t(op.h)].get(), op.x, op.y, ap, dis));
    });
}

void refMoves(benchmark::State& state, const char* name, const std::vector<Op>& ops, size_t& cursor) {
    Fixture& f = fx();
    std::vector<int> ap, dis;
    runCycle(state, name, ops, cursor, [&](const Op& op) {
        ap.clear();
        dis.clear();
        benchmark::DoNotOptimize(f.ref.move(op.h, op.x, op.y, ap, dis));
    });
}

void BM_AoiSameCell(benchmark::State& state) {
    libMoves(state, "same-cell aoi", fx().same, fx().libSame);
}
void BM_ModelSameCell(benchmark::State& state) {
    refMoves(state, "same-cell model", fx().same, fx().refSame);
}
void BM_AoiCrossCell(benchmark::State& state) {
    libMoves(state, "crossing aoi", fx().cross, fx().libCross);
}
void BM_ModelCrossCell(benchmark::State& state) {
    refMoves(state, "crossing model", fx().cross, fx().refCross);
}

BENCHMARK(BM_AoiSameCell);
BENCHMARK(BM_ModelSameCell);
BENCHMARK(BM_AoiCrossCell);
BENCHMARK(BM_ModelCrossCell);

}  // namespace

int main(int argc, char** argv) {
    if (!bench_run(argc, argv, [] { fx(); })) return 1;
    printf("\nmoves per second, %d objects of view %u on %u x %u:\n", kObjects, unsigned(kView), kSide,
           kSide);
    for (const std::string kind : {"same-cell", "crossing"}) {
        printf("  %-10s aoi %12.0f/s  model %12.0f/s  ratio %.1f\n", kind.c_str(),
               bench_rates()[kind + " aoi"], bench_rates()[kind + " model"],
               bench_ratio(kind + " aoi", kind + " model"));
    }
    printf("goals: same-cell >= 50000000/s, crossing >= 1000000/s, ratio >= 20\n");
    return 0;
}
