#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "KeystoneFixture.h"
#include "SceneCopies.h"

using namespace keystone_test;

namespace {

// Keystone.StateKeepSeconds when the settings do not name it.
const time_t KEEP = 600;

// One word about a copy of a case's account, `at` seconds after the case's start.
struct Step {
    char what;  // 'N' a report names it, 'G' a login gives up what is past the keep, 'L' a login goes on to
                // load the row, 'S' the scene server says it is saved, 'R' the scene server starts anew
    uint16_t terrain;
    time_t at;
};

}  // namespace

// The keep counts from a copy's first word: a report sent again (a link that comes and goes, a save request
// of the stop) does not move it, and one given up is not taken again from a report of the same state.
TEST(SceneCopies, TheKeepOfACopyRunsFromItsFirstWord) {
    loadSettings("");
    struct Case {
        const char* name;
        std::vector<Step> steps;
        time_t checkAt;
        bool held;
        unsigned lost;
    };
    const std::vector<Case> cases = {
        {"named again: held within the first keep", {{'N', 3, 0}, {'N', 3, 500}}, KEEP - 1, true, 0},
        {"named again: free once the first keep is over", {{'N', 3, 0}, {'N', 3, 500}}, KEEP, false, 0},
        {"given up, named again: not taken", {{'N', 3, 0}, {'G', 0, KEEP}, {'N', 3, KEEP + 100}}, KEEP + 100,
         false, 1},
        {"given up, saved, named again: a new copy",
         {{'N', 3, 0}, {'G', 0, KEEP}, {'S', 3, KEEP + 50}, {'N', 3, KEEP + 100}}, KEEP + 100, true, 1},
        {"given up, started anew, named again: a new copy",
         {{'N', 5, 0}, {'G', 0, KEEP}, {'R', 5, KEEP + 50}, {'N', 5, KEEP + 100}}, KEEP + 100, true, 1},
        {"given up, the row loaded, named again: a new copy",
         {{'N', 4, 0}, {'G', 0, KEEP}, {'L', 0, KEEP}, {'N', 4, KEEP + 50}}, KEEP + 50, true, 1},
        {"given up on one scene server, named by another",
         {{'N', 3, 0}, {'G', 0, KEEP}, {'N', 4, KEEP + 100}}, KEEP + 100, true, 1},
        {"held within the keep: nothing lost", {{'N', 3, 0}, {'G', 0, KEEP - 1}}, KEEP - 1, true, 0},
    };
    uint64_t gpid = (7ull << 32) | 9000;
    time_t start = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case its own account, far from the others in time.
        ++gpid;
        start += 10 * KEEP;
        const unsigned lostBefore = sSceneCopies.statesLost();
        for (const Step& s : c.steps) {
            const time_t now = start + s.at;
            switch (s.what) {
                case 'N':
                    sSceneCopies.noteHeld(gpid, s.terrain, now);
                    break;
                case 'L':
                    sSceneCopies.noteLoaded(gpid);
                    break;
                case 'G':
                    sSceneCopies.giveUpExpired(gpid, now);
                    break;
                case 'S':
                    sSceneCopies.noteSaved(gpid, s.terrain);
                    break;
                case 'R':
                    sSceneCopies.noteRestarted(s.terrain, {}, now);
                    sSceneCopies.noteAnyReport(s.terrain);
                    break;
            }
        }
        EXPECT_EQ(sSceneCopies.holdsLogin(gpid, start + c.checkAt), c.held);
        EXPECT_EQ(sSceneCopies.statesLost() - lostBefore, c.lost);
        // Cleared for the next case.
        for (uint16_t t : {3, 4, 5}) sSceneCopies.noteSaved(gpid, t);
    }
}

// A copy given up past its keep lost a state: the stop that follows is no clean one, though the marker goes
// (nothing is left to wait for).
TEST(SceneCopies, AStopAfterACopyWasGivenUpIsNoCleanOne) {
    loadSettings("");
    char folder[] = "/tmp/keystone-copies-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string marker = std::string(folder) + "/keystone-7.running";
    const time_t now = time(nullptr);
    ASSERT_TRUE(sSceneCopies.start(marker, "", now - 2 * KEEP, 10, 75));
    ASSERT_EQ(access(marker.c_str(), F_OK), 0);
    const uint64_t gpid = (7ull << 32) | 8001;
    sSceneCopies.noteHeld(gpid, 3, now - KEEP - 1);
    sSceneCopies.noteHeld(gpid, 3, now - 10);  // sent again: the keep still counts from the first
    sSceneCopies.stopStep(now);
    sSceneCopies.giveUpExpired(gpid, now);
    EXPECT_FALSE(sSceneCopies.savesPending(now)) << "a copy given up is not waited for";
    EXPECT_FALSE(sSceneCopies.finish(now));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing is left to wait for: the marker goes";
    rmdir(folder);
}
