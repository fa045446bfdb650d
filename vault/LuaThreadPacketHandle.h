// LuaThreadPacketHandle: one Lua worker's MySQL connection and script engine, and the dispatch of the packets
// queued to the worker (peer traffic, account-service results, reloads). Lives on the worker's stack; set-up
// failures end the process.
#pragma once

#include <cstdint>
#include <memory>

#include "DbLuaEngine.h"
#include "database/Database.h"
#include "Runner.h"

class VaultCrossData;

class LuaThreadPacketHandle : public WorkerPacketHandle {
public:
    explicit LuaThreadPacketHandle(uint16_t idx) : lua_idx(idx) {}
    // c_shutdownWorld, then the engine, then the connection.
    ~LuaThreadPacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }

    void initLua(VaultCrossData* data);
    void lua_init_world();
    DbLuaEngine* getLuaEngine() { return luaEngine.get(); }
    Database* getDatabase() { return database.get(); }

private:
    std::unique_ptr<Database> database;
    std::unique_ptr<DbLuaEngine> luaEngine;
    uint16_t lua_idx;
};
