#include "thread/Cond.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
long elapsedMs(const timespec& a, const timespec& b) {
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_nsec - a.tv_nsec) / 1000000L;
}
}  // namespace

TEST(Cond, DeadlineCarriesIntoSeconds) {
    struct Case {
        timespec now;
        long ms;
        timespec want;
    } cases[] = {
        {{5, 999999000}, 999, {6, 998999000}},
        {{0, 0}, 1500, {1, 500000000}},
        {{7, 1}, 0, {7, 1}},
        {{7, 1}, -20, {7, 1}},
        {{1, 500000000}, 500, {2, 0}},
    };
    for (const Case& c : cases) {
        timespec t = Cond::deadlineAfter(c.now, c.ms);
        EXPECT_EQ(t.tv_sec, c.want.tv_sec) << c.ms;
        EXPECT_EQ(t.tv_nsec, c.want.tv_nsec) << c.ms;
        EXPECT_LT(t.tv_nsec, 1000000000L);
    }
}

TEST(Cond, TimesOutWithoutWaker) {
    Cond c;
    EXPECT_EQ(c.tryWait(0L), ETIMEDOUT);
    // A wake-up sent before the wait is lost: the waiter sleeps its full time.
    c.broadcast();
    c.cond_signal();
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(c.tryWait(50L), ETIMEDOUT);
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(elapsedMs(before, after), 49);
}

TEST(Cond, BroadcastWakesAWaiter) {
    Cond c;
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done) {
            c.broadcast();
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(c.tryWait(60000L), 0);
    done = true;
    waker.join();
}

TEST(Cond, WaitUnlessSeesAFlagSetBeforeTheWait) {
    Cond c;
    std::atomic<bool> flag{true};
    c.cond_signal();  // nobody waits: only the flag carries this wake-up
    EXPECT_EQ(c.tryWaitUnless([&] { return flag.load(); }, 60000L), 0);
}

// The waker sets the flag and signals right after the waiter's look found it clear. The look stands still
// until the waker is through (or, when the signal waits for the mutex, 300 ms); a signal that did not take
// the mutex would land before the wait and leave the waiter asleep until its deadline.
TEST(Cond, WaitUnlessKeepsAWakeUpThatComesJustAfterTheLook) {
    Cond c;
    std::atomic<bool> flag{false};
    std::atomic<bool> wakerDone{false};
    std::thread waker;
    auto look = [&] {
        const bool seen = flag.load();
        waker = std::thread([&] {
            flag.store(true);
            c.cond_signal();
            wakerDone.store(true);
        });
        for (int i = 0; i < 300 && !wakerDone.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return seen;
    };
    EXPECT_EQ(c.tryWaitUnless(look, 5000L), 0);
    waker.join();
    EXPECT_TRUE(wakerDone.load());
}
