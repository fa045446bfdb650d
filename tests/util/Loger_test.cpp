#include "util/Loger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "LogTestDir.h"
#include "thread/Thread.h"
#include "util/GlobalVars.h"
#include "util/LogFile.h"
#include "util/LogService.h"

namespace {

// Points the log folder at a scratch directory for one test.
class LogerTest : public testing::Test {
protected:
    void SetUp() override {
        m_saved = g_GlobalVars.strLogFolder;
        g_GlobalVars.strLogFolder = m_dir.path() + "/";
    }
    void TearDown() override { g_GlobalVars.strLogFolder = m_saved; }

    LogTestDir m_dir;
    std::string m_saved;
};

}  // namespace

TEST(Loger, PlainNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"trace.log", true},
        {"a..b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"..\\x", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Loger::IsPlainName(c.name), c.ok) << c.name;
}

TEST_F(LogerTest, TraversalNamesAreRefused) {
    const char* badNames[] = {"../escape", "..", "sub/escape", "..\\escape"};
    for (const char* bad : badNames) {
        EXPECT_EQ(Loger::log("m", bad), -1) << bad;
        EXPECT_EQ(Loger::log("m", "ok", true, bad), -1) << bad;
        std::string out = "unchanged";
        EXPECT_EQ(Loger::readlog(out, bad), -1) << bad;
        EXPECT_EQ(Loger::readlog(out, "ok", bad), -1) << bad;
        EXPECT_EQ(out, "unchanged");
    }
    EXPECT_FALSE(LogTestDir::exists(m_dir.path() + "/../escape"));
    EXPECT_TRUE(LogTestDir::list(m_dir.path()).empty());
}

TEST_F(LogerTest, LogWritesLinesAndReadlogReadsThemBack) {
    ASSERT_EQ(Loger::log("first 100%", "notes.txt"), 0);
    ASSERT_EQ(Loger::log("second", "notes.txt", true), 0);
    std::string text;
    ASSERT_EQ(Loger::readlog(text, "notes.txt"), 0);
    const std::regex line(R"(\[ *\d+: *\d+\]\[\d{4} \d{6}'\d{3}\] (.*)\r)");
    std::vector<std::string> lines = LogTestDir::lines(m_dir.file("notes.txt"));
    ASSERT_EQ(lines.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    EXPECT_EQ(m[1].str(), "first 100%");
    EXPECT_EQ(text, LogTestDir::read(m_dir.file("notes.txt")));

    // Not appending truncates; a sub-directory is created below the folder.
    ASSERT_EQ(Loger::log("only", "notes.txt", false), 0);
    EXPECT_EQ(LogTestDir::lines(m_dir.file("notes.txt")).size(), 1u);
    ASSERT_EQ(Loger::log("in sub", "pkg.log", true, "trace"), 0);
    ASSERT_EQ(Loger::readlog(text, "pkg.log", "trace"), 0);
    EXPECT_NE(text.find("in sub\r\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(m_dir.file("trace").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(Loger::readlog(text, "missing.txt"), -1);
}

TEST_F(LogerTest, ScriptErrorLogPathAndRollOver) {
    LuaErrorLoger::init((m_dir.path() + "/main").c_str(), 1, 2);
    EXPECT_EQ(LuaErrorLoger::activeFilePath(), m_dir.path() + "/lua_error//main.1");
    const std::string base = m_dir.path() + "/lua_error/main";
    // Lines are cut to the 65535-byte line buffer, so 60000-byte lines: 18 of them pass 1 MiB.
    const std::string chunk(60000, 'e');
    LuaErrorLoger::log("first");
    for (int i = 0; i < 17; ++i) LuaErrorLoger::log(chunk.c_str());
    EXPECT_TRUE(LogTestDir::exists(base + ".1"));
    LuaErrorLoger::log(chunk.c_str());
    // The line that took ".1" past the limit moved it to ".2" at once.
    EXPECT_FALSE(LogTestDir::exists(base + ".1"));
    EXPECT_NE(LogTestDir::read(base + ".2").find("] first\n"), std::string::npos);
    LuaErrorLoger::log("next");
    EXPECT_NE(LogTestDir::read(base + ".1").find("] next\n"), std::string::npos);
    for (int i = 0; i < 18; ++i) LuaErrorLoger::log(chunk.c_str());
    EXPECT_NE(LogTestDir::read(base + ".2").find("] next\n"), std::string::npos);  // the oldest is gone
    EXPECT_FALSE(LogTestDir::exists(base + ".3"));

    // FileSize 0 takes the 300 MiB clamp instead of rolling after every line.
    LuaErrorLoger::init((m_dir.path() + "/zero").c_str(), 0, 0);
    LuaErrorLoger::log("a");
    LuaErrorLoger::log("b");
    EXPECT_EQ(LogTestDir::lines(m_dir.path() + "/lua_error/zero.1").size(), 2u);
}

namespace {
// Files of this process cannot grow past `bytes` while it lives, as on a full disk: writes beyond fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old;
    sighandler_t m_oldHandler;
};
}  // namespace

// Lines a full disk refused are counted, and said at ERROR in the main log once a free-form file takes a line
// again; a script error log says it in its own file.
TEST_F(LogerTest, LinesLostToAFullDiskAreCountedOnceWritingWorks) {
    log_service::instance()->init(DEBUG, m_dir.file("main"), 0, 0, 0);
    LuaErrorLoger::init((m_dir.path() + "/main").c_str(), 1, 2);
    {
        FileSizeLimit full(0);
        EXPECT_EQ(Loger::log("lost one", "notes.txt"), 0);
        EXPECT_EQ(Loger::log("lost two", "notes.txt", true, "trace"), 0);
        LuaErrorLoger::log("lost error");
    }
    EXPECT_EQ(LogTestDir::read(m_dir.file("main.1")), "");
    ASSERT_EQ(Loger::log("back", "notes.txt"), 0);
    LuaErrorLoger::log("error back");

    const std::vector<std::string> notes = LogTestDir::lines(m_dir.file("notes.txt"));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("] back\r"), std::string::npos) << notes[0];
    const std::string main = LogTestDir::read(m_dir.file("main.1"));
    EXPECT_EQ(main.rfind("[ERROR][", 0), 0u) << main;
    EXPECT_NE(main.find("log lines lost: 2 lines ("), std::string::npos) << main;
    EXPECT_NE(main.find(" bytes) could not be written to free-form log files (the last " + m_dir.path() +
                        "/trace/notes.txt) between "),
              std::string::npos)
        << main;
    EXPECT_NE(main.find("(File too large)"), std::string::npos) << main;

    const std::vector<std::string> errors = LogTestDir::lines(LuaErrorLoger::activeFilePath());
    ASSERT_EQ(errors.size(), 2u) << LogTestDir::read(LuaErrorLoger::activeFilePath());
    EXPECT_EQ(errors[0].rfind("[ERROR][", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("log lines lost: 1 lines ("), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("] error back"), std::string::npos) << errors[1];
}

// A free-form file that keeps failing beside others that work (its name is a folder) is reported once per
// window of the log limits, not once per line it loses; the count goes on meanwhile and is said at exit.
TEST_F(LogerTest, AFileThatKeepsFailingIsNotReportedAtEveryLine) {
    log_service::instance()->init(DEBUG, m_dir.file("main"), 0, 0, 0);
    ASSERT_EQ(mkdir(m_dir.file("adir").c_str(), 0755), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Loger::log("lost", "adir"), -1);
        EXPECT_EQ(Loger::log("kept", "notes.txt"), 0);
    }
    // A test before this one in the same process may have reported within the window: then none here.
    const std::vector<std::string> main = LogTestDir::lines(m_dir.file("main.1"));
    ASSERT_LE(main.size(), 1u) << LogTestDir::read(m_dir.file("main.1"));
    if (!main.empty()) EXPECT_NE(main[0].find("log lines lost: 1 lines ("), std::string::npos) << main[0];
    EXPECT_EXIT(exit(0), testing::ExitedWithCode(0),
                std::string("log lines lost: ") + (main.empty() ? "5" : "4") + " lines .*adir\\)");
}

TEST_F(LogerTest, LinesNeverReportedAreSaidAtExit) {
    LuaErrorLoger::init((m_dir.path() + "/main").c_str(), 1, 2);
    EXPECT_EXIT(
        {
            {
                FileSizeLimit full(0);  // standard error is a file here too: the limit ends before exit
                Loger::log("lost", "notes.txt");
                LuaErrorLoger::log("lost error");
            }
            exit(0);
        },
        testing::ExitedWithCode(0),
        "could not be written to free-form log files \\(the last .*notes.txt\\).*\n"
        "log lines lost: 1 lines .* could not be written to .*lua_error//main.1 between");
}

namespace {
class NoteRunnable : public Runnable {
public:
    const char* GetClassName() override { return "NoteRunnable"; }
    void run() override { Loger::WriteThreadLog("note %d", 5); }
};
}  // namespace

TEST_F(LogerTest, ThreadLogFilesPerThread) {
    g_GlobalVars.bShouldSperateLogFiles = 1;
    {
        Thread t;
        t.start(new NoteRunnable(), "NetThread");
        t.exitJoin();
    }
    g_GlobalVars.bShouldSperateLogFiles = 0;
    std::vector<std::string> files = LogTestDir::list(m_dir.file("thread_log"));
    std::string threadFile;
    for (const std::string& f : files)
        if (f.find("_NetThread_") != std::string::npos) threadFile = f;
    ASSERT_FALSE(threadFile.empty());
    EXPECT_EQ(threadFile.rfind("THREAD_LOG_", 0), 0u) << threadFile;
    EXPECT_NE(threadFile.find("_pid_" + std::to_string(getpid()) + "_"), std::string::npos) << threadFile;
    CThreadLogFileMgr::GetThreadLogFileMgr()->OnAppExit();  // writes out and closes the files
    std::string text = LogTestDir::read(m_dir.file("thread_log/" + threadFile));
    EXPECT_NE(text.find("Thread::start runnerClass:NoteRunnableNetThread\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]     note 5\n"), std::string::npos) << text;
}

TEST_F(LogerTest, ThreadLinesGoToTheMainLogWhenNotSeparated) {
    log_service::instance()->init(ERRO, m_dir.file("main"), 0, 0, 0);
    Loger::WriteAppLog("app note %s", "100%");
    std::string log = LogTestDir::read(m_dir.file("main.1"));
    EXPECT_NE(log.find("[INFO ]"), std::string::npos) << log;
    EXPECT_NE(log.find("app note 100%"), std::string::npos) << log;
    EXPECT_FALSE(LogTestDir::exists(m_dir.file("thread_log")));
}
