#include <gtest/gtest.h>

#include <memory>

#include "KeystoneFixture.h"
#include "SceneAway.h"
#include "net/Packet.h"

using namespace keystone_test;

namespace {

enum Where {
    NO_SPACE,
    ON_GONE,
    ON_OTHER,
    MOVE_KEPT_FOR_GONE,
    MOVE_KEPT_FROM_GONE,
    MOVE_WITHIN_GONE,
    MOVE_FROM_GONE
};

struct Case {
    const char* what;
    Where where;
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
        {"placed there, just gone", ON_GONE, 0, false},
        {"placed there, not yet the grace", ON_GONE, grace - 1, false},
        {"placed there, the grace passed", ON_GONE, grace, true},
        {"placed on a scene server still linked", ON_OTHER, grace, false},
        {"not placed (the row is its state)", NO_SPACE, grace, false},
        {"moving to it, the state kept by keystone", MOVE_KEPT_FOR_GONE, grace, false},
        {"moving from it, the state kept by keystone", MOVE_KEPT_FROM_GONE, grace, false},
        {"moving within it", MOVE_WITHIN_GONE, grace, false},
        {"moving from it, its leave unanswered", MOVE_FROM_GONE, grace, false},
    };
    Packet* handOver = new Packet(0, 0, 4);
    handOver->writeInt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Player p(7, (7ull << 32) | 1, nullptr);
        switch (c.where) {
            case NO_SPACE:
                break;
            case ON_GONE:
                p.setSpace(onGone);
                break;
            case ON_OTHER:
                p.setSpace(onOther);
                break;
            case MOVE_KEPT_FOR_GONE:
                p.setSpace(onOther);
                p.setEnterSpaceId(onGone->m_spaceId, 1001, 3);
                p.keepHandOver(handOver);
                break;
            case MOVE_KEPT_FROM_GONE:
                p.setSpace(onGone);
                p.setEnterSpaceId(onOther->m_spaceId, 1002, 4);
                p.keepHandOver(handOver);
                break;
            case MOVE_WITHIN_GONE:
                p.setSpace(onGone);
                p.setBeforeSpaceId(onGone->m_spaceId);
                p.setEnterSpaceId(onGone2->m_spaceId, 1001, 3);
                break;
            case MOVE_FROM_GONE:
                p.setSpace(onGone);
                p.setEnterSpaceId(onOther->m_spaceId, 1002, 4);
                break;
        }
        EXPECT_EQ(SceneAway::stateResolved(p, 3, 1000, 1000 + c.away), c.resolved);
        p.setSpace(nullptr);
        p.setEnterSpaceId(0, 0, 0);
    }
    handOver->decRef();
    dropTerrain(gone);
    dropTerrain(other);
}
