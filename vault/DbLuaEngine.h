// DbLuaEngine: the script engine of one Lua worker of vault: the common engine plus the database classes, the
// worker's `external` functions and the account-service callbacks. Used only by its worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "lua/LuaEngine.h"

class ClientSocket;
class Database;
class Packet;

class DbLuaEngine : public LuaEngine {
public:
    DbLuaEngine(const std::string& scriptDir, uint16_t luaIdx);
    ~DbLuaEngine() override;

    void regClasses() override;
    // Looks up the entry points; only c_initWorld and c_internalIndex are required, and without one of them
    // only the ones with no handle yet are looked up (-1).
    int reg_luaInteface() override;

    void regDatabase();
    // c_initWorld(database, index): 0 when it answered 12345.
    using LuaEngine::call_init_world;
    int call_init_world(Database* db, uint16_t idx);
    int call_mainIndex(uint32_t sid, Packet* packet);
    int call_queryGoldIndex(uint32_t sid, Packet* packet);
    int call_addGoldCallBack(uint32_t sid, Packet* packet);
    int call_consumeGoldCallBack(uint32_t sid, Packet* packet);
    int call_curlIndex(uint32_t sid, Packet* packet);
    uint16_t getLuaIdx() const { return m_lua_idx; }

    // Calls the function of `handle` with (sid, packet); the packet is lent for the call only (the script
    // object refers to nothing afterwards, failed reads raise in the calling script).
    int callWithPacket(int handle, const char* name, uint32_t sid, Packet* packet);

private:
    int call_queryGoldIndex_handle = -1;
    int call_addGoldCallBack_handle = -1;
    int call_consumeGoldCallBack_handle = -1;
    int call_curlCallBack_handle = -1;
    uint16_t m_lua_idx;
};

// For its lifetime, tells external.peer on the calling worker thread which peer link sent the message at hand
// (null: none), so a script can take a request only from the kind of peer it belongs to. A link's kind and
// index are written once, at its registration, before any of its messages is queued to a worker (the queue's
// lock orders them): reading them here needs no lock of its own.
class MessageOrigin {
public:
    explicit MessageOrigin(const ClientSocket* link);
    ~MessageOrigin();
    MessageOrigin(const MessageOrigin&) = delete;
    MessageOrigin& operator=(const MessageOrigin&) = delete;
};

// Registers the worker library `external` (vault's entries followed by the common ones).
int db_luaopen_external(lua_State* L);
