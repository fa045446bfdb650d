// The script library external: the common list, its openers, the configuration reader's hook, and the
// logging and text functions. See lua/LuaExternal.h.
#include "lua/LuaExternal.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <ctime>
#include <string>

#include "analyst/TickAnalyst.h"
#include "lua/lua_aux.h"
#include "lua/lua_cjson.h"
#include "util/AppName.h"
#include "util/ConfigFile.h"
#include "util/JsonString.h"
#include "util/LogFile.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/Loger.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

namespace {

// Registered as the global library by luaopen_nomal_external and copied entry by entry by
// append_luaopen_external. It is sized COMMON_EXTERNAL_COUNT + 1 so that the last slot holds the
// {nullptr, nullptr} terminator that both of them stop on. "makePacketHeader" binds the same
// function as "makeToClientPackageHead", so scripts may use either name.
const luaL_Reg kCommonExternal[COMMON_EXTERNAL_COUNT + 1] = {
    {"writeLogFile", lua_external::writeLogFile},
    {"createLogFile", lua_external::createLogFile},
    {"closeLogFile", lua_external::closeLogFile},
    {"log", lua_external::log},
    {"readLog", lua_external::readLog},
    {"getUnixTime", lua_external::getUnixTime},
    {"getUnixMsTime", lua_external::getUnixMsTime},
    {"getNowUnixMsTime", lua_external::getNowUnixMsTime},
    {"getNowUnixUsTime", lua_external::getNowUnixUsTime},
    {"makeToClientPackageHead", lua_external::makeToClientPackageHead},
    {"makePacketHeader", lua_external::makeToClientPackageHead},
    {"makeNoGcPacket", lua_external::makeNoGcPacket},
    {"debug", lua_external::debug},
    {"info", lua_external::info},
    {"warn", lua_external::warn},
    {"error", lua_external::error},
    {"log_stat", lua_external::log_stat},
    {"log_app", lua_external::log_app},
    {"getProxyPort", lua_external::getProxyPort},
    {"getProxyType", lua_external::getProxyType},
    {"isNormalGameServer", lua_external::isNormalGameServer},
    {"getAid", lua_external::getAid},
    {"getLang", lua_external::getLang},
    {"getOpenDate", lua_external::getOpenDate},
    {"mergeUInt", lua_external::mergeUInt},
    {"splitUInt", lua_external::splitUInt},
    {"getLuaMemorySizeKB", lua_external::getLuaMemorySizeKB},
    {"traceJson", lua_external::traceJson},
    {"jsonToString", lua_external::jsonToString},
    {"sendUDP", lua_external::sendUDP},
    {"md5", lua_external::md5},
    {"os_date", lua_external::os_date},
    {"set_bit", lua_external::set_bit},
    {"combine_bit", lua_external::combine_bit},
    {"pb_setPkg", lua_external::pb_setPkg},
    {"pb_getPkg", lua_external::pb_getPkg},
    {"getPid", lua_external::getPid},
    {"getTid", lua_external::getTid},
    {"getAppName", lua_external::getAppName},
    {"getCurrentDir", lua_external::getCurrentDir},
    {"getCmdLine", lua_external::getCmdLine},
    {"lua_WriteThreadLog", lua_external::lua_WriteThreadLog},
    {"enableLuaTimeoutGuard", lua_external::enableLuaTimeoutGuard},
    {"enablePkgLuaTimeoutGuard", lua_external::enablePkgLuaTimeoutGuard},
    {"printAndLog", lua_external::printAndLog},
    {"getConfigInt", lua_external::getConfigInt},
    {"getConfigEncodedLuaTable", lua_external::getConfigEncodedLuaTable},
    {"getConfigString", lua_external::getConfigString},
    {"writeBlobToFile", lua_external::writeBlobToFile},
    {"readBlobFromFile", lua_external::readBlobFromFile},
    {"forceGC", lua_external::forceGC},
    {"getVouchAid", lua_external::getVouchAid},
    {"getLang", lua_external::getLang},
    {"getGameServName", lua_external::getGameServName},
    {"getProductId", lua_external::getProductId},
    {"is_foreground", lua_external::is_foreground},
    {"info_limited", lua_external::info_limited},
    {nullptr, nullptr},
};

// Runs under lua_cpcall from OpenConfigScriptLibs, so an error raised while registering or opening
// cjson unwinds to that call instead of escaping. The stack is cleared first because luaL_register
// leaves the library table on it. The cjson opener is then called as a Lua function with no
// arguments and its results discarded.
int openConfigLibsProtected(lua_State* L) {
    luaopen_nomal_external(L);
    lua_settop(L, 0);
    lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
    lua_call(L, 0, 0);
    return 0;
}

// The configuration reader gets its libraries from the start: configuration files may call them.
struct ConfigHookInstaller {
    // Runs during static initialisation of this file. The language does not fix its order relative
    // to static objects in other files.
    ConfigHookInstaller() { InstallConfigScriptLibs(); }
} s_configHookInstaller;

// Level loggers' join: numbers "%.14g", strings as they are, booleans as words, anything else its type name.
std::string joinValues(lua_State* L) {
    std::string out;
    const int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        switch (lua_type(L, i)) {
            case LUA_TNUMBER: {
                char num[64];
                // "%.14g" prints whole numbers without a decimal point: 3 gives "3", 0.1 gives
                // "0.1", 1e20 gives "1e+20". Values are joined with no separator, so info("a", 1)
                // writes "a1".
                snprintf(num, sizeof(num), "%.14g", lua_tonumber(L, i));
                out += num;
                break;
            }
            case LUA_TSTRING: {
                size_t len = 0;
                // Taking the length keeps any zero bytes inside the string.
                const char* s = lua_tolstring(L, i, &len);
                out.append(s, len);
                break;
            }
            case LUA_TBOOLEAN:
                out += lua_toboolean(L, i) ? "true" : "false";
                break;
            default:
                // For nil, tables, functions and userdata only the type name is written; for
                // example, nil gives "nil".
                out += luaL_typename(L, i);
                break;
        }
    }
    return out;
}

// The failure lines of scripts mostly report what a client or peer sent, as often as it sends it: each kind
// is limited on its own, and so are the informational lines a script writes through `info_limited` (those a
// client can repeat at will). A kind is the line's call site, with its caller's (the scripts log through
// small wrappers such as log_error): the scripts' code fixes it, so no text a client chooses makes a kind.
// A kind's suppressed count has the level of its lines, so each level has its kinds apart.
bool scriptLineAllowed(lua_State* L, LOG_LEVEL level, bool limited) {
    // Unlimited lines of DEBUG, INFO, APP and STAT skip the limiter. WARN and ERRO lines always
    // pass through it, and INFO lines do only when they come from info_limited.
    if (!limited && level != WARN && level != ERRO) return true;
    // Built once, on first use, with one set per level, and never freed. Function-local static
    // initialisation is thread-safe, and the level used as an index must lie in [DEBUG, NONE).
    static LogLimiterSet* const* const s_kindsByLevel = [] {
        LogLimiterSet** sets = new LogLimiterSet*[NONE];
        for (int lv = DEBUG; lv < NONE; ++lv)
            sets[lv] = new LogLimiterSet("script line: ", 256, static_cast<LOG_LEVEL>(lv));
        return sets;
    }();
    LogLimiterSet& kinds = *s_kindsByLevel[level];
    std::string site;
    lua_Debug ar;
    // Depth 1 is the script line that called the C function, and depth 2 is its caller, giving a
    // site such as "a.lua:10 < b.lua:42". The loop stops at the bottom of the stack, so a call
    // from the top level yields a single location.
    for (int depth = 1; depth <= 2 && lua_getstack(L, depth, &ar) != 0; ++depth) {
        // "S" fills short_src and "l" fills currentline; a failed lookup keeps whatever part of
        // the site was already built.
        if (lua_getinfo(L, "Sl", &ar) == 0) break;
        if (depth > 1) site += " < ";
        site += ar.short_src;
        site += ':';
        site += std::to_string(ar.currentline);
    }
    return kinds.allow(site);
}

// The level check comes before the argument check, so a call at a disabled level returns quietly
// even with no arguments. The limiter is consulted only after both checks, so suppressed counts
// grow only for lines that would otherwise be written.
int logAtLevel(lua_State* L, LOG_LEVEL level, int analyst, bool limited = false) {
    CTickAnalyst tick(analyst);
    if (!log_service::instance()->permit(level)) return 0;
    // At least one value is required; joinValues then uses every argument on the stack.
    externalNeedArgs(L, 1);
    if (!scriptLineAllowed(L, level, limited)) return 0;
    std::string text = joinValues(L);
    // A script line may carry anything a client sent (a nick, a chat text): it is cut to a bound.
    guardLogLine(text, 0, LOG_SCRIPT_LINE_MAX);
    // STAT lines are written to the separate stat service; every other level goes to the main
    // instance.
    log_service* svc = level == STAT ? log_service::get_logstat_service() : log_service::instance();
    svc->writeLine(level, text.c_str());
    return 0;
}

// The standard print's join: every value through the global tostring, tab-separated, ending in a line feed.
std::string joinLikePrint(lua_State* L) {
    // Mirrors the standard print but returns the text instead of writing it. For example, ("a", 1,
    // nil) gives "a\t1\tnil\n".
    const int n = lua_gettop(L);
    std::string out;
    // Room for tostring, its per-value copy and the argument, plus the result that replaces them.
    luaL_checkstack(L, 3, "printAndLog");
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; ++i) {
        // A copy of tostring is pushed for each value because lua_call pops the function it calls.
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        // luaL_error does not return, so a value whose __tostring yields a non-string aborts the
        // whole call.
        if (s == nullptr) luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1) out += '\t';
        out.append(s, len);
        lua_pop(L, 1);
    }
    // Pops the original tostring, leaving the stack as it was on entry.
    lua_pop(L, 1);
    out += '\n';
    return out;
}

// Returns the raw pointer without checking its type, and null for a value that is not userdata.
// Callers rely on CScriptLogFiles to reject handles that are not open.
CLogFile* handleArg(lua_State* L, int idx) {
    return static_cast<CLogFile*>(lua_touserdata(L, idx));
}

// Raises a Lua error instead of returning null, so callers may use the result directly.
JsonString* jsonArg(lua_State* L, int idx) {
    JsonString* js = lua_tojsonstring(L, idx);
    if (js == nullptr)
        luaL_error(L, "no class(%s) at index=%d", lua_bind::pointer_type_name<JsonString>(), idx);
    return js;
}

}  // namespace

// Slot 0 is never used, so that kMessages[n] is the text for n arguments. The assert checks the
// range only in debug builds, and the error always names argument 1, whichever argument is
// missing.
void externalNeedArgs(lua_State* L, int n) {
    static const char* const kMessages[] = {"", "expected 1 argument", "expected 2 argument",
                                            "expected 3 argument", "expected 4 argument"};
    assert(n >= 1 && n <= 4);
    if (lua_gettop(L) < n) luaL_argerror(L, 1, kMessages[n]);
}

const luaL_Reg* common_external_list() {
    return kCommonExternal;
}

// Returns 1 because luaL_register leaves the library table on the stack.
int luaopen_nomal_external(lua_State* L) {
    luaL_register(L, "external", kCommonExternal);
    return 1;
}

// lib must end in an entry whose func is null and must have room for COMMON_EXTERNAL_COUNT more
// entries plus a terminator. It returns the new terminator, so that further appends can start
// there; a list of 3 entries gets the common ones in slots 3 to 3+COUNT-1 and its terminator at
// 3+COUNT.
luaL_Reg* append_luaopen_external(luaL_Reg* lib) {
    luaL_Reg* p = lib;
    while (p->func != nullptr) ++p;
    for (size_t i = 0; i < COMMON_EXTERNAL_COUNT; ++i) *p++ = kCommonExternal[i];
    p->name = nullptr;
    p->func = nullptr;
    return p;
}

void OpenConfigScriptLibs(lua_State* L) {
    // The top is saved and restored so that the caller's stack is unchanged, whether the protected
    // call succeeded or left an error message behind.
    const int top = lua_gettop(L);
    // A failure is logged but not raised, so the configuration state goes on without these
    // libraries.
    if (lua_cpcall(L, openConfigLibsProtected, nullptr) != 0) {
        const char* msg = lua_tostring(L, -1);
        PrintAndLogError("open external/cjson in the configuration state failed: %s", msg ? msg : "?");
    }
    lua_settop(L, top);
}

void InstallConfigScriptLibs() {
    // Hands the opener to ConfigFile, which decides when and on which states it runs.
    ConfigFile::setLibOpener(&OpenConfigScriptLibs);
}

namespace lua_external {

// The handle comes from createLogFile. A nil or non-string text writes an empty line, and Write
// returning false (an unknown handle) is logged rather than raised to the script.
int writeLogFile(lua_State* L) {
    externalNeedArgs(L, 2);
    CLogFile* pLogFile = handleArg(L, 1);
    IF_OK(pLogFile) {
        const char* text = lua_tostring(L, 2);
        if (!CScriptLogFiles::Write(pLogFile, text ? text : ""))
            SL_ERRO("writeLogFile: not an open log file handle");
    }
    return 0;
}

// On failure it returns no values, so the script sees nil.
int createLogFile(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* name = lua_tostring(L, 1);
    const int bufSize = lua_bind::read<int>(L, 2);
    const int backupSize = lua_bind::read<int>(L, 3);
    CLogFile* pLogFile = CScriptLogFiles::Create(name, bufSize, backupSize);
    if (pLogFile == nullptr) {
        ReportIfNot("pLogFile->Open(strLogFile.c_str())", __FILE__, __LINE__, __FUNCTION__);
        return 0;
    }
    lua_pushlightuserdata(L, pLogFile);
    return 1;
}

// A handle that Close does not recognise is logged, not raised.
int closeLogFile(lua_State* L) {
    externalNeedArgs(L, 1);
    CLogFile* pLogFile = handleArg(L, 1);
    IF_OK(pLogFile) {
        if (!CScriptLogFiles::Close(pLogFile)) SL_ERRO("closeLogFile: not an open log file handle");
    }
    return 0;
}

int log(lua_State* L) {
    externalNeedArgs(L, 2);
    const char* message = lua_tostring(L, 1);
    const char* fileName = lua_tostring(L, 2);
    // append defaults to true when the third argument is absent or nil.
    const bool append = lua_isnoneornil(L, 3) ? true : lua_bind::read<bool>(L, 3);
    const char* subDir = lua_isnoneornil(L, 4) ? "" : lua_tostring(L, 4);
    Loger::log(message ? message : "", fileName ? fileName : "", append, subDir ? subDir : "");
    return 0;
}

int readLog(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* fileName = lua_tostring(L, 1);
    // An absent or nil subdirectory is passed on as an empty string.
    const char* subDir = lua_isnoneornil(L, 2) ? "" : lua_tostring(L, 2);
    std::string out;
    Loger::readlog(out, fileName ? fileName : "", subDir ? subDir : "");
    // Pushed with its length, so the file text may contain zero bytes.
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int debug(lua_State* L) {
    return logAtLevel(L, DEBUG, ANALYST_LUA_LOG_DEBUG);
}
int info(lua_State* L) {
    return logAtLevel(L, INFO, ANALYST_LUA_LOG_INFO);
}
// Same as info, except that each calling site is rate-limited through scriptLineAllowed.
int info_limited(lua_State* L) {
    return logAtLevel(L, INFO, ANALYST_LUA_LOG_INFO, true);
}
int warn(lua_State* L) {
    return logAtLevel(L, WARN, ANALYST_LUA_LOG_WARN);
}
int error(lua_State* L) {
    return logAtLevel(L, ERRO, ANALYST_LUA_LOG_ERROR);
}
int log_app(lua_State* L) {
    return logAtLevel(L, APP, ANALYST_LUA_LOG_APP);
}
int log_stat(lua_State* L) {
    // STAT lines are checked against the main log's level.
    return logAtLevel(L, STAT, ANALYST_LUA_LOG_STAT);
}

// Writes the raw bytes straight to standard output, bypassing the log service; an empty JsonString
// prints only the line feed.
int traceJson(lua_State* L) {
    JsonString* js = jsonArg(L, 1);
    if (js->str != nullptr && js->len > 0) fwrite(js->str, 1, js->len, stdout);
    fputc('\n', stdout);
    return 0;
}

// Unlike traceJson, a wrong argument yields nil instead of an error.
int jsonToString(lua_State* L) {
    externalNeedArgs(L, 1);
    JsonString* js = lua_tojsonstring(L, 1);
    if (js == nullptr || js->str == nullptr) {
        lua_pushnil(L);
    } else {
        lua_pushlstring(L, js->str, js->len);
    }
    return 1;
}

int md5(lua_State* L) {
    externalNeedArgs(L, 1);
    size_t len = 0;
    const char* text = lua_tolstring(L, 1, &len);
    // Zero-filled so that the text handed back is terminated. A non-string, non-number argument is
    // hashed as empty input.
    char out[33] = {0};
    MDString(text ? text : "", text ? len : 0, out, sizeof(out));
    lua_pushstring(L, out);
    return 1;
}

int lua_WriteThreadLog(lua_State* L) {
    externalNeedArgs(L, 1);
    const std::string text = joinLikePrint(L);
    // The "%s" format keeps a '%' in the script's text from being read as a conversion.
    Loger::WriteThreadLog("%s", text.c_str());
    return 0;
}

int printAndLog(lua_State* L) {
    externalNeedArgs(L, 1);
    const std::string text = joinLikePrint(L);
    tm lt{};
    int ms = 0;
    GetLocalTimeMs(lt, ms);
    char prefix[256];
    // tm_mon counts from 0, hence +1. For example, 5 March at 14:07:09.042 with thread 1234 gives
    // "[app:1234][0305 140709'042] ".
    snprintf(prefix, sizeof(prefix), "[%s:%d][%02d%02d %02d%02d%02d'%03d] ", GetAppNameFull(),
             static_cast<int>(gettid()), lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
    printf("\r\n[INFO] %s %s.", prefix, text.c_str());
    fflush(stdout);
    // Only the console copy carries the prefix; the thread log gets the joined text alone.
    Loger::WriteThreadLog("%s", text.c_str());
    return 0;
}

int enableLuaTimeoutGuard(lua_State* L) {
    externalNeedArgs(L, 1);
    EnableLuaTimeoutGuard(L, lua_bind::read<bool>(L, 1));
    return 0;
}

// The first argument is read as an int and the second as the on/off flag.
int enablePkgLuaTimeoutGuard(lua_State* L) {
    externalNeedArgs(L, 2);
    EnablePkgLuaTimeoutGuard(L, lua_bind::read<int>(L, 1), lua_bind::read<bool>(L, 2));
    return 0;
}

}  // namespace lua_external
