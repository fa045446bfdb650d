// Readers of /proc for the statistics log: a thread's user and system CPU time (any thread, on its own
// record) and the CPU description (main thread only, once at start-up). Values land in small records that
// also keep minimum, maximum and sum. Unreadable or malformed files answer false (or -1) and log nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Statistics of one value.
struct VAL_STAT {
    int64_t i64ValCurrent;
    int64_t i64Min;
    int64_t i64Max;
    int64_t i64Sum;
    int64_t i64Count;
    int64_t i64Prev;

    VAL_STAT() { Reset(); }
    void Reset() { i64ValCurrent = i64Min = i64Max = i64Sum = i64Count = i64Prev = 0; }
    void OnSetVal(int64_t v);
};

// One sampled quantity.
struct VAL_INFO {
    int64_t i64Current = 0;
    uint32_t uUnit = 0;      // conversion divisor, 0 = none (nothing sets it: values are stored as read)
    uint32_t uUnitRate = 0;  // conversion multiplier, 0 = none
    int64_t i64Prev = 0;
    int64_t i64Count = 0;
    VAL_STAT valStatPeriod;  // since the last period reset
    VAL_STAT valStatTotal;   // since construction

    void SetVal(int64_t v);
    void resetPeriod();
};

struct VAL_MGR {
    std::vector<VAL_INFO> vecValInfo;

    explicit VAL_MGR(size_t count) : vecValInfo(count) {}
    // Requires: idx < vecValInfo.size() (an invariant: the process stops otherwise).
    int64_t GetVal(size_t idx) const;
    void resetPeriod();
};

enum VAL_PROCESS_TASK_STAT {
    VAL_PROCESS_TASK_STAT_UTIME = 0,  // user time, clock ticks
    VAL_PROCESS_TASK_STAT_STIME = 1,  // system time, clock ticks
    VAL_PROCESS_TASK_STAT_MAX = 2,
};

struct THREAD_STAT_INFO {
    VAL_MGR ValMgr{VAL_PROCESS_TASK_STAT_MAX};

    int64_t GetVal(size_t idx) const { return ValMgr.GetVal(idx); }
};

// Reads a small file into buf (at most len - 1 bytes, zero-terminated) and answers the bytes read, or -1 when
// it cannot be opened or nothing was read. With pfd pointing at an open descriptor (not -1) that descriptor
// is rewound and reused; otherwise the file is opened and, when pfd is given, the new descriptor is kept in
// *pfd (closed otherwise). With bDumpLogNeeded and either bDumpProcStatRawToLog or the debug switch of the
// same name, the path and text go to the statistics log. Requires: buf != nullptr, len >= 2.
int64_t file2str(const char* file, char* buf, size_t len, int* pfd, bool bDumpLogNeeded,
                 bool bDumpProcStatRawToLog);

// Parses the text of a task "stat" file: fields are counted after the last ')' (the thread name may hold
// blanks and
// ')'); user and system time (fields 14 and 15) go to items 0 and 1 by SetVal. False when the text has too
// few fields.
bool ParseThreadStatText(const char* text, THREAD_STAT_INFO& tsi);

// Reads /proc/self/task/<uTid>/stat (uTid: kernel thread id of a thread of this process).
bool GetThreadStatInfo(unsigned uTid, THREAD_STAT_INFO& tsi);

// Copies /proc/cpuinfo to the statistics log; keeps its descriptor for later calls. Main thread only.
bool DumpCpuInfo();
