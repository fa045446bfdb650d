/*
 * Tests COUNTER_STAT_OPCODES_RANK, which counts received and sent messages per opcode key inside a
 * time window and dumps the most frequent keys. initOpcodesRank sets the rank count and window and
 * switches counting on or off. The add methods count only while g_bHarbor is set and now is inside
 * the window, and only for certain link names: sckP2C and sckP2C_7 count, sckP2M and sckP2 do not.
 * printOpcodesStatistic writes the top entries to the statistics log and to standard output. The
 * fixture sets g_bHarbor, clears it afterwards, and reads now from the wall clock.
 */
#include "analyst/OpcodesRank.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "StatLogFixture.h"

namespace {

class OpcodesRank : public StatLogFixture {
protected:
    void SetUp() override {
        StatLogFixture::SetUp();
        g_bHarbor = true;
        now = static_cast<int>(time(nullptr));
    }
    void TearDown() override {
        g_bHarbor = false;
        StatLogFixture::TearDown();
    }
    int now = 0;
};

TEST_F(OpcodesRank, CountsOnlyClientLinksInsideTheWindow) {
    COUNTER_STAT_OPCODES_RANK rank;
    rank.initOpcodesRank(5, now - 100, now + 100);
    ASSERT_TRUE(rank.m_needStatistic);

    struct Case {
        const char* name;
        int opcode, luaopcode, num;
    };
    // The key is the script opcode when it is nonzero, else the opcode. So 4097 collects 1 + 2
    // from the two counted links, making 3, and 12 gets 1; a num of 0 adds nothing.
    const Case cases[] = {
        {"sckP2C_7", 3, 4097, 1}, {"sckP2C", 3, 4097, 2},
        {"sckP2C", 12, 0, 1},  // script opcode 0: internal opcode
        {"sckP2M", 3, 4097, 1},   {"sckP2", 3, 4097, 1},
        {"sckP2C", 3, 4097, 0},  // other links, no count
    };
    for (const Case& c : cases) {
        rank.addRcvOpcodesNum(c.name, c.opcode, c.luaopcode, c.num);
        rank.addSendOpcodesNum(c.name, c.opcode, c.luaopcode, c.num);
    }
    const std::map<int, int64_t> expected = {{4097, 3}, {12, 1}};
    EXPECT_EQ(rank.m_opcodesRcvAndNum, expected);
    EXPECT_EQ(rank.m_opcodesSendAndNum, expected);

    // Same window, other rank count: only the count changes.
    rank.initOpcodesRank(2, now - 100, now + 100);
    EXPECT_EQ(rank.m_rankNum, 2);
    EXPECT_EQ(rank.m_opcodesRcvAndNum, expected);
    // A window already over stops counting and keeps the tables.
    rank.initOpcodesRank(5, now - 100, now - 50);
    EXPECT_FALSE(rank.m_needStatistic);
    EXPECT_EQ(rank.m_opcodesRcvAndNum, expected);
    rank.addRcvOpcodesNum("sckP2C", 3, 4097, 1);
    EXPECT_EQ(rank.m_opcodesRcvAndNum, expected);
}

TEST_F(OpcodesRank, WindowEdges) {
    struct Case {
        int begin, end;
        bool counted, stillOn;
    };
    // Windows are relative to now; a window opening 10 s ahead leaves the message uncounted, but
    // counting stays on.
    const Case cases[] = {
        {-100, 100, true, true},  // inside
        {10, 100, false, true},   // not begun
    };
    for (const Case& c : cases) {
        COUNTER_STAT_OPCODES_RANK rank;
        rank.initOpcodesRank(3, now + c.begin, now + c.end);
        ASSERT_TRUE(rank.m_needStatistic);
        rank.addRcvOpcodesNum("sckP2C", 1, 0, 1);
        EXPECT_EQ(rank.m_opcodesRcvAndNum.size(), c.counted ? 1u : 0u) << c.begin;
        EXPECT_EQ(rank.m_needStatistic, c.stillOn) << c.begin;
    }
    // The window ends while counting: the next message stops it.
    COUNTER_STAT_OPCODES_RANK rank;
    rank.initOpcodesRank(3, now - 10, now + 100);
    // An end equal to now is already over by the next message, which switches counting off without
    // adding.
    rank.m_et = now;
    rank.addSendOpcodesNum("sckP2C", 1, 0, 1);
    EXPECT_FALSE(rank.m_needStatistic);
    EXPECT_TRUE(rank.m_opcodesSendAndNum.empty());

    // Invalid windows switch counting off.
    for (int rankNum : {0, -1}) {
        rank.initOpcodesRank(rankNum, now - 10, now + 100);
        EXPECT_FALSE(rank.m_needStatistic);
    }
}

TEST_F(OpcodesRank, NothingWithoutTheGatewayFlag) {
    g_bHarbor = false;
    COUNTER_STAT_OPCODES_RANK rank;
    rank.initOpcodesRank(5, now - 100, now + 100);
    EXPECT_FALSE(rank.m_needStatistic);
    // Forcing these fields on shows that adding and printing check the gateway flag themselves,
    // not only initOpcodesRank.
    rank.m_needStatistic = true;
    rank.m_bt = now - 100;
    rank.m_et = now + 100;
    rank.addRcvOpcodesNum("sckP2C", 1, 0, 1);
    EXPECT_TRUE(rank.m_opcodesRcvAndNum.empty());
    rank.printOpcodesStatistic();
    EXPECT_TRUE(statTexts().empty());
}

TEST_F(OpcodesRank, DumpListsTheTopEntriesByCount) {
    COUNTER_STAT_OPCODES_RANK rank;
    rank.initOpcodesRank(2, now - 100, now + 100);
    // Received counts are 3002:9, 3001:5 and 3003:1, plus 3004:4 sent; with rank count 2 the
    // received list shows 9 then 5 and drops 3003.
    for (int i = 0; i < 5; ++i) rank.addRcvOpcodesNum("sckP2C", 0, 3001, 1);
    for (int i = 0; i < 9; ++i) rank.addRcvOpcodesNum("sckP2C", 0, 3002, 1);
    rank.addRcvOpcodesNum("sckP2C", 0, 3003, 1);
    rank.addSendOpcodesNum("sckP2C", 0, 3004, 4);

    testing::internal::CaptureStdout();
    rank.printOpcodesStatistic();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string start =
        "***************************Socket opcodes Dump Start********************************";
    const std::string end =
        "***************************Socket opcodes Dump End**********************************";
    // Log lines give each rank position and its count, but not the opcode; only standard output
    // also carries the opcode.
    const std::vector<std::string> expected = {
        start,
        "serv received:",
        "opcodes\xA3\xBA"
        "1():9",
        "opcodes\xA3\xBA"
        "2():5",
        "serv send:",
        "opcodes\xA3\xBA"
        "1():4",
        end,
    };
    EXPECT_EQ(statTexts(), expected);
    EXPECT_EQ(out, "ranknum:2 printOpcodesStatistic :1b:" + std::to_string(now - 100) +
                       "e:" + std::to_string(now + 100) +
                       "31\nopcodes\xA3\xBA"
                       "1 3002sss:9():9opcodes\xA3\xBA"
                       "2 3001sss:5():5temv2size:1\n"
                       "opcodes\xA3\xBA"
                       "1 3004():4");
    EXPECT_TRUE(rank.m_needStatistic);  // restored after the dump
    EXPECT_EQ(rank.m_opcodesRcvAndNum.size(), 3u);

    rank.initOpcodesRank(0, now - 100, now + 100);  // same window, rank count 0: headers only
    rank.printOpcodesStatistic();
    std::vector<std::string> texts = statTexts();
    const std::vector<std::string> second(texts.begin() + expected.size(), texts.end());
    // With rank count 0 no entries print, only the four header lines.
    EXPECT_EQ(second, (std::vector<std::string>{start, "serv received:", "serv send:", end}));
}

}  // namespace
