// Copies scene servers hold for a keystone that is gone; see SceneCopies.h.
#include "SceneCopies.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>

#include "KeystoneCrossData.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "Player.h"
#include "SceneAway.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {

const char MARKER_HEAD[] = "keystone runs; removed when it stops in order\n";
const char MARKER_LIST[] = "scene servers:";

// The scene-server ids a marker names; false when it names none (an older build's marker).
bool readMarkerList(const std::string& path, std::set<uint16_t>& ids) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[4096];
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, MARKER_LIST, sizeof(MARKER_LIST) - 1) != 0) continue;
        found = true;
        std::istringstream in(line + sizeof(MARKER_LIST) - 1);
        unsigned id = 0;
        while (in >> id)
            if (id > 0 && id <= 0xFFFF) ids.insert(static_cast<uint16_t>(id));
    }
    fclose(f);
    return found;
}

bool exists(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

}  // namespace

SceneCopies& SceneCopies::getInstance() {
    static SceneCopies instance;
    return instance;
}

std::string SceneCopies::markerPath(const std::string& configPath, uint32_t aid) {
    const size_t slash = configPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : configPath.substr(0, slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return std::string();
    std::string path(resolved);
    if (path.empty() || path.back() != '/') path += '/';
    return path + "keystone-" + std::to_string(aid) + ".running";
}

bool SceneCopies::start(const std::string& path, const std::string& legacy, time_t now, time_t wait,
                        time_t stopWait) {
    m_path = path;
    m_wait = wait;
    m_stopWait = stopWait;
    const bool found = exists(path);
    m_legacyFound = !legacy.empty() && legacy != path && exists(legacy);
    if (found || m_legacyFound) {
        m_holdAllUntil = now + wait;
        m_inheritedUnknown = !(found && readMarkerList(path, m_inherited));
        const std::string& which = found ? path : legacy;
        SL_WARN("the last run did not end in order (" << which << " is there): logins wait up to " << wait
                                                      << " s for the scene servers to report the copies they hold");
    }
    m_legacy = m_legacyFound ? legacy : std::string();
    return writeMarker();
}

bool SceneCopies::writeMarker() const {
    std::set<uint16_t> ids(m_inherited);
    ids.insert(m_met.begin(), m_met.end());
    return writeMarker(ids);
}

bool SceneCopies::writeMarker(const std::set<uint16_t>& ids) const {
    // Written whole under another name and moved into place: a crash while writing leaves the last whole one.
    const std::string tmp = m_path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    std::ostringstream list;
    list << MARKER_LIST;
    for (uint16_t id : ids) list << ' ' << id;
    list << '\n';
    const bool written = fputs(MARKER_HEAD, f) >= 0 && fputs(list.str().c_str(), f) >= 0;
    if (fclose(f) != 0 || !written || rename(tmp.c_str(), m_path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

void SceneCopies::noteRegistered(uint16_t terrainId, uint64_t link, bool first) {
    // A scene server that met another keystone before (not new, and new to this run) reports its copies
    // unasked right after this registration, ahead of any answer to a request of the stop.
    const bool metBefore = m_met.count(terrainId) != 0;
    // What a stop of it saved is in the rows; what it holds from now on is a new process's or link's.
    for (auto it = m_savedAtStop.begin(); it != m_savedAtStop.end();)
        it = it->second == terrainId ? m_savedAtStop.erase(it) : std::next(it);
    Asks& asks = m_asks[terrainId];
    asks = Asks();
    asks.link = link;
    asks.unasked = !first && !metBefore ? 1 : 0;
    // Started anew it is settled by its first 4041 only: that names what its last stop kept (a link that
    // drops before it leaves a kept-states file unnamed).
    if (metBefore) return;
    m_met.insert(terrainId);
    if (m_path.empty() || writeMarker()) return;
    // Tried again each second (retryMarker): until then a start after a crash would not wait for this report.
    if (!m_markerStale)
        SL_ERRO("marker file " << m_path << " could not be written: it does not name scene server " << terrainId
                               << " yet, tried again each second");
    m_markerStale = true;
}

void SceneCopies::retryMarker() {
    if (!m_markerStale || !writeMarker()) return;
    m_markerStale = false;
    SL_APP("marker file " << m_path << " written again: it names every scene server this run met");
}

void SceneCopies::noteHeld(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now) {
    // The bound runs from the first word: a link that comes and goes would otherwise hold the copy for ever.
    auto found = m_copies.emplace(CopyKey{gpid, terrainId, gcid}, Copy{Copy::SAVING, now});
    Copy& copy = found.first->second;
    // An orphan named by the next process's first report: its last stop kept it, and that process saves it.
    if (copy.state == Copy::ORPHANED) copy.state = Copy::SAVING;
}

void SceneCopies::noteGivenUpHeld(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now) {
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    // Only a report names the old state again; this is a later session's.
    if (it != m_copies.end() && it->second.lostWhileAway) m_copies.erase(it);
    noteHeld(gpid, gcid, terrainId, now);
}

void SceneCopies::noteHandedOn(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now) {
    noteGivenUpHeld(gpid, gcid, terrainId, now);
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    if (it != m_copies.end()) it->second.handedOn = true;
}

void SceneCopies::noteLoaded(uint64_t gpid) {
    // A copy lost while its scene server was away is kept: that server, back, names the old state still.
    for (auto it = firstOf(gpid); it != m_copies.end() && it->first.gpid == gpid;)
        it = it->second.state == Copy::GIVEN_UP && !it->second.lostWhileAway ? m_copies.erase(it) : std::next(it);
}

void SceneCopies::noteLostWhileAway(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now) {
    Copy& copy = m_copies.emplace(CopyKey{gpid, terrainId, gcid}, Copy{Copy::GIVEN_UP, now}).first->second;
    copy.state = Copy::GIVEN_UP;
    copy.countedLost = true;
    copy.lostWhileAway = true;
}

void SceneCopies::noteEntrySent(uint64_t gpid, uint64_t gcid, uint16_t terrainId) {
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    if (it != m_copies.end() && it->second.lostWhileAway) m_copies.erase(it);
}
bool SceneCopies::noteSaved(uint64_t gpid, uint64_t gcid, uint16_t terrainId) {
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    if (it == m_copies.end()) return false;
    const bool wasCountedLost = it->second.countedLost;
    m_copies.erase(it);
    return wasCountedLost;
}

void SceneCopies::noteCountedLost(uint64_t gpid, uint64_t gcid, uint16_t terrainId) {
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    if (it != m_copies.end()) it->second.countedLost = true;
}

bool SceneCopies::awaitsSave(uint64_t gpid, uint64_t gcid, uint16_t terrainId) const {
    auto it = m_copies.find(CopyKey{gpid, terrainId, gcid});
    return it != m_copies.end() && it->second.state == Copy::SAVING && !it->second.countedLost;
}

void SceneCopies::noteSavedAtStop(uint64_t gcid, uint16_t terrainId) {
    m_savedAtStop.insert({gcid, terrainId});
}

bool SceneCopies::savedAtStop(uint64_t gcid, uint16_t terrainId) const {
    return m_savedAtStop.count({gcid, terrainId}) != 0;
}

// How long a named copy holds its account's logins at most: keystone's bound on waiting for a state.
static time_t copyKeepSeconds() {
    return sKeystoneCrossData->getStateKeepSeconds();
}

SceneCopies::Copies::iterator SceneCopies::dropExpired(Copies::iterator it, time_t now) {
    const time_t keep = copyKeepSeconds();
    if (it->second.state != Copy::SAVING || now - it->second.since < keep) return std::next(it);
    it->second.state = Copy::GIVEN_UP;
    if (it->second.countedLost) return std::next(it);
    // The login loads the row: should that save still come, vault refuses it as superseded.
    SL_ERRO("state lost: scene server " << it->first.terrainId << " did not confirm the save of its copy within "
                                        << keep << " s, the copy is given up, gpid=" << it->first.gpid);
    ++m_statesLost;
    return std::next(it);
}

SceneCopies::Copies::iterator SceneCopies::orphanLost(Copies::iterator it) {
    if (it->second.countedLost) return m_copies.erase(it);
    ++m_statesLost;
    SL_ERRO("state lost: the copy scene server " << it->first.terrainId << " was saving went with its last process, "
                                                 << "which did not say it stopped in order, gpid=" << it->first.gpid);
    return m_copies.erase(it);
}

void SceneCopies::noteAnyReport(uint16_t terrainId) {
    m_awaitReport.erase(terrainId);
    m_settled.insert(terrainId);
    // That report named the old states it still held (not taken again); what it names later is new.
    for (auto it = m_copies.begin(); it != m_copies.end();)
        it = it->first.terrainId == terrainId && it->second.lostWhileAway ? m_copies.erase(it) : std::next(it);
}

void SceneCopies::noteLastEnd(uint16_t terrainId, LastEnd end) {
    size_t saved = 0;
    for (auto it = m_copies.begin(); it != m_copies.end();) {
        if (it->first.terrainId != terrainId || it->second.state != Copy::ORPHANED) {
            ++it;
        } else if (end == ENDED_IN_ORDER) {
            ++saved;
            it = m_copies.erase(it);
        } else {
            it = orphanLost(it);
        }
    }
    if (saved != 0)
        SL_INFO("scene server " << terrainId << " stopped in order: " << saved
                                << " copies it was saving were saved by its stop");
}

void SceneCopies::noteReported(uint16_t terrainId, uint64_t link, time_t now) {
    m_settled.insert(terrainId);
    auto asks = m_asks.find(terrainId);
    if (asks != m_asks.end() && asks->second.link == link) {
        if (asks->second.unasked > 0)
            --asks->second.unasked;
        else
            ++asks->second.reported;
    }
    // Copies past the keep hold nothing any more (a scene server that never confirmed them).
    for (auto it = m_copies.begin(); it != m_copies.end();) it = dropExpired(it, now);
}

void SceneCopies::giveUpExpired(uint64_t gpid, time_t now) {
    for (auto it = firstOf(gpid); it != m_copies.end() && it->first.gpid == gpid;) {
        // An orphan whose scene server did not report within the report wait: no one will say it was saved.
        if (it->second.state == Copy::ORPHANED && !awaitsReport(it->first.terrainId, now))
            it = orphanLost(it);
        else
            it = dropExpired(it, now);
    }
}

void SceneCopies::noteRestarted(uint16_t terrainId, const std::vector<uint64_t>& gpids, time_t now) {
    AwaitReport& await = m_awaitReport[terrainId];
    await.since = now;
    // Met before, its players are this run's and known here; else it may have kept anyone's state.
    await.all = m_met.count(terrainId) == 0;
    await.gpids.clear();
    await.gpids.insert(gpids.begin(), gpids.end());
    // What it held before went with the last process: given up ones are behind any new report, and the others
    // wait for the first report, which says whether that process saved or kept them. An orphan of a process
    // before it that never reported cannot be told apart any more.
    size_t orphaned = 0, handedOn = 0;
    for (auto it = m_copies.begin(); it != m_copies.end();) {
        if (it->first.terrainId != terrainId) {
            ++it;
        } else if (it->second.state == Copy::GIVEN_UP && !it->second.lostWhileAway) {
            it = m_copies.erase(it);
        } else if (it->second.lostWhileAway) {
            // Its first report may name that state still (kept by its last stop): lost once already.
            ++it;
        } else if (it->second.state == Copy::ORPHANED) {
            it = orphanLost(it);
        } else if (it->second.handedOn) {
            // keystone still has it and hands it to the new process: whether the last one got it or not, its
            // end says nothing of it (a stop report that named it saved ended it already).
            ++handedOn;
            ++it;
        } else {
            ++orphaned;
            it->second.state = Copy::ORPHANED;
            ++it;
        }
    }
    if (orphaned != 0)
        SL_WARN("scene server " << terrainId << " started anew: " << orphaned << " copies it was saving went with "
                                << "its last process; its first report says whether its stop saved or kept them");
    if (handedOn != 0)
        SL_INFO("scene server " << terrainId << " started anew: " << handedOn
                                << " states handed to it to be saved "
                                << "go to it again; their logins wait for its answers");
}

bool SceneCopies::holdsLogin(uint64_t gpid, time_t now) const {
    if (now < m_holdAllUntil) return true;
    for (const auto& await : m_awaitReport)
        if (now - await.second.since < m_wait && (await.second.all || await.second.gpids.count(gpid) != 0))
            return true;
    const time_t keep = copyKeepSeconds();
    for (auto it = firstOf(gpid); it != m_copies.end() && it->first.gpid == gpid; ++it) {
        const Copy& copy = it->second;
        if (copy.state == Copy::SAVING && now - copy.since < keep) return true;
        if (copy.state == Copy::ORPHANED && awaitsReport(it->first.terrainId, now)) return true;
    }
    return false;
}

bool SceneCopies::awaitsReport(uint16_t terrainId, time_t now) const {
    auto await = m_awaitReport.find(terrainId);
    return await != m_awaitReport.end() && now - await->second.since < m_wait;
}

void SceneCopies::noteCopySent(uint16_t terrainId) {
    if (m_stopAt == 0) return;
    auto asks = m_asks.find(terrainId);
    if (asks != m_asks.end()) asks->second.due = asks->second.copied = true;
}

void SceneCopies::stopStep(time_t now) {
    if (m_stopAt == 0) {
        m_stopAt = now;
        SL_APP("stopping in order: no login or move is taken from now on");
        // A state kept here for a target that is away would be lost with this process: it goes back to the
        // space it left now, and is saved there with the rest.
        sTerrainPacketHandle->returnWaitingEntries(now, true);
    }
    unsigned asked = 0;
    for (const auto& entry : sTerrainPacketHandle->getTerrainSocketMgr()->getMapId2TerrainHashMap()) {
        TerrainSocket* s = entry.second;
        if (s == nullptr || !s->isLoginIn()) continue;
        auto found = m_asks.find(s->getTerrainId());
        if (found == m_asks.end() || found->second.link != s->getRegistration() || !found->second.due) continue;
        found->second.due = false;
        ++found->second.asked;
        ++asked;
        sTerrainPacketHandle->pushOutputPacket(s, new Packet(0, B2M_SAVE_ALL, 0));
    }
    if (asked != 0) SL_APP("stopping: " << asked << " scene servers asked to save their players");
}

bool SceneCopies::linkGone(uint16_t terrainId, time_t now) const {
    TerrainSocket* s = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
    if (s != nullptr && s->isLoginIn()) return false;
    // A link that only dropped registers again within a second or two; one away longer belongs to a process
    // that ended (its next process names what it kept) or is cut off (it reports to the next keystone).
    const time_t since = sSceneAway.goneSince(terrainId);
    return since == 0 || now - since >= SceneAway::GONE_GRACE_SECONDS;
}

std::string SceneCopies::stopWaitsFor(time_t now, bool withGone) const {
    TerrainSocketMgr* mgr = sTerrainPacketHandle->getTerrainSocketMgr();
    // Scene servers that hold, or may hold, a state of this keystone's players: those of the players' spaces
    // and targets (one away cannot be asked until it registers again), and each that got an entry during the
    // stop. The others are asked too, but hold nothing of this run to wait for.
    std::set<uint16_t> ids;
    unsigned kept = 0;
    for (const auto& entry : m_asks)
        if (entry.second.copied) ids.insert(entry.first);
    for (const auto& entry : sObjectMgr->GetAllPlayers()) {
        const Player* p = entry.second;
        // A state that scene server's stop saved or kept is on it no more.
        if (p->getSpace() != nullptr && !savedAtStop(p->getCharacterId(), p->getSpace()->m_terrainId))
            ids.insert(p->getSpace()->m_terrainId);
        if (p->isTeleporting()) ids.insert(static_cast<uint16_t>(p->getEnterTerrainIdx()));
        if (p->statePlace() == Player::STATE_KEPT) ++kept;
    }
    // Without withGone, what only a scene server whose link is gone can answer is left out: the stop does not
    // wait for it, but its marker stays.
    auto skipped = [&](uint16_t id) { return !withGone && linkGone(id, now); };
    std::ostringstream why;
    for (uint16_t id : ids) {
        if (skipped(id)) continue;
        TerrainSocket* s = mgr->getTerrainByTerrainId(id);
        auto asks = m_asks.find(id);
        if (s == nullptr || !s->isLoginIn())
            why << " scene server " << id << " is away;";
        else if (asks == m_asks.end() || asks->second.link != s->getRegistration() || asks->second.due ||
                 asks->second.reported < asks->second.asked)
            why << " scene server " << id << " has not reported;";
    }
    // One started anew that has not sent its first report may hold a kept-states file no one named: its report
    // (to the stop's request, when it is linked) names them, and the stop then waits for their saves.
    for (const auto& await : m_awaitReport)
        if (ids.count(await.first) == 0 && !skipped(await.first))
            why << " scene server " << await.first << " started anew has not named the states it kept;";
    if (kept != 0) why << ' ' << kept << " hand-overs are kept here;";
    size_t saving = 0;
    // A state handed on lives here too until its scene server answers: that one is waited for still, as a
    // hand-over kept here, since this process takes it along when it ends.
    for (const auto& copy : m_copies)
        if (copy.second.state == Copy::SAVING && (copy.second.handedOn || !skipped(copy.first.terrainId)))
            ++saving;
    if (saving != 0) why << ' ' << saving << " copies are not confirmed saved;";
    return why.str() + lastRunWaitsFor(now, nullptr);
}

std::string SceneCopies::lastRunWaitsFor(time_t now, std::set<uint16_t>* absent) const {
    // Within this start's report wait a scene server of the last run may still register and name its copies:
    // the stop waits for it until then at most. One that did not may still hold them (its link cut, or a
    // kept-states file of a stop not started again): the marker keeps naming it, so every later start holds its
    // logins for it, until it reports or an operator who knows it holds nothing removes the marker.
    const bool inWait = now < m_holdAllUntil;
    std::ostringstream why;
    if (m_inheritedUnknown && inWait) why << " the last run's marker named no scene servers;";
    for (uint16_t id : m_inherited) {
        if (m_settled.count(id) != 0) continue;
        if (m_met.count(id) != 0)
            why << " scene server " << id << " of the last run has not reported;";
        else if (inWait)
            why << " scene server " << id << " of the last run has not registered;";
        else if (absent != nullptr)
            absent->insert(id);
    }
    return why.str();
}

bool SceneCopies::savesPending(time_t now) {
    if (m_stopAt == 0 || now - m_stopAt >= m_stopWait) return false;
    return !stopWaitsFor(now, false).empty();
}

void SceneCopies::nameNotWaitedFor(time_t now) const {
    std::map<uint16_t, unsigned> players;
    for (const auto& entry : sObjectMgr->GetAllPlayers()) {
        const Player* p = entry.second;
        if (p->getSpace() == nullptr) continue;
        const uint16_t id = p->getSpace()->m_terrainId;
        if (savedAtStop(p->getCharacterId(), id) || !linkGone(id, now)) continue;
        ++players[id];
        SL_LIMITED("state not waited for at the stop", SL_WARN,
                   "the stop does not wait for the state of a player on scene server "
                       << id << ", whose link is gone, " << p->ids());
    }
    for (const auto& entry : players) {
        const time_t since = sSceneAway.goneSince(entry.first);
        SL_WARN("the stop does not wait for scene server "
                << entry.first << ", whose link is gone"
                << (since != 0 ? " " + std::to_string(now - since) + " s" : "") << ": " << entry.second
                << " characters on it lost what they did since their last save if its process "
                << "ended (its log says so when it starts again); one only cut off saves them for the next "
                   "keystone");
    }
}

bool SceneCopies::finish(time_t now) {
    // A hand-over kept for a move whose target and space left both stayed away: nowhere to save it.
    for (const auto& entry : sObjectMgr->GetAllPlayers()) {
        const Player* p = entry.second;
        if (p->statePlace() != Player::STATE_KEPT) continue;
        ++m_statesLost;
        SL_ERRO("state lost at the stop: the hand-over of the move to terrain " << p->getEnterTerrainIdx()
                                                                               << " reached no scene server, "
                                                                               << p->ids());
    }
    if (m_stopAt != 0) nameNotWaitedFor(now);
    if (m_path.empty()) return m_statesLost == 0;
    const std::string why =
        m_stopAt == 0 ? std::string(" the stop did not begin in order;") : stopWaitsFor(now, true);
    if (!why.empty()) {
        retryMarker();
        SL_WARN("stopping before every copy was saved:" << why << " " << m_path
                                                         << " stays, so the next start waits for their report");
        return false;
    }
    std::set<uint16_t> absent;
    lastRunWaitsFor(now, &absent);
    if (!absent.empty()) {
        // This run's copies are saved: the marker now names only those scene servers, so that one of this
        // run that does not come back holds no later start.
        std::ostringstream list;
        const char* sep = "";
        for (uint16_t id : absent) {
            list << sep << "scene server " << id;
            sep = ", ";
        }
        const bool narrowed = writeMarker(absent);
        SL_WARN("stopping before every copy was saved: "
                << list.str() << " of an earlier run did not register within the report wait ("
                << m_wait << " s, Keystone.SceneReportWaitSeconds) and may still hold copies; " << m_path
                << (narrowed ? " stays naming only them" : " stays")
                << ", so the next start waits for their report; remove it by hand only once no process of "
                << "them runs and no terrain-<id>.kept of theirs is left");
        return false;
    }
    if (m_inheritedUnknown)
        SL_WARN("marker file " << m_path << " removed, though the last run's marker named no scene servers (an "
                               << "older build's): those that did not register within the report wait ("
                               << m_wait << " s, Keystone.SceneReportWaitSeconds) are not waited for");
    if (remove(m_path.c_str()) != 0) SL_ERRO("marker file " << m_path << " could not be removed");
    if (!m_legacy.empty() && remove(m_legacy.c_str()) != 0)
        SL_ERRO("marker file " << m_legacy << " could not be removed");
    // Nothing is left to wait for, but what was lost is no clean stop.
    if (m_statesLost != 0) {
        SL_ERRO("stopping after " << m_statesLost << " states were lost in this run (each an ERROR line "
                                  << "\"state lost\"): their characters load the rows of their last saves");
        return false;
    }
    return true;
}
