/*
 * Tests COUNTER_STAT, a named counter with increment, decrement, current and maximum figures. A
 * locked counter shared by eight threads must keep exact totals. Each accessor function returns
 * one shared counter with a fixed name and locking choice. OnAnalystTimer writes one fixed-width
 * line to the statistics log, then zeroes the period's increment and decrement counts while
 * keeping the current and maximum values. StatLogFixture supplies the temporary log that the lines
 * are read back from.
 */
#include "analyst/CounterStat.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "StatLogFixture.h"

namespace {

TEST(CounterStat, LockedCounterTakesIncrementsFromManyThreads) {
    COUNTER_STAT counter("PACKET_STAT", true);
    constexpr int kThreads = 8, kIncs = 20000, kDecs = 15000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < kIncs; ++i) counter.Incre();
            for (int i = 0; i < kDecs; ++i) counter.Decre();
        });
    }
    for (std::thread& th : threads) th.join();
    // With 8 threads of 20000 increments and 15000 decrements, the figures must be 160000, 120000
    // and a current of 40000; any lost update would break them.
    EXPECT_EQ(counter.i64Inc, int64_t{kThreads} * kIncs);
    EXPECT_EQ(counter.i64Dec, int64_t{kThreads} * kDecs);
    EXPECT_EQ(counter.i64CountCurrent, int64_t{kThreads} * (kIncs - kDecs));
    // The floor holds because each thread finishes its 20000 increments before its first
    // decrement, and no thread drops below zero. The ceiling is all 160000 increments.
    EXPECT_GE(counter.i64CountMax, int64_t{kIncs});
    EXPECT_LE(counter.i64CountMax, int64_t{kThreads} * kIncs);
}

TEST(CounterStat, AccessorsNameAndLocking) {
    struct Case {
        COUNTER_STAT* counter;
        const char* name;
        bool locked;
    };
    const Case cases[] = {
        {GetAoiObjStat(), "AOI_OBJ_STAT", true},          {GetSceneObjStat(), "SCENE_OBJ_STAT", true},
        {GetSpaceObjStat(), "SPACE_OBJ_STAT", true},      {GetPacketStat(), "PACKET_STAT", true},
        {GetPlayerCount(), "PLAYER_STAT", false},         {GetPlayerObjStat(), "PLAYER_OBJ_STAT", false},
        {GetClockCountStat(), "CLOCK_COUNT_STAT", false}, {GetAoiSceneStat(), "AOI_SCENE_COUNT_STAT", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.counter->strName, c.name);
        EXPECT_EQ(c.counter->bLockNeeded, c.locked) << c.name;
    }
    // Two calls return the same pointer, so the accessor hands out one shared counter.
    EXPECT_EQ(GetPacketStat(), GetPacketStat());
    EXPECT_EQ(COUNTER_STAT(nullptr, false).strName, "");
}

using CounterStatDump = StatLogFixture;

TEST_F(CounterStatDump, LineThenPeriodReset) {
    struct Case {
        const char* name;
        int incs, decs;
        const char* line;
    };
    const Case cases[] = {
        {"PACKET_STAT", 3, 1,
         "******[PACKET_STAT                     ] StatCount:Max:3       Current:2       Inc:3       Dec:1   "
         "   ------"},
        // Below zero: the current value goes negative, the maximum stays.
        {"PLAYER_STAT", 1, 4,
         "******[PLAYER_STAT                     ] StatCount:Max:1       Current:-3      Inc:1       Dec:4   "
         "   ------"},
        {"CLOCK_COUNT_STAT", 0, 0,
         "******[CLOCK_COUNT_STAT                ] StatCount:Max:0       Current:0       Inc:0       Dec:0   "
         "   ------"},
    };
    for (const Case& c : cases) {
        COUNTER_STAT counter(c.name, true);
        for (int i = 0; i < c.incs; ++i) counter.Incre();
        for (int i = 0; i < c.decs; ++i) counter.Decre();
        counter.OnAnalystTimer();
        EXPECT_EQ(statTexts().back(), c.line);
        EXPECT_EQ(counter.i64Inc, 0);
        EXPECT_EQ(counter.i64Dec, 0);
        // After the dump Inc and Dec restart at 0, while Current keeps incs minus decs, e.g. 3 - 1
        // = 2 for PACKET_STAT.
        EXPECT_EQ(counter.i64CountCurrent, c.incs - c.decs);
        EXPECT_EQ(counter.i64CountMax, c.incs);  // every increment came first
    }
}

}  // namespace
