// The scene server's script library: sends, player look-ups, timers and the C_Player class. The
// area-of-interest entries live in TerrainExternalAoi.cpp.
#include "TerrainExternal.h"

#include <ctime>
#include <string>

#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "DebugMacros.h"
#include "KeptStates.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "LuaClock.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "Player.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "lauxlib.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "lua/lua_bind.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/Util.h"

namespace {

using namespace terrain_aoi_external;

// Name under which regPlayerClass registers the Player methods, and which checkPlayer and
// playerOnLogoutCallBack put in their "no class" errors.
const char* const kPlayerClass = "C_Player";

// The packet of argument idx; nil raises "package can not NULL".
Packet* packetArg(lua_State* L, int idx) {
    // luaL_error raises a script error and does not return, so a nil argument or a value that is
    // not a bound Packet never gets past here and the result is never null.
    if (lua_isnoneornil(L, idx)) luaL_error(L, "package can not NULL");
    Packet* p = lua_bind::lua2object<Packet>(L, idx);
    if (p == nullptr) luaL_error(L, "package can not NULL");
    return p;
}

// Takes the packet of argument idx over (one reference for the caller afterwards).
Packet* takePacket(lua_State* L, int idx, const char* name) {
    Packet* p = packetArg(L, idx);
    CANCEL_BIND_GC_PACKET(idx, p);
    // Logged under the calling entry's name, so the send log shows which script entry produced
    // each packet.
    LOG_LUA_SND_PKG("map", name, p);
    return p;
}

// Every route to keystone (client, script, other map server, cross-server, space requests, scene
// removal) goes through this one socket manager; the opcode set before the call is the only thing
// that tells the routes apart.
void sendToKeystone(Packet* p) {
    KeystonePacketHandle::getInstance().getKeystoneSocketMgr()->send(p);
}

// Shared body of m2cSendPacket, m2bSendPacket and m2mSendPacket: argument 1 must be a packet,
// which is taken over, stamped with the entry's opcode and queued to keystone; no values go back
// to the script.
int keystoneSend(lua_State* L, uint16_t opcode, const char* name) {
    terrainNeedArgs(L, 1);
    packetArg(L, 1);
    Packet* p = takePacket(L, 1, name);
    // Set after the takeover and over whatever opcode the script wrote, so the route depends only
    // on which entry was called, e.g. m2cSendPacket always sends M2B_TO_CLIENT.
    p->setOpCode(opcode);
    sendToKeystone(p);
    return 0;
}

// Unlike the keystone entries, no opcode is stamped here: the packet goes to vault with the opcode
// the script gave it.
int m2dSendPacket(lua_State* L) {
    terrainNeedArgs(L, 1);
    packetArg(L, 1);
    Packet* p = takePacket(L, 1, "m2dSendPacket");
    DatabasePacketHandle::getInstance().getDatabaseSocketMgr()->send(p);
    return 0;
}

// Answers whether the vault link is accepted now, how many vault connections were lost so far (a script
// waiting for vault's answer stops waiting once that number moves on), and whether the message the scripts
// handle now came over the vault link (what keystone relays may look like vault's answers).
int vaultLink(lua_State* L) {
    DatabasePacketHandle& handle = DatabasePacketHandle::getInstance();
    DatabaseSocketMgr* mgr = handle.getDatabaseSocketMgr();
    // Three results in this order: accepted now, number of lost links so far, and whether the
    // current message came over the vault link.
    lua_pushboolean(L, mgr->getOutput().isAccepted() ? 1 : 0);
    lua_pushnumber(L, static_cast<lua_Number>(mgr->linkLosses()));
    lua_pushboolean(L, handle.handlingVaultMessage() ? 1 : 0);
    return 3;
}

// vaultWaiting(gcid, packet id [, take]): whether a packet to vault with that uid and packet id still waits
// unsent in the link's output (the link is down, or took it back when it was lost); with take true it is
// also dropped there, so it never reaches vault later.
int vaultWaiting(lua_State* L) {
    terrainNeedArgs(L, 2);
    const uint64_t uid = lua_bind::read<unsigned long>(L, 1);
    const uint32_t packetId = lua_bind::read<unsigned int>(L, 2);
    // The third argument is optional; absent or nil reads as false, so the call then only looks
    // and never drops the packet.
    const bool take = lua_toboolean(L, 3) != 0;
    DatabaseSocketMgr* mgr = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    lua_pushboolean(L, mgr->getOutput().waiting(uid, packetId, take) ? 1 : 0);
    return 1;
}

// keptSaveFailed(gcid, packet id): vault's answer to that save (one an earlier stop kept and this start sent
// again) says it was not applied: it stays kept and goes again after the save wait. Answers whether it was a
// kept state's.
int keptSaveFailed(lua_State* L) {
    terrainNeedArgs(L, 2);
    const uint64_t uid = lua_bind::read<unsigned long>(L, 1);
    const uint32_t packetId = lua_bind::read<unsigned int>(L, 2);
    // The current time and the save wait are passed so the kept state can be set to go again after
    // that wait, e.g. at time 1000 with a wait of 30 it goes again from 1030 on.
    const bool kept = KeptStates::getInstance().refuseAnswer(
        uid, packetId, time(nullptr), TerrainCrossData::getInstance().getSaveWaitSeconds());
    lua_pushboolean(L, kept ? 1 : 0);
    return 1;
}

int m2cSendPacket(lua_State* L) {
    return keystoneSend(L, M2B_TO_CLIENT, "m2cSendPacket");
}
int m2bSendPacket(lua_State* L) {
    return keystoneSend(L, M2B_TO_LUA, "m2bSendPacket");
}
int m2mSendPacket(lua_State* L) {
    return keystoneSend(L, M2B_TO_MAP_SERVER, "m2mSendPacket");
}

// sendGlbServerPacket(proxyType, packet): only a normal game server may send GAME_TO_PK; the proxy
// type is stored in the packet's cookie field before it goes to keystone.
int sendGlbServerPacket(lua_State* L) {
    terrainNeedArgs(L, 2);
    const uint32_t proxyType = lua_bind::read<unsigned int>(L, 1);
    packetArg(L, 2);
    // The route check comes before takePacket, so on a refused send the packet has not been taken
    // over from the script.
    IF_NOT(TerrainCrossData::getInstance().isNormalGameServer()) {
        return luaL_error(L, "route error:only game map server can send GAME_TO_PK. ");
    }
    Packet* p = takePacket(L, 2, "sendGlbServerPacket");
    p->setOpCode(GAME_TO_PK);
    p->setCookieProxyType(proxyType);
    SL_INFO("kuafu, send to pk keystone, proxyType="
            << proxyType << ", opcode=" << GAME_TO_PK << ", luaOpcode=" << p->getLuaOpCode()
            << ", packid=" << p->getPacketId() << " ,pack aid=" << p->getAid() << " ,cid=" << p->getCid());
    sendToKeystone(p);
    return 0;
}

// sendGameServerPacket(gpid, packet): the reverse route, for a pk server only; gpid becomes the
// packet's uid, and the log's pid is its low 32 bits, e.g. gpid 0x0000000500000007 logs pid=7.
int sendGameServerPacket(lua_State* L) {
    terrainNeedArgs(L, 2);
    const uint64_t gpid = lua_bind::read<unsigned long>(L, 1);
    packetArg(L, 2);
    IF_NOT(TerrainCrossData::getInstance().isPkServer()) {
        return luaL_error(L, "route error:only pk map server can send PK_TO_GAME. ");
    }
    Packet* p = takePacket(L, 2, "sendGameServerPacket");
    p->setOpCode(PK_TO_GAME);
    p->setUid(gpid);
    SL_INFO("kuafu, pk  send to game keystone, aid=" << p->getAid() << ",gpid=" << gpid << ", opcode="
                                                     << PK_TO_GAME << ", luaOpcode=" << p->getLuaOpCode()
                                                     << ", packid=" << p->getPacketId()
                                                     << ",pid=" << static_cast<uint32_t>(gpid));
    sendToKeystone(p);
    return 0;
}

// requestSpace(gcid, packet): the packet is taken over without a send-log line, then stamped
// M2B_REQUEST_SPACE with the character id as its uid.
int requestSpace(lua_State* L) {
    terrainNeedArgs(L, 2);
    const uint64_t gcid = lua_bind::read<unsigned long>(L, 1);
    Packet* p = packetArg(L, 2);
    CANCEL_BIND_GC_PACKET(2, p);
    p->setOpCode(M2B_REQUEST_SPACE);
    p->setUid(gcid);
    sendToKeystone(p);
    return 0;
}

// getCharacterByNick(nick [, aid]): a nick that is not a string returns nothing; an aid of 0 or
// none falls back to the configured ARENA_ID; the result is the player's bound script object or
// false.
int getCharacterByNick(lua_State* L) {
    terrainNeedArgs(L, 1);
    if (lua_type(L, 1) != LUA_TSTRING) return 0;
    const std::string nick = lua_tostring(L, 1);
    uint32_t aid = lua_gettop(L) >= 2 ? lua_bind::read<unsigned int>(L, 2) : 0;
    {
        DECL_CONFIG();
        const int harborType = Config.getIntDefault("HarborType", 0);
        if (aid == 0) aid = static_cast<uint32_t>(Config.getIntDefault("ARENA_ID", 0));
        // Checked after the aid is resolved but before any look-up; since luaL_error does not
        // return, a server with a non-zero HarborType never searches by nickname.
        if (harborType != 0) return luaL_error(L, "calling getCharacterByNick disallowed in pk server .");
    }
    Player* player = ObjectMgr::getInstance().GetPlayerByNickName(aid, nick);
    if (player == nullptr) {
        SL_DEBUG("can not find Character, nick=" << logOutside(nick));
        lua_pushboolean(L, 0);
        return 1;
    }
    player->pushBindLuaPlayer(L);
    return 1;
}

// A player that exists but has no script reference (-1) answers false just like an unknown id, so
// the script only ever receives a player that has a bound object.
int getCharacterByGcid(lua_State* L) {
    terrainNeedArgs(L, 1);
    Player* player = ObjectMgr::getInstance().GetPlayerByCharacterId(lua_bind::read<unsigned long>(L, 1));
    if (player == nullptr || player->getLuaRefId() == -1) {
        lua_pushboolean(L, 0);
    } else {
        player->pushBindLuaPlayer(L);
    }
    return 1;
}

// getGpidsBySpaceId(spaceId [, skip [, asText]]): walks every player and keeps those in the space,
// leaving out skip when it is non-zero. Returns (array, count), or with asText (comma-separated
// text, count); e.g. players 11 and 12 in space 5 with skip 12 give {11}, 1 or "11", 1.
int getGpidsBySpaceId(lua_State* L) {
    terrainNeedArgs(L, 1);
    const uint32_t spaceId = lua_bind::read<unsigned int>(L, 1);
    const uint64_t skip = lua_gettop(L) >= 2 ? lua_bind::read<unsigned long>(L, 2) : 0;
    const bool asText = lua_gettop(L) >= 3 && lua_bind::read<bool>(L, 3);
    const Cid2PlayerMap& players = ObjectMgr::getInstance().GetAllPlayers();
    int n = 0;
    std::string text;
    // Sized for all players as an upper bound, and created before the loop so each match can be
    // stored at -2 under its 1-based position n.
    if (!asText) lua_createtable(L, static_cast<int>(players.size()), 0);
    for (const auto& entry : players) {
        Player* p = entry.second;
        if (p->getSpaceId() != spaceId) continue;
        if (skip != 0 && p->getPlayerId() == skip) continue;
        ++n;
        if (asText) {
            char buf[64];
            // The text form formats the full 64-bit id as decimal digits, while the table form
            // pushes each id as a Lua number.
            uid64ToString(p->getPlayerId(), buf, sizeof(buf));
            if (!text.empty()) text += ",";
            text += buf;
        } else {
            lua_pushnumber(L, static_cast<lua_Number>(p->getPlayerId()));
            lua_rawseti(L, -2, n);
        }
    }
    if (asText) lua_pushlstring(L, text.data(), text.size());
    // The count is always the second result, so a space with nobody in it still returns an empty
    // table or empty text plus 0.
    lua_pushnumber(L, n);
    return 2;
}

// addEvent(packet, span, repeat, immediately): schedules the packet as a script timer and returns
// its clock key. The fourth argument counts only when it is a number; anything else means not
// immediate.
int addEvent(lua_State* L) {
    terrainNeedArgs(L, 4);
    // Checked here as well as in packetArg so that a missing packet also leaves an error line in
    // the server log before the script error.
    if (lua_isnoneornil(L, 1)) {
        SL_ERRO("package can not NULL");
        return luaL_error(L, "package can not NULL");
    }
    Packet* p = packetArg(L, 1);
    const uint32_t span = lua_bind::read<unsigned int>(L, 2);
    const int repeat = lua_bind::read<int>(L, 3);
    const uint8_t immediately = lua_type(L, 4) == LUA_TNUMBER ? lua_bind::read<unsigned char>(L, 4) : 0;
    // Taken over before the clock is made, because from here on the clock holds the packet.
    CANCEL_BIND_GC_PACKET(1, p);
    LuaClock<TerrainCrossData>* clock = new LuaClock<TerrainCrossData>(p, span, repeat, immediately != 0);
    if (g_GlobalVars.bTraceClock) {
        SL_INFO("Clock:" << static_cast<void*>(clock) << ", time_out=" << span << ", repeat=" << repeat
                         << ", imm=" << static_cast<int>(immediately) << ", pack=" << static_cast<void*>(p)
                         << ", luaOpcode=" << p->getLuaOpCode());
    }
    const unsigned key = Clock::addClock(clock);
    // If the clock table refuses the clock, nothing else holds it, so it is released here; the
    // script still gets INVALID_KEY back, passed through int, and can test for it.
    if (key == Clock::INVALID_KEY) clock->Release();
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<int>(key)));
    return 1;
}

int delEvent(lua_State* L) {
    terrainNeedArgs(L, 1);
    // Only script timers: a wrong key must not stop the scene server's own clocks (its link reconnects).
    const unsigned key = lua_bind::read<unsigned int>(L, 1);
    // A key that names a clock of any other type, or no clock at all, gives null here and is
    // ignored; a script clock is only marked invalid, not removed, by this call.
    auto* clock = dynamic_cast<LuaClock<TerrainCrossData>*>(Clock::getClock(key));
    if (clock != nullptr) clock->setValid(false);
    return 0;
}

int getTerrainId(lua_State* L) {
    lua_pushnumber(L, TerrainCrossData::getInstance().getTerrainId());
    return 1;
}

// Seconds a logout's save is awaited before keystone is answered "not done" (`Terrain.SaveWaitSeconds`).
int saveWaitSeconds(lua_State* L) {
    lua_pushnumber(L, TerrainCrossData::getInstance().getSaveWaitSeconds());
    return 1;
}

// releaseFastPacket(obj): destroys a FastPacket the script owns right away instead of waiting for
// garbage collection.
int releaseFastPacket(lua_State* L) {
    terrainNeedArgs(L, 1);
    lua_bind::user* record = lua_bind::object_record<FastPacket>(L, 1);
    // Only an owning object made by the script is destroyed; borrowed ones are left alone.
    if (record == nullptr || dynamic_cast<lua_bind::val2user<FastPacket>*>(record) == nullptr) return 0;
    // A second release of the same value finds the pointer already cleared and does nothing.
    if (record->m_p == nullptr) return 0;
    delete static_cast<FastPacket*>(record->m_p);
    // The pointer is cleared and the metatable removed, so the script value has no methods left
    // and no later access reaches the deleted object.
    record->m_p = nullptr;
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    return 0;
}

// ---- C_Player ------------------------------------------------------------------------------------------
Player* checkPlayer(lua_State* L) {
    lua_bind::user* record = lua_bind::object_record<Player>(L, 1);
    if (record == nullptr) luaL_error(L, "no class(%s) at index=%d", kPlayerClass, 1);
    if (record->m_p == nullptr) luaL_error(L, "C_Player is gone");
    return static_cast<Player*>(record->m_p);
}

int playerGetSpaceId(lua_State* L) {
    lua_pushnumber(L, checkPlayer(L)->getSpaceId());
    return 1;
}
int playerBindLuaPlayer(lua_State* L) {
    Player* p = checkPlayer(L);
    // Argument 2 must be a table; the check raises before bindLuaPlayer is reached.
    luaL_checktype(L, 2, LUA_TTABLE);
    p->bindLuaPlayer(L, 2);
    return 0;
}
// onLogoutCallBack(self, ok, packetId) does not use checkPlayer, so a cleared player answers 0
// with a warning instead of a script error.
int playerOnLogoutCallBack(lua_State* L) {
    lua_bind::user* record = lua_bind::object_record<Player>(L, 1);
    if (record == nullptr) return luaL_error(L, "no class(%s) at index=%d", kPlayerClass, 1);
    if (record->m_p == nullptr) {
        // The logout was already answered and the player removed: a repeated answer changes nothing.
        SL_WARN("onLogoutCallBack on a player that is gone, ignored");
        lua_pushnumber(L, 0);
        return 1;
    }
    const bool ok = lua_bind::read<bool>(L, 2);
    const uint32_t packetId = lua_bind::read<unsigned int>(L, 3);
    // Whatever Player::onLogoutCallBack returns goes back to the script as a number.
    lua_pushnumber(L, static_cast<Player*>(record->m_p)->onLogoutCallBack(ok, packetId));
    return 1;
}
int playerGetAid(lua_State* L) {
    lua_pushnumber(L, checkPlayer(L)->getAid());
    return 1;
}
int playerGetGcid(lua_State* L) {
    lua_pushnumber(L, checkPlayer(L)->getCharacterIdForLua());
    return 1;
}
int playerGetGpid(lua_State* L) {
    lua_pushnumber(L, checkPlayer(L)->getPlayerIdForLua());
    return 1;
}
int playerSetNickName(lua_State* L) {
    Player* p = checkPlayer(L);
    const char* nick = lua_tostring(L, 2);
    // lua_tostring gives null for anything that is neither a string nor a number, and that becomes
    // an empty nickname; the result is setNickName's answer as a boolean.
    lua_pushboolean(L, p->setNickName(nick != nullptr ? nick : "") ? 1 : 0);
    return 1;
}

// The scene server's own entries (up to 40), then room for the common list and its terminator.
luaL_Reg s_library[40 + COMMON_EXTERNAL_COUNT + 1] = {
    {"addAOIObj", addAOIObj},
    {"addAOIObjList", addAOIObjList},
    {"delAOIObj", delAOIObj},
    {"createAOIObj", createAOIObj},
    {"releaseAOIObj", releaseAOIObj},
    {"releaseFastPacket", releaseFastPacket},
    {"getAOIPath", getAOIPath},
    {"delAOIScene", delAOIScene},
    {"getFov", getFov},
    {"getFovNew", getFovNew},
    {"getFovChangeObjects", getFovChangeObjects},
    {"m2dSendPacket", m2dSendPacket},
    {"vaultLink", vaultLink},
    {"vaultWaiting", vaultWaiting},
    {"keptSaveFailed", keptSaveFailed},
    {"m2cSendPacket", m2cSendPacket},
    {"m2bSendPacket", m2bSendPacket},
    {"m2mSendPacket", m2mSendPacket},
    {"sendGlbServerPacket", sendGlbServerPacket},
    {"sendGameServerPacket", sendGameServerPacket},
    {"getCharacterByNick", getCharacterByNick},
    {"getCharacterByGcid", getCharacterByGcid},
    {"getGpidsBySpaceId", getGpidsBySpaceId},
    {"getPlayerIdsBySpaceId", getGpidsBySpaceId},
    {"getCppCountInfo", getCppCountInfo},
    {"requestSpace", requestSpace},
    {"removeScene", removeScene},
    {"addEvent", addEvent},
    {"delEvent", delEvent},
    {"getTerrainId", getTerrainId},
    {"saveWaitSeconds", saveWaitSeconds},
    {"getShieldLevel", getShieldLevel},
    {"printSceneData", printSceneData},
    {"get_path_print", get_path_print},
    {nullptr, nullptr},
};

}  // namespace

// Raises an argument error on argument 1 when fewer than n arguments were passed, e.g. n = 2 with
// one argument gives "bad argument #1 ... (expected 2 argument)".
void terrainNeedArgs(lua_State* L, int n) {
    if (lua_gettop(L) >= n) return;
    const std::string msg = "expected " + std::to_string(n) + " argument";
    luaL_argerror(L, 1, msg.c_str());
}

int luaopen_terrain_external(lua_State* L) {
    // The function-local static runs the append once per process even if the library is opened
    // more than once; it fills the common entries into the room left after the scene server's
    // list.
    static const bool appended = (append_luaopen_external(s_library), true);
    (void)appended;
    luaL_register(L, "external", s_library);
    // luaL_register leaves the `external` table on the stack; it is popped and no values are
    // returned.
    lua_pop(L, 1);
    return 0;
}

void regPlayerClass(lua_State* L) {
    // The class table is fetched next as a global by the same name, so class_add must have stored
    // it under kPlayerClass.
    lua_bind::class_add<Player>(L, kPlayerClass);
    static const luaL_Reg methods[] = {
        {"getSpaceId", playerGetSpaceId},
        {"bindLuaPlayer", playerBindLuaPlayer},
        {"onLogoutCallBack", playerOnLogoutCallBack},
        {"getAid", playerGetAid},
        {"getGcid", playerGetGcid},
        {"getGpid", playerGetGpid},
        {"setNickName", playerSetNickName},
    };
    lua_getglobal(L, kPlayerClass);
    for (const luaL_Reg& m : methods) {
        lua_pushstring(L, m.name);
        // Each method is stored raw in the class table under its name, and the closure is given
        // both the method and the class name.
        lua_pushcclosure(L, m.func, 0, m.name, kPlayerClass);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}
