#include "util/SpreadCount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// More threads than slots, so some share one; exchanges run while they add, and every addition must land in
// exactly one exchange or in what is left at the end.
TEST(SpreadCount, ExchangesWhileThreadsAddLoseAndRepeatNothing) {
    SpreadCount<int64_t> count;
    const int threads = 40, adds = 20000;
    std::atomic<bool> done{false};
    int64_t taken = 0;
    std::thread taker([&] {
        while (!done.load()) taken += count.exchangeZero();
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; ++t)
        adders.emplace_back([&count, t] {
            for (int i = 0; i < adds; ++i) count.add(t % 3 + 1);
        });
    for (std::thread& a : adders) a.join();
    done = true;
    taker.join();
    int64_t expected = 0;
    for (int t = 0; t < threads; ++t) expected += int64_t{adds} * (t % 3 + 1);
    EXPECT_EQ(expected, taken + count.load());
    EXPECT_EQ(count.load(), count.exchangeZero());
    EXPECT_EQ(0, count.load());
}

}  // namespace
