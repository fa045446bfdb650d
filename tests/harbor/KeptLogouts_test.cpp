// Logouts kept while a keystone link is down: one per player, in order, per keystone, within the bound.
#include <gtest/gtest.h>

#include <vector>

#include "KeptLogouts.h"

namespace {

struct Step {
    uint32_t aid;
    KeptLogouts::Entry entry;
    KeptLogouts::Result result;
};

uint64_t key(uint32_t aid, uint32_t pid) { return (static_cast<uint64_t>(aid) << 32) | pid; }

}  // namespace

TEST(KeptLogoutsTest, KeepsFirstPerPlayerInOrderWithinTheBoundPerAid) {
    const size_t bound = 3;
    const Step steps[] = {
        {7, {key(7, 1), true, false}, KeptLogouts::KEPT},
        {7, {key(7, 2), false, true}, KeptLogouts::KEPT},
        // A later logout of a kept player (a role leave, then the disconnect) keeps the first one.
        {7, {key(7, 2), true, false}, KeptLogouts::ALREADY_KEPT},
        {7, {key(7, 3), false, false}, KeptLogouts::KEPT},
        // Full: a new player's logout is lost, a kept player's is still "already kept".
        {7, {key(7, 4), false, false}, KeptLogouts::DROPPED},
        {7, {key(7, 1), false, true}, KeptLogouts::ALREADY_KEPT},
        // Another keystone has a bound of its own; the same key under another aid is another entry.
        {9, {key(7, 4), false, false}, KeptLogouts::KEPT},
    };
    KeptLogouts kept;
    for (const Step& s : steps)
        EXPECT_EQ(kept.keep(s.aid, s.entry, bound), s.result) << "aid=" << s.aid << " key=" << s.entry.key;
    EXPECT_EQ(kept.size(7), 3u);
    EXPECT_EQ(kept.size(9), 1u);

    const std::vector<KeptLogouts::Entry> seven = kept.take(7);
    ASSERT_EQ(seven.size(), 3u);
    const KeptLogouts::Entry expected[] = {{key(7, 1), true, false}, {key(7, 2), false, true}, {key(7, 3), false, false}};
    for (size_t i = 0; i < seven.size(); ++i) {
        EXPECT_EQ(seven[i].key, expected[i].key) << i;
        EXPECT_EQ(seven[i].gameLogin, expected[i].gameLogin) << i;
        EXPECT_EQ(seven[i].softLeave, expected[i].softLeave) << i;
    }
    // Taken means gone: the aid starts empty, and its players can be kept again.
    EXPECT_TRUE(kept.take(7).empty());
    EXPECT_EQ(kept.size(9), 1u);
    EXPECT_EQ(kept.keep(7, {key(7, 1), false, false}, bound), KeptLogouts::KEPT);
    // A bound of 0 keeps nothing and leaves no trace.
    EXPECT_EQ(kept.keep(5, {key(5, 1), false, false}, 0), KeptLogouts::DROPPED);
    EXPECT_EQ(kept.size(5), 0u);
    EXPECT_TRUE(kept.take(5).empty());
}
