// The script engine over a copy of the fixture script tree: load order, Config, reloads of changed files
// only, failures, the world start answers, the timer call with its packet bound, the tick and memory figures.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "PB_Lua/PB_Lua.h"
#include "ScriptHostFixture.h"
#include "lua/LuaEngine.h"
#include "util/GlobalVars.h"

namespace fs = std::filesystem;

namespace {

// Opens pb before and external after the base classes, as the programs' engines do.
class TestEngine : public LuaEngine {
public:
    using LuaEngine::LuaEngine;
    void regClasses() override {
        openPbModule(L);
        LuaEngine::regClasses();
        lua_pushcfunction(L, luaopen_nomal_external, "luaopen_nomal_external");
        lua_call(L, 0, 0);
    }
    int initWorldHandle() const { return call_init_world_handle; }
    int timerHandle() const { return call_timer_callback_handle; }
    int clientHandle() const { return call_clientIndex_handle; }
};

class LuaEngineTest : public ScriptHostFixture {
protected:
    void SetUp() override {
        ScriptHostFixture::SetUp();
        static int s_tree = 0;
        m_root = dir() + "/tree" + std::to_string(++s_tree) + "/scripts/";
        fs::create_directories(m_root);
        fs::copy(std::string(CLUSTER_TEST_FIXTURES) + "/scripts", m_root, fs::copy_options::recursive);
        loadConfig(settings());
        g_GlobalVars.UNIX_MS_TIME = 0;
    }

    std::string settings() const {
        return "ScriptDir = '" + m_root +
               "'\nARENA_ID = 7\nGAME_SERV_NAME = 'zone-7'\nLANG = 'en'\n"
               "PRODUCT_ID = 3\nSERVER_OPEN_DATE = 20260101\nHarborType = 2\nGAME_TIME_ZONE = 8\n"
               "HarborIp = '127.0.0.9'\nHarbor = { Port = 9100, IsGPKServer = 1 }\n"
               "Keystone = { CommanderPort = 9200 }\nMapDataScenePath = 'maps/scene|maps/other'\n";
    }

    // Evaluates an expression in the engine's state as text ("(error) ..." when it fails).
    static std::string eval(lua_State* S, const std::string& expr) {
        const std::string code = "return tostring(" + expr + ")";
        std::string out;
        if (luaL_loadstring(S, code.c_str()) != 0 || lua_pcall(S, 0, 1, 0) != 0) {
            out = std::string("(error) ") + lua_tostring(S, -1);
        } else {
            out = lua_tostring(S, -1);
        }
        lua_pop(S, 1);
        return out;
    }
    static void exec(lua_State* S, const std::string& code) {
        ASSERT_EQ(luaL_loadstring(S, code.c_str()), 0);
        ASSERT_EQ(lua_pcall(S, 0, 0, 0), 0) << lua_tostring(S, -1);
    }

    std::string file(const std::string& rel) const { return m_root + rel; }
    // Rewrites a file and moves its modification time by `seconds` from its recorded one.
    void rewrite(const std::string& rel, const std::string& body, int seconds) {
        struct stat st {};
        ASSERT_EQ(stat(file(rel).c_str(), &st), 0);
        std::ofstream(file(rel), std::ios::trunc) << body;
        setMTime(rel, st.st_mtime + seconds);
    }
    void setMTime(const std::string& rel, time_t t) {
        timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file(rel).c_str(), times, 0), 0);
    }

    void start(TestEngine& engine) {
        ASSERT_EQ(engine.init_lua(), 0);
        ASSERT_EQ(engine.load_scripts(), 0);
    }

    std::string m_root;
};

const char* const kFullOrder =
    "strict,LogDef,opcodes,loader,logic/a_first,logic/b_second,logic/sub/c_nested,later/world,interface";

TEST_F(LuaEngineTest, LoadsTheTreeInOrderAndFillsConfig) {
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    EXPECT_EQ(engine.getBaseScript(), m_root);
    EXPECT_EQ(eval(S, "table.concat(LOAD_ORDER, ',')"), kFullOrder);
    EXPECT_EQ(eval(S, "rawequal(_R, debug.getregistry())"), "true");
    EXPECT_EQ(eval(S, "GLOBAL_LUA_SCRIPT_DIR"), m_root);
    EXPECT_EQ(eval(S, "ARENA_ID .. ',' .. HarborType .. ',' .. (confDir ~= nil and 'dir' or 'none')"),
              "7,2,dir");
    EXPECT_EQ(eval(S, "GLOBAL_PROCESS_ID == external.getPid() and GLOBAL_THREAD_ID == external.getTid()"),
              "true");
    EXPECT_EQ(
        eval(S,
             "table.concat({Config.GAME_AREA_CODE, Config.GAME_SERV_NAME, Config.LANG, Config.PRODUCT_ID,"
             "Config.SERVER_OPEN_DATE, tostring(Config.IS_GPK_SERVER), Config.SERVER_TYPE,"
             "Config.GAME_TIME_ZONE, Config.PROXY_SERVER_IP, Config.BASE_SERVER_COMMAND_PORT,"
             "Config.PROXY_SERVER_PORT, Config.scenePath, Config.LOG_LEVEL}, ',')"),
        "7,zone-7,en,3,20260101,true,2,8,127.0.0.9,9200,9100,maps/scene,0");
    EXPECT_EQ(eval(S, "AFTER_LOADS"), "1");
    // Classes and modules of every engine.
    EXPECT_EQ(eval(S,
                   "type(pb) .. type(bit) .. type(cjson) .. type(external) .. type(Packet) .. "
                   "type(StdString) .. type(FastPacket) .. type(JsonString)"),
              "tabletabletabletabletabletabletabletable");
    EXPECT_EQ(engine.getLoadLuaFileTimes().size(), 4u);
    EXPECT_EQ(engine.getLoadLuaFileTimes().count(file("gameserver/logic/notes.txt")), 0u);
}

TEST_F(LuaEngineTest, PrefixOfANameWithoutServer) {
    TestEngine engine("dbnode");
    start(engine);
    EXPECT_EQ(eval(engine.getLuaState(), "table.concat(LOAD_ORDER, ',')"),
              "strict,LogDef,opcodes,dbnode loader,dbnode interface");
    EXPECT_TRUE(engine.getLoadLuaFileTimes().empty());
}

TEST_F(LuaEngineTest, ReloadRunsOnlyChangedFiles) {
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    // Nothing requested: nothing runs.
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(eval(S, "LOADER_RUNS"), "1");

    rewrite("gameserver/logic/b_second.lua", "RUNS_B = RUNS_B + 10\n", 100);
    engine.setNeedDoReload();
    engine.setNeedDoReload();
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(engine.reload_scripts(), 0);  // the two requests made one reload
    EXPECT_EQ(eval(S, "table.concat({LOADER_RUNS, RUNS_A, RUNS_B, RUNS_C, AFTER_LOADS}, ',')"), "2,1,11,1,2");

    // An unchanged tree runs the loader and the interface, refills Config and calls c_after_load.
    exec(S, "Config.LANG = 'changed'");
    engine.setNeedDoReload();
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(eval(S, "table.concat({LOADER_RUNS, RUNS_A, RUNS_B, RUNS_C, AFTER_LOADS, Config.LANG}, ',')"),
              "3,1,11,1,3,en");

    // A time moved backwards counts as a change.
    rewrite("gameserver/logic/a_first.lua", "RUNS_A = RUNS_A + 1\n", -1000);
    engine.setNeedDoReload();
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(eval(S, "table.concat({RUNS_A, RUNS_B, RUNS_C}, ',')"), "2,11,1");
}

TEST_F(LuaEngineTest, ReloadStopsAtTheFirstFailingFile) {
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    rewrite("gameserver/logic/a_first.lua", "RUNS_A = = 1\n", 100);
    rewrite("gameserver/logic/sub/c_nested.lua", "RUNS_C = RUNS_C + 1\n", 100);
    engine.setNeedDoReload();
    const std::string failure = "reload file : " + file("gameserver/logic/a_first.lua") + " fail";
    {
        // The failure reaches the caller, which answers whoever asked for the reload.
        StdoutCapture out;
        EXPECT_EQ(engine.reload_scripts(), -2);
        EXPECT_NE(out.take().find(failure), std::string::npos);
        EXPECT_EQ(engine.reloadFailure(), failure);
    }
    EXPECT_EQ(eval(S, "table.concat({RUNS_A, RUNS_C, AFTER_LOADS}, ',')"), "1,1,2");
    rewrite("gameserver/logic/a_first.lua", "RUNS_A = RUNS_A + 1\n", 200);
    engine.setNeedDoReload();
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(engine.reloadFailure(), "");
    EXPECT_EQ(eval(S, "table.concat({RUNS_A, RUNS_C, AFTER_LOADS}, ',')"), "2,2,3");
}

// Each way a reload can fail is answered as a failure, and a good reload after it as a success again.
TEST_F(LuaEngineTest, ReloadAnswersNameTheFailure) {
    const struct {
        const char* what;
        const char* body;  // of logic/b_second.lua
        int expected;
        const char* failure;
    } cases[] = {
        {"a file that does not compile", "RUNS_B = = 1\n", -2, "logic/b_second.lua fail"},
        {"a file that raises while it runs", "RUNS_B = RUNS_B + 1\nerror('raised on purpose')\n", -2,
         "logic/b_second.lua fail"},
        {"an entry point gone", "c_update = nil\n", -3, "reg_luaInteface failed"},
        {"a good file", "RUNS_B = RUNS_B + 1\n", 0, ""},
    };
    TestEngine engine("gameserver");
    start(engine);
    // Every outcome leaves the stack as the caller had it.
    lua_State* S = engine.getLuaState();
    lua_pushstring(S, "caller's value");
    const int top = lua_gettop(S);
    int shift = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rewrite("gameserver/logic/b_second.lua", c.body, shift += 100);
        engine.setNeedDoReload();
        StdoutCapture out;
        EXPECT_EQ(engine.reload_scripts(), c.expected);
        out.take();
        EXPECT_EQ(lua_gettop(S), top);
        const std::string& failure = engine.reloadFailure();
        EXPECT_EQ(failure.empty(), *c.failure == '\0') << failure;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        // Each case starts from a tree with every entry point.
        exec(engine.getLuaState(), "c_update = c_update or function() end");
    }
}

// A reload after the configuration lost a required value is answered as a failure: Config keeps the value it
// had and c_after_load waits for a reload that has it again. A value never configured fails no reload.
TEST_F(LuaEngineTest, ReloadWithoutARequiredSettingAnswersAFailure) {
    std::string lost = settings();
    lost.erase(lost.find("LANG = 'en'\n"), strlen("LANG = 'en'\n"));
    {
        loadConfig(lost);
        TestEngine never("gameserver");
        start(never);
        never.setNeedDoReload();
        StdoutCapture out;
        const int answer = never.reload_scripts();
        out.take();
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(eval(never.getLuaState(), "tostring(Config.LANG) .. ',' .. AFTER_LOADS"), "nil,0");
    }
    loadConfig(settings());
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    loadConfig(lost);
    engine.setNeedDoReload();
    int answer = 0;
    {
        StdoutCapture out;
        answer = engine.reload_scripts();
        out.take();
    }
    EXPECT_EQ(answer, -4);
    EXPECT_EQ(lua_gettop(S), 0);
    EXPECT_EQ(engine.reloadFailure(), "LANG not configed!");
    EXPECT_EQ(eval(S, "Config.LANG .. ',' .. AFTER_LOADS"), "en,1");
    loadConfig(settings());
    engine.setNeedDoReload();
    EXPECT_EQ(engine.reload_scripts(), 0);
    EXPECT_EQ(engine.reloadFailure(), "");
    EXPECT_EQ(eval(S, "Config.LANG .. ',' .. AFTER_LOADS"), "en,2");
}

// A reload of a tree that lacks an entry point switches none: the last good tree still answers every call.
TEST_F(LuaEngineTest, FailedRegistrationKeepsTheLastGoodEntryPoints) {
    TestEngine engine("gameserver");
    start(engine);
    rewrite("gameserver/logic/b_second.lua",
            "function c_initWorld() return 1 end\nfunction c_update() end\nc_timerIndex = nil\n", 100);
    engine.setNeedDoReload();
    StdoutCapture out;
    EXPECT_EQ(engine.reload_scripts(), -3);
    EXPECT_NE(out.take().find("lua function c_timerIndex not exists"), std::string::npos);
    EXPECT_NE(engine.timerHandle(), -1);
    EXPECT_EQ(engine.call_init_world(), 0);  // the old c_initWorld answers 12345
    g_GlobalVars.UNIX_MS_TIME = 77;
    engine.call_update();
    EXPECT_EQ(eval(engine.getLuaState(), "UPDATES[#UPDATES]"), "77");
}

TEST_F(LuaEngineTest, ReloadDirectoryThatCannotBeScanned) {
    TestEngine engine("gameserver");
    start(engine);
    exec(engine.getLuaState(), "reLoadLuaDirs = { 'logic', 'gone' }");
    std::ofstream(file("gameserver/game_loader.lua"), std::ios::app)
        << "reLoadLuaDirs = { 'logic', 'gone' }\n";
    engine.setNeedDoReload();
    StdoutCapture out;
    EXPECT_EQ(engine.reload_scripts(), -1);
    EXPECT_NE(out.take().find("scan_dir : gone fail"), std::string::npos);
    EXPECT_EQ(eval(engine.getLuaState(), "AFTER_LOADS"), "1");
}

TEST_F(LuaEngineTest, LoadFailures) {
    {
        // A file that does not compile fails the load; the later files still run; no after-load step.
        std::ofstream(file("gameserver/logic/b_second.lua"), std::ios::trunc) << "this is not lua\n";
        TestEngine engine("gameserver");
        ASSERT_EQ(engine.init_lua(), 0);
        EXPECT_EQ(engine.load_scripts(), -3);
        EXPECT_EQ(eval(engine.getLuaState(), "table.concat({RUNS_A, RUNS_C, AFTER_LOADS}, ',')"), "1,1,0");
        EXPECT_EQ(eval(engine.getLuaState(), "rawget(_G, '_R')"), "nil");
        EXPECT_EQ(engine.getLoadLuaFileTimes().size(), 4u);
    }
    {
        // A file that raises while running counts as loaded.
        std::ofstream(file("gameserver/logic/b_second.lua"), std::ios::trunc) << "error('at run time')\n";
        TestEngine engine("gameserver");
        start(engine);
    }
    {
        std::ofstream(file("gameserver/game_loader.lua"), std::ios::app)
            << "loadLuaDirs = { 'logic', 'gone' }\n";
        TestEngine engine("gameserver");
        ASSERT_EQ(engine.init_lua(), 0);
        EXPECT_EQ(engine.load_scripts(), -2);
        EXPECT_EQ(eval(engine.getLuaState(), "rawget(_G, 'RUNS_A')"), "nil");
        EXPECT_NE(main_log().find("can not scan_dirs : " + file("gameserver/gone")), std::string::npos);
    }
}

TEST_F(LuaEngineTest, InitWorldAnswers) {
    const struct {
        const char* setup;
        int expected;
    } cases[] = {
        {"INIT_WORLD_ANSWER = 12345", 0},           {"INIT_WORLD_ANSWER = 0", -1},
        {"INIT_WORLD_ANSWER = 12345.9", 0},         {"INIT_WORLD_ANSWER = 'error'", -1},
        {"INIT_WORLD_ANSWER = 'not a number'", -1},
    };
    TestEngine engine("gameserver");
    start(engine);
    for (const auto& c : cases) {
        exec(engine.getLuaState(), c.setup);
        EXPECT_EQ(engine.call_init_world(), c.expected) << c.setup;
    }
    EXPECT_NE(error_log().find("the world cannot start"), std::string::npos);
    // Missing from the first tree: the lookup fails and the handle is -1.
    std::ofstream(file("gameserver/game_interface.lua"), std::ios::app) << "c_initWorld = nil\n";
    TestEngine bare("gameserver");
    {
        StdoutCapture out;
        start(bare);
        EXPECT_NE(out.take().find("lua function c_initWorld not exists"), std::string::npos);
    }
    EXPECT_EQ(bare.initWorldHandle(), -1);
    EXPECT_EQ(bare.call_init_world(), -1);
}

TEST_F(LuaEngineTest, MissingEntryPointSkipsConfigAndAfterLoad) {
    std::ofstream(file("gameserver/game_interface.lua"), std::ios::app) << "c_timerIndex = nil\n";
    TestEngine engine("gameserver");
    StdoutCapture out;
    start(engine);
    EXPECT_NE(out.take().find("lua function c_timerIndex not exists"), std::string::npos);
    EXPECT_EQ(engine.timerHandle(), -1);
    EXPECT_EQ(eval(engine.getLuaState(), "tostring(Config.GAME_AREA_CODE) .. AFTER_LOADS"), "nil0");
}

TEST_F(LuaEngineTest, TimerCallbackBindsTheBorrowedPacket) {
    TestEngine engine("gameserver");
    start(engine);
    Packet* ok = new Packet(1, 0, 5001, 0);
    EXPECT_EQ(engine.call_timer_callback(ok), 0);
    EXPECT_EQ(ok->getRefCounts(), 1u);
    EXPECT_EQ(ok->GetLuaState(), nullptr);
    // The refused write stops the script call; the engine's state survives.
    Packet* bad = new Packet(2, 0, 5002, 0);
    EXPECT_EQ(engine.call_timer_callback(bad), 0);
    EXPECT_EQ(bad->GetLuaState(), nullptr);
    EXPECT_EQ(eval(engine.getLuaState(), "table.concat(TIMER_PACKETS, ',')"), "5001,5002");
    EXPECT_NE(error_log().find("writeFloat10 error,luaopCode:5002"), std::string::npos);
    lua_gc(engine.getLuaState(), LUA_GCCOLLECT, 0);
    EXPECT_EQ(ok->getRefCounts(), 1u);
    ok->decRef();
    bad->decRef();
}

// A script that keeps its timer packet past the call gets a script error on later use, never the freed
// packet.
TEST_F(LuaEngineTest, TimerPacketKeptByTheScriptIsRefusedLater) {
    TestEngine engine("gameserver");
    start(engine);
    exec(engine.getLuaState(),
         "function c_timerIndex(p) rawset(_G, 'KEPT', p); rawset(_G, 'KEPT_OP', p:getOpcode()) end");
    ASSERT_EQ(engine.reg_luaInteface(), 0);
    Packet* p = new Packet(1, 0, 5003, 0);
    EXPECT_EQ(engine.call_timer_callback(p), 0);
    p->decRef();
    EXPECT_EQ(eval(engine.getLuaState(), "KEPT_OP"), "5003");
    const std::string later = eval(engine.getLuaState(), "KEPT:getOpcode()");
    EXPECT_NE(later.find("no class(P6Packet)"), std::string::npos) << later;
}

// The entry-point call: arguments the caller pushed (a lent packet among them) in, nresults out; a failing
// call is reported and leaves nils; a missing entry point or state answers -1.
TEST_F(LuaEngineTest, CallEntryRunsUnderTheEngineHandler) {
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    exec(S,
         "function c_clientIndex(p, n) if n < 0 then error('negative entry ' .. n) end "
         "return p:getOpcode() + n, 'x' end");
    ASSERT_EQ(engine.reg_luaInteface(), 0);
    Packet* p = new Packet(1, 0, 6000, 0);
    const int top = lua_gettop(S);
    {
        LentPacket lent(S, p);
        lent.push();
        lua_pushnumber(S, 7);
        EXPECT_EQ(engine.callEntry(engine.clientHandle(), "c_clientIndex", 2, 2), 0);
        ASSERT_EQ(lua_gettop(S), top + 2);
        EXPECT_EQ(lua_tonumber(S, -2), 6007);
        EXPECT_STREQ(lua_tostring(S, -1), "x");
        lua_pop(S, 2);
        lent.push();
        lua_pushnumber(S, -3);
        EXPECT_EQ(engine.callEntry(engine.clientHandle(), "c_clientIndex", 2, 2), -1);
        ASSERT_EQ(lua_gettop(S), top + 2);
        EXPECT_TRUE(lua_isnil(S, -1) && lua_isnil(S, -2));
        lua_pop(S, 2);
    }
    EXPECT_NE(error_log().find("negative entry -3"), std::string::npos);
    EXPECT_NE(error_log().find("c_clientIndex"), std::string::npos);  // the call stack line
    lua_pushnumber(S, 1);
    EXPECT_EQ(engine.callEntry(-1, "c_missing", 1, 1), -1);
    ASSERT_EQ(lua_gettop(S), top + 1);
    EXPECT_TRUE(lua_isnil(S, -1));
    lua_pop(S, 1);
    EXPECT_NE(error_log().find("attempt to call registry `-1' (not a function)"), std::string::npos);
    p->decRef();
    engine.close();
    EXPECT_EQ(engine.callEntry(-1, "c_clientIndex", 0, 0), -1);
}

// A native that calls an entry point with a packet of its own, as a program's re-entrant native does.
TestEngine* g_reentryEngine = nullptr;
int reenter(lua_State* L) {
    lua_State* S = g_reentryEngine->getLuaState();
    Packet* q = new Packet(2, 0, 6100, 0);
    int rc = 0;
    {
        LentPacket lent(S, q);
        lent.push();
        rc = g_reentryEngine->callEntry(g_reentryEngine->clientHandle(), "c_clientIndex", 1, 0);
    }
    q->decRef();
    lua_pushinteger(L, rc);
    return 1;
}

// An entry point called by a native of a running coroutine: a failure of a lent packet inside it (here the
// outer call's packet, kept by the script) ends that entry call with its report; the coroutine that called
// the native goes on and its packets raise in it again afterwards.
TEST_F(LuaEngineTest, EntryCalledFromACoroutineFailsInItsOwnCall) {
    TestEngine engine("gameserver");
    start(engine);
    g_reentryEngine = &engine;
    lua_State* S = engine.getLuaState();
    lua_register(S, reenter, "reenter");
    exec(S, R"(
        OUTER, INNER_OP, R1, R2, R3 = nil
        function c_timerIndex(p)
            p:setOpt(true, false)
            OUTER = p
            local body = function()
                local rc = reenter()
                coroutine.yield(rc)
                local ok, err = pcall(OUTER.writeFloat10, OUTER, -2)
                return ok, err
            end
            local co = coroutine.create(body)
            R1 = { coroutine.resume(co) }
            R2 = { coroutine.resume(co) }
            R3 = { pcall(coroutine.wrap(body)) }
        end
        function c_clientIndex(q) INNER_OP = q:getOpcode(); OUTER:writeFloat10(-1) end)");
    ASSERT_EQ(engine.reg_luaInteface(), 0);
    Packet* p = new Packet(1, 0, 6000, 0);
    EXPECT_EQ(engine.call_timer_callback(p), 0);
    EXPECT_EQ(p->GetLuaState(), nullptr);
    p->decRef();
    EXPECT_EQ(eval(S, "INNER_OP"), "6100");
    // The nested call failed (-1) and the coroutine yielded that answer.
    EXPECT_EQ(eval(S, "tostring(R1[1]) .. '|' .. tostring(R1[2])"), "true|-1");
    const std::string r2 = eval(S, "tostring(R2[1]) .. '|' .. tostring(R2[2]) .. '|' .. tostring(R2[3])");
    EXPECT_EQ(r2.rfind("true|false|", 0), 0u) << r2;
    EXPECT_NE(r2.find("writeFloat10 error,luaopCode:6000"), std::string::npos) << r2;
    EXPECT_EQ(eval(S, "tostring(R3[1]) .. '|' .. tostring(R3[2])"), "true|-1");
    const std::string log = error_log();
    EXPECT_NE(log.find("writeFloat10 error,luaopCode:6000"), std::string::npos);
    EXPECT_NE(log.find("c_clientIndex"), std::string::npos);
}

// Without a state (never made, or closed) loads, reloads and entry calls answer errors and touch nothing.
TEST_F(LuaEngineTest, NoStateAnswersErrors) {
    TestEngine engine("gameserver");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never initialised" : "closed");
        ASSERT_EQ(engine.getLuaState(), nullptr);
        EXPECT_EQ(engine.load_scripts(), -1);
        engine.setNeedDoReload();
        EXPECT_EQ(engine.reload_scripts(), -1);
        EXPECT_EQ(engine.reload_scripts(), 0);  // the request was answered
        EXPECT_EQ(engine.reg_luaInteface(), -1);
        EXPECT_EQ(engine.call_init_world(), -1);
        EXPECT_EQ(engine.call_shutdown_world(), 0);
        EXPECT_EQ(engine.call_update(), 0);
        Packet* p = new Packet(1, 0, 5004, 0);
        EXPECT_EQ(engine.call_timer_callback(p), 0);
        EXPECT_EQ(p->GetLuaState(), nullptr);
        {
            // A program's entry call, written as callEntry's contract shows it.
            LentPacket lent(engine.getLuaState(), p);
            lent.push();
            EXPECT_EQ(engine.callEntry(engine.clientHandle(), "c_clientIndex", 1, 0), -1);
        }
        EXPECT_EQ(p->getRefCounts(), 1u);
        p->decRef();
        engine.forceGC();
        EXPECT_EQ(engine.getLuaMemorySizeBytes(), 0);
        start(engine);
        engine.close();
    }
}

TEST_F(LuaEngineTest, UpdateAndMemoryFigures) {
    TestEngine engine("gameserver");
    start(engine);
    g_GlobalVars.UNIX_MS_TIME = 1000;
    EXPECT_EQ(engine.call_update(), 0);
    g_GlobalVars.UNIX_MS_TIME = 1016;
    EXPECT_EQ(engine.call_update(), 0);
    EXPECT_EQ(eval(engine.getLuaState(), "table.concat(UPDATES, ',')"), "1000,1016");
    const int kb = engine.getLuaMemorySizeKB();
    const int64_t bytes = engine.getLuaMemorySizeBytes();
    EXPECT_GE(bytes, int64_t{kb} * 1024);
    EXPECT_LT(bytes, int64_t{kb} * 1024 + 1024);
    engine.call_shutdown_world();
    EXPECT_EQ(eval(engine.getLuaState(), "SHUTDOWNS"), "1");
    g_GlobalVars.UNIX_MS_TIME = 0;
}

TEST_F(LuaEngineTest, ReloadsReleaseTheirOldReferences) {
    TestEngine engine("gameserver");
    start(engine);
    lua_State* S = engine.getLuaState();
    const char* countRefs =
        "(function() local n = 0 for k in pairs(debug.getregistry()) do "
        "if type(k) == 'number' then n = n + 1 end end return n end)()";
    engine.setNeedDoReload();
    engine.reload_scripts();
    const std::string before = eval(S, countRefs);
    for (int i = 0; i < 5; ++i) {
        engine.setNeedDoReload();
        engine.reload_scripts();
    }
    EXPECT_EQ(eval(S, countRefs), before);
}

}  // namespace
