#include <gtest/gtest.h>

#include <string>

#include "GivenUpMarks.h"

namespace {

const uint16_t TERRAIN = 4;
const uint64_t GPID = (7ull << 32) | 11, GCID = (7ull << 32) | 12;

}  // namespace

// A mark lives from the given-up logout to its fence's echo. Each step, in order:
//   'L' the given-up logout and its fence go out on the current link
//   'E' the last fence is echoed, 'e' the one before it is (a fence sent again since)
//   'n' an entry of the character goes there
//   'B' the same process registers again (a new link) and is sent what linkBack lists: 'l' a logout and a
//       fence, 'f' a fence only ('B' is followed by what it must list, then '.')
//   'G' told again on the link just registered (the registration's own deliveries), before linkBack
//   'P' a new process registers
// `covers`: whether the copy is still marked at the end.
TEST(GivenUpMarks, AMarkEndsOnlyWhenItsLogoutReachedTheCopy) {
    struct Case {
        const char* name;
        const char* steps;
        bool covers;
    };
    const Case cases[] = {
        {"echoed: nothing is sent again", "LEB.", false},
        {"a link lost before the echo: the logout, then a fence", "LBl.", true},
        {"... and that fence's echo ends it", "LBl.E", false},
        {"the fence of the lost link ends nothing", "LBl.e", true},
        {"an entry went after the logout: a fence only", "LnBf.", true},
        {"back, then the entry, then lost again: a fence only", "LBl.nBf.", true},
        {"the logout again after a second drop with no entry", "LBl.Bl.", true},
        {"told again on the new link already: nothing listed", "LBG.", true},
        {"a new process holds no copy", "LPB.", false},
        {"a new mark after an echo needs its own logout", "LEnLBl.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GivenUpMarks marks;
        uint64_t link = 1;
        uint32_t last = 0, before = 0;
        const auto fence = [&] {
            before = last;
            last = marks.fenceSent(GCID, TERRAIN, link);
        };
        for (const char* step = c.steps; *step != '\0'; ++step) {
            switch (*step) {
                case 'L':
                    marks.logoutSent(GCID, TERRAIN, GPID, false);
                    fence();
                    break;
                case 'E':
                    EXPECT_TRUE(marks.echoed(GCID, TERRAIN, last));
                    break;
                case 'e':
                    EXPECT_FALSE(marks.echoed(GCID, TERRAIN, before));
                    break;
                case 'n':
                    marks.entrySent(GCID, TERRAIN);
                    break;
                case 'P':
                    marks.newProcess(TERRAIN);
                    ++link;
                    break;
                case 'B': {
                    ++link;
                    if (step[1] == 'G') {
                        marks.logoutSent(GCID, TERRAIN, GPID, false);
                        fence();
                        ++step;
                    }
                    std::string listed;
                    for (const GivenUpMarks::Refence& r : marks.linkBack(TERRAIN, link)) {
                        EXPECT_EQ(r.gcid, GCID);
                        EXPECT_EQ(r.gpid, GPID);
                        listed += r.logout ? 'l' : 'f';
                        if (r.logout) marks.logoutSent(r.gcid, TERRAIN, r.gpid, r.playsOn);
                        fence();
                    }
                    std::string expected;
                    while (*++step != '.') expected += *step;
                    EXPECT_EQ(listed, expected);
                    break;
                }
            }
        }
        EXPECT_EQ(marks.covers(GPID, TERRAIN), c.covers);
        EXPECT_FALSE(marks.covers(GPID, TERRAIN + 1)) << "only the scene server it went to";
    }
}

// A scene server speaks to clients by account key: one account's key stays covered while any of its
// characters' copies there is marked; a resent logout says again what the first said ("plays on").
TEST(GivenUpMarks, AnAccountIsCoveredWhileAnyOfItsCopiesIsMarked) {
    GivenUpMarks marks;
    const uint64_t other = GCID + 1;
    marks.logoutSent(GCID, TERRAIN, GPID, true);
    const uint32_t first = marks.fenceSent(GCID, TERRAIN, 1);
    marks.logoutSent(other, TERRAIN, GPID, false);
    const uint32_t second = marks.fenceSent(other, TERRAIN, 1);
    EXPECT_NE(first, second);
    EXPECT_FALSE(marks.echoed(other, TERRAIN, first)) << "a fence ends only its own character's mark";
    const auto listed = marks.linkBack(TERRAIN, 2);
    ASSERT_EQ(listed.size(), 2u);
    for (const GivenUpMarks::Refence& r : listed) {
        EXPECT_TRUE(r.logout);
        EXPECT_EQ(r.playsOn, r.gcid == GCID);
    }
    EXPECT_TRUE(marks.echoed(GCID, TERRAIN, first));
    EXPECT_TRUE(marks.covers(GPID, TERRAIN));
    EXPECT_TRUE(marks.echoed(other, TERRAIN, second));
    EXPECT_FALSE(marks.covers(GPID, TERRAIN));
    EXPECT_TRUE(marks.empty());
}
