/*
 * Tests the thread stat reader and its helpers: parsing a task stat line whose times are found
 * after the last ')' of the name, reading a live thread's own times, the min, max and sum
 * bookkeeping of VAL_INFO, the stop on an out-of-range value index, and file2str. For file2str the
 * tests cover rereading a kept descriptor and copying raw text to the statistics log only when
 * asked. The File2Str tests rely on StatLogFixture's scratch directory and on statTexts() to see
 * what was logged. g_GlobalVars.bDumpProcStatRawToLog is global, so the test that changes it sets
 * it back to zero.
 */
#include "analyst/proc_stat.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "StatLogFixture.h"

namespace {

// A task "stat" text: pid, (comm), then fields 3.. (state, then numbers); field 14 = utime, 15 = stime.
std::string statText(const std::string& comm, int totalFields, long utime, long stime) {
    // Field 1 is the pid and field 2 the name in parentheses; each other field holds its number
    // times 100, so shifted parsing reads a wrong value. For example, statText("Net", 25, 8, 2)
    // gives "4242 (Net) S 400 ... 1300 8 2 1600 ... 2500".
    std::string s = "4242 (" + comm + ")";
    for (int field = 3; field <= totalFields; ++field) {
        if (field == 3)
            s += " S";
        else if (field == 14)
            s += " " + std::to_string(utime);
        else if (field == 15)
            s += " " + std::to_string(stime);
        else
            s += " " + std::to_string(field * 100);
    }
    return s + "\n";
}

// A failed parse must leave both times at 0, as a fresh THREAD_STAT_INFO reads them.
TEST(ThreadStatInfo, ParsesTimesAfterTheLastParenthesis) {
    struct Case {
        std::string text;
        bool ok;
        int64_t utime, stime;
    };
    // Rows 6 and 7 have 22 fields after the ')', one short of the 23 needed. The row without
    // parentheses is refused even though it has more tokens.
    const Case cases[] = {
        {statText("NetThread", 52, 17, 4), true, 17, 4},
        {statText("a b) c", 52, 23, 9), true, 23, 9},  // blanks and ')' in the name
        {statText(") ) )", 52, 5, 6), true, 5, 6},
        {statText("x(y", 52, 0, 0), true, 0, 0},
        {statText("Net", 25, 8, 2), true, 8, 2},           // fewest fields accepted
        {statText("Net", 24, 8, 2), false, 0, 0},          // 24 fields are too few
        {statText("a b c d e f", 24, 8, 2), false, 0, 0},  // blanks in the name do not make up fields
        {"4242 NetThread S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        THREAD_STAT_INFO tsi;
        EXPECT_EQ(ParseThreadStatText(c.text.c_str(), tsi), c.ok) << c.text;
        EXPECT_EQ(tsi.GetVal(VAL_PROCESS_TASK_STAT_UTIME), c.utime) << c.text;
        EXPECT_EQ(tsi.GetVal(VAL_PROCESS_TASK_STAT_STIME), c.stime) << c.text;
    }
}

// A real thread whose name holds a blank and ')': the times read back are its own, not shifted fields.
TEST(ThreadStatInfo, ReadsOwnThreadUnderAnAwkwardName) {
    int64_t utime = -1, stime = -1;
    bool ok = false;
    // The name must be set and the stat read from inside the worker, so that gettid() names that
    // thread.
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "w) x (y");
        timespec cpu{};
        do {  // burn about 60 ms of CPU so that ticks were counted
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        } while (cpu.tv_sec == 0 && cpu.tv_nsec < 60000000);
        THREAD_STAT_INFO tsi;
        ok = GetThreadStatInfo(static_cast<unsigned>(gettid()), tsi);
        utime = tsi.GetVal(VAL_PROCESS_TASK_STAT_UTIME);
        stime = tsi.GetVal(VAL_PROCESS_TASK_STAT_STIME);
    });
    worker.join();
    ASSERT_TRUE(ok);
    // Clock ticks per second. The worker burned about 60 ms, so a real utime plus stime stays far
    // below ten seconds' worth.
    const int64_t hz = sysconf(_SC_CLK_TCK);
    EXPECT_GE(utime, 0);
    EXPECT_GE(stime, 0);
    EXPECT_GT(utime + stime, 0);
    EXPECT_LT(utime + stime, 10 * hz);  // not some other field such as a start time
    THREAD_STAT_INFO none;
    // An id that matches no running task must make the read fail.
    EXPECT_FALSE(GetThreadStatInfo(0xFFFFFFF0u, none));
}

TEST(ValInfo, FirstValueSetsMinMaxSumThenTheyFollow) {
    struct Case {
        std::vector<int64_t> values;
        int64_t min, max, sum, current, prev;
    };
    // Each row is traced through SetVal. For {7, -2, 30}: min -2, max 30, sum 35, current 30,
    // previous -2. The single -5 row shows that the first value sets min and max, not 0.
    const Case cases[] = {
        {{-5}, -5, -5, -5, -5, 0},
        {{0}, 0, 0, 0, 0, 0},
        {{7, -2, 30}, -2, 30, 35, 30, -2},
    };
    for (const Case& c : cases) {
        VAL_INFO info;
        for (int64_t v : c.values) info.SetVal(v);
        for (const VAL_STAT* st : {&info.valStatPeriod, &info.valStatTotal}) {
            EXPECT_EQ(st->i64Min, c.min);
            EXPECT_EQ(st->i64Max, c.max);
            EXPECT_EQ(st->i64Sum, c.sum);
            EXPECT_EQ(st->i64ValCurrent, c.current);
            EXPECT_EQ(st->i64Count, static_cast<int64_t>(c.values.size()));
        }
        EXPECT_EQ(info.i64Current, c.current);
        EXPECT_EQ(info.i64Prev, c.prev);
        // Only the period stats and i64Current are cleared; the total keeps its count.
        info.resetPeriod();
        EXPECT_EQ(info.valStatPeriod.i64Count, 0);
        EXPECT_EQ(info.valStatTotal.i64Count, static_cast<int64_t>(c.values.size()));
        EXPECT_EQ(info.i64Current, 0);
    }
}

TEST(ValMgr, OutOfRangeIndexStops) {
    // The "threadsafe" style runs the death test in a fresh copy of the binary, which is needed
    // once other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    THREAD_STAT_INFO tsi;
    // The index equal to VAL_PROCESS_TASK_STAT_MAX is one past the last valid one and must stop
    // the process.
    EXPECT_DEATH(tsi.GetVal(VAL_PROCESS_TASK_STAT_MAX), "");
}

using File2Str = StatLogFixture;

TEST_F(File2Str, KeptDescriptorIsRereadFromTheStart) {
    const std::string path = m_dir + "/small.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("first text", f);
    fclose(f);

    char buf[64];
    int fd = -1;
    // It returns the 10 bytes read and leaves an open descriptor in fd for later calls.
    EXPECT_EQ(file2str(path.c_str(), buf, sizeof(buf), &fd, false, false), 10);
    EXPECT_STREQ(buf, "first text");
    ASSERT_GE(fd, 0);
    const int kept = fd;
    f = fopen(path.c_str(), "r+");
    fputs("FIRST", f);
    fclose(f);
    // Writing in "r+" mode replaces only the first five bytes. A buffer of 6 holds five bytes plus
    // the terminator, so "FIRST" shows that the kept descriptor was read again from offset 0.
    EXPECT_EQ(file2str(path.c_str(), buf, 6, &fd, false, false), 5);  // len - 1 bytes at most
    EXPECT_STREQ(buf, "FIRST");
    // The same descriptor is reused, not reopened.
    EXPECT_EQ(fd, kept);
    close(fd);

    int missing = -1;
    // A missing file gives -1 and leaves the descriptor slot untouched.
    EXPECT_EQ(file2str((m_dir + "/none").c_str(), buf, sizeof(buf), &missing, true, true), -1);
    EXPECT_EQ(missing, -1);
    fclose(fopen((m_dir + "/empty").c_str(), "w"));
    // An empty file also gives -1.
    EXPECT_EQ(file2str((m_dir + "/empty").c_str(), buf, sizeof(buf), nullptr, true, true), -1);
    // Failed reads log nothing, even with both dump flags set.
    EXPECT_TRUE(statTexts().empty());
}

TEST_F(File2Str, RawTextGoesToTheStatisticsLogOnlyWhenAsked) {
    const std::string path = m_dir + "/raw.txt";
    FILE* f = fopen(path.c_str(), "w");
    fputs("a%sb", f);
    fclose(f);
    char buf[64];
    struct Case {
        bool dump, raw;
        int debugSwitch;
        bool logged;
    };
    // Text is logged only when dump is set and either raw or the global switch is on.
    const Case cases[] = {
        {true, false, 0, false},
        {false, true, 1, false},
        {true, true, 0, true},
        {true, false, 1, true},
    };
    for (const Case& c : cases) {
        g_GlobalVars.bDumpProcStatRawToLog = c.debugSwitch;
        const size_t before = statTexts().size();
        EXPECT_EQ(file2str(path.c_str(), buf, sizeof(buf), nullptr, c.dump, c.raw), 4);
        std::vector<std::string> texts = statTexts();
        ASSERT_EQ(texts.size(), before + (c.logged ? 1 : 0));
        if (c.logged) {
            // The log entry is the path in brackets followed by the text, with "%s" passed through
            // unchanged.
            EXPECT_EQ(texts.back(), "[" + path + "]a%sb");
        }
    }
    g_GlobalVars.bDumpProcStatRawToLog = 0;
}

TEST_F(File2Str, CpuInfoIsCopiedEachCall) {
    ASSERT_TRUE(DumpCpuInfo());
    ASSERT_TRUE(DumpCpuInfo());
    size_t heads = 0;
    for (const std::string& t : statTexts())
        if (t.rfind("[/proc/cpuinfo]", 0) == 0) ++heads;
    EXPECT_EQ(heads, 2u);
}

}  // namespace
