/*
 * Extends the common engine for one worker. regClasses adds the protobuf module, the common
 * classes, the `external` library and the database classes, in that order. reg_luaInteface
 * resolves the script entry points to handles. Each call_* method passes (sid, packet) to one
 * entry point through callWithPacket; call_mainIndex also times the call and logs slow ones.
 */
#include "DbLuaEngine.h"

#include "PB_Lua/PB_Lua.h"
#include "database/Database.h"
#include "lua/LuaPacket.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/TimeUtil.h"

DbLuaEngine::DbLuaEngine(const std::string& scriptDir, uint16_t luaIdx) : LuaEngine(scriptDir), m_lua_idx(luaIdx) {}

// Releases the four callback handles this class adds before the state is closed, while releasing
// them still has a state to work on.
DbLuaEngine::~DbLuaEngine() {
    releaseHandle(call_queryGoldIndex_handle);
    releaseHandle(call_addGoldCallBack_handle);
    releaseHandle(call_consumeGoldCallBack_handle);
    releaseHandle(call_curlCallBack_handle);
    close();
}

// The library is opened through lua_call on a pushed C function, so it runs as an ordinary Lua
// call on this state.
void DbLuaEngine::regClasses() {
    openPbModule(L);
    LuaEngine::regClasses();
    lua_pushcfunction(L, db_luaopen_external, "db_luaopen_external");
    lua_call(L, 0, 0);
    regDatabase();
}

void DbLuaEngine::regDatabase() { regDatabaseClasses(L); }

int DbLuaEngine::reg_luaInteface() {
    // Only the first two are required; the others are looked up as the tree has them.
    const char* missing = lookupEntryPoints({{&call_init_world_handle, "c_initWorld"},
                                             {&call_internalIndex_handle, "c_internalIndex"},
                                             {&call_shutdown_world_handle, "c_shutdownWorld", false},
                                             {&call_queryGoldIndex_handle, "c_queryGoldIndex", false},
                                             {&call_addGoldCallBack_handle, "c_addGoldCallBack", false},
                                             {&call_consumeGoldCallBack_handle, "c_consumeGoldCallBack", false},
                                             {&call_curlCallBack_handle, "c_curlCallBack", false}});
    return missing == nullptr ? 0 : -1;
}

int DbLuaEngine::call_init_world(Database* db, uint16_t idx) {
    // Three stack slots are needed: the database object, the index and the one result.
    if (call_init_world_handle == -1 || L == nullptr || !lua_checkstack(L, 3)) return -1;
    lua_bind::object2lua<Database>(L, db);  // borrowed: the worker owns its connection
    lua_pushnumber(L, idx);
    if (callEntry(call_init_world_handle, "c_initWorld", 2, 1) != 0) {
        // The single result slot is popped on the failing path as on the passing one, so the stack
        // is left as it was found.
        lua_pop(L, 1);
        return -1;
    }
    // Anything other than a number equal to 12345 counts as failure, including a missing or string
    // result.
    const bool ok = lua_isnumber(L, -1) && lua_tonumber(L, -1) == 12345;
    lua_pop(L, 1);
    return ok ? 0 : -1;
}

int DbLuaEngine::callWithPacket(int handle, const char* name, uint32_t sid, Packet* packet) {
    // A handle of -1 means the entry point was not found at registration; each call to it is
    // logged and answers -1.
    if (handle == -1) {
        SL_ERRO("vault, lua function " << name << " not exists");
        return -1;
    }
    if (L == nullptr || !lua_checkstack(L, 3)) return -1;
    // The lent packet is pushed only after the sid, so the script receives (sid, packet); the lend
    // ends when `lent` leaves scope after the call.
    LentPacket lent(L, packet);
    lua_pushnumber(L, sid);
    lent.push();
    const int rc = callEntry(handle, name, 2, 0);
    return rc;
}

int DbLuaEngine::call_mainIndex(uint32_t sid, Packet* packet) {
    const uint64_t t0 = GetTimeUS();
    const int rc = callWithPacket(call_internalIndex_handle, "c_internalIndex", sid, packet);
    if (g_GlobalVars.bTraceCallMainIndex) {
        PrintAndLogMsg("%p DbLuaEngine::call_mainIndex aid:%u pid:%u opcode:%u luaopcode:%u pkgid:%u sid:%d.",
                       static_cast<void*>(packet), packet->getAid(), packet->getCid(), packet->getOpCode(),
                       packet->getLuaOpCode(), packet->getPacketId(), static_cast<int>(sid));
    }
    const uint64_t took = GetTimeUS() - t0;
    int configured = g_GlobalVars.luaMaxProcUsTime;
    // A configured limit of 0 or less falls back to 1000 µs; with the fallback, a 1500 µs call is
    // logged, while with a limit of 5000 it is not.
    const uint64_t threshold = configured > 0 ? static_cast<uint64_t>(configured) : 1000;
    if (took > threshold) {
        // As often as peers send requests while the workers are slow: limited.
        SL_LIMITED("slow script call", SL_INFO,
                   "lua call_mainIndex end,lua thread "
                       << m_lua_idx << ", use time(us):" << took << "[" << threshold << "]+, packid="
                       << packet->getPacketId() << ", luaOpCodeName=" << getPkgName(packet->getLuaOpCode()));
    }
    return rc;
}

// The four callback entries are not timed, unlike call_mainIndex.
int DbLuaEngine::call_queryGoldIndex(uint32_t sid, Packet* packet) {
    return callWithPacket(call_queryGoldIndex_handle, "c_queryGoldIndex", sid, packet);
}
int DbLuaEngine::call_addGoldCallBack(uint32_t sid, Packet* packet) {
    return callWithPacket(call_addGoldCallBack_handle, "c_addGoldCallBack", sid, packet);
}
int DbLuaEngine::call_consumeGoldCallBack(uint32_t sid, Packet* packet) {
    return callWithPacket(call_consumeGoldCallBack_handle, "c_consumeGoldCallBack", sid, packet);
}
int DbLuaEngine::call_curlIndex(uint32_t sid, Packet* packet) {
    return callWithPacket(call_curlCallBack_handle, "c_curlCallBack", sid, packet);
}
