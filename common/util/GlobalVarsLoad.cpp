/*
 * Loads run-time settings from the main configuration and from two Lua files under the script
 * root, DebugFlag.lua and OptimizeSetting.lua. Each Lua file gets its reader once, cached in a
 * function-local static. A missing DebugFlag.lua leaves the reader null and every debug value 0,
 * while a missing or failing OptimizeSetting.lua stops start-up. LoadGlobalVars re-runs
 * DebugFlag.lua, passes each key of table Debug through kDebugKeys into g_GlobalVars or Lua
 * globals, and publishes the opcode lists as whole sets. The three output functions are what
 * iOutputLuaDbgStringPrintOrLog chooses between; each prefixes the Lua update index.
 */
#include "util/GlobalVarsLoad.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "PB_Lua/PBSwitches.h"
#include "analyst/OpcodesRank.h"
#include "lua/lua_aux.h"
#include "net/Packet.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "util/StartSettings.h"
#include "util/Loger.h"
#include "util/Util.h"

ConfigFile g_ConfigFileDebugFlag;
ConfigFile g_ConfigFileOptimize;

namespace {

// One key of table Debug and where its value goes.
struct DebugKey {
    // Key name inside table Debug; the macros below produce it from the target's name.
    const char* key;
    // Takes the integer read for the key, which is 0 when there is no reader, and writes it to its
    // destination.
    void (*store)(int value);
};

// clang-format off
#define DEBUG_FIELD(name) {#name, [](int v) { g_GlobalVars.name = static_cast<decltype(g_GlobalVars.name)::value_type>(v); }}
// Hands the value to SET_GLOBAL_LUA under the same name, so the setting lands in the Lua side's
// globals instead of g_GlobalVars.
#define DEBUG_GLOBAL_LUA(name) {#name, [](int v) { SET_GLOBAL_LUA(name, v); }}
// clang-format on

LuaDbgOutputFn outputFunctionFor(int mode) {
    // 0 and 1 both mean print only and 2 means thread log only. Any other value, negative ones
    // included, does both.
    switch (mode) {
        case 0:
        case 1:
            return &output_lua_dbg_stringPrintOnly;
        case 2:
            return &output_lua_dbg_stringWriteThreadLog;
        default:
            return &output_lua_dbg_stringBoth;
    }
}

// The 73 keys of table Debug, in reading order.
const DebugKey kDebugKeys[] = {
    DEBUG_FIELD(bLogFileNameWithDT),
    {"bShouldSperateLogFiles",
     [](int v) {
         // Besides its own flag, this key re-sends the current bEnableLuaTimeoutGuard value to Lua
         // each time it is loaded.
         g_GlobalVars.bShouldSperateLogFiles = v;
         SET_GLOBAL_LUA(bEnableLuaTimeoutGuard, g_GlobalVars.bEnableLuaTimeoutGuard);
     }},
    DEBUG_FIELD(bTraceClearReadBuffer),
    DEBUG_FIELD(TRACE_GET_PATH_PERFORMANCE),
    DEBUG_FIELD(iHandleMsgTimeoutWarningUS),
    DEBUG_FIELD(iHandleMsgTimeoutWarningGetLoginedDataUS),
    DEBUG_FIELD(iMsgToDumpMinEnterCount),
    DEBUG_FIELD(PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM),
    {"iOutputLuaDbgStringPrintOrLog",
     [](int v) { SET_GLOBAL_LUA(pfnOutputLuaDbgString, outputFunctionFor(v)); }},
    DEBUG_FIELD(bProfileLuaTraceOnStartup),
    DEBUG_FIELD(bDebugging),
    DEBUG_FIELD(bDumpProcStatRawToLog),
    DEBUG_FIELD(iDBQueryLongTimeThresholdUS),
    DEBUG_FIELD(bDumpPkgBinIfNeeded),
    DEBUG_FIELD(bDumpPkgBinSndRcv),
    DEBUG_FIELD(bDumpPushOutPacket),
    DEBUG_FIELD(bDumpP2CForwardPkg),
    DEBUG_FIELD(b_trace_p2c_send_data),
    DEBUG_FIELD(PROFILE_DEBUG_CLIENT_PKG),
    DEBUG_FIELD(PROFILE_DEBUG_CLIENT_PKG_DUMP_BIN_BEFORE_CONVERT),
    DEBUG_FIELD(PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL),
    DEBUG_FIELD(iPrintLogLevel),
    DEBUG_FIELD(PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT),
    DEBUG_FIELD(PROFILE_TRACE_FORWARD_TO_CLIENT),
    DEBUG_FIELD(bPrintPkgInfo),
    DEBUG_FIELD(iGetFovTimeoutUS),
    DEBUG_FIELD(bEnableTraceClientPkgHandleTime),
    DEBUG_FIELD(bEnablePkgRankBegin),
    DEBUG_FIELD(bEnablePkgRankEnd),
    DEBUG_FIELD(bEnablePkgRankNum),
    DEBUG_FIELD(bTraceCallMainIndex),
    DEBUG_FIELD(bPrintAndLogMsgEnablePrint),
    {"bPBDBG_ENABLE_TRACE_ENC_DEC_FIELD", [](int v) { PBDBG_ENABLE_TRACE_ENC_DEC_FIELD = (v != 0); }},
    DEBUG_GLOBAL_LUA(bGlobalEnableDumpLuaCallStack),
    DEBUG_GLOBAL_LUA(bPROFILE_LUA_ENG_TRACE_GC),
    DEBUG_GLOBAL_LUA(iProfileLuaEngPrecallTimeOutUS),
    DEBUG_GLOBAL_LUA(iProfileLuaEngCPrecallTimeOutUS),
    DEBUG_GLOBAL_LUA(iProfileLuaEngExecuteTimeOutUS),
    DEBUG_GLOBAL_LUA(iProfileLuaEngPcallTimeOutUS),
    DEBUG_GLOBAL_LUA(iProfileLuaEngCPcallTimeOutUS),
    DEBUG_FIELD(bTraceCurl),
    DEBUG_FIELD(bTrace_read_socket_num),
    DEBUG_FIELD(bTrace_write_socket_num),
    DEBUG_FIELD(bTraceDispatchMsg),
    DEBUG_FIELD(bTrace_dbSendPacket),
    DEBUG_FIELD(bTraceSocketRef),
    DEBUG_FIELD(bTraceClock),
    DEBUG_FIELD(bTraceEpollWriteEvent),
    DEBUG_FIELD(bTraceLZFDecompress),
    DEBUG_FIELD(bTraceAddLuaTask),
    DEBUG_FIELD(bTracePacketRef),
    DEBUG_FIELD(bDontLogEndHandlePacket),
    DEBUG_FIELD(bLogUndoPacket),
    DEBUG_FIELD(bPROFILE_ENABLE_NETSTATIC),
    DEBUG_FIELD(PROFILE_STAT_PERIOD_US),
    DEBUG_FIELD(PROFILE_ENABLE_DUMP_PLAYER_COUNT_DETAIL),
    DEBUG_FIELD(bUseCondSelf),
    DEBUG_FIELD(PROFILE_ENABLE_DUMP_CPU_MEM_USAGE),
    DEBUG_FIELD(PROFILE_DISABLE_NET_STAT),
    DEBUG_FIELD(PROFILE_NET_STAT_MIN_TOTAL_SND),
    DEBUG_FIELD(PROFILE_NET_STAT_MIN_TOTAL_RCV),
    DEBUG_FIELD(bPROFILE_ENABLE_THROUGH_CACHE_BUF),
    DEBUG_FIELD(bProfileWritePkgC2X),
    DEBUG_FIELD(iCallLuaTimeoutUS),
    DEBUG_FIELD(bGUARD_TIME_OUT_APP_INIT),
    DEBUG_FIELD(iCallAddAOIObjTimeoutUS),
    DEBUG_FIELD(iCallGetFovChangeObjectsTimeoutUS),
    DEBUG_FIELD(bDumpLuaSndPkg),
    DEBUG_FIELD(bEnableLogNet),
    DEBUG_FIELD(iCallLuaUpdateTimeoutThresholdUS),
    DEBUG_FIELD(bLogPlayerCountNeeded),
    DEBUG_FIELD(PROFILE_ENABLE_ANALYST),
    {"bEnableUpdateProtoOnline", [](int v) { g_bEnableUpdateProtoOnline = v; }},
};
// Adding or removing an entry without changing the count stops the build, so the comment above and
// the table stay in step.
static_assert(sizeof(kDebugKeys) / sizeof(kDebugKeys[0]) == 73, "table Debug has 73 keys");

#undef DEBUG_FIELD
#undef DEBUG_GLOBAL_LUA

std::string scriptDir() {
    // With no ScriptDir the paths built from this are relative to the working directory.
    return ConfigFile::getInstance().getStringDefault("ScriptDir", "");
}

ConfigFile* loadDebugFlag() {
    // Held while ScriptDir is read and the file is loaded, so a concurrent change to the main
    // configuration is not seen half-way.
    AutoLock lock(ConfigFile::getInstance().GetCfgMutex());
    const std::string dir = scriptDir();
    const std::string path = dir + "include/DebugFlag.lua";
    // The null result is cached by the caller's static, so a file added later is not picked up
    // while the process runs.
    if (!IsFileExist(path.c_str())) return nullptr;
    // A file that fails part-way still counts: what it set before the failure applies.
    g_ConfigFileDebugFlag.SetSource(path.c_str(), (dir + "include/opcodes.lua").c_str());
    return &g_ConfigFileDebugFlag;
}

ConfigFile* loadOptimize() {
    AutoLock lock(ConfigFile::getInstance().GetCfgMutex());
    // The first file read below the script root: a root that is missing or wrong is named here.
    const std::string dir = start_setting::text(ConfigFile::getInstance(), nullptr, "ScriptDir",
                                                "the script root, ending with \"/\"");
    // Built with whatever start_setting::text returned, which must end in "/" for the join to form
    // a path.
    const std::string path = dir + "loadfirst_noreload/OptimizeSetting.lua";
    if (!IsFileExist(path.c_str()))
        start_setting::fail("ScriptDir", "\"" + dir + "\" holds no loadfirst_noreload/OptimizeSetting.lua",
                            "the script root, ending with \"/\"");
    // A mandatory file read once: one that does not run through stops the start-up.
    if (!g_ConfigFileOptimize.SetSource(path.c_str(), (dir + "include/opcodes.lua").c_str())) {
        // Printed to standard output before the stop, so the path is visible even without the log.
        printf("!!failed to load ConfigOptimize.strFolder:%s.\n", path.c_str());
        // Its own fault, with its line, is what the operator needs (the stop runs no exit handlers: the lock
        // may stay held).
        start_setting::failWith("configuration file " + path + " did not run: " + g_ConfigFileOptimize.loadError());
    }
    // Only reached when the file exists and ran, so this pointer is never null.
    return &g_ConfigFileOptimize;
}

// The full set is built first and handed over in one call. A null reader or a missing list
// publishes an empty set, which clears any list published by an earlier load.
void publishList(ConfigFile* reader, const char* name, Snapshot<SET_INT>& target) {
    SET_INT values;
    LoadIntListFromConfigFile(reader, name, values, false);
    target.publish(std::move(values));
}

// Writes "[<update index>]" and the caller's text, at most 2045 characters, without a line end.
void writeDbgText(lua_State* L, bool toStdout, bool toThreadLog, const char* fmt, va_list ap) {
    // The buffer is zeroed so an empty result still prints as an empty string.
    char buf[2048] = {0};
    const size_t limit = 2046;  // 2045 characters and the terminating zero
    // A null state prints "[0]". For update index 7 the prefix "[7]" takes 3 characters, leaving
    // 2042 for the caller's text.
    int n = snprintf(buf, limit, "[%d]", L ? static_cast<int>(GetLuaUpdateIdx(L)) : 0);
    // If the prefix alone filled the limit the caller's text is dropped and only the prefix is
    // written.
    if (n > 0 && size_t(n) < limit) vsnprintf(buf + n, limit - size_t(n), fmt, ap);
    if (toStdout) fputs(buf, stdout);
    // The text goes in as an argument to "%s" so percent signs it contains are not read as format
    // directives.
    if (toThreadLog) Loger::WriteThreadLog("%s", buf);
}

}  // namespace

ConfigFile* no_call_dir_getConfigDebugFlag(Mutex*& mutex) {
    // The mutex pointer is filled on every call, even when the reader is null, so callers can
    // always lock it.
    mutex = &g_ConfigFileDebugFlag.GetCfgMutex();
    // Initialised once under the language's guarantee for function-local statics; every later call
    // returns the same pointer, null included.
    static ConfigFile* const s_reader = loadDebugFlag();
    return s_reader;
}

ConfigFile* no_call_dir_getConfigOptimize(Mutex*& mutex) {
    mutex = &g_ConfigFileOptimize.GetCfgMutex();
    // Same pattern as the debug reader: the first call loads the file, and a failure there stops
    // start-up instead of caching null.
    static ConfigFile* const s_reader = loadOptimize();
    return s_reader;
}

void LoadIntListFromConfigFile(ConfigFile* reader, const char* name, SET_INT& set, bool dump) {
    // Cleared first so entries from an earlier load never survive, also when the reader is null.
    set.clear();
    if (reader == nullptr) return;
    std::map<std::string, std::string> pairs;
    {
        // The reader's lock covers only pulling the table out as strings; parsing runs after it is
        // released.
        AutoLock lock(reader->GetCfgMutex());
        lua_bind::table list = reader->get<lua_bind::table>(name);
        reader->getMapStrings(list, pairs);
    }
    for (const auto& kv : pairs) {
        // Values are rendered with "%.16g": integers come back exactly; other values are skipped.
        const char* text = kv.second.c_str();
        char* end = nullptr;
        double d = strtod(text, &end);
        // Skips text that does not parse, has anything after the number, or lies outside the int
        // range; NaN fails both comparisons. For example "1e3" gives 1000, while "abc" and
        // "2147483648" are skipped. Duplicates collapse in the set.
        if (end == text || *end != '\0' || !(d >= -2147483648.0 && d < 2147483648.0)) continue;
        set.insert(static_cast<int>(d));
        if (dump) printf("%s: %d\n", name, static_cast<int>(d));
    }
}

// Used both for the first load and for reloads; the flag only changes what is printed at the end.
void LoadGlobalVars(bool reload) {
    ConfigFile& config = ConfigFile::getInstance();
    // The main configuration lock is held for the whole load, with the DebugFlag reader's lock
    // taken inside it.
    AutoLock configLock(config.GetCfgMutex());

    // Read from the main configuration, not from DebugFlag.lua, with 1000 when the key is absent.
    g_GlobalVars.luaMaxProcUsTime = config.getIntDefault("LuaMaxProcUsTime", 1000);

    Mutex* debugMutex = nullptr;
    ConfigFile* debug = no_call_dir_getConfigDebugFlag(debugMutex);
    // Locked even when the reader is null, since the getter always fills the mutex.
    AutoLock debugLock(debugMutex);
    // Re-run the file so that edits since the last load apply; a failed run keeps the last values.
    if (debug) debug->reloadSource();

    // Every key is written on every load, so a key removed from the file falls back to 0 on
    // reload. The entries run in table order, which puts bEnableUpdateProtoOnline last, so the
    // check below sees this load's value.
    for (const DebugKey& k : kDebugKeys) k.store(debug ? debug->getIntDefault("Debug", k.key, 0) : 0);
    if (g_bEnableUpdateProtoOnline)
        printf("\r\n EnableUpdateProtoOnline is unsafe.never enable it for release version!!!\n");

    // Other threads read the folder: a changed text is published as a new copy, an unchanged one not at all.
    g_GlobalVars.strLogFolder = config.getStringDefault("LogDir", "./log/");

    // The opcode lists come from the same reader as the Debug table, so they are read under the
    // same lock.
    publishList(debug, "DisableTracePkgList", g_GlobalVars.setDisableTracePkg);
    publishList(debug, "DontLogEndHandleList", g_GlobalVars.setDisableLogEndHandle);
    publishList(debug, "DisablePkgLuaTimeoutGuardList", g_GlobalVars.setDisablePkgLuaTimeoutGuard);
    publishList(debug, "DisableLogReadWriteList", g_GlobalVars.setDisableLogReadWritePkg);

    // Runs after the Debug keys because it takes the three rank flags that loop just set.
    GetOpcodesRankStat()->initOpcodesRank(g_GlobalVars.bEnablePkgRankNum, g_GlobalVars.bEnablePkgRankBegin,
                                          g_GlobalVars.bEnablePkgRankEnd);

    // Both assert switches are false when there is no DebugFlag reader.
    g_bAssertIF_NOT = debug && debug->getIntDefault("DebugSetting", "bAssertIF_NOT", 0) != 0;
    g_bAssertOnCritcalExit = debug && debug->getIntDefault("DebugSetting", "bAssertOnCritcalExit", 0) != 0;

    if (reload) {
        printf("\r\n[%s] ReLoadGlobalVars.", GetAppNameFull());
        SL_INFO("ReLoadGlobalVars.");
    } else {
        SL_INFO("LoadGlobalVars.");
    }
}

// All three wrappers return 0 and differ only in the two destination flags passed on.
int output_lua_dbg_stringPrintOnly(lua_State* L, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeDbgText(L, true, false, fmt, ap);
    va_end(ap);
    return 0;
}

// Writes only to the calling thread's log through Loger.
int output_lua_dbg_stringWriteThreadLog(lua_State* L, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeDbgText(L, false, true, fmt, ap);
    va_end(ap);
    return 0;
}

// Writes the same text to standard output and to the thread log.
int output_lua_dbg_stringBoth(lua_State* L, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    writeDbgText(L, true, true, fmt, ap);
    va_end(ap);
    return 0;
}
