/*
 * Checks Snapshot<T>. get() returns a reference to the current copy, publish() stores a new copy
 * only when the value differs, and a reference taken earlier stays readable after later publishes.
 * The second test runs three readers against 200 publishes and counts every vector whose size or
 * ends disagree.
 */
#include "util/Snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Snapshot, ReferencesOutlivePublishesAndEqualValuesAreNotStored) {
    Snapshot<std::set<int>> s;
    EXPECT_TRUE(s.get().empty());

    s.publish({1, 2});
    const std::set<int>& first = s.get();
    s.publish({1, 2});
    EXPECT_EQ(&s.get(), &first);  // nothing changed: no new copy

    s.publish({3});
    EXPECT_EQ(s.get(), std::set<int>{3});
    EXPECT_EQ(first, (std::set<int>{1, 2}));  // the old copy still reads
}

TEST(Snapshot, ReadersNeverSeeAHalfBuiltValue) {
    Snapshot<std::vector<int>> s(std::vector<int>(100, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::vector<int>& v = s.get();
                // Every published vector is uniform, so a front that differs from the back means a
                // reader saw parts of two values.
                if (v.size() != 100 || v.front() != v.back()) ++torn;
            }
        });
    }
    for (int i = 1; i <= 200; ++i) s.publish(std::vector<int>(100, i));
    stop = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(s.get().front(), 200);
}

}  // namespace
