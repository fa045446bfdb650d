#include <gtest/gtest.h>

#include <memory>

#include "KeystoneFixture.h"
#include "SceneAway.h"
#include "net/Packet.h"

using namespace keystone_test;

namespace {

// A player's place: its space, the target of its move and the space it moves from (none: nullptr), whether
// keystone keeps its hand-over.
struct Case {
    const char* what;
    Space* space;
    Space* target;
    Space* before;
    bool kept;
    time_t away;
    bool resolved;
};

}  // namespace

// Whose client may be told its session ended once scene server 3 is gone: only a player whose state lives on
// it alone, and only once it has been away the grace. A move's state (kept by keystone for a target, or
// handed on) is never taken as resolved, whichever side is gone.
TEST(SceneAway, OnlyAStateOnTheGoneSceneServerAloneIsResolvedAfterTheGrace) {
    loadSettings("");
    TerrainSocket* gone = addTerrain(3, {{1001, 100}});
    TerrainSocket* other = addTerrain(4, {{1002, 100}});
    Space* onGone = sSpaceMgr->CreateSpace(1001, 0, false, 3);
    Space* onGone2 = sSpaceMgr->CreateSpace(1001, 0, true, 3);
    Space* onOther = sSpaceMgr->CreateSpace(1002, 0, false, 4);
    ASSERT_TRUE(onGone != nullptr && onGone2 != nullptr && onOther != nullptr);
    const time_t grace = SceneAway::GONE_GRACE_SECONDS;
    const Case cases[] = {
        {"placed there, just gone", onGone, nullptr, nullptr, false, 0, false},
        {"placed there, not yet the grace", onGone, nullptr, nullptr, false, grace - 1, false},
        {"placed there, the grace passed", onGone, nullptr, nullptr, false, grace, true},
        {"placed on a scene server still linked", onOther, nullptr, nullptr, false, grace, false},
        {"not placed (the row is its state)", nullptr, nullptr, nullptr, false, grace, false},
        {"moving to it, the state kept by keystone", onOther, onGone, nullptr, true, grace, false},
        {"moving from it, the state kept by keystone", onGone, onOther, nullptr, true, grace, false},
        {"moving within it", onGone, onGone2, onGone, false, grace, false},
        {"moving from it, its leave unanswered", onGone, onOther, nullptr, false, grace, false},
    };
    Packet* handOver = new Packet(0, 0, 4);
    handOver->writeInt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player p(7, (7ull << 32) | 1, nullptr);
        p.setSpace(c.space);
        if (c.target != nullptr)
            p.setEnterSpaceId(c.target->m_spaceId, c.target->m_mapId, c.target->m_terrainId);
        if (c.before != nullptr) p.setBeforeSpaceId(c.before->m_spaceId);
        if (c.kept) p.keepHandOver(handOver);
        EXPECT_EQ(SceneAway::stateResolved(p, 3, 1000, 1000 + c.away), c.resolved);
        p.setSpace(nullptr);
        p.setEnterSpaceId(0, 0, 0);
    }
    handOver->decRef();
    dropTerrain(gone);
    dropTerrain(other);
}
