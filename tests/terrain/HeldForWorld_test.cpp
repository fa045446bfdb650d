// What keystone sends before the script world: held in order with the keystone that sent it, handed on in
// that order with a gone keystone's messages told apart, the states its entries carry named, and bounded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "HeldForWorld.h"
#include "OpCodeList.h"
#include "net/Packet.h"

namespace {

// B2M_CHARACTER_LOGIN of gcid (account gcid + 1000): a first login, or a move's entry with its state.
Packet* entry(uint64_t gcid, bool isLogin) {
    Packet* p = new Packet(0, B2M_CHARACTER_LOGIN, 64);
    p->setUid(gcid);
    p->writeUInt64(gcid);
    p->writeUInt64(gcid + 1000);
    p->writeString("nick");
    p->writeBool(isLogin);
    p->writeInt(5);
    p->writeString("abcd");
    return p;
}

// B2M_LOGOUT given up; `playsOn`: the character plays on elsewhere (its state went back).
Packet* givenUp(uint64_t gcid, bool playsOn) {
    Packet* p = new Packet(0, B2M_LOGOUT, 4);
    p->setUid(gcid);
    p->writeBool(false);
    p->writeBool(true);
    if (playsOn) p->writeBool(true);
    return p;
}

// Holds `p` from keystone `identity` and lets the test's reference go.
bool hold(HeldForWorld& held, Packet* p, uint64_t identity) {
    const bool ok = held.hold(p, identity);
    p->decRef();
    return ok;
}

std::vector<std::pair<uint64_t, bool>> carriedOf(const HeldForWorld& held, uint64_t current) {
    std::vector<std::pair<uint64_t, bool>> out;
    for (const HeldForWorld::Carried& c : held.carried(current)) {
        EXPECT_EQ(c.gpid, c.gcid + 1000);
        out.emplace_back(c.gcid, c.gone);
    }
    return out;
}

}  // namespace

TEST(HeldForWorldTest, MessagesGoOnInOrderAndAGoneKeystonesAreToldApart) {
    HeldForWorld held;
    std::vector<uint64_t> uids;
    for (uint64_t gcid : {1, 2, 3}) ASSERT_TRUE(hold(held, entry(gcid, false), 7));
    for (uint64_t gcid : {4, 5}) ASSERT_TRUE(hold(held, entry(gcid, true), 8));
    EXPECT_EQ(held.countGone(8), 3u);
    std::vector<std::string> seen;
    held.drain(
        8, [&seen](Packet* p, bool gone) { seen.push_back(std::to_string(p->getUid()) + (gone ? " gone" : "")); },
        [&seen]() { seen.push_back("gone handled"); });
    EXPECT_EQ(seen, (std::vector<std::string>{"1 gone", "2 gone", "3 gone", "gone handled", "4", "5"}));
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.bytes(), 0u);

    // None of a gone keystone: nothing to log out for one.
    ASSERT_TRUE(hold(held, entry(6, true), 8));
    seen.clear();
    held.drain(8, [&seen](Packet* p, bool gone) { seen.push_back(std::to_string(p->getUid()) + (gone ? " gone" : "")); },
               [&seen]() { seen.push_back("gone handled"); });
    EXPECT_EQ(seen, std::vector<std::string>{"6"});
}

TEST(HeldForWorldTest, TheStatesHeldEntriesCarryAreNamed) {
    struct Case {
        const char* what;
        std::vector<std::pair<Packet*, uint64_t>> messages;  // with the identity of their keystone
        std::vector<std::pair<uint64_t, bool>> carried;     // (gcid, gone): keystone 2 is the one of now, its states first
    };
    const std::vector<Case> cases = {
        {"a move's entry carries its state", {{entry(1, false), 2}}, {{1, false}}},
        {"a first login's state is its row", {{entry(1, true), 2}}, {}},
        {"a gone keystone's move", {{entry(1, false), 1}, {entry(2, true), 1}}, {{1, true}}},
        {"a move that went back plays on elsewhere", {{entry(1, false), 1}, {givenUp(1, true), 1}}, {}},
        {"given up without playing on: the copy saves it", {{entry(1, false), 1}, {givenUp(1, false), 1}},
         {{1, true}}},
        {"a later first login of the character", {{entry(1, false), 2}, {entry(1, true), 2}}, {}},
        {"the same character from both keystones counts apart",
         {{entry(1, false), 1}, {entry(1, true), 2}, {entry(3, false), 2}},
         {{3, false}, {1, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldForWorld held;
        for (const auto& m : c.messages) ASSERT_TRUE(hold(held, m.first, m.second));
        EXPECT_EQ(carriedOf(held, 2), c.carried);
    }
}

TEST(HeldForWorldTest, WhatIsHeldIsBoundedInBytes) {
    HeldForWorld held;
    Packet* probe = entry(1, false);
    const size_t one = probe->contentSize();
    probe->decRef();
    held.setMaxBytes(2 * one + one / 2);
    EXPECT_TRUE(hold(held, entry(1, false), 2));
    EXPECT_TRUE(hold(held, entry(2, false), 2));
    EXPECT_EQ(held.bytes(), 2 * one);
    // Past the bound: not held, and what was held stays as it was.
    Packet* third = entry(3, false);
    EXPECT_FALSE(held.hold(third, 2));
    EXPECT_EQ(third->getRefCounts(), 1u);
    third->decRef();
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(carriedOf(held, 2), (std::vector<std::pair<uint64_t, bool>>{{1, false}, {2, false}}));
    held.clear();
    EXPECT_EQ(held.bytes(), 0u);
}
