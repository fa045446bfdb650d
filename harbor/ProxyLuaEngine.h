// ProxyLuaEngine: the gateway's script engine, present only when Harbor.ScriptDir is set. It looks up three
// entry points (c_connect_handler, c_disconnect_handler, c_pkg_handler) and calls only the packet filter
// c_pkg_handler(key, packet) for each game packet of a client; answer 1 passes the packet on. The library
// `external` holds v2cSendPacket and the common functions. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "lua/LuaEngine.h"

struct lua_State;
class Packet;

class ProxyLuaEngine : public LuaEngine {
public:
    explicit ProxyLuaEngine(const std::string& scriptDir);
    void regClasses() override;
    ~ProxyLuaEngine() override;
    int reg_luaInteface() override;

    // c_pkg_handler(key, packet) as an integer; 0 for a missing handler, a script error or a non-number.
    int call_pkgHandleIndex(uint64_t key, Packet* packet);
    // The first entry point the scripts lack, or null when all three are there.
    const char* firstMissingHandler() const;

private:
    int call_connect_handle = -1;
    int call_disconnect_handle = -1;
    int call_pkg_handle = -1;
};

// The library `external` of the gateway: v2cSendPacket, then the common entries.
int luaopen_external(lua_State* L);
// v2cSendPacket(key, packet): sends the bytes after the packet's routing prefix to the client of key.
int v2cSendPacket(lua_State* L);
