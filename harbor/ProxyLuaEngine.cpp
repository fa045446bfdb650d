#include "ProxyLuaEngine.h"

#include <cstdio>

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
    LuaEngine::regClasses();
    luaopen_external(L);
    lua_pop(L, 1);
}

int ProxyLuaEngine::reg_luaInteface() {
    struct Entry {
        int* handle;
        const char* name;
    };
    const Entry entries[] = {{&call_connect_handle, "c_connect_handler"},
                             {&call_disconnect_handle, "c_disconnect_handler"},
                             {&call_pkg_handle, "c_pkg_handler"}};
    for (const Entry& e : entries) {
        if (!lookupHandle(*e.handle, e.name)) {
            SL_ERRO("lua function " << e.name << " not exists");
            return -1;
        }
    }
    return 0;
}

const char* ProxyLuaEngine::firstMissingHandler() const {
    if (call_connect_handle < 0) return "c_connect_handler";
    if (call_disconnect_handle < 0) return "c_disconnect_handler";
    if (call_pkg_handle < 0) return "c_pkg_handler";
    return nullptr;
}

int ProxyLuaEngine::call_pkgHandleIndex(uint64_t key, Packet* packet) {
    // TODO(script host): switch to the lent-packet helper once it lands; the packet is lent for this call.
    PACKET_LUA_STATE_HOLDER(L, packet);
    return lua_bind::call<int>(L, call_pkg_handle, static_cast<double>(key), packet);
}
