// The manager's entry points: placing, moving, removing, view queries, scenes, and the refusals that keep the
// grid and the in-range sets consistent.
#include <cmath>
#include <limits>

#include "AoiFixture.h"
#include "lauxlib.h"
#include "lua/lua_bind.h"

namespace {

// Every test here runs on space 1, backed by map file 1. That map is a 100 x 100 grid whose cells
// all have level 1, and cells are the integer parts of x and y.
class AoiManagerTest : public AoiTest {
protected:
    void SetUp() override {
        AoiTest::SetUp();
        writeMap(1, MapFile::uniform(100, 100, 1));
    }
    // Passing no vector sends the appear list to a local that is thrown away. The return value is
    // the manager's code, 0 on success.
    int add(aoi_obj* o, AOIOBJ_VECTOR* out = nullptr) {
        AOIOBJ_VECTOR tmp;
        return mgr()->addObject(o, out ? *out : tmp);
    }
    // Works like add but for updateFov: the appear list and the disappear list are each either the
    // caller's vector or a discarded local.
    int move(aoi_obj* o, float x, float y, AOIOBJ_VECTOR* ap = nullptr, AOIOBJ_VECTOR* dis = nullptr) {
        AOIOBJ_VECTOR a, d;
        return mgr()->updateFov(o, x, y, ap ? *ap : a, dis ? *dis : d);
    }
};

// (5.2, 5.2) and (5.7, 5.9) both truncate to cell (5, 5). The first add finds nobody; the second
// reports object 10 and links the pair both ways.
TEST_F(AoiManagerTest, TwoObjectsInOneCellSeeEachOther) {
    aoi_obj* a = obj(10, 1, 5.2f, 5.2f, 5);
    aoi_obj* b = obj(20, 2, 5.7f, 5.9f, 5);
    AOIOBJ_VECTOR ap;
    ASSERT_EQ(add(a, &ap), 0);
    EXPECT_TRUE(ap.empty());
    ASSERT_EQ(add(b, &ap), 0);
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({10}));
    EXPECT_EQ(setIds(a), std::vector<uint32_t>({20}));
    EXPECT_EQ(setIds(b), std::vector<uint32_t>({10}));
    EXPECT_EQ(aoi_scene::getSceneCount(), 1);
    EXPECT_TRUE(logHas("aoi_manager::addObject, obj_addr="));
}

// Object 3 sits at cell 12 with view 4, so it reaches cells 10 and 11 and sees both others. The
// link it makes also puts 3 into the blind object's set, although that object's own view of 0
// covers nothing.
TEST_F(AoiManagerTest, ZeroViewSeesNobodyButALargeViewLinksWithIt) {
    aoi_obj* blind = obj(1, 1, 10.5f, 10.5f, 0);
    aoi_obj* other = obj(2, 2, 11.5f, 10.5f, 3);
    ASSERT_EQ(add(other), 0);
    AOIOBJ_VECTOR ap;
    ASSERT_EQ(add(blind, &ap), 0);
    EXPECT_TRUE(ap.empty());  // degenerate rectangle
    EXPECT_TRUE(setIds(blind).empty());
    aoi_obj* wide = obj(3, 3, 12.5f, 10.5f, 4);
    ap.clear();
    ASSERT_EQ(add(wide, &ap), 0);
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(setIds(blind), std::vector<uint32_t>({3}));
    EXPECT_EQ(setIds(wide), std::vector<uint32_t>({1, 2}));
}

// Moving from (5.1, 5.1) to (5.9, 5.8) stays in cell (5, 5). Nobody appears or leaves, yet the
// stored position still takes the new value and the link to b stays.
TEST_F(AoiManagerTest, MovesWithinACellWriteNothing) {
    aoi_obj* a = obj(1, 1, 5.1f, 5.1f, 3);
    aoi_obj* b = obj(2, 2, 6.5f, 5.5f, 3);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    AOIOBJ_VECTOR ap, dis;
    ASSERT_EQ(move(a, 5.9f, 5.8f, &ap, &dis), 0);
    EXPECT_TRUE(ap.empty());
    EXPECT_TRUE(dis.empty());
    EXPECT_FLOAT_EQ(a->m_nowPos.m_x, 5.9f);
    EXPECT_EQ(setIds(a), std::vector<uint32_t>({2}));
}

// From cell 10 with view 3 the mover covers the old pair at columns 9 and 11. At column 30 it
// covers the new pair at 29 and 30, so no object lies in both views.
TEST_F(AoiManagerTest, ALongMoveReportsBothSidesAndRelinks) {
    aoi_obj* mover = obj(1, 9, 10.5f, 10.5f, 3);
    aoi_obj* oldA = obj(2, 5, 11.5f, 10.5f, 3);
    aoi_obj* oldB = obj(3, 2, 9.5f, 12.5f, 3);
    aoi_obj* newA = obj(4, 7, 30.5f, 10.5f, 3);
    aoi_obj* newB = obj(5, 4, 29.5f, 11.5f, 3);
    for (aoi_obj* o : {oldA, oldB, newA, newB, mover}) ASSERT_EQ(add(o), 0);
    EXPECT_EQ(setIds(mover), std::vector<uint32_t>({3, 2}));  // ascending range id: 2 then 5
    AOIOBJ_VECTOR ap, dis;
    ASSERT_EQ(move(mover, 30.5f, 10.5f, &ap, &dis), 0);
    // The disappear list follows the same ascending range id order as the set: object 3 (range 2)
    // comes before object 2 (range 5).
    EXPECT_EQ(ids(dis), std::vector<uint32_t>({3, 2}));
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({5, 4}));  // x outer: column 29 before column 30
    EXPECT_EQ(setIds(mover), std::vector<uint32_t>({5, 4}));
    EXPECT_EQ(setIds(oldA), std::vector<uint32_t>({3}));  // each other only
    EXPECT_EQ(setIds(oldB), std::vector<uint32_t>({2}));
    // newB has range 4, below the mover's 9, so each new neighbour lists it before the mover.
    EXPECT_EQ(setIds(newA), std::vector<uint32_t>({5, 1}));
    EXPECT_EQ(setIds(newB), std::vector<uint32_t>({4, 1}));
}

// The player has type 1 and view 4 at cell 5, covering other (type 1) and monster (type 3). A mask
// of 0 keeps every type. The player lists itself last only when its own type passes the mask, so
// the type-3 case gives just {3}.
TEST_F(AoiManagerTest, GetFovFiltersByMaskAndListsItselfLast) {
    aoi_obj* player = obj(1, 1, 5.5f, 5.5f, 4, 1);
    aoi_obj* other = obj(2, 2, 6.5f, 5.5f, 4, 1);
    aoi_obj* monster = obj(3, 3, 4.5f, 5.5f, 4, 3);
    for (aoi_obj* o : {player, other, monster}) ASSERT_EQ(add(o), 0);
    struct Case {
        uint32_t mask;
        std::vector<uint32_t> want;
    } cases[] = {
        {PhaseAoiType(1), {2, 1}},
        {0, {2, 3, 1}},
        {PhaseAoiType(3), {3}},
        {PhaseAoiType(1) | PhaseAoiType(3), {2, 3, 1}},
    };
    // getFov returns 0 for every mask; the streamed mask names the failing case.
    for (const Case& c : cases) {
        AOIOBJ_VECTOR out;
        EXPECT_EQ(mgr()->getFov(player, c.mask, out), 0);
        EXPECT_EQ(ids(out), c.want) << "mask " << c.mask;
    }
}

// PhaseAoiType(n) gives bit n and 0 gives 0; anything above 31 is clamped to bit 31 with a logged
// check. An object built with 16 as its sixth argument ends up with mask type 0.
TEST_F(AoiManagerTest, PhaseAoiTypeBits) {
    EXPECT_EQ(PhaseAoiType(0), 0u);
    EXPECT_EQ(PhaseAoiType(1), 2u);
    EXPECT_EQ(PhaseAoiType(31), 1u << 31);
    EXPECT_EQ(PhaseAoiType(40), 1u << 31);
    EXPECT_TRUE(logHas("IF_NOT(aoi_type<=31)"));
    aoi_obj* high = obj(1, 1, 1, 1, 1, 16);
    EXPECT_EQ(high->m_aoi_mask_type, 0);
}

// a sees b (range 3) and c (range 8), so its largest range id in view is 8. Removing c drops it to
// 3 and reports a and b; removing b then drops it to 0.
TEST_F(AoiManagerTest, RemovingTheMaximumLowersIt) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    aoi_obj* b = obj(2, 3, 6.5f, 5.5f, 4);
    aoi_obj* c = obj(3, 8, 4.5f, 5.5f, 4);
    for (aoi_obj* o : {a, b, c}) ASSERT_EQ(add(o), 0);
    EXPECT_EQ(a->m_max_rang_id, 8);
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(c, dis), 0);
    EXPECT_EQ(ids(dis), std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(a->m_max_rang_id, 3);
    dis.clear();
    ASSERT_EQ(mgr()->delObject(b, dis), 0);
    EXPECT_EQ(a->m_max_rang_id, 0);
    // The removed object forgets its placement and its set.
    EXPECT_FALSE(c->isPlaced());
    // -1 marks an object that holds no cell.
    EXPECT_EQ(c->m_pos2Index, -1);
    EXPECT_EQ(c->m_max_rang_id, 0);
    EXPECT_TRUE(setIds(c).empty());
}

// Each case builds a fresh object 50 next to a, which sits alone at (5.5, 5.5). A refusal must
// leave no appear entry, no placement and no link to a.
TEST_F(AoiManagerTest, RefusalsChangeNothing) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        uint16_t rang;
        float x, y;
        // Space 99 has no map file, so placing there fails when its scene is created.
        uint32_t space;
        int want;
    } cases[] = {
        {"range id 0", 0, 5.5f, 5.5f, 1, E_AOI_RSP_TYPE_PARAM_ERROR},
        {"range id 1025", 1025, 5.5f, 5.5f, 1, E_AOI_RSP_TYPE_PARAM_ERROR},
        {"range id used", 1, 6.5f, 5.5f, 1, E_AOI_RSP_TYPE_OBJ_HAS_EXIST},
        {"x past 16 bits", 2, 65536.5f, 5.5f, 1, E_AOI_RSP_TYPE_POSITION_ERR},
        {"x = width", 2, 100.0f, 5.5f, 1, E_AOI_RSP_TYPE_POSITION_ERR},
        {"y = -1", 2, 5.5f, -1.0f, 1, E_AOI_RSP_TYPE_POSITION_ERR},
        {"NaN", 2, nan, 5.5f, 1, E_AOI_RSP_TYPE_POSITION_ERR},
        {"infinity", 2, 5.5f, inf, 1, E_AOI_RSP_TYPE_POSITION_ERR},
        {"no map file", 2, 5.5f, 5.5f, 99, E_AOI_RSP_TYPE_SCENE_NOT_EXIST},
    };
    for (const Case& c : cases) {
        // Both scene arguments are 99 for the missing map and 1 otherwise, which matches the
        // logged pair "99,99".
        aoi_obj* o = obj(50, c.rang, c.x, c.y, 4, 1, c.space == 99 ? 99 : 1, c.space);
        AOIOBJ_VECTOR ap;
        EXPECT_EQ(add(o, &ap), c.want) << c.what;
        EXPECT_TRUE(ap.empty()) << c.what;
        EXPECT_FALSE(o->isPlaced()) << c.what;
        EXPECT_TRUE(setIds(a).empty()) << c.what;
    }
    EXPECT_TRUE(logHas("check_pos err:"));
    EXPECT_TRUE(logHas("[aoi_manager::addObject] add_scene err: 99,99"));
    // Positions between -1 and 0 truncate to cell 0 and are inside.
    EXPECT_EQ(add(obj(60, 2, -0.5f, -0.5f, 1)), 0);
    // A placed object added again.
    EXPECT_EQ(add(a), E_AOI_RSP_TYPE_OBJ_HAS_EXIST);
}

// a starts at (5.5, 5.5). Each bad coordinate is refused on either axis and leaves that position
// unchanged; after removal, a cannot be moved back onto the grid.
TEST_F(AoiManagerTest, MovesAreRefusedOffTheMapAndForObjectsNotPlaced) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // -1 and 100 are one step past cells 0 to 99, 65536.5 exceeds 16 bits, and NaN and infinity
    // are no finite cell coordinate.
    for (float x : {-1.0f, 100.0f, 65536.5f, nan, std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(move(a, x, 5.5f), E_AOI_RSP_TYPE_POSITION_ERR);
        EXPECT_EQ(move(a, 5.5f, x), E_AOI_RSP_TYPE_POSITION_ERR);
    }
    EXPECT_FLOAT_EQ(a->m_nowPos.m_x, 5.5f);
    EXPECT_TRUE(logHas("updateFov pos err:"));
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(a, dis), 0);
    EXPECT_EQ(move(a, 50.5f, 50.5f), E_AOI_RSP_TYPE_OBJ_IS_NOT_EXIST);
    EXPECT_FALSE(a->isPlaced());
    // A later object at the target sees nobody: the removed one was not placed again.
    AOIOBJ_VECTOR ap;
    ASSERT_EQ(add(obj(2, 2, 50.5f, 50.5f, 4), &ap), 0);
    EXPECT_TRUE(ap.empty());
    // Object 3 is never added and names space 42, for which no scene exists.
    aoi_obj* lost = obj(3, 3, 1, 1, 1, 1, 1, 42);
    EXPECT_EQ(move(lost, 2, 2), E_AOI_RSP_TYPE_SCENE_NOT_EXIST);
    EXPECT_TRUE(logHas("updateFov scene not exist:42"));
}

// A second delete of the same object still returns 0, but it reports nobody and logs that its cell
// indexes are -1. Only an unknown scene turns delete into an error.
TEST_F(AoiManagerTest, DeletingTwiceOrWithoutSceneIsReported) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    aoi_obj* b = obj(2, 2, 6.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(a, dis), 0);
    EXPECT_EQ(ids(dis), std::vector<uint32_t>({2}));
    dis.clear();
    EXPECT_EQ(mgr()->delObject(a, dis), 0);
    EXPECT_TRUE(dis.empty());
    EXPECT_TRUE(logHas("IF_NOT(pos_idx != -1 && idx != -1)"));
    aoi_obj* lost = obj(3, 3, 1, 1, 1, 1, 1, 42);
    EXPECT_EQ(mgr()->delObject(lost, dis), E_AOI_RSP_TYPE_SCENE_NOT_EXIST);
    EXPECT_TRUE(logHas("delObject scene not exist:42"));
}

// b lives on the stack, so leaving the block destroys it. The expectations show that its
// destruction takes it off the grid and out of a's set and brings the object count back down.
TEST_F(AoiManagerTest, ReleasingAPlacedObjectRemovesItFirst) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    const int64_t before = aoi_obj::getObjCount();
    {
        aoi_obj b;
        // setHID gives id 2, the position and view 4; setLID gives range id 2.
        b.setHID(1, 2, 6.5f, 5.5f, 4);
        b.setLID(1, 1, 2);
        AOIOBJ_VECTOR ap;
        ASSERT_EQ(mgr()->addObject(&b, ap), 0);
        EXPECT_EQ(setIds(a), std::vector<uint32_t>({2}));
        EXPECT_EQ(aoi_obj::getObjCount(), before + 1);
    }
    EXPECT_EQ(aoi_obj::getObjCount(), before);
    EXPECT_TRUE(setIds(a).empty());
    AOIOBJ_VECTOR ap;
    ASSERT_EQ(add(obj(3, 3, 6.5f, 5.5f, 4), &ap), 0);  // the released object's cell holds no stale entry
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({1}));
}

// a entered cell (5, 5) before b. Its slot index is then overwritten with 7, beyond the cell's two
// entries, before removal.
TEST_F(AoiManagerTest, RemovalWithBrokenIndexesLeavesNoStaleEntry) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    aoi_obj* b = obj(2, 2, 5.6f, 5.6f, 4);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    a->setPosIdx(a->m_pos2Index, 7);  // damaged from outside
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(a, dis), 0);
    EXPECT_TRUE(logHas("IF_NOT(old_pos_objs.size() > (size_t)idx)"));
    EXPECT_FALSE(a->isPlaced());
    AOIOBJ_VECTOR ap;
    // A newcomer in the same cell sees only b. b's slot index of 0 shows the cell now holds b
    // alone at its front.
    ASSERT_EQ(add(obj(3, 3, 5.5f, 5.5f, 4), &ap), 0);
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({2}));
    EXPECT_EQ(b->m_objsIndex, 0);
}

// delScene refuses with a parameter error while an object is placed, and again once the scene is
// gone. Only the empty scene is removed, which brings the scene count to 0.
TEST_F(AoiManagerTest, ScenesAreRemovedOnlyWhenEmpty) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    EXPECT_EQ(mgr()->delScene(1), E_AOI_RSP_TYPE_PARAM_ERROR);
    EXPECT_NE(mgr()->get_scene(1), nullptr);
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(a, dis), 0);
    EXPECT_EQ(mgr()->delScene(1), 0);
    EXPECT_EQ(mgr()->get_scene(1), nullptr);
    EXPECT_EQ(aoi_scene::getSceneCount(), 0);
    EXPECT_EQ(mgr()->delScene(1), E_AOI_RSP_TYPE_PARAM_ERROR);
    EXPECT_TRUE(logHas("delScene scene not exist:1"));
    // The map stays cached after its scene is gone.
    EXPECT_NE(mgr()->get_scene_data(1), nullptr);
}

// OnAppExit logs a scene still holding objects and detaches them, leaving their sets empty. Unlike
// delScene, it also drops the cached map.
TEST_F(AoiManagerTest, AppExitDetachesObjectsStillPlaced) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    aoi_obj* b = obj(2, 2, 6.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    mgr()->OnAppExit();
    EXPECT_TRUE(logHas("scene not release, scene_ins_id=1, scene_id=1"));
    EXPECT_FALSE(a->isPlaced());
    EXPECT_TRUE(setIds(a).empty());
    EXPECT_EQ(mgr()->get_scene_data(1), nullptr);
}

// Of the five members and the null entry, only m1 and m2 end up placed. stranger is in space 2,
// offMap lies past x = 99, and dup reuses m2's range id 12 after m2 is already placed.
TEST_F(AoiManagerTest, BatchPlacesOnlyItsOwnSpaceAndLinksByTheCandidatesView) {
    aoi_obj* sentry = obj(1, 1, 10.5f, 10.5f, 1);  // sees only neighbouring cells
    aoi_obj* watcher = obj(2, 2, 14.5f, 10.5f, 6);
    ASSERT_EQ(add(sentry), 0);
    ASSERT_EQ(add(watcher), 0);
    // m1 at cell 11 and m2 at cell 13, each with view 2, lie around the centre (12.5, 10.5) with
    // radius 2.
    aoi_obj* m1 = obj(11, 11, 11.5f, 10.5f, 2);
    aoi_obj* m2 = obj(12, 12, 13.5f, 10.5f, 2);
    aoi_obj* stranger = obj(13, 13, 12.5f, 10.5f, 2, 1, 1, 2);  // another space
    aoi_obj* offMap = obj(14, 14, 120.5f, 10.5f, 2);
    aoi_obj* dup = obj(15, 12, 12.5f, 10.5f, 2);  // range id of m2
    AOIOBJ_VECTOR batch;
    for (aoi_obj* o : {m1, stranger, m2, offMap, dup}) batch.push_back(o);
    batch.push_back(nullptr);
    AOI_APPEAR_MAP appear;
    ASSERT_EQ(mgr()->addObjectList(batch, appear, aoi_pos(12.5f, 10.5f), 2), 0);
    EXPECT_FALSE(stranger->isPlaced());
    EXPECT_FALSE(offMap->isPlaced());
    EXPECT_FALSE(dup->isPlaced());
    ASSERT_EQ(appear.size(), 2u);
    EXPECT_EQ(ids(appear[11]), std::vector<uint32_t>({1, 2}));  // the sentry's view of 1 reaches cell 11
    // Members are placed in batch order, so m2's list includes m1 but m1's list does not include
    // m2. sentry at cell 10 with view 1 and m2 with view 2 from cell 13 (cells 11 to 15) do not
    // meet.
    EXPECT_EQ(ids(appear[12]), std::vector<uint32_t>({2, 11}));
    EXPECT_EQ(setIds(sentry), std::vector<uint32_t>({2, 11}));
    EXPECT_EQ(setIds(m2), std::vector<uint32_t>({2, 11}));
    EXPECT_TRUE(setIds(stranger).empty());
    EXPECT_TRUE(logHas("appearMap.size=2"));
    AOI_APPEAR_MAP none;
    // An empty batch returns 0 and leaves the appear map empty.
    EXPECT_EQ(mgr()->addObjectList(AOIOBJ_VECTOR(), none, aoi_pos(1, 1), 1), 0);
    EXPECT_TRUE(none.empty());
}

// A scattered batch whose centre lies off the map (one member outside it): the members on the map still find
// the objects around them. Centres beyond each edge, far beyond and NaN are looked at too.
TEST_F(AoiManagerTest, BatchCentredOffTheMapStillLinksItsMembersOnTheMap) {
    // watcher at (2.5, 10.5) and corner at (97.5, 97.5), both with view 6, are the only placed
    // objects the members can meet.
    aoi_obj* watcher = obj(1, 1, 2.5f, 10.5f, 6);
    aoi_obj* corner = obj(2, 2, 97.5f, 97.5f, 6);
    ASSERT_EQ(add(watcher), 0);
    ASSERT_EQ(add(corner), 0);
    struct Case {
        const char* what;
        float memberX, memberY, centreX, centreY;
        uint16_t radius;
        std::vector<uint32_t> seen;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        // Centre and radius as addAOIObjList derives them from a member on the map and one outside it.
        {"left of the map", 3.5f, 10.5f, -18.5f, 10.5f, 45, {1}},
        {"beyond the far corner", 98.5f, 98.5f, 119.5f, 119.5f, 43, {2}},
        {"wholly off the map", 3.5f, 11.5f, -500.0f, 10.5f, 10, {}},
        {"NaN centre", 3.5f, 12.5f, nan, nan, 10, {}},
    };
    // Ids and range ids start at 11 and rise with each case, so no case reuses a range id still in
    // use.
    uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        aoi_obj* member = obj(id, static_cast<uint16_t>(id), c.memberX, c.memberY, 2);
        // outside mirrors member across the centre, making the centre the pair's midpoint. For the
        // first case x = 2 * -18.5 - 3.5 = -40.5, off the map; a NaN centre makes its x NaN.
        aoi_obj* outside = obj(id + 100, static_cast<uint16_t>(id + 100), c.centreX * 2 - c.memberX, c.memberY, 2);
        AOIOBJ_VECTOR batch;
        batch.push_back(member);
        batch.push_back(outside);
        AOI_APPEAR_MAP appear;
        ASSERT_EQ(mgr()->addObjectList(batch, appear, aoi_pos(c.centreX, c.centreY), c.radius), 0);
        EXPECT_TRUE(member->isPlaced());
        EXPECT_FALSE(outside->isPlaced());
        EXPECT_EQ(ids(appear[id]), c.seen);
        AOIOBJ_VECTOR gone;
        // Removing the member leaves only watcher and corner on the grid for the next case.
        ASSERT_EQ(mgr()->delObject(member, gone), 0);
    }
}

// setLID on a placed object keeps range id 2 and logs the check; after delObject the same call
// takes 9.
TEST_F(AoiManagerTest, RangeIdOfAPlacedObjectStays) {
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 4);
    aoi_obj* b = obj(2, 2, 6.5f, 5.5f, 4);
    ASSERT_EQ(add(a), 0);
    ASSERT_EQ(add(b), 0);
    b->setLID(1, 1, 9);
    EXPECT_EQ(b->m_rang_id, 2);
    EXPECT_TRUE(logHas("IF_NOT(!isPlaced() || rangId == m_rang_id)"));
    AOIOBJ_VECTOR dis;
    ASSERT_EQ(mgr()->delObject(b, dis), 0);
    EXPECT_TRUE(setIds(a).empty());
    b->setLID(1, 1, 9);
    EXPECT_EQ(b->m_rang_id, 9);
}

// Scripts may call setAOIData on a placed object: its new position reaches the grid with its next move, and
// until then every query works from the cell that holds it, whatever (NaN included) the position says.
TEST_F(AoiManagerTest, PositionSetWhilePlacedTakesEffectWithTheNextMove) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    aoi_obj* a = obj(1, 1, 5.5f, 5.5f, 3);
    aoi_obj* b = obj(2, 2, 6.5f, 5.5f, 3);
    aoi_obj* far = obj(3, 3, 50.5f, 50.5f, 3);
    for (aoi_obj* o : {a, b, far}) ASSERT_EQ(add(o), 0);
    // b still stands in cell (6, 5): a's move next to it keeps it, a's move away reports it once.
    b->setHID(1, 2, nan, nan, 3);
    AOIOBJ_VECTOR ap, dis;
    ASSERT_EQ(move(a, 7.5f, 5.5f, &ap, &dis), 0);
    EXPECT_TRUE(dis.empty());
    EXPECT_EQ(setIds(a), std::vector<uint32_t>({2}));
    ASSERT_EQ(move(a, 30.5f, 5.5f, &ap, &dis), 0);
    EXPECT_EQ(ids(dis), std::vector<uint32_t>({2}));
    EXPECT_TRUE(setIds(b).empty());
    // a's position set next to the far object: a's next move leaves cell (30, 5), not (50, 50).
    a->setHID(1, 1, 50.7f, 50.7f, 3);
    ap.clear();
    dis.clear();
    ASSERT_EQ(move(a, 50.9f, 50.9f, &ap, &dis), 0);
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({3}));
    EXPECT_EQ(setIds(a), std::vector<uint32_t>({3}));
    EXPECT_EQ(setIds(far), std::vector<uint32_t>({1}));
    // Cell index is x + y * width: 50 + 50 * 100 = 5050.
    EXPECT_EQ(a->m_pos2Index, 50 + 50 * 100);
    // Its own cell is never outside its old view: it does not appear to itself.
    a->setHID(1, 1, 90.5f, 90.5f, 3);
    ap.clear();
    ASSERT_EQ(move(a, 50.5f, 51.5f, &ap, &dis), 0);
    EXPECT_TRUE(ap.empty());
    // The entry at a's own range id 1 stays empty.
    EXPECT_EQ(a->m_objectsInRange[1], nullptr);
    EXPECT_EQ(setIds(a), std::vector<uint32_t>({3}));
    // b, moved with its NaN position, leaves cell (6, 5) for its new one.
    ap.clear();
    // From (49.5, 52.5) b meets far at cell (50, 50) and a at (50, 51); in the same column far
    // comes first.
    ASSERT_EQ(move(b, 49.5f, 52.5f, &ap, &dis), 0);
    EXPECT_EQ(ids(ap), std::vector<uint32_t>({3, 1}));
    ap.clear();
    // A view-1 object in b's old cell sees nobody, so b's entry there was removed.
    ASSERT_EQ(add(obj(4, 4, 6.5f, 5.5f, 1), &ap), 0);
    EXPECT_TRUE(ap.empty());
}

// init accepts a pattern only when it has exactly one integer conversion, and scenePath then
// formats the scene id into it. A refused pattern, an uninitialised manager or an over-long result
// all give an empty name.
TEST_F(AoiManagerTest, MapFilePatternNeedsExactlyOneIntegerConversion) {
    const std::string dir = m_dir.path();
    struct Case {
        std::string pattern;
        bool ok;
        std::string name7;
    } cases[] = {
        {dir + "/map_%u.bin", true, dir + "/map_7.bin"},
        {dir + "/map_%d.bin", true, dir + "/map_7.bin"},
        {dir + "/map_%04u.bin", true, dir + "/map_0007.bin"},
        {"%x", true, "7"},
        {dir + "/map.bin", false, ""},
        {dir + "/map_%s.bin", false, ""},
        {dir + "/map_%u_%u.bin", false, ""},
        {dir + "/100%%_%u", false, ""},
        {dir + "/map_%lu.bin", false, ""},
        {dir + "/map_%n", false, ""},
        {"", false, ""},
        {"%u" + std::string(1100, 'a'), true, ""},  // accepted, but every name is too long
    };
    for (const Case& c : cases) {
        // A new manager per case, so no earlier pattern carries over.
        aoi_manager m;
        EXPECT_EQ(m.init(c.pattern), c.ok) << c.pattern;
        EXPECT_EQ(m.scenePath(7), c.name7) << c.pattern;
    }
    EXPECT_EQ(aoi_manager().scenePath(7), "");
}

// The first bound table is kept in the registry under ref, and a second bind is refused with a
// log. Destroying the object leaves that slot without the table.
TEST_F(AoiManagerTest, BindKeepsTheFirstTableAndReleasesItWithTheObject) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    int ref = -1;
    {
        aoi_obj o;
        o.setHID(1, 5, 1, 1, 1);
        lua_newtable(L);
        o.BindScriptObject(lua_bind::table(L, -1));
        ref = o.getBindObj();
        ASSERT_NE(ref, -1);
        EXPECT_EQ(o.getBindState(), L);
        lua_newtable(L);
        o.BindScriptObject(lua_bind::table(L, -1));
        EXPECT_EQ(o.getBindObj(), ref);
        EXPECT_TRUE(logHas("m_bindObj is not LUA_REFNIL, m_bindObj=" + std::to_string(ref)));
        // While the object lives, the registry slot still holds the first table.
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        EXPECT_TRUE(lua_istable(L, -1));
        lua_pop(L, 1);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    EXPECT_FALSE(lua_istable(L, -1));  // released with the object
    lua_close(L);
}

// Scripts may bind from inside a coroutine, which can be collected long before the object is released.
TEST_F(AoiManagerTest, TableBoundInACoroutineIsReleasedAfterTheCoroutineIsGone) {
    // The table is bound through a coroutine, which is then made unreachable and collected; the
    // object is released only afterwards. The registry, shared by all threads of L, keeps the
    // table until that release.
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    std::unique_ptr<aoi_obj> o(new aoi_obj());
    {
        lua_State* co = lua_newthread(L);
        lua_newtable(co);
        {
            lua_bind::table t(co, -1);
            o->BindScriptObject(t);
        }
        // Clearing the coroutine's stack and popping it from L drops the last references to it.
        lua_settop(co, 0);
        lua_pop(L, 1);  // nothing refers to the coroutine any more
    }
    const int ref = o->getBindObj();
    ASSERT_NE(ref, -1);
    // A full collection here can reclaim the coroutine, while the bound table survives through its
    // registry ref.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pop(L, 1);
    // Destroying the object after the coroutine is gone still frees the slot. The later collection
    // and lua_close run with nothing left bound.
    o.reset();
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    EXPECT_FALSE(lua_istable(L, -1));
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_close(L);
}

}  // namespace
