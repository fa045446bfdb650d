// Scene-server links: the listener, one TerrainSocket per accepted scene-server connection and
// TerrainSocketMgr with the registered connections by scene-server id and the capacity table of every id
// that ever registered. Main thread only, except createSocket (the listener's I/O thread).
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "KeystoneListenSocket.h"
#include "net/SceneServerIds.h"
#include "net/PeerProof.h"
#include "net/Socket.h"
#include "util/ThreadSocketMgr.h"

class TerrainSocketMgr;
class KeystoneCrossData;

// Map id -> player maximum a scene server announced.
typedef std::map<uint32_t, uint64_t> ChooseInfo;
const uint16_t TERRAIN_ID_LIMIT = SCENE_SERVER_ID_LIMIT;

class TerrainSocket : public ThreadSocket {
public:
    TerrainSocket(TerrainSocketMgr* mgr, int fd);
    ~TerrainSocket() override;
    void Release() override;
    // Challenges the scene server (with the cluster secret set) before it may register.
    void onConnect() override;
    void onDisconnect() override;
    // Also closes a connection that has not registered within the registration deadline.
    void checkOverTime(long seconds) override;

    uint16_t getTerrainId() const { return m_terrainId; }
    void setTerrainId(uint16_t id) { m_terrainId = id; }
    bool isLoginIn() const { return m_isLoginIn; }
    void setLoginIn(bool b) { m_isLoginIn = b; }
    void updateShardInfos(const ChooseInfo* info) { m_mapChooseInfos = info; }
    // True the first time only: an identity refusal is logged once per link.
    bool firstRefusal() { return !std::exchange(m_refusalLogged, true); }
    // Number of the accepted registration this link made (they only grow; 0 before it registered): tells
    // whether a packet went out on this link or on an earlier one of the same scene server.
    uint64_t getRegistration() const { return m_registration; }
    void setRegistration(uint64_t n) { m_registration = n; }
    bool IsSupportMap(uint32_t mapId, uint64_t& capacity) const;
    TerrainSocketMgr* getTerrainSocketMgr() const;
    peerproof::Exchange& proof() { return m_proof.exchange(); }
    // With the cluster secret: a fresh challenge, on accept and after a refusal that keeps the link open.
    void sendChallenge();

private:
    peerproof::ListenerExchange m_proof;  // its first challenge goes out in onConnect
    uint16_t m_terrainId = 0;
    bool m_isLoginIn = false;
    const ChooseInfo* m_mapChooseInfos = nullptr;
    bool m_refusalLogged = false;
    uint64_t m_registration = 0;
    const time_t m_createdAt = time(nullptr);
};

class TerrainListenSocket : public KeystoneListenSocket {
public:
    TerrainListenSocket(TerrainSocketMgr* mgr, unsigned short port, const std::string& address)
        : KeystoneListenSocket(LISTENER_TERRAIN, port, address), m_mgr(mgr) {}
    Socket* createSocket(int fd) override;
    uint32_t unprovenBytes() const override {
        return peerproof::registrationMaxPacket(peerproof::TERRAIN_TO_KEYSTONE);
    }

private:
    TerrainSocketMgr* m_mgr;
};

// Ordered by id so that walks (placement ties, lists, relays) go in ascending id order.
typedef std::map<uint16_t, TerrainSocket*> MapId2Terrain;
typedef std::unordered_map<uint16_t, ChooseInfo> MapId2ChooseInfos;

class TerrainSocketMgr : public ThreadSocketMgr {
public:
    TerrainSocketMgr(KeystoneCrossData* crossData, PacketHandle* handle);
    const char* GetThreadSocketMgrName() override { return "B2MSocketMgr"; }

    TerrainSocket* createThreadSocket(int fd);
    void bindTerrainId2Terrain(uint16_t id, TerrainSocket* s);
    // Drops the id's entry when it is `s`.
    void removeTerrain(uint16_t id, TerrainSocket* s);
    TerrainSocket* getTerrainByTerrainId(uint16_t id) const;
    const MapId2Terrain& getMapId2TerrainHashMap() const { return m_mapId2Terrain; }
    // The capacity table of an id (created empty when the id has none).
    ChooseInfo& chooseInfoOf(uint16_t id) { return m_MapId2ChooseInfos[id]; }
    uint16_t ChooseServerId(uint32_t mapId, uint16_t expectServerId, uint64_t& capacity, bool bMustSuccess);
    KeystoneCrossData* getKeystoneCrossData() const { return m_keystoneCrossData; }
    // Ids that registered at least once since start-up (c_afterTerrainRegister runs once per id).
    bool markSeen(uint16_t id) { return m_seen.insert(std::make_pair(id, true)).second; }

private:
    KeystoneCrossData* m_keystoneCrossData;
    MapId2ChooseInfos m_MapId2ChooseInfos;
    MapId2Terrain m_mapId2Terrain;
    std::map<uint16_t, bool> m_seen;
};
