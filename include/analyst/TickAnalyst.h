// Section profiling: a scope object (CTickAnalyst) times a piece of work under a fixed section id and adds
// the elapsed microseconds to a table private to the calling thread; each thread dumps and clears its own
// table once per statistics period (TickAnalystOnAnalystTimer_Thread). Tables take no locks: only their
// thread touches them. Switched by g_GlobalVars.PROFILE_ENABLE_ANALYST; off, a scope costs one flag test at
// each end and reads no clock. Once any thread calls TickAnalystFree() no scope in any thread adds anything
// for the rest of the process.
#pragma once

#include <cassert>
#include <cstdint>

#include "analyst/AnalystTypes.h"
#include "util/GlobalVars.h"
#include "util/TimeUtil.h"

// Statistics lines show a figure by its low 32 bits, read as signed.
inline int32_t StatLow32(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// One section of one thread.
struct TIC_ANALYST_INFO {
    int64_t iEnterCount;  // scopes closed
    int64_t iUsedUS;      // their total microseconds
    int64_t u32Max;       // the longest, 0 after a reset
    int64_t u32Min;       // the shortest, 4294967295 after a reset

    TIC_ANALYST_INFO() { Reset(); }
    void Reset() {
        iEnterCount = 0;
        iUsedUS = 0;
        u32Max = 0;
        u32Min = 4294967295LL;
    }
    void TickAdd(int64_t iUS) {
        ++iEnterCount;
        iUsedUS += iUS;
        if (iUS > u32Max) u32Max = iUS;
        if (iUS < u32Min) u32Min = iUS;
    }
};

struct TICK_ANALYSTST_STAT {
    TIC_ANALYST_INFO tai[ANALYST_MAX];

    // Requires: 0 <= idx < ANALYST_MAX (ids come from ANALYST_TYPES).
    void TickAdd(int idx, int64_t iUS) {
        assert(idx >= 0 && idx < ANALYST_MAX);
        tai[idx].TickAdd(iUS);
    }
    void Reset() {
        for (TIC_ANALYST_INFO& info : tai) info.Reset();
    }
    // Writes the sections closed since the last dump to the statistics log (when STAT is permitted), then
    // resets all of them in every case. Answers true.
    bool OnAnalystTimer();
};

// The per-thread table.
struct TICK_ANALYSTST_ARR {
    TICK_ANALYSTST_STAT taMinute;

    TICK_ANALYSTST_ARR() { taMinute.Reset(); }
    void TickAdd(int idx, int64_t iUS) { taMinute.TickAdd(idx, iUS); }
    bool OnAnalystTimer() { return taMinute.OnAnalystTimer(); }
};

// Scoped section timer; place it around the work to be measured.
class CTickAnalyst {
public:
    explicit CTickAnalyst(int idx) : m_idx(idx), m_tBegin(0), m_tEnd(0) {
        if (g_GlobalVars.PROFILE_ENABLE_ANALYST) m_tBegin = GetTimeUS();
    }
    ~CTickAnalyst() {
        // A scope opened while timing was off has no start time and is not counted.
        if (g_GlobalVars.PROFILE_ENABLE_ANALYST && m_tBegin != 0) close();
    }
    CTickAnalyst(const CTickAnalyst&) = delete;
    CTickAnalyst& operator=(const CTickAnalyst&) = delete;

private:
    void close();

    int m_idx;
    uint64_t m_tBegin;  // GetTimeUS() at construction, 0 when timing was off then
    uint64_t m_tEnd;
};

// The calling thread's table, created (all sections reset) on first use; owned by the thread and freed when
// it ends.
TICK_ANALYSTST_ARR* GetTickAnalystArr();

// With section timing on: dump and clear the calling thread's table.
void TickAnalystOnAnalystTimer_Thread();

// Called by each thread loop once it has ended: stops section accounting in every thread, then (timing on)
// frees the calling thread's table.
void TickAnalystFree();

// Per-thread statistics step, run by every thread loop once per statistics period: the thread's CPU times,
// then its section dump. The arguments are not used.
void OnIdle_Thread_5Minutes(uint64_t tNowUS, bool bApp);

// Main thread: the general performance lines (clock ticks and page size once per process, player count, end
// mark).
void DumpPerformanceStat();

uint64_t GetTimeMS();    // wall-clock milliseconds (GetTimeUS() / 1000)
long getHZ();            // clock ticks per second
long getMemPageSizeK();  // memory page size in KiB
