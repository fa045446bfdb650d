// The scene server's application; see Terrain.h.
#include "Terrain.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "KeptStates.h"
#include "LinkOutput.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "lua/lua_bind.h"
#include "net/PeerRetry.h"
#include "net/SceneServerIds.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

struct Terrain::LinkTexts {
    const char* section;
    const char* portKey;
    const char* tryTag;
    bool tryAtInfo;
    const char* failedTry;
    const char* allFailed;
    const char* peer;  // named in the line of giving up
    const char* success;
};

void Terrain::handleSignal(int sig) {
    switch (sig) {
        case SIG_RELOAD_LUA:
        case SIG_RELOAD_LUA2:
            m_willReloadLua.store(true);
            break;
        case SIG_LUA_FORCEGC:
            m_willForceGC.store(true);
            break;
        case SIG_DUMP_LUA_CALL_STACK:
            m_willDumpLuaStack.store(true);
            break;
        default:
            App::handleSignal(sig);
            break;
    }
}

namespace {
const std::string kIdNeed = "a whole number 1-" + std::to_string(SCENE_SERVER_ID_LIMIT - 1);
}  // namespace

void Terrain::startUp(int argc, char** argv) {
    if (argc < 3) {
        printf("Usage:%s ConfigFile terrainId \n", argv[0]);
        fflush(stdout);
        fprintf(stderr, "%s: start it as %s ConfigFile terrainId\n",
                argc < 2 ? "no configuration file given" : "no scene-server id given", argv[0]);
        exit(-1);
    }
    // A wrong id would run on only to have every registration refused by keystone and vault.
    const std::string id = argv[2];
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(id.c_str(), &end, 10);
    if (id.empty() || !isdigit(static_cast<unsigned char>(id[0])) || *end != '\0' || errno != 0)
        start_setting::fail("scene-server id (terrain's second argument)", "\"" + id + "\" is not a whole number",
                            kIdNeed);
    if (value == 0 || value >= SCENE_SERVER_ID_LIMIT)
        start_setting::fail("scene-server id (terrain's second argument)", id + " is out of range", kIdNeed);
    TerrainCrossData::getInstance().setTerrainId(static_cast<uint16_t>(value));
    // In the folder the scene server was started in, taken before a daemon start may change directory.
    char folder[4096];
    const std::string base = getcwd(folder, sizeof(folder)) != nullptr ? folder : ".";
    KeptStates::getInstance().setPath(base + "/terrain-" + std::to_string(value) + ".kept");
    App::startUp(argc, argv);
}

void Terrain::initialize() {
    App::initialize();
    // States an earlier stop could not save go to vault before anything else of this run.
    KeptStates& kept = KeptStates::getInstance();
    size_t count = 0;
    std::string error;
    // keystone hears how the last process ended (a crash lost what its players did since their last save).
    // Marked before the kept states are read: a second process of this id must not send them.
    const std::string running = kept.path().substr(0, kept.path().rfind('.')) + ".running";
    bool taken = false;
    if (!kept.markRunning(running, error, taken)) {
        if (taken)
            start_setting::failWith("scene server " + std::to_string(GetAppIndex()) + " already runs from this folder (" +
                                    running + " is " + error + "): a second one with its id is refused");
        SL_ERRO("run marker " << running << " not written (" << error
                              << "): a crash of this process would be "
                              << "reported to keystone as an orderly stop");
    } else if (kept.lastRunCrashed()) {
        SL_ERRO("the last process of this scene server ended without an orderly stop (" << running
                                                                                        << " is there)");
    }
    // A file that is there but cannot be read holds states that no one else has: going on would let their
    // logins load older rows, and the next stop would write over it.
    if (!kept.load(count, error)) {
        // No player has come: this start is no crash for the next one to report (a crashed one's marker stays).
        kept.markStopped();
        start_setting::failWith("kept states file " + kept.path() + " cannot be read (" + error +
                                "): the start stops and leaves it as it is; make it readable by the user the "
                                "scene server runs as, or move it away to give its states up");
    }
    if (count != 0)
        kept.sendWaiting(DatabasePacketHandle::getInstance().getDatabaseSocketMgr()->getOutput(), 0, false);
    connectKeystone();
}

int Terrain::GetAppIndex() {
    return TerrainCrossData::getInstance().getTerrainId();
}

TerrainCrossData* Terrain::getTerrainCrossData() {
    return static_cast<TerrainCrossData*>(m_pCrossData);
}

void Terrain::failStartUp(int code) {
    m_exitCode = code;
    m_pCrossData->setExit(true);
}

void Terrain::giveUpLink(const char* peer, const std::string& host, unsigned port, unsigned refusedFromMs) {
    TerrainCrossData& cd = TerrainCrossData::getInstance();
    const std::string otherCode = std::to_string(EXIT_CODE_STATES_KEPT) + " if its stop keeps or loses a state";
    if (refusedFromMs != 0)
        peerretry::gaveUpRefused(peer, host, port, cd.getReconnectCount(), refusedFromMs,
                                 RegisterRetryClock::MAX_DELAY_MS, otherCode.c_str());
    else
        peerretry::gaveUp(peer, host, port, cd.getReconnectCount(), cd.getReconnectTimeSpan(),
                          otherCode.c_str());
    cd.setExit(true);
}

Socket* Terrain::connectLink(const LinkTexts& t, LinkOutput& output, const std::function<Socket*()>& make) {
    // Read under the configuration lock, then let it go: the tries below sleep, and an exit must not
    // find it held.
    std::string host;
    int port = 0;
    int pendingMax = 0;
    {
        DECL_CONFIG();
        host = Config.getStringDefault(t.section, "Host", "localhost");
        port = start_setting::port(Config, t.section, t.portKey);
        pendingMax = Config.getIntDefault(t.section, "PendingOutputMaxBytes",
                                          static_cast<int>(LinkOutput::DEFAULT_MAX_PENDING_BYTES));
    }
    output.setMaxPendingBytes(static_cast<size_t>(pendingMax > 0 ? pendingMax : 0));
    const uint32_t tries = m_pCrossData->getReconnectCount();
    const time_t spanMs = m_pCrossData->getReconnectTimeSpan();
    int lastError = 0;
    for (uint32_t i = 0; i < tries; ++i) {
        if (t.tryAtInfo) {
            SL_INFO(t.tryTag << host << ", port=" << port);
        } else {
            SL_DEBUG(t.tryTag << host << ", port=" << port);
        }
        Socket* s = make();
        if (s->connect(host, static_cast<unsigned short>(port))) {
            if (m_pCrossData->isExit()) return nullptr;  // the frame holds and closes it
            SL_INFO(t.success << host << ", port=" << port << ") successfully!");
            return s;
        }
        lastError = errno;
        SL_WARN(t.failedTry << host << ", port=" << port << ", wait " << spanMs << " ms"
                            << ",connectCount=" << i);
        s->releaseRef();
        if (m_pCrossData->isExit()) return nullptr;
        usleep(static_cast<useconds_t>(spanMs) * 1000);
    }
    SL_ERRO(t.allFailed << host << ", port=" << port);
    // Given up like a link lost later: one ERROR line naming the peer and the settings, the code a unit
    // restarts; and, as the start ends here, one line for whoever started it.
    peerretry::gaveUpAtStart(t.peer, std::string(t.section) + ".Host, " + t.section + "." + t.portKey, host,
                             static_cast<unsigned>(port), tries, spanMs, lastError);
    // No player has come yet: this start is no crash for the next one to report.
    KeptStates::getInstance().markStopped();
    safeExit(peerretry::EXIT_CODE_GAVE_UP);
    exit(peerretry::EXIT_CODE_GAVE_UP);
}

void Terrain::connectKeystone() {
    static const LinkTexts texts = {"Keystone",
                                    "MapPort",
                                    "Keystone: host=",
                                    true,
                                    "ConnectBase error! host=",
                                    "Connect Keystone fail! host=",
                                    "keystone",
                                    "Terrain:Connect Keystone(host="};
    KeystoneSocketMgr* mgr = KeystonePacketHandle::getInstance().getKeystoneSocketMgr();
    Socket* s =
        connectLink(texts, mgr->getOutput(), [mgr]() -> Socket* { return mgr->createThreadSocket(); });
    if (s != nullptr) mgr->setKeystoneSocket(static_cast<KeystoneSocket*>(s));
}

void Terrain::connectDatabase() {
    static const LinkTexts texts = {"Vault",
                                    "Port",
                                    "Database: host=",
                                    false,
                                    "ConnectDB error! host=",
                                    "Connect Vault fail! host=",
                                    "vault",
                                    "Terrain:Connect Vault(host="};
    DatabaseSocketMgr* mgr = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    Socket* s =
        connectLink(texts, mgr->getOutput(), [mgr]() -> Socket* { return mgr->createThreadSocket(); });
    if (s != nullptr) mgr->setDatabaseSocket(static_cast<DatabaseSocket*>(s));
}

void Terrain::savePlayers(const std::vector<uint64_t>& keys) {
    ObjectMgr& objects = ObjectMgr::getInstance();
    KeptStates& kept = KeptStates::getInstance();
    TerrainLuaEngine* engine = getTerrainCrossData()->getLuaEngine();
    for (uint64_t key : keys) {
        // Looked up again: a script may remove players while saving.
        Player* p = objects.GetPlayerByCharacterId(key);
        if (p == nullptr) continue;
        SL_APP("Not logout player, aid=" << p->getAid()
                                         << ", cid=" << static_cast<uint32_t>(p->getCharacterId())
                                         << ", pid=" << static_cast<uint32_t>(p->getPlayerId()));
        p->setExitSaving();
        const uint64_t gpid = p->getPlayerId();
        // A logout's save under way is the stop's save when the scripts wait for its answer.
        const bool underWay = !kept.lastSent(key).empty() || kept.oversizeSave(key) != 0;
        SaveCallResult call;
        if (engine != nullptr) call = engine->call_save_table(p);
        noteStopSave(key, gpid, call, underWay);
        p = objects.GetPlayerByCharacterId(key);
        if (p != nullptr && !call.waits) objects.RemovePlayer(p);
    }
}

void Terrain::noteStopSave(uint64_t key, uint64_t gpid, const SaveCallResult& call, bool underWay) {
    // Named saved only once its save went out: a failed call or one that sent nothing leaves the row as it
    // was. A call that waits for an earlier save under way is named sent with packet id 0: the scripts end
    // the player only on vault's answer to that save (nothing of the call waits in the output to look for),
    // and a player still here at the end is kept with it. Which message of a call that the output dropped
    // was the save only vault's answer tells (savedAtStop): a query after the save is no lost state.
    StopSave save = StopSave::NONE_SENT;
    if (!call.ran)
        save = StopSave::FAILED;
    else if (call.dropped())
        save = StopSave::DROPPED;
    else if (call.sent() || (call.waits && underWay))
        save = StopSave::SENT;
    m_stopSaves[key] = StopSaved{gpid, save, call};
}

void Terrain::noteAnswerHandled(uint64_t gcid, uint32_t packetId) {
    // Only a stop's save asks (the rest of the run, logouts end this way all the time): looked at first, so
    // that no other answer looks the player up again.
    auto it = m_stopSaves.find(gcid);
    if (it == m_stopSaves.end() || it->second.ended) return;
    if (ObjectMgr::getInstance().GetPlayerByCharacterId(gcid) != nullptr) return;
    it->second.ended = true;
    it->second.endedOnAnswer = packetId;
}

void Terrain::startExitSaves() {
    std::vector<uint64_t> keys;
    // A copy whose entry has not come yet is saved once it came (the entry is completed in full): before, it
    // has no map or position of its own to save.
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers())
        if (!entry.second->isExitSaving() && entry.second->hasEntryCome()) keys.push_back(entry.first);
    if (!m_exitSavesLogged) {
        m_exitSavesLogged = true;
        SL_APP("Not logout player num=" << keys.size());
    }
    savePlayers(keys);
}

void Terrain::keepUnsavedStates() {
    KeptStates& kept = KeptStates::getInstance();
    kept.writeAnswers();
    ObjectMgr& objects = ObjectMgr::getInstance();
    TerrainLuaEngine* engine = getTerrainCrossData()->getLuaEngine();
    std::vector<KeptStates::Entry> states;
    std::set<uint64_t> present;
    bool lost = false;
    for (const auto& entry : objects.GetAllPlayers()) present.insert(entry.first);
    const std::vector<uint64_t> keys(present.begin(), present.end());
    for (uint64_t key : keys) {
        Player* p = objects.GetPlayerByCharacterId(key);
        if (p == nullptr) continue;
        // Still here: its save is unanswered, so it is kept or lost below.
        if (!p->hasEntryCome()) {
            if (dropBeforeEntry(p)) lost = true;
            continue;
        }
        // A player that came while the exit waited and was never saved, or whose save sent nothing yet:
        // saved now, its message noted.
        if (kept.lastSent(key).empty() && kept.oversizeSave(key) == 0 && engine != nullptr) {
            p->setExitSaving();
            const uint64_t gpid = p->getPlayerId();
            const SaveCallResult call = engine->call_save_table(p);
            p = objects.GetPlayerByCharacterId(key);
            if (p == nullptr) {
                // The scripts ended it inside the call: it is judged (saved or lost) with the stop's saves.
                noteStopSave(key, gpid, call, false);
                present.erase(key);
                continue;
            }
        }
        KeptStates::Entry e;
        e.gcid = key;
        e.gpid = p->getPlayerId();
        e.message = kept.lastSent(key);
        if (!e.message.empty()) {
            states.push_back(std::move(e));
        } else if (kept.oversizeSave(key) != 0) {
            lost = true;
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": its save of " << kept.oversizeSave(key)
                                       << " bytes is past the largest message vault takes ("
                                       << KeptStates::MAX_MESSAGE_BYTES << " bytes)");
        } else {
            lost = true;
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": the scripts sent vault no save for it at the stop");
        }
        objects.RemovePlayer(p);
    }
    // What vault did not answer goes to vault again first at the next start.
    DatabaseSocketMgr* vault = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    if (vault != nullptr) {
        for (const KeptStates::Entry& e : states) KeptStates::takeBack(vault->getOutput(), e.gcid, e.message);
    }
    if (KeystonePacketHandle::getInstance().sayStatesLostBeforeWorld() != 0) lost = true;
    std::map<uint64_t, uint64_t> saved;
    if (savedAtStop(present, saved) != 0) lost = true;
    // A state lost at the stop is no clean stop either.
    if (lost) {
        m_exitCode = EXIT_CODE_STATES_KEPT;
        kept.noteStateLost();
    }
    bool written = true;
    std::string error;
    std::vector<std::pair<uint64_t, uint64_t>> keptIds;
    if (!states.empty() || kept.waitingCount() != 0) {
        m_exitCode = EXIT_CODE_STATES_KEPT;
        written = kept.keep(std::move(states), error);
        // What the file holds waits for the next start; keystone holds those logins until then.
        if (written)
            for (const auto& kv : kept.waiting()) keptIds.emplace_back(kv.first, kv.second.gpid);
    }
    KeystonePacketHandle::getInstance().reportStop(keptIds, saved);
    if (!written) {
        SL_ERRO("kept states file " << kept.path() << " not written: " << error);
        kept.noteStateLost();
    }
    for (const auto& kv : kept.waiting()) {
        if (written) {
            SL_ERRO("state not saved: cid=" << static_cast<uint32_t>(kv.first) << " aid=" << (kv.first >> 32)
                                            << ": vault has not answered its save; kept in " << kept.path()
                                            << ", saved first at the next start");
        } else {
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(kv.first) << " aid=" << (kv.first >> 32)
                                       << ": vault has not answered its save and it could not be kept");
        }
    }
}

size_t Terrain::savedAtStop(const std::set<uint64_t>& present, std::map<uint64_t, uint64_t>& saved) const {
    DatabaseSocketMgr* vault = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    size_t lost = 0;
    for (const auto& kv : m_stopSaves) {
        const uint64_t key = kv.first;
        if (present.count(key) != 0) continue;
        // A save the scripts did not wait for may still wait for a vault link that is down: it goes nowhere.
        const SaveCallResult& call = kv.second.call;
        const bool unsent =
            call.sent() && vault != nullptr && vault->getOutput().waiting(key, call.lastPacketId(), false);
        if (kv.second.save == StopSave::SENT && !unsent) {
            saved[key] = kv.second.gpid;
            continue;
        }
        // Scripts that wait ended the player on vault's answer to a message of the call that went: what the
        // output dropped was not the save (a query after it). An answer whose packet id a dropped message of
        // the call shares tells nothing.
        const StopSaved& s = kv.second;
        const auto has = [](const std::vector<uint32_t>& ids, uint32_t id) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        };
        if (s.save == StopSave::DROPPED && call.waits && s.ended && has(call.went, s.endedOnAnswer) &&
            !has(call.droppedIds, s.endedOnAnswer)) {
            saved[key] = s.gpid;
            continue;
        }
        ++lost;
        if (kv.second.save == StopSave::SENT) {
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": its save at the stop still waited for the vault link at the end");
        } else if (kv.second.save == StopSave::DROPPED) {
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": its save at the stop did not fit the vault link's waiting output");
        } else if (kv.second.save == StopSave::FAILED) {
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": the scripts' save call for it at the stop failed");
        } else {
            SL_ERRO("state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                                       << ": the scripts sent vault no save for it at the stop");
        }
    }
    return lost;
}

bool Terrain::dropBeforeEntry(Player* p) {
    const uint64_t key = p->getCharacterId();
    // Nothing of it is saved: the row is a first login's state, and keystone keeps a move's state until the
    // entry is answered. Only a state keystone gave up to be saved here (its given-up logout came before the
    // entry) exists nowhere else.
    const bool lost = p->isFromHandOver() && p->isKeystoneGone();
    if (lost) {
        SL_ERRO(
            "state lost: cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                               << ": keystone gave it up here to be saved, and its entry, which names its "
                               << "map, never came");
    } else {
        SL_WARN("copy of cid=" << static_cast<uint32_t>(key) << " aid=" << (key >> 32)
                               << " not saved at the stop: its entry never came, so it holds nothing new ("
                               << (p->isFromHandOver() ? "keystone keeps the state of its move"
                                                       : "its row is its state")
                               << ")");
    }
    ObjectMgr::getInstance().RemovePlayer(p);
    return lost;
}

namespace {
// A copy whose entry has not come does not hold the stop: it is saved if its entry comes meanwhile, and dropped
// unsaved at the end otherwise.
bool holdsEnteredPlayers() {
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers())
        if (entry.second->hasEntryCome()) return true;
    return false;
}
}  // namespace

bool Terrain::awaitsExitAnswers() {
    return holdsEnteredPlayers() || KeptStates::getInstance().waitingCount() != 0;
}

bool Terrain::holdsExitWork() {
    if (holdsEnteredPlayers()) return true;
    // Output that waits for a link to come back (the exit saves among it) is in no socket yet: the drain's
    // quiet time is its chance to go out.
    DatabaseSocketMgr* vault = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    KeystoneSocketMgr* keystone = KeystonePacketHandle::getInstance().getKeystoneSocketMgr();
    return (vault != nullptr && vault->getOutput().pendingCount() != 0) ||
           (keystone != nullptr && keystone->getOutput().pendingCount() != 0);
}

bool Terrain::afterHandlePackets() {
    TerrainLuaEngine* engine = getTerrainCrossData()->getLuaEngine();
    if (engine != nullptr) {
        KeystonePacketHandle::getInstance().removeOldScenes();
        engine->call_update();
        if (m_willReloadLua.exchange(false)) engine->setNeedDoReload();
        engine->reload_scripts();
        if (m_willForceGC.exchange(false)) {
            SL_INFO("handleSignal m_willForceGC.");
            engine->forceGC();
        }
        if (m_willDumpLuaStack.exchange(false)) {
            SL_INFO("handleSignal m_willDumpLuaStack.");
            lua_bind::dump_lua_call_stack(engine->getLuaState(), -1);
        }
    }
    // Saves go out while the network still runs: the frame's exit drain then waits for vault's answers.
    if (m_pCrossData->isExit() && engine != nullptr) startExitSaves();
    DatabaseSocketMgr* vault = DatabasePacketHandle::getInstance().getDatabaseSocketMgr();
    if (vault != nullptr)
        KeptStates::getInstance().sendWaiting(vault->getOutput(), vault->linkLosses(),
                                              vault->getOutput().isAccepted());
    KeptStates::getInstance().writeAnswers();
    return App::afterHandlePackets();
}
