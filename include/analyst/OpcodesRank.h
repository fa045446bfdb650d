// Per-opcode ranking of the messages that client connections ("sckP2C...") receive and send, within a time
// window in Unix seconds; the gateway prints the most frequent ones on request. Every operation does nothing
// unless g_bHarbor is set. The I/O threads count (each table under its own write lock); the main thread sets
// the window and dumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "thread/RWLock.h"

// Set by the gateway first thing in main, before any thread starts.
extern bool g_bHarbor;

// Orders (opcode, count) pairs by count, the larger first.
struct CmpByValueDesc {
    bool operator()(const std::pair<int, int64_t>& a, const std::pair<int, int64_t>& b) const {
        return a.second > b.second;
    }
};

class COUNTER_STAT_OPCODES_RANK {
public:
    // Sets the window (debug-settings load). The same window only replaces the rank count; a new one that is
    // valid and not yet over clears both tables and starts counting; anything else stops counting and keeps
    // the tables.
    void initOpcodesRank(int RankNum, int begintime, int endtime);
    // Counts num messages of a connection named "sckP2C..." under luaopcode (opcode when luaopcode is 0)
    // while now lies strictly inside the window; stops counting once the window is over.
    void addRcvOpcodesNum(const std::string& name, int opcode, int luaopcode, int num);
    void addSendOpcodesNum(const std::string& name, int opcode, int luaopcode, int num);
    void clearOpcodesStatistic();
    // Writes the top m_rankNum entries of both tables to the statistics log and standard output; keeps the
    // tables.
    void printOpcodesStatistic();

    RWLock m_opcodesRsvStaticsLock;   // guards m_opcodesRcvAndNum
    RWLock m_opcodesSendStaticsLock;  // guards m_opcodesSendAndNum
    std::atomic<int> m_rankNum{0};
    std::atomic<int> m_bt{0};  // window begin, Unix seconds
    std::atomic<int> m_et{0};  // window end, Unix seconds
    std::atomic<bool> m_needStatistic{false};
    std::map<int, int64_t> m_opcodesRcvAndNum;
    std::map<int, int64_t> m_opcodesSendAndNum;

private:
    void addOpcodesNum(RWLock& lock, std::map<int, int64_t>& table, const std::string& name, int opcode,
                       int luaopcode, int num);
};

// The process-wide ranking, created on first use.
COUNTER_STAT_OPCODES_RANK* GetOpcodesRankStat();
