// The scene server's script engine; see TerrainLuaEngine.h.
#include "TerrainLuaEngine.h"

#include <cstdio>

#include "KeptStates.h"
#include "PB_Lua/PB_Lua.h"
#include "Player.h"
#include "TerrainExternal.h"
#include "analyst/TickAnalyst.h"
#include "lauxlib.h"
#include "lua/LuaPacket.h"
#include "lua/lua_aux.h"
#include "lua/lua_bind.h"
#include "net/CrossData.h"
#include "net/Packet.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"

namespace {

// Runs the library opener as a called Lua function (regClasses pushes it as a closure and calls it
// through lua_call). Answering 0 returns no values to that call.
int openExternal(lua_State* L) {
    luaopen_terrain_external(L);
    return 0;
}

// One entry-point call through the engine's protected call: the caller pushes the arguments and calls run();
// the one result (nil when the call failed) is read through the accessors; the stack is restored when the
// call object ends.
class EntryCall {
public:
    // The stack top is recorded before anything is pushed, so the destructor can drop the
    // arguments, the result and anything the call left. luaL_checkstack makes room for 12 more
    // values, or raises a Lua error carrying the entry name. The longest argument list here is
    // c_enterMap's, with seven values.
    EntryCall(LuaEngine* engine, int handle, const char* name)
        : m_engine(engine),
          m_L(engine->getLuaState()),
          m_top(m_L != nullptr ? lua_gettop(m_L) : 0),
          m_handle(handle),
          m_name(name) {
        if (m_L != nullptr) luaL_checkstack(m_L, 12, name);
    }
    // The top is restored whether or not run() was reached, so a caller that returns early after
    // pushing leaves nothing on the stack.
    ~EntryCall() {
        if (m_L != nullptr) lua_settop(m_L, m_top);
    }
    EntryCall(const EntryCall&) = delete;
    EntryCall& operator=(const EntryCall&) = delete;

    // False when the engine has no state. Every caller then pushes nothing and returns its default
    // (0, false or an empty result).
    bool ok() const { return m_L != nullptr; }
    // One result is requested, so on success (m_rc == 0) it sits at index -1 until the destructor
    // resets the top.
    void run(int nargs) { m_rc = m_engine->callEntry(m_handle, m_name, nargs, 1); }
    // Reads the slot only after a successful call. A failed call, or one never run, answers 0
    // because m_rc keeps its starting value of -1.
    int intResult() const { return m_rc == 0 ? lua_bind::read<int>(m_L, -1) : 0; }
    bool boolResult() const { return m_rc == 0 && lua_bind::read<bool>(m_L, -1); }
    bool ran() const { return m_rc == 0; }

private:
    LuaEngine* m_engine;
    lua_State* m_L;
    int m_top;
    int m_handle;
    const char* m_name;
    // Stays -1 until run(), so the accessors treat "never ran" like a failed call.
    int m_rc = -1;
};

// Player argument of an entry point: the bound table, or false without a player.
void pushPlayerTable(lua_State* L, Player* player) {
    if (player == nullptr) {
        lua_pushboolean(L, 0);
    } else {
        player->pushBindLuaPlayer(L);
    }
}

}  // namespace

// Points the scripts' current-packet object at the packet while the call runs and binds the packet to the
// state; both are undone when the call ends, so no later call can read a packet that is gone.
class TerrainLuaEngine::CurrentPacket {
public:
    // m_record is null until a reg_luaInteface has succeeded; then only the LentPacket binding
    // happens. m_record is declared before m_lent, so it is set first.
    CurrentPacket(TerrainLuaEngine* e, Packet* p)
        : m_record(static_cast<lua_bind::user*>(e->m_upvalue_packet)), m_lent(e->getLuaState(), p) {
        if (m_record != nullptr) m_record->m_p = p;
    }
    // The destructor body runs before the members are destroyed, so the scripts' object loses the
    // pointer before m_lent undoes the state binding.
    ~CurrentPacket() {
        if (m_record != nullptr) m_record->m_p = nullptr;
    }
    CurrentPacket(const CurrentPacket&) = delete;
    CurrentPacket& operator=(const CurrentPacket&) = delete;

private:
    lua_bind::user* m_record;
    LentPacket m_lent;  // binds the packet to the state for the call
};

TerrainLuaEngine::TerrainLuaEngine(const std::string& scriptDir) : LuaEngine(scriptDir) {}

TerrainLuaEngine::~TerrainLuaEngine() {}

// Order of registration: the pb module, then the common engine classes, then the external library
// through a pushed C closure, then C_Player and C_AoiObj.
void TerrainLuaEngine::regClasses() {
    openPbModule(L);
    LuaEngine::regClasses();
    lua_pushcclosure(L, openExternal, 0, "map_luaopen_external");
    lua_call(L, 0, 0);
    regPlayerClass(L);
    regAoiObjClass(L);
}

// The completeness flag is cleared first, so a reload that fails leaves isInterfaceComplete()
// false. The common entry points and the eight scene ones go to lookupEntryPoints together. The
// new packet reference and record replace the stored ones only after it answers null.
int TerrainLuaEngine::reg_luaInteface() {
    m_interfaceComplete = false;
    std::vector<EntryPoint> entries = commonEntryPoints();
    entries.insert(entries.end(), {{&call_initPlayer_handle, "c_initPlayer"},
                                   {&call_enterMap_handle, "c_enterMap"},
                                   {&call_leaveMap_handle, "c_leaveMap"},
                                   {&call_removeSpace_handle, "c_removeSpace"},
                                   {&call_reconnect_handle, "c_reconnect"},
                                   {&call_try_logout_handle, "c_try_logout"},
                                   {&call_logout_handle, "c_logout"},
                                   {&call_save_table_handle, "c_save_table"}});
    // A tree that lacks one, or the current-packet object, switches none (a first tree too: start-up then
    // refuses to go on).
    int packetRef = -1;
    void* record = nullptr;
    EntryPointRules rules;
    rules.owner = "terrain";
    rules.allOrNothing = true;
    // The check answers null when the current-packet object was found, or otherwise the missing
    // name. The lambda fills packetRef and record by reference for use after lookupEntryPoints.
    rules.ready = [&]() -> const char* {
        if (isGlobalFunction("get_upvalue_packet")) {
            lua_pushstring(L, "get_upvalue_packet");
            lua_rawget(L, LUA_GLOBALSINDEX);
            lua_pushcclosure(L, lua_bind::on_error, 0, nullptr);
            lua_insert(L, -2);
            // After lua_insert, the handler lies just below the function. Example: with top 5, the
            // function lands at 6, the closure at 7, and after the insert the handler is at 6 and
            // the function at 7. After lua_pcall, slot 6 holds the handler and slot 7 the result,
            // and settop(5) drops both.
            const int handler = lua_gettop(L) - 1;
            // A failed call leaves nil in place of a result, so index -1 always holds a value to
            // test.
            if (lua_pcall(L, 0, 1, handler) != 0) lua_pushnil(L);
            // Only a packet object can hold the packet pointer the engine writes into it.
            record = lua_bind::object_record<Packet>(L, -1);
            if (record != nullptr) {
                lua_pushvalue(L, -1);
                // luaL_ref pops the copy and keeps the object alive in the registry, so the record
                // pointer stays valid while packetRef is held.
                packetRef = luaL_ref(L, LUA_REGISTRYINDEX);
            }
            lua_settop(L, handler - 1);
        }
        if (record != nullptr) return nullptr;
        printf("terrain,  lua function get_upvalue_packet not exists\n");
        fflush(stdout);
        return "get_upvalue_packet";
    };
    // On failure, the stored m_upvaluePacketRef and m_upvalue_packet are left untouched and -1 is
    // answered.
    if (lookupEntryPoints(entries, rules) != nullptr) return -1;
    // On a first load the stored ref is still -1 and nothing is released. On a reload the old
    // object's ref is released only after the new one is in hand.
    if (m_upvaluePacketRef != -1) luaL_unref(L, LUA_REGISTRYINDEX, m_upvaluePacketRef);
    m_upvaluePacketRef = packetRef;
    m_upvalue_packet = record;
    m_interfaceComplete = true;
    return 0;
}

// Creates the userdata at most once per player and caches its registry ref on the player. Later
// pushes fetch the same object, so scripts always see one identity. lua_pushvalue runs before
// luaL_ref because luaL_ref pops its value; one copy stays on the stack for the caller.
void TerrainLuaEngine::pushPlayerObject(Player* player) {
    if (player == nullptr) {
        lua_pushnil(L);
        return;
    }
    if (player->getLuaObjRef() != -1) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, player->getLuaObjRef());
        return;
    }
    lua_bind::object2lua<Player>(L, player);
    lua_pushvalue(L, -1);
    player->setLuaObjRef(luaL_ref(L, LUA_REGISTRYINDEX));
}

// The record's native pointer is cleared before the reference is dropped, so copies the scripts
// still hold stop reaching the player. If the value is not a Player object, only the ref is
// released. Without a state the ref stays stored on the player.
void TerrainLuaEngine::releasePlayerObject(Player* player) {
    const int ref = player->getLuaObjRef();
    if (ref == -1 || L == nullptr) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_bind::user* record = lua_bind::object_record<Player>(L, -1);
    if (record != nullptr) record->m_p = nullptr;
    lua_pop(L, 1);
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    player->setLuaObjRef(-1);
}

// Picks c_internalIndex or c_clientIndex from isInternal and always answers 0, whatever the script
// returns. The timer runs only when luaMaxProcUsTime is non-zero, and a call lasting that long or
// longer is logged. With 5000, a 6200 us call logs and a 4999 us call does not. The packet must be
// non-null whenever tracing is on or the slow-call log fires.
int TerrainLuaEngine::call_mainIndex(Player* player, uint64_t pid, Packet* packet, int isInternal) {
    CTickAnalyst tick(player != nullptr ? ANALYST_LUA_CALL_CALL_MAIN_CPLR
                                        : ANALYST_LUA_CALL_CALL_MAIN_NO_CPLR);
    CLuaTimeoutGuard guard(player != nullptr ? "call_lua:CALL_MAIN_CPLR" : "call_lua:CALL_MAIN_NO_CPLR", 0, L,
                           g_GlobalVars.iCallLuaTimeoutUS);
    const int maxUs = g_GlobalVars.luaMaxProcUsTime;
    Timediff timer;
    if (maxUs != 0) timer.start();
    CurrentPacket current(this, packet);
    const int handle = isInternal != 0 ? call_internalIndex_handle : call_clientIndex_handle;
    if (g_GlobalVars.bTraceCallMainIndex) {
        const uint64_t cid = player != nullptr ? player->getCharacterId() : 0;
        PrintAndLogApp(
            "%p is_internal:%d TerrainLuaEngine::call_mainIndex aid:%u pid:%u opcode:%u(%s) luaopcode:%u(%s) "
            "pkgid:%u pkgsz:%u contentsz:%u datasz:%u cplr:%p pid:%lu cid:%lu id:%u.",
            static_cast<void*>(packet), isInternal, packet->getAid(), packet->getPid(), packet->getOpCode(),
            getPkgName(packet->getOpCode()), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
            packet->getPacketId(), packet->getPacketSize(), static_cast<unsigned>(packet->contentSize()),
            static_cast<unsigned>(packet->dataSize()), static_cast<void*>(player),
            static_cast<unsigned long>(pid), static_cast<unsigned long>(cid), static_cast<uint32_t>(cid));
    }
    {
        // The inner block ends the EntryCall, restoring the stack, before the elapsed time is
        // measured.
        EntryCall call(this, handle, isInternal != 0 ? "c_internalIndex" : "c_clientIndex");
        if (call.ok()) {
            pushPlayerTable(L, player);
            lua_pushnumber(L, static_cast<lua_Number>(pid));
            call.run(2);
        }
    }
    if (maxUs != 0) {
        timer.end();
        const long used = timer.getUsTimeDiff();
        if (used >= maxUs) {
            SL_INFO("lua call_mainIndex end,use time(us):"
                    << used << "[" << maxUs << "]"
                    << ", packid=" << packet->getPacketId() << ", luaOpCodeName="
                    << (m_pCrossData != nullptr ? m_pCrossData->getLuaOpCodeName(packet->getLuaOpCode())
                                                : std::string()));
        }
    }
    return 0;
}

// Unlike the other entry points, the player goes in as its cached C_Player object (nil when null),
// not as the bound table or false. initData is the current packet for the call.
int TerrainLuaEngine::call_initPlayer(Player* player, bool isLogin, Packet* initData, uint32_t packetId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_INIT_PLAYER);
    CLuaTimeoutGuard guard("call_lua:INIT_PLAYER", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    // Built before the EntryCall, so it is destroyed after it: the stack is reset first, then the
    // packet is unset.
    CurrentPacket current(this, initData);
    EntryCall call(this, call_initPlayer_handle, "c_initPlayer");
    if (!call.ok()) return 0;
    pushPlayerObject(player);
    lua_pushboolean(L, isLogin ? 1 : 0);
    lua_pushnumber(L, packetId);
    call.run(3);
    return call.intResult();
}

// No current packet is set. The seven arguments go in the order of the parameters, with `back`
// last.
int TerrainLuaEngine::call_enterMap(Player* player, uint32_t spaceId, uint32_t mapId, uint32_t lineId,
                                    bool isLogin, uint32_t packetId, bool back) {
    CTickAnalyst tick(ANALYST_LUA_CALL_ENTER_MAP);
    CLuaTimeoutGuard guard("call_lua:ENTER_MAP", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    EntryCall call(this, call_enterMap_handle, "c_enterMap");
    if (!call.ok()) return 0;
    pushPlayerTable(L, player);
    lua_pushnumber(L, spaceId);
    lua_pushnumber(L, mapId);
    lua_pushnumber(L, lineId);
    lua_pushboolean(L, isLogin ? 1 : 0);
    lua_pushnumber(L, packetId);
    lua_pushboolean(L, back ? 1 : 0);
    call.run(7);
    return call.intResult();
}

// handOver is both the current packet for the call and, as a boolean, the second argument. A null
// handOver gives "no packet" and false.
int TerrainLuaEngine::call_leaveMap(Player* player, Packet* handOver, uint32_t packetId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_LEAVE_MAP);
    CLuaTimeoutGuard guard("call_lua:LEAVE_MAP", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    CurrentPacket current(this, handOver);
    EntryCall call(this, call_leaveMap_handle, "c_leaveMap");
    if (!call.ok()) return 0;
    pushPlayerTable(L, player);
    lua_pushboolean(L, handOver != nullptr ? 1 : 0);
    lua_pushnumber(L, packetId);
    call.run(3);
    return call.intResult();
}

// The only entry point here without a player argument.
int TerrainLuaEngine::call_removeSpace(uint32_t spaceId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_REMOVE_SPACE);
    CLuaTimeoutGuard guard("call_lua:REMOVE_SPACE", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    EntryCall call(this, call_removeSpace_handle, "c_removeSpace");
    if (!call.ok()) return 0;
    lua_pushnumber(L, spaceId);
    call.run(1);
    return call.intResult();
}

// A null ip reaches the script as an empty string. The script's result is discarded.
void TerrainLuaEngine::call_reconnect(Player* player, uint32_t packetId, const char* ip) {
    CTickAnalyst tick(ANALYST_LUA_CALL_RECONNECT);
    CLuaTimeoutGuard guard("call_lua:RECONNECT", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    EntryCall call(this, call_reconnect_handle, "c_reconnect");
    if (!call.ok()) return;
    pushPlayerTable(L, player);
    lua_pushnumber(L, packetId);
    lua_pushstring(L, ip != nullptr ? ip : "");
    call.run(3);
}

// False when there is no state, the call fails or the script answers false.
bool TerrainLuaEngine::call_trylogout(Player* player, uint32_t packetId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_TRY_LOGOUT);
    CLuaTimeoutGuard guard("call_lua:TRY_LOGOUT", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    EntryCall call(this, call_try_logout_handle, "c_try_logout");
    if (!call.ok()) return false;
    pushPlayerTable(L, player);
    lua_pushnumber(L, packetId);
    call.run(2);
    return call.boolResult();
}

// player must be non-null here, because its character id is read even though pushPlayerTable
// itself accepts null. The SaveCall is opened after the state check and lives until return, so it
// spans the script call.
void TerrainLuaEngine::call_logout(Player* player, uint32_t packetId, bool softLeave, bool playsOn) {
    CTickAnalyst tick(ANALYST_LUA_CALL_LOGOUT);
    CLuaTimeoutGuard guard("call_lua:LOGOUT", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    EntryCall call(this, call_logout_handle, "c_logout");
    if (!call.ok()) return;
    KeptStates::SaveCall saving(player->getCharacterId());
    pushPlayerTable(L, player);
    lua_pushnumber(L, packetId);
    lua_pushboolean(L, softLeave ? 1 : 0);
    lua_pushboolean(L, playsOn ? 1 : 0);
    call.run(4);
}

// Without a state, the default SaveCallResult is returned. Otherwise waits is the script's
// boolean, ran says whether the call succeeded, and went and droppedIds come from the SaveCall
// that spanned it. player must be non-null.
SaveCallResult TerrainLuaEngine::call_save_table(Player* player) {
    CTickAnalyst tick(ANALYST_LUA_CALL_SAVE_TABLE);
    CLuaTimeoutGuard guard("call_lua:SAVE_TABLE", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    SaveCallResult result;
    EntryCall call(this, call_save_table_handle, "c_save_table");
    if (!call.ok()) return result;
    KeptStates::SaveCall saving(player->getCharacterId());
    pushPlayerTable(L, player);
    call.run(1);
    result.waits = call.boolResult();
    result.ran = call.ran();
    result.went = saving.went();
    result.droppedIds = saving.droppedIds();
    return result;
}
