// What one client connection may send: packet and byte allowances with a burst of two seconds.
#include <gtest/gtest.h>

#include <cstdint>

#include "RateBound.h"

namespace {

const uint64_t SECOND = 1000000;

// How many packets of `bytes` pass back to back at one instant from a fresh bound.
int burst(RateBound& b, uint64_t bytes, uint64_t now, uint32_t pps, uint32_t bps) {
    int n = 0;
    while (n < 1000000 && b.take(bytes, now, pps, bps)) ++n;
    return n;
}

}  // namespace

TEST(RateBoundTest, BurstThenTheRateOfWhicheverAllowanceIsShort) {
    struct Case {
        uint64_t bytes;
        uint32_t pps, bps;
        int burst;            // packets at once from a fresh bound
        int afterHalfSecond;  // packets more after half a second
    };
    const Case cases[] = {
        {10, 100, 1000000, 200, 50},    // the packet rate binds
        {1000, 1000, 100000, 200, 50},  // the byte rate binds
        {100000, 1000, 10000, 1, 0},    // larger than the whole allowance: passes once it is full
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        RateBound b;
        EXPECT_EQ(c.burst, burst(b, c.bytes, 5 * SECOND, c.pps, c.bps));
        EXPECT_EQ(c.afterHalfSecond, burst(b, c.bytes, 5 * SECOND + SECOND / 2, c.pps, c.bps));
    }
}

TEST(RateBoundTest, SteadySenderWithinTheRateNeverRunsShortAndIdleTimeIsCappedAtTheBurst) {
    RateBound b;
    uint64_t now = 0;
    for (int i = 0; i < 10000; ++i, now += SECOND / 90) ASSERT_TRUE(b.take(100, now, 100, 100000)) << i;
    // A long pause refills no more than two seconds' worth.
    now += 3600 * SECOND;
    EXPECT_EQ(200, burst(b, 1, now, 100, 100000));
    // A clock that goes back refills nothing and takes nothing away.
    EXPECT_FALSE(b.take(1, now - SECOND, 100, 100000));
    EXPECT_TRUE(b.take(1, now + SECOND / 50, 100, 100000));
}

TEST(RateBoundTest, AdmittedClientGetsTheLargerBurstAtOnce) {
    RateBound b;
    EXPECT_EQ(20, burst(b, 10, SECOND, 10, 100000));
    // Admitted: the logged-in rates apply, with their whole extra burst.
    EXPECT_EQ(180, burst(b, 10, SECOND, 100, 1000000));
    // Smaller rates again take nothing away beyond the smaller cap.
    EXPECT_EQ(0, burst(b, 10, SECOND, 10, 100000));
    EXPECT_EQ(5, burst(b, 10, SECOND + SECOND / 2, 10, 100000));
}
