// Scene map files: valid and broken files, walk levels, the step rule, the crossing walk and the map dump.
#include <limits>

#include "AoiFixture.h"

namespace {

class SceneDataTest : public AoiTest {};

TEST_F(SceneDataTest, LoadsValidMapsAndRefusesBrokenOnes) {
    // The missing-file check runs on a fresh object after the table, because the loop overwrites
    // case.bin for every case.
    const std::string miss = m_dir.file("absent.bin");
    struct Case {
        const char* what;
        MapFile mapFile;
        bool ok;
        std::string logLine;
    };
    // Builds an otherwise valid 10 x 10 map with only the header token replaced, so each token
    // case can fail on nothing but the token check.
    auto withToken = [](uint32_t token) {
        MapFile m = MapFile::uniform(10, 10, 1);
        m.token = token;
        return m;
    };
    MapFile trailing = MapFile::uniform(10, 10, 1);
    trailing.trailing = std::string(100, 'x');
    MapFile shortGrid = MapFile::uniform(10, 10, 1);
    shortGrid.dropBytes = 1;
    // A 0 x 0 map has an empty grid, so dropping one byte cuts into the header and must give the
    // header read error, not the grid one.
    MapFile shortHead = MapFile::uniform(0, 0, 1);
    shortHead.dropBytes = 1;
    MapFile version = MapFile::uniform(10, 10, 1);
    version.version = 2;
    MapFile huge = MapFile::uniform(1, 1, 1);  // header claims 4G x 4G cells over a 40-byte file
    huge.width = 0xFFFFFFFFu;
    huge.height = 0xFFFFFFFFu;
    MapFile overflowing = MapFile::uniform(1, 1, 1);  // a product that wraps to a small number in 32 bits
    // 0x10000 times 0x10000 is 2^32, which wraps to 0 in 32 bits; the expected log line is the
    // width check, so the size limit refuses the map before a wrapped size could matter.
    overflowing.width = 0x10000u;
    overflowing.height = 0x10000u;
    // The header claims 511 x 2 but the file holds only 511 x 1 cells, so the grid read comes up
    // 511 cells short.
    MapFile tallShort = MapFile::uniform(511, 1, 1);  // valid width, grid cut short by a whole row
    tallShort.height = 2;
    // Sides pass at 511 and fail at 512, so the head.m_width < MAX_SCENE_SIZE check has its limit
    // at 512; the trailing-data case shows that bytes after the grid are ignored.
    const Case cases[] = {
        {"10x10", MapFile::uniform(10, 10, 1), true, "[aoi_scene_data::load]read data:436 bytes!,res_id=5"},
        {"trailing data", trailing, true, "[aoi_scene_data::load]read data:436 bytes!"},
        {"511 wide", MapFile::uniform(511, 2, 1), true, ""},
        {"0 x 0", MapFile::uniform(0, 0, 1), true, ""},
        {"512 wide", MapFile::uniform(512, 2, 1), false, "IF_NOT(head.m_width < MAX_SCENE_SIZE)"},
        {"512 high", MapFile::uniform(2, 512, 1), false, "IF_NOT(head.m_height < MAX_SCENE_SIZE)"},
        {"4G x 4G", huge, false, "IF_NOT(head.m_width < MAX_SCENE_SIZE)"},
        {"65536 x 65536", overflowing, false, "IF_NOT(head.m_width < MAX_SCENE_SIZE)"},
        {"token byte 0", withToken(0x0070616C), false, "[aoi_scene_data::load]file head err,res_id=5"},
        {"token byte 1", withToken(0x0070626D), false, "[aoi_scene_data::load]file head err,res_id=5"},
        {"token byte 2", withToken(0x0071616D), false, "[aoi_scene_data::load]file head err,res_id=5"},
        {"token byte 3", withToken(0x0170616D), false, "[aoi_scene_data::load]file head err,res_id=5"},
        {"version 2", version, false, "[aoi_scene_data::load]file head err,res_id=5"},
        {"grid one byte short", shortGrid, false, "[aoi_scene_data::load]fread "},
        {"grid a row short", tallShort, false, "[aoi_scene_data::load]fread "},
        {"header one byte short", shortHead, false, "[aoi_scene_data::load]fread head  "},
    };
    for (const Case& c : cases) {
        // Every case writes the same file name and loads into a new aoi_scene_data, so nothing
        // carries over between cases.
        const std::string path = m_dir.file("case.bin");
        ASSERT_TRUE(c.mapFile.write(path));
        aoi_scene_data data;
        EXPECT_EQ(data.load(5, path.c_str()), c.ok) << c.what;
        EXPECT_EQ(data.isLoaded(), c.ok) << c.what;
        // An empty log line means the case checks only the result; a non-empty one is matched as a
        // prefix, so lines with more text after it still count.
        if (!c.logLine.empty()) EXPECT_TRUE(logHas(c.logLine)) << c.what << ": " << c.logLine;
        if (c.ok) {
            EXPECT_EQ(data.getId(), 5u) << c.what;
            EXPECT_EQ(data.getMapWidth(), c.mapFile.width) << c.what;
            // Buffer size is (cells + 9) * 4; for 10 x 10 that is (100 + 9) * 4 = 436, the byte
            // count in the first load log line.
            EXPECT_EQ(data.m_uBufSize, (c.mapFile.width * c.mapFile.height + 9) * 4) << c.what;
        }
    }
    aoi_scene_data data;
    EXPECT_FALSE(data.load(5, miss.c_str()));
    EXPECT_TRUE(logHas("can't open: " + miss + "!"));
}

TEST_F(SceneDataTest, WalkLevelsAndCellsReadBackBoundsChecked) {
    // Three rows of four characters give a 4 x 3 map read row by row, with index = y * 4 + x and
    // each character taken as a hex digit, so 'b' at (3, 2) reads as level 11.
    MapFile mapFile = MapFile::rows({"1234", "5670", "89ab"});
    ASSERT_TRUE(mapFile.write(m_dir.file("m.bin")));
    aoi_scene_data data;
    ASSERT_TRUE(data.load(3, m_dir.file("m.bin").c_str()));
    EXPECT_EQ(data.get_shield_level(int64_t(0), int64_t(0)), 1);
    EXPECT_EQ(data.get_shield_level(int64_t(3), int64_t(1)), 0);
    EXPECT_EQ(data.get_shield_level(int64_t(3), int64_t(2)), 11);
    EXPECT_EQ(data.get_shield_level(int64_t(6)), 7);
    // get_idx(2, 1) is 1 * 4 + 2 = 6, the cell holding '7', which the one-argument
    // get_shield_level(6) returns too.
    EXPECT_EQ(data.get_idx(2, 1), 6u);
    EXPECT_EQ(data.getCells()[6].m_cover, 5);
    const uint16_t height = data.getCells()[6].m_height;  // packed field: read by value
    EXPECT_EQ(height, 0x1206);
    EXPECT_EQ(data.getCells()[6].m_reserve, 0x7E);
    // -1, 12 (one past the last of the 12 cells) and 2^40 all read as 255, the outside level.
    for (int64_t idx : {int64_t(-1), int64_t(12), int64_t(1) << 40})
        EXPECT_EQ(data.get_shield_level(idx), 255);
    // Each coordinate is bounded on its own: x = 4 or y = 3 is past the 4 x 3 grid, and (70000,
    // 70000) is far past any side allowed by load.
    const int64_t outside[][2] = {{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {600, 3}, {70000, 70000}};
    for (const auto& p : outside) EXPECT_EQ(data.get_shield_level(p[0], p[1]), 255);
    EXPECT_TRUE(data.check_pos(aoi_cell_pos{3, 2}));
    EXPECT_FALSE(data.check_pos(aoi_cell_pos{4, 2}));
    // An object that never loaded answers 255 for every position and index.
    aoi_scene_data none;
    EXPECT_EQ(none.get_shield_level(int64_t(0), int64_t(0)), 255);
    EXPECT_EQ(none.get_shield_level(int64_t(0)), 255);

    // 600, 3 on a 100 x 100 map.
    ASSERT_TRUE(MapFile::uniform(100, 100, 2).write(m_dir.file("big.bin")));
    // On 100 x 100, (600, 3) flattens to 3 * 100 + 600 = 900, inside the 10000 cells, yet it still
    // reads 255 because x is past the width.
    ASSERT_TRUE(data.load(4, m_dir.file("big.bin").c_str()));
    EXPECT_EQ(data.get_shield_level(int64_t(600), int64_t(3)), 255);
    EXPECT_EQ(data.get_shield_level(int64_t(99), int64_t(99)), 2);
    // Positions from scripts: (int) x, (int) y, anything that is no int reads as outside.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The conversion truncates toward zero, so -0.5 becomes 0 and 99.9 becomes 99, both inside; -1
    // and 100 fall outside; NaN, the infinities and ±3e9, which no int can hold, read as 255.
    const float at[][3] = {{-1, 5, 255},  {-0.5f, 5, 2},  {99.9f, 0, 2},  {100, 0, 255},  {nan, 1, 255},
                           {1, inf, 255}, {-inf, 1, 255}, {3e9f, 1, 255}, {1, -3e9f, 255}};
    for (const auto& p : at) EXPECT_EQ(data.get_shield_level_at(p[0], p[1]), p[2]) << p[0] << "," << p[1];
}

TEST_F(SceneDataTest, StepRule) {
    struct Case {
        uint8_t to, from;
        bool enable1To3, want;
    } cases[] = {
        {3, 2, false, true},  {4, 2, false, false}, {4, 2, true, true},
        {15, 0, false, true}, {0, 0, false, true},  {0, 5, false, false},
        {0, 5, true, false},  {1, 9, false, true},  {9, 9, false, true},
    };
    // The table pins the step rule from one level to another: a rise of one passes, a rise of two
    // passes only with enable1To3, any level is reachable from 0, equal levels pass, 9 to 1
    // passes, and 5 to 0 is refused even with the flag.
    for (const Case& c : cases)
        EXPECT_EQ(aoi_scene_data::cell_is_passable(c.to, c.from, c.enable1To3), c.want)
            << int(c.from) << " -> " << int(c.to) << " enable " << c.enable1To3;
}

// Turns the crossed cells into (x, y) pairs so whole lists compare with EXPECT_EQ; a false return
// from get_crossingEx fails the calling test.
std::vector<std::pair<int, int>> crossing(float x1, float y1, float x2, float y2) {
    CSafeVec<aoi_cell_pos> out;
    EXPECT_TRUE(aoi_scene_data::get_crossingEx(x1, y1, x2, y2, out));
    std::vector<std::pair<int, int>> v;
    for (const aoi_cell_pos& c : out) v.emplace_back(c.m_cell_x, c.m_cell_y);
    return v;
}

TEST_F(SceneDataTest, CrossedCells) {
    typedef std::vector<std::pair<int, int>> Cells;
    // The start and end cells each appear twice, at both ends of the list; the horizontal case
    // runs from the smaller x even though the segment is given right to left.
    EXPECT_EQ(crossing(1.5f, 1.5f, 1.5f, 4.5f), Cells({{1, 1}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 4}}));
    EXPECT_EQ(crossing(4.5f, 1.5f, 1.5f, 1.5f), Cells({{1, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {4, 1}}));
    // Downward near-vertical: the start first, then upward from the lower end.
    EXPECT_EQ(crossing(2.5f, 3.5f, 2.52f, 0.5f), Cells({{2, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 0}}));
    // A diagonal lists every cell it passes through, from the smaller x, in either direction.
    for (bool reversed : {false, true}) {
        // Both directions must start at (1, 1) and end at (4, 4); the cells in between only have
        // to include every diagonal cell, not follow an exact order or count.
        const Cells got = reversed ? crossing(4.5f, 4.5f, 1.5f, 1.5f) : crossing(1.5f, 1.5f, 4.5f, 4.5f);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), std::make_pair(1, 1));
        EXPECT_EQ(got.back(), std::make_pair(4, 4));
        for (int d = 1; d <= 4; ++d)
            EXPECT_NE(std::find(got.begin(), got.end(), std::make_pair(d, d)), got.end())
                << d << " rev " << reversed;
    }
    // A shallow falling line from (0.5, 3.7) to (6.5, 0.2): columns step right, rows only fall.
    const Cells fall = crossing(0.5f, 3.7f, 6.5f, 0.2f);
    // Only the order is checked: each step keeps or raises the column and keeps or lowers the row,
    // so no entry jumps back.
    for (size_t i = 1; i < fall.size(); ++i) {
        EXPECT_GE(fall[i].first, fall[i - 1].first);
        EXPECT_LE(fall[i].second, fall[i - 1].second);
    }
}

TEST_F(SceneDataTest, CrossingRefusesPositionsThatNameNoCellAndEnds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each segment has an end that is NaN, infinite, negative, or beyond 65535 (70000, 1e30); the
    // call returns false and leaves out empty.
    const float bad[][4] = {{nan, 1, 5, 5},      {1, nan, 5, 5}, {1, 1, inf, 5},   {1, 1, 5, -inf},
                            {1, 1, 70000.0f, 3}, {-2, 1, 5, 5},  {1, 1, 1, 1e30f}, {1e30f, 2, 3, 4}};
    for (const auto& b : bad) {
        CSafeVec<aoi_cell_pos> out;
        EXPECT_FALSE(aoi_scene_data::get_crossingEx(b[0], b[1], b[2], b[3], out));
        EXPECT_TRUE(out.empty());
    }
    // The longest segment the grid allows ends, with one entry per crossed cell or so.
    CSafeVec<aoi_cell_pos> out;
    // A segment spanning x from 0 to 65535 must finish, stay under three entries per column across
    // 66536 columns, and end in the far cell.
    ASSERT_TRUE(aoi_scene_data::get_crossingEx(0.5f, 0.5f, 65535.5f, 1000.25f, out));
    EXPECT_LT(out.size(), 3u * 66536u);
    EXPECT_EQ(out[out.size() - 1], (aoi_cell_pos{65535, 1000}));
}

TEST_F(SceneDataTest, CeilAndDumpOnce) {
    // Whole values stay unchanged and -0.5 gives 0, not -1.
    EXPECT_EQ(_ceil(2.0f), 2);
    EXPECT_EQ(_ceil(2.1f), 3);
    EXPECT_EQ(_ceil(-0.5f), 0);
    MapFile mapFile = MapFile::rows({"12", "30"});
    ASSERT_TRUE(mapFile.write(m_dir.file("d.bin")));
    aoi_scene_data data;
    ASSERT_TRUE(data.load(8, m_dir.file("d.bin").c_str()));
    // The dump is called twice but its separator appears only once, so only the first call prints.
    data.printSceneData();
    data.printSceneData();
    const std::string log = mainLog();
    const std::string sep = "..................cell info..................";
    ASSERT_NE(log.find(sep), std::string::npos);
    EXPECT_EQ(log.find(sep, log.find(sep) + 1), std::string::npos);
    // On the 2 x 2 map, cell 2 is (0, 1) holding 3 and cell 3 is (1, 1) holding 0.
    EXPECT_NE(log.find("m_pAoiSceneData->m_scene_cells[2].m_passable = 3, (x:0,y:1)"), std::string::npos);
    EXPECT_NE(log.find("m_pAoiSceneData->m_scene_cells[3].m_passable = 0, (x:1,y:1)"), std::string::npos);
}

TEST_F(SceneDataTest, ManagerCachesMapsAndRetriesFailedLoads) {
    // Map 9 has no file yet, so get finds nothing and load fails and logs; no failure is cached,
    // so the load after writeMap succeeds.
    EXPECT_EQ(mgr()->get_scene_data(9), nullptr);
    EXPECT_EQ(mgr()->load_scene_data(9), nullptr);
    EXPECT_TRUE(logHas("IF_NOT(p_scene_data->load(res_id,path))"));
    EXPECT_EQ(mgr()->get_scene_data(9), nullptr);
    writeMap(9, MapFile::uniform(4, 4, 1));
    aoi_scene_data* data = mgr()->load_scene_data(9);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(mgr()->get_scene_data(9), data);
    // A second load returns the same pointer as the first one.
    EXPECT_EQ(mgr()->load_scene_data(9), data);
    EXPECT_EQ(data->getId(), 9u);
    // add_scene ties space 90 to map 9 and returns the scene that get_scene(90) finds afterwards.
    EXPECT_EQ(mgr()->add_scene(9, 90), mgr()->get_scene(90));
    EXPECT_EQ(mgr()->add_scene(9, 90), nullptr);   // a space has one scene
    EXPECT_EQ(mgr()->add_scene(10, 91), nullptr);  // no file
}

}  // namespace
