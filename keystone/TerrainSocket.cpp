/*
 * Runs the keystone side of scene-server links: each accepted TerrainSocket sends its first
 * challenge on connect, and it is closed if it does not register before the deadline.
 * TerrainSocketMgr keeps registered links by scene-server id. Binding an id calls
 * sSceneAway.noteBack, and a registered link's disconnect removes it and calls noteGone with the
 * time. ChooseServerId picks a scene server for a map from the registered links, using each link's
 * announced capacity table.
 */
#include "TerrainSocket.h"

#include "SceneAway.h"
#include "SpaceMgr.h"
#include "net/PeerProof.h"
#include "util/PacketHandle.h"
#include "net/Packet.h"
#include "util/LogService.h"

TerrainSocket::TerrainSocket(TerrainSocketMgr* mgr, int fd) : ThreadSocket(mgr, fd, 0) {
    setName("sckB2M");
}

TerrainSocket::~TerrainSocket() {
    SL_DEBUG("TerrainSession::~TerrainSession:" << static_cast<void*>(this));
}

void TerrainSocket::Release() { ThreadSocket::Release(); }

TerrainSocketMgr* TerrainSocket::getTerrainSocketMgr() const {
    return static_cast<TerrainSocketMgr*>(m_pThreadSocketMgr);
}

bool TerrainSocket::IsSupportMap(uint32_t mapId, uint64_t& capacity) const {
    // There is no table until updateShardInfos supplies one, so a link without one supports no
    // map.
    if (m_mapChooseInfos == nullptr) return false;
    auto it = m_mapChooseInfos->find(mapId);
    if (it == m_mapChooseInfos->end()) return false;
    capacity = it->second;
    return true;
}

void TerrainSocket::sendChallenge() {
    Packet* challenge = peerproof::challenge(m_proof.exchange());
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

void TerrainSocket::onConnect() {
    Packet* challenge = m_proof.takeFirstChallenge();
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

void TerrainSocket::onDisconnect() {
    // If a newer link has already bound this id, removeTerrain leaves that newer link in place.
    if (m_isLoginIn) getTerrainSocketMgr()->removeTerrain(m_terrainId, this);
    m_isLoginIn = false;
    ThreadSocket::onDisconnect();
}

void TerrainSocket::checkOverTime(long seconds) {
    // Only unregistered links face the registration deadline; when that check returns true, the
    // base timeout check is skipped.
    if (!m_isLoginIn && peerproof::closeWhenOverdue(*this, m_createdAt, "scene-server port")) return;
    ThreadSocket::checkOverTime(seconds);
}

Socket* TerrainListenSocket::createSocket(int fd) {
    TerrainSocket* s = m_mgr->createThreadSocket(fd);
    s->setCreatorPort(static_cast<int>(getCreatorPort()));
    return s;
}

TerrainSocketMgr::TerrainSocketMgr(KeystoneCrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_keystoneCrossData(crossData) {}

TerrainSocket* TerrainSocketMgr::createThreadSocket(int fd) { return new TerrainSocket(this, fd); }

void TerrainSocketMgr::bindTerrainId2Terrain(uint16_t id, TerrainSocket* s) {
    m_mapId2Terrain[id] = s;
    sSceneAway.noteBack(id);
    SL_APP("bindTerrainId2Terrain terrainId:" << id << " socket:" << static_cast<void*>(s));
}

void TerrainSocketMgr::removeTerrain(uint16_t id, TerrainSocket* s) {
    auto it = m_mapId2Terrain.find(id);
    // This guard keeps a stale link that closes after a re-registration from removing the id's
    // current link.
    if (it == m_mapId2Terrain.end() || it->second != s) return;
    m_mapId2Terrain.erase(it);
    sSceneAway.noteGone(id, time(nullptr));
    SL_APP("removeTerrain terrainId:" << id << " .");
}

TerrainSocket* TerrainSocketMgr::getTerrainByTerrainId(uint16_t id) const {
    auto it = m_mapId2Terrain.find(id);
    return it == m_mapId2Terrain.end() ? nullptr : it->second;
}

uint16_t TerrainSocketMgr::ChooseServerId(uint32_t mapId, uint16_t expectServerId, uint64_t& capacity, bool) {
    uint64_t cap = 0;
    // An expected id of 0 means there is no preference.
    if (expectServerId != 0) {
        TerrainSocket* expected = getTerrainByTerrainId(expectServerId);
        if (expected != nullptr && expected->IsSupportMap(mapId, cap)) {
            capacity = cap;
            return expectServerId;
        }
    }
    uint16_t chosen = 0;
    int32_t chosenCount = 0;
    uint64_t chosenCap = 0;
    for (auto& entry : m_mapId2Terrain) {
        if (!entry.second->IsSupportMap(mapId, cap)) continue;
        const int32_t count = sSpaceMgr->getTerrainPlayerCount(entry.first);
        // The strict less-than keeps the earliest id on ties, because the map walks in ascending
        // id order; for example, ids 3 and 5 with 10 players each give 3.
        if (chosen == 0 || count < chosenCount) {
            chosen = entry.first;
            chosenCount = count;
            chosenCap = cap;
        }
    }
    // When no link supports the map, capacity is left unchanged and the result is 0.
    if (chosen != 0) capacity = chosenCap;
    return chosen;
}
