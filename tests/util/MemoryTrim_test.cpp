// The idle trim runs only on ticks without work, once per period, unless it is overdue.
#include "util/MemoryTrim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

namespace {

struct Tick {
    uint64_t nowUS;
    uint32_t handled;
    int64_t leftMs;
    bool trims;
};

void expectTrims(std::initializer_list<Tick> ticks) {
    MemoryTrim trim;
    for (const Tick& t : ticks) EXPECT_EQ(t.trims, trim.due(t.nowUS, t.handled, t.leftMs)) << t.nowUS;
}

}  // namespace

TEST(MemoryTrimTest, OnlyTicksWithoutWorkTrimAndAtMostOncePerPeriod) {
    const uint64_t P = MemoryTrim::PERIOD_US;
    expectTrims({
        {P, 12, 5, false},          // busy: however long since the last trim
        {P + 1, 0, 0, false},       // nothing handled, but no wait left
        {P + 2, 0, 5, true},        // the first idle tick
        {P + 3, 0, 5, false},       // within the period
        {2 * P + 1, 1, 9, false},   // busy again
        {2 * P + 2, 0, 9, true},    // idle after the period
        {3 * P + 2, 40, 1, false},  // a busy program waits for its next idle tick
        {9 * P, 0, 1, true},
    });
}

// Players still in play after a burst give every tick some work: the trim, overdue, takes a tick with time
// left.
TEST(MemoryTrimTest, ABusyProgramStillTrimsOnceOverdue) {
    const uint64_t P = MemoryTrim::PERIOD_US, O = MemoryTrim::OVERDUE_US;
    expectTrims({
        {P, 0, 5, true},               // the last idle tick
        {2 * P + O - 1, 3, 5, false},  // busy, not overdue yet
        {2 * P + O, 3, 0, false},      // overdue, but the tick has no time left
        {2 * P + O + 1, 3, 5, true},   // overdue, with time left
        {3 * P + O + 1, 3, 5, false},  // the next period started there
        {3 * P + 2 * O + 1, 2, 5, true},
    });
}
