// Per-address token buckets of the client port: a bucket forgotten while idle must not come back fuller than
// its rate would have made it.
#include <gtest/gtest.h>

#include <cstdint>

#include "AddressBound.h"

namespace {

int passing(AddressBuckets& b, uint64_t nowMs, double burst, double perSecond) {
    int n = 0;
    while (n < 100000 && b.allow("192.0.2.7", nowMs, burst, perSecond)) ++n;
    return n;
}

}  // namespace

TEST(AddressBucketsTest, AnIdleBucketRefillsAtItsRateOnly) {
    struct Case {
        double burst, perSecond;
        uint64_t idleMs;
        int afterIdle;  // requests that pass after the idle time
    };
    const Case cases[] = {
        {20, 5, 61000, 20},     // full again long before the idle time
        {500, 1, 61000, 61},    // a slow refill: only what 61 seconds give back
        {500, 1, 600000, 500},  // full again at last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.burst);
        AddressBuckets b;
        const uint64_t start = 1000000;
        EXPECT_EQ(static_cast<int>(c.burst), passing(b, start, c.burst, c.perSecond));
        EXPECT_EQ(0, passing(b, start + 1, c.burst, c.perSecond));
        EXPECT_EQ(c.afterIdle, passing(b, start + c.idleMs, c.burst, c.perSecond));
    }
}
