/*
 * Connects the central server's game events to Lua scripts: each call_* method pushes its
 * arguments through the pushArg overloads and runs one entry point through callWith, which turns
 * the script's answer into a number. reg_luaInteface resolves the entry-point handles by name, and
 * regClasses installs the protobuf module, the base classes, the external library and the C_Player
 * class. A Player gets one C_Player userdata, cached in the registry; releasePlayerObject nulls
 * its pointer so playerMethod refuses later calls. LuaClock holds a packet for a script timer and
 * hands it to the engine each time it fires.
 */
#include "KeystoneLuaEngine.h"

#include <cstdio>
#include <vector>

#include "KeystoneCrossData.h"
#include "PB_Lua/PB_Lua.h"
#include "Player.h"
#include "analyst/TickAnalyst.h"
#include "lua/LuaPacket.h"
#include "lua/lua_aux.h"
#include "lua/lua_bind.h"
#include "lua/lua_bind_class.h"
#include "net/Packet.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

LUA_BIND_TYPE_NAME(Player, "6Player");

namespace {

// The player's script table as an entry-point argument (the registry value; a new table when unbound).
struct PlayerTableArg {
    // Registry reference of the bound table, or -1 when the player has none.
    int ref;
};

PlayerTableArg tableOf(Player* player) { return PlayerTableArg{player->getLuaPlayerRefId()}; }

// With ref -1 a fresh empty table stands in, so the script still receives a table.
void pushArg(lua_State* L, PlayerTableArg t) {
    if (t.ref == -1)
        lua_newtable(L);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, t.ref);
}
void pushArg(lua_State* L, bool b) { lua_pushboolean(L, b ? 1 : 0); }
void pushArg(lua_State* L, double d) { lua_pushnumber(L, d); }
// A null string is passed to the script as the empty string, not nil.
void pushArg(lua_State* L, const char* text) { lua_pushstring(L, text != nullptr ? text : ""); }
// The LentPacket pushes itself onto the state it was made with; the state argument goes unused.
void pushArg(lua_State*, LentPacket* lent) { lent->push(); }
void pushArg(lua_State* L, Player* player) { KeystoneLuaEngine::pushPlayerObject(L, player); }

// A C_Player method: an object whose Player was deleted raises "C_Player is gone"; anything else goes to the
// binding layer unchanged.
template <typename M>
int playerMethod(lua_State* L) {
    // Argument 1 is the receiver. A record whose m_p was cleared by releasePlayerObject marks a
    // deleted Player, so the call stops before invoke_method would dereference it.
    const lua_bind::user* record = lua_bind::object_record<Player>(L, 1);
    if (record != nullptr && record->m_p == nullptr) return luaL_error(L, "C_Player is gone");
    return lua_bind::detail::invoke_method<Player, M>(L);
}

template <typename M>
void defPlayerMethod(lua_State* L, const char* name, M method) {
    // Routes the method through playerMethod, so every C_Player method gets the deleted-player
    // check.
    lua_bind::class_def_through<Player>(L, name, method, &playerMethod<M>);
}

}  // namespace

template <class... A>
double KeystoneLuaEngine::callWith(int handle, const char* name, A... args) {
    // Needs one stack slot per argument plus two spare; for call_afterEnterMap's six arguments
    // that is 8. With no state or no room, nothing is pushed and the answer is 0.
    if (L == nullptr || !lua_checkstack(L, static_cast<int>(sizeof...(A)) + 2)) return 0;
    (pushArg(L, args), ...);
    // callEntry asks for one result. On failure the value left on the stack is popped and 0
    // answered, so a caller cannot tell a failure from a script that returned 0.
    if (callEntry(handle, name, static_cast<int>(sizeof...(A)), 1) != 0) {
        lua_pop(L, 1);
        return 0;
    }
    // A string Lua can convert counts as a number here; any other result gives 0.
    const double result = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : 0;
    lua_pop(L, 1);
    return result;
}

KeystoneLuaEngine::KeystoneLuaEngine(const std::string& scriptDir) : LuaEngine(scriptDir) {}

KeystoneLuaEngine::~KeystoneLuaEngine() {}

void KeystoneLuaEngine::regClasses() {
    // The protobuf module is opened before the base classes are registered; external and C_Player
    // follow them.
    openPbModule(L);
    LuaEngine::regClasses();
    lua_pushcclosure(L, luaopen_external, 0, "luaopen_external");
    // luaopen_external runs as a Lua call with no arguments and no results, so an error inside it
    // is raised through lua_call.
    lua_call(L, 0, 0);
    regPlayer();
}

void KeystoneLuaEngine::regPlayer() {
    // Scripts see getGcid and getGpid, which map to the ForLua accessors of Player.
    lua_bind::class_add<Player>(L, "C_Player");
    defPlayerMethod(L, "getSpaceId", &Player::getSpaceId);
    defPlayerMethod(L, "bindLuaPlayer", &Player::bindLuaPlayer);
    defPlayerMethod(L, "teleport", &Player::Teleport);
    defPlayerMethod(L, "getAid", &Player::getAid);
    defPlayerMethod(L, "getGcid", &Player::getCharacterIdForLua);
    defPlayerMethod(L, "getGpid", &Player::getPlayerIdForLua);
    defPlayerMethod(L, "setNickName", &Player::setNickName);
}

void KeystoneLuaEngine::pushPlayerObject(lua_State* L, Player* player) {
    if (player == nullptr) {
        lua_pushnil(L);
        return;
    }
    // Two slots: one for the new userdata and one for the copy handed to luaL_ref.
    luaL_checkstack(L, 2, "pushPlayerObject");
    // Already pushed once: the same userdata comes back from the registry, so scripts can compare
    // C_Player objects by identity.
    if (player->getLuaObjRef() != -1) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, player->getLuaObjRef());
        return;
    }
    lua_bind::object2lua<Player>(L, player);
    // luaL_ref pops the copy, leaving the original on the stack as the result.
    lua_pushvalue(L, -1);
    player->setLuaObjRef(luaL_ref(L, LUA_REGISTRYINDEX));
}

void KeystoneLuaEngine::releasePlayerObject(lua_State* L, Player* player) {
    const int ref = player->getLuaObjRef();
    // With no object ever pushed, or no state, nothing is released and the reference stays as it
    // is.
    if (ref == -1 || L == nullptr) return;
    luaL_checkstack(L, 1, "releasePlayerObject");
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_bind::user* record = lua_bind::object_record<Player>(L, -1);
    // The userdata itself stays a valid Lua value for any script that holds it; only its Player
    // pointer becomes null.
    if (record != nullptr) record->m_p = nullptr;
    lua_pop(L, 1);
    // Released after the pop; the reference then becomes -1, so a later push would build a new
    // object.
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    player->setLuaObjRef(-1);
}

int KeystoneLuaEngine::reg_luaInteface() {
    // The shared entry points come first, then the keystone ones, each pairing a handle field with
    // its global function name. The pk2game entry carries a false third field, unlike the rest,
    // and its caller checks that handle itself before calling.
    std::vector<EntryPoint> entries = commonEntryPoints();
    entries.insert(entries.end(), {{&call_initPlayer_handle, "c_initPlayer"},
                                   {&call_getInstanceSpaceId_handle, "c_getInstanceSpaceId"},
                                   {&call_afterEnterMap_handle, "c_afterEnterMap"},
                                   {&call_afterLeaveMap_handle, "c_afterLeaveMap"},
                                   {&call_reconnect_handle, "c_reconnect"},
                                   {&call_disconnect_handle, "c_disconnect"},
                                   {&call_logout_handle, "c_logout"},
                                   {&call_anti_handle, "c_preventEnthralUp"},
                                   {&call_pk2game_connect_ok_handle, "c_pk2game_connect_ok_Index", false}});
    // A tree that lacks one switches none, a first tree too: a reload of a broken tree leaves the last good
    // handles in force, so logins (those kept during a logout too) still reach a script that answers them,
    // and a first one leaves no world to start.
    EntryPointRules rules;
    rules.owner = "keystone";
    rules.allOrNothing = true;
    // lookupEntryPoints answers null on success, which becomes 0; anything else becomes -1.
    return lookupEntryPoints(entries, rules) == nullptr ? 0 : -1;
}

void KeystoneLuaEngine::pushPlayerTable(Player* player) { pushArg(L, tableOf(player)); }

int KeystoneLuaEngine::call_mainIndex(Player* player, uint64_t pid, Packet* packet, int isInternal) {
    const int maxUs = g_GlobalVars.luaMaxProcUsTime;
    LentPacket lent(L, packet);
    // Any nonzero isInternal selects the internal entry point; 0 selects the client one.
    const int handle = isInternal != 0 ? call_internalIndex_handle : call_clientIndex_handle;
    const char* name = isInternal != 0 ? "c_internalIndex" : "c_clientIndex";
    if (g_GlobalVars.bTraceCallMainIndex) {
        PrintAndLogApp(
            "%p is_internal:%d KeystoneLuaEngine::call_mainIndex aid:%u pid:%u opcode:%u(%s) luaopcode:%u(%s) "
            "pkgid:%u pkgsz:%u contentsz:%u datasz:%u cplr:%p pid:%lu.",
            static_cast<void*>(packet), isInternal, packet->getAid(), packet->getCid(), packet->getOpCode(),
            getPkgName(packet->getOpCode()), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
            packet->getPacketId(), static_cast<unsigned>(packet->size()), static_cast<unsigned>(packet->contentSize()),
            static_cast<unsigned>(packet->dataSize()), static_cast<void*>(player), static_cast<unsigned long>(pid));
    }
    Timediff timer;
    // Timing runs only when luaMaxProcUsTime is nonzero.
    if (maxUs != 0) timer.start();
    const double pidNumber = static_cast<double>(pid);
    // Without a player, false takes the place of the player table, and the tick and timeout labels
    // differ so the two cases are measured apart.
    if (player != nullptr) {
        CTickAnalyst tick(ANALYST_LUA_CALL_CALL_MAIN_CPLR);
        CLuaTimeoutGuard guard("call_lua:CALL_MAIN_CPLR", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
        callWith(handle, name, tableOf(player), pidNumber, &lent);
    } else {
        CTickAnalyst tick(ANALYST_LUA_CALL_CALL_MAIN_NO_CPLR);
        CLuaTimeoutGuard guard("call_lua:CALL_MAIN_NO_CPLR", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
        callWith(handle, name, false, pidNumber, &lent);
    }
    if (maxUs != 0) {
        timer.end();
        const long used = timer.getUsTimeDiff();
        // Logged when the time used reaches the limit: with a limit of 5000 us, a call of 6200 us
        // is logged and one of 4999 is not. The line also needs cross data for the opcode name,
        // and it is rate limited.
        if (used >= maxUs && m_pCrossData != nullptr)
            SL_LIMITED("slow script call", SL_INFO,
                       "lua call_mainIndex end,use time(us):"
                           << used << "[" << maxUs << "]"
                           << ", packid=" << packet->getPacketId()
                           << ", luaOpCodeName=" << m_pCrossData->getLuaOpCodeName(packet->getLuaOpCode())
                           << " ,aid=" << packet->getAid() << " ,pid=" << packet->getCid());
    }
    // The script's answer is not used; this always returns 0.
    return 0;
}

int KeystoneLuaEngine::call_initPlayer(Player* player, bool isLogin) {
    CTickAnalyst tick(ANALYST_LUA_CALL_INIT_PLAYER);
    CLuaTimeoutGuard guard("call_lua:INIT_PLAYER", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    // The script's number is truncated toward zero: 2.9 becomes 2.
    return static_cast<int>(callWith(call_initPlayer_handle, "c_initPlayer", player, isLogin));
}

uint32_t KeystoneLuaEngine::call_getInstanceSpaceId(Player* player, Packet* packet) {
    CTickAnalyst tick(ANALYST_LUA_CALL_GET_SPACEID);
    CLuaTimeoutGuard guard("call_lua:GET_SPACEID", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    LentPacket lent(L, packet);
    const double id = callWith(call_getInstanceSpaceId_handle, "c_getInstanceSpaceId", tableOf(player), &lent);
    // Only values from 1 to 4294967295 are kept: 3.7 gives 3, while -1, 0, 5e9 and NaN (which
    // fails both comparisons) give 0.
    return id > 0 && id <= 4294967295.0 ? static_cast<uint32_t>(id) : 0;
}

void KeystoneLuaEngine::call_afterEnterMap(Player* player, uint32_t spaceId, uint32_t sceneId, uint32_t lineId,
                                           bool isLogin, uint32_t packetId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_AFTER_ENTER_MAP);
    CLuaTimeoutGuard guard("call_lua:AFTER_ENTER_MAP", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    // Each uint32_t converts to double exactly.
    callWith(call_afterEnterMap_handle, "c_afterEnterMap", tableOf(player), static_cast<double>(spaceId),
                         static_cast<double>(sceneId), static_cast<double>(lineId), isLogin,
                         static_cast<double>(packetId));
}

void KeystoneLuaEngine::call_afterLeaveMap(Player* player, uint32_t packetId) {
    CTickAnalyst tick(ANALYST_LUA_CALL_LEAVE_MAP);
    CLuaTimeoutGuard guard("call_lua:LEAVE_MAP", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    callWith(call_afterLeaveMap_handle, "c_afterLeaveMap", tableOf(player), static_cast<double>(packetId));
}

void KeystoneLuaEngine::call_reconnect(Player* player, uint32_t packetId, const char* ip) {
    CTickAnalyst tick(ANALYST_LUA_CALL_RECONNECT);
    CLuaTimeoutGuard guard("call_lua:RECONNECT", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    callWith(call_reconnect_handle, "c_reconnect", tableOf(player), static_cast<double>(packetId), ip);
}

void KeystoneLuaEngine::call_disconnectIndex(Player* player, uint32_t packetId, uint64_t gpid, bool softLeave) {
    if (player != nullptr) {
        CTickAnalyst tick(ANALYST_LUA_CALL_DISCONN_CPLR);
        CLuaTimeoutGuard guard("call_lua:DISCONN_CPLR", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
        callWith(call_disconnect_handle, "c_disconnect", tableOf(player), static_cast<double>(packetId),
                             static_cast<double>(gpid), softLeave);
    } else {
        // Same call, with false in place of the player table when no player exists.
        CTickAnalyst tick(ANALYST_LUA_CALL_DISCONN_NO_CPLR);
        CLuaTimeoutGuard guard("call_lua:DISCONN_NO_CPLR", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
        callWith(call_disconnect_handle, "c_disconnect", false, static_cast<double>(packetId),
                             static_cast<double>(gpid), softLeave);
    }
}

void KeystoneLuaEngine::call_logout(Player* player, uint32_t packetId, bool softLeave) {
    CTickAnalyst tick(ANALYST_LUA_CALL_LOGOUT);
    CLuaTimeoutGuard guard("call_lua:LOGOUT", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    callWith(call_logout_handle, "c_logout", tableOf(player), static_cast<double>(packetId), softLeave);
}

void KeystoneLuaEngine::call_anti_callback(Packet* packet) {
    CTickAnalyst tick(ANALYST_LUA_CALL_ANTI_CALLBACK);
    CLuaTimeoutGuard guard("call_lua:ANTI_CALLBACK", 0, L, g_GlobalVars.iCallLuaTimeoutUS);
    LentPacket lent(L, packet);
    callWith(call_anti_handle, "c_preventEnthralUp", &lent);
}

int KeystoneLuaEngine::call_pk2game_connect_ok_Index(int aid, int group) {
    // A handle of 0 or -1 means no entry point, and the answer is -1 without calling, unlike
    // callWith's 0.
    if (call_pk2game_connect_ok_handle == 0 || call_pk2game_connect_ok_handle == -1) return -1;
    return static_cast<int>(callWith(call_pk2game_connect_ok_handle, "c_pk2game_connect_ok_Index",
                                     static_cast<double>(aid), static_cast<double>(group)));
}

LuaClock<KeystoneCrossData>::LuaClock(Packet* packet, uint32_t timeSpanMs, int repeatCount, bool immediately)
    : Clock("LuaClock", timeSpanMs, repeatCount, immediately), m_packet(packet) {}

LuaClock<KeystoneCrossData>::~LuaClock() {
    // The one reference held since construction is released here.
    if (m_packet != nullptr) m_packet->decRef();
}

void LuaClock<KeystoneCrossData>::run() {
    KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
    // Without a packet or an engine the firing does nothing.
    if (m_packet == nullptr || engine == nullptr) return;
    // The read position goes back to the start of the body, so each firing reads the whole packet
    // again.
    m_packet->resetRpos();
    engine->call_timer_callback(m_packet);
}
