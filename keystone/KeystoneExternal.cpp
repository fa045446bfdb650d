// keystone's script library `external`: the table of its own entries (in registration order) followed by
// the common ones, and the send entries. A send answers true when the packet was queued (or held for a
// moving player) and false when its target link is missing, in which case the script keeps its packet.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneExternal.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "lauxlib.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "net/LoadKeep.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/GlobalVarsLoad.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Util.h"

using namespace keystone_external;

namespace {

// These forward declarations let kOwnEntries name the entries defined further down. The other
// functions in the table come from keystone_external and are declared in KeystoneExternal.h.
int b2dSendPacket(lua_State* L);
int vaultLink(lua_State* L);
int loadKeepSeconds(lua_State* L);
int b2cSendPacket(lua_State* L);
int b2mSendPacket(lua_State* L);
int b2msSendPacket(lua_State* L);
int sendGlbServerPacket(lua_State* L);
int sendGameServerPacket(lua_State* L);
int broadcastGameServerPacket(lua_State* L);
int gamebase2GameBase(lua_State* L);
int gamebase2AllGameBase(lua_State* L);
int isJoinGlbPK(lua_State* L);
int dataCenter_getServerInfoByAid(lua_State* L);
int getGlbGroupByAid(lua_State* L);
int getGlbGroupNum(lua_State* L);
int getHarborExternalIpByAid(lua_State* L);
int getHarborExternalIpByType(lua_State* L);

// Several script names share one function: getCharacterByPlayerId and getCharacterByGpid,
// getPlayerIdsBySceneId and getGpidsBySceneId, getPlayerIdsBySpaceId and getGpidsBySpaceId,
// pkPlayerRoleLeave and PlayerRoleLeave. Each pair behaves the same. The array has no sentinel of
// its own; luaopen_external adds one after copying the rows.
const luaL_Reg kOwnEntries[] = {
    {"b2dSendPacket", b2dSendPacket},
    {"vaultLink", vaultLink},
    {"loadKeepSeconds", loadKeepSeconds},
    {"b2cSendPacket", b2cSendPacket},
    {"b2mSendPacket", b2mSendPacket},
    {"b2msSendPacket", b2msSendPacket},
    {"sendGlbServerPacket", sendGlbServerPacket},
    {"sendGameServerPacket", sendGameServerPacket},
    {"broadcastGameServerPacket", broadcastGameServerPacket},
    {"gamebase2GameBase", gamebase2GameBase},
    {"gamebase2AllGameBase", gamebase2AllGameBase},
    {"isJoinGlbPK", isJoinGlbPK},
    {"dataCenter_getServerInfoByAid", dataCenter_getServerInfoByAid},
    {"createSpace", createSpace},
    {"setKeepInstanceSpace", setKeepInstanceSpace},
    {"isSupportScene", isSupportScene},
    {"getSpaceIdsBySceneId", getSpaceIdsBySceneId},
    {"getSpaceInfo", getSpaceInfo},
    {"isSpaceIdle", isSpaceIdle},
    {"checkLogin", checkLogin},
    {"createPlayer", createPlayer},
    {"addEvent", addEvent},
    {"delEvent", delEvent},
    {"relogin", relogin},
    {"getCharacterByNick", getCharacterByNick},
    {"getCharacterByGcid", getCharacterByGcid},
    {"getCharacterByPlayerId", getCharacterByGpid},
    {"getCharacterByGpid", getCharacterByGpid},
    {"getGpidsBySceneId", getGpidsBySceneId},
    {"getPlayerIdsBySceneId", getGpidsBySceneId},
    {"getGpidsBySpaceId", getGpidsBySpaceId},
    {"getPlayerIdsBySpaceId", getGpidsBySpaceId},
    {"getGcidsBySceneId", getGcidsBySceneId},
    {"getGcidsBySpaceId", getGcidsBySpaceId},
    {"getOnlinePlayerNum", getOnlinePlayerNum},
    {"getOnlinePlayerMax", getOnlinePlayerMax},
    {"printPlayerCounterDetail", printPlayerCounterDetail},
    {"forceKickPlayer", forceKickPlayer},
    {"logoutImmediately", logoutImmediately},
    {"PlayerRoleLeave", PlayerRoleLeave},
    {"pkPlayerRoleLeave", PlayerRoleLeave},
    {"getGlbGroupByAid", getGlbGroupByAid},
    {"getGlbGroupNum", getGlbGroupNum},
    {"getHarborExternalIpByAid", getHarborExternalIpByAid},
    {"getHarborExternalIpByType", getHarborExternalIpByType},
};
// The count is derived from the array, so a row added to kOwnEntries also resizes the library
// array in luaopen_external.
const size_t KEYSTONE_EXTERNAL_COUNT = sizeof(kOwnEntries) / sizeof(kOwnEntries[0]);

// The gateway link manager is looked up again through sProxyPacketHandle on every call.
ProxySocketMgr* proxies() { return sProxyPacketHandle->getProxySocketMgr(); }

// The send trace of a script packet (debug switch bDumpLuaSndPkg).
void traceSend(const char* function, Packet* p) { LOG_LUA_SND_PKG("base", function, p); }

// Takes over the script's packet (argument idx) and queues it toward a gateway.
void sendToGateway(lua_State* L, int idx, Packet* p, ProxySocket* gateway, const char* function) {
    // Callers reach this only after they have found a target, or after b2cSendPacket has accepted
    // a tool packet without one. A refused send therefore never detaches the packet.
    CANCEL_BIND_GC_PACKET(idx, p);
    traceSend(function, p);
    sProxyPacketHandle->pushOutputPacket(gateway, p);
}

// Queues the packet in argument 1 to vault with its opcode unchanged, unlike the other sends. With
// no vault link it answers false before the packet is detached, so the script can use it again.
int b2dSendPacket(lua_State* L) {
    externalNeedArgs(L, 1);
    Packet* p = argPacket(L, 1);
    if (sDatabasePacketHandle->getDatabaseSocketMgr()->getDatabaseSocket() == nullptr) {
        // Scripts send on a client's behalf (a login's load): each client try would write a line. WARN: vault
        // is away (its link's lines say why), and the script is told.
        SL_LIMITED("b2dSendPacket without vault link", SL_WARN,
                   "b2dSendPacket, no vault link, packid=" << p->getPacketId()
                                                           << ", luaOpcode=" << p->getLuaOpCode());
        lua_pushboolean(L, 0);
        return 1;
    }
    CANCEL_BIND_GC_PACKET(1, p);
    traceSend("b2dSendPacket", p);
    sDatabasePacketHandle->pushToVault(p);
    lua_pushboolean(L, 1);
    return 1;
}

// Seconds a character load that vault has not answered is kept (vault checks its own waits against it).
int loadKeepSeconds(lua_State* L) {
    lua_pushnumber(L, LOAD_KEEP_SECONDS);
    return 1;
}

// Answers whether a vault link is up now, how many vault links were lost so far (a script waiting for
// vault's answer to a request takes it as lost once that number moves on), and whether the message the scripts
// handle now came over the vault link (what other links send may look like vault's answers).
int vaultLink(lua_State* L) {
    DatabaseSocketMgr* mgr = sDatabasePacketHandle->getDatabaseSocketMgr();
    lua_pushboolean(L, mgr->getDatabaseSocket() != nullptr ? 1 : 0);
    lua_pushnumber(L, static_cast<lua_Number>(mgr->linkLosses()));
    lua_pushboolean(L, sDatabasePacketHandle->handlingVaultMessage() ? 1 : 0);
    return 3;
}

// Sends argument 1 to a client through the single gateway link, marked with B2C_TO_CLIENT.
int b2cSendPacket(lua_State* L) {
    externalNeedArgs(L, 1);
    Packet* p = argPacket(L, 1);
    // The opcode is set before the link check, so a packet refused here goes back to the script
    // already marked B2C_TO_CLIENT.
    p->setOpCode(B2C_TO_CLIENT);
    ProxySocket* gateway = proxies()->getProxySocket();
    // With no gateway link, a packet id of 0 or any id above COMMANDER_PACKID_MAX is refused with
    // false. An id in 1..COMMANDER_PACKID_MAX still goes on to sendToGateway, with a null gateway.
    const uint32_t id = p->getPacketId();
    // A tool's traffic (ids 1-1000) can reach its tool without a gateway.
    if (gateway == nullptr && !(id >= 1 && id <= COMMANDER_PACKID_MAX)) {
        SL_ERRO("b2cSendPacket, no gateway link, packid=" << id << ", luaOpcode=" << p->getLuaOpCode());
        lua_pushboolean(L, 0);
        return 1;
    }
    sendToGateway(L, 1, p, gateway, "b2cSendPacket");
    lua_pushboolean(L, 1);
    return 1;
}

// Argument 2 chooses how the scene server is found. 0 uses the player whose character id is the
// packet's uid. 1 takes the terrain id in argument 3. 2 takes the terrain of the space id in
// argument 3. Any other value leaves terrainId at 0 and looks up terrain 0. Only two arguments are
// required, so a missing argument 3 reads as 0.
int b2mSendPacket(lua_State* L) {
    externalNeedArgs(L, 2);
    Packet* p = argPacket(L, 1);
    // The type is narrowed to 8 bits, so 256 reads as type 0 and 257 as type 1.
    const uint8_t idType = static_cast<uint8_t>(argU32(L, 2));
    p->setOpCode(B2M_TO_LUA);
    uint16_t terrainId = 0;
    if (idType == 0) {
        Player* player = sObjectMgr->GetPlayerByCharacterId(p->getUid());
        if (player == nullptr) {
            SL_ERRO("can not find player, aid=" << p->getAid() << ", cid=" << p->getCid() << ",");
            // A missing player raises a script error instead of answering false, so the calling
            // script stops at this call.
            return luaL_error(L, "can not find player, aid=%d,cid=%d", static_cast<int>(p->getAid()),
                              static_cast<int>(p->getCid()));
        }
        if (player->isTeleporting() || player->getSpace() == nullptr) {
            if (player->isTeleporting())
                SL_DEBUG("b2mSendPacket player is Teleporting, cachePacket, aid=" << p->getAid() << ", cid="
                                                                                  << p->getCid() << ", packid="
                                                                                  << p->getPacketId() << ",");
            else
                // As often as the scripts send for a player between spaces: limited.
                SL_LIMITED("player is not in space", SL_ERRO,
                           "player is not in space! cachePacket, aid="
                               << p->getAid() << ", cid=" << p->getCid() << ", packid=" << p->getPacketId());
            // The script keeps its packet and may change it: the cache holds a copy.
            player->cachePacket(p->clonePacket());
            // The answer is true although nothing is queued yet. The copy waits in the player's
            // cache and the original stays with the script.
            lua_pushboolean(L, 1);
            return 1;
        }
        terrainId = player->getSpace()->m_terrainId;
    } else if (idType == 1) {
        // The id is narrowed to 16 bits, so 65537 addresses terrain 1.
        terrainId = static_cast<uint16_t>(argU32(L, 3));
    } else if (idType == 2) {
        const uint32_t spaceId = argU32(L, 3);
        Space* space = sSpaceMgr->GetSpace(spaceId);
        if (space == nullptr) {
            SL_ERRO("can not find space, space_id=" << spaceId << ", aid=" << p->getAid() << ", cid=" << p->getCid()
                                                    << ", packid=" << p->getPacketId() << ",opCode=" << p->getOpCode()
                                                    << ",luaOpCode=" << p->getLuaOpCode());
            lua_pushboolean(L, 0);
            return 1;
        }
        terrainId = space->m_terrainId;
    }
    // One lookup serves all three id types. A missing terrain answers false with the packet still
    // attached to the script.
    TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
    if (terrain == nullptr) {
        SL_LIMITED("send packet, no scene server", SL_ERRO,
                   "Send packet, can not find Terrain, terrain_id=" << terrainId);
        lua_pushboolean(L, 0);
        return 1;
    }
    SL_DEBUG("forward packet to terrain " << terrainId << ", luaOpcode=" << p->getLuaOpCode() << ", packid="
                                          << p->getPacketId() << ",aid=" << p->getAid() << ",cid=" << p->getCid());
    // The packet is detached only here, after every refusal above has returned.
    CANCEL_BIND_GC_PACKET(1, p);
    traceSend("b2mSendPacket", p);
    sTerrainPacketHandle->pushOutputPacket(terrain, p);
    lua_pushboolean(L, 1);
    return 1;
}

// Broadcasts argument 1 to every linked scene server. A non-zero cid raises a script error before
// anything is queued.
int b2msSendPacket(lua_State* L) {
    externalNeedArgs(L, 1);
    Packet* p = argPacket(L, 1);
    if (p->getCid() != 0) return luaL_error(L, "b2msSendPacket, cid must be 0, but get %d", static_cast<int>(p->getCid()));
    p->setOpCode(B2M_LUA_COMMON);
    traceSend("b2msSendPacket", p);
    // Each terrain's queue takes its own incRef on the one shared packet instead of a copy. With
    // no terrain linked the loop queues nothing, and the answer is still true.
    for (auto& entry : sTerrainPacketHandle->getTerrainSocketMgr()->getMapId2TerrainHashMap()) {
        p->incRef();
        sTerrainPacketHandle->pushOutputPacket(entry.second, p);
    }
    CANCEL_BIND_GC_PACKET(1, p);
    p->decRef();
    lua_pushboolean(L, 1);
    return 1;
}

// The three gateway-routed sends of a game world: through the PK gateway of the aid, else of the type.
int sendThroughPkGateway(lua_State* L, const char* function, uint16_t opcode, const char* routeError,
                         const char* sentText, const char* failText) {
    // Argument 1 is proxyType (not 0), argument 2 the packet, and argument 3 an optional target
    // aid that reads as 0 when absent. For example, proxyType 3 with aid 0 uses
    // getProxySocketByType(3). With aid 70 the gateway of aid 70 is used, and the type only shows
    // in the logs.
    externalNeedArgs(L, 2);
    const int32_t proxyType = argI32(L, 1);
    Packet* p = argPacket(L, 2);
    const uint32_t aid = argU32(L, 3);
    if (proxyType == 0) return luaL_error(L, "proxyType can not 0");
    // This check runs before any gateway lookup. On a server that is not a normal game server,
    // routeError is raised even when a gateway is linked.
    IF_NOT(sKeystoneCrossData->isNormalGameServer()) { return luaL_error(L, "%s", routeError); }
    ProxySocket* gateway = aid != 0 ? proxies()->getProxySocketByAid(aid)
                                    : proxies()->getProxySocketByType(static_cast<uint32_t>(proxyType));
    if (gateway == nullptr) {
        SL_ERRO(failText << proxyType << " opcode=" << opcode << ", luaOpcode=" << p->getLuaOpCode()
                         << ", packid=" << p->getPacketId() << " ,aid=" << p->getAid());
        lua_pushboolean(L, 0);
        return 1;
    }
    // The opcode is set only once a gateway is found, so a refused packet returns to the script
    // unchanged.
    p->setOpCode(opcode);
    SL_INFO(sentText << proxyType << ", aid=" << gateway->getAid() << ", opcode=" << opcode << ", luaOpcode="
                     << p->getLuaOpCode() << ", packid=" << p->getPacketId() << " ,aid=" << p->getAid());
    sendToGateway(L, 2, p, gateway, function);
    lua_pushboolean(L, 1);
    return 1;
}

// This wrapper and the next two differ only in opcode and log texts; sendThroughPkGateway reads
// all the arguments.
int sendGlbServerPacket(lua_State* L) {
    return sendThroughPkGateway(L, "sendGlbServerPacket", GAME_TO_PK, "route error:only game base server can send GAME_TO_PK. ",
                                "kuafu, send to pk keystone proxyType=", "kuafu, failed to forward to game to pk,proxyType=");
}

int gamebase2GameBase(lua_State* L) {
    return sendThroughPkGateway(L, "gamebase2GameBase", GAME_TO_GAME, "route error:only game base server can send GAME_TO_GAME. ",
                                "kuafu, send to other game keystone proxyType=",
                                "kuafu, failed to forward to other game keystone,proxyType=");
}

int gamebase2AllGameBase(lua_State* L) {
    return sendThroughPkGateway(L, "gamebase2AllGameBase", GAME_TO_ALL_GAME, "route error:only game base server can send GAME_TO_ALL_GAME. ",
                                "kuafu, send to all game keystone proxyType=",
                                "kuafu, failed to forward to all game keystone,proxyType=");
}

// On a pk server, sends argument 2 toward the game world of the gpid in argument 1 through the one
// gateway link. The packet's uid becomes the gpid, whose high 32 bits are the aid in the log line.
// For example, gpid (5 << 32) | 7 logs aid 5.
int sendGameServerPacket(lua_State* L) {
    externalNeedArgs(L, 2);
    const uint64_t gpid = argU64(L, 1);
    Packet* p = argPacket(L, 2);
    if (gpid == 0) return luaL_error(L, "sendGameServerPacket:: gpid must > 0");
    IF_NOT(sKeystoneCrossData->isPkServer()) { return luaL_error(L, "route error:only pk base server can send PK_TO_GAME. "); }
    ProxySocket* gateway = proxies()->getProxySocket();
    // A missing link answers false without a log line, unlike the game-side sends.
    if (gateway == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    p->setOpCode(PK_TO_GAME);
    p->setUid(gpid);
    SL_INFO("kuafu, send to game keystone, aid=" << static_cast<uint32_t>(gpid >> 32) << ", opcode=" << PK_TO_GAME
                                                  << ", luaOpcode=" << p->getLuaOpCode() << ", packid=" << p->getPacketId());
    sendToGateway(L, 2, p, gateway, "sendGameServerPacket");
    lua_pushboolean(L, 1);
    return 1;
}

// A pk-server broadcast to the game worlds through the one gateway link. The packet's uid is left
// as the script set it.
int broadcastGameServerPacket(lua_State* L) {
    externalNeedArgs(L, 1);
    Packet* p = argPacket(L, 1);
    if (!sKeystoneCrossData->isPkServer()) return luaL_error(L, "route error:only pk base server can send PK_TO_GAMES. ");
    ProxySocket* gateway = proxies()->getProxySocket();
    if (gateway == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    p->setOpCode(PK_TO_GAMES);
    SL_INFO("kuafu, send to games keystone, opcode=" << PK_TO_GAMES << ", luaOpcode=" << p->getLuaOpCode()
                                                     << ", packid=" << p->getPacketId());
    sendToGateway(L, 1, p, gateway, "broadcastGameServerPacket");
    lua_pushboolean(L, 1);
    return 1;
}

int isJoinGlbPK(lua_State* L) {
    // The answer is the number 1 or 0, not a boolean, for whether a gateway of the type in
    // argument 1 is linked.
    lua_pushnumber(L, proxies()->getProxySocketByType(argU32(L, 1)) != nullptr ? 1 : 0);
    return 1;
}

// Reads the script global table Global_Aid_2_Dfzb at index aid and answers its center_id and
// group_id fields. If that global or the entry at the index is not a table, it answers nothing,
// which the script sees as nil.
int dataCenter_getServerInfoByAid(lua_State* L) {
    const uint32_t aid = argU32(L, 1);
    SL_INFO("getGlobalServerAndGroupIdByAid, aid=" << aid);
    lua_getglobal(L, "Global_Aid_2_Dfzb");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    lua_rawgeti(L, -1, static_cast<int>(aid));
    if (!lua_istable(L, -1)) {
        lua_pop(L, 2);
        return 0;
    }
    // The stack from bottom to top is now the global table, the entry, center_id and group_id. So
    // -2 and -1 are the two fields, and popping 4 removes everything this function pushed. A
    // missing field reads as 0 through argU32.
    lua_getfield(L, -1, "center_id");
    lua_getfield(L, -2, "group_id");
    const uint32_t center = argU32(L, -2);
    const uint32_t group = argU32(L, -1);
    lua_pop(L, 4);
    SL_INFO("getGlobalServerAndGroupIdByAid, get center_aid=" << center << ", group_id" << group);
    lua_pushnumber(L, center);
    lua_pushnumber(L, group);
    return 2;
}

int getGlbGroupByAid(lua_State* L) {
    const uint32_t group = sKeystoneCrossData->getGroupbyPkAid(argU32(L, 1));
    // Both 0xFFFFFFFF and 0 reach the script as nil; any other value arrives as the group number.
    if (group == 0xFFFFFFFFu || group == 0)
        lua_pushnil(L);
    else
        lua_pushnumber(L, group);
    return 1;
}

int getGlbGroupNum(lua_State* L) {
    const size_t n = sKeystoneCrossData->getGroupSize();
    SL_INFO("getGlbGroupNum, size=" << n);
    lua_pushnumber(L, static_cast<lua_Number>(n));
    return 1;
}

// A missing link answers no results, which the script reads as nil. Otherwise it answers the
// link's external ip text and its port.
int pushHarborAddress(lua_State* L, ProxySocket* s) {
    if (s == nullptr) return 0;
    lua_pushstring(L, s->getHarborExternalIp().c_str());
    lua_pushnumber(L, s->getHarborExternalPort());
    return 2;
}

int getHarborExternalIpByAid(lua_State* L) { return pushHarborAddress(L, proxies()->getProxySocketByAid(argU32(L, 1))); }

int getHarborExternalIpByType(lua_State* L) {
    return pushHarborAddress(L, proxies()->getProxySocketByType(argU32(L, 1)));
}

}  // namespace

namespace keystone_external {

// Doubles in (-9.2e18, 9.2e18) pass through int64_t and keep their low 32 bits; anything else, NaN
// included, reads as 0. For example, -1 reads as 0xFFFFFFFF, 4294967297 as 1 and 3.7 as 3.
// lua_tonumber gives 0 for a non-number and converts numeric strings.
uint32_t argU32(lua_State* L, int i) {
    const double d = lua_tonumber(L, i);
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(d));
}

// Reuses argU32 and reinterprets the bits, so 0xFFFFFFFF becomes -1, while an out-of-range value
// still reads as 0.
int32_t argI32(lua_State* L, int i) { return static_cast<int32_t>(argU32(L, i)); }

// Non-negative values below 2^64 convert directly. Negatives above -9.2e18 wrap through int64_t,
// so -1 reads as 0xFFFFFFFFFFFFFFFF. NaN and everything else read as 0. A key above 2^53 is
// already rounded as a double before this cast.
uint64_t argU64(lua_State* L, int i) {
    const double d = lua_tonumber(L, i);
    if (d >= 0 && d < 18446744073709551615.0) return static_cast<uint64_t>(d);
    if (d < 0 && d > -9.2e18) return static_cast<uint64_t>(static_cast<int64_t>(d));
    return 0;
}

// A real boolean is used as it is; anything else goes through lua_tonumber. So nil, a missing
// argument or a non-numeric string reads as false, and the string "1" reads as true.
bool argBool(lua_State* L, int i) {
    if (lua_isboolean(L, i)) return lua_toboolean(L, i) != 0;
    return lua_tonumber(L, i) != 0;
}

Packet* argPacket(lua_State* L, int i) {
    // luaL_error raises a Lua error and does not return, so a script passing nil never gets past
    // this check.
    if (lua_isnoneornil(L, i)) {
        luaL_error(L, "packet can not NULL");
        return nullptr;
    }
    Packet* p = lua_bind::read<Packet*>(L, i);
    if (p == nullptr) luaL_error(L, "packet can not NULL");
    return p;
}

}  // namespace keystone_external

// Builds the library once into a static array with room for the own entries, the common entries
// and a {nullptr, nullptr} sentinel, which luaL_register needs to find the end.
int luaopen_external(lua_State* L) {
    static luaL_Reg lib[KEYSTONE_EXTERNAL_COUNT + COMMON_EXTERNAL_COUNT + 1];
    for (size_t i = 0; i < KEYSTONE_EXTERNAL_COUNT; ++i) lib[i] = kOwnEntries[i];
    // A sentinel is placed right after the own entries before append_luaopen_external is given the
    // array.
    lib[KEYSTONE_EXTERNAL_COUNT] = luaL_Reg{nullptr, nullptr};
    append_luaopen_external(lib);
    // luaL_register leaves the library table on the stack. The pop removes it, so the function
    // leaves the stack as it found it and returns 0.
    luaL_register(L, "external", lib);
    lua_pop(L, 1);
    return 0;
}
