#include "analyst/TickAnalyst.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "analyst/CounterStat.h"
#include "analyst/proc_stat.h"
#include "thread/Thread.h"
#include "util/LogService.h"

namespace {

// Set by the first thread loop that ends; stops accounting in every thread for good.
std::atomic<bool> forceclean{false};

// Memory page size in KiB, taken at start-up.
const long page_size = sysconf(_SC_PAGESIZE) >> 10;

// The calling thread's table. The raw pointer is the fast path; the key's destructor frees the table when the
// thread ends (C++ thread_local objects could be touched again after their own destruction by late log
// lines).
thread_local TICK_ANALYSTST_ARR* t_pTickAnalyst = nullptr;

void freeThreadTable(void* p) {
    delete static_cast<TICK_ANALYSTST_ARR*>(p);
    t_pTickAnalyst = nullptr;
}

pthread_key_t tickAnalystKey() {
    static const pthread_key_t TlsTickAnalyst = [] {
        pthread_key_t key;
        MY_ASSERT(pthread_key_create(&key, freeThreadTable) == 0);
        return key;
    }();
    return TlsTickAnalyst;
}

// Adds the time from beginUS to now to section idx of the calling thread; answers now.
uint64_t addSection(int idx, uint64_t beginUS) {
    const uint64_t now = GetTimeUS();
    // The wall clock may step back; such a scope counts as 0.
    const int64_t elapsed = now > beginUS ? static_cast<int64_t>(now - beginUS) : 0;
    GetTickAnalystArr()->TickAdd(idx, elapsed);
    return now;
}

// The log service's lines, each timed under the section of its kind.
static_assert(ANALYST_LOG_LOOSE - ANALYST_LOG_DEBUG == LOG_LINE_LOOSE &&
                  ANALYST_LOG_INFO - ANALYST_LOG_DEBUG == LOG_LINE_INFO &&
                  ANALYST_LOG_WARN - ANALYST_LOG_DEBUG == LOG_LINE_WARN &&
                  ANALYST_LOG_ERROR - ANALYST_LOG_DEBUG == LOG_LINE_ERROR &&
                  ANALYST_LOG_CRIT - ANALYST_LOG_DEBUG == LOG_LINE_CRIT &&
                  ANALYST_LOG_APP - ANALYST_LOG_DEBUG == LOG_LINE_APP &&
                  ANALYST_LOG_STAT - ANALYST_LOG_DEBUG == LOG_LINE_STAT &&
                  ANALYST_LOG_NET - ANALYST_LOG_DEBUG == LOG_LINE_NET,
              "log line kinds follow the log sections");

void timeLogLine(LOG_LINE_KIND kind, uint64_t beginUS) {
    if (forceclean.load(std::memory_order_relaxed)) return;
    addSection(ANALYST_LOG_DEBUG + kind, beginUS);
}

// The profiler times the log lines from the start of the process on, wherever it is linked in. The timer
// is a constant-initialised atomic, so this runs safely in any order of static initialisation.
[[maybe_unused]] const bool s_logLinesTimed = (SetLogLineTimer(&timeLogLine), true);

}  // namespace

void CTickAnalyst::close() {
    if (forceclean.load(std::memory_order_relaxed)) return;
    m_tEnd = addSection(m_idx, m_tBegin);
}

TICK_ANALYSTST_ARR* GetTickAnalystArr() {
    if (t_pTickAnalyst == nullptr) {
        t_pTickAnalyst = new TICK_ANALYSTST_ARR();
        pthread_setspecific(tickAnalystKey(), t_pTickAnalyst);
    }
    return t_pTickAnalyst;
}

bool TICK_ANALYSTST_STAT::OnAnalystTimer() {
    if (log_service::instance()->permit(STAT)) {
        // Print from a copy: the dump's own log lines are timed into this same table.
        const TICK_ANALYSTST_STAT snapshot = *this;
        bool printed = false;
        char line[512];
        for (int idx = 0; idx < ANALYST_MAX; ++idx) {
            const TIC_ANALYST_INFO& info = snapshot.tai[idx];
            if (info.iEnterCount == 0) continue;
            if (!printed) {
                SL_STAT("-----dump TICK_ANALYSTST_STAT begin---thread:[" << getThreadName() << "]");
                printed = true;
            }
            // The line shows each figure by its low 32 bits, the average included.
            const int32_t avg = StatLow32(info.iUsedUS / info.iEnterCount);
            int n = snprintf(line, sizeof(line),
                             "[%-40s] TotalUS:%-9d Count:%-6d AvgUS:%-6d MaxUS:%-6d MinUS:%-6d",
                             AnalystTypes[idx], StatLow32(info.iUsedUS), StatLow32(info.iEnterCount), avg,
                             StatLow32(info.u32Max), StatLow32(info.u32Min));
            std::string text(line,
                             n > 0 && static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : 0);
            if (avg > 1000) text += "******[lAvgUS>1MS]";
            if (info.u32Max > 1000) text += "******[taiInfo.u32Max>1MS]";
            SL_STAT(text);
        }
        if (printed) SL_STAT("******dump TICK_ANALYSTST_STAT end------");
    }
    Reset();
    return true;
}

void TickAnalystOnAnalystTimer_Thread() {
    if (g_GlobalVars.PROFILE_ENABLE_ANALYST) GetTickAnalystArr()->OnAnalystTimer();
}

void TickAnalystFree() {
    forceclean.store(true, std::memory_order_relaxed);
    if (g_GlobalVars.PROFILE_ENABLE_ANALYST) {
        freeThreadTable(GetTickAnalystArr());
        pthread_setspecific(tickAnalystKey(), nullptr);
    }
}

void OnIdle_Thread_5Minutes(uint64_t /*tNowUS*/, bool /*bApp*/) {
    // Nothing of this step reaches the log without STAT; skip the /proc read then.
    if (log_service::instance()->permit(STAT)) {
        THREAD_STAT_INFO tsi;
        GetThreadStatInfo(static_cast<unsigned>(gettid()), tsi);
        const unsigned utime = static_cast<unsigned>(tsi.GetVal(VAL_PROCESS_TASK_STAT_UTIME));
        const unsigned stime = static_cast<unsigned>(tsi.GetVal(VAL_PROCESS_TASK_STAT_STIME));
        WRITE_STAT_LOG("OnIdle_Thread (US) utime:%u stime:%u (total:%u) [%s]", utime, stime, utime + stime,
                       getThreadName());
    }
    TickAnalystOnAnalystTimer_Thread();
}

void DumpPerformanceStat() {
    static std::atomic<bool> s_bFirstDone{false};
    if (!s_bFirstDone.exchange(true)) {
        SL_STAT(" ["
                << "getHZ()"
                << "]=[" << getHZ() << "] "
                << " ["
                << "page_size"
                << "]=[" << page_size << "] ");
    }

    std::string line = "-----PLAYER COUNT----";
    const PLAYER_STAT* players = GetPlayerCount();
    if (players->i64CountCurrent != 0 || players->i64CountMax != 0) {
        line += " i64CountCurrent: " + std::to_string(players->i64CountCurrent) +
                " i64CountMax: " + std::to_string(players->i64CountMax);
        SL_STAT(line);
    }
    SL_STAT(line);
    SL_STAT("<<<<<<<-----------------\n.");
}

uint64_t GetTimeMS() {
    return GetTimeUS() / 1000;
}

long getHZ() {
    return sysconf(_SC_CLK_TCK);
}

long getMemPageSizeK() {
    return page_size;
}
