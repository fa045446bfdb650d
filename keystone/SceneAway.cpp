#include "SceneAway.h"

#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

SceneAway& SceneAway::getInstance() {
    // Never destroyed, like the other tables of the main thread.
    static SceneAway* instance = new SceneAway();
    return *instance;
}

void SceneAway::noteGone(uint16_t terrainId, time_t now) {
    Gone& gone = m_gone[terrainId];
    gone.since = now;
    gone.told.clear();
}

void SceneAway::noteBack(uint16_t terrainId) {
    m_gone.erase(terrainId);
}

time_t SceneAway::goneSince(uint16_t terrainId) const {
    auto gone = m_gone.find(terrainId);
    return gone == m_gone.end() ? 0 : gone->second.since;
}

bool SceneAway::stateResolved(const Player& player, uint16_t terrainId, time_t goneAt, time_t now) {
    if (player.isTeleporting() || player.statePlace() != Player::STATE_ON_SCENE ||
        player.stateTerrainId() != terrainId)
        return false;
    // A scene server away this long stopped or ended: either way its client cannot play on. The state is
    // settled elsewhere: a stop names in its report what it saved or kept, and those players' logouts end
    // without it; any other logout waits for it within the state keep and, should it not come back, says the
    // state lost. Should it be only cut off, its copy stays: the player, disconnected once its client goes,
    // is logged out through it when it is back.
    return now - goneAt >= GONE_GRACE_SECONDS;
}

std::vector<uint64_t> SceneAway::tellClients(time_t now) {
    std::vector<uint64_t> told;
    // Without the own gateway no client is served: its absence ends their sessions (ProxyPacketHandle).
    if (m_gone.empty() || sProxyPacketHandle->getProxySocketMgr()->getProxySocket() == nullptr) return told;
    for (auto& entry : sObjectMgr->GetAllPlayers()) {
        const Player* p = entry.second;
        if (p->getPlayerStatus() != STATUS_ONLINE || p->getSpace() == nullptr) continue;
        auto gone = m_gone.find(p->getSpace()->m_terrainId);
        if (gone == m_gone.end() || gone->second.told.count(entry.first) != 0 ||
            !stateResolved(*p, gone->first, gone->second.since, now))
            continue;
        gone->second.told.insert(entry.first);
        told.push_back(entry.first);
        SL_LIMITED("client of a scene server gone told", SL_INFO,
                   "scene server " << gone->first << " is away " << now - gone->second.since
                                   << " s: its player's client is told its session ended, " << p->ids());
    }
    for (uint64_t gpid : told) sTerrainPacketHandle->sendToGateway(B2P_FORCE_LOGOUT, gpid, 0);
    return told;
}
