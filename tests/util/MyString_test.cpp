/*
 * Tests CMyString's fixed room: streaming text stops at 3070 characters, while Format and Append
 * stop earlier.
 */
#include "util/MyString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(MyString, CutsWhatDoesNotFit) {
    const std::string big(4000, 'a');
    CMyString s;
    s << big.c_str();
    EXPECT_EQ(s.length(), 3070);
    EXPECT_EQ(strlen(s), 3070u);
    s << "more";
    EXPECT_EQ(s.length(), 3070);

    CMyString f;
    f.Format("%s", big.c_str());
    EXPECT_EQ(f.length(), 3069);  // vsnprintf keeps its terminator inside the room
    EXPECT_EQ(strlen(f), 3069u);
    f.Append("%d", 12345);
    EXPECT_LE(f.length(), 3070);

    CMyString n;
    n << static_cast<const char*>(nullptr);
    n += "x";
    n << -42L;
    n.Append(" %s", "y");
    // The null pointer added nothing.
    EXPECT_STREQ(n, "x-42 y");
    n = "reset";
    EXPECT_STREQ(n, "reset");
}

TEST(MyString, AppendMacros) {
    struct Tag {
        int id;
    } tag{7};
    int count = 3;
    CMyString s;
    APPEND_MEMBER(s, tag, id);
    APPEND_VAR(s, count);
    // Each macro writes " [name]=[value] ", so two in a row meet with a double space.
    EXPECT_STREQ(s, " [id]=[7]  [count]=[3] ");
}
