// StdString: byte-exact contents with zero bytes, and MySQL escaping in both work areas.
#include <string>

#include "ScriptHostFixture.h"

namespace {

class StdStringScript : public ScriptHostFixture {};

// The c_str result is copied by the length the script state reports, so both zero bytes survive
// only if neither assign nor append stops at a zero byte; the other two checks count the zero
// toward size and show that assigning an empty text empties a filled one.
TEST_F(StdStringScript, ZeroBytesAreKept) {
    EXPECT_EQ(text("local s = StdString(); s:assign('a\\0b'); s:append('\\0c'); return s:c_str()"),
              std::string("a\0b\0c", 5));
    EXPECT_EQ(number("local s = StdString(); s:assign('a\\0b'); return s:size()"), 3);
    EXPECT_EQ(number("local s = StdString(); s:assign('abc'); s:assign(''); return s:size()"), 0);
}

// Each case runs in a fresh StdString and compares the whole escaped result, including the
// surrounding quotes that appendEscapeStr adds after its prefix.
TEST_F(StdStringScript, AppendEscapeStr) {
    struct Case {
        const char* code;
        std::string expected;
    } cases[] = {
        {"s:appendEscapeStr('name=', \"it's\")", "name='it\\'s'"},
        {"s:appendEscapeStr('', 'a\\0b\\n\"\\\\')", std::string("'a\\0b\\n\\\"\\\\'")},
        {"s:append('x='); s:appendEscapeStr(',y=', '')", "x=,y=''"},
        // Longer than the fixed area: escaped in a heap block.
        {"s:appendEscapeStr('', string.rep(\"'\", 2000))", "'" + std::string(4000, ' ') + "'"},
    };
    for (Case& c : cases) {
        // Only the 2000-quote case has 4002 characters (two outer quotes plus 2000 two-byte
        // escapes); its placeholder spaces become backslash-quote pairs, e.g. i = 1 writes '\\' at
        // 1 and '\'' at 2, and i = 3999 fills 3999 and 4000.
        if (c.expected.size() == 4002) {
            for (size_t i = 1; i < 4001; i += 2) {
                c.expected[i] = '\\';
                c.expected[i + 1] = '\'';
            }
        }
        const std::string code = std::string("local s = StdString(); ") + c.code + "; return s:c_str()";
        EXPECT_EQ(text(code.c_str()), c.expected) << c.code;
    }
}

}  // namespace
