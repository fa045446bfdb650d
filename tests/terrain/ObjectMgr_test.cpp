// The player registry: character keys are unique, nickname keys follow "%u.%s" per area, renames move the
// key, removal takes out only the entries that name the player.
#include <gtest/gtest.h>

#include <string>

#include "ObjectMgr.h"
#include "Player.h"

namespace {

class ObjectMgrTest : public ::testing::Test {
protected:
    void TearDown() override { ObjectMgr::getInstance().OnAppExit(); }

    Player* add(uint32_t aid, uint32_t cid, const std::string& nick) {
        Player* p = new Player(aid, 1000 + cid, (static_cast<uint64_t>(aid) << 32) | cid, nullptr);
        EXPECT_TRUE(ObjectMgr::getInstance().AddPlayer(p));
        if (!nick.empty()) EXPECT_TRUE(p->setNickName(nick));
        return p;
    }
};

TEST_F(ObjectMgrTest, NicknameKeysAndHash) {
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(3, "Ann"), "3.Ann");
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(3, ""), "3.");
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(4294967295u, "x"), "4294967295.x");
    EXPECT_EQ(ObjectMgr::make_key_aid_nick(1, std::string(2000, 'a')).size(), 1022u);
    hashString h;
    EXPECT_EQ(h(""), 0u);
    EXPECT_EQ(h("a"), 97u);
    EXPECT_EQ(h("ab"), 97u * 131 + 98);
    // Bytes count as signed and the sum wraps in 32 bits; bit 31 is always clear.
    EXPECT_EQ(h("\xff"), static_cast<size_t>(0xFFFFFFFFu & 0x7FFFFFFFu));
    EXPECT_EQ(h(std::string(40, 'z')) & 0x80000000u, 0u);
}

TEST_F(ObjectMgrTest, CharacterKeyEnteredOnceOnly) {
    ObjectMgr& mgr = ObjectMgr::getInstance();
    Player* first = add(3, 1, "Ann");
    Player* again = new Player(3, 2000, first->getCharacterId(), nullptr);
    EXPECT_FALSE(mgr.AddPlayer(again));
    delete again;
    EXPECT_EQ(mgr.GetPlayerByCharacterId(first->getCharacterId()), first);
    EXPECT_EQ(mgr.GetAllPlayers().size(), 1u);
}

TEST_F(ObjectMgrTest, RenamesAndRemovals) {
    ObjectMgr& mgr = ObjectMgr::getInstance();
    Player* ann = add(3, 1, "Ann");
    Player* other = add(4, 2, "Ann");  // the same nick in another area is another key
    Player* bob = add(3, 3, "");

    struct Case {
        Player* player;
        const char* nick;
        bool ok;
    } cases[] = {
        {bob, "Ann", false},  // taken in area 3
        {bob, "", false},     // empty
        {ann, "Ann", false},  // unchanged
        {ann, "Amy", true},   // frees 3.Ann
        {bob, "Ann", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nick);
        EXPECT_EQ(c.player->setNickName(c.nick), c.ok);
    }
    EXPECT_EQ(mgr.GetPlayerByNickName(3, "Amy"), ann);
    EXPECT_EQ(mgr.GetPlayerByNickName(3, "Ann"), bob);
    EXPECT_EQ(mgr.GetPlayerByNickName(4, "Ann"), other);

    mgr.RemovePlayer(ann);
    EXPECT_EQ(mgr.GetPlayerByNickName(3, "Amy"), nullptr);
    EXPECT_EQ(mgr.GetPlayerByNickName(3, "Ann"), bob);
    EXPECT_EQ(mgr.GetAllPlayers().size(), 2u);
}

}  // namespace
