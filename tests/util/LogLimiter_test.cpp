#include "util/LogLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(LogLimiter, WindowCapAndTheSuppressedCount) {
    LogLimiter limiter("unit");
    uint64_t report = 0;
    // 3 lines per 1000 ms: the first three of a window pass, the rest are counted.
    struct Step {
        uint64_t nowMs;
        bool allowed;
        uint64_t report;  // count handed back for a window that has passed
    } steps[] = {
        {0, true, 0},    {10, true, 0},   {20, true, 0},    {30, false, 0},
        {999, false, 0}, {1000, true, 2},  // new window: the two suppressed lines are reported once
        {1001, true, 0}, {1002, true, 0}, {1003, false, 0}, {5000, true, 1},  // a long pause: one window, not
                                                                              // one per passed second
    };
    for (const Step& s : steps) {
        EXPECT_EQ(limiter.allowAt(s.nowMs, 3, 1000, report), s.allowed) << s.nowMs;
        EXPECT_EQ(report, s.report) << s.nowMs;
    }
    // A cap of 0 writes none of the lines and counts them all.
    EXPECT_FALSE(limiter.allowAt(9000, 0, 1000, report));
    EXPECT_FALSE(limiter.allowAt(9001, 0, 1000, report));
    EXPECT_EQ(limiter.takeDue(9500, 1000), 0u);  // the window still runs
    EXPECT_EQ(limiter.takeDue(10000, 1000), 2u);
    EXPECT_EQ(limiter.takeDue(10001, 1000), 0u);  // taken once
}

TEST(LogLimiter, ThreadsShareTheCapOfAKind) {
    LogLimiter limiter("threads");
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            uint64_t report = 0;
            for (int i = 0; i < 1000; ++i)
                if (limiter.allowAt(100, 50, 1000, report)) ++allowed;
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(allowed.load(), 50);
    EXPECT_EQ(limiter.takeDue(1100, 1000), 8000u - 50u);
}

TEST(LogLimiter, SetsBoundTheirKindsAndShareTheRest) {
    const uint32_t savedLines = LogLimiter::limitLines(), savedSeconds = LogLimiter::limitSeconds();
    LogLimiter::setLimits(2, 60);
    LogLimiterSet set("unit: ", 2);
    int written = 0;
    for (int i = 0; i < 10; ++i)
        for (const char* key : {"a", "b", "c", "d"}) written += set.allow(key) ? 1 : 0;
    // "a" and "b" have two lines each; "c" and "d" share the two of the other kinds.
    EXPECT_EQ(written, 6);
    LogLimiter::setLimits(savedLines, 0);
    EXPECT_EQ(LogLimiter::limitSeconds(), 1u);  // a window is at least a second
    LogLimiter::setLimits(savedLines, savedSeconds);
}

TEST(LogLimiter, TheSuppressedCountKeepsTheLevelOfItsLinesUpToWarn) {
    // A count of INFO lines that a healthy run writes must not read as a warning, nor one of the APP and STAT
    // lines every login and leave writes; a count of errors is a warning, not an error of its own.
    struct Case {
        LOG_LEVEL lines;
        LOG_LEVEL report;
    } cases[] = {{DEBUG, DEBUG}, {INFO, INFO}, {WARN, WARN}, {ERRO, WARN},
                 {CRIT, WARN},   {APP, APP},   {STAT, APP}};
    for (const Case& c : cases) EXPECT_EQ(LogLimiter("unit", c.lines).reportLevel(), c.report) << c.lines;
    EXPECT_EQ(LogLimiter("unit").reportLevel(), WARN);
    // The line macros give their own level.
    EXPECT_EQ(SL_LIMIT_LEVEL_(SL_INFO), INFO);
    EXPECT_EQ(SL_LIMIT_LEVEL_(SL_ERRO), ERRO);
    EXPECT_EQ(SL_LIMIT_LEVEL_(SL_CRITICAL), CRIT);
}
