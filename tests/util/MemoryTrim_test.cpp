// The idle trim runs only on ticks without work, once per period.
#include "util/MemoryTrim.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(MemoryTrimTest, OnlyTicksWithoutWorkTrimAndAtMostOncePerPeriod) {
    const uint64_t P = MemoryTrim::PERIOD_US;
    struct Tick {
        uint64_t nowUS;
        uint32_t handled;
        int64_t leftMs;
        bool trims;
    };
    const Tick ticks[] = {
        {P, 12, 5, false},          // busy: however long since the last trim
        {P + 1, 0, 0, false},       // nothing handled, but no wait left
        {P + 2, 0, 5, true},        // the first idle tick
        {P + 3, 0, 5, false},       // within the period
        {2 * P + 1, 1, 9, false},   // busy again
        {2 * P + 2, 0, 9, true},    // idle after the period
        {3 * P + 2, 40, 1, false},  // a busy program waits for its next idle tick
        {9 * P, 0, 1, true},
    };
    MemoryTrim trim;
    for (const Tick& t : ticks) EXPECT_EQ(t.trims, trim.due(t.nowUS, t.handled, t.leftMs)) << t.nowUS;
}
