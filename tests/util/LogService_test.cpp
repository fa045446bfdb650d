#include "util/LogService.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iomanip>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogTestDir.h"
#include "util/LogFostream.h"

namespace {

const size_t MiB = size_t(1) << 20;

// Appends `bytes` bytes of lines carrying `tag` to the stream (lines of 64 KiB).
void writeBytes(log_fostream& out, char tag, size_t bytes) {
    const size_t lineLen = 64 * 1024;
    std::string line(lineLen - 1, tag);
    line.push_back('\n');
    for (size_t done = 0; done < bytes; done += lineLen) out.write(line.data(), line.size());
}

char fileTag(const std::string& path) {
    std::string s = LogTestDir::read(path);
    return s.empty() ? '\0' : s[0];
}

}  // namespace

TEST(LogFostream, ClampsMatchTheSettings) {
    struct Case {
        uint64_t sizeMiB, count;
        uint64_t wantBytes;
        size_t wantCount;
    } cases[] = {
        {0, 0, 300 * MiB, 60},      {301, 201, 300 * MiB, 60}, {1, 1, 1 * MiB, 1},
        {300, 200, 300 * MiB, 200}, {2048, 3, 300 * MiB, 3},   {uint64_t(1) << 44, 5, 300 * MiB, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClampLogFileSizeBytes(c.sizeMiB), c.wantBytes) << c.sizeMiB;
        EXPECT_EQ(ClampLogFileNum(c.count), c.wantCount) << c.count;
    }
    log_fostream out("/nonexistent/x", 0, 201);
    EXPECT_EQ(out.fileSizeLimit(), 300 * MiB);
    EXPECT_EQ(out.fileCount(), 60u);
}

TEST(LogFostream, RollsOverKeepingThreeFiles) {
    LogTestDir dir;
    const std::string base = dir.file("main");
    log_fostream out(base, 1, 3);
    ASSERT_TRUE(out.init());
    // Each generation fills ".1" to the limit; the next line finds it full and rolls first.
    for (char tag : {'A', 'B', 'C', 'D'}) writeBytes(out, tag, MiB);
    out.write("E\n", 2);
    EXPECT_EQ(fileTag(base + ".1"), 'E');
    EXPECT_EQ(fileTag(base + ".2"), 'D');
    EXPECT_EQ(fileTag(base + ".3"), 'C');
    EXPECT_FALSE(LogTestDir::exists(base + ".4"));
    EXPECT_EQ(LogTestDir::read(base + ".1"), "E\n");
    // A file grows past the limit by at most one write.
    EXPECT_EQ(LogTestDir::read(base + ".2").size(), MiB);
}

TEST(LogFostream, SingleFileIsTruncatedByRemoval) {
    LogTestDir dir;
    const std::string base = dir.file("solo");
    log_fostream out(base, 1, 1);
    ASSERT_TRUE(out.init());
    writeBytes(out, 'A', MiB);
    out.write("B\n", 2);
    EXPECT_EQ(LogTestDir::read(base + ".1"), "B\n");
    EXPECT_FALSE(LogTestDir::exists(base + ".2"));
}

TEST(LogFostream, BufferedLinesAndOversizedLine) {
    LogTestDir dir;
    const std::string base = dir.file("buf");
    log_fostream out(base, 0, 0);
    out.setBufSize(1);
    ASSERT_TRUE(out.init());
    out << std::string("short\n");
    EXPECT_EQ(out.getBufLogSize(), 6u);
    EXPECT_EQ(LogTestDir::read(base + ".1"), "");
    // Longer than the whole buffer: pending bytes first, then the line itself, intact.
    std::string big(MiB + MiB / 2, 'x');
    big.back() = '\n';
    out << big;
    EXPECT_EQ(out.getBufLogSize(), 0u);
    EXPECT_EQ(LogTestDir::read(base + ".1"), "short\n" + big);
    out << std::string("tail\n");
    out.forceToFile();
    EXPECT_EQ(LogTestDir::read(base + ".1"), "short\n" + big + "tail\n");
}

// A full disk: writes fail with ENOSPC (the active file is a link to /dev/full), then work again once the
// file is writable. Nothing that failed is silently gone: one ERROR line counts it before the next line.
TEST(LogFostream, LinesLostToAFailingDiskAreCountedOnceWritingWorks) {
    for (size_t bufMiB : {0, 1}) {  // unbuffered, and lines written out of a buffer
        LogTestDir dir;
        const std::string base = dir.file("full");
        const std::string active = base + ".1";
        ASSERT_EQ(symlink("/dev/full", active.c_str()), 0);
        log_fostream out(base, 0, 0);
        out.setBufSize(bufMiB);
        ASSERT_TRUE(out.init());
        for (int i = 0; i < 3; ++i) out << std::string("lost line\n");
        out.forceToFile();
        EXPECT_EQ(out.lostLines(), 3u) << bufMiB;

        ASSERT_EQ(unlink(active.c_str()), 0);  // space again
        out << std::string("first line after\n");
        out.forceToFile();
        EXPECT_EQ(out.lostLines(), 0u);
        LogTestDir::expectLossReportThen(active, "3 lines (30 bytes) could not be written between ",
                                         "(No space left on device)", "first line after");
    }
}

// A program started again goes on filling the active file it finds: the limit counts what the file held.
TEST(LogFostream, TheSizeLimitHoldsAcrossRestarts) {
    LogTestDir dir;
    const std::string base = dir.file("again");
    for (char tag : {'A', 'B', 'C'}) {
        log_fostream out(base, 1, 3);
        ASSERT_TRUE(out.init());
        writeBytes(out, tag, MiB / 2 + MiB / 4);
    }
    for (const char* n : {".1", ".2", ".3"}) EXPECT_LE(LogTestDir::read(base + n).size(), MiB) << n;
    EXPECT_EQ(LogTestDir::read(base + ".2").size(), MiB);
}

// An active file that cannot be moved away (".2" is a folder) is written on, and the roll is tried again
// after another limit's worth, not at every line: the descriptor swapped behind the stream's back keeps the
// next line.
TEST(LogFostream, AFileThatCannotRollIsNotReopenedAtEveryLine) {
    LogTestDir dir;
    const std::string base = dir.file("stuck");
    ASSERT_EQ(mkdir((base + ".2").c_str(), 0755), 0);
    log_fostream out(base, 1, 2);
    ASSERT_TRUE(out.init());
    writeBytes(out, 'A', MiB);
    out.write("B\n", 2);  // the roll fails
    const int fd = LogTestDir::openFdOf(base + ".1");
    ASSERT_GE(fd, 0);
    const int spy = open(dir.file("spy").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(spy, 0);
    ASSERT_EQ(dup2(spy, fd), fd);
    close(spy);
    out.write("C\n", 2);
    EXPECT_EQ(LogTestDir::read(dir.file("spy")), "C\n");
    ASSERT_EQ(rmdir((base + ".2").c_str()), 0);
    writeBytes(out, 'D', MiB);
    out.write("E\n", 2);  // a limit's worth later the roll is tried again, and works
    EXPECT_EQ(LogTestDir::read(base + ".1"), "E\n");
    EXPECT_EQ(fileTag(base + ".2"), 'A');
}

// A close that fails may have lost what was written before it: it is reported like lost lines, in the next
// file, and at exit on standard error when no file takes the report.
TEST(LogFostream, AFailedCloseIsReported) {
    LogTestDir dir;
    const std::string base = dir.file("close");
    {
        log_fostream out(base, 1, 3);
        ASSERT_TRUE(out.init());
        writeBytes(out, 'A', MiB);
        ASSERT_TRUE(LogTestDir::closeOpenFd(base + ".1"));  // the stream's own close at the roll-over fails
        out.write("B\n", 2);
    }
    LogTestDir::expectLossReportThen(base + ".1", "closing the file failed once between ",
                                     "(Bad file descriptor), so lines written before may be lost too", "B");

    testing::internal::CaptureStderr();
    {
        log_fostream out(base, 1, 3);
        ASSERT_TRUE(out.init());
        ASSERT_TRUE(LogTestDir::closeOpenFd(base + ".1"));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log lines lost: closing the file to " + base + ".1 failed once between "),
              std::string::npos)
        << err;
}

// The main log lives on past exit; what it lost is said at exit, on standard error when its file takes no
// writes.
TEST(LogServiceDeathTest, LinesLostToAFailingDiskAreReportedAtExit) {
    LogTestDir dir;
    ASSERT_EQ(symlink("/dev/full", dir.file("gone.1").c_str()), 0);
    EXPECT_EXIT(
        {
            log_service::instance()->init(DEBUG, dir.file("gone"), 0, 0, 0);
            for (int i = 0; i < 3; ++i) log_service::instance()->writeLine(INFO, "lost line");
            exit(0);
        },
        testing::ExitedWithCode(0),
        "log lines lost: 3 lines \\([0-9]+ bytes\\) could not be written to .*gone\\.1");
}

TEST(LogService, HeadFormatAndLevelTags) {
    LogTestDir dir;
    log_service svc;
    svc.init(DEBUG, dir.file("fmt"), 0, 0, 0);
    for (int lv = DEBUG; lv <= STAT; ++lv) {
        svc.head(static_cast<LOG_LEVEL>(lv)) << "text " << lv;
        svc.flush(static_cast<LOG_LEVEL>(lv));
    }
    std::vector<std::string> lines = LogTestDir::lines(dir.file("fmt.1"));
    ASSERT_EQ(lines.size(), 8u);
    const std::regex head(R"(^(\[.{5}\])\[ *\d+\]\[\d{4} \d{6}'\d{3}\]  text (\d)$)");
    for (int lv = DEBUG; lv <= STAT; ++lv) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[lv], m, head)) << lines[lv];
        EXPECT_EQ(m[1].str(), LEVEL_HEAD[lv]);
        EXPECT_EQ(m[2].str(), std::to_string(lv));
    }
}

TEST(LogService, ALineCannotSpoilTheNextOnesOfItsThread) {
    LogTestDir dir;
    log_service svc;
    svc.init(DEBUG, dir.file("state"), 0, 0, 0);
    const char* missing = nullptr;
    svc.head(INFO) << "bad " << missing << " rest";  // a null text fails the stream
    svc.flush(INFO);
    svc.head(INFO) << std::hex << std::showbase << std::setw(8) << 255;
    svc.flush(INFO);
    svc.head(INFO) << "next " << 255 << " " << 1.0 / 3;
    svc.flush(INFO);
    std::vector<std::string> lines = LogTestDir::lines(dir.file("state.1"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("    0xff"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("  next 255 0.333333"), std::string::npos) << lines[2];
}

TEST(LogService, LevelsAndStatisticsPath) {
    log_service main;
    log_service stat("aa_stat_");
    EXPECT_EQ(main.getLogLevel(), INFO);
    main.set_level(NONE);  // NONE cannot switch the log off
    EXPECT_EQ(main.getLogLevel(), ERRO);
    EXPECT_FALSE(main.permit(WARN));
    EXPECT_TRUE(main.permit(ERRO));
    EXPECT_EQ(main.filePathFor("dir/name"), "dir/name");
    EXPECT_EQ(stat.filePathFor("dir/sub/name"), "dir/sub/aa_stat_name");
    EXPECT_EQ(stat.filePathFor("name"), "name");

    LogTestDir dir;
    main.init(8, dir.file("lv"), 0, 0, 0);
    EXPECT_EQ(main.getLogLevel(), ERRO);
}

TEST(LogService, EightThreadsWriteWholeLines) {
    LogTestDir dir;
    log_service svc;
    svc.init(DEBUG, dir.file("mt"), 0, 0, 1);
    const int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&svc, t] {
            for (int i = 0; i < kLines; ++i) {
                svc.head(INFO) << "T" << t << " N" << i << " payload-0123456789-abcdefghij-end";
                svc.flush(INFO);
            }
        });
    for (std::thread& th : threads) th.join();
    svc.forceToFile();

    std::vector<std::string> lines = LogTestDir::lines(dir.file("mt.1"));
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    const std::regex line(
        R"(^\[INFO \]\[ *\d+\]\[\d{4} \d{6}'\d{3}\]  T(\d) N(\d+) payload-0123456789-abcdefghij-end$)");
    std::map<int, int> next;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1].str()), n = std::stoi(m[2].str());
        ASSERT_EQ(n, next[t]) << "thread " << t << " lost or reordered a line";
        next[t] = n + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(LogService, PercentIsWrittenAndEchoedLiterally) {
    LogTestDir dir;
    log_service svc;
    svc.init(DEBUG, dir.file("pct"), 0, 0, 0);
    const int savedPrint = g_GlobalVars.iPrintLogLevel;
    g_GlobalVars.iPrintLogLevel = 1;
    testing::internal::CaptureStdout();
    svc.head(WARN) << "100% done %s %d %n";
    svc.flush(WARN);
    std::string echoed = testing::internal::GetCapturedStdout();
    g_GlobalVars.iPrintLogLevel = savedPrint;
    EXPECT_NE(echoed.find("100% done %s %d %n\n"), std::string::npos) << echoed;
    EXPECT_NE(LogTestDir::read(dir.file("pct.1")).find("100% done %s %d %n\n"), std::string::npos);
}

TEST(LogService, SuppressedLinesCostNothingAndPrintAndLogBypassesTheLevel) {
    LogTestDir dir;
    logger().init(WARN, dir.file("app"), 0, 0, 0);
    int evaluated = 0;
    SL_INFO("never " << ++evaluated);
    EXPECT_EQ(evaluated, 0);
    SL_WARN("kept " << 1);
    PrintAndLogMsg("msg %d", 7);
    PrintAndLogError("err %s", "x");
    WRITE_ERROR_LOG("error line %d", 3);
    SL_STAT("stat line");  // STAT is above WARN: permitted by the main service
    log_service::instance()->forceToFile();
    log_service::get_logstat_service()->forceToFile();
    std::string mainLog = LogTestDir::read(dir.file("app.1"));
    EXPECT_NE(mainLog.find("[WARN ]"), std::string::npos);
    EXPECT_NE(mainLog.find("kept 1"), std::string::npos);
    EXPECT_NE(mainLog.find("[INFO ]"), std::string::npos);
    EXPECT_NE(mainLog.find("msg 7"), std::string::npos);
    EXPECT_NE(mainLog.find("err x"), std::string::npos);
    EXPECT_NE(mainLog.find("[ERROR]"), std::string::npos);
    EXPECT_EQ(mainLog.find("stat line"), std::string::npos);
    EXPECT_NE(LogTestDir::read(dir.file("aa_stat_app.1")).find("[STAT ]"), std::string::npos);
}

TEST(LogService, IfNotAndIfOkReportTheFailedCheck) {
    LogTestDir dir;
    log_service::instance()->init(DEBUG, dir.file("chk"), 0, 0, 0);
    int recovered = 0, kept = 0;
    const int one = 1;
    IF_NOT(one == 2) recovered++;
    IF_NOT(one == 1) recovered += 10;
    IF_OK(one == 1) kept++;
    IF_OK(one == 3) kept += 10;
    EXPECT_EQ(recovered, 1);
    EXPECT_EQ(kept, 1);
    std::string log = LogTestDir::read(dir.file("chk.1"));
    EXPECT_NE(log.find("IF_NOT(one == 2)  ,"), std::string::npos) << log;
    EXPECT_NE(log.find("IF_OK(one == 3)  ,"), std::string::npos) << log;
    EXPECT_NE(log.find("[TestBody]"), std::string::npos) << log;
    EXPECT_EQ(log.find("one == 1"), std::string::npos) << log;
}

namespace {
std::string g_hookMarker;
void markHook() {
    FILE* f = fopen(g_hookMarker.c_str(), "w");
    if (f) fclose(f);
}
}  // namespace

TEST(LogServiceDeathTest, CriticalExitReportsAndExitsWithOne) {
    LogTestDir dir;
    g_hookMarker = dir.file("hook_ran");
    // The level hides CRIT, the service is buffered: the reason must still reach the file.
    EXPECT_EXIT(
        {
            log_service::instance()->init(APP, dir.file("crit"), 0, 0, 1);
            SetCriticalExitHook(markHook);
            CRITICAL_EXIT("fatal reason %d%%", 42);
        },
        testing::ExitedWithCode(1), "fatal reason 42%");
    std::string log = LogTestDir::read(dir.file("crit.1"));
    EXPECT_NE(log.find("[CRIT ]"), std::string::npos) << log;
    EXPECT_NE(log.find("fatal reason 42%"), std::string::npos) << log;
    EXPECT_TRUE(LogTestDir::exists(g_hookMarker));
}

TEST(LogServiceDeathTest, CriticalExitBeforeAnyLogSetUp) {
    EXPECT_EXIT(CRITICAL_EXIT("no logger yet"), testing::ExitedWithCode(1), "no logger yet");
}

TEST(LogServiceDeathTest, MyAssertStopsAndLogs) {
    LogTestDir dir;
    EXPECT_DEATH(
        {
            log_service::instance()->init(ERRO, dir.file("assert"), 0, 0, 1);
            MY_ASSERT(sizeof(int) == 0);
        },
        "");
    EXPECT_NE(LogTestDir::read(dir.file("assert.1")).find("IF_NOT(sizeof(int) == 0)"), std::string::npos);
}

TEST(LogService, StartUpLogGoesToTheScriptHostOutput) {
    testing::internal::CaptureStdout();
    WRITE_START_UP_LOG("boot %d%%", 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[START_UP_LOG] ["), std::string::npos) << out;
    EXPECT_NE(out.find("]  boot 3%."), std::string::npos) << out;
}
