// Player: one logged-in player of the game world, owned by ObjectMgr. It carries the player's keys, its
// status in the logout state machine, its location (current space, target of a move), the deferred
// reconnect and the packets held while it moves. Main thread only. Deleting a player marks its script table
// "isDeleted" and detaches its C_Player object, so scripts that kept either cannot reach freed memory.
// Keys: gpid = (area id << 32) | player id names the player toward the gateway; gcid = (area id << 32) |
// character id toward scene servers and vault.
#pragma once

#include <time.h>

#include <cstdint>
#include <deque>
#include <string>

#include "lua/lua_bind_value.h"

class LuaEngine;
class Packet;
class Space;
class TerrainSocket;

enum PlayerStatus {
    STATUS_ONLINE = 0,
    STATUS_DISCONNECT_ING = 1,
    STATUS_TRY_LOGOUT_ING = 2,
    STATUS_LOGOUT_ING = 3,
    STATUS_LOGOUT_END = 4,
};

// Packets a moving player may hold; the next one is dropped.
const size_t PLAYER_PACKET_CACHE_MAX = 21;

class Player {
public:
    Player(uint32_t aid, uint64_t gpid, LuaEngine* engine);
    virtual ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    uint32_t getAid() const { return m_aid; }
    uint64_t getPlayerId() const { return m_playerId; }
    uint64_t getCharacterId() const { return m_characterId; }
    void initCharacterId(uint64_t gcid) { m_characterId = gcid; }
    const std::string& getNickName() const { return m_nickName; }
    Space* getSpace() const { return m_currentSpace; }
    void setSpace(Space* space) { m_currentSpace = space; }
    uint32_t getEnterSpaceId() const { return m_enterSpaceId; }
    void setEnterSpaceId(uint32_t spaceId, uint32_t mapId, uint32_t terrainId);
    // The move goes back to the space it left (its target gave no answer): the player re-enters where it
    // stood.
    void setMovingBack() { m_movingBack = true; }
    bool isMovingBack() const { return m_movingBack; }
    uint32_t getEnterSceneId() const { return m_uSceneId; }
    uint32_t getEnterTerrainIdx() const { return m_uTerrainIdx; }
    time_t getEnterSpaceTime() const { return m_tEnterSpaceTime; }
    void setBeforeSpaceId(uint32_t id) { m_beforeSpaceId = id; }
    uint32_t getBeforeSpaceId() const { return m_beforeSpaceId; }
    bool isTeleporting() const { return m_enterSpaceId != 0; }
    bool isInMap() const { return m_currentSpace != nullptr; }
    PlayerStatus getPlayerStatus() const { return m_status; }
    void setPlayerStatus(PlayerStatus status);
    time_t getLogoutTime() const { return m_logoutTime; }
    void setLogoutTime(time_t t);
    bool isReconnecting() const { return m_reconnecting; }
    void setReconnecting(bool b) { m_reconnecting = b; }
    bool isSoftLeave() const { return m_bSoftLeave; }
    void setSoftLeave(bool b) { m_bSoftLeave = b; }
    const std::string& getReconnectIp() const { return m_reconnectIp; }
    // When the sweep first set out to log the disconnected player out (0: not yet, or back online since); its
    // state is given up as lost `Keystone.StateKeepSeconds` later.
    time_t getLogoutSince() const { return m_logoutSince; }
    void setLogoutSince(time_t t) { m_logoutSince = t; }
    // Postponed logout tries while the entry does not complete (see ObjectMgr::checkPlayers).
    uint32_t getEntryRetries() const { return m_entryRetries; }
    void setEntryRetries(uint32_t n) { m_entryRetries = n; }

    // First entry of a new character into a space; false (nothing changed) on refusal.
    bool Teleport(uint32_t spaceId, Packet* initData, uint64_t gcid, const char* nick, uint32_t packetId);
    // Tells the target scene server about the entry. `again`: the state may have reached that scene server
    // before (an entry that went out on a link that dropped); the login is marked so.
    bool _EnterMap(bool isSameServer, bool isLogin, Packet* initData, uint32_t packetId, bool again = false);
    // Resumes a disconnected player; true when accepted.
    bool reConnect(const std::string& ip, uint32_t packetId);

    // Hand-over data of a move to another scene server, kept (a copy) from the leave until the target
    // answers the entry: meanwhile the character's latest state lives nowhere else.
    void keepHandOver(const Packet* data);
    const Packet* getHandOver() const { return m_handOver; }
    void dropHandOver();
    // Registration number of the target's link the entry went out on; 0 while it waits for that link.
    uint64_t getEntryLink() const { return m_entryLink; }
    void setEntryLink(uint64_t n) { m_entryLink = n; }
    // Registration number of the link of the space left that the move's leave went out on; 0 once answered.
    uint64_t getLeaveLink() const { return m_leaveLink; }
    void setLeaveLink(uint64_t n) { m_leaveLink = n; }

    // Where the character's latest state lives, the one rule by which the logout sweep, the move wait,
    // registrations, give-ups and logins decide whether the player may go: STATE_IN_ROW when nothing was done
    // since the load (a first entry, or no space at all), STATE_KEPT while keystone keeps a move's hand-over
    // (it goes on to the target or back to the space left from here), STATE_ON_SCENE when a scene server
    // holds it (`stateTerrainId`). A player whose state is on a scene server that is away or silent is not
    // given up before `Keystone.StateKeepSeconds`: a login would load the row from before the session.
    enum StatePlace { STATE_IN_ROW, STATE_KEPT, STATE_ON_SCENE };
    StatePlace statePlace() const;
    uint16_t stateTerrainId() const;

    // Takes over the caller's reference; drops the packet when the cache is full.
    void cachePacket(Packet* packet);
    // Pushes the cached packets, in order, to the connection; empties the cache.
    void sendCachePackets(TerrainSocket* terrainSocket);
    size_t getCachedPacketCount() const { return m_packetCacheList.size(); }

    // Script-facing.
    uint32_t getSpaceId() const;
    void bindLuaPlayer(lua_bind::table t);
    lua_bind::table getBindLuaPlayer();
    bool setNickName(const char* nick);
    double getPlayerIdForLua() const { return static_cast<double>(m_playerId); }
    double getCharacterIdForLua() const { return static_cast<double>(m_characterId); }
    int getLuaPlayerRefId() const { return m_luaPlayerRefId; }
    // Registry reference of the player's C_Player object (-1 before the first push); kept by the engine.
    int getLuaObjRef() const { return m_luaObjRef; }
    void setLuaObjRef(int ref) { m_luaObjRef = ref; }

    // "aid=.., cid=.., pid=.." with the low halves of the keys.
    std::string ids() const;

private:
    uint32_t m_aid;
    uint64_t m_playerId;
    uint64_t m_characterId = 0;
    LuaEngine* m_pLuaEngine;
    int m_luaPlayerRefId = -1;
    int m_luaObjRef = -1;
    std::string m_nickName;
    Space* m_currentSpace = nullptr;
    uint32_t m_enterSpaceId = 0;
    uint32_t m_uSceneId = 0;
    uint32_t m_uTerrainIdx = 0;
    time_t m_tEnterSpaceTime = 0;
    uint32_t m_beforeSpaceId = 0;
    PlayerStatus m_status = STATUS_ONLINE;
    time_t m_logoutTime = 0;
    time_t m_logoutSince = 0;
    bool m_bSoftLeave = false;
    bool m_reconnecting = false;
    std::string m_reconnectIp;
    uint32_t m_entryRetries = 0;
    std::deque<Packet*> m_packetCacheList;
    Packet* m_handOver = nullptr;
    uint64_t m_entryLink = 0;
    uint64_t m_leaveLink = 0;
    bool m_movingBack = false;
};
