#include "analyst/proc_stat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/GlobalVars.h"
#include "util/LogService.h"

void VAL_STAT::OnSetVal(int64_t v) {
    i64Prev = i64ValCurrent;
    if (i64Count == 0) {
        i64Min = i64Max = i64Sum = v;
    } else {
        if (v < i64Min) i64Min = v;
        if (v > i64Max) i64Max = v;
        i64Sum += v;
    }
    i64ValCurrent = v;
    ++i64Count;
}

void VAL_INFO::SetVal(int64_t v) {
    i64Prev = i64Current;
    i64Current = v;
    valStatPeriod.OnSetVal(v);
    valStatTotal.OnSetVal(v);
    ++i64Count;
}

void VAL_INFO::resetPeriod() {
    valStatPeriod.Reset();
    i64Current = 0;
    i64Prev = 0;
}

int64_t VAL_MGR::GetVal(size_t idx) const {
    MY_ASSERT(idx < vecValInfo.size());
    return vecValInfo[idx].i64Current;
}

void VAL_MGR::resetPeriod() {
    for (VAL_INFO& info : vecValInfo) info.resetPeriod();
}

int64_t file2str(const char* file, char* buf, size_t len, int* pfd, bool bDumpLogNeeded,
                 bool bDumpProcStatRawToLog) {
    int fd;
    if (pfd != nullptr && *pfd >= 0) {
        fd = *pfd;
        if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    } else {
        fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        if (pfd != nullptr) *pfd = fd;
    }

    // /proc files may come in several pieces (cpuinfo does); read until the end or the buffer is full.
    size_t total = 0;
    while (total + 1 < len) {
        ssize_t n = read(fd, buf + total, len - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    if (pfd == nullptr) close(fd);
    if (total < 1) return -1;
    buf[total] = '\0';

    if (bDumpLogNeeded && (bDumpProcStatRawToLog || g_GlobalVars.bDumpProcStatRawToLog)) {
        WRITE_STAT_LOG("[%s]%s", file, buf);
    }
    return static_cast<int64_t>(total);
}

bool ParseThreadStatText(const char* text, THREAD_STAT_INFO& tsi) {
    // "pid (comm) state ppid ..." : comm is free text, so fields are counted from the last ')'.
    const char* p = strrchr(text, ')');
    if (p == nullptr) return false;
    ++p;

    // Fields after comm start at field 3 (state); user time is field 14, system time field 15. A valid text
    // has more than 24 fields in all, so at least 23 after comm.
    constexpr int kFirstField = 3;
    constexpr int kUtimeIdx = 14 - kFirstField;
    constexpr int kStimeIdx = 15 - kFirstField;
    constexpr int kMinFieldsAfterComm = 25 - (kFirstField - 1);
    long long utime = 0, stime = 0;
    int count = 0;
    while (count < kMinFieldsAfterComm) {
        p += strspn(p, " \t\n\r\f\v");
        if (*p == '\0') break;
        if (count == kUtimeIdx) utime = strtoll(p, nullptr, 10);
        if (count == kStimeIdx) stime = strtoll(p, nullptr, 10);
        p += strcspn(p, " \t\n\r\f\v");
        ++count;
    }
    if (count < kMinFieldsAfterComm) return false;
    tsi.ValMgr.vecValInfo[VAL_PROCESS_TASK_STAT_UTIME].SetVal(utime);
    tsi.ValMgr.vecValInfo[VAL_PROCESS_TASK_STAT_STIME].SetVal(stime);
    return true;
}

bool GetThreadStatInfo(unsigned uTid, THREAD_STAT_INFO& tsi) {
    // /proc/self stays right after a daemon or watchdog fork, unlike a process id recorded earlier.
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%u/stat", uTid);
    char buf[16384] = {};
    if (file2str(path, buf, 16382, nullptr, true, false) < 0) return false;
    return ParseThreadStatText(buf, tsi);
}

namespace {
// Kept open between calls so that a later dump rereads the same file; main thread only.
int s_cpuInfoFd = -1;
}  // namespace

bool DumpCpuInfo() {
    std::vector<char> buf(32768, '\0');
    return file2str("/proc/cpuinfo", buf.data(), 32766, &s_cpuInfoFd, true, true) >= 0;
}
