/*
 * Counts received and sent messages per opcode over a time window and prints the largest counts.
 * initOpcodesRank sets the window and rank size and clears both tables. addRcvOpcodesNum and
 * addSendOpcodesNum route into addOpcodesNum, which adds to one of two maps, each guarded by its
 * own RWLock. printOpcodesStatistic copies each map under a read lock, sorts the copy with
 * CmpByValueDesc and logs the first m_rankNum entries. Each COUNTER_STAT_OPCODES_RANK method
 * returns at once unless g_bHarbor is true, and GetOpcodesRankStat hands out the one shared
 * instance.
 */
#include "analyst/OpcodesRank.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"

// Global switch checked first by every COUNTER_STAT_OPCODES_RANK method in this file.
bool g_bHarbor = false;

namespace {

// "opcodes" and a full-width colon in the GBK code page.
const char kRankMarker[] = "opcodes\xA3\xBA";

// Scoped read or write hold of an RWLock.
template <int (RWLock::*Acquire)()>
class RWLockHold {
public:
    // The template argument picks readLock or writeLock at compile time; both kinds of hold
    // release through the same unlock.
    explicit RWLockHold(RWLock& lock) : m_lock(lock) { (m_lock.*Acquire)(); }
    ~RWLockHold() { m_lock.unlock(); }
    RWLockHold(const RWLockHold&) = delete;
    RWLockHold& operator=(const RWLockHold&) = delete;

private:
    RWLock& m_lock;
};
typedef RWLockHold<&RWLock::readLock> ReadLockGuard;
typedef RWLockHold<&RWLock::writeLock> WriteLockGuard;

// Pairs of counting key and count, in the order the sort leaves them.
typedef std::vector<std::pair<int, int64_t>> RANK_LIST;

// Only the copy runs under the read lock, so counting threads are held up for the copy but not for
// the sort.
RANK_LIST sortedCopy(RWLock& lock, const std::map<int, int64_t>& table) {
    RANK_LIST list;
    {
        ReadLockGuard guard(lock);
        list.assign(table.begin(), table.end());
    }
    std::sort(list.begin(), list.end(), CmpByValueDesc());
    return list;
}

size_t tableSize(RWLock& lock, const std::map<int, int64_t>& table) {
    ReadLockGuard guard(lock);
    return table.size();
}

}  // namespace

// Both write locks are held, received table first, so no count lands while the window changes.
void COUNTER_STAT_OPCODES_RANK::initOpcodesRank(int RankNum, int begintime, int endtime) {
    if (!g_bHarbor) return;
    WriteLockGuard rcv(m_opcodesRsvStaticsLock);
    WriteLockGuard snd(m_opcodesSendStaticsLock);
    // Same window again: only the rank size changes and the counts gathered so far are kept.
    if (begintime == m_bt && endtime == m_et) {
        m_rankNum = RankNum;
        return;
    }
    // A new window starts only with positive bounds, a positive rank size and an end still in the
    // future. Anything else turns counting off and leaves the tables as they are.
    if (begintime > 0 && endtime > 0 && RankNum > 0 && time(nullptr) < endtime) {
        m_opcodesRcvAndNum.clear();
        m_opcodesSendAndNum.clear();
        m_bt = begintime;
        m_et = endtime;
        m_rankNum = RankNum;
        m_needStatistic = true;
    } else {
        m_needStatistic = false;
    }
}

void COUNTER_STAT_OPCODES_RANK::addOpcodesNum(RWLock& lock, std::map<int, int64_t>& table,
                                              const std::string& name, int opcode, int luaopcode, int num) {
    if (!g_bHarbor) return;
    // Counts below 1 are ignored. compare(0, 6, ...) needs the name to start with "sckP2C", so a
    // shorter name never matches.
    if (num < 1 || !m_needStatistic || name.compare(0, 6, "sckP2C") != 0) return;
    // A nonzero Lua opcode takes precedence. For example, opcode 12 with Lua opcode 300 counts
    // under 300.
    const int key = luaopcode != 0 ? luaopcode : opcode;
    const time_t now = time(nullptr);
    WriteLockGuard guard(lock);
    // Both bounds are exclusive. With m_bt 100 and m_et 200, times 101 to 199 count, and a call
    // after 200 switches counting off.
    if (m_bt < now && now < m_et) {
        table[key] += num;
    } else if (m_bt < now ? now >= m_et : now > m_et) {
        // The window is over.
        m_needStatistic = false;
    }
}

void COUNTER_STAT_OPCODES_RANK::addRcvOpcodesNum(const std::string& name, int opcode, int luaopcode,
                                                 int num) {
    addOpcodesNum(m_opcodesRsvStaticsLock, m_opcodesRcvAndNum, name, opcode, luaopcode, num);
}

void COUNTER_STAT_OPCODES_RANK::addSendOpcodesNum(const std::string& name, int opcode, int luaopcode,
                                                  int num) {
    addOpcodesNum(m_opcodesSendStaticsLock, m_opcodesSendAndNum, name, opcode, luaopcode, num);
}

// The two tables are cleared one after the other, so a reader can briefly see received cleared and
// sent not yet cleared.
void COUNTER_STAT_OPCODES_RANK::clearOpcodesStatistic() {
    if (!g_bHarbor) return;
    {
        WriteLockGuard rcv(m_opcodesRsvStaticsLock);
        m_opcodesRcvAndNum.clear();
    }
    WriteLockGuard snd(m_opcodesSendStaticsLock);
    m_opcodesSendAndNum.clear();
}

void COUNTER_STAT_OPCODES_RANK::printOpcodesStatistic() {
    if (!g_bHarbor) return;
    SL_STAT("***************************Socket opcodes Dump Start********************************");
    // One read of the rank size keeps both lists to the same length.
    const int rankNum = m_rankNum;
    printf(
        "ranknum:%d printOpcodesStatistic :%d"
        "b:%d"
        "e:%d"
        "%zu"
        "%zu\n",
        rankNum, m_needStatistic ? 1 : 0, m_bt.load(), m_et.load(),
        tableSize(m_opcodesRsvStaticsLock, m_opcodesRcvAndNum),
        tableSize(m_opcodesSendStaticsLock, m_opcodesSendAndNum));

    // The counting paths skip while the tables are copied.
    const bool needStatistic = m_needStatistic.exchange(false);

    const RANK_LIST received = sortedCopy(m_opcodesRsvStaticsLock, m_opcodesRcvAndNum);
    SL_STAT("serv received:");
    // Prints min(size, rankNum) lines. With 3 entries and rankNum 10 that is 3 lines; a rankNum of
    // 0 or less prints none.
    for (size_t i = 0; i < received.size() && static_cast<int64_t>(i) < rankNum; ++i) {
        const char* name = getPkgName(static_cast<unsigned>(received[i].first));
        SL_STAT(kRankMarker << i + 1 << "(" << name << "):" << received[i].second);
        printf(
            "%s%zu %d"
            "sss:%lld(%s):%lld",
            kRankMarker, i + 1, received[i].first, static_cast<long long>(received[i].second), name,
            static_cast<long long>(received[i].second));
    }

    const RANK_LIST sent = sortedCopy(m_opcodesSendStaticsLock, m_opcodesSendAndNum);
    SL_STAT("serv send:");
    printf("temv2size:%zu\n", sent.size());
    for (size_t i = 0; i < sent.size() && static_cast<int64_t>(i) < rankNum; ++i) {
        const char* name = getPkgName(static_cast<unsigned>(sent[i].first));
        SL_STAT(kRankMarker << i + 1 << "(" << name << "):" << sent[i].second);
        printf("%s%zu %d(%s):%lld", kRankMarker, i + 1, sent[i].first, name,
               static_cast<long long>(sent[i].second));
    }

    SL_STAT("***************************Socket opcodes Dump End**********************************");
    // Puts back the flag value taken before the copies.
    m_needStatistic = needStatistic;
    fflush(stdout);
}

// Function-local static, built on the first call.
COUNTER_STAT_OPCODES_RANK* GetOpcodesRankStat() {
    static COUNTER_STAT_OPCODES_RANK s_rank;
    return &s_rank;
}
