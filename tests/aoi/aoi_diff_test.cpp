// Random scenes driven through the library and through the plain reference model side by side: every answer,
// every in/out report (order included) and every view set must agree, and links must stay symmetric.
#include <limits>
#include <random>

#include "AoiFixture.h"
#include "AoiReference.h"

namespace {

// Each scene runs the same random operation on the library and on AoiReference, then compares
// return codes, report order and view sets.
class AoiDiffTest : public AoiTest {
protected:
    struct Run {
        // Index i here and handle i in the model are the same object, because both are created in
        // the same loop.
        std::vector<aoi_obj*> objs;  // same handles as the model's
    };

    static std::vector<uint32_t> refIds(const AoiReference& ref, const std::vector<int>& handles) {
        std::vector<uint32_t> out;
        for (int h : handles) out.push_back(ref.obj(h).id);
        return out;
    }

    // Compares each object's in-range ids with the model's view in ascending range id. It also
    // checks that every link is mirrored, and that when m_max_rang_id is nonzero its slot is
    // occupied.
    void checkViews(const AoiReference& ref, const Run& run, const std::string& where) {
        for (size_t h = 0; h < run.objs.size(); ++h) {
            const aoi_obj* o = run.objs[h];
            std::vector<uint32_t> want;
            for (const auto& e : ref.obj(static_cast<int>(h)).view) want.push_back(ref.obj(e.second).id);
            ASSERT_EQ(setIds(o), want) << where << " object " << o->m_aoi_id_x;
            for (uint32_t r = 1; r <= o->m_max_rang_id; ++r) {
                const aoi_obj* other = o->m_objectsInRange[r];
                if (!other) continue;
                ASSERT_EQ(other->m_objectsInRange[o->m_rang_id], o) << where << " asymmetric link";
            }
            if (o->m_max_rang_id) ASSERT_NE(o->m_objectsInRange[o->m_max_rang_id], nullptr) << where;
        }
    }

    // One random scene: `ops` operations on `n` objects of a w x h map.
    void runScene(uint32_t seed, uint32_t w, uint32_t h, int n, int ops) {
        std::mt19937 rng(seed);
        // The seed serves as both map id and space id, so each scene has its own map file and
        // scene.
        const uint32_t space = seed;
        writeMap(seed, MapFile::uniform(w, h, 1));
        ASSERT_NE(mgr()->add_scene(seed, space), nullptr);
        AoiReference ref(w, h);
        Run run;
        auto coord = [&](uint32_t extent) {
            // Values between -0.9 and 0 truncate to cell 0, so slightly negative positions are on
            // the map too.
            std::uniform_real_distribution<float> d(-0.9f, static_cast<float>(extent) - 0.01f);
            return d(rng);
        };
        // Range ids mostly unique, some repeated and some invalid, so refusals are exercised too.
        std::uniform_int_distribution<int> rangPick(0, n + 2);
        for (int i = 0; i < n; ++i) {
            uint16_t rang = static_cast<uint16_t>(i + 1);
            const int pick = rangPick(rng);
            // 0 and 1025 fall outside 1..1024, and pick 2 repeats the previous object's range id.
            // All three lead to refusals on add.
            if (pick == 0) rang = 0;
            if (pick == 1) rang = 1025;
            if (pick == 2 && i > 0) rang = static_cast<uint16_t>(i);
            const uint16_t fov = static_cast<uint16_t>(rng() % 9);
            const uint16_t type = static_cast<uint16_t>(1 + rng() % 3);
            const float x = coord(w), y = coord(h);
            ref.create(static_cast<uint32_t>(i + 1), rang, type, x, y, fov);
            run.objs.push_back(obj(static_cast<uint32_t>(i + 1), rang, x, y, fov, type, seed, space));
        }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int step = 0; step < ops; ++step) {
            const int hnd = static_cast<int>(rng() % static_cast<uint32_t>(n));
            aoi_obj* o = run.objs[static_cast<size_t>(hnd)];
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            // About 30% adds, 50% moves and 20% deletes.
            const uint32_t kind = rng() % 10;
            if (kind < 3) {
                AOIOBJ_VECTOR ap;
                std::vector<int> want;
                const int got = mgr()->addObject(o, ap);
                ASSERT_EQ(got, ref.add(hnd, want)) << where;
                ASSERT_EQ(ids(ap), refIds(ref, want)) << where;
            } else if (kind < 8) {
                float x, y;
                const AoiReference::Obj& ro = ref.obj(hnd);
                switch (rng() % 6) {
                    case 0:  // inside the cell
                        x = std::floor(ro.x) + 0.05f + static_cast<float>(rng() % 90) / 100.0f;
                        y = std::floor(ro.y) + 0.05f + static_cast<float>(rng() % 90) / 100.0f;
                        // For a negative coordinate, floor gives -1, so x lies in about
                        // -0.95..-0.06. Halving and negating gives 0.03..0.48, which still
                        // truncates to cell 0, the same as the old position.
                        if (ro.x < 0) x = -x / 2;
                        if (ro.y < 0) y = -y / 2;
                        break;
                    case 1:  // a neighbouring cell or two
                        x = ro.x + static_cast<float>(static_cast<int>(rng() % 5) - 2);
                        y = ro.y + static_cast<float>(static_cast<int>(rng() % 5) - 2);
                        break;
                    case 2:  // off the map, or not a number
                        // NaN and width + 0.5 both fail the on-map check, so a position refusal is
                        // expected.
                        x = rng() % 2 ? nan : static_cast<float>(w) + 0.5f;
                        y = ro.y;
                        break;
                    default:  // anywhere
                        x = coord(w);
                        y = coord(h);
                }
                AOIOBJ_VECTOR ap, dis;
                std::vector<int> wantAp, wantDis;
                const int got = mgr()->updateFov(o, x, y, ap, dis);
                ASSERT_EQ(got, ref.move(hnd, x, y, wantAp, wantDis)) << where;
                ASSERT_EQ(ids(ap), refIds(ref, wantAp)) << where;
                ASSERT_EQ(ids(dis), refIds(ref, wantDis)) << where;
            } else {
                AOIOBJ_VECTOR dis;
                std::vector<int> want;
                // Whether the object is placed is read before deleting. delObject must answer 0
                // even for an object that is not placed.
                const bool placed = ref.del(hnd, want);
                ASSERT_EQ(o->isPlaced(), placed) << where;
                ASSERT_EQ(mgr()->delObject(o, dis), 0) << where;
                ASSERT_EQ(ids(dis), refIds(ref, want)) << where;
            }
            ASSERT_EQ(o->isPlaced(), ref.obj(hnd).placed) << where;
            // Views are checked every seventh step, or after every step in small scenes.
            if (step % 7 == 0 || n <= 40) checkViews(ref, run, where);
            // ASSERT inside this helper returns only from the helper, so the loop must stop here
            // itself.
            if (HasFatalFailure()) return;
        }
        checkViews(ref, run, "end of seed " + std::to_string(seed));
    }
};

TEST_F(AoiDiffTest, RandomScenesMatchTheReferenceModel) {
    // Log only errors: the scenes run tens of thousands of operations.
    log_service::instance()->set_level(ERRO);
    struct Case {
        uint32_t w, h;
        int objects, ops;
    } cases[] = {
        {1, 1, 6, 400},     {2, 3, 10, 800},      {7, 5, 24, 3000},
        {32, 32, 60, 6000}, {100, 60, 300, 8000}, {511, 3, 120, 4000},
    };
    uint32_t seed = 101;
    for (const Case& c : cases) {
        for (int rep = 0; rep < 3; ++rep, ++seed) {
            runScene(seed, c.w, c.h, c.objects, c.ops);
            if (HasFatalFailure()) return;
            m_objs.clear();  // destroying placed objects removes them
            ASSERT_EQ(mgr()->delScene(seed), 0);
        }
    }
}

}  // namespace
