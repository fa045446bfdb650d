#include "util/LogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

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

// A full disk (the file is a link to /dev/full): the lines that fail are counted, the file is opened again at
// the next line, and once that works one ERROR line says how many were lost before it.
TEST(LogFile, LinesLostToAFailingDiskAreCountedOnceWritingWorks) {
    LogTestDir dir;
    const std::string path = dir.file("full");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    CLogFile f(false, 0, -1);
    ASSERT_TRUE(f.Open(path.c_str(), false, ".log", 0));
    for (int i = 0; i < 3; ++i) f.WriteString("lost line", false);
    ASSERT_EQ(unlink(path.c_str()), 0);  // space again
    f.WriteString("first line after", false);
    LogTestDir::expectLossReportThen(path, "3 lines (30 bytes) could not be written between ",
                                     "(No space left on device)", "first line after");
}

// A backup whose new file cannot be opened (its folder was moved away) is not the end of the file: every
// later line opens it again, and the lines lost meanwhile are counted once it opens.
TEST(LogFile, AFailedReopenAtBackupIsRetried) {
    LogTestDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string path = dir.file("sub/bk");
    CLogFile f(false, 0, 0);
    ASSERT_TRUE(f.Open(path.c_str(), true, ".log", 30));
    ASSERT_EQ(rename(dir.file("sub").c_str(), dir.file("away").c_str()), 0);
    f.WriteString("first-generation-line-0123456789", false);  // 33 bytes: the backup finds no folder
    f.WriteString("lost one", false);
    f.WriteString("lost two", false);
    ASSERT_EQ(rename(dir.file("away").c_str(), dir.file("sub").c_str()), 0);
    f.WriteString("after", false);  // the file is open again, reached its size and was backed up
    const std::vector<std::string> lines = LogTestDir::lines(path + ".1..log");
    ASSERT_EQ(lines.size(), 3u) << LogTestDir::read(path + ".1..log");
    EXPECT_EQ(lines[0], "first-generation-line-0123456789");
    EXPECT_NE(lines[1].find("log lines lost: 2 lines (18 bytes) could not be written between "),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("(No such file or directory)"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "after");
    f.WriteString("next", false);
    EXPECT_EQ(LogTestDir::read(path), "next\n");
}

// A close that fails may have lost what was written before it: said in the file the next open gets.
TEST(LogFile, AFailedCloseIsReported) {
    LogTestDir dir;
    const std::string path = dir.file("close");
    CLogFile f(false, 0, -1);
    ASSERT_TRUE(f.Open(path.c_str(), true, ".log", 0));
    ASSERT_TRUE(
        LogTestDir::closeOpenFd(path));  // the file's next write fails, and so does its own close after it
    f.WriteString("first-generation-line-0123456789", false);
    f.WriteString("next", false);
    LogTestDir::expectLossReportThen(
        path, "1 lines (33 bytes) could not be written between ",
        "(Bad file descriptor); closing the file failed once (Bad file descriptor)", "next");
}

// A file never closed (the main thread's default log, a script's file left open) still reports at exit.
TEST(LogFileDeathTest, LinesLostAreReportedAtExit) {
    LogTestDir dir;
    const std::string path = dir.file("gone");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    EXPECT_EXIT(
        {
            CLogFile* f = new CLogFile(false, 0, -1);
            f->Open(path.c_str(), false, ".log", 0);
            f->WriteString("lost", false);
            f->WriteString("lost", false);
            exit(0);
        },
        testing::ExitedWithCode(0),
        "log lines lost: 2 lines \\(10 bytes\\) could not be written to .*gone between");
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
