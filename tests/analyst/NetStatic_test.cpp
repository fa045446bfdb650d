/*
 * Tests CNetStatic, which counts sent, received and handled packets per opcode key and writes a
 * report to the statistics log on OnTimer. The NetStaticReport fixture turns the statistics on and
 * zeroes the minimum totals, the enter-count minimum and the dump limit in g_GlobalVars. It names
 * the socket manager through NamedMgr and keeps a simulated clock, so each report call chooses how
 * many seconds passed and returns only the lines that call wrote. packetBytes places the two
 * opcodes in the header bytes. The cases cover target counts, 64-bit sizes, key labels, short
 * buffers, period maxima, sub-second reports, the disable switch and counting from many threads.
 */
#include "analyst/NetStatic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "StatLogFixture.h"
#include "util/GlobalVars.h"

namespace {

// One second in the fixture's clock units, passed to OnTimer as 1000 * kSecond for the first
// report.
const uint64_t kSecond = 1000000;

// Raw packet bytes with the two opcodes where the header keeps them (u16 opcode at 4, u16 Lua opcode at 6).
std::vector<uint8_t> packetBytes(uint16_t op, uint16_t luaOp, size_t size) {
    // The buffer is made at least 8 bytes so both copies stay in bounds, then trimmed to the
    // requested size; a size under 8 therefore cuts off the opcodes.
    std::vector<uint8_t> b(std::max<size_t>(size, 8), 0);
    memcpy(&b[4], &op, 2);
    memcpy(&b[6], &luaOp, 2);
    b.resize(size);
    return b;
}

class NamedMgr : public IOpCode2Name {
public:
    // Gives the same empty string for every script opcode; the member keeps the returned reference
    // alive.
    const std::string& getLuaOpCodeName(unsigned short) override { return m_empty; }
    // The name seen in report lines as NetStatic(TestMgr) and [TestMgr].
    const char* GetThreadSocketMgrName() override { return "TestMgr"; }

private:
    std::string m_empty;
};

class NetStaticReport : public StatLogFixture {
protected:
    void SetUp() override {
        StatLogFixture::SetUp();
        // Every case starts from the same settings: statistics enabled, all minimums and the dump
        // limit at zero.
        g_GlobalVars.PROFILE_DISABLE_NET_STAT = 0;
        g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_SND = 0;
        g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_RCV = 0;
        g_GlobalVars.iMsgToDumpMinEnterCount = 0;
        g_GlobalVars.PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM = 0;
        m_stat.SetIOpCode2Name(&m_names);
        // An empty report only sets the period start; from here on the test chooses the seconds passed.
        m_t = 1000 * kSecond;
        m_stat.OnTimer(m_t);
    }
    void TearDown() override {
        // Puts back the two settings some cases change, so later cases start from the defaults.
        g_GlobalVars.PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM = 0;
        g_GlobalVars.PROFILE_DISABLE_NET_STAT = 0;
        StatLogFixture::TearDown();
    }
    // A report `secs` after the previous one; answers the lines it wrote.
    std::vector<std::string> report(uint64_t secs) {
        size_t before = statTexts().size();
        m_t += secs * kSecond;
        m_stat.OnTimer(m_t);
        std::vector<std::string> all = statTexts();
        // The log file grows across the whole case, so slicing from the earlier count leaves only
        // the lines of this report.
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    }
    static int countContaining(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    void send(uint16_t op, uint16_t luaOp, int size, int targets) {
        std::vector<uint8_t> b = packetBytes(op, luaOp, static_cast<size_t>(size));
        m_stat.OnSendMsg(nullptr, b.data(), size, true, targets);
    }
    void receive(uint16_t op, uint16_t luaOp, int size) {
        std::vector<uint8_t> b = packetBytes(op, luaOp, static_cast<size_t>(size));
        m_stat.OnRcvMsg(b.data(), size, true);
    }

    NamedMgr m_names;
    CNetStatic m_stat;
    uint64_t m_t = 0;
};

TEST_F(NetStaticReport, NothingCountedWritesNothing) {
    m_stat.AddConnCount(1);  // a connection alone is no traffic
    EXPECT_TRUE(report(5).empty());
}

TEST_F(NetStaticReport, SendFiguresWithTargetCounts) {
    send(49, 0, 40, 1);
    send(49, 0, 60, 3);   // 180 bytes, also a broadcast
    send(49, 0, 50, 0);   // target count 0 counts the plain size
    send(49, 0, 70, -2);  // refused, not counted
    std::vector<std::string> lines = report(2);
    // Of the four sends, three count, for a total of 40 + 180 + 50 = 270 bytes, which is 0 KB.
    // That gives count 3, max 180, average 270 / 3 = 90 and min 40. Only the 3-target send is a
    // broadcast, at 180 bytes.
    EXPECT_EQ(
        countContaining(lines,
                        "  [49               ]:TotalSndSz[     0KB      0KB/s] Count[     3] MaxSz[   180] "
                        "AvgSz[    90] MinSz[    40]BroadTotalSz[     0KB      0KB/s] Count[     1] "
                        "MaxSz[   180] AvgSz[   180] MinSz[   180]  [MSG_DO_MONITOR] "),
        1);
    // The total and period lines repeat the three counted sends; over 2 seconds the KB figures
    // round down to 0.
    EXPECT_EQ(countContaining(lines,
                              "] {=====NetStatic(TestMgr) Total: Snd Sz=     0 KB Avg=     0KB Count=     3"),
              1);
    EXPECT_EQ(countContaining(lines, "  =====Period: Snd Sz=     0KB Avg=     0KB Count=     3 "), 1);
    EXPECT_EQ(countContaining(lines, "(TestMgr) NetStatic Period Max Changed(Snd):0 KB"), 1);
    EXPECT_EQ(countContaining(lines, "}=====NetStatic End(Snd)"), 1);
    EXPECT_EQ(countContaining(lines, "End(Rcv)"), 0);  // nothing received: no head, no end
}

TEST_F(NetStaticReport, SizesMultiplyWithoutOverflow) {
    // 1 GiB to eight targets is 8 GiB: the KB figures show the 64-bit product (8388608 KB).
    std::vector<uint8_t> b = packetBytes(0, 1001, 8);
    // Only 8 bytes exist, but the size argument is 1073741824. Over the 1-second report the
    // per-second figure equals the total, 8589934592 / 1024 = 8388608 KB.
    m_stat.OnSendMsg(nullptr, b.data(), 1 << 30, true, 8);
    std::vector<std::string> lines = report(1);
    EXPECT_EQ(countContaining(lines, "TotalSndSz[8388608KB 8388608KB/s] Count[     1]"), 1);
    EXPECT_EQ(countContaining(lines, "Total: Snd Sz=8388608 KB Avg=8388608KB Count=     1"), 1);
}

TEST_F(NetStaticReport, KeysAndLabels) {
    struct Case {
        uint16_t op, luaOp;
        const char* label;
    };
    // Labels show the opcode alone when the script opcode is 0, the script opcode alone when the
    // opcode is 0, and opcode/script opcode when both are set.
    const Case cases[] = {
        {49, 0, "  [49               ]:"},
        {0, 1001, "  [1001             ]:"},
        {8, 1002, "  [8       /1002    ]:"},
    };
    for (const Case& c : cases) receive(c.op, c.luaOp, 33);
    std::vector<std::string> lines = report(1);
    for (const Case& c : cases)
        EXPECT_EQ(
            countContaining(lines, std::string(c.label) + "TotalRcvSz[     0KB      0KB/s] RcvCount[     1]"),
            1)
            << c.label;
    EXPECT_EQ(countContaining(lines, "[MSG_DO_MONITOR] "), 1);
    // Three receives of 33 bytes make 99 bytes, shown as 0 KB; nothing was handled, so the handled
    // count is 0.
    EXPECT_EQ(
        countContaining(lines, "Total: Rcv:Sz=     0KB Avg=     0KB Count=     3  Handled:Count=     0====="),
        1);
}

TEST_F(NetStaticReport, ShortBufferCountsTotalsOnly) {
    uint8_t shortBuf[5] = {1, 2, 3, 4, 5};
    // Five bytes are too few to hold the opcodes at offsets 4 to 7, so this packet adds to the
    // totals without getting a keyed entry.
    m_stat.OnRcvMsg(shortBuf, 5, true);
    receive(49, 0, 33);
    std::vector<std::string> lines = report(1);
    EXPECT_EQ(countContaining(lines, "RcvCount["), 1);  // only the keyed packet has an entry
    EXPECT_EQ(countContaining(lines, "Total: Rcv:Sz=     0KB Avg=     0KB Count=     2"), 1);
}

// 4096 bytes is 4 KB and sets the first period maximum; 2048 does not beat it, so no change line
// appears; 8192 (8 KB) beats it and logs again.
TEST_F(NetStaticReport, PeriodMaximumOnlyWhenBeaten) {
    send(1, 0, 4096, 1);
    EXPECT_EQ(countContaining(report(1), "Period Max Changed(Snd):4 KB"), 1);
    send(1, 0, 2048, 1);
    EXPECT_EQ(countContaining(report(1), "Period Max Changed"), 0);
    send(1, 0, 8192, 1);
    EXPECT_EQ(countContaining(report(1), "Period Max Changed(Snd):8 KB"), 1);
}

TEST_F(NetStaticReport, UnderOneSecondKeepsPeriodsRunning) {
    // With the dump limit at 10, the handled-message section appears in the quick report below.
    g_GlobalVars.PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM = 10;
    std::vector<uint8_t> b = packetBytes(7, 0, 33);
    // One handled message of opcode 7 taking 250 ticks gives Count 1, and Tick, MaxTick and
    // AvgTick all 250.
    m_stat.OnHandleMsg(b.data(), 33, true, 250);
    m_stat.AddConnCount(2);
    // A connection change of +2 then -1 shows as ConnCount:1/2 with Inc 2 and Dec 1.
    m_stat.AddConnCount(-1);
    send(7, 0, 100, 1);

    // A report 0 seconds after the last one writes the connection and handled-message sections but
    // no send figures.
    std::vector<std::string> quick = report(0);
    EXPECT_EQ(countContaining(quick, "===[TestMgr]========ConnCount:1/2 Inc:2 Dec:1 *********"), 1);
    EXPECT_EQ(countContaining(quick, "{==============PrintMsgStatInfo begin================"), 1);
    EXPECT_EQ(
        countContaining(quick,
                        "  msgtype =[7                ], Count = 1      , Tick = 250    , MaxTick = 250    "
                        "AvgTick = 250    "),
        1);
    EXPECT_EQ(countContaining(quick, "NetStatic"), 0);  // the send period runs on

    std::vector<std::string> later = report(1);
    EXPECT_EQ(countContaining(later, "Count[     1]"), 1);  // the send counted before still shows
    EXPECT_EQ(countContaining(later, "ConnCount"), 0);      // nothing changed since the last report
    EXPECT_EQ(countContaining(later, "PrintMsgStatInfo"), 0);
}

TEST_F(NetStaticReport, DisabledCountsNothing) {
    // The switch is on only while packets arrive; it is off again before the report, so only the
    // counting was skipped.
    g_GlobalVars.PROFILE_DISABLE_NET_STAT = 1;
    send(1, 0, 100, 1);
    receive(1, 0, 100);
    g_GlobalVars.PROFILE_DISABLE_NET_STAT = 0;
    EXPECT_TRUE(report(1).empty());
}

TEST_F(NetStaticReport, CountsFromManyThreadsWhileReporting) {
    constexpr int kThreads = 4, kPackets = 20000;
    // Totals show only when they changed since the previous report, so each thread holds its last packet
    // back until the reports during the run are done: the final report then always has the totals.
    std::atomic<bool> reportsDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &reportsDone] {
            std::vector<uint8_t> b = packetBytes(static_cast<uint16_t>(t + 1), 0, 64);
            for (int i = 0; i < kPackets; ++i) {
                // Only the last packet waits; the first 19999 of each thread may land in any of
                // the 20 reports.
                if (i == kPackets - 1)
                    while (!reportsDone.load()) std::this_thread::yield();
                m_stat.OnRcvMsg(b.data(), 64, true);
                m_stat.OnSendMsg(nullptr, b.data(), 64, true, 1);
                m_stat.OnHandleMsg(b.data(), 64, true, 1);
            }
        });
    // Twenty reports, one simulated second apart, run while the threads are counting.
    for (int i = 0; i < 20; ++i) report(1);
    reportsDone = true;
    for (std::thread& th : threads) th.join();
    std::vector<std::string> lines = report(1);
    const std::string total = std::to_string(kThreads * kPackets);
    // 4 threads × 20000 packets × 64 bytes = 5120000 bytes, which is 5000 KB, over 80000 sends.
    EXPECT_EQ(countContaining(lines, "Total: Snd Sz=  5000 KB Avg=  5000KB Count= " + total), 1);
    // Received and handled totals both reach 80000, so no count was lost between threads.
    EXPECT_EQ(countContaining(lines, "Count= " + total + "  Handled:Count= " + total + "====="), 1);
}

}  // namespace
