// Process-wide debug, trace and tuning switches (g_GlobalVars), the loop counter and cached
// clock of the main loop, the log folder and the process start time. Written by the main
// thread (start-up, reloads, ticks), read by every thread without a lock: each switch is a
// relaxed atomic integer, so a reader may see a mix of old and new values during a reload but
// never a torn one; the log folder and the opcode lists are snapshots replaced as a whole.
// The loading from the debug settings files is done by the frame (App::LoadGlobalVars).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "util/Snapshot.h"

typedef std::set<int> SET_INT;

// An integer setting that one thread writes while others read it without a lock. It reads and
// assigns like the plain integer it stands for (relaxed: a switch orders nothing else). Not
// copyable: pass the value (read it into a local, or cast it for printf-style calls).
template <class T>
class AtomicSetting {
public:
    typedef T value_type;
    constexpr AtomicSetting() noexcept : m_v(T()) {}
    constexpr explicit AtomicSetting(T v) noexcept : m_v(v) {}
    AtomicSetting(const AtomicSetting&) = delete;
    AtomicSetting& operator=(const AtomicSetting&) = delete;

    operator T() const noexcept { return m_v.load(std::memory_order_relaxed); }
    T load() const noexcept { return m_v.load(std::memory_order_relaxed); }
    T operator=(T v) noexcept {
        m_v.store(v, std::memory_order_relaxed);
        return v;
    }
    T operator++() noexcept { return m_v.fetch_add(1, std::memory_order_relaxed) + 1; }
    T operator+=(T d) noexcept { return m_v.fetch_add(d, std::memory_order_relaxed) + d; }

private:
    std::atomic<T> m_v;
};

// A text setting replaced by reloads while other threads read it: a reference taken from it
// stays valid (every published text is kept), and an assignment publishes a new copy.
class SettingText : public Snapshot<std::string> {
public:
    operator const std::string&() const { return get(); }
    SettingText& operator=(std::string v) {
        publish(std::move(v));
        return *this;
    }
    friend bool operator==(const SettingText& a, const std::string& b) { return a.get() == b; }
    friend bool operator!=(const SettingText& a, const std::string& b) { return a.get() != b; }
    friend std::ostream& operator<<(std::ostream& os, const SettingText& t) { return os << t.get(); }
};

// Local date and time at which g_GlobalVars was constructed.
struct PROCESS_CREATE_DT {
    uint32_t uYear = 0;
    uint32_t uMonth = 0;  // 1..12
    uint32_t uDay = 0;
    uint32_t uHour = 0;
    uint32_t uMinute = 0;
    uint32_t uSecond = 0;
    uint32_t uMicroSecond = 0;  // of the current second
    uint32_t uDayOfWeek = 0;    // 0 = Sunday
};

class CGlobalVars {
public:
    CGlobalVars();

    // Fills ProcessCreateDT from the wall clock in local time.
    void InitProcessCreateDT();

    // Lookups in the opcode lists (filled by util/GlobalVarsLoad.cpp); any thread.
    bool IsDisableTracePkg(int luaOpcode) const;
    bool isDisableLogReadWritePkg(int luaOpcode) const;
    bool IsX2CNoLogPkg(int luaOpcode) const;
    // False when bDontLogEndHandlePacket is set, else true unless the opcode is in setDisableLogEndHandle.
    bool IsEnableLogEndHandle(int luaOpcode) const;

    AtomicSetting<uint32_t> app_loopCnt;
    AtomicSetting<uint32_t> UNIX_TIME;
    AtomicSetting<uint64_t> UNIX_MS_TIME;
    SettingText strLogFolder;  // LogDir; the frame sets it ("./log/" by default)
    int bEnableUpdateProtoOnline = 0;
    PROCESS_CREATE_DT ProcessCreateDT;

    // Switches of table Debug, named like their keys.
    AtomicSetting<int> bLogFileNameWithDT;
    AtomicSetting<int> bShouldSperateLogFiles;
    AtomicSetting<int> bTraceClearReadBuffer;
    AtomicSetting<int> TRACE_GET_PATH_PERFORMANCE;
    AtomicSetting<uint32_t> iHandleMsgTimeoutWarningUS;
    AtomicSetting<uint32_t> iHandleMsgTimeoutWarningGetLoginedDataUS;
    AtomicSetting<uint32_t> iMsgToDumpMinEnterCount;
    AtomicSetting<int> PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM;
    AtomicSetting<int> bProfileLuaTraceOnStartup;
    AtomicSetting<int> bDebugging;
    AtomicSetting<int> bDumpProcStatRawToLog;
    AtomicSetting<uint32_t> iDBQueryLongTimeThresholdUS;
    AtomicSetting<int> bDumpPkgBinIfNeeded;
    AtomicSetting<int> bDumpPkgBinSndRcv;
    AtomicSetting<int> bDumpPushOutPacket;
    AtomicSetting<int> bDumpP2CForwardPkg;
    AtomicSetting<int> b_trace_p2c_send_data;
    AtomicSetting<int> PROFILE_DEBUG_CLIENT_PKG;
    AtomicSetting<int> PROFILE_DEBUG_CLIENT_PKG_DUMP_BIN_BEFORE_CONVERT;
    AtomicSetting<int> PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL;
    AtomicSetting<int> iPrintLogLevel;
    AtomicSetting<int> PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT;
    AtomicSetting<int> PROFILE_TRACE_FORWARD_TO_CLIENT;
    AtomicSetting<int> bPrintPkgInfo;
    AtomicSetting<int> iGetFovTimeoutUS;
    AtomicSetting<int> bEnableTraceClientPkgHandleTime;
    AtomicSetting<int> bEnablePkgRankBegin;
    AtomicSetting<int> bEnablePkgRankEnd;
    AtomicSetting<int> bEnablePkgRankNum;
    AtomicSetting<int> bTraceCallMainIndex;
    AtomicSetting<int> bPrintAndLogMsgEnablePrint;
    AtomicSetting<int> bTraceCurl;
    AtomicSetting<int> bTrace_read_socket_num;
    AtomicSetting<int> bTrace_write_socket_num;
    AtomicSetting<int> bTraceDispatchMsg;
    AtomicSetting<int> bTrace_dbSendPacket;
    AtomicSetting<int> bTraceSocketRef;
    AtomicSetting<int> bTraceClock;
    AtomicSetting<int> bTraceEpollWriteEvent;
    AtomicSetting<int> bTraceLZFDecompress;
    AtomicSetting<int> bTraceAddLuaTask;
    AtomicSetting<int> bTracePacketRef;
    AtomicSetting<int> bDontLogEndHandlePacket;
    AtomicSetting<int> bLogUndoPacket;
    AtomicSetting<int> bPROFILE_ENABLE_NETSTATIC;
    AtomicSetting<int> PROFILE_STAT_PERIOD_US;
    AtomicSetting<int> PROFILE_ENABLE_DUMP_PLAYER_COUNT_DETAIL;
    AtomicSetting<uint32_t> bUseCondSelf;
    AtomicSetting<int> PROFILE_ENABLE_DUMP_CPU_MEM_USAGE;
    AtomicSetting<int> PROFILE_DISABLE_NET_STAT;
    AtomicSetting<uint32_t> PROFILE_NET_STAT_MIN_TOTAL_SND;
    AtomicSetting<uint32_t> PROFILE_NET_STAT_MIN_TOTAL_RCV;
    AtomicSetting<int> bPROFILE_ENABLE_THROUGH_CACHE_BUF;
    AtomicSetting<int> bProfileWritePkgC2X;
    AtomicSetting<int> iCallLuaTimeoutUS;
    AtomicSetting<int> bGUARD_TIME_OUT_APP_INIT;
    AtomicSetting<int> iCallAddAOIObjTimeoutUS;
    AtomicSetting<int> iCallGetFovChangeObjectsTimeoutUS;
    AtomicSetting<int> bDumpLuaSndPkg;
    AtomicSetting<int> bEnableLogNet;
    AtomicSetting<int> iCallLuaUpdateTimeoutThresholdUS;
    AtomicSetting<int> bLogPlayerCountNeeded;
    AtomicSetting<int> PROFILE_ENABLE_ANALYST;

    // Opcode lists of the debug settings, replaced as a whole by each load (any thread reads).
    Snapshot<SET_INT> setDisableLogEndHandle;
    Snapshot<SET_INT> setDisableLogReadWritePkg;
    Snapshot<SET_INT> setDisableTracePkg;
    Snapshot<SET_INT> setDisablePkgLuaTimeoutGuard;
    Snapshot<SET_INT> setX2CNoLogPkg;
    int C2M_CHARACTERS_GET_LOGINED_DATA = 4609;
    AtomicSetting<int> luaMaxProcUsTime;
    int bEnableLuaTimeoutGuard = 0;
    AtomicSetting<int> LOG_BUF_SIZE;
    AtomicSetting<int> LOG_FILE_SIZE;
    // Set once by App::startUp before any other thread runs.
    int PROFILE_ENABLE_MOVE_PKG_OPT = 0;
    int PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT = 0;
    int PROFILE_ENABLE_FIGHT_PKG_OPT = 0;
};

extern CGlobalVars g_GlobalVars;

// Process id and main-thread id, recorded during static initialisation (before any fork).
extern pid_t g_iPid;
extern uint32_t g_uAppTid;
