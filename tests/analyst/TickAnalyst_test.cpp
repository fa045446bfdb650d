/*
 * Tests per-thread section timing. CTickAnalyst scopes add their elapsed microseconds to a table
 * of TIC_ANALYST_INFO entries indexed by section id, and TickAdd adds figures directly. The timer
 * functions write the entered sections to the statistics log in id order, between a begin line and
 * an end line, then reset the table. Further cases cover the enable flag, TickAnalystFree stopping
 * accounting for the rest of the process, the CPU line from OnIdle_Thread_5Minutes, and
 * DumpPerformanceStat. StatLogFixture turns accounting on and resets the minute table before each
 * case.
 */
#include "analyst/TickAnalyst.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "StatLogFixture.h"
#include "analyst/CounterStat.h"
#include "thread/Thread.h"

namespace {

using TickAnalyst = StatLogFixture;

const char kBegin[] = "-----dump TICK_ANALYSTST_STAT begin---thread:[]";
const char kEnd[] = "******dump TICK_ANALYSTST_STAT end------";

// Keeps only the per-section lines, which start with '[', and drops the begin and end lines.
std::vector<std::string> sectionLines(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (!t.empty() && t[0] == '[') out.push_back(t);
    return out;
}

TEST_F(TickAnalyst, NestedScopesAreTimedPerSectionAndDumpedInIdOrder) {
    for (int i = 0; i < 3; ++i) {
        CTickAnalyst outer(ANALYST_APP_PROCESS_HANDLE);
        usleep(200);
        {
            CTickAnalyst inner(ANALYST_APP_PROCESS);
            usleep(1500);
        }
    }
    const TIC_ANALYST_INFO& outer = GetTickAnalystArr()->taMinute.tai[ANALYST_APP_PROCESS_HANDLE];
    const TIC_ANALYST_INFO& inner = GetTickAnalystArr()->taMinute.tai[ANALYST_APP_PROCESS];
    EXPECT_EQ(outer.iEnterCount, 3);
    EXPECT_EQ(inner.iEnterCount, 3);
    EXPECT_GE(inner.u32Min, 1500);
    // The outer scope spans its own 200 us sleep plus the inner scope, so its minimum must exceed
    // the inner minimum by at least 200.
    EXPECT_GE(outer.u32Min, inner.u32Min + 200);
    EXPECT_GT(outer.iUsedUS, inner.iUsedUS);
    EXPECT_LE(outer.u32Min, outer.u32Max);

    TickAnalystOnAnalystTimer_Thread();

    std::vector<std::string> texts = statTexts();
    // Begin, two section lines, end: of all the sections, only the two entered ones are written.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], kBegin);
    EXPECT_EQ(texts[3], kEnd);
    // The inner section has the lower id, so it comes first.
    EXPECT_EQ(texts[1].rfind("[ANALYST_APP_PROCESS                     ] TotalUS:", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2].rfind("[ANALYST_APP_PROCESS_HANDLE              ] TotalUS:", 0), 0u) << texts[2];
    EXPECT_NE(texts[1].find(" Count:3      AvgUS:"), std::string::npos) << texts[1];
    // The inner section averages at least 1500 us, over 1 ms, so both marks follow.
    EXPECT_NE(texts[1].find("******[lAvgUS>1MS]******[taiInfo.u32Max>1MS]"), std::string::npos) << texts[1];

    // The dump cleared the table, its own log lines included.
    for (const TIC_ANALYST_INFO& info : GetTickAnalystArr()->taMinute.tai) {
        EXPECT_EQ(info.iEnterCount, 0);
        // 4294967295 is the largest 32-bit unsigned value, the reset minimum that any first figure
        // replaces.
        EXPECT_EQ(info.u32Min, 4294967295LL);
    }
}

TEST_F(TickAnalyst, DumpLineFormatAndOneMillisecondMarks) {
    struct Case {
        ANALYST_TYPES idx;
        std::vector<int64_t> us;
        const char* line;
    };
    // 1000 us gets no mark and 1001 gets both, so the marks need more than 1000. With 2000 and 0,
    // the average of 1000 misses the average mark, but the maximum of 2000 earns its mark.
    const Case cases[] = {
        {ANALYST_OS_DATE,
         {1000},
         "[ANALYST_OS_DATE                         ] TotalUS:1000      Count:1      "
         "AvgUS:1000   MaxUS:1000   MinUS:1000  "},
        {ANALYST_CLOCK_RUN,
         {1001},
         "[ANALYST_CLOCK_RUN                       ] TotalUS:1001      Count:1      "
         "AvgUS:1001   MaxUS:1001   MinUS:1001  ******[lAvgUS>1MS]******[taiInfo.u32Max>1MS]"},
        {ANALYST_LUA_CALL_MAIN,
         {2000, 0},
         "[ANALYST_LUA_CALL_MAIN                   ] TotalUS:2000      Count:2      "
         "AvgUS:1000   MaxUS:2000   MinUS:0     ******[taiInfo.u32Max>1MS]"},
        // Figures past 32 bits show their low 32 bits, read as signed; so does the average that the
        // mark tests.
        {ANALYST_P2B_FORWARD_ALL,
         {5000000000LL, 7},
         "[ANALYST_P2B_FORWARD_ALL                 ] TotalUS:705032711 Count:2      AvgUS:-1794967293 "
         "MaxUS:705032704 MinUS:7     ******[taiInfo.u32Max>1MS]"},
    };
    TICK_ANALYSTST_STAT stat;
    for (const Case& c : cases)
        for (int64_t us : c.us) stat.TickAdd(c.idx, us);
    // 5000000000 - 4294967296 = 705032704, and the total 5000000007 shows as 705032711. The
    // average 2500000003 is past the signed range, so it shows as 2500000003 - 4294967296 =
    // -1794967293.
    EXPECT_TRUE(stat.OnAnalystTimer());

    std::vector<std::string> lines = sectionLines(statTexts());
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
    // The dump zeroes the counts of the table it was called on, here a local one, not only the
    // thread's minute table.
    for (const TIC_ANALYST_INFO& info : stat.tai) EXPECT_EQ(info.iEnterCount, 0);
}

TEST_F(TickAnalyst, QuietPeriodWritesNothingAndScopesOpenedWhileOffAreNotCounted) {
    g_GlobalVars.PROFILE_ENABLE_ANALYST = 0;
    {
        // The scope opens with accounting off and closes after it is back on; the count stays 0,
        // so whether a scope counts is settled when it opens.
        CTickAnalyst opened_off(ANALYST_DBRUNNER);
        g_GlobalVars.PROFILE_ENABLE_ANALYST = 1;
    }
    EXPECT_EQ(GetTickAnalystArr()->taMinute.tai[ANALYST_DBRUNNER].iEnterCount, 0);
    TickAnalystOnAnalystTimer_Thread();
    EXPECT_TRUE(statTexts().empty());
}

// Each thread keeps its own table; the first loop to end stops accounting everywhere while the others still
// run. Runs in a child process because the stop is for the life of the process.
TEST_F(TickAnalyst, FreeStopsAccountingInAllThreads) {
    // The threadsafe style runs the child as a fresh run of the test binary instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [this] {
        logger().init(DEBUG, m_dir + "/main", 1, 2, 0);
        g_GlobalVars.PROFILE_ENABLE_ANALYST = 1;
        constexpr int kThreads = 4;
        std::atomic<int> ready{0};
        std::atomic<bool> freed{false};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) CTickAnalyst scope(ANALYST_NETIO_RUN);
                // Each thread sees exactly its own 1000 entries, showing that the table is per
                // thread.
                if (GetTickAnalystArr()->taMinute.tai[ANALYST_NETIO_RUN].iEnterCount != 1000) ++failures;
                ++ready;
                while (!freed) CTickAnalyst scope(ANALYST_NETIO_RUN);
                // From now on nothing is added.
                const int64_t before = GetTickAnalystArr()->taMinute.tai[ANALYST_NETIO_RUN].iEnterCount;
                for (int i = 0; i < 1000; ++i) CTickAnalyst scope(ANALYST_NETIO_RUN);
                if (GetTickAnalystArr()->taMinute.tai[ANALYST_NETIO_RUN].iEnterCount != before) ++failures;
                // Each worker frees again after the first free; the child must still exit with 0.
                TickAnalystFree();
            });
        }
        while (ready < kThreads) std::this_thread::yield();
        // A separate thread frees first while every worker is still looping.
        std::thread first([] { TickAnalystFree(); });
        first.join();
        freed = true;
        for (std::thread& th : threads) th.join();
        // Here too nothing is added, and the periodic dump still runs and prints nothing.
        const size_t lines = statTexts().size();
        for (int i = 0; i < 10; ++i) CTickAnalyst scope(ANALYST_APP_PROCESS);
        TickAnalystOnAnalystTimer_Thread();
        // Any change in the number of log lines marks a failure; the exit code carries the result
        // to EXPECT_EXIT.
        if (statTexts().size() != lines) ++failures;
        exit(failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

class StatRunnable : public Runnable {
public:
    // Runs the five-minute idle step once on the new thread, so the CPU line carries that thread's
    // name.
    void run() override { OnIdle_Thread_5Minutes(0, false); }
    void release() override {}
};

TEST_F(TickAnalyst, ThreadStepWritesCpuTimesAndName) {
    StatRunnable body;
    Thread thread;
    thread.start(&body, "StatThread");
    thread.exitJoin();

    std::vector<std::string> texts = statTexts();
    // The CPU line, then the thread's own section dump (its start-up log line and the CPU line were timed).
    ASSERT_GE(texts.size(), 3u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[1], "-----dump TICK_ANALYSTST_STAT begin---thread:[StatThread]");
    EXPECT_EQ(texts.back(), kEnd);
    unsigned long long utime = 0, stime = 0, total = 0;
    char name[32] = {};
    // Reads user and system microseconds, their sum, and the bracketed thread name of up to 31
    // characters.
    ASSERT_EQ(sscanf(texts[0].c_str(), "OnIdle_Thread (US) utime:%llu stime:%llu (total:%llu) [%31[^]]]",
                     &utime, &stime, &total, name),
              4)
        << texts[0];
    EXPECT_EQ(total, utime + stime);
    EXPECT_STREQ(name, "StatThread");
}

TEST_F(TickAnalyst, PerformanceDumpLines) {
    // The first dump runs before the player count changes; the second runs after +1, +1, -1,
    // giving current 1 and max 2.
    DumpPerformanceStat();
    GetPlayerCount()->Incre();
    GetPlayerCount()->Incre();
    GetPlayerCount()->Decre();
    DumpPerformanceStat();
    // Takes back the net 1 added here to the shared player counter.
    GetPlayerCount()->Decre();

    const std::string hz = " [getHZ()]=[" + std::to_string(getHZ()) + "]  [page_size]=[" +
                           std::to_string(getMemPageSizeK()) + "] ";
    const std::string players = "-----PLAYER COUNT---- i64CountCurrent: 1 i64CountMax: 2";
    // Each dump writes four lines, and the second repeats the player figures; "(continuation)"
    // marks a line that stripHead found without a stat head.
    const std::vector<std::string> expected = {
        hz,      "-----PLAYER COUNT----",    "<<<<<<<-----------------", "(continuation).", players,
        players, "<<<<<<<-----------------", "(continuation).",
    };
    EXPECT_EQ(statTexts(), expected);
    // getMemPageSizeK gives the system page size in KB.
    EXPECT_EQ(getMemPageSizeK(), sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace
