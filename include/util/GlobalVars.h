// Process-wide debug, trace and tuning switches (g_GlobalVars), the loop counter and cached
// clock of the main loop, the log folder and the process start time. Written by the main
// thread (start-up, reloads, ticks), read by every thread without a lock: each switch is a
// single aligned integer, so a reader may see a mix of old and new values during a reload.
// The loading from the debug settings files is done by the frame (App::LoadGlobalVars).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>

#include "util/Snapshot.h"

typedef std::set<int> SET_INT;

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

    // Lookups in the opcode lists (util/GlobalVarsLoad.cpp); any thread.
    bool IsDisableTracePkg(int luaOpcode) const;
    bool isDisableLogReadWritePkg(int luaOpcode) const;
    bool IsX2CNoLogPkg(int luaOpcode) const;
    // False when bDontLogEndHandlePacket is set, else true unless the opcode is in setDisableLogEndHandle.
    bool IsEnableLogEndHandle(int luaOpcode) const;

    uint32_t app_loopCnt = 0;
    uint32_t UNIX_TIME = 0;
    uint64_t UNIX_MS_TIME = 0;
    std::string strLogFolder;  // LogDir; the frame sets it ("./log/" by default)
    int bEnableUpdateProtoOnline = 0;
    PROCESS_CREATE_DT ProcessCreateDT;

    // Switches of table Debug, named like their keys.
    int bLogFileNameWithDT = 0;
    int bShouldSperateLogFiles = 0;
    int bTraceClearReadBuffer = 0;
    int TRACE_GET_PATH_PERFORMANCE = 0;
    uint32_t iHandleMsgTimeoutWarningUS = 0;
    uint32_t iHandleMsgTimeoutWarningGetLoginedDataUS = 0;
    uint32_t iMsgToDumpMinEnterCount = 0;
    int PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM = 0;
    int bProfileLuaTraceOnStartup = 0;
    int bDebugging = 0;
    int bDumpProcStatRawToLog = 0;
    uint32_t iDBQueryLongTimeThresholdUS = 0;
    int bDumpPkgBinIfNeeded = 0;
    int bDumpPkgBinSndRcv = 0;
    int bDumpPushOutPacket = 0;
    int bDumpP2CForwardPkg = 0;
    int b_trace_p2c_send_data = 0;
    int PROFILE_DEBUG_CLIENT_PKG = 0;
    int PROFILE_DEBUG_CLIENT_PKG_DUMP_BIN_BEFORE_CONVERT = 0;
    int PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL = 0;
    int iPrintLogLevel = 0;
    int PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT = 0;
    int PROFILE_TRACE_FORWARD_TO_CLIENT = 0;
    int bPrintPkgInfo = 0;
    int iGetFovTimeoutUS = 0;
    int bEnableTraceClientPkgHandleTime = 0;
    int bEnablePkgRankBegin = 0;
    int bEnablePkgRankEnd = 0;
    int bEnablePkgRankNum = 0;
    int bTraceCallMainIndex = 0;
    int bPrintAndLogMsgEnablePrint = 0;
    int bTraceCurl = 0;
    int bTrace_read_socket_num = 0;
    int bTrace_write_socket_num = 0;
    int bTraceDispatchMsg = 0;
    int bTrace_dbSendPacket = 0;
    int bTraceSocketRef = 0;
    int bTraceClock = 0;
    int bTraceEpollWriteEvent = 0;
    int bTraceLZFDecompress = 0;
    int bTraceAddLuaTask = 0;
    int bTracePacketRef = 0;
    int bDontLogEndHandlePacket = 0;
    int bLogUndoPacket = 0;
    int bPROFILE_ENABLE_NETSTATIC = 0;
    int PROFILE_STAT_PERIOD_US = 0;
    int PROFILE_ENABLE_DUMP_PLAYER_COUNT_DETAIL = 0;
    uint32_t bUseCondSelf = 0;
    int PROFILE_ENABLE_DUMP_CPU_MEM_USAGE = 0;
    int PROFILE_DISABLE_NET_STAT = 0;
    uint32_t PROFILE_NET_STAT_MIN_TOTAL_SND = 0;
    uint32_t PROFILE_NET_STAT_MIN_TOTAL_RCV = 0;
    int bPROFILE_ENABLE_THROUGH_CACHE_BUF = 0;
    int bProfileWritePkgC2X = 0;
    int iCallLuaTimeoutUS = 0;
    int bGUARD_TIME_OUT_APP_INIT = 0;
    int iCallAddAOIObjTimeoutUS = 0;
    int iCallGetFovChangeObjectsTimeoutUS = 0;
    int bDumpLuaSndPkg = 0;
    int bEnableLogNet = 0;
    int iCallLuaUpdateTimeoutThresholdUS = 0;
    int bLogPlayerCountNeeded = 0;
    int PROFILE_ENABLE_ANALYST = 0;

    // Opcode lists of the debug settings, replaced as a whole by each load (any thread reads).
    Snapshot<SET_INT> setDisableLogEndHandle;
    Snapshot<SET_INT> setDisableLogReadWritePkg;
    Snapshot<SET_INT> setDisableTracePkg;
    Snapshot<SET_INT> setDisablePkgLuaTimeoutGuard;
    Snapshot<SET_INT> setX2CNoLogPkg;
    int C2M_CHARACTERS_GET_LOGINED_DATA = 4609;
    int luaMaxProcUsTime = 0;
    int bEnableLuaTimeoutGuard = 0;
    int LOG_BUF_SIZE = 0;
    int LOG_FILE_SIZE = 0;
    int PROFILE_ENABLE_MOVE_PKG_OPT = 0;
    int PROFILE_ENABLE_APPEAR_DISAPPEAR_OPT = 0;
    int PROFILE_ENABLE_FIGHT_PKG_OPT = 0;
};

extern CGlobalVars g_GlobalVars;

// Process id and main-thread id, recorded during static initialisation (before any fork).
extern pid_t g_iPid;
extern uint32_t g_uAppTid;
