#include "ProxyLuaEngine.h"

#include <cstdio>

#include "PB_Lua/PB_Lua.h"
#include "lua/LuaPacket.h"
#include "lua/lua_bind.h"
#include "util/LogService.h"

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

ProxyLuaEngine::ProxyLuaEngine(const std::string& scriptDir) : LuaEngine(scriptDir) {}

ProxyLuaEngine::~ProxyLuaEngine() {}

void ProxyLuaEngine::regClasses() {
    openPbModule(L);
    LuaEngine::regClasses();
    luaopen_external(L);
    lua_pop(L, 1);
}

int ProxyLuaEngine::reg_luaInteface() {
    const char* missing = lookupEntryPoints({{&call_connect_handle, "c_connect_handler"},
                                             {&call_disconnect_handle, "c_disconnect_handler"},
                                             {&call_pkg_handle, "c_pkg_handler"}});
    if (missing == nullptr) return 0;
    SL_ERRO("lua function " << missing << " not exists");
    return -1;
}

const char* ProxyLuaEngine::firstMissingHandler() const {
    if (call_connect_handle < 0) return "c_connect_handler";
    if (call_disconnect_handle < 0) return "c_disconnect_handler";
    if (call_pkg_handle < 0) return "c_pkg_handler";
    return nullptr;
}

int ProxyLuaEngine::call_pkgHandleIndex(uint64_t key, Packet* packet) {
    if (L == nullptr) return 0;
    // The packet is lent for this call only: a script that keeps the object finds it invalid afterwards.
    LentPacket lent(L, packet);
    lua_pushnumber(L, static_cast<lua_Number>(key));
    lent.push();
    if (callEntry(call_pkg_handle, "c_pkg_handler", 2, 1) != 0) {
        lua_pop(L, 1);
        return 0;
    }
    // As integers are read from scripts: a number (or numeric text) truncated, anything else 0.
    const int answer = static_cast<int>(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return answer;
}
