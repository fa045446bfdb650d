/*
 * Checks that LoadGlobalVars fills g_GlobalVars and the other globals it touches from a Lua
 * settings tree. With no Debug table, every listed switch must read zero. With one, the switches,
 * opcode lists and log folder must take its values, and a reload must either apply an edit or keep
 * the last good values. Each check first loads a main.lua through ConfigFile, then calls
 * LoadGlobalVars, and runs in a forked child so that process-wide state stays apart between cases.
 * One case reloads on the main thread while another thread reads the same fields.
 */
#include "util/GlobalVarsLoad.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "PB_Lua/PBSwitches.h"
#include "lua/lua_aux.h"
#include "net/Packet.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

namespace {

// clang-format off
// Every field of g_GlobalVars that a Debug key fills, listed independently of the loader.
#define DEBUG_FIELDS(X)                                                                                      \
    X(bLogFileNameWithDT) X(bShouldSperateLogFiles) X(bTraceClearReadBuffer) X(TRACE_GET_PATH_PERFORMANCE)   \
    X(iHandleMsgTimeoutWarningUS) X(iHandleMsgTimeoutWarningGetLoginedDataUS) X(iMsgToDumpMinEnterCount)     \
    X(PROFILE_NETSTATIC_LOG_DUMP_MAX_NUM) X(bProfileLuaTraceOnStartup) X(bDebugging) X(bDumpProcStatRawToLog) \
    X(iDBQueryLongTimeThresholdUS) X(bDumpPkgBinIfNeeded) X(bDumpPkgBinSndRcv) X(bDumpPushOutPacket)          \
    X(bDumpP2CForwardPkg) X(b_trace_p2c_send_data) X(PROFILE_DEBUG_CLIENT_PKG)                               \
    X(PROFILE_DEBUG_CLIENT_PKG_DUMP_BIN_BEFORE_CONVERT) X(PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL) \
    X(iPrintLogLevel) X(PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT) X(PROFILE_TRACE_FORWARD_TO_CLIENT)          \
    X(bPrintPkgInfo) X(iGetFovTimeoutUS) X(bEnableTraceClientPkgHandleTime) X(bEnablePkgRankBegin)           \
    X(bEnablePkgRankEnd) X(bEnablePkgRankNum) X(bTraceCallMainIndex) X(bPrintAndLogMsgEnablePrint)           \
    X(bTraceCurl) X(bTrace_read_socket_num) X(bTrace_write_socket_num) X(bTraceDispatchMsg)                 \
    X(bTrace_dbSendPacket) X(bTraceSocketRef) X(bTraceClock) X(bTraceEpollWriteEvent) X(bTraceLZFDecompress) \
    X(bTraceAddLuaTask) X(bTracePacketRef) X(bDontLogEndHandlePacket) X(bLogUndoPacket)                      \
    X(bPROFILE_ENABLE_NETSTATIC) X(PROFILE_STAT_PERIOD_US) X(PROFILE_ENABLE_DUMP_PLAYER_COUNT_DETAIL)         \
    X(bUseCondSelf) X(PROFILE_ENABLE_DUMP_CPU_MEM_USAGE) X(PROFILE_DISABLE_NET_STAT)                         \
    X(PROFILE_NET_STAT_MIN_TOTAL_SND) X(PROFILE_NET_STAT_MIN_TOTAL_RCV) X(bPROFILE_ENABLE_THROUGH_CACHE_BUF)  \
    X(bProfileWritePkgC2X) X(iCallLuaTimeoutUS) X(bGUARD_TIME_OUT_APP_INIT) X(iCallAddAOIObjTimeoutUS)       \
    X(iCallGetFovChangeObjectsTimeoutUS) X(bDumpLuaSndPkg) X(bEnableLogNet)                                  \
    X(iCallLuaUpdateTimeoutThresholdUS) X(bLogPlayerCountNeeded) X(PROFILE_ENABLE_ANALYST)
// clang-format on

std::string tree(const char* name) {
    // CLUSTER_TEST_FIXTURES is fixed at build time, so tree("debug_tree") gives
    // <fixtures>/config/debug_tree.
    return std::string(CLUSTER_TEST_FIXTURES) + "/config/" + name;
}

// The Debug reader is found once per process, as in a server: each case runs in a child process.
void inChild(void (*check)()) {
    // gtest's failure flag becomes the child's exit code, so any failed EXPECT inside check()
    // gives exit 1 and fails ExitedWithCode(0) in the parent; the empty pattern accepts any
    // stderr.
    EXPECT_EXIT(
        {
            check();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ASSERT_TRUE here returns only from this helper, so the caller goes on after a failed load; the
// failure still reaches the exit code through HasFailure.
void loadMain(const std::string& path) {
    ASSERT_TRUE(ConfigFile::getInstance().SetSource(path.c_str(), nullptr));
}

// Builds a packet with the given opcode, asks ShouldTracePkg about it, and releases it through
// decRef.
bool traced(uint16_t luaOpcode) {
    Packet* packet = new Packet(1, 0, luaOpcode, 16);
    bool result = ShouldTracePkg(packet);
    packet->decRef();
    return result;
}

void checkWithoutDebugFlag() {
    loadMain(tree("nodebug_tree/main.lua"));
// Every Debug field is set to 1 first, so the zero checks below prove the loader writes each field
// rather than leaving an earlier value.
#define SET_ONE(f) g_GlobalVars.f = 1;
    DEBUG_FIELDS(SET_ONE)
#undef SET_ONE
    g_GlobalVars.setDisableTracePkg.publish({1001});
    g_bEnableUpdateProtoOnline = 1;

    // false marks a first load; the reload cases pass true.
    LoadGlobalVars(false);

    Mutex* mutex = nullptr;
    // With no Debug table the reader comes back null, yet the out-parameter is still set to the
    // Debug config's mutex.
    EXPECT_EQ(no_call_dir_getConfigDebugFlag(mutex), nullptr);
    EXPECT_EQ(mutex, &g_ConfigFileDebugFlag.GetCfgMutex());
// The cast lets one macro compare bool, signed and unsigned fields with 0, and #f names the
// failing field.
#define EXPECT_ZERO(f) EXPECT_EQ(static_cast<long long>(g_GlobalVars.f), 0) << #f;
    DEBUG_FIELDS(EXPECT_ZERO)
#undef EXPECT_ZERO
    EXPECT_EQ(g_bEnableUpdateProtoOnline.load(), 0);
    EXPECT_FALSE(PBDBG_ENABLE_TRACE_ENC_DEC_FIELD.load());
    EXPECT_FALSE(g_bAssertIF_NOT.load());
    EXPECT_EQ(GET_GLOBAL_LUA(pfnOutputLuaDbgString), &output_lua_dbg_stringPrintOnly);
    EXPECT_EQ(GET_GLOBAL_LUA(bGlobalEnableDumpLuaCallStack), 0);
    EXPECT_TRUE(g_GlobalVars.setDisableTracePkg.get().empty());
    EXPECT_EQ(g_GlobalVars.luaMaxProcUsTime, 2500);
    EXPECT_EQ(g_GlobalVars.strLogFolder, "./log/");

    log_service::instance()->set_level(INFO);
    // Opcodes 0 and 65535 are the ends of the uint16_t range; with the lists empty, each one is
    // logged and traced at INFO.
    for (int op : {0, 1001, 1002, 4100, 65535}) {
        EXPECT_TRUE(g_GlobalVars.IsEnableLogEndHandle(op)) << op;
        EXPECT_TRUE(traced(uint16_t(op))) << op;
    }
    EXPECT_FALSE(ShouldTracePkg(nullptr));

    // An empty OptimizeSetting table: all three switches false.
    ConfigFile* optimize = no_call_dir_getConfigOptimize(mutex);
    // ASSERT_NE ends the check before a null table could be dereferenced.
    ASSERT_NE(optimize, nullptr);
    EXPECT_FALSE(optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_MOVE_PKG_OPT", false));
}

void checkDebugFlag() {
    loadMain(tree("debug_tree/main.lua"));
    LoadGlobalVars(false);

    EXPECT_EQ(g_GlobalVars.bDebugging, 1);
    EXPECT_EQ(g_GlobalVars.bShouldSperateLogFiles, 1);
    // The u suffix matches an unsigned field, which keeps EXPECT_EQ free of sign-compare trouble.
    EXPECT_EQ(g_GlobalVars.iHandleMsgTimeoutWarningUS, 5000u);
    EXPECT_EQ(g_GlobalVars.bUseCondSelf, 1u);
    EXPECT_EQ(g_GlobalVars.PROFILE_STAT_PERIOD_US, 300000000);
    EXPECT_EQ(g_GlobalVars.bTraceSocketRef, 0);
    EXPECT_EQ(g_GlobalVars.luaMaxProcUsTime, 1000);  // a configured 0 reads as the default
    EXPECT_EQ(g_GlobalVars.strLogFolder, "./debug_tree_log/");
    EXPECT_TRUE(PBDBG_ENABLE_TRACE_ENC_DEC_FIELD.load());
    EXPECT_EQ(GET_GLOBAL_LUA(iProfileLuaEngPcallTimeOutUS), 77);
    EXPECT_EQ(GET_GLOBAL_LUA(pfnOutputLuaDbgString), &output_lua_dbg_stringWriteThreadLog);
    EXPECT_FALSE(g_bAssertIF_NOT.load());
    EXPECT_TRUE(g_bAssertOnCritcalExit.load());

    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(g_GlobalVars.setDisableTracePkg.get(), (SET_INT{1001, 2002}));
    EXPECT_EQ(g_GlobalVars.setDisableLogEndHandle.get(), (SET_INT{1001, 1002}));
    EXPECT_EQ(g_GlobalVars.setDisableLogReadWritePkg.get(), (SET_INT{3003, 4004}));
    EXPECT_TRUE(g_GlobalVars.setDisablePkgLuaTimeoutGuard.get().empty());
    EXPECT_FALSE(g_GlobalVars.IsEnableLogEndHandle(1001));
    EXPECT_FALSE(g_GlobalVars.IsEnableLogEndHandle(1002));
    EXPECT_TRUE(g_GlobalVars.IsEnableLogEndHandle(1003));

    log_service::instance()->set_level(INFO);
    // 4004 comes only from setDisableLogReadWritePkg and 1002 only from setDisableLogEndHandle, so
    // at INFO both lists feed ShouldTracePkg except the end-handle one; at DEBUG, 1001 is traced
    // again.
    EXPECT_FALSE(traced(1001));
    EXPECT_FALSE(traced(4004));
    EXPECT_TRUE(traced(1002));
    log_service::instance()->set_level(DEBUG);
    EXPECT_TRUE(traced(1001));

    Mutex* mutex = nullptr;
    ConfigFile* optimize = no_call_dir_getConfigOptimize(mutex);
    // The optimize table is read while its config mutex is held.
    AutoLock lock(mutex);
    EXPECT_TRUE(optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_MOVE_PKG_OPT", false));
    EXPECT_FALSE(optimize->getBoolDefault("OptimizeSetting", "PROFILE_ENABLE_FIGHT_PKG_OPT", false));
}

void checkReload() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/globalvars_test_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Copying "debug_tree/." puts the tree's contents, hidden files included, straight into dir
    // instead of a nested folder, and the edits below never touch the fixtures.
    std::string copy = "cp -r '" + tree("debug_tree") + "/.' '" + dir + "/'";
    ASSERT_EQ(system(copy.c_str()), 0);
    const std::string debugFlag = dir + "/scripts/include/DebugFlag.lua";
    loadMain(dir + "/main.lua");
    LoadGlobalVars(false);
    ASSERT_EQ(g_GlobalVars.bDebugging, 1);

    // A broken edit keeps every value of the last good load.
    std::ofstream(debugFlag) << "Debug = { bDebugging = 0,\n";
    // The unclosed table is a Lua syntax error, so this reload fails as a whole.
    LoadGlobalVars(true);
    EXPECT_EQ(g_GlobalVars.bDebugging, 1);
    EXPECT_EQ(g_GlobalVars.setDisableTracePkg.get(), (SET_INT{1001, 2002}));

    // A good edit applies; a removed list becomes empty.
    std::ofstream(debugFlag) << std::ifstream(dir + "/scripts/include/DebugFlag_edited.lua").rdbuf();
    LoadGlobalVars(true);
    EXPECT_EQ(g_GlobalVars.bDebugging, 0);
    EXPECT_EQ(g_GlobalVars.bDontLogEndHandlePacket, 1);
    EXPECT_TRUE(g_GlobalVars.setDisableTracePkg.get().empty());
    EXPECT_EQ(g_GlobalVars.setDisableLogEndHandle.get(), (SET_INT{4100}));
    EXPECT_FALSE(g_GlobalVars.IsEnableLogEndHandle(1003));  // no end lines at all
    EXPECT_EQ(GET_GLOBAL_LUA(pfnOutputLuaDbgString), &output_lua_dbg_stringBoth);
    EXPECT_FALSE(g_bAssertOnCritcalExit.load());

    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Other threads read switches, lists and the log folder while the main thread reloads them; a
// reference to the folder stays valid across the reloads (run under ThreadSanitizer to see races).
void checkReadersDuringReloads() {
    char tmpl[] = "/tmp/globalvars_test_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string copy = "cp -r '" + tree("debug_tree") + "/.' '" + dir + "/'";
    ASSERT_EQ(system(copy.c_str()), 0);
    loadMain(dir + "/main.lua");
    LoadGlobalVars(false);

    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
        // Bound once before any reload; the loop still reads through it after every reload.
        const std::string& first = g_GlobalVars.strLogFolder;
        while (!stop.load()) {
            // A fresh copy each pass, so the reader compares a snapshot with the live field.
            const std::string folder = g_GlobalVars.strLogFolder;
            size_t n = folder.size() + first.size();
            n += g_GlobalVars.bDebugging + g_GlobalVars.bUseCondSelf + g_GlobalVars.UNIX_MS_TIME;
            n += g_GlobalVars.IsEnableLogEndHandle(1001) ? 1 : 0;
            // The sum only gives the reads a use; the count needs to be above zero at the end to
            // show the reader ran.
            reads += n > 0 ? 1 : 0;
        }
    });
    std::string folder;
    for (int i = 0; i < 20; ++i) {
        // The folder grows by seven x per pass, so each reload changes the string's length: i=0
        // gives "./log_/" and i=19 gives 133 x.
        folder = "./log_" + std::string(size_t(i) * 7, 'x') + "/";
        std::ofstream(dir + "/main.lua")
            << "ScriptDir = confDir .. 'scripts/'\nLogDir = '" << folder << "'\n";
        // reloadSource re-reads the rewritten main.lua before LoadGlobalVars(true) takes the new
        // LogDir.
        ASSERT_TRUE(ConfigFile::getInstance().reloadSource());
        // Written on this thread while the reader sums it.
        g_GlobalVars.UNIX_MS_TIME = uint64_t(i);
        LoadGlobalVars(true);
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(g_GlobalVars.strLogFolder, folder);
    // DebugFlag.lua is never edited here, so bDebugging keeps the debug_tree value through every
    // reload.
    EXPECT_EQ(g_GlobalVars.bDebugging, 1);

    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(GlobalVarsLoad, WithoutDebugFlagEverySwitchIsZero) {
    inChild(&checkWithoutDebugFlag);
}
TEST(GlobalVarsLoad, DebugFlagSwitchesAndLists) {
    inChild(&checkDebugFlag);
}
TEST(GlobalVarsLoad, ReloadAppliesEditsAndKeepsValuesOnBrokenFile) {
    inChild(&checkReload);
}

TEST(GlobalVarsLoad, ReadersOnOtherThreadsDuringReloads) {
    inChild(&checkReadersDuringReloads);
}

TEST(GlobalVarsLoad, MissingOptimizeSettingStopsTheProcess) {
    // Asking for the optimize table without a settings tree ends the process with
    // START_SETTING_EXIT_CODE and the given message on stderr.
    EXPECT_EXIT(
        {
            loadMain(tree("server_v2.lua"));  // it names no ScriptDir: no settings tree
            Mutex* mutex = nullptr;
            no_call_dir_getConfigOptimize(mutex);
        },
        ::testing::ExitedWithCode(START_SETTING_EXIT_CODE), "bad setting ScriptDir: missing; it needs the script root");
}

TEST(GlobalVarsLoad, OutputFunctionsPrefixAndLimit) {
    ::testing::internal::CaptureStdout();
    // With a null first argument, the text is printed with the "[0]" prefix and no newline, and
    // the function returns 0.
    EXPECT_EQ(output_lua_dbg_stringPrintOnly(nullptr, "%s-%d", "text", 5), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[0]text-5");

    std::string longText(5000, 'y');
    ::testing::internal::CaptureStdout();
    output_lua_dbg_stringPrintOnly(nullptr, "%s", longText.c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    // The 5000 characters are cut: the 3-byte prefix plus 2042 y gives 2045 bytes.
    EXPECT_EQ(out.size(), 2045u);
    EXPECT_EQ(out.substr(0, 4), "[0]y");
}

}  // namespace
