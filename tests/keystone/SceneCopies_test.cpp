#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "KeystoneFixture.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "OpCodeList.h"
#include "SceneAway.h"
#include "SceneCopies.h"
#include "net/Packet.h"

using namespace keystone_test;

namespace {

// Keystone.StateKeepSeconds when the settings do not name it.
const time_t KEEP = 600;

// The character of a case's account whose copy the case follows.
const uint64_t GCID = (7ull << 32) | 1;

// One word about a copy of a case's account, `at` seconds after the case's start.
struct Step {
    char what;  // 'N' a report names it, 'G' a login gives up what is past the keep, 'L' a login goes on to
                // load the row, 'S' the scene server says it is saved, 'R' the scene server starts anew
    uint16_t terrain;
    time_t at;
};

// Hands `p` to keystone's scene-server handle as if `s` sent it.
void send(TerrainSocket* s, Packet* p) {
    sTerrainPacketHandle->handlePacket(s, p);
    p->decRef();
}

// M2B_HELD_COPIES naming `kept` characters of gpid; `stop`: the orderly stop's last word, which names the
// `saved` ones too.
void heldCopies(TerrainSocket* s, uint64_t gpid, const std::vector<uint64_t>& kept, bool stop,
                const std::vector<uint64_t>& saved = {}) {
    Packet* p = new Packet(0, M2B_HELD_COPIES, 64);
    p->writeUInt(static_cast<uint32_t>(kept.size()));
    for (uint64_t gcid : kept) {
        p->writeUInt64(gcid);
        p->writeUInt64(gpid);
    }
    p->writeBool(true);   // kept
    p->writeBool(false);  // not crashed
    if (stop) {
        p->writeBool(true);
        p->writeUInt(static_cast<uint32_t>(saved.size()));
        for (uint64_t gcid : saved) {
            p->writeUInt64(gcid);
            p->writeUInt64(gpid);
        }
    }
    send(s, p);
}

}  // namespace

// The keep counts from a copy's first word: a report sent again (a link that comes and goes, a save request
// of the stop) does not move it, and one given up is not taken again from a report of the same state.
TEST(SceneCopies, TheKeepOfACopyRunsFromItsFirstWord) {
    loadSettings("");
    sSceneCopies.reset();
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
                    sSceneCopies.noteHeld(gpid, GCID, s.terrain, now);
                    break;
                case 'L':
                    sSceneCopies.noteLoaded(gpid);
                    break;
                case 'G':
                    sSceneCopies.giveUpExpired(gpid, now);
                    break;
                case 'S':
                    sSceneCopies.noteSaved(gpid, GCID, s.terrain);
                    break;
                case 'R':
                    sSceneCopies.noteRestarted(s.terrain, {}, now);
                    sSceneCopies.noteAnyReport(s.terrain);
                    sSceneCopies.noteLastEnd(s.terrain, SceneCopies::ENDED_IN_ORDER);
                    break;
            }
        }
        EXPECT_EQ(sSceneCopies.holdsLogin(gpid, start + c.checkAt), c.held);
        EXPECT_EQ(sSceneCopies.statesLost() - lostBefore, c.lost);
        // Cleared for the next case.
        for (uint16_t t : {3, 4, 5}) sSceneCopies.noteSaved(gpid, GCID, t);
    }
}

// A copy given up past its keep lost a state: the stop that follows is no clean one, though the marker goes
// (nothing is left to wait for).
TEST(SceneCopies, AStopAfterACopyWasGivenUpIsNoCleanOne) {
    loadSettings("");
    sSceneCopies.reset();
    char folder[] = "/tmp/keystone-copies-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string marker = std::string(folder) + "/keystone-7.running";
    const time_t now = time(nullptr);
    ASSERT_TRUE(sSceneCopies.start(marker, "", now - 2 * KEEP, 10, 75));
    ASSERT_EQ(access(marker.c_str(), F_OK), 0);
    const uint64_t gpid = (7ull << 32) | 8001;
    sSceneCopies.noteHeld(gpid, GCID, 3, now - KEEP - 1);
    sSceneCopies.noteHeld(gpid, GCID, 3, now - 10);  // sent again: the keep still counts from the first
    sSceneCopies.stopStep(now);
    sSceneCopies.giveUpExpired(gpid, now);
    EXPECT_FALSE(sSceneCopies.savesPending(now)) << "a copy given up is not waited for";
    EXPECT_FALSE(sSceneCopies.finish(now));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing is left to wait for: the marker goes";
    rmdir(folder);
}

// A copy on a scene server that starts anew went with its last process; the first report of the new one says
// how that process ended. An orderly stop saved it, or kept it in its file (the report names it again, and it
// holds until its save); only a process that did not stop in order, or one that does not say, lost it. A
// report that never comes leaves it unknown until a login would load the row past the report wait.
TEST(SceneCopies, ACopyOnAProcessGoneIsLostOnlyWhenItsNextProcessSaysSo) {
    loadSettings("");
    const time_t wait = 10;
    struct Case {
        const char* name;
        char report;  // 'O' in order, 'C' crashed, 'U' unsaid, '-' none
        bool named;   // the report names it as kept
        bool heldAfter;
        unsigned lost;
    };
    const std::vector<Case> cases = {
        {"stopped in order, saved", 'O', false, false, 0},
        {"stopped in order, kept", 'O', true, true, 0},
        {"crashed", 'C', false, false, 1},
        {"not saying how it ended", 'U', false, false, 1},
        {"no report within the wait", '-', false, false, 1},
    };
    const uint64_t gpid = (7ull << 32) | 7001;
    const time_t start = 2000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        sSceneCopies.noteRegistered(3, 1, true);
        sSceneCopies.noteHeld(gpid, GCID, 3, start);
        sSceneCopies.noteRestarted(3, {}, start + 5);
        EXPECT_EQ(sSceneCopies.statesLost(), 0u) << "nothing is known lost at the registration";
        EXPECT_TRUE(sSceneCopies.holdsLogin(gpid, start + 5)) << "its login waits for the first report";
        if (c.report != '-') {
            if (c.named) sSceneCopies.noteHeld(gpid, GCID, 3, start + 6);
            sSceneCopies.noteAnyReport(3);
            sSceneCopies.noteLastEnd(3, c.report == 'O'   ? SceneCopies::ENDED_IN_ORDER
                                        : c.report == 'C' ? SceneCopies::ENDED_CRASHED
                                                          : SceneCopies::ENDED_UNSAID);
        }
        const time_t later = start + 5 + wait;
        sSceneCopies.giveUpExpired(gpid, later);
        EXPECT_EQ(sSceneCopies.holdsLogin(gpid, later), c.heldAfter);
        EXPECT_EQ(sSceneCopies.statesLost(), c.lost);
        if (c.heldAfter) {
            sSceneCopies.noteSaved(gpid, GCID, 3);
            EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, later));
        }
    }
}

// A hand-over kept for a move whose target and space left both stayed away is lost at the exit, whether or
// not the run has a marker file: the exit code says so.
TEST(SceneCopies, AHandOverLeftAtTheExitIsLostWithoutAMarkerToo) {
    loadSettings("");
    sSceneCopies.reset();
    const uint64_t gpid = (7ull << 32) | 7101;
    Player* p = new Player(7, gpid, nullptr);
    sObjectMgr->AddPlayer(p);
    p->setEnterSpaceId(5, 1002, 4);
    Packet* data = new Packet(0, 0, 8);
    data->writeInt(1);
    p->keepHandOver(data);
    data->decRef();
    ASSERT_EQ(p->statePlace(), Player::STATE_KEPT);
    EXPECT_FALSE(sSceneCopies.finish(time(nullptr)));
    EXPECT_EQ(sSceneCopies.statesLost(), 1u);
    sObjectMgr->OnAppExit();
}

// Answers that end entries given up on a link end them in the order they went, one each: with an entry that
// carries no state ahead of one that carries a state to be saved there, the first refusal is the stateless
// entry's (nothing lost, the account's login still waits for the save); the second loses the state.
TEST(SceneCopies, ARefusalEndsItsOwnDeliveryFirstInFirstOut) {
    loadSettings("");
    sSceneCopies.reset();
    // Scene-server messages look at the gateway link first.
    static ProxySocketMgr* gateways = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
    (void)gateways;
    TerrainSocket* s = addTerrain(3, {{1001, 50}});
    const uint64_t gcid = (7ull << 32) | 7201, gpid = (7ull << 32) | 7202;
    const time_t now = time(nullptr);
    sSceneCopies.noteHeld(gpid, gcid, 3, now);
    sTerrainPacketHandle->countStaleEntry(s, gcid, 0);
    sTerrainPacketHandle->countStaleEntry(s, gcid, gpid);
    auto refuse = [&] {
        Packet* p = new Packet(0, M2B_CHARACTER_LOGIN_RSP, 1);
        p->setUid(gcid);
        p->writeBool(false);
        sTerrainPacketHandle->handlePacket(s, p);
        p->decRef();
    };
    refuse();
    EXPECT_EQ(sSceneCopies.statesLost(), 0u) << "the stateless entry was refused";
    EXPECT_TRUE(sSceneCopies.holdsLogin(gpid, now));
    refuse();
    EXPECT_EQ(sSceneCopies.statesLost(), 1u) << "the state sent to be saved was refused";
    EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, now));
    dropTerrain(s);
}

// A refusal of a state sent to be saved loses it only while a copy of it is waited for: one counted lost
// already (its session given up as lost, its copy past the keep, or no copy at all because its target was
// away at the give-up) is not counted a second time.
TEST(SceneCopies, ARefusalOfAStateCountedLostIsNoSecondLoss) {
    loadSettings("");
    static ProxySocketMgr* gateways = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
    (void)gateways;
    struct Case {
        const char* name;
        char copy;  // 'W' waited for, 'C' counted at the give-up, 'K' past the keep, '-' none
        unsigned lost;
    };
    const std::vector<Case> cases = {
        {"a copy waited for", 'W', 1},
        {"its session given up as lost", 'C', 0},
        {"its copy past the keep", 'K', 0},
        {"no copy: its target was away at the give-up", '-', 0},
    };
    const uint64_t gcid = (7ull << 32) | 7211, gpid = (7ull << 32) | 7212;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        TerrainSocket* s = addTerrain(3, {{1001, 50}});
        const time_t now = time(nullptr);
        if (c.copy != '-') sSceneCopies.noteHandedOn(gpid, gcid, 3, c.copy == 'K' ? now - KEEP : now);
        if (c.copy == 'C') sSceneCopies.noteCountedLost(gpid, gcid, 3);
        if (c.copy == 'K') sSceneCopies.giveUpExpired(gpid, now);
        const unsigned before = sSceneCopies.statesLost();
        sTerrainPacketHandle->countStaleEntry(s, gcid, gpid);
        Packet* p = new Packet(0, M2B_CHARACTER_LOGIN_RSP, 1);
        p->setUid(gcid);
        p->writeBool(false);
        sTerrainPacketHandle->handlePacket(s, p);
        p->decRef();
        EXPECT_EQ(sSceneCopies.statesLost() - before, c.lost);
        EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, now));
        dropTerrain(s);
    }
}

// A state keystone handed on to a scene server to be saved (a refused entry's, a given-up move's) stays with
// keystone until that scene server answers for it, and is handed to it again at each registration: no end of
// its process, in order or not, said or not, frees the account's login or counts the state lost. Only its
// stop report naming the state (saved, or kept and named again by the next process until saved), its save,
// its refusal (lost) or the keep (lost) end the hold; a word for another character of the account ends none.
TEST(SceneCopies, AStateHandedOnHoldsUntilItsSaverAnswersForIt) {
    loadSettings("");
    // Scene-server messages look at the gateway link first.
    static ProxySocketMgr* gateways = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
    (void)gateways;
    enum Outcome { HELD, SAVED, LOST };
    struct Case {
        const char* name;
        // In order, one a second: 's' the stop report names it saved, 'k' names it kept, 'n' does not name
        // it, 'a' names another character of the account saved; 'R' the scene server registers as a new
        // process (the state goes to it again); its first report 'N' names it kept, then says its last process
        // 'O' stopped in order, 'C' crashed, 'U' does not say (no such step: the report never comes); the
        // scene server's answer 'S' saved, 'X' refused, 'o' another character of the account saved.
        const char* steps;
        time_t loginAt;  // the login attempt, from the hand-on
        Outcome outcome;
    };
    const time_t later = 100;  // past the report wait, within the keep
    const std::vector<Case> cases = {
        {"stop names it saved, in order", "sRO", later, SAVED},
        {"stop names it kept, named again, in order", "kRNO", later, HELD},
        {"stop names it kept, named again, in order, saved", "kRNOS", later, SAVED},
        {"stop does not name it, in order", "nRO", later, HELD},
        {"stop does not name it, in order, saved", "nROS", later, SAVED},
        {"stop does not name it, in order, refused", "nROX", later, LOST},
        {"stop does not name it, in order, never answered", "nRO", KEEP, LOST},
        {"stop does not name it, saved before the restart", "nSRO", later, SAVED},
        {"stop names another character saved", "aRO", later, HELD},
        {"no stop report, in order", "RO", later, HELD},
        {"crashed", "RC", later, HELD},
        {"crashed, saved", "RCS", later, SAVED},
        {"not saying how it ended", "RU", later, HELD},
        {"no first report", "R", later, HELD},
        {"no first report, saved", "RS", later, SAVED},
        {"refused before any stop", "X", later, LOST},
        {"another character saved", "o", later, HELD},
        {"another character saved, then its own", "oS", later, SAVED},
        {"no word from the scene server", "", later, HELD},
    };
    const uint64_t gpid = (7ull << 32) | 7301, other = GCID + 1;
    const uint16_t saver = 3;
    const time_t start = 3000000;
    const auto stopReport = [&](TerrainSocket* s, const std::vector<uint64_t>& kept,
                                const std::vector<uint64_t>& saved) { heldCopies(s, gpid, kept, true, saved); };
    const auto copySaved = [&](TerrainSocket* s, uint64_t gcid) {
        Packet* p = new Packet(0, M2B_COPY_SAVED, 8);
        p->setUid(gcid);
        p->writeUInt64(gpid);
        send(s, p);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        TerrainSocket* s = addTerrain(saver, {{1001, 50}});
        sSceneCopies.noteRegistered(saver, 1, true);
        sSceneCopies.noteHandedOn(gpid, GCID, saver, start);
        // Its delivery went out on this link: a refusal there answers it.
        sTerrainPacketHandle->countStaleEntry(s, GCID, gpid);
        time_t now = start;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            ++now;
            switch (*step) {
                case 's':
                    stopReport(s, {}, {GCID});
                    break;
                case 'k':
                    stopReport(s, {GCID}, {});
                    break;
                case 'n':
                    stopReport(s, {}, {});
                    break;
                case 'a':
                    stopReport(s, {}, {other});
                    break;
                case 'R':
                    sSceneCopies.noteRestarted(saver, {}, now);
                    sSceneCopies.noteRegistered(saver, 2, true);
                    break;
                case 'N':
                    sSceneCopies.noteHeld(gpid, GCID, saver, now);
                    break;
                case 'O':
                case 'C':
                case 'U':
                    sSceneCopies.noteAnyReport(saver);
                    sSceneCopies.noteLastEnd(saver, *step == 'O'   ? SceneCopies::ENDED_IN_ORDER
                                                    : *step == 'C' ? SceneCopies::ENDED_CRASHED
                                                                   : SceneCopies::ENDED_UNSAID);
                    break;
                case 'S':
                    copySaved(s, GCID);
                    break;
                case 'o':
                    copySaved(s, other);
                    break;
                case 'X': {
                    Packet* p = new Packet(0, M2B_CHARACTER_LOGIN_RSP, 1);
                    p->setUid(GCID);
                    p->writeBool(false);
                    send(s, p);
                    break;
                }
            }
        }
        // The login gives up what is past the keep before it asks.
        const time_t login = start + c.loginAt;
        sSceneCopies.giveUpExpired(gpid, login);
        EXPECT_EQ(sSceneCopies.holdsLogin(gpid, login), c.outcome == HELD);
        EXPECT_EQ(sSceneCopies.statesLost(), c.outcome == LOST ? 1u : 0u);
        dropTerrain(s);
    }
    // A stop report naming another character saved ends no logout of this one as saved.
    sSceneCopies.reset();
    TerrainSocket* s = addTerrain(saver, {{1001, 50}});
    stopReport(s, {}, {other});
    EXPECT_TRUE(sSceneCopies.savedAtStop(other, saver));
    EXPECT_FALSE(sSceneCopies.savedAtStop(GCID, saver));
    dropTerrain(s);
}

// A session given up as lost (named and counted then) whose state still went to a linked scene server to be
// saved: however that copy ends, the loss is not counted again, and a save that comes after all is told apart.
TEST(SceneCopies, ASessionGivenUpAsLostIsCountedOnceHoweverItsCopyEnds) {
    loadSettings("");
    const time_t wait = 10;
    struct Case {
        const char* name;
        bool handedOn;
        char end;  // 'K' past the keep, 'C' its process crashed, 'S' saved after all
    };
    const std::vector<Case> cases = {
        {"held, past the keep", false, 'K'},       {"handed on, past the keep", true, 'K'},
        {"held, its process crashed", false, 'C'}, {"held, saved after all", false, 'S'},
        {"handed on, saved after all", true, 'S'},
    };
    const uint64_t gpid = (7ull << 32) | 7401;
    const uint16_t saver = 3;
    const time_t start = 4000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        sSceneCopies.noteRegistered(saver, 1, true);
        // As ObjectMgr::giveUpPlayer does with GIVE_UP_LOST.
        sSceneCopies.noteStateLost();
        if (c.handedOn)
            sSceneCopies.noteHandedOn(gpid, GCID, saver, start);
        else
            sSceneCopies.noteHeld(gpid, GCID, saver, start);
        sSceneCopies.noteCountedLost(gpid, GCID, saver);
        EXPECT_FALSE(sSceneCopies.awaitsSave(gpid, GCID, saver)) << "a refusal of it is no second loss";
        EXPECT_TRUE(sSceneCopies.holdsLogin(gpid, start + 1)) << "the save may still come: logins wait";
        time_t login = start + 1;
        switch (c.end) {
            case 'K':
                login = start + KEEP;
                break;
            case 'C':
                sSceneCopies.noteRestarted(saver, {}, start + 2);
                sSceneCopies.noteAnyReport(saver);
                sSceneCopies.noteLastEnd(saver, SceneCopies::ENDED_CRASHED);
                login = start + 2 + wait;
                break;
            case 'S':
                EXPECT_TRUE(sSceneCopies.noteSaved(gpid, GCID, saver)) << "told apart from a plain save";
                break;
        }
        sSceneCopies.giveUpExpired(gpid, login);
        EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, login));
        EXPECT_EQ(sSceneCopies.statesLost(), 1u);
    }
    sSceneCopies.reset();
    sSceneCopies.noteHeld(gpid, GCID, saver, start);
    EXPECT_FALSE(sSceneCopies.noteSaved(gpid, GCID, saver)) << "a copy never named lost";
}

// A session given up as lost while the scene server holding its state was away (a host down past the state
// keep) is named and counted lost then. That scene server, back with its process or started anew after a stop
// that kept the state, names the copy: the same state, so no login waits for it again and it is not counted a
// second time; what that scene server names after that report is a new copy.
TEST(SceneCopies, ASessionLostWhileItsSceneServerWasAwayIsLostOnceWhenItComesBack) {
    loadSettings("");
    const uint16_t away = 9;
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "started anew, its stop kept the state" : "back with its process");
        sSceneCopies.reset();
        const uint64_t gpid = (7ull << 32) | 7501, gcid = (7ull << 32) | 7502;
        const time_t now = time(nullptr);
        Player* p = new Player(7, gpid, nullptr);
        sObjectMgr->AddPlayer(p);
        sObjectMgr->SetCidNickToPlayer(p, gcid, nullptr);
        // Its move's state waits here for a target that stays away, and its client left past the keep.
        p->setEnterSpaceId(5, 1002, away);
        Packet* data = new Packet(0, 0, 8);
        data->writeInt(1);
        p->keepHandOver(data);
        data->decRef();
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(1);
        p->setLogoutSince(now - KEEP);
        for (int i = 0; i < 3 && sObjectMgr->GetPlayerByPlayerId(gpid) != nullptr; ++i) sObjectMgr->checkPlayers(now);
        ASSERT_EQ(sObjectMgr->GetPlayerByPlayerId(gpid), nullptr) << "given up as lost";
        ASSERT_EQ(sSceneCopies.statesLost(), 1u);
        EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, now));
        // Back, it names the copy in its first report.
        const time_t back = now + 2 * KEEP;
        if (restarted) sSceneCopies.noteRestarted(away, {}, back);
        sSceneCopies.noteRegistered(away, 7, restarted);
        sSceneCopies.noteHeld(gpid, gcid, away, back);
        sSceneCopies.noteAnyReport(away);
        if (restarted) sSceneCopies.noteLastEnd(away, SceneCopies::ENDED_IN_ORDER);
        EXPECT_FALSE(sSceneCopies.holdsLogin(gpid, back + 1)) << "no second wait";
        sSceneCopies.giveUpExpired(gpid, back + KEEP);
        EXPECT_EQ(sSceneCopies.statesLost(), 1u) << "no second loss";
        // A later report names a new copy of the character there.
        sSceneCopies.noteHeld(gpid, gcid, away, back + KEEP + 1);
        EXPECT_TRUE(sSceneCopies.holdsLogin(gpid, back + KEEP + 2));
        sSceneCopies.noteSaved(gpid, gcid, away);
    }
    // Back without a report, the scene server runs a later session of the character, given up in turn: that
    // copy holds its login, though the earlier loss is still noted.
    for (const bool handedOn : {false, true}) {
        SCOPED_TRACE(handedOn ? "a later session's state handed on" : "a later session's copy");
        sSceneCopies.reset();
        const uint64_t gpid = (7ull << 32) | 7511, gcid = (7ull << 32) | 7512;
        const time_t now = 5000000;
        sSceneCopies.noteLostWhileAway(gpid, gcid, away, now);
        sSceneCopies.noteLoaded(gpid);
        if (handedOn)
            sSceneCopies.noteHandedOn(gpid, gcid, away, now + 10);
        else
            sSceneCopies.noteGivenUpHeld(gpid, gcid, away, now + 10);
        EXPECT_TRUE(sSceneCopies.holdsLogin(gpid, now + 11));
        EXPECT_TRUE(sSceneCopies.awaitsSave(gpid, gcid, away));
    }
    sSceneCopies.reset();
}

// An earlier session lost while its scene server was away leaves a note there. A later session of the character
// needs an entry there; once it went, a state of it that server's orderly stop keeps (vault away) holds the
// account's logins, whatever the note said. Without a later entry, what a report names is the state lost once
// already: no login waits for it and it is not counted again (the same process back still holds it while its
// save after the given-up logout waits for vault, and its stop keeps it).
TEST(SceneCopies, AnEarlierLossNeverHidesALaterKeptState) {
    loadSettings("");
    static ProxySocketMgr* gateways = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
    (void)gateways;
    struct Case {
        const char* name;
        bool lostBefore;  // an earlier session was given up as lost while the scene server was away
        char back;        // 'S' it registers again as the same process, 'N' as a new process
        bool entry;       // then a later session's entry goes there
        bool stop;        // the report is the orderly stop's last word (else a new process's first report)
        bool held;
    };
    const Case cases[] = {
        {"no earlier loss, the stop keeps it", false, 'S', true, true, true},
        {"an earlier loss, a later session entered, the stop keeps it", true, 'S', true, true, true},
        {"an earlier loss, no later entry, the stop keeps the old state", true, 'S', false, true, false},
        {"an earlier loss, a new process's first report names it", true, 'N', false, false, false},
        {"an earlier loss, a new process, a later session entered, its stop keeps it", true, 'N', true, true, true},
    };
    const uint64_t gpid = (7ull << 32) | 7601, gcid = (7ull << 32) | 7602;
    const uint16_t away = 9;
    const time_t now = time(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        if (c.lostBefore) sSceneCopies.noteLostWhileAway(gpid, gcid, away, now - 100);
        TerrainSocket* s = addTerrain(away, {{1001, 50}});
        Space* space = sSpaceMgr->CreateSpace(1001, 0, false, away);
        ASSERT_NE(space, nullptr);
        if (c.back == 'N') {
            sSceneCopies.noteRestarted(away, {}, now - 50);
            sSceneCopies.noteRegistered(away, 7, true);
            if (c.entry) heldCopies(s, gpid, {}, false);  // its first report names nothing
        } else {
            sSceneCopies.noteRegistered(away, 7, false);
        }
        if (c.entry) {
            // A move within that scene server sends the entry alone.
            Player p(7, gpid, nullptr);
            p.initCharacterId(gcid);
            p.setEnterSpaceId(space->m_spaceId, space->m_mapId, away);
            EXPECT_TRUE(p._EnterMap(true, false, nullptr, 0));
            p.setEnterSpaceId(0, 0, 0);
        }
        heldCopies(s, gpid, {gcid}, c.stop);
        EXPECT_EQ(sSceneCopies.holdsLogin(gpid, now), c.held);
        sSceneCopies.giveUpExpired(gpid, now + KEEP);
        EXPECT_EQ(sSceneCopies.statesLost(), c.held ? 1u : 0u)
            << "a later state unconfirmed past the keep is lost; the earlier loss was counted where it was noted";
        sSpaceMgr->DelScene(space);
        dropTerrain(s);
    }
    sSceneCopies.reset();
}

// A stop waits for a copy on a scene server whose link may only have dropped; one away past the grace of a
// dropped link ended or is cut off, and its copy is not waited for, but the marker stays (it may be unsaved).
// A state keystone handed on to it lives in this process too, and is waited for however long it is away.
TEST(SceneCopies, AStopDoesNotWaitForACopyOnASceneServerGonePastTheGrace) {
    loadSettings("");
    struct Case {
        const char* name;
        time_t awayFor;  // since its link closed; 0: never linked to this run
        bool handedOn;
        bool waits;
    };
    const time_t grace = SceneAway::GONE_GRACE_SECONDS;
    const Case cases[] = {
        {"link dropped just now", 1, false, true},
        {"gone past the grace", grace, false, false},
        {"never linked", 0, false, false},
        {"handed on, gone past the grace", grace + 60, true, true},
    };
    const uint64_t gpid = (7ull << 32) | 7401;
    const uint16_t terrain = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sSceneCopies.reset();
        char folder[] = "/tmp/keystone-copies-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string marker = std::string(folder) + "/keystone-7.running";
        const time_t now = time(nullptr);
        ASSERT_TRUE(sSceneCopies.start(marker, "", now - 100, 10, 75));
        if (c.handedOn)
            sSceneCopies.noteHandedOn(gpid, GCID, terrain, now - 10);
        else
            sSceneCopies.noteHeld(gpid, GCID, terrain, now - 10);
        if (c.awayFor != 0) sSceneAway.noteGone(terrain, now - c.awayFor);
        sSceneCopies.stopStep(now);
        EXPECT_EQ(sSceneCopies.savesPending(now), c.waits);
        EXPECT_FALSE(sSceneCopies.finish(now));
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "a copy may be unsaved: the marker stays";
        sSceneAway.noteBack(terrain);
        remove(marker.c_str());
        rmdir(folder);
    }
    sSceneCopies.reset();
}
