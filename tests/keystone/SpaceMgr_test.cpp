#include <gtest/gtest.h>

#include <vector>

#include "KeystoneFixture.h"

using namespace keystone_test;

namespace {

struct Placement {
    const char* what;
    uint32_t mapId;
    uint32_t lineId;
    bool instance;
    uint16_t expect;
    int addPlayers;  // players counted into the answered space afterwards
    uint32_t wantSpace;
    uint32_t wantLine;
    uint16_t wantTerrain;
};

}  // namespace

// One walk through the placement rules; each step sees the spaces and counts the steps before it made.
TEST(SpaceMgr, PlacementFollowsLinesCapacityAndLoad) {
    loadSettings("");
    TerrainSocket* a = addTerrain(3, {{1001, 10}, {1002, 100}});
    TerrainSocket* b = addTerrain(5, {{1001, 10}, {1002, 100}});
    std::vector<std::unique_ptr<Player>> players;
    const Placement steps[] = {
        {"first line of a map: line 1, space 1, lower id on a tie", 1001, 0, false, 0, 8, 1, 1, 3},
        {"line 1 below its busy threshold (9) is answered again", 1001, 0, false, 0, 1, 1, 1, 3},
        {"busy line 1: a new line 2 on the least-loaded server", 1001, 0, false, 3, 0, 2, 2, 5},
        {"a named line below its capacity is answered (9 < 10)", 1001, 1, false, 0, 0, 1, 1, 3},
        {"two idle lines: the expected server's wins", 1001, 0, false, 5, 0, 2, 2, 5},
        {"an instance is new, from 8192, on the expected server", 1002, 0, true, 3, 0, 8192, 8192, 3},
        {"the next instance takes the next id", 1002, 0, true, 0, 0, 8193, 8193, 5},
        {"a map no server runs gets nothing", 4000, 0, false, 0, 0, 0, 0, 0},
    };
    for (const Placement& s : steps) {
        SCOPED_TRACE(s.what);
        Space* space = sSpaceMgr->CreateSpace(s.mapId, s.lineId, s.instance, s.expect);
        if (s.wantSpace == 0) {
            EXPECT_EQ(space, nullptr);
            continue;
        }
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(space->m_spaceId, s.wantSpace);
        EXPECT_EQ(space->m_lineId, s.wantLine);
        EXPECT_EQ(space->m_terrainId, s.wantTerrain);
        for (int i = 0; i < s.addPlayers; ++i) {
            players.emplace_back(new Player(7, players.size() + 1, nullptr));
            sSpaceMgr->OnPlayerEnter(players.back().get(), space);
        }
    }
    // A line marked dropped or on a server that is gone is never chosen.
    Space* line2 = sSpaceMgr->GetSpace(2);
    line2->m_isDeleted = true;
    Space* chosen = sSpaceMgr->CreateSpace(1001, 0, false, 0);
    ASSERT_NE(chosen, nullptr);
    EXPECT_NE(chosen, line2);
    EXPECT_EQ(chosen->m_lineId, 3u);
    // Instances stay visible in the lines table beside the lines.
    EXPECT_EQ(sSpaceMgr->GetSpaces(1002).size(), 2u);
    for (auto& p : players) sSpaceMgr->OnPlayerLeave(p.get(), sSpaceMgr->GetSpace(1));
    EXPECT_EQ(sSpaceMgr->GetSpace(1)->m_playerCount, 0);
    sSpaceMgr->OnPlayerLeave(nullptr, sSpaceMgr->GetSpace(1));
    EXPECT_EQ(sSpaceMgr->GetSpace(1)->m_playerCount, 0) << "counting out never goes below 0";
    dropTerrain(a);
    dropTerrain(b);
}

TEST(SpaceMgr, EmptiedInstanceIsDroppedUnlessKept) {
    loadSettings("");
    TerrainSocket* t = addTerrain(7, {{2001, 50}});
    Player p(7, 1, nullptr);
    Space* dropped = sSpaceMgr->CreateSpace(2001, 0, true, 0);
    Space* kept = sSpaceMgr->CreateSpace(2001, 0, true, 0);
    ASSERT_TRUE(dropped != nullptr && kept != nullptr);
    const uint32_t droppedId = dropped->m_spaceId;
    const uint32_t keptId = kept->m_spaceId;
    kept->m_isKeepInstanceMap = true;
    sSpaceMgr->OnPlayerEnter(&p, dropped);
    p.setSpace(dropped);
    sSpaceMgr->OnPlayerLeave(&p, dropped);
    EXPECT_EQ(sSpaceMgr->GetSpace(droppedId), nullptr);
    EXPECT_EQ(p.getSpace(), nullptr);
    sSpaceMgr->OnPlayerEnter(&p, kept);
    sSpaceMgr->OnPlayerLeave(&p, kept);
    EXPECT_EQ(sSpaceMgr->GetSpace(keptId), kept);
    EXPECT_EQ(sSpaceMgr->GetSpace(0), nullptr);
    EXPECT_EQ(sSpaceMgr->GetSpace(10000000), nullptr);
    dropTerrain(t);
}

// With 300,000 slots the ids from 1001 are handed out in rising order (those never used first), a freed one
// when the scan reaches it; with no free slot the table grows.
TEST(SpaceMgr, InstanceIdsAreReusedOnceTheTableIsFull) {
    loadSettings("");
    // The id first: it grows the table, and the two sides of one comparison may be evaluated in either order.
    const uint32_t appended = sSpaceMgr->_newSpaceId(true);
    EXPECT_EQ(appended, sSpaceMgr->GetSpaces().size() - 1) << "below 300,000: appended";
    while (sSpaceMgr->GetSpaces().size() < SPACE_TABLE_REUSE_AT) sSpaceMgr->_newSpaceId(true);
    uint32_t line = 0;
    Space* first = sSpaceMgr->_newSpace(9001, line, 0, true, 10);
    EXPECT_EQ(first->m_spaceId, 1001u);
    EXPECT_EQ(line, 1001u);
    Space* second = sSpaceMgr->_newSpace(9001, line, 0, true, 10);
    EXPECT_EQ(second->m_spaceId, 1002u);
    sSpaceMgr->DelScene(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(sSpaceMgr->_newSpaceId(true), 1003u) << "the scan goes on after its cursor";
}
