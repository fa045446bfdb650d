// The script engine; see lua/LuaEngine.h.
#include "lua/LuaEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "SafeVec.h"
#include "analyst/TickAnalyst.h"
#include "lauxlib.h"
#include "lua/JsonStringClass.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "lua/StdString.h"
#include "lua/lua_aux.h"
#include "lua/lua_bind.h"
#include "lualib.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/ScanDirs.h"

namespace {

// The file suffix `scan_dirs` uses to pick script files.
const char* const kLuaEnding = ".lua";

// Harbor.IsGPKServer, read at the first Config fill of any engine and kept for the process.
std::once_flag s_gpkOnce;
bool s_isGpkServer = false;

// A file that cannot be stat'ed reports time 0, which is what reload compares against the recorded
// time.
int64_t fileMTime(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

// Adding the state's address gives different seeds to engines created in the same second; the sum
// is truncated to unsigned int.
unsigned int seedFrom(uint64_t base, const lua_State* L) {
    return static_cast<unsigned int>(base + reinterpret_cast<uintptr_t>(L));
}

// Run through `lua_cpcall`, so an error while opening the libraries is returned as a message
// instead of escaping unprotected.
int openStandardLibs(lua_State* L) {
    luaL_openlibs(L);
    return 0;
}

int openNativeModules(lua_State* L) {
    // `lua_cpcall` passes the engine as a light userdata at index 1; clearing the stack before
    // registration leaves the registration functions an empty stack.
    LuaEngine* engine = static_cast<LuaEngine*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushcfunction(L, luaopen_bit, "luaopen_bit");
    lua_call(L, 0, 0);
    engine->regClasses();
    return 0;
}

// A raw lookup, so the strict.lua guard on the global table is not triggered.
void pushRawGlobal(lua_State* L, const char* name) {
    lua_pushstring(L, name);
    lua_rawget(L, LUA_GLOBALSINDEX);
}

// Expects the value on top and inserts the key below it. `table` must be an absolute index,
// because pushing the key shifts the relative ones.
void setRaw(lua_State* L, int table, const char* field) {
    lua_pushstring(L, field);
    lua_insert(L, -2);
    lua_rawset(L, table);
}

// Collects the directory paths held by the global table `name` (values that are not strings are skipped).
CSafeVec<std::string> globalDirList(lua_State* L, const char* name) {
    CSafeVec<std::string> dirs;
    luaL_checkstack(L, 3, "LuaEngine");
    // A global that is not a table yields an empty list. The order follows `lua_next`, not array
    // order, and the stack is left as it was found.
    pushRawGlobal(L, name);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            if (lua_type(L, -1) == LUA_TSTRING) {
                size_t len = 0;
                const char* s = lua_tolstring(L, -1, &len);
                dirs.push_back(std::string(s, len));
            } else {
                SL_WARN(name << " holds a value that is not a directory name; skipped");
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return dirs;
}

// MapDataScenePath up to its first "|" when that stands after the first position.
std::string cutScenePath(const std::string& v) {
    // "maps|extra" gives "maps"; "|maps" and a value with no bar are returned whole.
    const size_t bar = v.find('|');
    if (bar == std::string::npos || bar == 0) return v;
    return v.substr(0, bar);
}

}  // namespace

// Pushes a closure with empty name strings through the five-argument `lua_pushcclosure`.
void lua_pushcclosure_simp(lua_State* L, lua_CFunction fn, int n) {
    lua_pushcclosure(L, fn, n, "", "");
}

// -1 in each `call_*_handle` means no registry reference is held.
LuaEngine::LuaEngine(const std::string& scriptDir)
    : L(nullptr),
      m_pCrossData(nullptr),
      call_init_world_handle(-1),
      call_shutdown_world_handle(-1),
      call_internalIndex_handle(-1),
      call_clientIndex_handle(-1),
      call_update_handle(-1),
      call_timer_callback_handle(-1),
      scripts_parent_dir(scriptDir),
      need_do_reload(false),
      m_uTid(static_cast<uint32_t>(gettid())),
      m_uPid(static_cast<uint32_t>(getpid())),
      m_tNextRandomize(0),
      m_tNextDumpLuaMem(0) {
    InstallConfigScriptLibs();
}

LuaEngine::~LuaEngine() {
    close();
}

int LuaEngine::init_lua() {
    // Closing first drops any previous state and resets the handles that belonged to it.
    close();
    L = luaL_newstate();
    if (L == nullptr) return -1;
    srand(seedFrom(static_cast<uint64_t>(time(nullptr)), L));
    if (lua_cpcall(L, openStandardLibs, nullptr) != 0) {
        const char* msg = lua_tostring(L, -1);
        PrintAndLogError("opening the standard libraries failed: %s", msg ? msg : "?");
        lua_close(L);
        L = nullptr;
        return -1;
    }
    // ScriptDir is read only while `m_base_script` is empty, so a later init keeps the first
    // value.
    if (m_base_script.empty()) {
        DECL_CONFIG();
        m_base_script = Config.getStringDefault("ScriptDir", "");
    }
    return 0;
}

// `luaL_unref` is not needed here: registry references die with the closed state, and only the
// numbers are reset.
int LuaEngine::close() {
    if (L != nullptr) {
        lua_close(L);
        L = nullptr;
    }
    // References belong to the closed state.
    call_init_world_handle = call_shutdown_world_handle = call_internalIndex_handle = -1;
    call_clientIndex_handle = call_update_handle = call_timer_callback_handle = -1;
    return 0;
}

// For example, base "/srv/scripts/" with dir "gameserver" gives "/srv/scripts/gameserver/".
std::string LuaEngine::engineDir() const {
    return m_base_script + scripts_parent_dir + "/";
}

std::string LuaEngine::filePrefix() const {
    // Keeps what stands before the first "server": "gameserver" gives "game_", a name without it
    // gives "tools_" for "tools", and "serverx" gives "_".
    const size_t pos = scripts_parent_dir.find("server");
    return (pos == std::string::npos ? scripts_parent_dir : scripts_parent_dir.substr(0, pos)) + "_";
}

// Globals are read and written raw: a script's guard on the global table (strict.lua) must not raise
// outside a protected call.
void LuaEngine::setGlobalNumber(const char* name, double v) {
    lua_pushstring(L, name);
    lua_pushnumber(L, v);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

void LuaEngine::setGlobalString(const char* name, const std::string& v) {
    lua_pushstring(L, name);
    lua_pushlstring(L, v.data(), v.size());
    lua_rawset(L, LUA_GLOBALSINDEX);
}

int LuaEngine::reg_cppInteface() {
    if (L == nullptr) return -1;
    const int top = lua_gettop(L);
    const int rc = lua_cpcall(L, openNativeModules, this);
    if (rc != 0) {
        const char* msg = lua_tostring(L, -1);
        PrintAndLogError("opening the native modules failed: %s", msg ? msg : "?");
    }
    // The top is restored in both cases, which drops the error message after it has been logged.
    lua_settop(L, top);
    return rc == 0 ? 0 : -1;
}

void LuaEngine::regClasses() {
    regJson();
    regStdString();
    regPacketClass();
}

void LuaEngine::regJson() {
    ::regJson(L);
}
void LuaEngine::regStdString() {
    regStdStringClass(L);
}
void LuaEngine::regPacketClass() {
    regPacketClasses(L);
}

// Globals are set raw before any script runs. ARENA_ID is set only when positive and otherwise
// only reported; HarborType is set only when confDir is present. The result is always 0.
int LuaEngine::before_load_scripts() {
    setGlobalString("GLOBAL_LUA_SCRIPT_DIR", m_base_script);
    setGlobalNumber("GLOBAL_PROCESS_ID", getpid());
    setGlobalNumber("GLOBAL_THREAD_ID", gettid());
    DECL_CONFIG();
    const int arenaId = Config.getIntDefault("ARENA_ID", 0);
    if (arenaId > 0) {
        setGlobalNumber("ARENA_ID", arenaId);
    } else {
        ReportIfNot("ARENA_ID>0", __FILE__, __LINE__, __FUNCTION__);
    }
    const std::string confDir = Config.getStringDefault("confDir", "");
    if (confDir.empty()) {
        ReportIfNot("!_confDir.empty()", __FILE__, __LINE__, __FUNCTION__);
        PrintAndLogError("!!!!before_load_scripts.confDir cannot be empty!");
    } else {
        setGlobalString("confDir", confDir);
        setGlobalNumber("HarborType", Config.getIntDefault("HarborType", 0));
    }
    return 0;
}

// Returns -1 with no state or failed native registration, -2 when a directory cannot be scanned,
// and -3 when any script file failed. The fixed scripts run first, strict.lua leading, and their
// results are not checked.
int LuaEngine::load_scripts() {
    if (L == nullptr) {
        SL_ERRO("load_scripts: no script state (init_lua failed or the engine was closed)");
        return -1;
    }
    if (reg_cppInteface() != 0) {
        SL_ERRO("reg_cppInteface failed");
        return -1;
    }
    before_load_scripts();
    const std::string dir = engineDir();
    const std::string prefix = filePrefix();
    lua_bind::dofile(L, (dir + "../include/strict.lua").c_str());
    lua_bind::dofile(L, (dir + "../loadfirst/LogDef.lua").c_str());
    lua_bind::dofile(L, (dir + "../include/opcodes.lua").c_str());
    lua_bind::dofile(L, (dir + prefix + "loader.lua").c_str());

    CSafeVec<std::string> files;
    // The loader script is expected to fill the global loadLuaDirs with directory names relative
    // to the engine directory.
    const CSafeVec<std::string> dirs = globalDirList(L, "loadLuaDirs");
    for (const std::string& d : dirs) {
        const std::string path = dir + d;
        if (!scan_dirs(path, files, kLuaEnding)) {
            SL_ERRO("can not scan_dirs : " << path);
            log_service::instance()->forceToFile();
            return -2;
        }
    }
    // Every file is tried even after one fails, and each file's time is recorded whatever its
    // outcome.
    bool failed = false;
    for (const std::string& file : files) {
        if (!lua_bind::dofile(L, file.c_str())) {
            SL_ERRO("load file : " << file << " fail");
            failed = true;
        }
        loadLuaFileTimes[file] = fileMTime(file);
    }
    if (failed) {
        PrintAndLogError("load lua file fail!!!");
        log_service::instance()->forceToFile();
        return -3;
    }
    // Exposes the registry to scripts as the global `_R`.
    lua_pushstring(L, "_R");
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    lua_rawset(L, LUA_GLOBALSINDEX);
    after_load_scripts();
    return 0;
}

int LuaEngine::reload_scripts() {
    // The flag is cleared before any work, so a failed reload does not repeat until it is
    // requested again.
    if (!need_do_reload) return 0;
    need_do_reload = false;
    if (L == nullptr) {
        SL_ERRO("reload_scripts: no script state (init_lua failed or the engine was closed)");
        m_reloadFailure = "no script state";
        return -1;
    }
    m_reloadFailure.clear();
    // Returns -1 with no state or a failed scan, -2 when a file failed, -3 when entry points are
    // missing, and -4 when a required setting seen before is now missing.
    before_load_scripts();
    SL_INFO("reload start");
    const std::string dir = engineDir();
    lua_bind::dofile(L, (dir + filePrefix() + "loader.lua").c_str());

    CSafeVec<std::string> files;
    const CSafeVec<std::string> dirs = globalDirList(L, "reLoadLuaDirs");
    for (const std::string& d : dirs) {
        SL_INFO("scan reload dir : " << d);
        if (!scan_dirs(dir + d, files, kLuaEnding)) {
            SL_INFO("scan_dir : " << d << " fail");
            printf("scan_dir : %s fail\n", d.c_str());
            m_reloadFailure = "scan_dir : " + d + " fail";
            return -1;
        }
    }
    SL_INFO("reload iCnt=" << files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const int64_t m = fileMTime(file);
        const auto it = loadLuaFileTimes.find(file);
        const int64_t prev = it == loadLuaFileTimes.end() ? 0 : it->second;
        if (g_GlobalVars.bDebugging) {
            PrintAndLogMsg("reload detail:%d string:%s lastm:%d prevm:%d.", static_cast<int>(i), file.c_str(),
                           static_cast<int>(m), static_cast<int>(prev));
        }
        // A known file whose time is unchanged is skipped: recorded 100 and now 100 skips it,
        // while now 105 runs it. A file not yet recorded always runs.
        if (it != loadLuaFileTimes.end() && it->second == m) continue;
        // A file that raised ran only in part: like one that does not compile, it fails the reload and is
        // run again by the next one.
        if (lua_bind::runfile(L, file.c_str()) != lua_bind::FileRun::Ran) {
            SL_ERRO("reload file : " << file << " fail");
            printf("reload file : %s fail\n", file.c_str());
            m_reloadFailure = "reload file : " + file + " fail";
            break;
        }
        SL_INFO("reload file : " << file << " ok");
        // Recorded only after a successful run, so a failed file is retried by the next reload.
        loadLuaFileTimes[file] = m;
    }
    SL_INFO("reload done");
    // The entry points are still looked up after a failed file: the files run before it are in force.
    std::string missingSetting;
    const int registered = after_load_scripts(&missingSetting);
    if (!m_reloadFailure.empty()) return -2;
    if (registered == -1) {
        m_reloadFailure = "reg_luaInteface failed";
        return -3;
    }
    if (registered != 0) {
        m_reloadFailure = missingSetting;
        return -4;
    }
    return 0;
}

// Runs interface.lua, looks up the entry points, fills the script's Config table, calls
// `c_after_load` and then reseeds when due. Returns -1 for missing entry points, -2 for a lost
// required setting, and 0 otherwise.
int LuaEngine::after_load_scripts(std::string* missingSetting) {
    lua_bind::dofile(L, (engineDir() + filePrefix() + "interface.lua").c_str());
    if (this->reg_luaInteface() != 0) {
        ReportIfNot("this->reg_luaInteface() == 0", __FILE__, __LINE__, __FUNCTION__);
        PrintAndLogError("!!!!reg_luaInteface failed!");
        return -1;
    }
    DECL_CONFIG();
    luaL_checkstack(L, 3, "LuaEngine");
    pushRawGlobal(L, "Config");
    if (lua_istable(L, -1)) {
        const int cfg = lua_gettop(L);
        auto setNumber = [&](const char* field, double v) {
            lua_pushnumber(L, v);
            setRaw(L, cfg, field);
        };
        auto setString = [&](const char* field, const std::string& v) {
            lua_pushlstring(L, v.data(), v.size());
            setRaw(L, cfg, field);
        };
        // Each required value that is missing ends the fill with its report. One that an earlier fill had (a
        // configuration reload lost it) also fails the fill; one never configured does not.
        int filled = 0;
        // `m_requiredSettingsSeen` is the highest count of required settings ever filled. If the
        // first fill lacks LANG, `filled` is 2 and the result is 0 with 2 recorded. After a full
        // fill of 6, a later missing LANG gives -2 and the message "LANG not configed!" with its
        // leading '!' removed.
        auto missing = [&](const char* cond, const char* message) {
            if (cond != nullptr) ReportIfNot(cond, __FILE__, __LINE__, __FUNCTION__);
            PrintAndLogError("%s", message);
            // Pops the Config table here, because the early return skips both the pop and
            // `c_after_load` below.
            lua_settop(L, cfg - 1);
            if (filled >= m_requiredSettingsSeen) {
                m_requiredSettingsSeen = filled;
                return 0;
            }
            if (missingSetting != nullptr) *missingSetting = message + strspn(message, "!");
            return -2;
        };
        const int arenaId = Config.getIntDefault("ARENA_ID", 0);
        if (arenaId <= 0) return missing("ARENA_ID>0", "!!!!critical exception,ARENA_ID not configed!");
        setNumber("GAME_AREA_CODE", arenaId);
        ++filled;
        const std::string servName = Config.getStringDefault("GAME_SERV_NAME", "");
        if (servName.empty()) return missing("!GAME_SERV_NAME.empty()", "!!!!GAME_SERV_NAME not configed!");
        setString("GAME_SERV_NAME", servName);
        ++filled;
        const std::string lang = Config.getStringDefault("LANG", "");
        if (lang.empty()) return missing("!LANG.empty()", "!!!!LANG not configed!");
        setString("LANG", lang);
        ++filled;
        const int productId = Config.getIntDefault("PRODUCT_ID", 0);
        if (productId <= 0) return missing("product_id>0", "!!!!PRODUCT_ID not configed!");
        setNumber("PRODUCT_ID", productId);
        ++filled;
        const std::string openDate = Config.getStringDefault("SERVER_OPEN_DATE", "");
        if (openDate.empty()) {
            return missing("!open_server_date.empty()",
                           "!!!!critical exception.SERVER_OPEN_DATE not configed!");
        }
        setString("SERVER_OPEN_DATE", openDate);
        ++filled;
        // Read once per process, so a configuration reload does not change IS_GPK_SERVER.
        std::call_once(s_gpkOnce,
                       [&] { s_isGpkServer = Config.getIntDefault("Harbor", "IsGPKServer", 0) == 1; });
        lua_pushboolean(L, s_isGpkServer ? 1 : 0);
        setRaw(L, cfg, "IS_GPK_SERVER");
        setNumber("SERVER_TYPE", Config.getIntDefault("HarborType", 0));
        setNumber("LOG_LEVEL", log_service::instance()->getLogLevel());
        setNumber("GAME_TIME_ZONE", Config.getIntDefault("GAME_TIME_ZONE", 0));
        setString("PROXY_SERVER_IP", Config.getStringDefault("HarborIp", ""));
        setNumber("BASE_SERVER_COMMAND_PORT", Config.getIntDefault("Keystone", "CommanderPort", 0));
        setNumber("PROXY_SERVER_PORT", Config.getIntDefault("Harbor", "Port", 0));
        const std::string scenePath = cutScenePath(Config.getStringDefault("MapDataScenePath", ""));
        if (scenePath.empty())
            return missing(nullptr, "!!!!critical exception.MapDataScenePath not configed!");
        setString("scenePath", scenePath);
        // A complete fill records all six required settings as seen.
        m_requiredSettingsSeen = ++filled;
    }
    lua_pop(L, 1);
    lua_bind::call<void>(L, "c_after_load");
    const uint64_t now = g_GlobalVars.UNIX_MS_TIME;
    // Reseeds only once the next-randomize time has passed, then moves that time forward.
    if (m_tNextRandomize < now) {
        m_tNextRandomize = now + 120;
        srand(seedFrom(m_tNextRandomize, L));
    }
    return 0;
}

// Unreferences only while a state exists; the handle is reset to -1 either way.
void LuaEngine::releaseHandle(int& handle) {
    if (handle != -1 && L != nullptr) luaL_unref(L, LUA_REGISTRYINDEX, handle);
    handle = -1;
}

bool LuaEngine::lookupHandle(int& handle, const char* name) {
    if (L == nullptr) return false;
    // The new reference is taken before the old one is released. On failure the handle ends at -1
    // and its old function is no longer held.
    const int found = lua_bind::make_function_hanlde(L, name);
    releaseHandle(handle);
    handle = found;
    if (found != -1) return true;
    printf("lua function %s not exists\n", name);
    return false;
}

bool LuaEngine::isGlobalFunction(const char* name) const {
    // A raw lookup, so the strict guard is not triggered; false when the stack cannot grow.
    if (L == nullptr || !lua_checkstack(L, 2)) return false;
    lua_pushstring(L, name);
    lua_rawget(L, LUA_GLOBALSINDEX);
    const bool found = lua_isfunction(L, -1);
    lua_pop(L, 1);
    return found;
}

std::vector<LuaEngine::EntryPoint> LuaEngine::commonEntryPoints() {
    return {{&call_init_world_handle, "c_initWorld"},     {&call_shutdown_world_handle, "c_shutdownWorld"},
            {&call_clientIndex_handle, "c_clientIndex"},  {&call_internalIndex_handle, "c_internalIndex"},
            {&call_update_handle, "c_update"},            {&call_timer_callback_handle, "c_timerIndex"}};
}

const char* LuaEngine::lookupEntryPoints(const std::vector<EntryPoint>& entries, const EntryPointRules& rules) {
    const char* missing = nullptr;
    for (const EntryPoint& e : entries) {
        // Required names are checked first, so a missing one leaves all handles untouched unless
        // the lookups below run.
        if (e.required && !isGlobalFunction(e.name)) {
            missing = e.name;
            break;
        }
    }
    bool printed = false;
    // A missing name from the `ready` hook is taken as already reported, so the "stay as they
    // were" line is not printed for it.
    if (missing == nullptr && rules.ready) {
        missing = rules.ready();
        printed = missing != nullptr;
    }
    if (missing == nullptr) {
        for (const EntryPoint& e : entries) lookupHandle(*e.handle, e.name);  // prints each optional one missing
        return nullptr;
    }
    bool kept = true;  // false when a first tree took what it has, the one missing included
    // Only handles still at -1 are looked up, as on a first load. For example, if c_update is
    // missing while every handle is -1, each handle is looked up, c_update's stays -1, and `kept`
    // turns false. On a reload with all handles set, none change and the message below is printed.
    if (!rules.allOrNothing) {
        for (const EntryPoint& e : entries) {
            if (*e.handle != -1) continue;
            if (strcmp(e.name, missing) == 0) kept = false;
            lookupHandle(*e.handle, e.name);  // prints each one missing
        }
    }
    if (!kept) return missing;
    if (!printed) {
        printf("%s%slua function %s not exists, the entry points stay as they were\n",
               rules.owner != nullptr ? rules.owner : "", rules.owner != nullptr ? ", " : "", missing);
        fflush(stdout);
    }
    SL_ERRO("script entry point " << missing << " missing: the entry points stay as they were");
    return missing;
}

// 0 only when no required entry point is missing.
int LuaEngine::reg_luaInteface() { return lookupEntryPoints(commonEntryPoints()) == nullptr ? 0 : -1; }

void LuaEngine::writeMemoryLine() {
    SL_STAT("Lua MemorySize:" << getLuaMemorySizeKB() << " this:" << static_cast<const void*>(this));
}

// Writes a memory line every 60000 ms and reseeds every 120000 ms. `c_update` receives the current
// time in ms and is skipped when it was not found.
int LuaEngine::call_update() {
    const uint64_t now = g_GlobalVars.UNIX_MS_TIME;
    if (m_tNextDumpLuaMem < now) {
        m_tNextDumpLuaMem = now + 60000;
        writeMemoryLine();
    }
    if (m_tNextRandomize < now) {
        m_tNextRandomize = now + 120000;
        srand(seedFrom(m_tNextRandomize, L));
    }
    if (call_update_handle != -1) {
        CTickAnalyst tick(ANALYST_LUA_CALL_UPDATE);
        lua_pushnumber(L, static_cast<lua_Number>(now));
        callEntry(call_update_handle, "c_update", 1, 0);
    }
    return 0;
}

int LuaEngine::call_timer_callback(Packet* pkg) {
    if (g_GlobalVars.bTraceClock && pkg != nullptr) {
        SL_INFO("pack = " << static_cast<void*>(pkg) << ", lua_opcode = " << pkg->getLuaOpCode());
    }
    if (L == nullptr) return 0;
    CTickAnalyst tick(ANALYST_LUA_CALL_TIME_CALLBACK);
    // The packet is pushed through `lent`, which lives until the function returns.
    LentPacket lent(L, pkg);
    lent.push();
    callEntry(call_timer_callback_handle, "c_timerIndex", 1, 0);
    return 0;
}

int LuaEngine::callEntry(int handle, const char* name, int nargs, int nresults) {
    if (L == nullptr) {
        SL_ERRO("script entry " << (name != nullptr ? name : "?") << " called without a script state");
        return -1;
    }
    // The `nargs` arguments must already be on the stack; `running` is scoped over the call. The
    // result is 0 on success and -1 on failure.
    assert(nargs >= 0 && nresults >= 0 && lua_gettop(L) >= nargs);
    CRunningLuaState running(L);
    return lua_bind::call_pushed(L, handle, name, nargs, nresults) ? 0 : -1;
}

int LuaEngine::call_init_world() {
    SL_APP("Before Init World Lua MemorySiz(KB):" << getLuaMemorySizeKB());
    int answer = 0;
    if (L != nullptr) {
        CTickAnalyst tick(ANALYST_LUA_CALL_INIT_WORLD);
        callEntry(call_init_world_handle, "c_initWorld", 0, 1);
        answer = lua_bind::pop<int>(L);
    }
    // The script signals success by returning 12345. Any other answer, including 0 when there is
    // no state, flushes the log and fails start-up.
    if (answer != 12345) {
        log_service::instance()->forceToFile();
        PrintAndLogError("!!!!critical exception.call_init_world error!");
        return -1;
    }
    SL_APP("After  Init World Lua MemorySize(KB):" << getLuaMemorySizeKB());
    return 0;
}

int LuaEngine::call_shutdown_world() {
    if (L == nullptr) return 0;
    CTickAnalyst tick(ANALYST_LUA_CALL_SHUTDOWN);
    callEntry(call_shutdown_world_handle, "c_shutdownWorld", 0, 0);
    return 0;
}

// The time argument is not used.
void LuaEngine::ThreadLoop5Minutes(uint64_t) {
    writeMemoryLine();
}

void LuaEngine::forceGC() {
    if (L != nullptr) lua_gc(L, LUA_GCCOLLECT, 0);
}

int LuaEngine::getLuaMemorySizeKB() const {
    return L != nullptr ? lua_gc(L, LUA_GCCOUNT, 0) : 0;
}

int64_t LuaEngine::getLuaMemorySizeBytes() const {
    // KB times 1024 plus the remainder in bytes: 3 KB and 200 bytes gives 3272.
    if (L == nullptr) return 0;
    return static_cast<int64_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}
