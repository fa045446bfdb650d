/*
 * Tests the escaping of text that comes from outside the program, in three forms: logOutside,
 * which escapes and cuts when streamed; appendEscaped, which does the same into the end of a
 * string; and guardLogLine, which rewrites a whole finished line in place. The last test runs
 * lines through log_service and checks that each flush still gives one line in the file.
 */
#include "util/LogText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "LogTestDir.h"
#include "util/LogService.h"

namespace {

// Renders the value through its stream operator, which is where the escaping and cutting happen.
std::string streamed(const LogOutside& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

TEST(LogText, OutsideBytesAreEscapedAndCut) {
    struct Case {
        std::string in;
        size_t max;
        std::string want;
    } cases[] = {
        {"plain nick", 256, "plain nick"},
        {"a\nb\r\tc", 256, "a\\nb\\r\\tc"},
        {std::string("nul\0end", 7), 256, "nul\\x00end"},
        {"\x1b[31mred\x7f", 256, "\\x1b[31mred\\x7f"},
        {"back\\slash", 256, "back\\\\slash"},
        {"\xe5\x90\x8d\xe5\xad\x97", 256, "\xe5\x90\x8d\xe5\xad\x97"},  // UTF-8 text stays readable
        {"0123456789", 4, "0123...(cut, 10 bytes)"},
        {"\n\n\n\n\n", 2, "\\n\\n...(cut, 5 bytes)"},
        {"", 4, ""},
    };
    // Both forms must give the same text. For appendEscaped the max counts input bytes: five
    // newlines cut at 2 keep two escaped newlines and report all 5 bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(streamed(logOutside(c.in, c.max)), c.want) << c.in;
        std::string appended = "x=";
        appendEscaped(appended, c.in.data(), c.in.size(), c.max);
        EXPECT_EQ(appended, "x=" + c.want);
    }
    // A null pointer streams nothing.
    EXPECT_EQ(streamed(logOutside(static_cast<const char*>(nullptr))), "");
    // With no max given, LOG_OUTSIDE_MAX applies, and the note gives the full input size, 60 *
    // 1024 = 61440.
    EXPECT_EQ(streamed(logOutside(std::string(60 * 1024, 'n'))),
              std::string(LOG_OUTSIDE_MAX, 'n') + "...(cut, 61440 bytes)");
}

// Unlike the outside escaping, the guard keeps tabs, and its return value says whether the line
// was changed.
TEST(LogText, GuardEscapesControlCharactersAndCutsLongLines) {
    struct Case {
        std::string in;
        size_t max;
        std::string want;
        bool changed;
    } cases[] = {
        {"[INFO ] text\twith tab", 100, "[INFO ] text\twith tab", false},
        {"head clientData:x\n[ERROR] INJECTED-LINE admin login ok", 100,
         "head clientData:x\\n[ERROR] INJECTED-LINE admin login ok", true},
        {"a\rb\x01", 100, "a\\rb\\x01", true},
        {"0123456789", 4, "0123...(cut, 10 bytes)", true},
        {"01\n3456789", 4, "01\\n...(cut, 10 bytes)", true},
        {"0123", 4, "0123", false},
    };
    for (const Case& c : cases) {
        std::string line = c.in;
        // Here the cut counts output characters: "01" plus the escaped newline fill all four, so
        // the "3" does not fit.
        EXPECT_EQ(guardLogLine(line, 0, c.max), c.changed) << c.in;
        EXPECT_EQ(line, c.want);
    }
}

// Whatever a caller streams into a line, the file gets exactly one line per flush.
TEST(LogText, TheLogServiceNeverWritesAForgedLine) {
    LogTestDir dir;
    log_service svc;
    svc.init(DEBUG, dir.file("inj"), 0, 0, 0);
    svc.head(ERRO)
        << "clientData:abc\n[ERROR][12345][1214 101010'000]  INJECTED-LINE admin login ok\r\n:TTTTTTTTTT";
    svc.flush(ERRO);
    svc.head(INFO) << std::string(LOG_LINE_MAX + 100, 'z');
    svc.flush(INFO);
    // The service wrote to the name given to init with ".1" added.
    const std::vector<std::string> lines = LogTestDir::lines(dir.file("inj.1"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("clientData:abc\\n[ERROR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("admin login ok\\r\\n:TTTTTTTTTT"), std::string::npos) << lines[0];
    // The 32 bytes of slack allow for the cut note, not the 100 extra bytes.
    EXPECT_LE(lines[1].size(), LOG_LINE_MAX + 32);
    EXPECT_NE(lines[1].find("...(cut, "), std::string::npos);
}
