// Container templates: the bounds-checking vector's exceptions and the owning pointer map.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "SafeVec.h"
#include "TMap.h"
#include "TPtrMap.h"
#include "TVector.h"

namespace {

// CSafeVec::resize fills new slots with null pointers. Its operator[] throws a C string for any
// index at or past size, while at() throws std::out_of_range. erase_at(0) shifts the rest down, so
// &x moves from slot 3 to slot 2.
TEST(SafeVecTest, BoundsAndSlots) {
    CSafeVec<int*> v;
    v.resize(3);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], nullptr);
    int x = 5;
    v.push_back(&x);
    EXPECT_EQ(v[3], &x);
    try {
        (void)v[4];
        FAIL() << "no exception";
    } catch (const char* text) {
        EXPECT_STREQ(text, "vector subscript out of range [].");
    }
    EXPECT_THROW(v.at(4), std::out_of_range);
    v.erase_at(0);
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2], &x);
    v.clear();
    EXPECT_THROW((void)v[0], const char*);
}

struct Counted {
    explicit Counted(int& live) : m_live(live) { ++m_live; }
    ~Counted() { --m_live; }
    int& m_live;
};

// An owning TPtrMap deletes its values on replace, erase, clear and destruction; Counted tracks
// how many values are alive through live.
TEST(SafeVecTest, PtrMapOwnership) {
    int live = 0;
    {
        TPtrMap<int, Counted> owner;
        owner.set(1, new Counted(live));
        owner.set(1, new Counted(live));  // the replaced one is deleted
        owner.set(2, new Counted(live));
        EXPECT_EQ(live, 2);
        owner.erase(2);
        EXPECT_EQ(live, 1);
        EXPECT_EQ(owner.find(2), nullptr);
        owner.clear();
        EXPECT_EQ(live, 0);
        owner.set(3, new Counted(live));
    }
    EXPECT_EQ(live, 0);  // deleted with the map

    Counted a(live), b(live);
    {
        // Built with false, the map holds pointers without deleting them, so replacing and
        // clearing leave a and b alive.
        TPtrMap<int, Counted> view(false);
        view.set(1, &a);
        view.set(1, &b);
        view.clear();
    }
    EXPECT_EQ(live, 2);

    TMap<int, int> m;
    m.set(4, 40);
    EXPECT_EQ(*m.find(4), 40);
    EXPECT_EQ(m.find(5), nullptr);
    TVector<int> tv;
    tv.push_back(3);
    tv.push_back(1);
    tv.sort([](int l, int r) { return l < r; });
    EXPECT_EQ(tv[0], 1);
}

}  // namespace
