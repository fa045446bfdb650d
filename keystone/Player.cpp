/*
 * Holds one player's state and drives its entry into a space and its resume after a disconnect.
 * Teleport checks and registers a first entry with SpaceMgr and ObjectMgr, then _EnterMap pushes
 * the login and enter-map packets to the target scene server and records the entry in
 * TerrainPacketHandle and SceneCopies. Teleport undoes that registration when the entry is
 * refused. statePlace reads the current space, the move target and the kept hand-over to tell
 * where the character's latest state lives. Client packets that arrive during a move are held in a
 * bounded deque until sendCachePackets flushes them in order.
 */
#include "Player.h"

#include <cstdio>
#include <sstream>

#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "analyst/CounterStat.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"

namespace {

// Body room of the small messages written here.
const size_t SMALL_BODY = 64;

// Keeps the low 32 bits of a key, so for a key of (5 << 32) | 7 the logs show 7 and drop the area
// id.
uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

}  // namespace

Player::Player(uint32_t aid, uint64_t gpid, LuaEngine* engine) : m_aid(aid), m_playerId(gpid), m_pLuaEngine(engine) {
    // Counts live players; the destructor's Decre pairs with this.
    GetPlayerObjStat()->Incre();
}

Player::~Player() {
    // The engine may be null. In that case the registry reference is not touched and only the
    // C_Player release is called.
    lua_State* L = m_pLuaEngine != nullptr ? m_pLuaEngine->getLuaState() : nullptr;
    if (m_luaPlayerRefId != -1 && L != nullptr) {
        // The table is marked before its registry reference is dropped, so a script that kept the
        // table sees isDeleted rather than a live player.
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
        if (lua_istable(L, -1)) {
            lua_pushboolean(L, 1);
            lua_setfield(L, -2, "isDeleted");
        }
        lua_pop(L, 1);
        luaL_unref(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
    }
    // Reset whatever the branch did, so getLuaPlayerRefId reports no table from here on.
    m_luaPlayerRefId = -1;
    KeystoneLuaEngine::releasePlayerObject(L, this);
    // Each cached packet carries the reference that was handed over in cachePacket; it is released
    // here.
    for (Packet* p : m_packetCacheList) p->decRef();
    m_packetCacheList.clear();
    dropHandOver();
    GetPlayerObjStat()->Decre();
}

Player::StatePlace Player::statePlace() const {
    // Order matters. A kept hand-over counts only while a move is under way. Otherwise a current
    // space, or a move that left a space, means a scene server holds the state. Example: no space,
    // m_enterSpaceId 12, m_beforeSpaceId 3 gives STATE_ON_SCENE; the same with m_beforeSpaceId 0
    // (a first entry) gives STATE_IN_ROW.
    if (m_handOver != nullptr && isTeleporting()) return STATE_KEPT;
    // A move within one scene server: its state stays there.
    if (m_currentSpace != nullptr || (isTeleporting() && m_beforeSpaceId != 0)) return STATE_ON_SCENE;
    return STATE_IN_ROW;
}

uint16_t Player::stateTerrainId() const {
    if (statePlace() != STATE_ON_SCENE) return 0;
    // During a move with no current space, this falls back to the target terrain stored by
    // setEnterSpaceId. The value is narrowed to 16 bits.
    return static_cast<uint16_t>(m_currentSpace != nullptr ? m_currentSpace->m_terrainId : m_uTerrainIdx);
}

std::string Player::ids() const {
    std::ostringstream os;
    os << "aid=" << m_aid << ", cid=" << low(m_characterId) << ", pid=" << low(m_playerId);
    return os.str();
}

void Player::setEnterSpaceId(uint32_t spaceId, uint32_t mapId, uint32_t terrainId) {
    // A nonzero spaceId makes isTeleporting true; setEnterSpaceId(0, 0, 0) ends the move.
    m_enterSpaceId = spaceId;
    m_uSceneId = mapId;
    m_uTerrainIdx = terrainId;
    m_tEnterSpaceTime = time(nullptr);
    // Each new target starts as a forward move, so setMovingBack must be called after this, not
    // before.
    m_movingBack = false;
}

void Player::setPlayerStatus(PlayerStatus status) {
    SL_LIMITED("player status change", SL_INFO,
               "setPlayerStatus m_status=" << m_status << ", m_logoutTime=" << m_logoutTime
                                           << ", statusNew=" << status << ", aid=" << m_aid
                                           << ", cid=" << low(m_characterId) << ", pid=" << low(m_playerId));
    m_status = status;
    // Going online restarts the sweep's keep timer. Any other status drops a deferred resume,
    // because its client is gone.
    if (status == STATUS_ONLINE)
        m_logoutSince = 0;
    else
        m_reconnecting = false;  // a resume waits for its move only while its client is there
}

void Player::setLogoutTime(time_t t) {
    SL_LIMITED("player logout time", SL_INFO,
               "setLogoutTime m_logoutTime=" << m_logoutTime << ", m_status=" << m_status << ", timeoutNew="
                                             << t << ", aid=" << m_aid << ", cid=" << low(m_characterId)
                                             << ", pid=" << low(m_playerId));
    m_logoutTime = t;
}

uint32_t Player::getSpaceId() const { return m_currentSpace != nullptr ? m_currentSpace->m_spaceId : 0; }

void Player::bindLuaPlayer(lua_bind::table t) {
    lua_State* L = m_pLuaEngine->getLuaState();
    // The registry reference is stored here and released by the destructor.
    m_luaPlayerRefId = lua_bind::add_ref_table(L, t);
}

lua_bind::table Player::getBindLuaPlayer() { return lua_bind::get_ref_table(m_pLuaEngine->getLuaState(), m_luaPlayerRefId); }

bool Player::setNickName(const char* nick) {
    const std::string newName = nick != nullptr ? nick : "";
    // ObjectMgr's name index is asked first, so on refusal the player keeps its old name.
    if (!sObjectMgr->ChangePlayerName(m_nickName, newName, this)) return false;
    m_nickName = newName;
    return true;
}

bool Player::Teleport(uint32_t spaceId, Packet* initData, uint64_t gcid, const char* nick, uint32_t packetId) {
    const char* nickText = nick != nullptr ? nick : "";
    // The checks run in order and each returns before anything changes: no character yet, not
    // moving, not already in that space, space exists, and the key is nonzero and free.
    if (m_characterId != 0) {
        SL_ERRO("try Teleport cid=" << gcid << ", nick=" << logOutside(nickText));
        SL_ERRO("this player is already in game, pid=" << low(m_playerId) << ", aid=" << m_aid
                                                       << ", cid=" << low(m_characterId)
                                                       << ", nick=" << logOutside(m_nickName));
        return false;
    }
    if (isTeleporting()) {
        SL_ERRO("player is isTeleporting, space_id" << spaceId << ", pid=" << low(m_playerId)
                                                    << ", aid=" << m_aid << ", cid=" << low(m_characterId)
                                                    << ", nick=" << logOutside(m_nickName));
        return false;
    }
    if (getSpaceId() == spaceId) {
        SL_ERRO("player is already in this space, space_id" << spaceId << ", pid=" << low(m_playerId));
        return false;
    }
    Space* space = sSpaceMgr->GetSpace(spaceId);
    if (space == nullptr) {
        SL_ERRO("space not exists, space_id" << spaceId << ", pid=" << low(m_playerId) << ", aid=" << m_aid);
        return false;
    }
    // One player per character key: a second login of the same character must not share the index entry.
    if (gcid == 0 || sObjectMgr->GetPlayerByCharacterId(gcid) != nullptr) {
        SL_ERRO("Teleport refused, character key in use or 0, gcid=" << gcid << ", pid=" << low(m_playerId)
                                                                      << ", aid=" << m_aid);
        return false;
    }
    SL_LIMITED("first entry", SL_INFO,
               "pid=" << low(m_playerId) << ", aid=" << m_aid << ", cid=" << low(gcid)
                      << ", nick=" << logOutside(nickText) << ", spaceId=" << spaceId
                      << ", terrain=" << space->m_terrainId);
    // Registration comes before setEnterSpaceId, which marks the player as moving, so _EnterMap
    // can read its target from m_enterSpaceId.
    sSpaceMgr->OnPlayerEnter(this, space);
    sObjectMgr->SetCidNickToPlayer(this, gcid, nick);
    m_currentSpace = nullptr;
    setEnterSpaceId(spaceId, space->m_mapId, space->m_terrainId);
    // isSameServer is false, so a login packet carrying initData goes out before the enter packet.
    // isLogin is true.
    if (_EnterMap(false, true, initData, packetId)) {
        // Only an entry that was sent is watched.
        sTerrainPacketHandle->watchEntry(this, time(nullptr));
        return true;
    }
    // A refused entry changes nothing: the place in the space and the character key are given back, so
    // the player can be sent again or leaves the table at once when its client goes.
    sSpaceMgr->OnPlayerLeave(this, space);
    // Undoes the steps above in reverse: leaves the space, ends the move, frees the character key.
    setEnterSpaceId(0, 0, 0);
    sObjectMgr->ClearCharacterId(this);
    return false;
}

bool Player::_EnterMap(bool isSameServer, bool isLogin, Packet* initData, uint32_t packetId, bool again) {
    // Requires setEnterSpaceId to have been called first; a target of 0 or an unknown target
    // refuses the entry with nothing sent.
    Space* space = sSpaceMgr->GetSpace(m_enterSpaceId);
    if (space == nullptr) {
        SL_ERRO("_EnterMap can not found enterSpace, spaceId=" << m_enterSpaceId);
        printf("_EnterMap can not found enterSpace, spaceId=%u\n", m_enterSpaceId);
        return false;
    }
    TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(space->m_terrainId);
    if (terrain == nullptr) {
        SL_ERRO("_EnterMap terrain is disconnect! serverid=" << space->m_terrainId << ", aid=" << m_aid
                                                             << ", cid=" << low(m_characterId) << ",");
        printf("Player::_EnterMap terrain is disconnect! serverid=%u, aid=%u, cid=%u\n", space->m_terrainId, m_aid,
               low(m_characterId));
        return false;
    }
    // Any client makes these lines as often as it logs in or moves: limited, as one kind.
    static LogLimiter& s_enterLog = *new LogLimiter("enter map", INFO);
    if (s_enterLog.allow()) {
        SL_INFO("_EnterMap aid=" << m_aid << ", cid=" << low(m_characterId) << ", pid=" << low(m_playerId)
                                 << ", nick=" << logOutside(m_nickName) << ", gcid=" << m_characterId
                                 << ", gpid=" << m_playerId);
        SL_INFO("ready to enterMap, spaceId="
                << space->m_spaceId << ", mapId=" << space->m_mapId << ", lineId=" << space->m_lineId
                << ", terrain=" << space->m_terrainId << ", packid=" << packetId
                << ", cid=" << low(m_characterId) << ", pid=" << low(m_playerId));
    }
    if (!isSameServer) {
        // Empty init data is "none" and still makes a login: the scene server reads a body that ends after
        // isLogin as no init data. Only a missing packet refuses the entry.
        if (initData == nullptr) {
            SL_ERRO("_EnterMap is_same_server = false , but not find this->initData, aid=" << m_aid << ", cid="
                                                                                           << low(m_characterId) << ",");
            return false;
        }
        sTerrainPacketHandle->pushOutputPacket(
            terrain, TerrainPacketHandle::characterLoginPacket(m_characterId, m_playerId, m_nickName, isLogin,
                                                               initData, packetId, again));
    }
    // Pushed after the login packet to the same socket.
    sTerrainPacketHandle->pushOutputPacket(
        terrain, TerrainPacketHandle::enterMapPacket(m_characterId, space->m_spaceId, space->m_mapId,
                                                     space->m_lineId, isLogin, packetId, m_movingBack));
    // Records which registration of the target's link carried this entry.
    m_entryLink = terrain->getRegistration();
    // A first entry holds only the row and is not sent again when its link is lost, so it does not stand in for
    // a given-up logout lost with that link; any other entry goes again itself and replaces the copy there.
    if (statePlace() != STATE_IN_ROW) sTerrainPacketHandle->noteEntrySent(terrain, m_characterId);
    sSceneCopies.noteEntrySent(m_playerId, m_characterId, space->m_terrainId);
    // During an orderly stop that scene server is asked to save once more after this entry.
    sSceneCopies.noteCopySent(space->m_terrainId);
    return true;
}

void Player::keepHandOver(const Packet* data) {
    // Releases an earlier copy first, then stores a clone, so the caller keeps its own packet.
    dropHandOver();
    m_handOver = data->clonePacket();
}

void Player::dropHandOver() {
    // Nulled after the release, so dropping twice, as the destructor may, is harmless.
    if (m_handOver != nullptr) m_handOver->decRef();
    m_handOver = nullptr;
}

bool Player::reConnect(const std::string& ip, uint32_t packetId) {
    // Any resume clears the soft-leave mark, whatever branch follows.
    m_bSoftLeave = false;
    SL_LIMITED("Player::reConnect", SL_INFO,
               "Player::reConnect aid=" << m_aid << ", pid=" << low(m_playerId) << ", cid="
                                        << low(m_characterId) << ", nick=" << logOutside(m_nickName)
                                        << ", packid=" << packetId << ", ip=" << ip);
    bool accepted = false;
    // While moving, the ip is stored and the resume counts as accepted; the caller replays it once
    // the move ends. Status is then set to online, which keeps m_reconnecting set, because only
    // non-online statuses clear it.
    if (isTeleporting()) {
        SL_INFO("reConnect player is Teleporting , will call me delay in reConnect, " << ids());
        m_reconnecting = true;
        m_reconnectIp = ip;
        accepted = true;
    } else if (m_currentSpace != nullptr) {
        const uint16_t terrainId = m_currentSpace->m_terrainId;
        TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
        if (terrain == nullptr) {
            // A client tries again as often as it likes while its scene server is away: limited, and no fault here.
            SL_LIMITED("resume while the scene server is away", SL_WARN,
                       "terrain " << terrainId << " is disconnect, aid=" << m_aid << ", cid=" << low(m_characterId)
                                  << ",");
        } else {
            SL_LIMITED("Send B2M_RECONNECT", SL_INFO,
                       "Send B2M_RECONNECT to terrain " << terrainId << ", aid=" << m_aid
                                                        << ", pid=" << low(m_playerId)
                                                        << ", cid=" << low(m_characterId) << ",");
            Packet* p = new Packet(packetId, B2M_RECONNECT, SMALL_BODY + ip.size());
            p->setUid(m_characterId);
            p->writeString(ip.c_str());
            sTerrainPacketHandle->pushOutputPacket(terrain, p);
            // A replayed resume clears the flag and returns false, so the status is not set a
            // second time.
            if (m_reconnecting)
                m_reconnecting = false;  // the replay of a deferred reconnect, already counted
            else
                accepted = true;
        }
    } else {
        // With no space and no move, the resume is refused and the status stays as it was.
        SL_ERRO("player not in map, aid=" << m_aid << ", cid=" << low(m_characterId) << ",");
    }
    if (accepted) {
        SL_LIMITED("Player::reConnect online", SL_INFO, "Player::reConnect setPlayerStatus STATUS_ONLINE ");
        setPlayerStatus(STATUS_ONLINE);
    }
    return accepted;
}

void Player::cachePacket(Packet* packet) {
    // A client goes on sending while its move waits (for a scene server that is away, as long as the move's
    // limit): one line per packet would be its to choose.
    SL_LIMITED("cache packets", SL_WARN,
               "cache packets old size=" << m_packetCacheList.size() << ", aid=" << m_aid << ", cid="
                                         << low(m_characterId) << ", opcode=" << packet->getOpCode() << ", luaOpcode="
                                         << packet->getLuaOpCode() << ", packid=" << packet->getPacketId());
    // The limit is 21 held packets; the 22nd is dropped. Either way the caller's reference is
    // consumed.
    if (m_packetCacheList.size() < PLAYER_PACKET_CACHE_MAX) {
        m_packetCacheList.push_back(packet);
        return;
    }
    SL_LIMITED("cached packet dropped", SL_ERRO, "drop this packet=" << static_cast<void*>(packet));
    packet->decRef();
}

void Player::sendCachePackets(TerrainSocket* terrainSocket) {
    if (m_packetCacheList.empty()) return;
    SL_INFO("cache packets size=" << m_packetCacheList.size() << ", aid=" << m_aid << ", cid=" << low(m_characterId)
                                  << ",pid=" << low(m_playerId));
    const uint16_t id = terrainSocket != nullptr ? terrainSocket->getTerrainId() : 0;
    // The swap empties the member before anything is pushed, so the cache is empty afterward and
    // each reference passes to pushOutputPacket. A null socket is logged as terrain 0.
    std::deque<Packet*> list;
    list.swap(m_packetCacheList);
    for (Packet* p : list) {
        SL_INFO("send cache packet to terrain " << id << ", opcode=" << p->getOpCode() << ", luaOpcode="
                                                << p->getLuaOpCode() << ", packid=" << p->getPacketId()
                                                << ", cid=" << low(m_characterId) << ",pid=" << low(m_playerId));
        sTerrainPacketHandle->pushOutputPacket(terrainSocket, p);
    }
}
