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
