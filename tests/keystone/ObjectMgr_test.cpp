#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "KeystoneFixture.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "net/Packet.h"

using namespace keystone_test;

TEST(ObjectMgr, NickKeysAndHash) {
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(7, "hero"), "7.hero");
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(1, std::string(2000, 'x')).size(), 1021u);
    EXPECT_EQ(ObjectMgr::hashString(""), 0u);
    EXPECT_EQ(ObjectMgr::hashString("a"), 97u);
    EXPECT_EQ(ObjectMgr::hashString("ab"), 97u * 131 + 98);
    EXPECT_EQ(ObjectMgr::hashString("\xff"), 0x7FFFFFFFu) << "bytes count as signed: -1 & 0x7FFFFFFF";
}

TEST(ObjectMgr, NickChangesKeepOneOwnerPerAreaNick) {
    loadSettings("");
    Player* a = new Player(1, (1ull << 32) | 1, nullptr);
    Player* b = new Player(1, (1ull << 32) | 2, nullptr);
    Player* c = new Player(2, (2ull << 32) | 3, nullptr);
    for (Player* p : {a, b, c}) sObjectMgr->AddPlayer(p);
    EXPECT_TRUE(a->setNickName("zed"));
    EXPECT_FALSE(b->setNickName("zed")) << "taken in area 1";
    EXPECT_EQ(b->getNickName(), "");
    EXPECT_TRUE(c->setNickName("zed")) << "free in area 2";
    EXPECT_TRUE(a->setNickName("ann"));
    EXPECT_EQ(sObjectMgr->GetPlayerByNickName(1, "ann"), a);
    EXPECT_EQ(sObjectMgr->GetPlayerByNickName(1, "zed"), nullptr);
    EXPECT_FALSE(a->setNickName("")) << "an empty nick is refused";
    sObjectMgr->OnAppExit();
    EXPECT_EQ(sObjectMgr->GetPlayerAmount(), 0u);
    EXPECT_EQ(sObjectMgr->GetPlayerByNickName(2, "zed"), nullptr);
}

// EachCheckNum 2 and five players with character keys: three passes visit them all (2 + 2 + 1), the third
// starting over; a disconnected player is stamped when its pass reaches it.
TEST(ObjectMgr, SweepVisitsAtMostEachCheckNumPlayersPerPass) {
    loadSettings("KeepAliveSetting = { EachCheckNum = 2 }\n");
    std::vector<Player*> players;
    for (uint32_t i = 1; i <= 5; ++i) {
        Player* p = new Player(7, (7ull << 32) | i, nullptr);
        sObjectMgr->AddPlayer(p);
        sObjectMgr->SetCidNickToPlayer(p, (7ull << 32) | (100 + i), nullptr);
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(0);
        players.push_back(p);
    }
    auto stamped = [&] {
        int n = 0;
        for (Player* p : players) n += p->getLogoutTime() != 0 ? 1 : 0;
        return n;
    };
    sObjectMgr->checkPlayers();
    EXPECT_EQ(stamped(), 2);
    sObjectMgr->checkPlayers();
    EXPECT_EQ(stamped(), 4);
    sObjectMgr->checkPlayers();
    EXPECT_EQ(stamped(), 5);
    // Not in a space and not moving: kicked at the next look once the time-out (60 s) has passed.
    for (Player* p : players) p->setLogoutTime(1);
    for (int i = 0; i < 6; ++i) sObjectMgr->checkPlayers();
    EXPECT_EQ(sObjectMgr->GetPlayerAmount(), 0u);
}

// A login that comes while the player's logout is under way is kept until the logout ends. One still kept
// when its limit passes (the logout neither ended nor fell back) goes to the scripts to be refused, once:
// it is not kept again for another round.
TEST(ObjectMgr, LoginKeptPastItsLimitIsNotKeptAgain) {
    loadSettings("");
    const uint64_t gpid = (7ull << 32) | 41;
    Player* p = new Player(7, gpid, nullptr);
    sObjectMgr->AddPlayer(p);
    sObjectMgr->SetCidNickToPlayer(p, gpid, nullptr);
    const time_t now = time(nullptr);
    p->setPlayerStatus(STATUS_LOGOUT_ING);
    p->setLogoutTime(now);

    Packet* login = new Packet(1, 0, 8);
    login->setLuaOpCode(64);  // a client message for a client without a player: a login
    login->setUid(gpid);
    sProxyPacketHandle->handleClientPacket(nullptr, login);
    EXPECT_TRUE(sObjectMgr->isLoginHeld(gpid));
    sObjectMgr->checkPlayers(now + 30);
    EXPECT_TRUE(sObjectMgr->isLoginHeld(gpid)) << "within its limit the login waits for the logout";
    p->setPlayerStatus(STATUS_LOGOUT_ING);
    p->setLogoutTime(now + 200);
    sObjectMgr->checkPlayers(now + 200);
    EXPECT_FALSE(sObjectMgr->isLoginHeld(gpid)) << "past its limit the login is not kept again";
    login->decRef();
    sObjectMgr->OnAppExit();
}

// Removals are remembered for the leave that may follow them, but a flood of logins and leaves cannot grow
// the memory past its bound (nor can a clock set back, which keeps every entry young): the oldest gives way.
TEST(ObjectMgr, RemovalsRememberedAreBounded) {
    loadSettings("");
    const uint64_t n = ObjectMgr::REMOVED_KEEP_MAX + 1;
    for (uint64_t i = 1; i <= n; ++i) {
        Player* p = new Player(9, (9ull << 32) | i, nullptr);
        sObjectMgr->AddPlayer(p);
        p->setPlayerStatus(STATUS_LOGOUT_END);
        sObjectMgr->PlayerRemove(p);
    }
    const time_t now = time(nullptr);
    EXPECT_FALSE(sObjectMgr->wasRemovedLately((9ull << 32) | 1, now));
    EXPECT_TRUE(sObjectMgr->wasRemovedLately((9ull << 32) | 2, now));
    EXPECT_TRUE(sObjectMgr->wasRemovedLately((9ull << 32) | n, now));
    sObjectMgr->OnAppExit();
}

// A resume that waits for a move ends when keystone forces its client out (a move stuck past the keep, a
// failed entry): the client's next login may resume the player again instead of being refused as
// "reconnecting".
TEST(ObjectMgr, AResumeWaitingForAMoveEndsWhenItsClientIsForcedOut) {
    loadSettings("");
    Player* p = new Player(7, (7ull << 32) | 7501, nullptr);
    sObjectMgr->AddPlayer(p);
    p->setEnterSpaceId(5, 1002, 4);
    ASSERT_TRUE(p->isTeleporting());
    p->setPlayerStatus(STATUS_DISCONNECT_ING);
    ASSERT_TRUE(p->reConnect("10.0.0.9", 2001));
    EXPECT_TRUE(p->isReconnecting());
    EXPECT_EQ(p->getPlayerStatus(), STATUS_ONLINE);
    p->setPlayerStatus(STATUS_DISCONNECT_ING);
    EXPECT_FALSE(p->isReconnecting());
    sObjectMgr->OnAppExit();
}
