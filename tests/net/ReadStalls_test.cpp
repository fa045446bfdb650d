// The stall meter of the reading side: what goes past the wait's time-out by more than its slack.
#include "net/ReadStalls.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(ReadStallsTest, CountsOnlyGapsWellPastTheTimeOut) {
    const uint64_t MS = 1000, TIMEOUT = 50 * MS;
    struct Return {
        uint64_t atUs;
        uint64_t stall;  // found at this return
    };
    const Return returns[] = {
        {1000 * MS, 0},                                // starts the meter
        {1001 * MS, 0},                                // events at once
        {1051 * MS, 0},                                // an idle wait to its time-out
        {1051 * MS + 550 * MS, 0},                     // late, within the slack
        {4000 * MS, 4000 * MS - 1601 * MS - TIMEOUT},  // stopped for about 2.3 s
        {3990 * MS, 0},                                // a clock going back finds nothing
        {4000 * MS, 0},
    };
    ReadStalls meter;
    uint64_t total = 0;
    for (const Return& r : returns) {
        EXPECT_EQ(r.stall, meter.noteWaitReturn(r.atUs, TIMEOUT)) << r.atUs;
        total += r.stall;
    }
    EXPECT_EQ(total, meter.totalUs());
}
