/*
 * Collects per-manager network statistics: bytes and message counts for received and sent packets,
 * broken down by the opcode pair read from each packet header, along with handling time per
 * message type and a connection count. Callers feed OnRcvMsg, OnSendMsg, OnHandleMsg and
 * AddConnCount, and each takes the mutex of its own block. OnTimer then copies and resets the
 * period figures under those mutexes and writes the report through WRITE_STAT_LOG after releasing
 * them. Most entry points do nothing when PROFILE_DISABLE_NET_STAT is set.
 */
#include "analyst/NetStatic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DebugMacros.h"
#include "thread/Thread.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

namespace {

// Bytes of the header that hold the two opcodes (the key's source).
const int KEY_HEADER_BYTES = 8;

// Checked at the top of most entry points, so a nonzero PROFILE_DISABLE_NET_STAT makes them return
// before touching any state.
inline bool disabled() {
    return g_GlobalVars.PROFILE_DISABLE_NET_STAT != 0;
}

// The log formats use %u, so 64-bit figures are cut to their low 32 bits.
inline unsigned low32(uint64_t v) {
    return static_cast<unsigned>(v & 0xFFFFFFFFu);
}

// The opcode label after `prefix`: "[%-8u/%-8u]" when both opcodes are set, else "[%-17u]" with the one that
// is.
std::string formatOpcodes(const char* prefix, unsigned op, unsigned luaOp) {
    // The single-opcode width of 17 equals 8 + '/' + 8, so both forms line up in the log; with
    // both opcodes zero it prints 0.
    char buf[64];
    if (op != 0 && luaOp != 0)
        snprintf(buf, sizeof buf, "%s[%-8u/%-8u]", prefix, op, luaOp);
    else
        snprintf(buf, sizeof buf, "%s[%-17u]", prefix, op != 0 ? op : luaOp);
    return buf;
}

// "  [%s/%s]" or "  [%s]" with the opcode names.
std::string formatNames(unsigned op, unsigned luaOp) {
    std::string s = "  [";
    if (op != 0 && luaOp != 0) {
        s += GetOpCodeName(op);
        s += "/";
        s += getPkgName(luaOp);
    } else if (op != 0) {
        s += GetOpCodeName(op);
    } else {
        s += getPkgName(luaOp);
    }
    s += "]";
    return s;
}

}  // namespace

// A zero or positive delta counts as an increment and may raise the maximum, while a negative one
// adds its magnitude to i32Dec. From current 3 and max 3, AddCount(2) gives current 5, max 5 and
// Inc 2; AddCount(-4) then gives current 1 and Dec 4, with max still 5.
void COUNT_STAT::AddCount(int iDelta) {
    bChanged = true;
    i32CurrentCount += iDelta;
    if (iDelta < 0) {
        i32Dec += -iDelta;
    } else {
        i32Inc += iDelta;
        if (i32CurrentCount > i32MaxCount) i32MaxCount = i32CurrentCount;
    }
}

// Starts a new report period; the live count and its maximum carry over.
void COUNT_STAT::Reset() {
    bChanged = false;
    i32Inc = 0;
    i32Dec = 0;
}

void CNetStatic::SizeInfo::Init() {
    u64TotalCount = u64AvgSize = u64MaxSize = u64MinSize = u64TotalSize = 0;
}

// The average is the integer mean, recomputed on each call, and a zero minimum means none has been
// set yet. Sizes 100, 40 and 70 give count 3, total 210, avg 70, max 100 and min 40.
void CNetStatic::SizeInfo::AddSize(uint64_t uSize) {
    ++u64TotalCount;
    u64TotalSize += uSize;
    u64AvgSize = u64TotalSize / u64TotalCount;
    if (uSize > u64MaxSize) u64MaxSize = uSize;
    if (u64MinSize == 0 || uSize < u64MinSize) u64MinSize = uSize;
}

// Finds or creates the entry for an opcode pair, with the Lua opcode in the high 32 bits of the
// key, as MakeKey builds it. The map owns each entry, and m_StaticSet keeps its pointer in
// creation order for the reports. Entries are never removed, so these pointers stay valid. Callers
// hold this block's mutex.
CNetStatic::StaticInfo* CNetStatic::STAT_DATA::GetStaticInfo(unsigned uLuaOpCode, unsigned uOpCode) {
    uint64_t key = (static_cast<uint64_t>(uLuaOpCode) << 32) | uOpCode;
    std::unique_ptr<StaticInfo>& slot = m_StaticMap[key];
    if (!slot) {
        slot.reset(new StaticInfo());
        slot->uLuaOpCode = uLuaOpCode;
        slot->uOpCode = uOpCode;
        m_StaticSet.push_back(slot.get());
    }
    return slot.get();
}

// Zeroes each entry's size figures, so the per-opcode counts cover one period while StatInfoTotal
// keeps running.
void CNetStatic::STAT_DATA::ResetPeriod() {
    for (StaticInfo* info : m_StaticSet) {
        info->stSend.Init();
        info->stBrodcastSend.Init();
        info->stRcv.Init();
    }
    StatInfoPeriod.Reset();
}

void CNetStatic::STATISTIC_MSG_INFO::OnHandleMsg(unsigned us) {
    ++dwEnterCount;
    dwTotalUS += us;
    if (us > dwMaxUS) dwMaxUS = us;
}

// m_tLogLastUS starts at construction, so the first report's period is measured from here.
CNetStatic::CNetStatic()
    : m_pIOpCode2Name(nullptr), m_tLogLastUS(GetTimeUS()), m_u64PeriodMaxSnd(0), m_u64PeriodMaxRcv(0) {}

// Reads the opcode from header bytes 4-5 and the Lua opcode from bytes 6-7 in host byte order,
// using memcpy to avoid unaligned reads. The buffer must hold KEY_HEADER_BYTES. Opcode 0x0102 with
// Lua opcode 3 gives key 0x0000000300000102.
uint64_t CNetStatic::MakeKey(const void* pBuf) {
    const uint8_t* p = static_cast<const uint8_t*>(pBuf);
    uint16_t op, luaOp;
    memcpy(&op, p + 4, sizeof op);
    memcpy(&luaOp, p + 6, sizeof luaOp);
    return (static_cast<uint64_t>(luaOp) << 32) | op;
}

void CNetStatic::Init(const char* pTag) {
    if (disabled()) return;
    m_strTag = pTag != nullptr ? pTag : "";
}

void CNetStatic::SetIOpCode2Name(IOpCode2Name* p) {
    if (disabled()) return;
    m_pIOpCode2Name = p;
}

// Each accepted buffer adds to both the running total and the period total; only standard packets
// are broken down by opcode.
void CNetStatic::OnRcvMsg(const void* pBuf, int nBufSize, bool bStandardPkg) {
    if (disabled()) return;
    IF_NOT(pBuf) return;
    IF_NOT(nBufSize > 0) return;
    uint64_t size = static_cast<uint64_t>(nBufSize);
    AutoLock lock(m_dataRcv.mutex);
    // A buffer too short to hold both opcodes is counted in the totals only.
    if (bStandardPkg && nBufSize >= KEY_HEADER_BYTES) {
        uint64_t key = MakeKey(pBuf);
        m_dataRcv.GetStaticInfo(static_cast<unsigned>(key >> 32), low32(key))->stRcv.AddSize(size);
    }
    m_dataRcv.StatInfoTotal.u64Size += size;
    ++m_dataRcv.StatInfoTotal.u64Count;
    m_dataRcv.StatInfoPeriod.u64Size += size;
    ++m_dataRcv.StatInfoPeriod.u64Count;
}

void CNetStatic::OnSendMsg(void* /*socket*/, const void* pBuf, int nBufSize, bool bStandardPkg,
                           int nTargetCount) {
    if (disabled()) return;
    IF_NOT(pBuf) return;
    // A target count of 0 is taken as one send; otherwise the size is multiplied in 64 bits, so a
    // 100-byte buffer sent to 30 targets adds 3000 bytes but only one message. A negative count
    // makes the total nonpositive, and the call is dropped.
    int64_t nTotalSize = nTargetCount != 0 ? static_cast<int64_t>(nBufSize) * nTargetCount : nBufSize;
    IF_NOT(nTotalSize > 0) return;
    uint64_t size = static_cast<uint64_t>(nTotalSize);
    AutoLock lock(m_dataSnd.mutex);
    if (bStandardPkg && nBufSize >= KEY_HEADER_BYTES) {
        uint64_t key = MakeKey(pBuf);
        StaticInfo* info = m_dataSnd.GetStaticInfo(static_cast<unsigned>(key >> 32), low32(key));
        // Sends to more than one target go into the broadcast figures and, like all other sends,
        // into stSend.
        if (nTargetCount > 1) info->stBrodcastSend.AddSize(size);
        info->stSend.AddSize(size);
    }
    m_dataSnd.StatInfoTotal.u64Size += size;
    ++m_dataSnd.StatInfoTotal.u64Count;
    m_dataSnd.StatInfoPeriod.u64Size += size;
    ++m_dataSnd.StatInfoPeriod.u64Count;
}

// Counts every handled message, then keeps per-type timing in a map of values that only buffers
// holding both opcodes reach.
void CNetStatic::OnHandleMsg(const void* pBuf, int nBufSize, bool /*bStandardPkg*/, unsigned ulUsedUS) {
    if (disabled()) return;
    AutoLock lock(m_statHandle.mutex);
    ++m_statHandle.StatInfoTotal.u64Count;
    ++m_statHandle.StatInfoPeriod.u64Count;
    if (pBuf == nullptr || nBufSize < KEY_HEADER_BYTES) return;
    uint64_t key = MakeKey(pBuf);
    auto it = m_statHandle.MapType2StatisticMsgInfo.find(key);
    if (it == m_statHandle.MapType2StatisticMsgInfo.end()) {
        STATISTIC_MSG_INFO info;
        info.uOpCode = low32(key);
        info.uLuaOpCode = static_cast<uint32_t>(key >> 32);
        it = m_statHandle.MapType2StatisticMsgInfo.emplace(key, info).first;
    }
    it->second.OnHandleMsg(ulUsedUS);
}

void CNetStatic::AddConnCount(int iDelta) {
    if (disabled()) return;
    AutoLock lock(m_connMutex);
    m_ConnStat.AddCount(iDelta);
}

// Returns a copy taken under the lock, so the caller gets one consistent set of figures.
COUNT_STAT CNetStatic::getConnStat() {
    AutoLock lock(m_connMutex);
    return m_ConnStat;
}

const char* CNetStatic::mgrName() {
    return m_pIOpCode2Name != nullptr ? m_pIOpCode2Name->GetThreadSocketMgrName() : "";
}

// secs is the whole number of seconds since the previous call, and OnTimer_Process needs it to be
// at least 1.
void CNetStatic::OnTimer(uint64_t tNow) {
    if (disabled()) return;
    uint64_t secs = (tNow - m_tLogLastUS) / 1000000;
    m_tLogLastUS = tNow;

    uint64_t sent, received, handled;
    {
        AutoLock lock(m_dataSnd.mutex);
        sent = m_dataSnd.StatInfoTotal.u64Count;
    }
    {
        AutoLock lock(m_dataRcv.mutex);
        received = m_dataRcv.StatInfoTotal.u64Count;
    }
    {
        AutoLock lock(m_statHandle.mutex);
        handled = m_statHandle.StatInfoTotal.u64Count;
    }
    // Nothing is reported, and connection changes are kept, until a message has ever been sent,
    // received or handled.
    if (sent == 0 && received == 0 && handled == 0) return;

    // Taken and reset in one hold, so a change made while the report runs lands in the next one.
    COUNT_STAT conn;
    {
        AutoLock lock(m_connMutex);
        conn = m_ConnStat;
        m_ConnStat.Reset();
    }
    if (conn.bChanged) {
        SL_STAT("===[" << mgrName() << "]========ConnCount:" << conn.i32CurrentCount << "/"
                       << conn.i32MaxCount << " Inc:" << conn.i32Inc << " Dec:" << conn.i32Dec
                       << " *********");
    }
    OnTimer_Process(m_dataSnd, true, secs);
    OnTimer_Process(m_dataRcv, false, secs);
    PrintMsgStatInfo();
}

void CNetStatic::OnTimer_Process(STAT_DATA& data, bool bSend, uint64_t u64Secs) {
    // Under one second the report is skipped, and the period figures keep accumulating.
    if (u64Secs == 0) return;
    // Copy what the report prints and start the new period; the formatting runs after the lock is released
    // so that the I/O threads and senders of this manager are held up only for the copy.
    std::vector<StaticInfo> entries;
    NETSTAT_INFO total, period;
    {
        AutoLock lock(data.mutex);
        // An entry is kept when either its send or its receive count for this period passes its
        // threshold.
        for (const StaticInfo* info : data.m_StaticSet) {
            if (info->stSend.u64TotalCount > g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_SND ||
                info->stRcv.u64TotalCount > g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_RCV)
                entries.push_back(*info);
        }
        total = data.StatInfoTotal;
        period = data.StatInfoPeriod;
        data.ResetPeriod();
    }
    // Largest total size comes first, using the send or receive figures according to bSend.
    std::sort(entries.begin(), entries.end(), [bSend](const StaticInfo& a, const StaticInfo& b) {
        return bSend ? a.stSend.u64TotalSize > b.stSend.u64TotalSize
                     : a.stRcv.u64TotalSize > b.stRcv.u64TotalSize;
    });

    // Dividing bytes by secs * 1024 gives KB per second: 2,048,000 bytes over 10 s is 2048000 /
    // 10240 = 200, while >> 10 gives the 2000 KB total.
    const uint64_t rateDiv = u64Secs * 1024;
    const char* threadName = getThreadName();
    const char* name = mgrName();
    bool headWritten = false;
    for (const StaticInfo& e : entries) {
        char line[512];
        std::string text = formatOpcodes("  ", e.uOpCode, e.uLuaOpCode) + ":";
        bool appended = false;
        if (e.stSend.u64TotalCount > g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_SND) {
            const SizeInfo& s = e.stSend;
            const SizeInfo& b = e.stBrodcastSend;
            snprintf(line, sizeof line,
                     "TotalSndSz[%6uKB %6uKB/s] Count[%6u] MaxSz[%6u] AvgSz[%6u] MinSz[%6u]"
                     "BroadTotalSz[%6uKB %6uKB/s] Count[%6u] MaxSz[%6u] AvgSz[%6u] MinSz[%6u]",
                     low32(s.u64TotalSize >> 10), low32(s.u64TotalSize / rateDiv), low32(s.u64TotalCount),
                     low32(s.u64MaxSize), low32(s.u64AvgSize), low32(s.u64MinSize),
                     low32(b.u64TotalSize >> 10), low32(b.u64TotalSize / rateDiv), low32(b.u64TotalCount),
                     low32(b.u64MaxSize), low32(b.u64AvgSize), low32(b.u64MinSize));
            text += line;
            appended = true;
        }
        if (e.stRcv.u64TotalCount > g_GlobalVars.PROFILE_NET_STAT_MIN_TOTAL_RCV) {
            const SizeInfo& r = e.stRcv;
            snprintf(line, sizeof line,
                     "TotalRcvSz[%6uKB %6uKB/s] RcvCount[%6u] MaxRcvSz[%6u] AvgRcvSz[%6u] MinRcvSz[%6u]",
                     low32(r.u64TotalSize >> 10), low32(r.u64TotalSize / rateDiv), low32(r.u64TotalCount),
                     low32(r.u64MaxSize), low32(r.u64AvgSize), low32(r.u64MinSize));
            text += line;
            appended = true;
        }
        // Entries below both thresholds print nothing. The header is written only before the first
        // printed entry, so a block with no such entry writes nothing at all.
        if (!appended) continue;
        if (!headWritten) {
            headWritten = true;
            WRITE_STAT_LOG("%s", "\n");
            // Holds the highest period total seen so far for this direction; it is updated, and
            // logged as a per-second figure, only when a block is printed.
            uint64_t& periodMax = bSend ? m_u64PeriodMaxSnd : m_u64PeriodMaxRcv;
            if (period.u64Size > periodMax) {
                periodMax = period.u64Size;
                WRITE_STAT_LOG("[%s] (%s) NetStatic Period Max Changed(%s):%u KB", threadName, name,
                               bSend ? "Snd" : "Rcv", low32(periodMax / rateDiv));
            }
            if (bSend) {
                WRITE_STAT_LOG("[%s] {=====NetStatic(%s) Total: Snd Sz=%6u KB Avg=%6uKB Count=%6u",
                               threadName, name, low32(total.u64Size >> 10), low32(total.u64Size / rateDiv),
                               low32(total.u64Count));
                WRITE_STAT_LOG("  =====Period: Snd Sz=%6uKB Avg=%6uKB Count=%6u ",
                               low32(period.u64Size >> 10), low32(period.u64Size / rateDiv),
                               low32(period.u64Count));
            } else {
                // Taken after data.mutex is released, so the two locks are never held together.
                uint64_t handledTotal, handledPeriod;
                {
                    AutoLock lock(m_statHandle.mutex);
                    handledTotal = m_statHandle.StatInfoTotal.u64Count;
                    handledPeriod = m_statHandle.StatInfoPeriod.u64Count;
                }
                WRITE_STAT_LOG(
                    "[%s] {=====NetStatic(%s) Total: Rcv:Sz=%6uKB Avg=%6uKB Count=%6u  "
                    "Handled:Count=%6u=====",
                    threadName, name, low32(total.u64Size >> 10), low32(total.u64Size / rateDiv),
                    low32(total.u64Count), low32(handledTotal));
                WRITE_STAT_LOG("  =====Period: Rcv:Sz=%6uKB Avg=%6uKB Count=%6u Handled:Count=%6u=====",
                               low32(period.u64Size >> 10), low32(period.u64Size / rateDiv),
                               low32(period.u64Count), low32(handledPeriod));
            }
        }
        text += formatNames(e.uOpCode, e.uLuaOpCode);
        text += " ";
        WRITE_STAT_LOG("%s", text.c_str());
    }
    if (headWritten) WRITE_STAT_LOG("}=====NetStatic End(%s)======================", bSend ? "Snd" : "Rcv");
}

void CNetStatic::PrintMsgStatInfo() {
    // Copies at most PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM types that have nonzero time and enough
    // entries, in ascending key order (Lua opcode, then opcode). It resets every type's timing,
    // printed or not, and the types stay in the map. The period handled count is also reset here.
    std::vector<STATISTIC_MSG_INFO> written;
    {
        AutoLock lock(m_statHandle.mutex);
        std::vector<uint64_t> keys;
        keys.reserve(m_statHandle.MapType2StatisticMsgInfo.size());
        for (const auto& kv : m_statHandle.MapType2StatisticMsgInfo) keys.push_back(kv.first);
        std::sort(keys.begin(), keys.end());
        int candidates = 0;
        for (uint64_t key : keys) {
            STATISTIC_MSG_INFO& info = m_statHandle.MapType2StatisticMsgInfo[key];
            if (info.dwTotalUS != 0 && info.dwEnterCount > g_GlobalVars.iMsgToDumpMinEnterCount) {
                ++candidates;
                if (candidates <= g_GlobalVars.PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM) written.push_back(info);
            }
            info.Reset();
        }
        m_statHandle.StatInfoPeriod.Reset();
    }
    if (written.empty()) return;
    WRITE_STAT_LOG("{==============PrintMsgStatInfo begin================%s", getThreadName());
    for (const STATISTIC_MSG_INFO& e : written) {
        char line[512];
        std::string text = formatOpcodes("  msgtype =", e.uOpCode, e.uLuaOpCode);
        // The average is an integer division, with 0 when nothing was entered.
        snprintf(line, sizeof line, ", Count = %-6u , Tick = %-6u , MaxTick = %-6u AvgTick = %-6u ",
                 e.dwEnterCount, e.dwTotalUS, e.dwMaxUS,
                 e.dwEnterCount != 0 ? e.dwTotalUS / e.dwEnterCount : 0u);
        text += line;
        text += formatNames(e.uOpCode, e.uLuaOpCode);
        WRITE_STAT_LOG("%s", text.c_str());
    }
    WRITE_STAT_LOG("  }==============PrintMsgStatInfo end================");
}
