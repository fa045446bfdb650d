// The script library external: configuration values, clocks and process facts. See lua/LuaExternal.h.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lua/LuaExternal.h"
#include "util/AppName.h"
#include "util/Clock.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

namespace {

// An integer read at its first use and kept for the process; a negative value counts as not yet read, so it
// is read again. Several script states on several threads may fill it at once: each stores the same value.
class IntCache {
public:
    // The load and store are unlocked, so two threads that miss together both call read. That is
    // harmless only because read returns the same value for both.
    template <typename ReadFn>
    int get(ReadFn read) {
        int v = m_value.load(std::memory_order_acquire);
        if (v < 0) {
            v = read();
            m_value.store(v, std::memory_order_release);
        }
        return v;
    }

private:
    std::atomic<int> m_value{-1};
};

// A value read at each use until it is "set" (non-empty, non-zero), then kept.
template <typename T>
class UntilSetCache {
public:
    // The mutex lets only one thread call read at a time. "Set" means different from T{}, so a key
    // that reads as "" or 0 is looked up again on every call; for example, PRODUCT_ID stays
    // uncached while it is 0.
    template <typename ReadFn>
    T get(ReadFn read) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_set) {
            m_value = read();
            m_set = !(m_value == T{});
        }
        return m_value;
    }

private:
    std::mutex m_mutex;
    T m_value{};
    bool m_set = false;
};

// A missing key reads as 0, which IntCache then keeps, since 0 is not negative.
int readConfigInt(const char* key) {
    DECL_CONFIG();
    return Config.getIntDefault(key, 0);
}

int readConfigInt(const char* section, const char* key) {
    DECL_CONFIG();
    return Config.getIntDefault(section, key, 0);
}

std::string readConfigString(const char* key) {
    DECL_CONFIG();
    return Config.getStringDefault(key, "");
}

// The caches follow three rules. IntCache keeps the first non-negative value. The once_flag pairs
// keep the first value even when it is empty or false. UntilSetCache keeps the first non-empty,
// non-zero value.
IntCache s_proxyPort;
IntCache s_aid;
IntCache s_proxyType;
std::once_flag s_normalOnce;
bool s_isNormal = false;
std::once_flag s_langOnce;
std::string s_lang;
UntilSetCache<std::string> s_gameServName;
UntilSetCache<uint32_t> s_vouchAid;
UntilSetCache<uint32_t> s_productId;

// Shared by getProxyType and isNormalGameServer, so both see the same cached value.
int proxyType() {
    return s_proxyType.get([] { return readConfigInt("HarborType"); });
}

void pushString(lua_State* L, const std::string& s) {
    lua_pushlstring(L, s.data(), s.size());
}

}  // namespace

namespace lua_external {

int getUnixTime(lua_State* L) {
    lua_pushnumber(L, g_GlobalVars.UNIX_TIME);
    return 1;
}

int getUnixMsTime(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(g_GlobalVars.UNIX_MS_TIME));
    return 1;
}

int getNowUnixMsTime(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(Timediff::nowMs()));
    return 1;
}

int getNowUnixUsTime(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(GetTimeUS()));
    return 1;
}

int getProxyPort(lua_State* L) {
    lua_pushnumber(L, s_proxyPort.get([] { return readConfigInt("Harbor", "Port"); }));
    return 1;
}

int getProxyType(lua_State* L) {
    lua_pushnumber(L, proxyType());
    return 1;
}

int isNormalGameServer(lua_State* L) {
    // Decided at the first call and never looked at again, even though proxyType itself would
    // reread after a negative value.
    std::call_once(s_normalOnce, [] { s_isNormal = proxyType() == 0; });
    lua_pushboolean(L, s_isNormal ? 1 : 0);
    return 1;
}

int getAid(lua_State* L) {
    lua_pushnumber(L, s_aid.get([] { return readConfigInt("ARENA_ID"); }));
    return 1;
}

int getLang(lua_State* L) {
    // Read once, even if the key is missing and the result is empty.
    std::call_once(s_langOnce, [] { s_lang = readConfigString("LANG"); });
    pushString(L, s_lang);
    return 1;
}

int getOpenDate(lua_State* L) {
    // Not cached: each call reads the configuration again.
    lua_pushnumber(L, readConfigInt("SERVER_OPEN_DATE"));
    return 1;
}

int getGameServName(lua_State* L) {
    pushString(L, s_gameServName.get([] { return readConfigString("GAME_SERV_NAME"); }));
    return 1;
}

int getVouchAid(lua_State* L) {
    lua_pushnumber(L, s_vouchAid.get([] { return static_cast<uint32_t>(readConfigInt("VOUCH_AREA_CODE")); }));
    return 1;
}

int getProductId(lua_State* L) {
    lua_pushnumber(L, s_productId.get([] { return static_cast<uint32_t>(readConfigInt("PRODUCT_ID")); }));
    return 1;
}

int getConfigInt(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* first = lua_tostring(L, 1);
    // One argument reads a plain key; two read a section and key, such as ("Harbor", "Port"). A
    // first argument that is not a string gives 0.
    const char* key = lua_gettop(L) >= 2 ? lua_tostring(L, 2) : nullptr;
    int v = 0;
    if (first != nullptr) v = key != nullptr ? readConfigInt(first, key) : readConfigInt(first);
    lua_pushnumber(L, v);
    return 1;
}

int getConfigString(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* first = lua_tostring(L, 1);
    const char* key = lua_gettop(L) >= 2 ? lua_tostring(L, 2) : nullptr;
    std::string v;
    if (first != nullptr) {
        DECL_CONFIG();
        // Same argument forms as getConfigInt; a missing value or a non-string first argument
        // gives "".
        v = key != nullptr ? Config.getStringDefault(first, key, "") : Config.getStringDefault(first, "");
    }
    pushString(L, v);
    return 1;
}

int getConfigEncodedLuaTable(lua_State* L) {
    externalNeedArgs(L, 1);
    const char* section = lua_tostring(L, 1);
    std::string json;
    if (section != nullptr) {
        DECL_CONFIG();
        // The whole section is returned as JSON text for the script to decode; it is "" when the
        // argument is not a string.
        json = Config.jsonEncodeTable(section);
    }
    pushString(L, json);
    return 1;
}

int getLuaMemorySizeKB(lua_State* L) {
    // LUA_GCCOUNT reports the heap in use, in kilobytes.
    lua_pushnumber(L, lua_gc(L, LUA_GCCOUNT, 0));
    return 1;
}

int forceGC(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

int getPid(lua_State* L) {
    lua_pushnumber(L, getpid());
    return 1;
}

int getTid(lua_State* L) {
    // gettid gives the kernel's thread id, which differs from getPid on every thread except the
    // main one.
    lua_pushnumber(L, gettid());
    return 1;
}

int getAppName(lua_State* L) {
    lua_pushstring(L, GetAppNameFull());
    return 1;
}

int getCurrentDir(lua_State* L) {
    lua_pushstring(L, ::getCurrentDir());
    return 1;
}

int getCmdLine(lua_State* L) {
    lua_pushstring(L, ::getCmdLine());
    return 1;
}

int is_foreground(lua_State* L) {
    lua_pushboolean(L, isConsole() ? 1 : 0);
    return 1;
}

}  // namespace lua_external
