// Grid path search and waypoints: every returned chain is walkable step by step under the step rule, ends
// within dt of the target, and fails with the path code where the target cannot be reached.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "AoiFixture.h"
#include "PathReference.h"
#include "aoi/aoi_path.h"

namespace {

// Checks a chain of turning cells (end side first, the start twice at the back): consecutive entries lie on
// one of the eight directions and every cell of the run may be entered from the one before it.
::testing::AssertionResult chainWalkable(const aoi_scene_data& map, const CSafeVec<aoi_cell_pos>& cells,
                                         bool enable1To3) {
    if (cells.size() < 2) return ::testing::AssertionFailure() << "chain of " << cells.size();
    if (cells[cells.size() - 1] != cells[cells.size() - 2])
        return ::testing::AssertionFailure() << "the start is not listed twice";
    for (size_t i = cells.size() - 2; i >= 1; --i) {
        aoi_cell_pos from = cells[i];
        const aoi_cell_pos to = cells[i - 1];
        const int dx = int(to.m_cell_x) - from.m_cell_x, dy = int(to.m_cell_y) - from.m_cell_y;
        if (dx != 0 && dy != 0 && std::abs(dx) != std::abs(dy))
            return ::testing::AssertionFailure() << "run not straight at " << i;
        const int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
        while (from != to) {
            const aoi_cell_pos next{uint16_t(from.m_cell_x + sx), uint16_t(from.m_cell_y + sy)};
            if (!map.check_pos(next)) return ::testing::AssertionFailure() << "leaves the map";
            const uint8_t a = map.get_shield_level(int64_t(from.m_cell_x), int64_t(from.m_cell_y));
            const uint8_t b = map.get_shield_level(int64_t(next.m_cell_x), int64_t(next.m_cell_y));
            if (!aoi_scene_data::cell_is_passable(b, a, enable1To3))
                return ::testing::AssertionFailure()
                       << "step (" << from.m_cell_x << "," << from.m_cell_y << ") -> (" << next.m_cell_x
                       << "," << next.m_cell_y << ") refused";
            from = next;
        }
    }
    return ::testing::AssertionSuccess();
}

class PathTest : public AoiTest {
protected:
    void SetUp() override {
        AoiTest::SetUp();
        // 10 x 10 (row 0 first): a wall at x = 5 with a gap at y = 8.
        std::vector<std::string> wall(10, "1111101111");
        wall[8] = "1111111111";
        writeMap(1, MapFile::rows(wall));
        // A corridor up x = 1 (level 1), a landing (1, 8) of level 2, then a row of level 3 to the east: the
        // only way to (8, 8) turns once at the landing.
        std::vector<std::string> ell(10, "0000000000");
        for (int y = 1; y < 8; ++y) ell[size_t(y)][1] = '1';
        ell[8] = "0233333330";
        writeMap(2, MapFile::rows(ell));
        // Stairs: level rises by one per column, with a jump of two between columns 5 and 6.
        writeMap(3, MapFile::rows(std::vector<std::string>(6, "1234568")));
        // An isolated target: (5, 5) walkable but ringed by blocked cells.
        MapFile island = MapFile::uniform(10, 10, 1);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (dx || dy) island.at(uint32_t(5 + dx), uint32_t(5 + dy)) = 0;
        island.at(2, 2) = 3;
        writeMap(4, island);
        // A wall at x = 5 with no gap at all.
        writeMap(5, MapFile::rows(std::vector<std::string>(10, "1111101111")));
        for (uint32_t m = 1; m <= 5; ++m) ASSERT_NE(mgr()->add_scene(m, m), nullptr);
    }
    int path(uint32_t space, float sx, float sy, float ex, float ey, float dt, CSafeVec<aoi_pos>& out,
             bool enable = false) {
        return mgr()->getPath(space, aoi_pos(sx, sy), aoi_pos(ex, ey), dt, out, enable);
    }
    static std::vector<std::pair<float, float>> pts(const CSafeVec<aoi_pos>& v) {
        std::vector<std::pair<float, float>> out;
        for (const aoi_pos& p : v) out.emplace_back(p.m_x, p.m_y);
        return out;
    }
};

typedef std::vector<std::pair<float, float>> Pts;

TEST_F(PathTest, WaypointCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        uint32_t space;
        float sx, sy, ex, ey, dt;
        bool enable;
        int code;
        Pts want;  // empty: only the code is checked
    } cases[] = {
        {"same cell", 1, 1.2f, 1.3f, 1.7f, 1.9f, 0, false, 0, {{1.2f, 1.3f}, {1.7f, 1.9f}}},
        {"same cell, whole cell", 1, 1, 1, 1, 1, 0, false, 0, {{1, 1}, {1, 1}}},
        {"straight with dt 2", 1, 1.5f, 1.5f, 4.5f, 1.5f, 2, false, 0, {{1.5f, 1.5f}, {2.5f, 1.5f}}},
        {"straight vertical dt 1", 1, 1.5f, 1.5f, 1.5f, 6.5f, 1, false, 0, {{1.5f, 1.5f}, {1.5f, 5.5f}}},
        {"within dt through the wall", 1, 4.5f, 1.5f, 6.5f, 1.5f, 3, false, 0, {{4.5f, 1.5f}, {6.5f, 1.5f}}},
        {"one turn, five waypoints",
         2,
         1.5f,
         1.5f,
         8.5f,
         8.5f,
         0,
         false,
         0,
         {{1.5f, 1.5f}, {1.5f, 1.5f}, {1.5f, 8.5f}, {8.5f, 8.5f}, {8.5f, 8.5f}}},
        {"round the wall", 1, 1.5f, 1.5f, 8.5f, 1.5f, 0, false, 0, {}},
        // The ends differ by more than one level, so the straight answer is refused and the search walks up.
        {"stairs up one by one",
         3,
         0.5f,
         2.5f,
         5.5f,
         2.5f,
         0,
         false,
         0,
         {{0.5f, 2.5f}, {0.5f, 2.5f}, {5.5f, 2.5f}, {5.5f, 2.5f}}},
        {"stairs: a jump of two", 3, 0.5f, 2.5f, 6.5f, 2.5f, 0, false, 6, {}},
        {"stairs: a jump of two allowed",
         3,
         0.5f,
         2.5f,
         6.5f,
         2.5f,
         0,
         true,
         0,
         {{0.5f, 2.5f}, {6.5f, 2.5f}}},
        {"stairs: down is free", 3, 6.5f, 2.5f, 0.5f, 4.5f, 0, false, 0, {}},
        {"isolated target", 4, 1.5f, 1.5f, 5.5f, 5.5f, 0, false, 6, {}},
        {"blocked target", 4, 1.5f, 1.5f, 4.5f, 4.5f, 0, false, 6, {}},
        {"level 0 start walks anywhere", 4, 4.5f, 4.5f, 5.5f, 5.5f, 0, false, 0, {}},
        {"off the map", 1, 1.5f, 1.5f, 10.5f, 1.5f, 0, false, 2, {}},
        {"start off the map", 1, -1.5f, 1.5f, 1.5f, 1.5f, 0, false, 2, {}},
        {"not a number", 1, nan, 1.5f, 1.5f, 1.5f, 0, false, 2, {}},
        {"no scene", 77, 1.5f, 1.5f, 1.5f, 1.5f, 0, false, 5, {}},
    };
    for (const Case& c : cases) {
        CSafeVec<aoi_pos> out;
        const int code = path(c.space, c.sx, c.sy, c.ex, c.ey, c.dt, out, c.enable);
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(out.empty(), code != 0) << c.what;
        if (!c.want.empty()) EXPECT_EQ(pts(out), c.want) << c.what;
        if (code == 0) {
            EXPECT_EQ(pts(out).front(), std::make_pair(c.sx, c.sy)) << c.what;
            EXPECT_GE(out.size(), 2u) << c.what;
        }
    }
    EXPECT_TRUE(logHas(
        "src and dst aren't in the same level!can't reach! beg_level(1,1): 1 end_level(4,4):0,res_id=4"));
    EXPECT_TRUE(logHas("get path empty err! 4, start:(1.5,1.5),end:(4.5,4.5)"));
    EXPECT_TRUE(logHas("getPath scene not exist:77"));
}

TEST_F(PathTest, SearchAroundTheWallIsWalkableAndTurnsAtTheGap) {
    aoi_scene_data* map = mgr()->get_scene_data(1);
    CSafeVec<aoi_cell_pos> cells;
    ASSERT_TRUE(map->get_path_bx(aoi_cell_pos{1, 1}, aoi_cell_pos{8, 1}, 0, cells, false, false));
    EXPECT_TRUE(chainWalkable(*map, cells, false));
    EXPECT_EQ(cells[0], (aoi_cell_pos{8, 1}));
    bool throughGap = false;
    for (const aoi_cell_pos& c : cells) throughGap |= c.m_cell_y >= 7;
    EXPECT_TRUE(throughGap);
    EXPECT_TRUE(logHas("find path! (1,1) => (8,1), current node (8,1)"));
}

TEST_F(PathTest, NearSquareEndsTheSearchEarly) {
    aoi_scene_data* map = mgr()->get_scene_data(1);
    CSafeVec<aoi_cell_pos> cells;
    ASSERT_TRUE(map->get_path_bx(aoi_cell_pos{1, 1}, aoi_cell_pos{8, 1}, 3, cells, false, false));
    EXPECT_TRUE(chainWalkable(*map, cells, false));
    const aoi_cell_pos c0 = cells[0];
    EXPECT_NE(c0, (aoi_cell_pos{8, 1}));
    EXPECT_LE(std::abs(int(c0.m_cell_x) - 8), 3);
    EXPECT_LE(std::abs(int(c0.m_cell_y) - 1), 3);
    EXPECT_TRUE(logHas("find path near by! (1,1) => (8,1) , current node("));
}

TEST_F(PathTest, EarlySuccessDoesNotWalkThroughWalls) {
    // The end lies behind a wall without a gap; the search stops on the near side within dt.
    CSafeVec<aoi_pos> out;
    ASSERT_EQ(path(5, 1.5f, 5.5f, 7.5f, 5.5f, 3, out), 0);
    ASSERT_GE(out.size(), 2u);
    const aoi_pos last = out[out.size() - 1];
    EXPECT_LT(last.m_x, 5.0f) << "final waypoint " << last.m_x << "," << last.m_y;
    // Across open ground the end is still the final point.
    out.clear();
    ASSERT_EQ(path(1, 1.5f, 1.5f, 8.5f, 8.5f, 0.5f, out), 0);
    EXPECT_EQ(pts(out).back(), std::make_pair(8.5f, 8.5f));
}

TEST_F(PathTest, ExpansionLimit) {
    // A cup open to the south around the start, the end far to the north: the greedy search fills the cup.
    MapFile cup = MapFile::uniform(511, 511, 1);
    for (uint32_t x = 50; x <= 450; ++x) cup.at(x, 300) = 0;
    for (uint32_t y = 100; y <= 300; ++y) cup.at(50, y) = cup.at(450, y) = 0;
    writeMap(6, cup);
    ASSERT_NE(mgr()->add_scene(6, 6), nullptr);
    CSafeVec<aoi_pos> out;
    EXPECT_EQ(path(6, 250.5f, 250.5f, 250.5f, 450.5f, 0, out), E_AOI_RSP_TYPE_RET_PATH_IS_NULL);
    EXPECT_TRUE(logHas("search limit, (250,250) => (250,450, path_node_counter=16385,res_id=6"));
    // The buffers are sound for the next search.
    out.clear();
    EXPECT_EQ(path(6, 10.5f, 10.5f, 20.5f, 400.5f, 0, out), 0);
}

TEST_F(PathTest, LongCorridorCostsDoNotWrap) {
    // A serpentine corridor of 28 rows of 511 cells: the end costs more than 65535 from the start.
    MapFile snake = MapFile::uniform(511, 56, 0);
    for (uint32_t row = 0; row < 28; ++row) {
        for (uint32_t x = 0; x < 511; ++x) snake.at(x, 2 * row) = 1;
        if (row < 27) snake.at(row % 2 == 0 ? 510 : 0, 2 * row + 1) = 1;
    }
    ASSERT_TRUE(snake.write(m_dir.file("snake.bin")));
    aoi_scene_data map;
    ASSERT_TRUE(map.load(7, m_dir.file("snake.bin").c_str()));
    CSafeVec<aoi_cell_pos> cells;
    ASSERT_TRUE(map.get_path_bx(aoi_cell_pos{0, 0}, aoi_cell_pos{0, 54}, 0, cells, false, false));
    EXPECT_TRUE(chainWalkable(map, cells, false));
    const uint32_t endIdx = map.get_idx(0, 54);
    EXPECT_GT(g_path_node_cache_mem[endIdx].m_g, 65535u);
    EXPECT_EQ(path_node_status(endIdx), PATH_NODE_TURN);
}

TEST(OpenListTest, BucketOrderAndGrowth) {
    // Cell (i, 0) of a map 3000 wide is node i.
    OpenList open(g_open_list_buckets, 0, 0, 3000);
    path_node* nodes = path_nodes();
    auto push = [&](uint16_t h, uint16_t i, uint32_t g) {
        nodes[i].m_g = g;
        open.push_hg(h, aoi_cell_pos{i, 0}, g);
    };
    auto popG = [&] { return nodes[open.pop().m_cell_x].m_g; };
    const uint32_t gs[] = {5, 3, 7, 1};
    for (uint16_t i = 0; i < 4; ++i) push(40, i, gs[i]);
    push(12, 4, 9);
    EXPECT_EQ(open.size(), 5u);
    EXPECT_EQ(popG(), 9u);  // lowest estimate first
    // Within a bucket the last entry leaves first; a push moves the first costlier entry to the back.
    for (uint32_t want : {3u, 7u, 5u, 1u}) EXPECT_EQ(popG(), want);
    EXPECT_EQ(open.size(), 0u);
    EXPECT_EQ(open.min_h(), 0xFFFF);
    // A queued cost that fell since its push counts at its new value: 6 is no longer above 4.
    push(40, 0, 8);
    nodes[0].m_g = 2;
    push(40, 1, 6);
    push(40, 2, 4);
    for (uint32_t want : {6u, 4u, 2u}) EXPECT_EQ(popG(), want);
    // Far more entries in one bucket than the old fixed 512.
    for (uint16_t i = 0; i < 3000; ++i) push(7, i, i);
    for (uint16_t i = 3000; i-- > 0;) ASSERT_EQ(open.pop(), (aoi_cell_pos{i, 0}));
    EXPECT_EQ(open.size(), 0u);
}

TEST_F(PathTest, NewPointBeforeTheTarget) {
    struct Case {
        float fx, fy, tx, ty, dt, wx, wy;
    } cases[] = {
        {1.5f, 1.5f, 9.5f, 1.5f, 2, 7.5f, 1.5f},
        {9.5f, 1.5f, 1.5f, 1.5f, 2, 3.5f, 1.5f},
        {1.5f, 1.5f, 1.5f, 9.5f, 2, 1.5f, 7.5f},
        {1.5f, 9.5f, 1.5f, 1.5f, 2, 1.5f, 3.5f},
        {0, 0, 3, 4, 5, 0, 0},
        {3, 4, 0, 0, 5, 3, 4},
    };
    for (const Case& c : cases) {
        float x, y;
        get_new_xy(c.fx, c.fy, c.tx, c.ty, c.dt, x, y);
        EXPECT_NEAR(x, c.wx, 1e-4);
        EXPECT_NEAR(y, c.wy, 1e-4);
    }
}

TEST_F(PathTest, RandomMapsGiveWalkableChainsEndingNearTheTarget) {
    log_service::instance()->set_level(ERRO);
    std::mt19937 rng(7);
    for (int m = 0; m < 12; ++m) {
        const uint32_t w = 8 + rng() % 60, h = 8 + rng() % 60;
        MapFile mapFile = MapFile::uniform(w, h, 1);
        for (uint8_t& l : mapFile.levels) {
            const uint32_t r = rng() % 100;
            l = r < 30 ? 0 : uint8_t(1 + r % 4);
        }
        const uint32_t id = 100 + uint32_t(m);
        writeMap(id, mapFile);
        aoi_scene_data* map = mgr()->load_scene_data(id);
        ASSERT_NE(map, nullptr);
        for (int q = 0; q < 200; ++q) {
            const aoi_cell_pos s{uint16_t(rng() % w), uint16_t(rng() % h)};
            const aoi_cell_pos e{uint16_t(rng() % w), uint16_t(rng() % h)};
            const float dt = float(rng() % 4);
            const bool enable = rng() % 2;
            CSafeVec<aoi_cell_pos> cells;
            const bool found = map->get_path_bx(s, e, dt, cells, false, enable);
            ASSERT_EQ(found, !cells.empty());
            if (!found) continue;
            ASSERT_TRUE(chainWalkable(*map, cells, enable)) << "map " << m << " query " << q;
            ASSERT_EQ(cells[cells.size() - 1], s);
            const int ir = int(dt);
            EXPECT_LE(std::abs(int(cells[0].m_cell_x) - e.m_cell_x), ir);
            EXPECT_LE(std::abs(int(cells[0].m_cell_y) - e.m_cell_y), ir);
        }
    }
}

TEST_F(PathTest, SearchGivesTheChainsOfThePlainSearch) {
    // Every map kind, radii from none to past the near square's clamp, both step rules: the library's search
    // and the plain one agree on found or not and on every cell of the chain. The 300 maze runs into the
    // expansion limit on many queries.
    log_service::instance()->set_level(ERRO);
    std::mt19937 rng(11);
    struct Kind {
        const char* kind;
        uint32_t side;
        int queries;
    } kinds[] = {{"open", 60, 60},    {"obstacles20", 97, 150}, {"obstacles40", 128, 200}, {"maze", 63, 150},
                 {"rooms", 128, 100}, {"maze", 300, 25},        {"obstacles40", 511, 40}};
    const float radii[] = {0, 0.5f, 1, 2.9f, 4, 600};
    uint32_t id = 200;
    for (const Kind& k : kinds) {
        const MapFile mapFile = path_reference::makeMap(k.kind, k.side, rng);
        writeMap(++id, mapFile);
        aoi_scene_data* map = mgr()->load_scene_data(id);
        ASSERT_NE(map, nullptr);
        for (int q = 0; q < k.queries; ++q) {
            const aoi_cell_pos s{uint16_t(rng() % k.side), uint16_t(rng() % k.side)};
            const aoi_cell_pos e{uint16_t(rng() % k.side), uint16_t(rng() % k.side)};
            const float r = radii[rng() % (sizeof(radii) / sizeof(radii[0]))];
            const bool enable = rng() % 2;
            CSafeVec<aoi_cell_pos> lib;
            path_reference::Cells plain;
            const bool a = map->get_path_bx(s, e, r, lib, false, enable);
            const bool b = path_reference::plainSearch(*map, s, e, r, enable, plain);
            const std::string what =
                std::string(k.kind) + "/" + std::to_string(k.side) + " query " + std::to_string(q);
            ASSERT_EQ(a, b) << what;
            ASSERT_EQ(lib.size(), plain.size()) << what;
            for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(lib[i], plain[i]) << what << " cell " << i;
        }
    }
}

}  // namespace

namespace {

TEST_F(PathTest, SearchNumberWrapLeavesNoNodeOfAnOlderSearch) {
    // A search marks its nodes with the number it started at; when the number wraps, a node marked long
    // ago must not read as this search's. The same queries run twice: first from the number the wrapped
    // search reuses, then across the wrap, so the first search after it meets the marks of its twin.
    log_service::instance()->set_level(ERRO);
    std::mt19937 rng(5);
    const uint32_t side = 97;
    writeMap(400, path_reference::makeMap("obstacles20", side, rng));
    aoi_scene_data* map = mgr()->load_scene_data(400);
    ASSERT_NE(map, nullptr);
    std::vector<std::pair<aoi_cell_pos, aoi_cell_pos>> queries;
    while (queries.size() < 6) {
        const aoi_cell_pos s{uint16_t(rng() % side), uint16_t(rng() % side)};
        const aoi_cell_pos e{uint16_t(rng() % side), uint16_t(rng() % side)};
        path_reference::Cells plain;
        // Only queries that search (both ends walkable and apart) move the number.
        if (path_reference::plainSearch(*map, s, e, 0, false, plain) && plain.size() > 2)
            queries.emplace_back(s, e);
    }
    // As in a fresh process: no node marked yet (earlier tests here used the numbers from 128 on).
    path_nodes();
    std::fill(g_path_node_cache_mem.begin(), g_path_node_cache_mem.end(), path_node{0, 0});
    const uint32_t before[] = {0u, 0u - 128u};
    for (const uint32_t start : before) {
        g_path_search_stamp = start;
        for (size_t q = 0; q < queries.size(); ++q) {
            const aoi_cell_pos s = queries[q].first, e = queries[q].second;
            CSafeVec<aoi_cell_pos> lib;
            path_reference::Cells plain;
            const bool a = map->get_path_bx(s, e, 0, lib, false, false);
            const bool b = path_reference::plainSearch(*map, s, e, 0, false, plain);
            const std::string what = "from " + std::to_string(start) + " query " + std::to_string(q);
            ASSERT_EQ(a, b) << what;
            ASSERT_EQ(lib.size(), plain.size()) << what;
            for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(lib[i], plain[i]) << what << " cell " << i;
        }
    }
    EXPECT_EQ(128u * queries.size(), g_path_search_stamp);
}

}  // namespace
