// The process frame run as real processes: the fixture program frame_app (tests/frame_programs) is started
// with generated configuration trees, talks over 127.0.0.1 and is driven by signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/App.h"
#include "util/StartSettings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kFrameApp = std::string(CLUSTER_BINARY_DIR) + "/tests/frame_app";

// A configuration tree in a fresh temporary directory: main.lua, the script directory with opcodes.lua,
// DebugFlag.lua and OptimizeSetting.lua, and the log folder.
class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/frame_test_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        m_dir = dir ? dir : "/tmp";
        fs::create_directories(m_dir + "/scripts/include");
        fs::create_directories(m_dir + "/scripts/loadfirst_noreload");
        fs::create_directories(m_dir + "/log");
        write("scripts/include/opcodes.lua", "opCodes = { C2S_PING = 1000 }\n");
        write("scripts/loadfirst_noreload/OptimizeSetting.lua",
              "OptimizeSetting = { PROFILE_ENABLE_MOVE_PKG_OPT = true }\n");
        debug("");
    }
    ~Tree() {
        std::error_code ec;
        if (!::testing::Test::HasFailure()) fs::remove_all(m_dir, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Main configuration: the common frame settings, then `extra` (later assignments win).
    std::string config(const std::string& extra, const std::string& name = "main.lua") {
        write(name,
              "ARENA_ID = 7\n"
              "InternalNetThreadNum = 1\n"
              "ScriptDir = confDir .. \"scripts/\"\n"
              "LogDir = confDir .. \"log/\"\n"
              "Log = { Path = confDir .. \"log/app\", Level = 0 }\n"
              "ProcessWaitTime = 50\n" +
                  extra + "\n");
        return m_dir + "/" + name;
    }
    // Table Debug of DebugFlag.lua.
    void debug(const std::string& fields) {
        write("scripts/include/DebugFlag.lua", "Debug = { " + fields + " }\n");
    }

    std::string path(const std::string& rel) const { return m_dir + "/" + rel; }
    std::string log() const { return read(path("log/app.1")); }

    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    void write(const std::string& rel, const std::string& text) {
        std::ofstream out(m_dir + "/" + rel);
        out << text;
    }
    std::string m_dir;
};

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// One run of frame_app in its own process group, standard output read line by line.
class Proc {
public:
    explicit Proc(const std::vector<std::string>& args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kFrameApp.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kFrameApp.c_str(), argv.data());
            _exit(127);
        }
        setpgid(m_pid, m_pid);
        close(fds[1]);
        m_out = fds[0];
    }
    ~Proc() {
        if (!m_reaped) {
            kill(-m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        } else {
            kill(-m_pid, SIGKILL);  // a watchdog's children live on in the group
        }
        close(m_out);
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig) { kill(m_pid, sig); }

    // The first line (from line index `from` on) holding prefix, from prefix on; "" after the time-out.
    std::string waitLine(const std::string& prefix, std::chrono::milliseconds timeout, size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t i = from; i < m_lines.size(); ++i) {
                // Console text without a line end (some diagnostics) may run into the next line.
                const size_t at = m_lines[i].find(prefix);
                if (at != std::string::npos) return m_lines[i].substr(at);
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0ms || !readSome(std::chrono::duration_cast<std::chrono::milliseconds>(left)))
                return "";
        }
    }
    // Exit status after the process ended, -1000 after the time-out. Reads the rest of the output.
    int waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                while (readSome(100ms)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            readSome(20ms);
        }
        return -1000;
    }
    bool running() {
        int status = 0;
        return !m_reaped && waitpid(m_pid, &status, WNOHANG) == 0;
    }
    const std::vector<std::string>& lines() const { return m_lines; }
    std::string output() const {
        std::string all;
        for (const std::string& l : m_lines) all += l + "\n";
        return all + m_partial;
    }

private:
    // Reads what is available within timeout; false at end of output or time-out without data.
    bool readSome(std::chrono::milliseconds timeout) {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(m_out, buf, sizeof(buf));
        if (n <= 0) return false;
        m_partial.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = m_partial.find('\n')) != std::string::npos) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::vector<std::string> m_lines;
    std::string m_partial;
};

// key=value fields of a REPORT / TICK / READY line.
std::map<std::string, long long> fields(const std::string& line) {
    std::map<std::string, long long> out;
    std::regex kv("([a-z_0-9]+)=(-?[0-9]+)");
    for (std::sregex_iterator it(line.begin(), line.end(), kv), end; it != end; ++it)
        out[(*it)[1]] = std::stoll((*it)[2]);
    return out;
}

std::string lastLine(const Proc& p, const std::string& prefix) {
    std::string found;
    for (const std::string& l : p.lines()) {
        const size_t at = l.find(prefix);
        if (at != std::string::npos) found = l.substr(at);
    }
    return found;
}

// Resources left after an orderly end: none of the sockets, descriptors or packets may remain.
void expectCleanReport(const Proc& p, const char* who) {
    std::map<std::string, long long> r = fields(lastLine(p, "REPORT "));
    ASSERT_FALSE(r.empty()) << who << " printed no report:\n" << p.output();
    EXPECT_EQ(r["exit"], 1) << who;
    EXPECT_EQ(r["live_packets"], 0) << who;
    EXPECT_EQ(r["socket_objs"], 0) << who;
    EXPECT_EQ(r["open_sockets"], 0) << who;
}

TEST(FrameProcess, NoArgumentPrintsUsageAndExitsMinusOne) {
    Proc p({});
    EXPECT_EQ(p.waitExit(20s), 255);
    EXPECT_EQ(p.output(), "Usage:" + kFrameApp + " ConfigFile\n");
}

TEST(FrameProcess, MissingConfigurationFileIsNamedBeforeAnythingElse) {
    Tree tree;
    const std::string missing = tree.path("no-such.lua");
    Proc p({missing});
    // The line itself goes to standard error (tests/py/settings); nothing of a start is on standard output.
    EXPECT_EQ(p.waitExit(20s), START_SETTING_EXIT_CODE);
    EXPECT_EQ(p.output(), "");
}

TEST(FrameProcess, ExitDrainWaitsItsQuietTimeOnlyWhileTheProgramHoldsWork) {
    struct Case {
        int holdsNothing;
        bool endsAtOnce;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holdsNothing);
        Tree tree;
        Proc p({tree.config("FixtureRole = \"server\"\nFixtureHoldsNothing = " +
                            std::to_string(c.holdsNothing))});
        ASSERT_NE(p.waitLine("READY ", 30s), "") << p.output();
        p.signal(SIGINT);
        EXPECT_EQ(p.waitExit(30s), 0) << p.output();
        std::map<std::string, long long> r = fields(lastLine(p, "REPORT "));
        EXPECT_EQ(r["idle_tail"], c.endsAtOnce ? 1 : r["try_count"]);
        expectCleanReport(p, "server");
        EXPECT_EQ(countOf(tree.log(), "exit drain ends: nothing left to save or flush"),
                  c.endsAtOnce ? 1u : 0u);
    }
}

TEST(FrameProcess, ExitWaitsForAnswersUntilItsBoundOrASecondSignal) {
    struct Case {
        bool secondSignal;
        const char* endLine;
    } cases[] = {{false, "exit drain ends after 7s (ExitSaveWaitSeconds) without every answer to its saves"},
                 {true, "a second exit signal: the exit drain ends now, without the answers to its saves"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondSignal);
        Tree tree;
        // A quiet time of 5 s and no cap of its own: only the answers' wait keeps the program past them.
        Proc p(
            {tree.config("FixtureRole = \"server\"\nFixtureAwaitsAnswers = 1\nExitDrainMaxSeconds = 1\n"
                         "ExitSaveWaitSeconds = " +
                         std::string(c.secondSignal ? "600" : "7"))});
        const std::string ready = p.waitLine("READY ", 30s);
        ASSERT_NE(ready, "") << p.output();
        // Only the main thread takes a stop signal: a sanitizer's runtime may not pass one on that reaches a
        // thread waiting in the network or I/O loops.
        EXPECT_EQ(fields(ready)["stop_takers"], 1) << ready;
        p.signal(SIGINT);
        if (c.secondSignal) {
            // The answer wait has begun (the quiet time is over) before the second signal comes.
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (countOf(tree.log(), "for the answers to its saves") == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(50ms);
            p.signal(SIGINT);
        }
        EXPECT_EQ(p.waitExit(60s), 0) << p.output();
        const std::string log = tree.log();
        EXPECT_EQ(countOf(log, "exit drain waits up to "), 1u) << log;
        EXPECT_EQ(countOf(log, c.endLine), 1u) << log;
        EXPECT_EQ(countOf(log, "exit drain still busy"), 0u);
        std::map<std::string, long long> r = fields(lastLine(p, "REPORT "));
        // Past the quiet time: every tick after the signal was idle.
        EXPECT_GT(r["idle_tail"], r["try_count"]);
        expectCleanReport(p, "server");
    }
}

TEST(FrameProcess, StartAndTeardownLinesReachTheLog) {
    Tree tree;
    const std::string config = tree.config("FixtureRole = \"server\"\nFixtureFailAfterTick = 1");
    Proc p({config});
    ASSERT_EQ(p.waitExit(30s), 0) << p.output();
    const std::string log = tree.log();
    for (const std::string& line :
         {std::string("Log init successful,param{, Level=0, Path=") + tree.path("log/app") + ", FileNum=30",
          "arg [1]=" + config, std::string("Server Start ..."), std::string("hdrsize:33 small hdrsize:7"),
          std::string("Compiling DateTime:"), std::string("PROFILE_ENABLE_CLIENT_PACKET_ID:0 "),
          std::string("PROFILE_ENABLE_MOVE_PKG_OPT:1 "), std::string("PROFILE_ENABLE_FIGHT_PKG_OPT:0 "),
          std::string("Start Process, Init ExitTryCount=102"), std::string("MainThread break, isExit:1"),
          "safeExit:FrameApp pid:" + std::to_string(p.pid()) + " appid:0 exitCode:0.",
          std::string("call Clock::clear()"), std::string("waiting for epoll thread ... "),
          std::string("waiting for net thread ... "), std::string("SocketManager()->closeAll()"),
          std::string("----fnExit()------")}) {
        EXPECT_EQ(countOf(log, line), 1u) << line;
    }
    // The exit code's line comes after everything the teardown and the exit handlers log.
    const size_t lastStart = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    const std::string last = log.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    EXPECT_NE(last.find("frame_app stops, exit code 0"), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "stops, exit code"), 1u);
}

TEST(FrameProcess, ASignalAfterTheAppIsGoneIsPassedOver) {
    // A stop signal and a reload signal once main has returned: no handler may reach the App destroyed with it.
    Tree tree;
    Proc p({tree.config("FixtureRole = \"server\"\nFixtureFailAfterTick = 1\nFixtureSignalAfterExit = 1")});
    ASSERT_EQ(p.waitExit(30s), 0) << p.output();
}

TEST(FrameProcess, SigintUnderTrafficDrainsIdleTicksThenExitsClean) {
    Tree tree;
    Proc server({tree.config("FixtureRole = \"server\"\nProcessWaitTime = 20", "server.lua")});
    std::map<std::string, long long> ready = fields(server.waitLine("READY ", 30s));
    ASSERT_GT(ready["port"], 0) << server.output();
    Proc client(
        {tree.config("FixtureRole = \"client\"\nProcessWaitTime = 20\nFixtureSendPerTick = 5\n"
                     "FixturePort = " +
                         std::to_string(ready["port"]),
                     "client.lua")});
    ASSERT_NE(client.waitLine("READY ", 30s), "") << client.output();

    std::this_thread::sleep_for(500ms);
    server.signal(SIGINT);
    // Traffic keeps resetting the countdown: the server stays up while the client sends.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server.running()) << server.output();

    client.signal(SIGINT);  // the client stops sending once its exit flag is set
    EXPECT_EQ(server.waitExit(60s), 0) << server.output();
    EXPECT_EQ(client.waitExit(60s), 0) << client.output();

    for (const Proc* p : {&server, &client}) {
        std::map<std::string, long long> r = fields(lastLine(*p, "REPORT "));
        EXPECT_EQ(r["try_count"], 5000 / 19);
        // The loop ended exactly when the countdown of idle ticks ran out.
        EXPECT_EQ(r["idle_tail"], r["try_count"]) << p->output();
        expectCleanReport(*p, p == &server ? "server" : "client");
    }
    EXPECT_GT(fields(lastLine(client, "REPORT "))["echoes"], 0);
    const std::string log = Tree::read(tree.path("log/app.1"));
    // Once a program and stop (both write this log), though the traffic restarted the countdown many times.
    EXPECT_EQ(countOf(log, "Now ExitTryCount=263"), 2u) << log;
    EXPECT_EQ(countOf(log, "MainThread break, isExit:1"), 2u);
}

TEST(FrameProcess, ExitDrainEndsAtItsCapWhileAPeerKeepsSending) {
    Tree tree;
    Proc server({tree.config("FixtureRole = \"server\"\nExitDrainMaxSeconds = 2", "server.lua")});
    std::map<std::string, long long> ready = fields(server.waitLine("READY ", 30s));
    ASSERT_GT(ready["port"], 0) << server.output();
    Proc client({tree.config(
        "FixtureRole = \"client\"\nFixtureSendPerTick = 2\nFixturePort = " + std::to_string(ready["port"]),
        "client.lua")});
    ASSERT_NE(client.waitLine("READY ", 30s), "") << client.output();

    std::this_thread::sleep_for(300ms);
    server.signal(SIGINT);
    // Without the cap the server would never see 102 idle ticks in a row.
    EXPECT_EQ(server.waitExit(30s), 0) << server.output();
    std::map<std::string, long long> r = fields(lastLine(server, "REPORT "));
    EXPECT_LT(r["idle_tail"], r["try_count"]);
    expectCleanReport(server, "server");
    EXPECT_NE(Tree::read(tree.path("log/app.1")).find("exit drain still busy after 2s"), std::string::npos);
}

TEST(FrameProcess, FailingHookEndsTheLoopInItsTick) {
    struct Case {
        const char* setting;
        int ticks;
        int afters;
        const char* logLine;
    } cases[] = {
        {"FixtureFailBeforeTick = 5", 5, 4, "error beforeHandlePackets"},
        {"FixtureFailAfterTick = 5", 5, 5, "error afterHandlePackets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Tree tree;
        Proc p({tree.config(std::string("FixtureRole = \"server\"\n") + c.setting)});
        EXPECT_EQ(p.waitExit(30s), 0) << p.output();
        std::map<std::string, long long> r = fields(lastLine(p, "REPORT "));
        EXPECT_EQ(r["ticks"], c.ticks);
        EXPECT_EQ(r["afters"], c.afters);
        expectCleanReport(p, "app");
        const std::string log = tree.log();
        EXPECT_EQ(countOf(log, c.logLine), 1u);
        // No drain: the countdown never started.
        EXPECT_EQ(log.find("Now ExitTryCount="), std::string::npos);
    }
}

TEST(FrameProcess, SignalsSetFlagsServedOncePerTick) {
    Tree tree;
    // A long tick (1 s) so that two signals sent back to back land in one tick; 5 idle ticks to drain.
    Proc p({tree.config("FixtureRole = \"server\"\nProcessWaitTime = 1000")});
    ASSERT_NE(p.waitLine("READY ", 30s), "") << p.output();

    p.signal(39);
    p.signal(39);
    ASSERT_EQ(p.waitLine("RELOAD n=1", 10s), "RELOAD n=1") << p.output();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(p.waitLine("RELOAD n=2", 10ms), "");

    p.signal(39);
    EXPECT_EQ(p.waitLine("RELOAD n=2", 10s), "RELOAD n=2") << p.output();

    // Caught and ignored (or served as flags): none of these may end the process.
    for (int sig : {10, 13, 14, SIGRTMIN, 15, 34, 38, 49, 51, 53, 55, 56, 57, 58}) p.signal(sig);
    p.signal(52);
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(p.running()) << p.output();

    p.signal(50);
    EXPECT_EQ(p.waitExit(60s), 0) << p.output();
    EXPECT_EQ(fields(lastLine(p, "REPORT "))["reloads"], 2);
    const std::string log = tree.log();
    EXPECT_EQ(countOf(log, "handleSignal SIG_RELOAD_CFG."), 2u);
    EXPECT_EQ(countOf(log, "handleSignal SIG_FORCE_FLUSH_LOG_TO_FILE."), 1u);
    EXPECT_EQ(countOf(log, "handleSignal SIG_DUMP_PERF_STAT."), 1u);
    EXPECT_EQ(countOf(log, "handleSignal SIG_RELOAD_GLOBAL_VARS."), 1u);
    EXPECT_EQ(countOf(log, "ReLoadGlobalVars."), 1u);
}

TEST(FrameProcess, OverrunningTickNeitherWaitsNorSleeps) {
    // Tick 5 works 200 ms at a 50 ms period. TICK n reports the wait/sleep scopes and periodic steps of tick
    // n-1.
    struct Case {
        const char* debug;
        const char* field;
    } cases[] = {
        {"PROFILE_ENABLE_ANALYST = 1", "prev_sleeps"},
        {"PROFILE_STAT_PERIOD_US = 1", "prev_periods"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.debug);
        Tree tree;
        tree.debug(c.debug);
        Proc p(
            {tree.config("FixtureRole = \"server\"\nFixtureTraceTicks = 1\nFixtureSlowTick = 5\n"
                         "FixtureSlowTickMs = 200\nFixtureFailAfterTick = 8")});
        ASSERT_EQ(p.waitExit(30s), 0) << p.output();
        std::map<int, std::map<std::string, long long>> ticks;
        for (const std::string& l : p.lines())
            if (l.find("TICK ") != std::string::npos) ticks[static_cast<int>(fields(l)["n"])] = fields(l);
        ASSERT_EQ(ticks.size(), 8u) << p.output();
        for (int n = 3; n <= 8; ++n) {
            SCOPED_TRACE(n);
            if (n == 6)
                EXPECT_EQ(ticks[n][c.field], 0);
            else
                EXPECT_GE(ticks[n][c.field], 1);
        }
    }
}

TEST(FrameProcess, ProcessWaitTimeIsClampedIntoItsRange) {
    struct Case {
        int configured;
        int tryCount;
        bool clamped;
    } cases[] = {{50, 102, false}, {2, 5000, false}, {1, 5000, true}, {-7, 5000, true}, {9000, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        Tree tree;
        Proc p({tree.config("FixtureRole = \"server\"\nFixtureFailAfterTick = 1\nProcessWaitTime = " +
                            std::to_string(c.configured))});
        ASSERT_EQ(p.waitExit(30s), 0) << p.output();
        const std::string log = tree.log();
        EXPECT_EQ(countOf(log, "Start Process, Init ExitTryCount=" + std::to_string(c.tryCount) + "\n"), 1u);
        EXPECT_EQ(countOf(log, "ProcessWaitTime=" + std::to_string(c.configured) + " is outside 2..5001"),
                  c.clamped ? 1u : 0u);
    }
}

TEST(FrameProcess, LogPathTakesTheAppIndexAsTextOnly) {
    struct Case {
        int index;
        const char* path;
        const char* file;
    } cases[] = {
        {0, "app_%u", "app_%u.1"},
        {3, "app_%u_%s%n", "app_3_%s%n.1"},
        {4, "node%d_%x", "node4_%x.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Tree tree;
        Proc p(
            {tree.config("FixtureRole = \"server\"\nFixtureFailAfterTick = 1\nFixtureAppIndex = " +
                         std::to_string(c.index) + "\nLog = { Path = confDir .. \"log/" + c.path + "\" }")});
        ASSERT_EQ(p.waitExit(30s), 0) << p.output();
        EXPECT_TRUE(fs::exists(tree.path(std::string("log/") + c.file)));
    }
}

TEST(FrameProcess, DateTimeLogNameAppliesFromTheSecondLoggerSetUp) {
    Tree tree;
    tree.debug("bLogFileNameWithDT = 1");
    Proc p({tree.config("FixtureRole = \"server\"\nProcessWaitTime = 20")});
    std::map<std::string, long long> ready = fields(p.waitLine("READY ", 30s));
    ASSERT_GT(ready["pid"], 0) << p.output();
    // The first set-up ran before the debug settings were read: the configured name.
    EXPECT_TRUE(fs::exists(tree.path("log/app.1")));

    p.signal(39);
    ASSERT_NE(p.waitLine("RELOAD n=1", 10s), "") << p.output();
    const std::regex dated("[0-9]{17,20}_" + std::to_string(ready["pid"]) + "_app\\.1");
    bool found = false;
    for (const fs::directory_entry& e : fs::directory_iterator(tree.path("log")))
        found = found || std::regex_match(e.path().filename().string(), dated);
    EXPECT_TRUE(found);
}

TEST(FrameProcess, SafeExitWithAnErrorCodeEndsTheProcessWithIt) {
    Tree tree;
    // Nothing listens on port 1: the client's start-up connect fails and it calls safeExit(-1).
    Proc p({tree.config("FixtureRole = \"client\"\nFixturePort = 1")});
    EXPECT_EQ(p.waitExit(30s), 255) << p.output();
    EXPECT_NE(p.output().find("LINK_FAILED"), std::string::npos);
    EXPECT_EQ(lastLine(p, "REPORT "), "");
    EXPECT_EQ(countOf(tree.log(), "appid:0 exitCode:-1."), 1u);
}

TEST(FrameProcess, WatchdogRestartsAKilledServer) {
    Tree tree;
    Proc watchdog({tree.config("FixtureRole = \"server\"\nIsMonitor = 1")});
    std::map<std::string, long long> first = fields(watchdog.waitLine("READY ", 30s));
    ASSERT_GT(first["pid"], 0) << watchdog.output();
    EXPECT_NE(first["pid"], watchdog.pid());

    kill(static_cast<pid_t>(first["pid"]), SIGKILL);
    size_t from = 0;
    while (from < watchdog.lines().size() && watchdog.lines()[from].find("READY ") == std::string::npos)
        ++from;
    std::map<std::string, long long> second = fields(watchdog.waitLine("READY ", 30s, from + 1));
    ASSERT_GT(second["pid"], 0) << watchdog.output();
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_TRUE(watchdog.running());
}

TEST(FrameStartUp, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // A server started with its standard descriptors closed (a daemon's detached terminal): start-up opens
    // them on /dev/null before anything else, so no socket is ever numbered 0, 1 or 2.
    struct stat null;
    ASSERT_EQ(0, stat("/dev/null", &null));
    for (int target : {0, 2}) {
        SCOPED_TRACE(target);
        const int saved = dup(target);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(0, close(target));
        EXPECT_TRUE(App::ensureStdDescriptors());
        struct stat now;
        ASSERT_EQ(0, fstat(target, &now));
        EXPECT_TRUE(S_ISCHR(now.st_mode));
        EXPECT_EQ(null.st_rdev, now.st_rdev);
        EXPECT_TRUE(App::ensureStdDescriptors());  // open ones are left alone
        ASSERT_EQ(target, dup2(saved, target));
        close(saved);
    }
}

}  // namespace
