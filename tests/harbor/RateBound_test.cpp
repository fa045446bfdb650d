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

// Packets sent at a legal rate but read together after the reading stood still are forgiven; the stall's
// allowance does not outlast the catch-up, so it never becomes a burst of its own, and it covers only what
// was waiting to be read when the reading went on (a client that sent nothing meanwhile gains nothing).
TEST(RateBoundTest, StalledReadingForgivesWhatArrivedMeanwhile) {
    const uint32_t pps = 100, bps = 100000;
    const uint64_t sent = 450 * 100;  // what the client sent during the stall, waiting to be read
    struct Case {
        const char* what;
        uint64_t stallUs;       // forgiven before the catch-up (0: none)
        uint64_t waitingBytes;  // waiting to be read when the stall was forgiven
        uint64_t readLateUs;    // catch-up read this long after the stall was forgiven
        int passing;            // of the 5 s of packets the client sent
    };
    const Case cases[] = {
        {"not forgiven: two seconds of burst, then cut", 0, sent, 0, 200},
        {"forgiven: everything", 5 * SECOND, sent, 0, 500},
        {"forgiven, read within the grace", 5 * SECOND, sent, SECOND / 2, 500},
        {"forgiven long ago: the burst only", 5 * SECOND, sent, 2 * SECOND, 200},
        {"forgiven, but only 100 packets were waiting", 5 * SECOND, 100 * 100, 0, 300},
        {"forgiven, but nothing was waiting: the burst only", 5 * SECOND, 0, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RateBound b;
        uint64_t now = 0;
        // A steady sender at 90 packets/s, its burst nearly full.
        for (int i = 0; i < 900; ++i, now += SECOND / 90) ASSERT_TRUE(b.take(100, now, pps, bps));
        // The reading stood still for 5 s while the client went on at 90/s (450 packets) and some more.
        now += 5 * SECOND;
        if (c.stallUs != 0) b.forgive(c.stallUs, c.waitingBytes, now, pps, bps);
        now += c.readLateUs;
        int passed = 0;
        while (passed < 500 && b.take(100, now, pps, bps)) ++passed;
        EXPECT_EQ(c.passing, passed);
    }
}

// An account cut lately is remembered for a while; a bound emptied for it passes only what the rate refills.
TEST(RateBoundTest, AccountsCutLatelyStartWithoutABurst) {
    RateCuts cuts;
    cuts.note(7, SECOND);
    EXPECT_TRUE(cuts.recent(7, 2 * SECOND));
    EXPECT_FALSE(cuts.recent(8, 2 * SECOND));
    EXPECT_FALSE(cuts.recent(7, SECOND + RateCuts::MEMORY_US));
    EXPECT_FALSE(cuts.recent(7, 2 * SECOND));  // forgotten once its time passed

    RateBound b;
    b.take(10, SECOND, 10, 100000);  // unregistered rates first
    b.withoutBurst(SECOND, 100, 1000000);
    EXPECT_EQ(0, burst(b, 10, SECOND, 100, 1000000));
    EXPECT_EQ(50, burst(b, 10, SECOND + SECOND / 2, 100, 1000000));
}

// The memory of cuts stays bounded without refusing new cuts: at its bound the oldest cut gives way to the
// newest (a crowd of throwaway accounts must not switch it off), expired cuts leave as new ones come, and an
// account cut over and over holds one place.
TEST(RateBoundTest, CutMemoryKeepsTheNewestCutsWithinItsBound) {
    const uint64_t n = RateCuts::MAX_KEPT;
    RateCuts full;
    for (uint64_t k = 1; k <= n; ++k) full.note(k, SECOND);
    full.note(n + 1, SECOND + 1);
    EXPECT_TRUE(full.recent(n + 1, 2 * SECOND));
    EXPECT_FALSE(full.recent(1, 2 * SECOND));
    EXPECT_TRUE(full.recent(2, 2 * SECOND));
    EXPECT_EQ(n, full.kept());

    RateCuts expiring;
    for (uint64_t k = 1; k <= 1000; ++k) expiring.note(k, SECOND);
    expiring.note(5000, SECOND + RateCuts::MEMORY_US);
    EXPECT_EQ(1u, expiring.kept());
    EXPECT_TRUE(expiring.recent(5000, SECOND + RateCuts::MEMORY_US));

    RateCuts again;
    again.note(1, SECOND);  // an older cut in front keeps the repeated one's older entries from expiring
    for (uint64_t i = 0; i < 3 * n; ++i) again.note(7, SECOND + i);
    EXPECT_EQ(2u, again.kept());
    const uint64_t last = SECOND + 3 * n - 1;
    EXPECT_TRUE(again.recent(7, last + RateCuts::MEMORY_US - 1));
    EXPECT_FALSE(again.recent(7, last + RateCuts::MEMORY_US));
}
