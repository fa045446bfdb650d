// keystone's script library, second half: logins and players, look-ups and lists, spaces, timers, kicks.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "KeystoneCrossData.h"
#include "KeystoneExternal.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "lauxlib.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "net/Packet.h"
#include "util/Clock.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/Util.h"

// Raised once for each setKeepInstanceSpace call that finds its space, including a space that was
// already flagged.
uint32_t g_uKeepStanceMapCount = 0;

namespace keystone_external {

namespace {

// These return the two halves of a 64-bit key: high is the aid and low the pid or cid, as
// checkLogin builds them. For example, key (5 << 32) | 7 gives high 5 and low 7.
uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }
uint32_t high(uint64_t key) { return static_cast<uint32_t>(key >> 32); }

KeystoneLuaEngine* engine() { return sKeystoneCrossData->getLuaEngine(); }

// Formats into a stack buffer; the text is copied into the returned std::string before buf goes
// out of scope.
std::string keyText(uint64_t key) {
    char buf[32];
    return uid64ToString(key, buf, sizeof(buf));
}

// Pushes the ids as a table (1..n) or as their texts joined by ",", then n.
int pushIdList(lua_State* L, const std::vector<uint64_t>& ids, bool asText) {
    // The text form passes each 64-bit key through keyText, while the table form stores lua_Number
    // values, which can round keys above 2^53. For example, ids 7 and 12 give one joined string or
    // the table {7, 12}, followed by 2. An empty list gives an empty string or table, then 0.
    if (asText) {
        std::string text;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i != 0) text += ",";
            text += keyText(ids[i]);
        }
        lua_pushstring(L, text.c_str());
    } else {
        lua_createtable(L, static_cast<int>(ids.size()), 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            lua_pushnumber(L, static_cast<lua_Number>(ids[i]));
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
    }
    lua_pushnumber(L, static_cast<lua_Number>(ids.size()));
    return 2;
}

// Players whose current space matches (by scene id or by space id).
template <class Match>
std::vector<Player*> playersWhere(Match match) {
    std::vector<Player*> out;
    // Every player is scanned on each call, and players with no space are left out.
    for (auto& entry : sObjectMgr->GetAllPlayers()) {
        Space* s = entry.second->getSpace();
        if (s != nullptr && match(s)) out.push_back(entry.second);
    }
    return out;
}

// Arguments are a scene or space id, a gpid to leave out (0 keeps everyone) and a flag for the
// text form. Answers the matching gpids and their count.
int gpidList(lua_State* L, bool byScene) {
    const uint32_t id = argU32(L, 1);
    const uint64_t leaveOut = argU64(L, 2);
    const bool asText = lua_toboolean(L, 3) != 0;
    std::vector<uint64_t> ids;
    for (Player* p : playersWhere([&](Space* s) { return byScene ? s->m_mapId == id : s->m_spaceId == id; }))
        if (leaveOut == 0 || p->getPlayerId() != leaveOut) ids.push_back(p->getPlayerId());
    return pushIdList(L, ids, asText);
}

// Arguments are a scene or space id and a flag. With the flag set, only the low 32 bits (the cid)
// of each character id are listed. The answer is always in table form.
int gcidList(lua_State* L, bool byScene) {
    const uint32_t id = argU32(L, 1);
    const bool lowOnly = lua_toboolean(L, 2) != 0;
    std::vector<uint64_t> ids;
    for (Player* p : playersWhere([&](Space* s) { return byScene ? s->m_mapId == id : s->m_spaceId == id; }))
        ids.push_back(lowOnly ? low(p->getCharacterId()) : p->getCharacterId());
    return pushIdList(L, ids, false);
}

// Three results: the player's script table pushed by the engine, whether the player is
// disconnecting, and a value the caller chooses. The nick and gcid look-ups pass the status; the
// gpid look-up passes the gpid.
int pushFound(lua_State* L, Player* p, double third) {
    engine()->pushPlayerTable(p);
    lua_pushboolean(L, p->getPlayerStatus() == STATUS_DISCONNECT_ING);
    lua_pushnumber(L, third);
    return 3;
}

// Answers 1 when no player has the gpid in argument 1 and 0 once the kick is under way.
// forceKickPlayer and logoutImmediately both use it and differ only in their log texts.
int kick(lua_State* L, const char* okText, const char* failText) {
    externalNeedArgs(L, 1);
    const uint64_t gpid = argU64(L, 1);
    Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (p == nullptr) {
        SL_INFO(failText << high(gpid) << ", pid=" << low(gpid));
        lua_pushnumber(L, 1);
        return 1;
    }
    SL_INFO(okText << p->getAid() << ", cid=" << low(p->getCharacterId()) << ", pid=" << low(gpid)
                   << ", nick=" << logOutside(p->getNickName()));
    if (p->getCharacterId() == 0) {
        // Never swept (no character key): removed now so the kick completes.
        p->setPlayerStatus(STATUS_LOGOUT_END);
        sObjectMgr->PlayerRemove(p);
    } else {
        // A player that has a character key is not removed here. It is marked disconnecting with
        // its logout time at 0.
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(0);
    }
    lua_pushnumber(L, 0);
    return 1;
}

}  // namespace

// Decides what a login of gpid (argument 1) for character cid (argument 2) may do. 0 starts a
// fresh load, 1 means a disconnecting player may resume through relogin, and a string refuses with
// its reason. The character key joins the aid of gpid with cid.
int checkLogin(lua_State* L) {
    externalNeedArgs(L, 2);
    const uint64_t gpid = argU64(L, 1);
    const uint32_t cid = argU32(L, 2);
    const uint32_t aid = high(gpid);
    const uint32_t pid = low(gpid);
    // For example, gpid (5 << 32) | 7 with cid 9 gives aid 5, pid 7 and gcid (5 << 32) | 9.
    const uint64_t gcid = (static_cast<uint64_t>(aid) << 32) | cid;
    Player* p = sObjectMgr->GetPlayerByCharacterId(gcid);
    // The character is held by a player with a different player id, so the login is refused as
    // "error pid".
    if (p != nullptr && p->getPlayerId() != gpid) {
        // A client chooses the ids of its login as often as it likes: the refusals below are limited.
        SL_LIMITED("checkLogin error pid", SL_ERRO,
                   "checkLogin :: error pid=" << pid << ", to cid=" << cid << ", correct pid="
                                              << low(p->getPlayerId()) << ", aid=" << aid << ",");
        lua_pushstring(L, "error pid");
        return 1;
    }
    if (p == nullptr) {
        p = sObjectMgr->GetPlayerByPlayerId(gpid);
        // A player made after its client left and never placed would refuse the account until its time-out.
        if (p != nullptr && p->getCharacterId() == 0 && sObjectMgr->dropLeftBeforePlaced(gpid)) p = nullptr;
        // A player found by id whose character key differs is refused. This includes a player with
        // character key 0 that dropLeftBeforePlaced did not drop.
        if (p != nullptr && p->getCharacterId() != gcid) {
            SL_LIMITED("checkLogin error cid", SL_ERRO,
                       "checkLogin :: error client cid=" << cid << ", aid=" << aid
                                                         << ", pid=" << low(p->getPlayerId())
                                                         << ", correct cid=" << low(p->getCharacterId()));
            lua_pushstring(L, "error cid");
            return 1;
        }
    }
    // Expired holds are given up first, so a hold past its time cannot refuse this login in the
    // check below.
    if (p == nullptr) sSceneCopies.giveUpExpired(gpid, time(nullptr));
    if (p == nullptr && sSceneCopies.holdsLogin(gpid, time(nullptr))) {
        // A scene server's copy of the character may still be saved: a load now would start a new generation
        // of the row and have that save refused as superseded. Kept logins wait for the save; one that waited
        // its longest, or was not kept, is refused and the client tries again.
        SL_LIMITED("checkLogin copy held", SL_INFO,
                   "checkLogin :: login refused, a scene server still saves the character, aid=" << aid
                                                                                                 << ", pid=" << pid);
        lua_pushstring(L, "a scene server still saves the character");
        return 1;
    }
    // Nothing stands in the way. The start is noted to both sObjectMgr and sSceneCopies before the
    // script is told to load.
    if (p == nullptr) {
        sObjectMgr->noteLoginStarted(gpid);
        sSceneCopies.noteLoaded(gpid);
        lua_pushnumber(L, 0);
        return 1;
    }
    // From here p holds this character under this player id, and only its status decides. A
    // refusal text longer than 512 bytes is cut short by snprintf.
    char text[512];
    switch (p->getPlayerStatus()) {
        case STATUS_ONLINE:
            snprintf(text, sizeof(text),
                     "checkLogin :: bug! player has login , this packet should be stoped by c++, aid=%u, cid=%u, pid=%u,",
                     aid, cid, pid);
            break;
        case STATUS_DISCONNECT_ING:
            if (p->isTeleporting()) {
                snprintf(text, sizeof(text),
                         "checkLogin :: player is teleporting, aid=%u, cid=%u, pid=%u,EnterSpaceId=%u,EnterSceneId=%u,"
                         "EnterTerrainIdx=%u,EnterSpaceTimeElapsed(Seconds)=%ld",
                         aid, cid, pid, p->getEnterSpaceId(), p->getEnterSceneId(), p->getEnterTerrainIdx(),
                         static_cast<long>(time(nullptr) - p->getEnterSpaceTime()));
            } else if (p->statePlace() != Player::STATE_ON_SCENE) {
                snprintf(text, sizeof(text), "checkLogin :: player is not in map, aid=%u, cid=%u, pid=%u", aid, cid, pid);
            } else if (!p->isReconnecting()) {
                // This is the only case that answers 1: the player is disconnecting, not
                // teleporting, placed on a scene and not already reconnecting.
                SL_LIMITED("ready to relogin", SL_INFO,
                           "player(pid=" << pid << ", aid=" << aid << ", cid=" << cid
                                         << ") is disconnecting, ready to relogin");
                lua_pushnumber(L, 1);
                return 1;
            } else {
                snprintf(text, sizeof(text),
                         "checkLogin :: this player is reconnecting , no need to login again! client bug or attack "
                         "packet? aid=%u, pid=%u, cid=%u, pid=%u,",
                         aid, low(p->getPlayerId()), cid, pid);
            }
            break;
        default:
            p->setLogoutTime(0);
            snprintf(text, sizeof(text),
                     "checkLogin :: error status=%d, player is try or logout ing, aid=%u, cid=%u, pid=%u",
                     static_cast<int>(p->getPlayerStatus()), aid, cid, pid);
            break;
    }
    // Every refusal text in the switch shares this one limiter key, so they are rate-limited
    // together.
    SL_LIMITED("checkLogin refused", SL_ERRO, text);
    lua_pushstring(L, text);
    return 1;
}

// Makes and registers the Player for gpid (argument 1) with character cid (argument 2) and runs
// the scripts' initPlayer. Answers the player's script table, or false when either id is already
// taken or the player is gone after init.
int createPlayer(lua_State* L) {
    externalNeedArgs(L, 2);
    const uint64_t gpid = argU64(L, 1);
    const uint32_t cid = argU32(L, 2);
    const uint32_t aid = high(gpid);
    const uint64_t gcid = (static_cast<uint64_t>(aid) << 32) | cid;
    if (sObjectMgr->GetPlayerByPlayerId(gpid) != nullptr) {
        SL_ERRO("bug! pid => player(pid=" << low(gpid) << ", aid=" << aid << ", cid=" << cid
                                          << ",) has login , this packet should be stoped by c++");
        lua_pushboolean(L, 0);
        return 1;
    }
    if (sObjectMgr->GetPlayerByCharacterId(gcid) != nullptr) {
        SL_ERRO("cid => player(pid=" << low(gpid) << ", aid=" << aid << ", cid=" << cid
                                     << ",) has login, is this a wrong cid for this pid?");
        lua_pushboolean(L, 0);
        return 1;
    }
    bool softLeave = false;
    // takeLoginLeft is read before any player is made, and its result and softLeave decide the
    // branch after init.
    const bool clientLeft = sObjectMgr->takeLoginLeft(gpid, &softLeave);
    Player* p = new Player(aid, gpid, engine());
    sObjectMgr->AddPlayer(p);
    engine()->call_initPlayer(p, true);
    // The player is looked up again after the scripts' init. If it is no longer registered, the
    // answer is false.
    p = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (p == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (clientLeft) {
        // The client left while this login waited for its character: the login completes (the scripts place
        // the character) and the player is logged out at once like any player whose client went.
        SL_APP("createPlayer: the client left before its login completed, the player is logged out once placed, aid="
               << aid << ", pid=" << low(gpid) << ", cid=" << cid << ", isSoftLeave=" << softLeave);
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(0);
        p->setSoftLeave(softLeave);
        // This is noted so that a later checkLogin for the gpid can drop this player through
        // dropLeftBeforePlaced while it still has no character key.
        sObjectMgr->noteLeftBeforePlaced(gpid);
    }
    engine()->pushPlayerTable(p);
    return 1;
}

// Arguments are gpid, cid, client ip text and packet id. Only a disconnecting player whose low
// character id equals cid, and that is not already reconnecting, reaches reConnect; its result is
// the answer. Every other case answers false.
int relogin(lua_State* L) {
    externalNeedArgs(L, 4);
    const uint64_t gpid = argU64(L, 1);
    const uint32_t cid = argU32(L, 2);
    const char* ip = lua_tostring(L, 3);
    const uint32_t packetId = argU32(L, 4);
    const uint32_t aid = high(gpid);
    const uint32_t pid = low(gpid);
    // Answers whether the resume was accepted, so that a script can answer a refused client (one that ignores
    // the answer behaves as before); a refused player stays as it was, its logout going on.
    bool accepted = false;
    Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
    // The refusals follow a client's logins, as often as it sends them: limited, one kind each.
    if (p == nullptr) {
        SL_LIMITED("reLogin no player", SL_ERRO,
                   "reLogin :: can not found player, aid=" << aid << ", cid=" << cid << ", pid=" << pid
                                                           << ", packid=" << packetId << ",");
        lua_pushboolean(L, 0);
        return 1;
    }
    const PlayerStatus status = p->getPlayerStatus();
    if (status == STATUS_ONLINE) {
        SL_LIMITED("reLogin online", SL_ERRO,
                   "reLogin :: bug! player has login , this packet should be stoped by c++, aid="
                       << aid << ", cid=" << cid << ", pid=" << pid << ", packid=" << packetId << ",");
    } else if (status != STATUS_DISCONNECT_ING) {
        SL_LIMITED("reLogin error status", SL_ERRO,
                   "reLogin :: error status, aid=" << aid << ", cid=" << cid << ", pid=" << pid
                                                   << ", status=" << status);
        p->setLogoutTime(0);
    } else if (low(p->getCharacterId()) != cid) {
        SL_LIMITED("reLogin error cid", SL_ERRO,
                   "reLogin :: error client cid=" << cid << ", aid=" << aid
                                                  << ", pid=" << low(p->getPlayerId())
                                                  << ", correct cid=" << low(p->getCharacterId()));
    } else if (p->isReconnecting()) {
        static const char* const kReconnecting =
            "reLogin :: this player is reconnecting , no need to login again! "
            "client bug or attack packet? aid=";
        SL_LIMITED("reLogin reconnecting", SL_ERRO,
                   kReconnecting << aid << ", cid=" << cid << ", pid=" << pid << ",");
    } else {
        // lua_tostring gives null when argument 3 is neither a string nor a number; an empty text
        // is passed then.
        accepted = p->reConnect(ip != nullptr ? ip : "", packetId);
    }
    lua_pushboolean(L, accepted ? 1 : 0);
    return 1;
}

// Finds a player by nick within the aid in argument 2; a missing or 0 aid falls back to the
// ARENA_ID config value. An argument 1 that is neither a string nor a number answers nothing.
int getCharacterByNick(lua_State* L) {
    externalNeedArgs(L, 1);
    if (!lua_isstring(L, 1)) return 0;
    const std::string nick = lua_tostring(L, 1);
    uint32_t aid = argU32(L, 2);
    int harborType = 0;
    {
        DECL_CONFIG();
        harborType = Config.getIntDefault("HarborType", 0);
        if (aid == 0) aid = static_cast<uint32_t>(Config.getIntDefault("ARENA_ID", 0));
    }
    // argU32 is read again because aid may already hold the config fallback. With HarborType
    // non-zero, only an aid the script actually passed avoids the error.
    if (argU32(L, 2) == 0 && harborType != 0) return luaL_error(L, "calling getCharacterByNick disallowed in pk server .");
    Player* p = sObjectMgr->GetPlayerByNickName(aid, nick);
    if (p == nullptr) {
        // Scripts look up the names clients send: limited.
        SL_LIMITED("can not find Character by nick", SL_ERRO,
                   "can not find Character , nick=" << logOutside(nick));
        lua_pushboolean(L, 0);
        return 1;
    }
    return pushFound(L, p, p->getPlayerStatus());
}

// Not found answers two falses. Found answers pushFound's three values with the status third. A
// player stored under the key with a different character key raises a script error.
int getCharacterByGcid(lua_State* L) {
    const uint64_t gcid = argU64(L, 1);
    Player* p = sObjectMgr->GetPlayerByCharacterId(gcid);
    if (p == nullptr) {
        lua_pushboolean(L, 0);
        lua_pushboolean(L, 0);
        return 2;
    }
    SL_INFO("getCharacterByGcid ok.aid=" << high(gcid) << ",cid=" << low(gcid) << ",cid=" << low(p->getCharacterId())
                                         << ", pid=" << low(p->getPlayerId()));
    if (p->getCharacterId() != gcid)
        return luaL_error(L, "getCharacterByGcid cid mismatch!aid=%d cid=%d,aidNow=%d cidNow=%d pid=%u",
                          static_cast<int>(high(gcid)), static_cast<int>(low(gcid)),
                          static_cast<int>(high(p->getCharacterId())), static_cast<int>(low(p->getCharacterId())),
                          low(p->getPlayerId()));
    return pushFound(L, p, p->getPlayerStatus());
}

// Not found answers a single false. Found answers three values, with the gpid itself third as a
// lua_Number.
int getCharacterByGpid(lua_State* L) {
    const uint64_t gpid = argU64(L, 1);
    Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (p == nullptr) {
        SL_DEBUG("can not find Character , pid=" << low(gpid));
        lua_pushboolean(L, 0);
        return 1;
    }
    SL_INFO("getCharacterByGpid ok.aid=" << high(gpid) << ",pid=" << low(gpid) << ",pidNow=" << low(p->getPlayerId()));
    if (p->getPlayerId() != gpid)
        return luaL_error(L, "getCharacterByGpid pid mismatch!aid=%d pid=%d,aidNow=%d pidNow=%d.",
                          static_cast<int>(high(gpid)), static_cast<int>(low(gpid)),
                          static_cast<int>(high(p->getPlayerId())), static_cast<int>(low(p->getPlayerId())));
    return pushFound(L, p, static_cast<double>(p->getPlayerId()));
}

int getGpidsBySceneId(lua_State* L) { return gpidList(L, true); }
int getGpidsBySpaceId(lua_State* L) { return gpidList(L, false); }
int getGcidsBySceneId(lua_State* L) { return gcidList(L, true); }
int getGcidsBySpaceId(lua_State* L) { return gcidList(L, false); }

// With an argument, it asks sKeystoneCrossData for that id's count and answers 0xFFFFFFFF as -1.
// With no argument, it answers the local player count.
int getOnlinePlayerNum(lua_State* L) {
    if (lua_gettop(L) >= 1) {
        const uint32_t n = sKeystoneCrossData->GetPlayerNumber(argU32(L, 1));
        lua_pushnumber(L, n == 0xFFFFFFFFu ? -1 : static_cast<lua_Number>(n));
    } else {
        lua_pushnumber(L, static_cast<lua_Number>(sObjectMgr->GetPlayerAmount()));
    }
    return 1;
}

int getOnlinePlayerMax(lua_State* L) {
    lua_pushnumber(L, sObjectMgr->GetPlayerAmountMax());
    return 1;
}

int forceKickPlayer(lua_State* L) { return kick(L, "kick player ok, aid=", "kick player fail, can not found player, aid="); }

int logoutImmediately(lua_State* L) {
    return kick(L, "logoutForSelectRole player ok, aid=", "logoutForSelectRole player fail, can not found player, aid=");
}

// Argument 2, the packet id, is optional and reads as 0. The gpid is passed to HandlePlayerLeave
// with both flags true, and nothing is answered.
int PlayerRoleLeave(lua_State* L) {
    externalNeedArgs(L, 1);
    const uint64_t gpid = argU64(L, 1);
    const uint32_t packetId = argU32(L, 2);
    SL_APP("lua calling PlayerRoleLeave.gpid=" << gpid << ",pid=" << low(gpid));
    sProxyPacketHandle->HandlePlayerLeave(gpid, true, true, packetId);
    return 0;
}

int createSpace(lua_State* L) {
    externalNeedArgs(L, 3);
    const uint32_t sceneId = argU32(L, 1);
    const uint32_t lineId = argU32(L, 2);
    const bool instance = argBool(L, 3);
    const uint16_t expected = static_cast<uint16_t>(argU32(L, 4));
    Space* s = sSpaceMgr->CreateSpace(sceneId, instance ? 0 : lineId, instance, expected);
    if (s == nullptr) {
        lua_pushnumber(L, 0);
        return 1;
    }
    lua_pushnumber(L, s->m_spaceId);
    lua_pushnumber(L, s->m_lineId);
    lua_pushnumber(L, s->m_terrainId);
    return 3;
}

// A missing space answers nothing and is not counted. A space flagged twice is counted twice.
int setKeepInstanceSpace(lua_State* L) {
    externalNeedArgs(L, 1);
    Space* s = sSpaceMgr->GetSpace(argU32(L, 1));
    if (s == nullptr) return 0;
    s->m_isKeepInstanceMap = true;
    ++g_uKeepStanceMapCount;
    SL_STAT("KeepStanceMapCount++ cnt=" << g_uKeepStanceMapCount << ",space_id=" << s->m_spaceId
                                        << ",mapId=" << s->m_mapId << ",terrainId=" << s->m_terrainId);
    return 0;
}

int isSupportScene(lua_State* L) {
    // Argument 1 is the terrain id (16 bits) and argument 2 the map id. The capacity that
    // IsSupportMap fills is not passed on, and a missing terrain answers false.
    TerrainSocket* t = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(static_cast<uint16_t>(argU32(L, 1)));
    uint64_t capacity = 0;
    lua_pushboolean(L, t != nullptr && t->IsSupportMap(argU32(L, 2), capacity));
    return 1;
}

// Lists the scene's non-deleted spaces in ascending id order. The text form is used only when a
// second argument is present and true.
int getSpaceIdsBySceneId(lua_State* L) {
    const uint32_t sceneId = argU32(L, 1);
    const bool asText = lua_gettop(L) >= 2 && argBool(L, 2);
    std::vector<uint64_t> ids;
    for (auto& entry : sSpaceMgr->GetSpaces(sceneId))
        if (!entry.second->m_isDeleted) ids.push_back(entry.second->m_spaceId);
    std::sort(ids.begin(), ids.end());
    return pushIdList(L, ids, asText);
}

// Answers 1 alone for a missing or deleted space. Otherwise it answers 0, then the map, line,
// player count, terrain and instance flag.
int getSpaceInfo(lua_State* L) {
    Space* s = sSpaceMgr->GetSpace(argU32(L, 1));
    if (s == nullptr || s->m_isDeleted) {
        lua_pushnumber(L, 1);
        return 1;
    }
    lua_pushnumber(L, 0);
    lua_pushnumber(L, s->m_mapId);
    lua_pushnumber(L, s->m_lineId);
    lua_pushnumber(L, s->m_playerCount);
    lua_pushnumber(L, s->m_terrainId);
    lua_pushboolean(L, s->m_isInstanceMap);
    return 6;
}

// A space is idle when it exists, is not deleted, is not full (a non-zero max reached) and is not
// under a quarter full while its scene has several spaces. With max 100 and two spaces, 20 players
// is not idle (80 < 100), 25 is idle and 100 is full. With max 0 neither test applies. The scene
// count takes every entry GetSpaces returns, without the m_isDeleted filter.
int isSpaceIdle(lua_State* L) {
    Space* s = sSpaceMgr->GetSpace(argU32(L, 1));
    if (s == nullptr || s->m_isDeleted || (s->m_playerCountMax != 0 && s->m_playerCount >= s->m_playerCountMax) ||
        (s->m_playerCount * 4 < s->m_playerCountMax && sSpaceMgr->GetSpaces(s->m_mapId).size() > 1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, 1);
    lua_pushnumber(L, s->m_mapId);
    lua_pushnumber(L, s->m_lineId);
    return 3;
}

int printPlayerCounterDetail(lua_State*) {
    sSpaceMgr->printPlayerCounterDetail();
    return 0;
}

// Arguments are packet, period in ms, repeat count and an immediately flag. The packet is detached
// from the script before the clock is built around it. The answer is the clock key, or
// Clock::INVALID_KEY when addClock refused the clock, which is then released.
int addEvent(lua_State* L) {
    externalNeedArgs(L, 4);
    Packet* p = argPacket(L, 1);
    const uint32_t periodMs = argU32(L, 2);
    const int repeat = argI32(L, 3);
    // The flag counts only for a number argument with non-zero low 8 bits, so 1 reads as true,
    // while 256 and the boolean true read as false.
    const bool immediately = lua_isnumber(L, 4) && static_cast<uint8_t>(argU32(L, 4)) != 0;
    CANCEL_BIND_GC_PACKET(1, p);
    LuaClock<KeystoneCrossData>* clock = new LuaClock<KeystoneCrossData>(p, periodMs, repeat, immediately);
    if (g_GlobalVars.bTraceClock)
        SL_INFO("Clock:" << static_cast<void*>(clock) << ", time_out=" << periodMs << ", repeat=" << repeat
                         << ", imm=" << immediately << ", pack=" << static_cast<void*>(p)
                         << ", luaOpcode=" << p->getLuaOpCode());
    const unsigned key = Clock::addClock(clock);
    if (key == Clock::INVALID_KEY) clock->Release();
    lua_pushnumber(L, key);
    return 1;
}

int delEvent(lua_State* L) {
    // Only script timers: a script must not stop the process's own clocks.
    auto* c = dynamic_cast<LuaClock<KeystoneCrossData>*>(Clock::getClock(argU32(L, 1)));
    // The clock is only marked invalid here, not removed. An unknown key or a clock of another
    // kind casts to nullptr and nothing happens.
    if (c != nullptr) c->setValid(false);
    return 0;
}

}  // namespace keystone_external
