// The served-map table: segments from "A" or "A-B", entries of the configured scene-server id only, taken in
// the text order of their list keys (a later equal segment wins).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TerrainCrossData.h"
#include "util/ConfigFile.h"

namespace {

// Packs a segment as the upper bound in the high 32 bits over the lower bound in the low 32, so
// seg(10, 20) is (20 << 32) | 10.
uint64_t seg(uint32_t from, uint32_t to) {
    return (static_cast<uint64_t>(to) << 32) | from;
}

TEST(TerrainCrossDataTest, SegmentTexts) {
    const struct {
        const char* text;
        uint64_t seg;
    } cases[] = {
        {"5", seg(5, 5)},
        {"10-20", seg(10, 20)},
        {"-3", seg(static_cast<uint32_t>(-3), static_cast<uint32_t>(-3))},
        {"7-", seg(7, 0)},
        {"abc", seg(0, 0)},
        {"", seg(0, 0)},
    };
    // A single number gives equal bounds, "-3" wraps as unsigned, a missing upper bound reads as
    // 0, and unreadable or empty text yields 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TerrainCrossData::parseSegment(c.text), c.seg);
    }
    EXPECT_EQ(TerrainCrossData::parseSegment(nullptr), 0u);
}

TEST(TerrainCrossDataTest, ServedMapsOfOneSceneServerInTextOrder) {
    const std::string path = ::testing::TempDir() + "terrains.lua";
    // Under '07' the list keys are read in text order, "10" before "2", so [2] with Shared = 1
    // overwrites the 30 segment; the string entry and server 8 add nothing.
    std::ofstream(path)
        << "Terrains = {\n"
           "  [7] = { { MapId = '5', Shared = 100 }, { MapId = '10-20', Shared = 0 }, 'skipped' },\n"
           "  ['07'] = { [2] = { MapId = '30', Shared = 1 }, [10] = { MapId = '30', Shared = 2 } },\n"
           "  [8] = { { MapId = '99', Shared = 5 } },\n"
           "}\n";
    ConfigFile& config = ConfigFile::getInstance();
    ASSERT_TRUE(config.SetSource(path.c_str(), nullptr));
    SupportMap maps;
    {
        // The table is taken from the config and read while its mutex is held.
        AutoLock lock(config.GetCfgMutex());
        lua_bind::table terrains = config.get<lua_bind::table>("Terrains");
        TerrainCrossData::readSupportMaps(terrains, 7, maps);
    }
    const SupportMap expected = {{seg(5, 5), 100}, {seg(10, 20), 0}, {seg(30, 30), 1}};
    EXPECT_EQ(maps, expected);
}

}  // namespace
