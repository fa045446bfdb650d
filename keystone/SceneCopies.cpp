// Copies scene servers hold for a keystone that is gone; see SceneCopies.h.
#include "SceneCopies.h"

#include <cstdio>

#include "KeystoneCrossData.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "Player.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/Packet.h"
#include "util/LogService.h"

SceneCopies& SceneCopies::getInstance() {
    static SceneCopies instance;
    return instance;
}

void SceneCopies::start(const std::string& path, time_t now, time_t wait) {
    m_path = path;
    m_wait = wait;
    if (FILE* f = fopen(path.c_str(), "r")) {
        fclose(f);
        m_holdAllUntil = now + wait;
        SL_WARN("the last run did not end in order (" << path << " is there): logins wait up to " << wait
                                                      << " s for the scene servers to report the copies they hold");
    }
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs("keystone runs; removed when it stops in order\n", f);
        fclose(f);
    } else {
        SL_ERRO("marker file " << path << " could not be written: a start after a crash will not wait for the "
                               << "scene servers' report");
    }
}

void SceneCopies::noteHeld(uint64_t gpid, uint16_t terrainId, time_t now) {
    m_held[gpid][terrainId] = now;
}

void SceneCopies::noteSaved(uint64_t gpid, uint16_t terrainId) {
    auto it = m_held.find(gpid);
    if (it == m_held.end()) return;
    it->second.erase(terrainId);
    if (it->second.empty()) m_held.erase(it);
}

// How long a named copy holds its account's logins at most: keystone's bound on waiting for a state.
static time_t copyKeepSeconds() {
    return sKeystoneCrossData->getStateKeepSeconds();
}

bool SceneCopies::dropExpired(uint64_t gpid, std::unordered_map<uint16_t, time_t>& copies, time_t now) {
    const time_t keep = copyKeepSeconds();
    for (auto c = copies.begin(); c != copies.end();) {
        if (now - c->second < keep) {
            ++c;
            continue;
        }
        // The login loads the row: should that save still come, vault refuses it as superseded.
        SL_ERRO("state lost: scene server " << c->first << " did not confirm the save of its copy within " << keep
                                            << " s, the copy is given up, gpid=" << gpid);
        c = copies.erase(c);
    }
    return copies.empty();
}

void SceneCopies::noteReported(uint16_t terrainId, time_t now) {
    m_reported.insert(terrainId);
    // Copies past the keep hold nothing any more (a scene server that never confirmed them).
    for (auto it = m_held.begin(); it != m_held.end();)
        it = dropExpired(it->first, it->second, now) ? m_held.erase(it) : ++it;
}

void SceneCopies::giveUpExpired(uint64_t gpid, time_t now) {
    auto it = m_held.find(gpid);
    if (it != m_held.end() && dropExpired(gpid, it->second, now)) m_held.erase(it);
}

void SceneCopies::noteRestarted(uint16_t terrainId) {
    size_t lost = 0;
    for (auto it = m_held.begin(); it != m_held.end();) {
        lost += it->second.erase(terrainId);
        it = it->second.empty() ? m_held.erase(it) : ++it;
    }
    if (lost != 0)
        SL_ERRO("scene server " << terrainId << " started anew: " << lost
                                << " copies it was saving are lost with its last process, their logins load the rows");
}

bool SceneCopies::holdsLogin(uint64_t gpid, time_t now) const {
    if (now < m_holdAllUntil) return true;
    auto it = m_held.find(gpid);
    if (it == m_held.end()) return false;
    const time_t keep = copyKeepSeconds();
    for (const auto& copy : it->second)
        if (now - copy.second < keep) return true;
    return false;
}

bool SceneCopies::askSaves(time_t now) {
    if (m_askedAt != 0) return false;
    m_askedAt = now;
    m_reported.clear();
    TerrainSocketMgr* mgr = sTerrainPacketHandle->getTerrainSocketMgr();
    unsigned asked = 0;
    for (const auto& entry : mgr->getMapId2TerrainHashMap()) {
        if (entry.second == nullptr || !entry.second->isLoginIn()) continue;
        ++asked;
        sTerrainPacketHandle->pushOutputPacket(entry.second, new Packet(0, B2M_SAVE_ALL, 0));
    }
    // The stop waits for the scene servers that hold players of this keystone; one that is away now saves
    // them only when it meets the next keystone.
    for (const auto& entry : sObjectMgr->GetAllPlayers()) {
        const Space* space = entry.second->getSpace();
        if (space != nullptr) m_asked.insert(space->m_terrainId);
    }
    SL_APP("stopping: " << asked << " scene servers asked to save their players, " << m_asked.size()
                        << " of them hold players");
    return true;
}

bool SceneCopies::savesPending(time_t now) {
    if (m_askedAt == 0 || now - m_askedAt >= m_wait) return false;
    for (uint16_t id : m_asked)
        if (m_reported.count(id) == 0) return true;
    for (const auto& entry : m_held)
        for (const auto& copy : entry.second)
            if (now - copy.second < m_wait) return true;
    return false;
}

void SceneCopies::finish() {
    if (m_path.empty()) return;
    bool complete = m_askedAt != 0 && m_held.empty();
    for (uint16_t id : m_asked) complete = complete && m_reported.count(id) != 0;
    if (!complete) {
        SL_WARN("stopping before every scene server confirmed its saves: the next start waits for their report");
        return;
    }
    if (remove(m_path.c_str()) != 0) SL_ERRO("marker file " << m_path << " could not be removed");
}
