// The player-session handlers of TerrainPacketHandle: moves between spaces, entry confirmation, character
// login and reconnect results, the two logout steps and space removal.
#include <iterator>
#include <vector>

#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {

uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

// Room for the fixed fields of a login or entry.
const size_t SMALL_BODY = 64;

}  // namespace

bool TerrainPacketHandle::runsPlayer(uint16_t id, const Player* player) {
    if (player->getSpace() != nullptr && player->getSpace()->m_terrainId == id) return true;
    if (player->getEnterSpaceId() == 0) return false;
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    return target != nullptr && target->m_terrainId == id;
}

bool TerrainPacketHandle::drivesPlayer(TerrainSocket* s, Player* player, uint16_t opcode) {
    const uint16_t id = s->getTerrainId();
    if (runsPlayer(id, player)) return true;
    // A scene server's messages for players it does not run, as many as it sends: limited, like the lines of
    // the answers below for players keystone no longer has.
    SL_LIMITED("scene server does not run the player", SL_ERRO,
               "terrain " << id << " runs neither the current nor the target space of the player, opcode="
                          << opcode << ", " << player->ids() << ", dropped");
    return false;
}

bool TerrainPacketHandle::droppedAsStale(TerrainSocket* s, uint64_t gcid, uint16_t opcode, bool endsEntry) {
    auto it = m_staleEntries.find(gcid);
    if (it == m_staleEntries.end() || it->second.terrainId != s->getTerrainId()) return false;
    if (it->second.link != s->getRegistration()) {
        // The link they were sent on is gone, and their answers with it.
        m_staleEntries.erase(it);
        return false;
    }
    if (endsEntry) {
        it->second.carries.pop_front();
        if (it->second.carries.empty()) m_staleEntries.erase(it);
    }
    SL_LIMITED("late answer to an entry given up", SL_WARN,
               "terrain " << s->getTerrainId() << " answers an entry given up earlier, opcode=" << opcode
                          << ", dropped, gcid=" << gcid);
    return true;
}

void TerrainPacketHandle::sendLogout(TerrainSocket* s, uint64_t gcid, uint32_t packetId, bool softLeave,
                                     bool givenUp, bool playsOn) {
    Packet* p = new Packet(packetId, B2M_LOGOUT, 3);
    p->setUid(gcid);
    p->writeBool(softLeave);
    if (givenUp) p->writeBool(true);
    if (givenUp && playsOn) p->writeBool(true);
    pushOutputPacket(s, p);
}

void TerrainPacketHandle::tellHandOverTaken(TerrainSocket* s, uint64_t gcid, uint32_t packetId) {
    Packet* p = new Packet(packetId, B2M_LOGOUT, 4);
    p->setUid(gcid);
    p->writeBool(false);
    p->writeBool(true);
    p->writeBool(true);
    p->writeBool(true);
    pushOutputPacket(s, p);
}

Packet* TerrainPacketHandle::characterLoginPacket(uint64_t gcid, uint64_t gpid, const std::string& nick, bool isLogin,
                                                  const Packet* data, uint32_t packetId, bool again) {
    Packet* login = new Packet(packetId, B2M_CHARACTER_LOGIN, SMALL_BODY + nick.size() + data->dataSize());
    login->writeUInt64(gcid);
    login->writeUInt64(gpid);
    login->writeString(nick.c_str());
    login->writeBool(isLogin);
    if (!login->appendPacketData(data) && again) login->writeInt(0);
    if (again) login->writeBool(true);
    return login;
}

Packet* TerrainPacketHandle::enterMapPacket(uint64_t gcid, uint32_t spaceId, uint32_t mapId, uint32_t lineId,
                                            bool isLogin, uint32_t packetId, bool back) {
    Packet* enter = new Packet(packetId, B2M_ENTER_MAP, SMALL_BODY);
    enter->setUid(gcid);
    enter->writeUInt(spaceId);
    enter->writeUInt(mapId);
    enter->writeUInt(lineId);
    enter->writeBool(isLogin);
    if (back) enter->writeBool(true);
    return enter;
}

void TerrainPacketHandle::tellGivenUp(uint16_t terrainId, Player* player, bool playsOn) {
    GivenUp entry;
    entry.since = time(nullptr);
    entry.playsOn = playsOn;
    entry.account = player->getPlayerId();
    if (player->statePlace() == Player::STATE_KEPT && player->getEnterTerrainIdx() == terrainId) {
        entry.handOver.reset(player->getHandOver()->clonePacket(), [](Packet* p) { p->decRef(); });
        entry.gpid = player->getPlayerId();
        entry.nick = player->getNickName();
        entry.spaceId = player->getEnterSpaceId();
        entry.mapId = player->getEnterSceneId();
        Space* target = sSpaceMgr->GetSpace(entry.spaceId);
        entry.lineId = target != nullptr ? target->m_lineId : 0;
        entry.entryLink = player->getEntryLink();
        entry.back = player->isMovingBack();
    }
    const uint64_t gcid = player->getCharacterId();
    TerrainSocket* s = getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
    if (s != nullptr) {
        // Its entry went out on this link and is still to be answered there.
        if (player->isTeleporting() && player->getEnterTerrainIdx() == terrainId &&
            player->getEntryLink() == s->getRegistration())
            countStaleEntry(s, gcid, entry.handOver ? entry.gpid : 0);
        deliverGivenUp(s, gcid, entry);
        // A state stays until that scene server answers it: its link may drop before the delivery goes out.
        if (entry.savesState()) noteGivenUp(terrainId, gcid, entry);
        return;
    }
    // Once per player given up while its scene server is away (every player of one that stopped): limited.
    SL_LIMITED("given up while its scene server is away", SL_WARN,
               "terrain " << terrainId << " is disconnect, it learns that cid=" << low(gcid)
                          << " was given up when it registers again"
                          << (entry.handOver ? ", with its state" : ""));
    noteGivenUp(terrainId, gcid, entry);
}

void TerrainPacketHandle::noteGivenUp(uint16_t terrainId, uint64_t gcid, const GivenUp& entry) {
    m_givenUp[terrainId][gcid] = entry;
    m_givenUpOrder.emplace_back(terrainId, std::make_pair(gcid, entry.since));
}

void TerrainPacketHandle::givenUpAnswered(uint16_t terrainId, uint64_t gcid, uint64_t gpid) {
    auto terrain = m_givenUp.find(terrainId);
    if (terrain == m_givenUp.end()) return;
    auto entry = terrain->second.find(gcid);
    if (entry == terrain->second.end() || !entry->second.savesState() || entry->second.gpid != gpid) return;
    terrain->second.erase(entry);
    if (terrain->second.empty()) m_givenUp.erase(terrain);
}

void TerrainPacketHandle::noteSavedLate(uint16_t terrainId, uint64_t gpid, bool wasCountedLost) {
    if (!wasCountedLost) return;
    SL_WARN(
        "terrain " << terrainId << " answered the save of gpid=" << gpid
                   << " after its session was given up as lost: applied, unless vault found it superseded");
}

void TerrainPacketHandle::countStaleEntry(TerrainSocket* s, uint64_t gcid, uint64_t statesOf) {
    StaleEntries& stale = m_staleEntries[gcid];
    if (stale.terrainId != s->getTerrainId() || stale.link != s->getRegistration()) {
        stale.terrainId = s->getTerrainId();
        stale.link = s->getRegistration();
        stale.carries.clear();
    }
    stale.carries.push_back(statesOf);
}

void TerrainPacketHandle::staleStateRefused(TerrainSocket* s, uint64_t gcid) {
    auto it = m_staleEntries.find(gcid);
    // Answers end the entries in the order they went: only a refusal of one that carries a state loses it.
    if (it == m_staleEntries.end() || it->second.terrainId != s->getTerrainId() ||
        it->second.link != s->getRegistration() || it->second.carries.front() == 0)
        return;
    const uint64_t gpid = it->second.carries.front();
    // A refused login drops any copy of the character there before it is tried: nothing there will be saved,
    // and waiting the state keep for that save would only keep the account out. A state no copy waits for
    // any more was named and counted lost already: its session was given up as lost, or its copy past the
    // keep.
    if (sSceneCopies.awaitsSave(gpid, gcid, s->getTerrainId())) {
        SL_ERRO("state lost: terrain " << s->getTerrainId() << " refused the state of given-up cid=" << low(gcid)
                                       << " sent to be saved there, the account's logins load its row, pid="
                                       << low(gpid));
        sSceneCopies.noteStateLost();
    }
    sSceneCopies.noteSaved(gpid, gcid, s->getTerrainId());
    givenUpAnswered(s->getTerrainId(), gcid, gpid);
}

void TerrainPacketHandle::deliverGivenUp(TerrainSocket* s, uint64_t gcid, GivenUp& entry) {
    // An entry that went out on this very link is there (links keep their order); otherwise the state
    // travels once more, marked so: a copy that did arrive earlier keeps its place and is saved once.
    if (entry.handOver && entry.entryLink != s->getRegistration()) {
        SL_WARN("terrain " << s->getTerrainId() << " gets the state of given-up cid=" << low(gcid)
                           << " to save it, space_id=" << entry.spaceId);
        pushOutputPacket(s, characterLoginPacket(gcid, entry.gpid, entry.nick, false, entry.handOver.get(), 0, true));
        pushOutputPacket(
            s, enterMapPacket(gcid, entry.spaceId, entry.mapId, entry.lineId, false, 0, entry.back));
        // Answered there like any entry: not by the character's next entry, matched by gcid alone.
        countStaleEntry(s, gcid, entry.gpid);
        sSceneCopies.noteCopySent(s->getTerrainId());
        // On this link now: a later link of that scene server gets it again, marked so.
        entry.entryLink = s->getRegistration();
    }
    // Whatever copy of it that scene server holds (its entry's, or a session's it ran while silent or cut
    // off) speaks for no player until it handled this logout.
    sendGivenUpLogout(s, gcid, entry.account, entry.playsOn);
}

void TerrainPacketHandle::sendGivenUp(uint16_t terrainId, TerrainSocket* s, bool first) {
    auto it = m_givenUp.find(terrainId);
    if (it == m_givenUp.end()) return;
    size_t told = 0;
    // Sent before anything else can reach that scene server, so no later entry of the character there is
    // mistaken for the stale copy. A freshly started one holds no copy: only state still to be saved goes.
    for (auto& entry : it->second) {
        if (first && !entry.second.handOver) continue;
        deliverGivenUp(s, entry.first, entry.second);
        ++told;
    }
    SL_WARN("terrain " << terrainId << " registered again, told it of " << told << " players given up meanwhile");
    // A state stays until that scene server answers it (givenUpAnswered): this link may drop first too.
    for (auto entry = it->second.begin(); entry != it->second.end();)
        entry = entry->second.savesState() ? std::next(entry) : it->second.erase(entry);
    if (it->second.empty()) m_givenUp.erase(it);
}

void TerrainPacketHandle::pruneGivenUp(time_t now) {
    const time_t keep = sKeystoneCrossData->getGivenUpKeepSeconds();
    size_t forgotten = 0;
    while (!m_givenUpOrder.empty() && now - m_givenUpOrder.front().second.second >= keep) {
        const auto& front = m_givenUpOrder.front();
        auto terrain = m_givenUp.find(front.first);
        if (terrain != m_givenUp.end()) {
            auto entry = terrain->second.find(front.second.first);
            // Noted again later: that note has its own place further on. A copy of a character that plays on
            // elsewhere, forgotten, is saved when that scene server shuts down; its save is older than what
            // the player saved since, and vault refuses it by its save order.
            if (entry != terrain->second.end() && entry->second.since == front.second.second) {
                terrain->second.erase(entry);
                ++forgotten;
                if (terrain->second.empty()) m_givenUp.erase(terrain);
            }
        }
        m_givenUpOrder.pop_front();
    }
    if (forgotten != 0)
        SL_WARN("forgot " << forgotten << " players given up while their terrain was away for " << keep
                          << " s; a copy still there is replaced when the character logs in there again");
    // Entries given up on a link that is gone: their answers are gone with it.
    for (auto it = m_staleEntries.begin(); it != m_staleEntries.end();) {
        TerrainSocket* s = getTerrainSocketMgr()->getTerrainByTerrainId(it->second.terrainId);
        if (s == nullptr || s->getRegistration() != it->second.link)
            it = m_staleEntries.erase(it);
        else
            ++it;
    }
}

void TerrainPacketHandle::sendMovesAgain(TerrainSocket* s) {
    const uint16_t terrainId = s->getTerrainId();
    const uint64_t link = s->getRegistration();
    std::vector<uint64_t> leaves, entries;
    for (auto& entry : sObjectMgr->GetAllPlayers()) {
        Player* p = entry.second;
        if (!p->isTeleporting()) continue;
        Space* current = p->getSpace();
        if (p->getLeaveLink() != 0 && p->getLeaveLink() != link && current != nullptr &&
            current->m_terrainId == terrainId)
            leaves.push_back(entry.first);
        else if (p->statePlace() == Player::STATE_ON_SCENE && current == nullptr && p->getEntryLink() != 0 &&
                 p->getEntryLink() != link && p->getEnterTerrainIdx() == terrainId)
            entries.push_back(entry.first);
    }
    // Sent on an earlier link, they may or may not have arrived; their answers, kept by that process while
    // its link was down, come before those of these. A leave or entry that comes twice is answered twice
    // there, and the second answer is dropped here.
    for (uint64_t gpid : leaves) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr) continue;
        SL_INFO("terrain " << terrainId << " is back, the leave of a move goes out again, " << p->ids());
        sendLeave(s, p, 0);
    }
    for (uint64_t gpid : entries) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr) continue;
        SL_INFO("terrain " << terrainId << " is back, the entry of a move within it goes out again, "
                           << p->ids());
        if (!p->_EnterMap(true, false, nullptr, 0)) continue;
        watchEntry(p, time(nullptr));
    }
}

void TerrainPacketHandle::resumeEntries(uint16_t terrainId, bool first) {
    std::vector<uint64_t> waiting;
    for (auto& entry : sObjectMgr->GetAllPlayers()) {
        Player* p = entry.second;
        // A move whose state keystone keeps for this scene server.
        if (p->statePlace() != Player::STATE_KEPT || p->getEnterTerrainIdx() != terrainId) continue;
        waiting.push_back(entry.first);
    }
    for (uint64_t gpid : waiting) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr) continue;
        // An entry that went out on a link that dropped may or may not have arrived: it goes again, marked so
        // for the process that may hold the copy it made (a fresh process holds none).
        const bool again = p->getEntryLink() != 0 && !first;
        SL_INFO("terrain " << terrainId << " is back, the entry that waited for it goes out"
                           << (again ? " again" : "") << ", " << p->ids());
        sendKeptEntry(p, again);
    }
}

void TerrainPacketHandle::sendKeptEntry(Player* p, bool again) {
    // Copied: _EnterMap drops nothing, but the kept data must stay until the entry is answered.
    Packet* data = p->getHandOver()->clonePacket();
    if (p->_EnterMap(false, false, data, 0, again)) {
        watchEntry(p, time(nullptr));
    } else {
        leaveTarget(p);
        p->dropHandOver();
    }
    data->decRef();
}

void TerrainPacketHandle::watchEntry(Player* player, time_t since) {
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    TerrainSocket* s = target != nullptr ? getTerrainSocketMgr()->getTerrainByTerrainId(target->m_terrainId) : nullptr;
    EntryWait& wait = m_waitingEntries[player->getPlayerId()];
    wait.since = since;
    wait.link = s != nullptr ? s->getRegistration() : 0;
}

void TerrainPacketHandle::returnWaitingEntries(time_t now, bool stopping) {
    if (m_waitingEntries.empty()) return;
    const time_t limit = static_cast<time_t>(sKeystoneCrossData->getPlayerEntryRetries()) * ObjectMgr::POSTPONE_SECONDS;
    std::vector<std::pair<uint64_t, time_t>> due;  // gpid, seconds waited
    for (auto it = m_waitingEntries.begin(); it != m_waitingEntries.end();) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(it->first);
        Space* target = p != nullptr ? sSpaceMgr->GetSpace(p->getEnterSpaceId()) : nullptr;
        // Still on the move.
        if (p == nullptr || !p->isTeleporting() || target == nullptr) {
            it = m_waitingEntries.erase(it);
            continue;
        }
        // The target's link dropped under the entry, or a new one took it: the wait counts from now on.
        TerrainSocket* s = getTerrainSocketMgr()->getTerrainByTerrainId(target->m_terrainId);
        const uint64_t link = s != nullptr ? s->getRegistration() : 0;
        if (link != it->second.link) {
            it->second.link = link;
            it->second.since = now;
        }
        // Whether its client is there or not: a move's state goes back or on from here (Player::statePlace).
        if (now - it->second.since >= limit || (stopping && link == 0 && p->statePlace() == Player::STATE_KEPT))
            due.emplace_back(it->first, now - it->second.since);
        ++it;
    }
    for (const auto& [gpid, waited] : due) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr || !p->isTeleporting()) continue;
        const uint16_t away = static_cast<uint16_t>(p->getEnterTerrainIdx());
        const bool linked = getTerrainSocketMgr()->getTerrainByTerrainId(away) != nullptr;
        const Player::StatePlace place = p->statePlace();
        Space* back = place == Player::STATE_KEPT ? sSpaceMgr->GetSpace(p->getBeforeSpaceId()) : nullptr;
        if (back == nullptr || back->m_isDeleted || back->m_spaceId == p->getEnterSpaceId() ||
            getTerrainSocketMgr()->getTerrainByTerrainId(back->m_terrainId) == nullptr) {
            if (place == Player::STATE_KEPT && !linked) {
                // Nowhere to go back to: the state waits on for its target (logged once a limit).
                SL_LIMITED("entry waits, no way back", SL_ERRO,
                           "terrain " << away << " is still away and the space left (space_id="
                                      << p->getBeforeSpaceId() << ") is gone or away too, the entry waits on, "
                                      << p->ids());
                continue;
            }
            if (place != Player::STATE_IN_ROW) {
                // A move: what the player did since its last save is with the silent target (or kept here for
                // it). Logging it out now would have the client load the older row before that copy is saved,
                // so the move waits for the target as long as it stays linked.
                SL_LIMITED("entry waits on a silent target", SL_ERRO,
                           "terrain " << away << " has not answered the entry within " << waited
                                      << " s and there is no way back, the entry waits on, " << p->ids());
                continue;
            }
            // A first entry: the target holds no more than what was loaded, and saves that once it handles what
            // it was sent. The client is forced out, so it logs in again, and the player is logged out here; one
            // whose client left is the sweep's, given up after its tries.
            if (p->getPlayerStatus() != STATUS_ONLINE) continue;
            SL_WARN("terrain " << away << " did not answer the entry within " << waited
                               << " s and there is no way back, the player is logged out, " << p->ids());
            m_waitingEntries.erase(gpid);
            sendToGateway(B2P_FORCE_LOGOUT, gpid, 0);
            sObjectMgr->giveUpAndRemove(p, waited);
            continue;
        }
        m_waitingEntries.erase(gpid);
        SL_WARN("terrain " << away << (linked ? " did not answer the entry within " : " did not come back within ")
                           << waited << " s, the player goes back to the space it left, space_id="
                           << back->m_spaceId << ", " << p->ids());
        // The entry that went out may have made a copy there: that process drops it, unsaved (the player
        // plays on from the same state here and saves later), right after the entry (links keep their order)
        // and before the target instance that empties goes, or when it registers again. A late answer to that
        // entry is not the player's: its scene server runs neither of the player's spaces now.
        const bool entryWentOut = p->getEntryLink() != 0;
        if (entryWentOut && linked) tellGivenUp(away, p, true);
        leaveTarget(p);
        if (entryWentOut && !linked) tellGivenUp(away, p, true);
        p->setEntryLink(0);
        p->setEnterSpaceId(back->m_spaceId, back->m_mapId, back->m_terrainId);
        p->setMovingBack();
        sSpaceMgr->OnPlayerEnter(p, back);
        sendKeptEntry(p);
    }
}

void TerrainPacketHandle::sendToGateway(uint16_t opcode, uint64_t gpid, uint32_t packetId) {
    Packet* p = new Packet(packetId, opcode, 0);
    p->setUid(gpid);
    sProxyPacketHandle->pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), p);
}

void TerrainPacketHandle::leaveTarget(Player* player) {
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (target != nullptr) sSpaceMgr->OnPlayerLeave(player, target);
    player->setEnterSpaceId(0, 0, 0);
}

void TerrainPacketHandle::handleRequestSpace(TerrainSocket* s, Packet* packet, Player* player) {
    // A client asks for these (a portal), as often as its gateway lets it: the lines are limited.
    static LogLimiter& s_requestLog = *new LogLimiter("space request ignored");
    if (player == nullptr) {
        SL_LIMITED_BY(s_requestLog, SL_ERRO,
                      "player has logout, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                                << ", this request is ignored");
        return;
    }
    if (player->isTeleporting() || player->getSpace() == nullptr) {
        SL_LIMITED_BY(s_requestLog, SL_ERRO,
                      "player isTeleporting, aid=" << player->getAid()
                                                   << ", cid=" << low(player->getCharacterId())
                                                   << ", this request is ignored");
        return;
    }
    if (player->getPlayerStatus() > STATUS_DISCONNECT_ING) {
        SL_LIMITED_BY(s_requestLog, SL_ERRO,
                      "player status(" << player->getPlayerStatus() << ") > STATUS_DISCONNECT_ING, aid="
                                       << player->getAid() << ", cid=" << low(player->getCharacterId())
                                       << ", this request is ignored");
        return;
    }
    if (!drivesPlayer(s, player, M2B_REQUEST_SPACE)) return;
    if (sKeystoneCrossData->isExit()) {
        // keystone stops in order: a move now would make a copy the stop may no longer wait for. Its client is
        // told to log in again (2002: code 6), which reaches the next keystone.
        SL_LIMITED_BY(s_requestLog, SL_INFO,
                      "move refused: keystone is stopping, " << player->ids() << ", packid=" << packet->getPacketId());
        if (player->getPlayerStatus() == STATUS_ONLINE) sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), 0);
        return;
    }
    const uint32_t spaceId = sKeystoneCrossData->getLuaEngine()->call_getInstanceSpaceId(player, packet);
    if (spaceId == 0) {
        SL_LIMITED_BY(s_requestLog, SL_ERRO,
                      "call_getInstanceSpaceId return 0, aid=" << player->getAid() << ", cid="
                                                               << low(player->getCharacterId()) << ", ");
        return;
    }
    // The script may have logged the player out.
    player = sObjectMgr->GetPlayerByCharacterId(packet->getUid());
    Space* target = sSpaceMgr->GetSpace(spaceId);
    if (target == nullptr || player == nullptr || player->getSpace() == nullptr || player->isTeleporting()) {
        SL_LIMITED_BY(s_requestLog, SL_ERRO,
                      "call_getInstanceSpaceId return " << spaceId
                                                        << ", this space not exists, aid=" << packet->getAid()
                                                        << ", cid=" << packet->getCid() << ", ");
        return;
    }
    Space* current = player->getSpace();
    SL_INFO("start teleport, to space_id=" << spaceId << ", scene_id=" << target->m_mapId << ", line_id="
                                           << target->m_lineId << ", map " << target->m_terrainId << ", from map "
                                           << current->m_terrainId << ", scene_id=" << current->m_mapId << ", "
                                           << player->ids() << ", packid=" << packet->getPacketId());
    player->setEnterSpaceId(spaceId, target->m_mapId, target->m_terrainId);
    sSpaceMgr->OnPlayerEnter(player, target);
    sendLeave(s, player, packet->getPacketId());
}

void TerrainPacketHandle::sendLeave(TerrainSocket* s, Player* player, uint32_t packetId) {
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    Packet* rsp = new Packet(packetId, B2M_MAP_LEAVE, 1);
    rsp->setUid(player->getCharacterId());
    rsp->writeBool(target != nullptr && target->m_terrainId == s->getTerrainId());
    pushOutputPacket(s, rsp);
    player->setLeaveLink(s->getRegistration());
}

void TerrainPacketHandle::handleAfterLeaveMap(TerrainSocket* s, Packet* packet, Player* player) {
    // A body too short for its fields is no answer: dropped (the reader logs it), nothing changes.
    BodyReader in(packet, BodyReader::LOGGED, "M2B_AFTER_LEAVE_MAP");
    bool ok = false;
    if (!in.read(ok)) return;
    // Hand-over data (I32 n > 0 and more): that scene server keeps the copy until told keystone has its state.
    const bool handOver = ok && in.remaining() > sizeof(int32_t);
    if (player == nullptr) {
        // The player was given up (its scene servers were told, and save what they hold) or has logged out.
        SL_LIMITED("leave answer for no player", SL_ERRO, "bug! player has really logout , send B2M_LOGOUT");
        sendLogout(s, packet->getUid(), packet->getPacketId(), false, true);
        return;
    }
    if (!drivesPlayer(s, player, M2B_AFTER_LEAVE_MAP)) {
        // A hand-over sent again after this one was taken: the player plays on from it elsewhere.
        if (handOver) tellHandOverTaken(s, packet->getUid(), packet->getPacketId());
        return;
    }
    // A hand-over sent again unasked (packet id 0) by a scene server that registered again, for a player whose
    // leave is not waiting for an answer: a second answer.
    const bool unasked = handOver && packet->getPacketId() == 0 && player->getLeaveLink() == 0;
    if (unasked || (player->getSpace() == nullptr && player->isTeleporting() && player->getBeforeSpaceId() != 0)) {
        // The leave went again on a new link (sendMovesAgain) and the first answer came already.
        SL_LIMITED("leave answered again", SL_WARN,
                   "terrain " << s->getTerrainId() << " answers a leave sent again, the first answer came "
                              << "already, " << player->ids() << ", dropped");
        if (handOver) tellHandOverTaken(s, packet->getUid(), packet->getPacketId());
        return;
    }
    player->setLeaveLink(0);
    if (!ok) {
        SL_ERRO("handleAfterLeaveMap terrain leave map errro, end teleport status, " << player->ids());
        leaveTarget(player);  // the place taken in the target when the move began is given back
        return;
    }
    Space* current = player->getSpace();
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (player->getEnterSpaceId() == 0 || target == nullptr || current == nullptr) {
        SL_LIMITED("leave answer without a move", SL_ERRO,
                   "handleAfterLeaveMap aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                              << ", enterSpaceId is 0, return"
                                              << ", pid=" << low(player->getPlayerId()));
        if (player->getEnterSpaceId() != 0) leaveTarget(player);
        if (current != nullptr) sSpaceMgr->OnPlayerLeave(player, current);
        return;
    }
    const bool sameServer = current->m_terrainId == target->m_terrainId;
    SL_INFO("handleAfterLeaveMap aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                       << ", packid=" << packet->getPacketId() << ", is_same_server=" << sameServer
                                       << ", pid=" << low(player->getPlayerId()));
    if (m_pInitData == nullptr) m_pInitData = new Packet(0);
    m_pInitData->clear(false, false);
    Packet* initData = nullptr;
    if (!sameServer) {
        // The announced length is bounded by what the body holds; a body that ends before it carries none.
        int32_t n = 0;
        if (in.trailing(n)) {
            if (n > 0 && static_cast<size_t>(n) <= in.remaining()) {
                m_pInitData->AppendBuf(in.bytes(static_cast<size_t>(n)), static_cast<size_t>(n));
            } else if (n != 0) {
                SL_ERRO("handleAfterLeaveMap hand-over length " << n << " exceeds the body, " << player->ids());
            }
        }
        initData = m_pInitData;
    }
    const uint64_t gcid = player->getCharacterId();
    player->setBeforeSpaceId(current->m_spaceId);
    sKeystoneCrossData->getLuaEngine()->call_afterLeaveMap(player, packet->getPacketId());
    player = sObjectMgr->GetPlayerByCharacterId(gcid);
    if (player == nullptr) return;
    sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    if (!sameServer) {
        // The state left its scene server: kept here until the target has it.
        player->keepHandOver(initData);
        if (player->getHandOver()->dataSize() > 0) tellHandOverTaken(s, gcid, packet->getPacketId());
        player->setEntryLink(0);
        Space* now = sSpaceMgr->GetSpace(player->getEnterSpaceId());
        if (now != nullptr && getTerrainSocketMgr()->getTerrainByTerrainId(now->m_terrainId) == nullptr) {
            SL_WARN("handleAfterLeaveMap terrain " << now->m_terrainId
                                                   << " is disconnect, the entry waits until it registers, "
                                                   << player->ids());
            watchEntry(player, player->getEnterSpaceTime());
            return;
        }
    }
    if (!player->_EnterMap(sameServer, false, initData, packet->getPacketId())) {
        // The entry could not be sent: give back the target's place; the player is without a space now and
        // the sweep takes it out once it disconnects.
        leaveTarget(player);
        player->dropHandOver();
        return;
    }
    // Watched until answered: should the target's link drop first, the entry waits for it as if never sent;
    // a target that stays silent is given up on after the same limit.
    watchEntry(player, time(nullptr));
}

void TerrainPacketHandle::handleAfterEnterMap(TerrainSocket* s, Packet* packet, Player* player) {
    BodyReader in(packet, BodyReader::LOGGED, "M2B_AFTER_ENTER_MAP");
    bool entered = false, isLogin = false;
    if (!(in.read(entered) && in.read(isLogin))) return;
    if (droppedAsStale(s, packet->getUid(), M2B_AFTER_ENTER_MAP, true)) return;
    if (player == nullptr) {
        SL_LIMITED("entry answer for no player", SL_ERRO,
                   "bug! player has really logout , send B2M_LOGOUT" << ",gcid=" << packet->getUid()
                                                                     << ",cid=" << packet->getCid());
        sendLogout(s, packet->getUid(), packet->getPacketId(), false, true);
        return;
    }
    if (!drivesPlayer(s, player, M2B_AFTER_ENTER_MAP)) return;
    if (!player->isTeleporting()) {
        // An entry within one scene server sent again on a new link (sendMovesAgain): the first answer came.
        SL_LIMITED("entry answered again", SL_WARN,
                   "terrain " << s->getTerrainId() << " answers an entry sent again, the first answer came "
                              << "already, " << player->ids() << ", dropped");
        return;
    }
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (target == nullptr) {
        SL_ERRO("handleAfterEnterMap without a target space, " << player->ids());
        return;
    }
    if (player->getSpace() != nullptr && player->getSpace() != target) sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    // The target holds the character now (entered or not: a failed entry logs out through it).
    player->dropHandOver();
    player->setEntryLink(0);
    player->setSpace(target);
    player->setEnterSpaceId(0, 0, 0);
    player->setBeforeSpaceId(0);
    player->setEntryRetries(0);
    if (!entered) {
        SL_ERRO("in terrain " << s->getTerrainId() << ", enter map failed! aid=" << player->getAid() << ", pid="
                              << low(player->getPlayerId()) << ", cid=" << low(player->getCharacterId())
                              << ", force to STATUS_DISCONNECT_ING");
        // A client that left has no connection to close: its key may be a new login's, pending or refused.
        if (player->getPlayerStatus() == STATUS_ONLINE)
            sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
        player->setPlayerStatus(STATUS_DISCONNECT_ING);
        player->setLogoutTime(0);
        return;
    }
    SL_LIMITED("handleAfterEnterMap", SL_INFO,
               "handleAfterEnterMap aid=" << player->getAid() << ", pid=" << low(player->getPlayerId())
                                          << ", cid=" << low(player->getCharacterId())
                                          << ", packid=" << packet->getPacketId());
    const uint64_t gcid = player->getCharacterId();
    sKeystoneCrossData->getLuaEngine()->call_afterEnterMap(player, target->m_spaceId, target->m_mapId,
                                                           target->m_lineId, isLogin, packet->getPacketId());
    player = sObjectMgr->GetPlayerByCharacterId(gcid);
    if (player == nullptr) return;
    if (player->isReconnecting()) player->reConnect(player->getReconnectIp(), packet->getPacketId());
    player->sendCachePackets(s);
}

void TerrainPacketHandle::handleCharacterLoginRsp(TerrainSocket* s, Packet* packet, Player* player) {
    bool created = false;
    BodyReader in(packet, BodyReader::LOGGED, "M2B_CHARACTER_LOGIN_RSP");
    if (!in.read(created)) return;
    // Trailing Bool true: refused because that scene server stops (an older one sends none).
    bool stopping = false;
    if (!created) in.trailing(stopping);
    // A 4018 that refused the character ends its entry; one that created it comes before its 4003.
    if (!created) staleStateRefused(s, packet->getUid());
    if (droppedAsStale(s, packet->getUid(), M2B_CHARACTER_LOGIN_RSP, !created)) return;
    if (player != nullptr && !drivesPlayer(s, player, M2B_CHARACTER_LOGIN_RSP)) return;
    const uint32_t pid = player != nullptr ? low(player->getPlayerId()) : 0;
    if (created) {
        SL_LIMITED("call_initPlayer ok", SL_INFO,
                   "from terrain " << s->getTerrainId() << ", call_initPlayer ok, aid=" << packet->getAid()
                                   << ", pid=" << pid << ", cid=" << packet->getCid()
                                   << ", packid=" << packet->getPacketId());
        if (player == nullptr) {
            SL_ERRO("can not find player, aid=" << packet->getAid() << ", cid=" << packet->getCid());
            return;
        }
        if (player->getPlayerStatus() != STATUS_ONLINE) {
            // Its client left while the login was under way: the gateway has no one to tell.
            SL_INFO("player is not online, no B2P_PLAYER_GAME_LOGIN, " << player->ids());
            return;
        }
        SL_LIMITED(
            "send B2P_PLAYER_GAME_LOGIN", SL_INFO,
            "send B2P_PLAYER_GAME_LOGIN(opcode=" << B2P_PLAYER_GAME_LOGIN << ") to proxy, " << player->ids());
        sendToGateway(B2P_PLAYER_GAME_LOGIN, player->getPlayerId(), packet->getPacketId());
        return;
    }
    // A refusal as that scene server stops is no fault (its client logs in again).
    if (stopping)
        SL_INFO("terrain " << s->getTerrainId() << " refused an entry as it stops, cid=" << packet->getCid());
    else
        SL_ERRO("from terrain " << s->getTerrainId() << ", call_initPlayer fail, aid=" << packet->getAid()
                                << ", pid=" << pid << ", cid=" << packet->getCid() << ", remove player");
    if (player == nullptr) return;
    if (stopping && player->statePlace() == Player::STATE_KEPT && leftSceneServer(s, player) == nullptr) {
        // No other scene server ran the character: handed back there the state would be refused again. The
        // entry waits for that scene server's next process, as for a target away.
        SL_WARN("the entry's state waits until terrain " << s->getTerrainId() << " registers again, "
                                                         << player->ids());
        player->setEntryLink(0);
        watchEntry(player, time(nullptr));
        return;
    }
    if (player->getPlayerStatus() == STATUS_ONLINE)
        sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
    // A first entry carries only what was loaded; a state kept here exists nowhere else.
    if (player->statePlace() == Player::STATE_KEPT) saveRefusedState(s, player);
    leaveTarget(player);
    player->setPlayerStatus(STATUS_LOGOUT_END);
    sObjectMgr->PlayerRemove(player);
}

TerrainSocket* TerrainPacketHandle::leftSceneServer(TerrainSocket* s, Player* player) {
    Space* back = sSpaceMgr->GetSpace(player->getBeforeSpaceId());
    TerrainSocket* left = back != nullptr && !back->m_isDeleted
                              ? getTerrainSocketMgr()->getTerrainByTerrainId(back->m_terrainId)
                              : nullptr;
    return left != s ? left : nullptr;
}

void TerrainPacketHandle::saveRefusedState(TerrainSocket* s, Player* player) {
    GivenUp entry;
    entry.since = time(nullptr);
    entry.handOver.reset(player->getHandOver()->clonePacket(), [](Packet* p) { p->decRef(); });
    entry.gpid = player->getPlayerId();
    entry.account = entry.gpid;
    entry.nick = player->getNickName();
    // The scene server of the space left ran the character last and takes it back; else the one that refused
    // it gets it once more. entryLink stays 0: the refused entry made no copy, so the state goes whole.
    TerrainSocket* saver = s;
    Space* place = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    TerrainSocket* left = leftSceneServer(s, player);
    if (left != nullptr) {
        saver = left;
        place = sSpaceMgr->GetSpace(player->getBeforeSpaceId());
        entry.back = true;
    } else {
        entry.back = player->isMovingBack();
    }
    entry.spaceId = place != nullptr ? place->m_spaceId : player->getEnterSpaceId();
    entry.mapId = place != nullptr ? place->m_mapId : player->getEnterSceneId();
    entry.lineId = place != nullptr ? place->m_lineId : 0;
    SL_WARN("terrain " << s->getTerrainId() << " refused the entry of a state kept here, terrain "
                       << saver->getTerrainId() << " saves it and the account's logins wait for that, "
                       << player->ids());
    // Held like a copy given up: past the state keep unconfirmed, it is counted lost and the row loads. It
    // stays with keystone until that scene server answers it, so no end of its process frees the login.
    sSceneCopies.noteHandedOn(entry.gpid, player->getCharacterId(), saver->getTerrainId(), entry.since);
    deliverGivenUp(saver, player->getCharacterId(), entry);
    noteGivenUp(saver->getTerrainId(), player->getCharacterId(), entry);
}

void TerrainPacketHandle::handleReconnectRsp(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid() << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_RECONNECT_RSP)) return;
    const uint64_t gpid = player->getPlayerId();
    // Its client left again since the resume: the scripts heard of that leave last, and the key's connection,
    // if any, is not this session's.
    if (player->getPlayerStatus() != STATUS_ONLINE) {
        SL_LIMITED("resume answered after the client left", SL_INFO,
                   "terrain " << s->getTerrainId() << " answered a resume whose client has left again, "
                              << player->ids() << ", packid=" << packet->getPacketId());
        return;
    }
    sKeystoneCrossData->getLuaEngine()->call_reconnect(player, packet->getPacketId(), "");
    // The script may have logged the player out.
    player = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (player == nullptr || player->getPlayerStatus() != STATUS_ONLINE) return;
    SL_LIMITED("reconnect from terrain", SL_INFO,
               "reconnect from terrain "
                   << s->getTerrainId() << ", send B2P_PLAYER_GAME_LOGIN(opcode=" << B2P_PLAYER_GAME_LOGIN
                   << ") to proxy, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                   << ", pid=" << low(gpid) << ", packid=" << packet->getPacketId());
    sendToGateway(B2P_PLAYER_GAME_LOGIN, gpid, packet->getPacketId());
}

void TerrainPacketHandle::handleTryLogoutPacket(TerrainSocket* s, Packet* packet, Player* player) {
    bool canDelete = false;
    if (!BodyReader(packet, BodyReader::LOGGED, "M2B_TRYLOGOUT").read(canDelete)) return;
    if (player == nullptr) {
        SL_ERRO("handleTryLogoutPacket :: Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                                                      << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_TRYLOGOUT)) return;
    const PlayerStatus status = player->getPlayerStatus();
    if (status != STATUS_TRY_LOGOUT_ING) {
        SL_ERRO("handleTryLogoutPacket :: player status(" << status << ") is not STATUS_TRY_LOGOUT_ING, "
                                                          << player->ids() << ",");
        // A late answer after the wait fell back to disconnecting still counts; one for a player that came
        // back online or is further on must not restart its logout.
        if (status != STATUS_DISCONNECT_ING) return;
    }
    SL_LIMITED("handleTryLogoutPacket", SL_INFO,
               "handleTryLogoutPacket from terrain:" << s->getTerrainId() << ", canDelete="
                                                     << (canDelete ? 1 : 0) << ", " << player->ids()
                                                     << ", packid=" << packet->getPacketId());
    if (canDelete) {
        SL_LIMITED("start Logout", SL_INFO, "handleTryLogoutPacket start Logout " << player->ids() << ", ");
        sendLogout(s, player->getCharacterId(), packet->getPacketId(), player->isSoftLeave(), false);
        player->setPlayerStatus(STATUS_LOGOUT_ING);
        player->setLogoutTime(time(nullptr));
        return;
    }
    SL_WARN("handleTryLogoutPacket M2B_TRY_LOGOUT_RSP return false, try next check, " << player->ids() << ", ");
    player->setPlayerStatus(STATUS_DISCONNECT_ING);
}

void TerrainPacketHandle::handleLogoutPacket(TerrainSocket* s, Packet* packet, Player* player) {
    bool done = false;
    if (!BodyReader(packet, BodyReader::LOGGED, "M2B_LOGOUT_RSP").read(done)) return;
    if (player == nullptr) {
        SL_ERRO("handleLogoutPacket :: Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                                                   << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_LOGOUT_RSP)) return;
    const PlayerStatus status = player->getPlayerStatus();
    if (status != STATUS_LOGOUT_ING)
        SL_ERRO("handleLogoutPacket :: player status(" << status << ") is not STATUS_LOGOUT_ING, aid="
                                                       << player->getAid() << ", cid=" << low(player->getCharacterId())
                                                       << ",");
    SL_LIMITED("handleLogoutPacket", SL_INFO,
               "handleLogoutPacket from terrain:" << s->getTerrainId() << ", canDelete=" << (done ? 1 : 0)
                                                  << ", " << player->ids()
                                                  << ", packid=" << packet->getPacketId());
    if (done) {
        // The scene server has let the player go: the logout completes whatever the status says (a late
        // answer after the fallback included), so the player is never stranded.
        if (status == STATUS_ONLINE) sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
        const uint64_t gcid = player->getCharacterId();
        if (player->isTeleporting()) leaveTarget(player);
        if (player->getSpace() != nullptr) sSpaceMgr->OnPlayerLeave(player, player->getSpace());
        sKeystoneCrossData->getLuaEngine()->call_logout(player, packet->getPacketId(), player->isSoftLeave());
        player = sObjectMgr->GetPlayerByCharacterId(gcid);
        if (player == nullptr) return;
        player->setPlayerStatus(STATUS_LOGOUT_END);
        sObjectMgr->PlayerRemove(player);
        return;
    }
    if (status != STATUS_LOGOUT_ING) return;
    // "Not done": the scene server's save waits for vault. Asked again each round, so every player leaving
    // meanwhile writes it again: limited.
    SL_LIMITED("logout waits for its save", SL_ERRO,
               "handleLogoutPacket logout fail, do try logout next check, " << player->ids() << ", ");
    player->setPlayerStatus(STATUS_DISCONNECT_ING);
}

void TerrainPacketHandle::handleRemoveSpace(TerrainSocket* s, Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "M2B_REMOVE_SPACE");
    uint32_t spaceId = 0, sceneId = 0;
    uint64_t gcid = 0;
    if (!(in.read(spaceId) && in.read(sceneId) && in.read(gcid))) return;
    SL_DEBUG("RemoveSpace :: aid=" << static_cast<uint32_t>(gcid >> 32) << ", cid=" << low(gcid)
                                   << ", scene_id=" << sceneId << ", space_id=" << spaceId);
    Space* space = sSpaceMgr->GetSpace(spaceId);
    (void)s;
    if (space != nullptr && space->m_playerCount < 1) {
        space->m_isDeleted = true;
        return;
    }
    SL_ERRO("failed to RemoveSpace :: aid=" << static_cast<uint32_t>(gcid >> 32) << ", cid=" << low(gcid)
                                            << ", scene_id=" << sceneId << ", space_id=" << spaceId
                                            << " playerCount=" << (space != nullptr ? space->m_playerCount : 0));
}
