#include "CommanderGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const uint64_t T0 = 1000000;

TEST(CommanderGuardTest, WaitsDoubleAfterTheFreeFailuresUpToTheCap) {
    CommanderGuard g;
    const std::string ip = "10.0.0.9";
    uint64_t now = T0;
    for (uint32_t i = 1; i < CommanderGuard::FREE_FAILURES; ++i) {
        EXPECT_EQ(g.checkAt(ip, now), now);
        EXPECT_EQ(g.failed(ip, now), 0u);
    }
    uint64_t expected = CommanderGuard::FIRST_DELAY_MS;
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(g.checkAt(ip, now), now);
        EXPECT_EQ(g.failed(ip, now), expected) << "failure " << i;
        // Nothing from the address is checked before its slot, on any connection.
        EXPECT_EQ(g.checkAt(ip, now + 1), now + expected);
        now += expected;
        expected = std::min(expected * 2, CommanderGuard::MAX_DELAY_MS);
    }
    EXPECT_EQ(expected, CommanderGuard::MAX_DELAY_MS);
    // Other addresses are not slowed.
    EXPECT_EQ(g.checkAt("10.0.0.10", now), now);
}

TEST(CommanderGuardTest, RightTokenOrQuietPeriodForgetsTheAddress) {
    CommanderGuard g;
    for (int i = 0; i < 5; ++i) g.failed("a", T0);
    for (int i = 0; i < 5; ++i) g.failed("b", T0);
    EXPECT_GT(g.checkAt("a", T0), T0);
    g.succeeded("a");
    EXPECT_EQ(g.checkAt("a", T0), T0);
    EXPECT_EQ(g.failed("a", T0), 0u);
    // A failure after the quiet period counts as the first one.
    const uint64_t later = T0 + CommanderGuard::QUIET_MS;
    EXPECT_EQ(g.checkAt("b", later), later);
    EXPECT_EQ(g.failed("b", later), 0u);
    g.forgetQuiet(later + CommanderGuard::QUIET_MS);
    EXPECT_EQ(g.size(), 0u);
}

TEST(CommanderGuardTest, WaitingRegistrationsAreBoundedPerAddressInCountAndBytes) {
    CommanderGuard g;
    const size_t quarter = CommanderGuard::MAX_WAITING_BYTES / CommanderGuard::MAX_WAITING;
    struct Step {
        const char* ip;
        size_t bytes;
        bool admitted;
    } steps[] = {
        // One registration always waits, whatever its token's length.
        {"big", CommanderGuard::MAX_WAITING_BYTES * 2, true},
        {"big", 1, false},
        // Past the first, the bytes kept by one address are bounded...
        {"bytes", CommanderGuard::MAX_WAITING_BYTES - 10, true},
        {"bytes", 11, false},
        {"bytes", 10, true},
        // ... and so is the count.
        {"count", quarter, true},
        {"count", quarter, true},
        {"count", quarter, true},
        {"count", quarter, true},
        {"count", 1, false},
    };
    for (const Step& s : steps) EXPECT_EQ(g.addWaiting(s.ip, s.bytes), s.admitted) << s.ip << " " << s.bytes;
    EXPECT_EQ(g.waiting("count"), CommanderGuard::MAX_WAITING);
    // Another address waits on its own; a served registration makes room again.
    EXPECT_TRUE(g.addWaiting("other", quarter));
    g.removeWaiting("count", quarter);
    EXPECT_TRUE(g.addWaiting("count", quarter));
    EXPECT_FALSE(g.addWaiting("count", quarter));
    for (uint32_t i = 0; i < CommanderGuard::MAX_WAITING; ++i) g.removeWaiting("count", quarter);
    EXPECT_EQ(g.waiting("count"), 0u);
    g.removeWaiting("count", quarter);  // nothing left to remove: no underflow
    EXPECT_TRUE(g.addWaiting("count", CommanderGuard::MAX_WAITING_BYTES));
}

TEST(CommanderGuardTest, AddressTableIsBounded) {
    CommanderGuard g;
    for (uint32_t i = 0; i < CommanderGuard::FREE_FAILURES; ++i) g.failed("first", T0);
    const uint64_t now = T0 + 1;
    EXPECT_GT(g.checkAt("first", now), now);
    for (size_t i = 0; i < CommanderGuard::MAX_ADDRESSES; ++i) g.failed("ip" + std::to_string(i), now);
    EXPECT_EQ(g.size(), CommanderGuard::MAX_ADDRESSES);
    // The address quiet longest went first.
    EXPECT_EQ(g.checkAt("first", now), now);
}

}  // namespace
