#include "ObjectMgr.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "analyst/CounterStat.h"
#include "net/LoadKeep.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/NickIndex.h"

namespace {

// Size of the nick-key buffer and the limit of its formatting.
const size_t NICK_KEY_BUFFER = 1024;
const size_t NICK_KEY_LIMIT = 1022;

// A login whose player is not created within this time is forgotten (its answer is not coming); keeps the
// table of logins under way bounded.
const time_t PENDING_LOGIN_SECONDS = LOAD_KEEP_SECONDS;
const time_t PENDING_PRUNE_SECONDS = 60;

uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

}  // namespace

ObjectMgr* ObjectMgr::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static ObjectMgr* instance = new ObjectMgr();
    return instance;
}

ObjectMgr::~ObjectMgr() { OnAppExit(); }

std::string ObjectMgr::make_key_aid_nick(uint32_t aid, const std::string& nick) {
    char buffer[NICK_KEY_BUFFER];
    snprintf(buffer, NICK_KEY_LIMIT, "%u.%s", aid, nick.c_str());
    return buffer;
}

uint32_t ObjectMgr::hashString(const char* key) {
    uint32_t h = 0;
    for (const char* c = key; *c != 0; ++c) h = h * 131u + static_cast<uint32_t>(static_cast<int8_t>(*c));
    return h & 0x7FFFFFFFu;
}

Player* ObjectMgr::GetPlayerByPlayerId(uint64_t gpid) const {
    auto it = m_pid2Player.find(gpid);
    return it == m_pid2Player.end() ? nullptr : it->second;
}

Player* ObjectMgr::GetPlayerByCharacterId(uint64_t gcid) const {
    auto it = m_cid2Player.find(gcid);
    return it == m_cid2Player.end() ? nullptr : it->second;
}

Player* ObjectMgr::GetPlayerByNickName(uint32_t aid, const std::string& nick) const {
    auto it = m_nick2Player.find(make_key_aid_nick(aid, nick));
    return it == m_nick2Player.end() ? nullptr : it->second;
}

void ObjectMgr::AddPlayer(Player* player) {
    MY_ASSERT(player != nullptr);
    MY_ASSERT(m_pid2Player.find(player->getPlayerId()) == m_pid2Player.end());
    m_pid2Player[player->getPlayerId()] = player;
    GetPlayerCount()->Incre();
    m_uMaxPlayersCnt = static_cast<uint32_t>(GetPlayerCount()->i64CountMax);
    // Any client makes these lines as often as it logs in: limited (the lines of one place as one kind).
    static LogLimiter& s_addedLog = *new LogLimiter("player added", INFO);
    if (s_addedLog.allow()) {
        SL_STAT("ObjectMgr(Player) AddPlayer.num=" << m_cid2Player.size());
        SL_INFO("aid=" << player->getAid() << ", pid=" << low(player->getPlayerId())
                       << ", Player num ++:" << m_pid2Player.size());
        SL_STAT("ObjectCount(Player) AddPlayer num=" << m_pid2Player.size());
    }
}

void ObjectMgr::SetCidNickToPlayer(Player* player, uint64_t gcid, const char* nick) {
    player->initCharacterId(gcid);
    if (nick != nullptr) player->setNickName(nick);
    m_cid2Player[gcid] = player;
}

void ObjectMgr::ClearCharacterId(Player* player) {
    auto it = m_cid2Player.find(player->getCharacterId());
    if (it != m_cid2Player.end() && it->second == player) m_cid2Player.erase(it);
    if (!player->getNickName().empty()) {
        auto nit = m_nick2Player.find(make_key_aid_nick(player->getAid(), player->getNickName()));
        if (nit != m_nick2Player.end() && nit->second == player) m_nick2Player.erase(nit);
    }
    player->initCharacterId(0);
}

bool ObjectMgr::ChangePlayerName(const std::string& oldName, const std::string& newName, Player* player) {
    return changeNickKey(m_nick2Player, oldName, newName, player, make_key_aid_nick);
}

void ObjectMgr::PlayerRemove(Player* player) {
    if (player == nullptr) return;
    if (player->getPlayerStatus() != STATUS_LOGOUT_END) {
        SL_ERRO("aid=" << player->getAid() << ", pid=" << low(player->getPlayerId()) << ", cid="
                       << low(player->getCharacterId()) << ", Status (" << player->getPlayerStatus()
                       << ") != STATUS_LOGOUT_END");
        return;
    }
    // Counted out of the spaces it still holds a place in (a scene server started again removes its players
    // without a leave): the counts choose lines and servers and delete instances.
    if (player->isTeleporting())
        sSpaceMgr->OnPlayerLeave(player, sSpaceMgr->GetSpace(player->getEnterSpaceId()));
    player->setEnterSpaceId(0, 0, 0);
    if (player->getSpace() != nullptr) sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    if (player->getCharacterId() != 0) {
        auto it = m_cid2Player.find(player->getCharacterId());
        if (it != m_cid2Player.end() && it->second == player) m_cid2Player.erase(it);
    }
    if (!player->getNickName().empty()) {
        auto it = m_nick2Player.find(make_key_aid_nick(player->getAid(), player->getNickName()));
        if (it != m_nick2Player.end() && it->second == player) m_nick2Player.erase(it);
    }
    auto it = m_pid2Player.find(player->getPlayerId());
    if (it != m_pid2Player.end() && it->second == player) {
        m_pid2Player.erase(it);
        GetPlayerCount()->Decre();
        noteRemoved(player->getPlayerId(), time(nullptr));
    }
    if (m_last_check_cid == player->getCharacterId()) m_last_check_cid = 0;
    static LogLimiter& s_removedLog = *new LogLimiter("player removed", INFO);
    if (s_removedLog.allow()) {
        SL_STAT("ObjectMgr(Player) RemovePlayer.num=" << m_cid2Player.size());
        SL_INFO("aid=" << player->getAid() << ", pid=" << low(player->getPlayerId()) << ", cid="
                       << low(player->getCharacterId()) << ", Player num --:" << m_pid2Player.size());
        SL_STAT("ObjectCount(Player) PlayerRemove num=" << m_pid2Player.size());
    }
    delete player;
}

void ObjectMgr::noteRemoved(uint64_t gpid, time_t now) {
    while (!m_removedOrder.empty() && (now - m_removedOrder.front().first >= REMOVED_KEEP_SECONDS ||
                                       m_removedOrder.size() >= REMOVED_KEEP_MAX)) {
        auto it = m_removedLately.find(m_removedOrder.front().second);
        if (it != m_removedLately.end() && it->second == m_removedOrder.front().first)
            m_removedLately.erase(it);
        m_removedOrder.pop_front();
    }
    m_removedLately[gpid] = now;
    m_removedOrder.emplace_back(now, gpid);
}

bool ObjectMgr::wasRemovedLately(uint64_t gpid, time_t now) const {
    auto it = m_removedLately.find(gpid);
    return it != m_removedLately.end() && now - it->second < REMOVED_KEEP_SECONDS;
}

void ObjectMgr::giveUpPlayer(Player* player, time_t waited, GiveUp why) {
    // Once per player of a scene server that stopped or ended: limited. Only a loss is an ERROR, and each names
    // its character, however many: the operator needs to know whose play is gone. The others give up on a
    // state that is in the row (or saved at the stop).
    if (why == GIVE_UP_LOST) {
        SL_ERRO("state lost: nothing of the session was saved or handed on within "
                << waited << " s, the player is given up, " << player->ids());
        sSceneCopies.noteStateLost();
    } else if (why == GIVE_UP_SAVED_AT_STOP)
        SL_LIMITED("logout ends without its scene server", SL_INFO,
                   "the logout ends without its scene server: its orderly stop saved or kept the state, "
                       << player->ids());
    else if (waited > 0)
        SL_LIMITED("entry given up", SL_WARN,
                   "give up the entry through terrain, unanswered after " << waited << " s, logout locally, "
                                                                          << player->ids());
    else
        SL_LIMITED("logout given up", SL_WARN,
                   "give up logout through terrain after " << player->getEntryRetries()
                                                           << " tries, logout locally, " << player->ids());
    // Asked before the tells below change the player. A linked scene server that holds the state saves it
    // once told; the account's next login waits for that save (or the report wait), or its load would move
    // the row on and have the save refused as superseded.
    const bool kept = player->statePlace() == Player::STATE_KEPT;
    const uint16_t source =
        kept ? static_cast<uint16_t>(player->getEnterTerrainIdx()) : player->stateTerrainId();
    // A state kept here is handed to its target (tellGivenUp below) and waits for that target's answer.
    if (source != 0 &&
        sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(source) != nullptr) {
        if (kept)
            sSceneCopies.noteHandedOn(player->getPlayerId(), player->getCharacterId(), source, time(nullptr));
        else
            sSceneCopies.noteGivenUpHeld(player->getPlayerId(), player->getCharacterId(), source, time(nullptr));
        // Named lost above: a save of it that never comes is not a second loss.
        if (why == GIVE_UP_LOST)
            sSceneCopies.noteCountedLost(player->getPlayerId(), player->getCharacterId(), source);
    } else if (source != 0 && why == GIVE_UP_LOST) {
        // That scene server, back, may name the copy it still holds: the same state, lost once.
        sSceneCopies.noteLostWhileAway(player->getPlayerId(), player->getCharacterId(), source, time(nullptr));
    }
    // The scene servers of its space and of its target may still hold the character: each is told, so that
    // no copy there outlives this record.
    uint16_t told = 0;
    if (player->isTeleporting()) {
        // The target is told by its scene-server id, also when its space is gone meanwhile; a move whose
        // state left its scene server hands that state over first, so it is saved there.
        told = static_cast<uint16_t>(player->getEnterTerrainIdx());
        sTerrainPacketHandle->tellGivenUp(told, player);
        Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
        if (target != nullptr) sSpaceMgr->OnPlayerLeave(player, target);
        player->setEnterSpaceId(0, 0, 0);
    }
    player->dropHandOver();
    if (player->getSpace() != nullptr) {
        if (player->getSpace()->m_terrainId != told)
            sTerrainPacketHandle->tellGivenUp(player->getSpace()->m_terrainId, player);
        sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    }
    KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
    if (engine != nullptr) engine->call_logout(player, 0, player->isSoftLeave());
    player->setPlayerStatus(STATUS_LOGOUT_END);
}

void ObjectMgr::giveUpAndRemove(Player* player, time_t waited) {
    const uint64_t gpid = player->getPlayerId();
    giveUpPlayer(player, waited);
    // Looked up again: the script call may have removed it.
    player = GetPlayerByPlayerId(gpid);
    if (player != nullptr) PlayerRemove(player);
}

void ObjectMgr::checkPlayers(time_t now) {
    prunePendingLogins(now);
    releaseHeldLogins(now);
    sTerrainPacketHandle->pruneGivenUp(now);
    const time_t timeout = m_logout_imm ? 1 : sKeystoneCrossData->getLogoutTimeout();
    dropUnplacedLeftPlayers(now, timeout);
    const uint32_t eachCheck = sKeystoneCrossData->getKeepAliveEachCheckNum();
    const uint32_t maxRetries = sKeystoneCrossData->getPlayerEntryRetries();
    const time_t answerWait = sKeystoneCrossData->getSceneAnswerWaitSeconds();
    const time_t stateKeep = sKeystoneCrossData->getStateKeepSeconds();
    TerrainSocketMgr* terrains = sTerrainPacketHandle->getTerrainSocketMgr();

    auto it = m_cid2Player.end();
    if (m_last_check_cid != 0) it = m_cid2Player.find(m_last_check_cid);
    if (it == m_cid2Player.end()) it = m_cid2Player.begin();

    std::vector<Player*> removal;
    std::vector<Player*> givenUp;
    std::vector<Player*> lost;
    std::vector<Player*> savedAtStop;
    std::vector<Player*> stuck;
    uint32_t checked = 0;
    for (; it != m_cid2Player.end() && checked < eachCheck; ++it, ++checked) {
        Player* player = it->second;
        const PlayerStatus status = player->getPlayerStatus();
        if (status == STATUS_ONLINE) {
            if (player->isTeleporting() && now - player->getEnterSpaceTime() >= stateKeep)
                stuck.push_back(player);
            continue;
        }
        if (player->getLogoutTime() == 0) {
            SL_LIMITED("logout next second", SL_APP,
                       "logout next second status=" << status << ", aid=" << player->getAid()
                                                    << ", pid=" << low(player->getPlayerId())
                                                    << ", cid=" << low(player->getCharacterId()));
            player->setLogoutTime(now - timeout + 1);
        }
        const time_t passtime = now - player->getLogoutTime();
        if (status == STATUS_DISCONNECT_ING) {
            if (passtime < timeout) continue;
            // Its scene server stopped in order and saved or kept the state: nothing is left to wait for.
            Space* space = player->getSpace();
            if (space != nullptr && !player->isTeleporting() &&
                terrains->getTerrainByTerrainId(space->m_terrainId) == nullptr &&
                sSceneCopies.savedAtStop(player->getCharacterId(), space->m_terrainId)) {
                savedAtStop.push_back(player);
                continue;
            }
            // A logout that never ends (its saves fail, its scene server stays silent) keeps the account from
            // loading the row; it is bounded, and what the player did since its last save is then lost.
            if (player->getLogoutSince() == 0) {
                player->setLogoutSince(now);
            } else if (now - player->getLogoutSince() >= stateKeep) {
                lost.push_back(player);
                continue;
            }
            TerrainSocket* terrain = nullptr;
            if (player->getSpace() != nullptr) terrain = terrains->getTerrainByTerrainId(player->getSpace()->m_terrainId);
            if (player->isTeleporting() || (player->getSpace() != nullptr && terrain == nullptr)) {
                // Every player of a scene server that is away writes it every 10 s: limited, and a wait, not
                // a loss.
                if (player->isTeleporting())
                    SL_INFO("setLogoutTime player isTeleporting, " << player->ids() << ", do try logout in 10s");
                else
                    SL_LIMITED("logout waits for its scene server", SL_WARN,
                               "terrain " << player->getSpace()->m_terrainId
                                          << " is disconnect, do try logout in 10s , " << player->ids());
                player->setEntryRetries(player->getEntryRetries() + 1);
                // Only a player that did nothing since its load is given up after its tries. A state on a
                // scene server that is away waits for it (the bound above), a move's kept state goes on or
                // back with the move wait (TerrainPacketHandle::returnWaitingEntries): a login meanwhile
                // would load the row from before the session.
                if (player->getEntryRetries() > maxRetries && player->statePlace() == Player::STATE_IN_ROW)
                    givenUp.push_back(player);
                else
                    player->setLogoutTime(player->getLogoutTime() + ObjectMgr::POSTPONE_SECONDS);
            } else if (player->getSpace() == nullptr) {
                SL_ERRO("player not isInMap and not isTeleporting, what is he doning ? kick it, " << player->ids() << ",");
                player->setPlayerStatus(STATUS_LOGOUT_END);
            } else {
                Packet* p = new Packet(0, B2M_TRYLOGOUT, 0);
                p->setUid(player->getCharacterId());
                sTerrainPacketHandle->pushOutputPacket(terrain, p);
                SL_LIMITED("start TryLogout", SL_INFO,
                           "start TryLogout, " << player->ids() << ", to terrain " << terrain->getTerrainId()
                                               << ", at checked " << checked << ", at loop "
                                               << g_GlobalVars.app_loopCnt << ", last_loop=" << m_last_loop
                                               << ", passtime=" << passtime << " , lououtTimeout=" << timeout
                                               << ",now=" << now << ",LogoutTime=" << player->getLogoutTime()
                                               << ",logout_imm=" << m_logout_imm);
                player->setPlayerStatus(STATUS_TRY_LOGOUT_ING);
                player->setLogoutTime(now);
            }
        } else if (status == STATUS_TRY_LOGOUT_ING || status == STATUS_LOGOUT_ING) {
            if (passtime <= answerWait) continue;
            SL_ERRO((status == STATUS_TRY_LOGOUT_ING ? "do not recv M2B_TRY_LOGOUT_RSP, after "
                                                     : "do not recv M2B_LOGOUT_RSP, after ")
                    << passtime << "s, retry next check, aid=" << player->getAid() << ", cid="
                    << low(player->getCharacterId()) << ", pid=" << low(player->getPlayerId()));
            player->setPlayerStatus(STATUS_DISCONNECT_ING);
            player->setLogoutTime(now - timeout);
        } else {
            SL_ERRO("ObjectMgr::checkPlayers :: error player status = " << status << ", aid=" << player->getAid()
                                                                       << ", cid=" << low(player->getCharacterId())
                                                                       << ", pid=" << low(player->getPlayerId()));
            player->setLogoutTime(now);
            if (status == STATUS_LOGOUT_END) removal.push_back(player);
        }
    }
    if (it == m_cid2Player.end()) {
        m_last_check_cid = 0;
        m_last_loop = 0;
    } else {
        m_last_check_cid = it->first;
        ++m_last_loop;
    }
    // A move that waits this long for a scene server that is away or silent keeps its client in no place and
    // any login of the account refused: the client is told (it logs in again) and the player's state gets the
    // keep of a disconnected one, counted from the move's start.
    for (Player* p : stuck) {
        SL_ERRO("the move of an online player waits for " << now - p->getEnterSpaceTime()
                                                           << " s, its client is forced out, " << p->ids());
        sTerrainPacketHandle->sendToGateway(B2P_FORCE_LOGOUT, p->getPlayerId(), 0);
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(0);
        p->setLogoutSince(p->getEnterSpaceTime());
    }
    // Script calls may change the table, so they run after the walk.
    for (Player* p : givenUp) giveUpPlayer(p);
    for (Player* p : givenUp) removal.push_back(p);
    for (Player* p : lost) {
        giveUpPlayer(p, now - p->getLogoutSince(), GIVE_UP_LOST);
        removal.push_back(p);
    }
    for (Player* p : savedAtStop) {
        giveUpPlayer(p, 0, GIVE_UP_SAVED_AT_STOP);
        removal.push_back(p);
    }
    // Each player that ends here had its end logged above (or its loss): this line only follows it, once
    // per player, so a stop with thousands of players makes it limited.
    for (Player* p : removal) {
        SL_LIMITED("checkPlayers remove player", SL_INFO,
                   "ObjectMgr::checkPlayers remove player, " << p->ids());
        PlayerRemove(p);
    }
}

void ObjectMgr::noteLoginStarted(uint64_t gpid) {
    m_pendingLogins[gpid] = PendingLogin{time(nullptr), false, false};
}

bool ObjectMgr::noteLoginLeft(uint64_t gpid, bool softLeave) {
    auto it = m_pendingLogins.find(gpid);
    if (it == m_pendingLogins.end()) return false;
    it->second.left = true;
    it->second.softLeave = softLeave;
    return true;
}

void ObjectMgr::noteAllLoginsLeft() {
    for (auto& entry : m_pendingLogins) {
        entry.second.left = true;
        entry.second.softLeave = false;
    }
    for (auto& entry : m_heldLogins) entry.second.packet->decRef();
    m_heldLogins.clear();
}

bool ObjectMgr::takeLoginLeft(uint64_t gpid, bool* softLeave) {
    auto it = m_pendingLogins.find(gpid);
    if (it == m_pendingLogins.end()) return false;
    const bool left = it->second.left;
    if (softLeave != nullptr) *softLeave = it->second.softLeave;
    m_pendingLogins.erase(it);
    return left;
}

bool ObjectMgr::holdLogin(uint64_t gpid, Packet* packet) {
    packet->incRef();
    auto it = m_heldLogins.find(gpid);
    if (it != m_heldLogins.end()) {
        it->second.packet->decRef();
        it->second.packet = packet;
        return false;
    }
    m_heldLogins[gpid] = HeldLogin{packet, time(nullptr)};
    return true;
}

void ObjectMgr::dropHeldLogin(uint64_t gpid) {
    auto it = m_heldLogins.find(gpid);
    if (it == m_heldLogins.end()) return;
    SL_INFO("the client of a kept login left, login dropped, pid=" << low(gpid) << ", gpid=" << gpid);
    it->second.packet->decRef();
    m_heldLogins.erase(it);
}

void ObjectMgr::releaseHeldLogins(time_t now) {
    if (m_heldLogins.empty()) return;
    struct Ready {
        uint64_t gpid;
        Packet* packet;
        bool ended;
    };
    std::vector<Ready> ready;
    const time_t limit = sKeystoneCrossData->getSceneAnswerWaitSeconds() * 2;
    for (auto it = m_heldLogins.begin(); it != m_heldLogins.end();) {
        Player* p = GetPlayerByPlayerId(it->first);
        // Ended: the player is gone, or the logout fell back to disconnecting (the scripts may resume it).
        // A logout that neither ends nor falls back within the answer wait lets the login go to be refused.
        // A login without a player waits for a scene server's copy to be saved instead, as long at most (the
        // scripts refuse it while the copy still holds: the client tries again).
        const bool ended = p == nullptr ? !sSceneCopies.holdsLogin(it->first, now)
                                        : p->getPlayerStatus() <= STATUS_DISCONNECT_ING;
        if (ended || now - it->second.since > limit) {
            ready.push_back(Ready{it->first, it->second.packet, ended});
            it = m_heldLogins.erase(it);
        } else {
            ++it;
        }
    }
    // Script calls may change the tables, so they run after the walk.
    for (Ready& entry : ready) {
        if (entry.ended)
            SL_INFO("the logout under way has ended, its kept login goes on, pid=" << low(entry.gpid)
                                                                                  << ", gpid=" << entry.gpid);
        else
            SL_WARN("a login kept for " << limit << " s while the logout or a scene server's save is still under "
                                        << "way goes to the scripts to be refused, pid=" << low(entry.gpid)
                                        << ", gpid=" << entry.gpid);
        // Not kept again: the scripts answer it (a logout still under way refuses it).
        sProxyPacketHandle->handleClientPacket(nullptr, entry.packet, false);
        entry.packet->decRef();
    }
}

void ObjectMgr::dropUnplacedLeftPlayers(time_t now, time_t timeout) {
    if (m_leftBeforePlaced.empty()) return;
    std::vector<uint64_t> due;
    for (auto it = m_leftBeforePlaced.begin(); it != m_leftBeforePlaced.end();) {
        Player* p = GetPlayerByPlayerId(it->first);
        // Placed (the sweep has it), back online, or gone: nothing to do here.
        if (p == nullptr || p->getCharacterId() != 0 || p->getPlayerStatus() == STATUS_ONLINE) {
            it = m_leftBeforePlaced.erase(it);
        } else if (now - it->second >= timeout) {
            due.push_back(it->first);
            ++it;
        } else {
            ++it;
        }
    }
    // Script calls may change the tables, so they run after the walk.
    for (uint64_t gpid : due) dropLeftBeforePlaced(gpid);
}

bool ObjectMgr::dropLeftBeforePlaced(uint64_t gpid) {
    auto note = m_leftBeforePlaced.find(gpid);
    if (note == m_leftBeforePlaced.end()) return false;
    m_leftBeforePlaced.erase(note);
    Player* p = GetPlayerByPlayerId(gpid);
    if (p == nullptr || p->getCharacterId() != 0 || p->getPlayerStatus() == STATUS_ONLINE) return p == nullptr;
    SL_LIMITED("left player never placed", SL_WARN,
               "a player made after its client left was never placed, removed, aid=" << p->getAid()
                                                                                     << ", pid=" << low(gpid));
    KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
    if (engine != nullptr) engine->call_disconnectIndex(p, 0, gpid, p->isSoftLeave());
    p = GetPlayerByPlayerId(gpid);
    if (p == nullptr) return true;
    if (p->getCharacterId() != 0) return false;
    p->setPlayerStatus(STATUS_LOGOUT_END);
    PlayerRemove(p);
    return true;
}

void ObjectMgr::prunePendingLogins(time_t now) {
    if (now - m_lastPendingPrune < PENDING_PRUNE_SECONDS) return;
    m_lastPendingPrune = now;
    for (auto it = m_pendingLogins.begin(); it != m_pendingLogins.end();) {
        if (now - it->second.since > PENDING_LOGIN_SECONDS)
            it = m_pendingLogins.erase(it);
        else
            ++it;
    }
}

void ObjectMgr::OnAppExit() {
    Id2Player all;
    all.swap(m_pid2Player);
    m_cid2Player.clear();
    m_nick2Player.clear();
    m_pendingLogins.clear();
    m_leftBeforePlaced.clear();
    for (auto& entry : m_heldLogins) entry.second.packet->decRef();
    m_heldLogins.clear();
    m_last_check_cid = 0;
    for (auto& entry : all) {
        GetPlayerCount()->Decre();
        delete entry.second;
    }
}
