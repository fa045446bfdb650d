// Traffic statistics of one socket manager: packets received (I/O threads), queued for sending (the thread
// that queues output) and handled (the packet handle's thread), keyed by (Lua opcode << 32) | opcode read
// from the packet header, plus a connection counter. The epoll thread writes one report per statistics period
// to the statistics log (OnTimer). Each direction has its own mutex, the handling data another; reports copy
// the figures under the lock and format them after releasing it. PROFILE_DISABLE_NET_STAT turns every
// operation into a no-op.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TVector.h"
#include "thread/Mutex.h"

// A counter of connections or players since the last report.
struct COUNT_STAT {
    int32_t i32Inc = 0;
    int32_t i32Dec = 0;
    int64_t i32CurrentCount = 0;
    int64_t i32MaxCount = 0;
    bool bChanged = false;

    void AddCount(int iDelta);
    // Clears the period figures; the current and largest counts stay.
    void Reset();
};

// Names a manager's figures in the reports; implemented by ThreadSocketMgr.
class IOpCode2Name {
public:
    virtual const std::string& getLuaOpCodeName(unsigned short luaOpCode) = 0;
    virtual const char* GetThreadSocketMgrName() = 0;
    virtual ~IOpCode2Name() {}
};

class CNetStatic {
public:
    // Sizes of one kind of traffic for one key within a period.
    struct SizeInfo {
        uint64_t u64TotalCount;
        uint64_t u64AvgSize;
        uint64_t u64MaxSize;
        uint64_t u64MinSize;  // 0: nothing counted yet
        uint64_t u64TotalSize;

        SizeInfo() { Init(); }
        void Init();
        void AddSize(uint64_t uSize);
    };

    struct StaticInfo {
        unsigned uLuaOpCode = 0;
        unsigned uOpCode = 0;
        SizeInfo stSend;
        SizeInfo stBrodcastSend;  // sends to more than one target
        SizeInfo stRcv;
    };

    struct NETSTAT_INFO {
        uint64_t u64Size = 0;
        uint64_t u64Count = 0;
        void Reset() { u64Size = u64Count = 0; }
    };

    // One direction. Everything is guarded by `mutex`.
    struct STAT_DATA {
        std::unordered_map<uint64_t, std::unique_ptr<StaticInfo>> m_StaticMap;  // owns the entries
        TVector<StaticInfo*> m_StaticSet;  // the same entries, first use order
        NETSTAT_INFO StatInfoTotal;
        NETSTAT_INFO StatInfoPeriod;
        Mutex mutex;

        // The key's entry, created (zero figures) on first use; entries are never removed.
        StaticInfo* GetStaticInfo(unsigned uLuaOpCode, unsigned uOpCode);
        void ResetPeriod();
    };

    // Handling time of one key.
    struct STATISTIC_MSG_INFO {
        uint32_t dwEnterCount = 0;
        uint32_t dwTotalUS = 0;
        uint32_t dwMaxUS = 0;
        uint32_t uOpCode = 0;
        uint32_t uLuaOpCode = 0;

        void OnHandleMsg(unsigned us);
        void Reset() { dwEnterCount = dwTotalUS = dwMaxUS = 0; }
    };

    // Handling; everything is guarded by `mutex`. Only the packet counts of the two totals are used.
    struct STAT_HANDLE {
        NETSTAT_INFO StatInfoTotal;
        NETSTAT_INFO StatInfoPeriod;
        std::unordered_map<uint64_t, STATISTIC_MSG_INFO> MapType2StatisticMsgInfo;
        Mutex mutex;
    };

    CNetStatic();
    CNetStatic(const CNetStatic&) = delete;
    CNetStatic& operator=(const CNetStatic&) = delete;

    // The key of a packet: (Lua opcode at byte 6 << 32) | opcode at byte 4. Requires nBufSize >= 8.
    static uint64_t MakeKey(const void* pBuf);

    void Init(const char* pTag);
    void SetIOpCode2Name(IOpCode2Name* p);

    // I/O threads: one received packet (its raw bytes).
    void OnRcvMsg(const void* pBuf, int nBufSize, bool bStandardPkg);
    // Any thread queueing output: nBufSize counted nTargetCount times (once when 0).
    void OnSendMsg(void* socket, const void* pBuf, int nBufSize, bool bStandardPkg, int nTargetCount);
    // The handle's thread: one handled packet and the microseconds its handler took.
    void OnHandleMsg(const void* pBuf, int nBufSize, bool bStandardPkg, unsigned ulUsedUS);
    // Any thread.
    void AddConnCount(int iDelta);

    // Epoll thread: the periodic report (see the statistics log); starts a new period.
    void OnTimer(uint64_t tNow);

    const std::string& getTag() const { return m_strTag; }
    // A copy of the connection counter, taken under its lock.
    COUNT_STAT getConnStat();

private:
    struct ReportEntry;
    void OnTimer_Process(STAT_DATA& data, bool bSend, uint64_t u64Secs);
    void PrintMsgStatInfo();
    const char* mgrName();

    std::string m_strTag;
    IOpCode2Name* m_pIOpCode2Name;  // not owned
    uint64_t m_tLogLastUS;          // epoll thread only
    Mutex m_connMutex;              // guards m_ConnStat
    COUNT_STAT m_ConnStat;
    STAT_DATA m_dataSnd;
    STAT_DATA m_dataRcv;
    STAT_HANDLE m_statHandle;
    uint64_t m_u64PeriodMaxSnd;  // epoll thread only
    uint64_t m_u64PeriodMaxRcv;  // epoll thread only
};
