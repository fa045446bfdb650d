#include "util/LogFile.h"

#include <gtest/gtest.h>

#include <string>

#include "LogTestDir.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/Loger.h"

TEST(LogFile, BufferFlushesAtItsSize) {
    LogTestDir dir;
    struct Case {
        int bufSize;
        size_t bytesOnDiskAfterFirst;
    } cases[] = {{0, 6}, {100, 0}};
    for (const Case& c : cases) {
        const std::string path = dir.file("buf" + std::to_string(c.bufSize));
        CLogFile f(false, c.bufSize, -1);
        ASSERT_TRUE(f.Open(path.c_str(), true, ".log", 0));
        EXPECT_TRUE(f.WriteString("line1", false));
        EXPECT_EQ(LogTestDir::read(path).size(), c.bytesOnDiskAfterFirst) << c.bufSize;
        for (int i = 0; i < 20; ++i) f.WriteString("0123456789", false);  // 220 bytes in all
        size_t onDisk = LogTestDir::read(path).size();
        EXPECT_GE(onDisk, 100u);
        EXPECT_EQ(f.GetFileLength(), static_cast<int64_t>(onDisk));
        f.Close();  // text still buffered is written on close
        EXPECT_EQ(LogTestDir::read(path).size(), 6u + 20 * 11);
    }
}

TEST(LogFile, BackupReplacesThePreviousBackup) {
    LogTestDir dir;
    const std::string path = dir.file("bk");
    CLogFile f(false, 0, 0);
    ASSERT_TRUE(f.Open(path.c_str(), true, ".log", 30));
    f.WriteString("first-generation-line-0123456789", false);  // 33 bytes >= 30: backed up
    EXPECT_EQ(LogTestDir::read(path + ".1..log"), "first-generation-line-0123456789\n");
    EXPECT_EQ(LogTestDir::read(path), "");
    f.WriteString("second-generation-line-012345678", false);
    EXPECT_EQ(LogTestDir::read(path + ".1..log"), "second-generation-line-012345678\n");
    EXPECT_FALSE(LogTestDir::exists(path + ".2..log"));
    f.WriteString("head", true);  // the head alone passes 30 bytes: backed up at once
    EXPECT_NE(LogTestDir::read(path + ".1..log").find("]     head\n"), std::string::npos);
    f.Close();
    EXPECT_FALSE(f.WriteString("closed", false));
}

TEST(LogFile, ScriptHandlesAreChecked) {
    LogTestDir dir;
    const std::string saved = g_GlobalVars.strLogFolder;
    g_GlobalVars.strLogFolder = dir.path() + "/";
    EXPECT_EQ(CScriptLogFiles::Create("../evil", 0, 0), nullptr);
    EXPECT_EQ(CScriptLogFiles::Create("a/b", 0, 0), nullptr);
    CLogFile* h = CScriptLogFiles::Create("quest", 0, -1);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(CScriptLogFiles::IsOpen(h));
    EXPECT_TRUE(CScriptLogFiles::Write(h, "hello 100%"));
    EXPECT_NE(LogTestDir::read(dir.file("quest.log")).find("hello 100%\n"), std::string::npos);
    EXPECT_TRUE(CScriptLogFiles::Close(h));
    // Stale and repeated handles are answered, never freed twice.
    EXPECT_FALSE(CScriptLogFiles::Close(h));
    EXPECT_FALSE(CScriptLogFiles::Write(h, "late"));
    EXPECT_FALSE(CScriptLogFiles::Close(nullptr));
    int notAFile = 0;
    EXPECT_FALSE(CScriptLogFiles::Close(reinterpret_cast<CLogFile*>(&notAFile)));
    g_GlobalVars.strLogFolder = saved;
}

TEST(LogFileDeathTest, LogIdAboveTheRangeStops) {
    LogTestDir dir;
    EXPECT_DEATH(
        {
            log_service::instance()->init(ERRO, dir.file("ids"), 0, 0, 0);
            CThreadLogFileMgr::GetThreadLogFileMgr()->GetThreadLogFile(10000, "x");
        },
        "");
    EXPECT_NE(LogTestDir::read(dir.file("ids.1")).find("IF_NOT(idThreadLog<10000)  ,"), std::string::npos);
}
