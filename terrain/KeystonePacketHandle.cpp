// Handlers of keystone's messages; see KeystonePacketHandle.h.
#include "KeystonePacketHandle.h"

#include <netinet/in.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DatabasePacketHandle.h"
#include "KeptStates.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "Player.h"
#include "Terrain.h"
#include "TerrainAoi.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "net/BodyReader.h"
#include "net/PeerProof.h"
#include "net/PeerRetry.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"

namespace {

const int CALL_OK = 12345;

uint32_t aidOf(uint64_t key) {
    return static_cast<uint32_t>(key >> 32);
}
uint32_t cidOf(uint64_t key) {
    return static_cast<uint32_t>(key);
}

uint64_t initDigest(const uint8_t* data, size_t size) {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size));
}

// What is sent to keystone while one lives is dropped: the answers to a keystone that is gone.
class OutputDropped {
public:
    explicit OutputDropped(KeystoneSocketMgr* mgr) : m_mgr(mgr) { m_mgr->dropOutput(true); }
    ~OutputDropped() { m_mgr->dropOutput(false); }
    OutputDropped(const OutputDropped&) = delete;
    OutputDropped& operator=(const OutputDropped&) = delete;

private:
    KeystoneSocketMgr* m_mgr;
};

Packet* entryAnswer(uint32_t packId, uint64_t gcid, bool entered, bool isLogin) {
    Packet* rsp = new Packet(packId, M2B_AFTER_ENTER_MAP, 2);
    rsp->setUid(gcid);
    rsp->writeBool(entered);
    rsp->writeBool(isLogin);
    return rsp;
}

}  // namespace

KeystonePacketHandle& KeystonePacketHandle::getInstance() {
    static KeystonePacketHandle instance;
    return instance;
}

KeystonePacketHandle::~KeystonePacketHandle() {
    if (m_pInitDataChLogin != nullptr) m_pInitDataChLogin->decRef();
    if (m_pInitDataLeaveMap != nullptr) m_pInitDataLeaveMap->decRef();
}

KeystoneSocketMgr* KeystonePacketHandle::getKeystoneSocketMgr() {
    return static_cast<KeystoneSocketMgr*>(getBindingThreadSocketMgr());
}

Packet* KeystonePacketHandle::reusablePacket(Packet*& slot, size_t reserve) {
    if (slot != nullptr && slot->getRefCounts() != 1) {
        // A queued send still reads it: leave it to that send and start a new one.
        slot->decRef();
        slot = nullptr;
    }
    if (slot == nullptr) {
        slot = new Packet(0, reserve);
    } else {
        slot->clear(false, false);
    }
    return slot;
}

void KeystonePacketHandle::reply(Packet* packet) {
    getKeystoneSocketMgr()->send(packet);
}

int KeystonePacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Only a keystone that proved itself (its registration answer) is answered.
    if (!static_cast<KeystoneSocket*>(s)->isLoginIn()) return -1;
    // keystone's own probe (a uid: the fence after a given-up copy's logout) says this scene server handled
    // everything keystone sent before it: while those messages wait for the script world, it waits with them.
    if (packet->getUid() != 0 && (!g_call_init_worlded || m_heldPastBound || !m_held.empty())) {
        waitForWorld(packet);
        return 0;
    }
    echoProbe(packet);
    return 0;
}

void KeystonePacketHandle::echoProbe(Packet* packet) {
    // Each probe a client sends reaches every scene server: its line is limited.
    SL_LIMITED("monitor probe", SL_APP, "handleMonitorPacket packid=" << packet->getPacketId());
    packet->writeUInt64(Timediff::nowUs());
    packet->incRef();
    reply(packet);
}

int KeystonePacketHandle::handlePacket(Socket* socket, Packet* packet) {
    KeystoneSocket* s = static_cast<KeystoneSocket*>(socket);
    if (!s->isLoginIn()) {
        if (packet->getOpCode() == CLIENT_IP_LIMIT) {
            // keystone's listener refused our address and closes the link: the episode's line says so.
            std::string seenAs;
            BodyReader(packet).str(seenAs, INET_ADDRSTRLEN);
            getKeystoneSocketMgr()->refusals().addressRefused(seenAs);
            return 0;
        }
        if (packet->getOpCode() != MSG_PEER_CHALLENGE) return handleRegisterPacketRsp(s, packet);
        s->onChallenge(packet);
        return 0;
    }
    // No script can serve a message before the world has started: refused, a move's entry would take the
    // state keystone keeps for it along. Each waits, in order, and the world's start handles them. Past the
    // bound of what waits nothing is handled any more: the start ends, and what comes later would go ahead
    // of what was held.
    if (!g_call_init_worlded || m_heldPastBound) {
        waitForWorld(packet);
        return 0;
    }
    return dispatch(packet);
}

void KeystonePacketHandle::waitForWorld(Packet* packet) {
    if (m_heldPastBound) return;  // keystone keeps what it sent, and sends it to the next start again
    if (m_held.empty()) {
        SL_INFO(
            "[M2B] what keystone sends waits for the script world to start (vault has not accepted the "
            "scene server yet)");
        m_held.setMaxBytes(TerrainCrossData::getInstance().getHeldBeforeWorldMaxBytes());
    }
    if (packet->getOpCode() == B2M_CHARACTER_LOGIN) {
        uint64_t gcid = 0;
        BodyReader(packet).read(gcid);
        // As many as keystone sends meanwhile: limited.
        SL_LIMITED("entry before the world", SL_INFO,
                   "[M2B] the character login of cid=" << cidOf(gcid)
                                                       << " waits for the script world to start, "
                                                       << "packid=" << packet->getPacketId());
    }
    if (m_held.hold(packet, m_keystoneIdentity)) return;
    m_heldPastBound = true;
    SL_ERRO("[M2B] what keystone sent before the script world started passed Keystone.BeforeWorldMaxBytes="
            << m_held.maxBytes() << " bytes (" << m_held.size() << " messages held; vault has not accepted the "
            << "scene server): the start ends, exiting with code " << peerretry::EXIT_CODE_GAVE_UP
            << ", or " << Terrain::EXIT_CODE_STATES_KEPT << " if it loses a state");
    TerrainCrossData::getInstance().getTerrain()->failStartUp(peerretry::EXIT_CODE_GAVE_UP);
}

void KeystonePacketHandle::worldStarted() {
    if (m_held.empty() || m_heldPastBound) return;
    const size_t gone = m_held.countGone(m_keystoneIdentity);
    SL_INFO("[M2B] the script world started: the "
            << m_held.size() << " messages of keystone that waited for it are handled"
            << (gone != 0 ? ", the first of them for a keystone that is gone" : ""));
    KeystoneSocketMgr* mgr = getKeystoneSocketMgr();
    // A keystone started again meanwhile: its predecessor's messages are handled as they would have been
    // before it went, their answers gone with it; the copies they made are then logged out for it (saved,
    // and named to the keystone of now), as at its registration.
    m_held.drain(
        m_keystoneIdentity,
        [this, mgr](Packet* packet, bool ofGone) {
            if (!ofGone) {
                dispatch(packet);
                return;
            }
            OutputDropped dropped(mgr);
            dispatch(packet);
        },
        [this]() { dropPlayersOfLostKeystone(); });
}

size_t KeystonePacketHandle::sayStatesLostBeforeWorld() const {
    size_t lost = 0;
    for (const HeldForWorld::Carried& c : m_held.carried(m_keystoneIdentity)) {
        if (!c.gone) {
            SL_WARN("state kept by keystone: cid=" << cidOf(c.gcid) << " aid=" << aidOf(c.gcid)
                                                   << ": its entry waited for the script world, which did not "
                                                   << "start; keystone sends it again");
            continue;
        }
        ++lost;
        SL_ERRO("state lost: cid=" << cidOf(c.gcid) << " aid=" << aidOf(c.gcid)
                                   << ": the entry of a keystone that is gone waited for the script world, which "
                                   << "did not start");
    }
    return lost;
}

int KeystonePacketHandle::dispatch(Packet* packet) {
    const uint64_t uid = packet->getUid();
    const uint16_t opcode = packet->getOpCode();
    // A fence that waited for the world: its uid names a copy, not a player here.
    if (opcode == MSG_DO_MONITOR) {
        echoProbe(packet);
        return 0;
    }
    Player* player = nullptr;
    if (uid != 0) {
        player = ObjectMgr::getInstance().GetPlayerByCharacterId(uid);
        if (player == nullptr) {
            SL_LIMITED("packet for no player", SL_WARN,
                       "packet from base, cplr is null, aid=" << aidOf(uid) << ", cid=" << cidOf(uid)
                                                              << ", opcode=" << opcode
                                                              << ", luaOpcode=" << packet->getLuaOpCode());
        }
    }
    switch (opcode) {
        case 0:
            return handleScriptPacket(player, packet, 0);
        case 31:
        case 33:
        case GAME_TO_PK:
        case PK_TO_GAME:
        case 37:
        case 38:
        case 40:
        case M2B_TO_MAP_SERVER:
        case B2M_LUA_COMMON:
        case B2M_TO_LUA:
            return handleScriptPacket(player, packet, 1);
        case B2M_REGISTER_RSP:
            SL_WARN(
                "[M2B] registration answer on an accepted link ignored, packid=" << packet->getPacketId());
            return 0;
        case B2M_CHARACTER_LOGIN:
            return handleCharacterLogin(packet);
        case B2M_ENTER_MAP:
            return handleEnterMap(player, packet);
        case B2M_MAP_LEAVE:
            return handleLeaveMap(player, packet);
        case B2M_NEW_MAP:
            return handleNewMap(packet);
        case B2M_RECONNECT:
            return handleReconnect(player, packet);
        case B2M_LOGOUT:
            return handleLogout(player, packet);
        case B2M_TRYLOGOUT:
            return handleTryLogout(player, packet);
        case B2M_LUA_RELOAD:
            return handleLuaReload(packet);
        case B2M_REMOVE_SPACE:
            return handleRemoveSpace(packet);
        case B2M_CFG_RELOAD:
            return handleCfgReload(packet);
        case B2M_SAVE_ALL:
            logOutForGoneKeystone(true);
            return 0;
        default:
            SL_LIMITED("unknown opcode from keystone", SL_ERRO,
                       "unknown opcode=" << opcode << ", luaOpcode=" << packet->getLuaOpCode()
                                         << ", aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ",");
            return -1;
    }
}

int KeystonePacketHandle::handleScriptPacket(Player* player, Packet* packet, int isInternal) {
    if (packet->getLuaOpCode() < 1001 || player != nullptr) {
        TerrainCrossData::getInstance().getLuaEngine()->call_mainIndex(
            player, player != nullptr ? player->getPlayerId() : 0, packet, isInternal);
        return 0;
    }
    const uint64_t uid = packet->getUid();
    SL_LIMITED("player not found", SL_ERRO,
               "player not found! aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ", packid="
                                        << packet->getPacketId() << ", opcode=" << packet->getOpCode()
                                        << ", luaOpcode=" << packet->getLuaOpCode());
    return -1;
}

int KeystonePacketHandle::handleRegisterPacketRsp(KeystoneSocket* s, Packet* packet) {
    if (g_GlobalVars.bProfileLuaTraceOnStartup)
        WRITE_START_UP_LOG("map B2M_REGISTER_RSP handleRegisterPacketRsp begin.");
    if (packet->getOpCode() != B2M_REGISTER_RSP) {
        SL_ERRO("OpCode error, opCode=" << packet->getOpCode());
        return -1;
    }
    // keystone's bodies are read in field order; a malformed one is logged (rate-limited) and dropped.
    BodyReader in(packet, BodyReader::LOGGED, "B2M_REGISTER_RSP");
    uint8_t result = 0;
    if (!in.read(result)) return -1;
    KeystoneSocketMgr* mgr = getKeystoneSocketMgr();
    // U32 area id, then the trailing U64 start identity of keystone and U32 its answer wait; an older keystone
    // sends none of them.
    uint32_t areaId = 0, answerWait = 0;
    uint64_t identity = 0;
    if (result == 0 && in.trailing(areaId) && in.trailing(identity)) in.trailing(answerWait);
    // With the cluster secret nothing more goes out on this link until keystone proved it too.
    if (peerproof::answerRefused(*s, in, peerproof::TERRAIN_TO_KEYSTONE, s->proof(), "B2M_REGISTER_RSP")) {
        mgr->refusals().answeredRefusal();  // its line is written; tried again after the refusal wait
        return -1;
    }
    if (result != 0) {
        // keystone refuses an id another scene server holds: a crashed one's link it has not dropped yet, tried
        // again until it has, or a second process of this id elsewhere, given up on after Reconnect.Count
        // refusals in a row. Said once, not at every try.
        TerrainCrossData& cd = TerrainCrossData::getInstance();
        const uint32_t most = cd.getReconnectCount();
        if (++m_idRefusals == 1)
            SL_ERRO("keystone refused the registration of scene server " << cd.getTerrainId() << " (retCode="
                                                                           << static_cast<int>(result)
                                                                           << "): another scene server holds "
                                                                              "the id; trying again up to "
                                                                           << most << " times");
        const unsigned baseMs = static_cast<unsigned>(cd.getReconnectTimeSpan());
        if (m_idRefusals >= most) {
            Terrain::giveUpLink("keystone", s->getIP(), s->getPort(),
                                RegisterRetryClock::delayFor(baseMs, 1));
            return -1;
        }
        if (s == mgr->getKeystoneSocket())
            mgr->getOutput().scheduleRegisterRetry(s, baseMs, &KeystoneSocket::resendRegister);
        return -1;
    }
    SL_INFO("Register to Keystone succefully!");
    m_idRefusals = 0;
    mgr->refusals().accepted();
    mgr->noteAccepted();
    TerrainCrossData::getInstance().takeKeystoneAnswerWait(answerWait);
    s->setLoginIn(true);
    s->setAwaitingRegistration(false);
    takeKeystoneIdentity(identity);
    mgr->getOutput().resetRegisterRetry();
    if (s == mgr->getKeystoneSocket()) {
        mgr->setKeystoneSocket(s);
        mgr->getOutput().onAccepted();
        sendHandOversAgain();
    }
    reportKeptStates();
    if (!m_connectDatabase) {
        m_connectDatabase = true;
        TerrainCrossData::getInstance().getTerrain()->connectDatabase();
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup)
        WRITE_START_UP_LOG("map B2M_REGISTER_RSP handleRegisterPacketRsp end.");
    return 0;
}

void KeystonePacketHandle::sendHandOversAgain() {
    // keystone may have read them, and its word that it has them been lost with the link: each asks again.
    // One it had already is answered so and dropped there; one it lacked is the leave's answer.
    size_t again = 0;
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers()) {
        // One logged out for a keystone that is gone, or given up, is being saved here.
        if (!entry.second->isHandedOver() || entry.second->isKeystoneGone()) continue;
        getKeystoneSocketMgr()->send(entry.second->handOverAgain(0));
        ++again;
    }
    if (again != 0) SL_WARN("[M2B] " << again << " hand-overs not confirmed by keystone go again");
}

void KeystonePacketHandle::reportKeptStates() {
    const auto& kept = KeptStates::getInstance().waiting();
    // Sent once at least, after the first registration, also when empty: keystone holds the logins of this
    // server's players until it hears what this start kept.
    if (kept.empty() && m_keptReported) return;
    m_keptReported = true;
    std::vector<std::pair<uint64_t, uint64_t>> states;
    states.reserve(kept.size());
    for (const auto& kv : kept) states.emplace_back(kv.second.gcid, kv.second.gpid);
    sendUnaskedReport(states);
    KeptStates::getInstance().noteEndReported();
}

void KeystonePacketHandle::reportHeldStates() {
    std::vector<std::pair<uint64_t, uint64_t>> states;
    for (const HeldForWorld::Carried& c : m_held.carried(m_keystoneIdentity))
        if (c.gone) states.emplace_back(c.gcid, c.gpid);
    if (states.empty()) return;
    SL_WARN("[M2B] keystone was started again while " << states.size() << " states its predecessor sent wait "
                                                      << "for the script world: named to it as held");
    sendUnaskedReport(states);
}

void KeystonePacketHandle::sendUnaskedReport(const std::vector<std::pair<uint64_t, uint64_t>>& states) {
    // Newer than their rows, like the copies of a keystone that is gone: no login of those accounts loads
    // before vault answered each (M2B_COPY_SAVED).
    Packet* report = new Packet(0, M2B_HELD_COPIES, 6 + 16 * states.size());
    report->writeUInt(static_cast<uint32_t>(states.size()));
    for (const auto& state : states) {
        report->writeUInt64(state.first);
        report->writeUInt64(state.second);
    }
    // Sent unasked: not the report of this scene server's players that a save request waits for.
    report->writeBool(true);
    // Whether the last process ended without an orderly stop: its players' states are lost, not kept.
    report->writeBool(KeptStates::getInstance().lastRunCrashed());
    getKeystoneSocketMgr()->send(report);
}

void KeystonePacketHandle::reportStop(const std::vector<std::pair<uint64_t, uint64_t>>& kept,
                                      const std::map<uint64_t, uint64_t>& saved) {
    Packet* report = new Packet(0, M2B_HELD_COPIES, 11 + 16 * (kept.size() + saved.size()));
    report->writeUInt(static_cast<uint32_t>(kept.size()));
    for (const auto& ids : kept) {
        report->writeUInt64(ids.first);
        report->writeUInt64(ids.second);
    }
    // Kept, not crashed: an older keystone takes it for a start's report of kept states and holds their logins.
    report->writeBool(true);
    report->writeBool(false);
    report->writeBool(true);
    report->writeUInt(static_cast<uint32_t>(saved.size()));
    for (const auto& ids : saved) {
        report->writeUInt64(ids.first);
        report->writeUInt64(ids.second);
    }
    getKeystoneSocketMgr()->send(report);
    SL_APP("[M2B] the stop tells keystone: " << saved.size() << " states saved, " << kept.size() << " kept");
}

void KeystonePacketHandle::takeKeystoneIdentity(uint64_t identity) {
    if (identity == 0) return;
    const uint64_t before = m_keystoneIdentity;
    m_keystoneIdentity = identity;
    if (before == 0 || before == identity) return;
    // What waited for the old keystone names its players and spaces: the new one must not get it.
    const size_t stale = getKeystoneSocketMgr()->getOutput().discard();
    if (stale != 0)
        SL_WARN("[M2B] keystone was started again: " << stale << " packets waiting for the old one dropped");
    if (!m_held.empty()) {
        // What the old one sent waits for the script world: the copies it makes are logged out, and named to
        // this keystone, once the world has started (worldStarted). The states its entries carry are named
        // now: this keystone would let those characters' logins load their older rows meanwhile.
        reportHeldStates();
        return;
    }
    dropPlayersOfLostKeystone();
}

void KeystonePacketHandle::logOutForGoneKeystone(bool stopping) {
    ObjectMgr& objects = ObjectMgr::getInstance();
    std::vector<uint64_t> keys;
    keys.reserve(objects.GetAllPlayers().size());
    for (const auto& entry : objects.GetAllPlayers()) keys.push_back(entry.first);
    // At an orderly stop this is a step of the stop, not a fault.
    if (stopping)
        SL_INFO("[M2B] keystone stops: logging out the " << keys.size() << " players to save them first");
    else
        SL_WARN("[M2B] keystone was started again: logging out the " << keys.size() << " players it does not have");
    for (uint64_t gcid : keys) {
        // Looked up again: a script call may have removed players meanwhile.
        Player* p = objects.GetPlayerByCharacterId(gcid);
        if (p == nullptr) continue;
        p->setKeystoneGone();
        p->logout(0, false);
    }
    // Sent also when empty: keystone learns that this scene server has reported.
    const auto& left = objects.GetAllPlayers();
    Packet* report = new Packet(0, M2B_HELD_COPIES, 4 + 16 * left.size());
    report->writeUInt(static_cast<uint32_t>(left.size()));
    for (const auto& entry : left) {
        report->writeUInt64(entry.second->getCharacterId());
        report->writeUInt64(entry.second->getPlayerId());
    }
    getKeystoneSocketMgr()->send(report);
}

void KeystonePacketHandle::dropPlayersOfLostKeystone() {
    logOutForGoneKeystone(false);
    ObjectMgr& objects = ObjectMgr::getInstance();
    // The spaces were the old keystone's: the new one opens its own.
    m_oldScenes = terrainAoiSceneIds();
    if (!objects.GetAllPlayers().empty())
        SL_WARN("[M2B] " << objects.GetAllPlayers().size() << " players still logging out, their scenes wait");
    removeOldScenes();
}

void KeystonePacketHandle::removeOldScenes() {
    if (m_oldScenes.empty()) return;
    // Space ids in use: by players of the old keystone still logging out (their scene waits), and by players
    // of the new one (it reused the id: the scene is its own now and stays).
    std::unordered_set<uint32_t> oldInUse, newInUse;
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers()) {
        const Player* p = entry.second;
        if (p->getSpaceId() != 0) (p->isKeystoneGone() ? oldInUse : newInUse).insert(p->getSpaceId());
    }
    std::vector<uint32_t> due;
    std::vector<uint32_t> waiting;
    for (uint32_t spaceId : m_oldScenes) {
        if (newInUse.count(spaceId) != 0 || !terrainAoiHasScene(spaceId)) continue;
        (oldInUse.count(spaceId) != 0 ? waiting : due).push_back(spaceId);
    }
    m_oldScenes.swap(waiting);
    for (uint32_t spaceId : due) {
        SL_INFO("[M2B] remove scene of the old keystone, space_id=" << spaceId);
        TerrainCrossData::getInstance().getLuaEngine()->call_removeSpace(spaceId);
    }
}

int KeystonePacketHandle::handleCharacterLogin(Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "B2M_CHARACTER_LOGIN");
    uint64_t gcid = 0, gpid = 0;
    if (!(in.has(16) && in.read(gcid) && in.read(gpid))) return -1;
    std::string nick;
    const uint32_t aid = aidOf(gcid);
    const uint32_t packId = packet->getPacketId();

    auto refuse = [&](const char* why) {
        SL_ERRO("call_initPlayer fail, aid=" << aid << ", cid=" << cidOf(gcid) << ", pid=" << cidOf(gpid)
                                             << ", nick=" << logOutside(nick) << ", " << why);
        Packet* rsp = new Packet(packId, M2B_CHARACTER_LOGIN_RSP, 1);
        rsp->setUid(gcid);
        rsp->writeBool(false);
        reply(rsp);
        return -1;
    };
    if (!in.str(nick)) return refuse("malformed nickname, login refused");
    bool isLogin = false;
    if (!in.read(isLogin)) return refuse("body too short, login refused");
    Packet* initData = reusablePacket(m_pInitDataChLogin, packet->size());
    const uint8_t* init = nullptr;
    size_t initSize = 0;
    if (!in.embedded(init, initSize)) return refuse("bad init data, login refused");
    // Trailing Bool true (after the init data, present then even when empty): keystone delivers once more
    // the kept state of a player it gave up in the middle of a move, not knowing whether the first delivery
    // arrived before the link dropped.
    bool again = false;
    in.trailing(again);
    // A scene server that stops takes no new entry: the copy would be saved by the stop before it is set down
    // in a scene, at a spot it does not have. keystone saves or hands on the state the entry carried, as for
    // any refused entry. A state delivered again is taken: keystone sends it to be saved here (its entry and
    // given-up logout follow), or its copy may be here already.
    if (TerrainCrossData::getInstance().isExit() && !again) {
        // One line per character: as many as arrive in the stop's short window.
        SL_INFO("entry refused: the scene server is stopping, aid="
                << aid << ", cid=" << cidOf(gcid) << ", pid=" << cidOf(gpid) << ", login=" << isLogin
                << ", packid=" << packId);
        Packet* rsp = new Packet(packId, M2B_CHARACTER_LOGIN_RSP, 2);
        rsp->setUid(gcid);
        rsp->writeBool(false);
        rsp->writeBool(true);  // trailing: refused because this scene server stops
        reply(rsp);
        m_refusedEntries.insert(gcid);
        return 0;
    }
    m_refusedEntries.erase(gcid);
    const uint64_t digest = initDigest(init, initSize);
    if (initSize > 0) initData->assignBody(init, initSize);
    initData->setWpos(static_cast<int>(initData->size()));
    initData->resetRpos();
    initData->setPacketId(packId);
    // keystone logs a character in here only when it holds no other copy of it: one still here is stale
    // (given up by keystone while the link was down) and gives way to the later login. Only a login that
    // will be tried replaces it: a refused one leaves the copy as it was. A copy made from the very state
    // delivered again is that delivery's: it stays (it may have gone on from there), so the state is
    // logged out and saved once, not twice.
    Player* stale = ObjectMgr::getInstance().GetPlayerByCharacterId(gcid);
    if (stale != nullptr && again && stale->getInitDigest() == digest) {
        SL_INFO("the state of cid=" << cidOf(gcid) << ", pid=" << cidOf(gpid)
                                    << " came again, the copy made from it is kept, packid=" << packId);
        stale->setDeliveredAgain(true);
        return 0;
    }
    if (stale != nullptr) stale->drop("stale copy replaced by a new login");

    TerrainLuaEngine* engine = TerrainCrossData::getInstance().getLuaEngine();
    Player* player = new Player(aid, gpid, gcid, engine);
    ObjectMgr::getInstance().AddPlayer(player);
    player->setNickName(nick);
    player->setInitDigest(digest);
    player->setFromHandOver(!isLogin);
    const int ret = engine->call_initPlayer(player, isLogin, initData, packId);
    // The script may have logged the player out again inside the call.
    player = ObjectMgr::getInstance().GetPlayerByCharacterId(gcid);
    if (ret == 1 && player != nullptr) {
        SL_LIMITED("call_initPlayer ok", SL_INFO,
                   "call_initPlayer ok, aid=" << aid << ", cid=" << cidOf(gcid) << ", pid=" << cidOf(gpid)
                                              << ", nick=" << logOutside(nick)
                                              << ", login ok, packid=" << packId);
    } else {
        SL_ERRO("call_initPlayer fail, aid=" << aid << ", cid=" << cidOf(gcid) << ", pid=" << cidOf(gpid)
                                             << ", nick=" << logOutside(nick) << ", RemovePlayer");
        if (player != nullptr) ObjectMgr::getInstance().RemovePlayer(player);
    }
    const bool created = ret == 1 && player != nullptr;
    if (isLogin || !created) {
        Packet* rsp = new Packet(packId, M2B_CHARACTER_LOGIN_RSP, 1);
        rsp->setUid(gcid);
        rsp->writeBool(created);
        reply(rsp);
    }
    return 0;
}

int KeystonePacketHandle::handleEnterMap(Player* player, Packet* packet) {
    const uint64_t uid = packet->getUid();
    if (m_refusedEntries.erase(uid) != 0) {
        SL_LIMITED(
            "entry after a refused login", SL_INFO,
            "entry of cid=" << cidOf(uid) << " dropped: its login was refused as the scene server stops");
        return 0;
    }
    if (player == nullptr) {
        SL_LIMITED("entry for no player", SL_ERRO,
                   "player is not login! aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ",");
        return -1;
    }
    BodyReader in(packet, BodyReader::LOGGED, "B2M_ENTER_MAP");
    uint32_t spaceId = 0, mapId = 0, lineId = 0;
    bool isLogin = false;
    if (!(in.has(13) && in.read(spaceId) && in.read(mapId) && in.read(lineId) && in.read(isLogin))) return -1;
    // Trailing Bool true: the move goes back to the space it left; the character re-enters where it stood.
    bool back = false;
    in.trailing(back);
    const uint32_t packId = packet->getPacketId();
    if (player->isDeliveredAgain()) {
        player->setDeliveredAgain(false);
        if (player->getSpaceId() == spaceId && spaceId != 0) {
            // The entry of a state delivered again, which this copy made already: entered, nothing to run.
            SL_INFO("cid=" << cidOf(uid) << " is in space_id=" << spaceId << " already, its entry came again");
            getKeystoneSocketMgr()->send(entryAnswer(packId, uid, true, isLogin));
            return 0;
        }
    }
    SL_LIMITED("call call_enterMap", SL_INFO,
               "call call_enterMap : aid=" << player->getAid() << ", cid=" << cidOf(uid)
                                           << ", space_id=" << spaceId << ", scene_id=" << mapId
                                           << ", line_id=" << lineId << ", packid=" << packId
                                           << ", pid=" << cidOf(player->getPlayerId()));
    const uint64_t gpid = player->getPlayerId();
    player->setEntryCame();
    const int ret = TerrainCrossData::getInstance().getLuaEngine()->call_enterMap(
        player, spaceId, mapId, lineId, isLogin, packId, back);
    player = ObjectMgr::getInstance().GetPlayerByCharacterId(uid);
    const bool entered = ret == CALL_OK && player != nullptr;
    if (entered) {
        player->setSpaceId(spaceId);
        SL_LIMITED("call_enterMap ok", SL_INFO,
                   "call_enterMap ok, gcid=" << uid << ", gpid=" << gpid << ", packid=" << packId
                                             << ",pid=" << cidOf(gpid) << ", cid=" << cidOf(uid));
    } else {
        if (player != nullptr) player->setSpaceId(0);
        SL_ERRO("call_enterMap error, aid=" << aidOf(uid) << ", cid=" << cidOf(uid)
                                            << ", send M2B_AFTER_ENTER_MAP opcode to keystone"
                                            << ",pid=" << cidOf(gpid));
    }
    getKeystoneSocketMgr()->send(entryAnswer(packId, uid, entered, isLogin));
    return 0;
}

int KeystonePacketHandle::handleLeaveMap(Player* player, Packet* packet) {
    const uint64_t uid = packet->getUid();
    if (player == nullptr) {
        SL_LIMITED("leave for no player", SL_ERRO,
                   "player is not in this map! aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ",");
        return -1;
    }
    bool sameServer = false;
    if (!BodyReader(packet, BodyReader::LOGGED, "B2M_MAP_LEAVE").read(sameServer)) return -1;
    const uint32_t packId = packet->getPacketId();
    if (player->isHandedOver()) {
        // keystone sends a leave again when the link it went on dropped: the answer may have been lost with it.
        SL_INFO("the leave of cid=" << cidOf(uid) << " came again, its hand-over goes again, packid=" << packId);
        getKeystoneSocketMgr()->send(player->handOverAgain(packId));
        return 0;
    }
    SL_LIMITED("leave map", SL_INFO,
               "aid=" << player->getAid() << ", pid=" << cidOf(player->getPlayerId())
                      << ", cid=" << cidOf(uid) << ", old_space_id=" << player->getSpaceId()
                      << ", is_same_server=" << sameServer << ", packid=" << packId);
    Packet* handOver = reusablePacket(m_pInitDataLeaveMap, 16);
    const int ret = TerrainCrossData::getInstance().getLuaEngine()->call_leaveMap(
        player, sameServer ? nullptr : handOver, packId);
    player = ObjectMgr::getInstance().GetPlayerByCharacterId(uid);
    Packet* rsp = new Packet(packId, M2B_AFTER_LEAVE_MAP, 8);
    rsp->setUid(uid);
    if (ret == CALL_OK && player != nullptr) {
        rsp->writeBool(true);
        player->setSpaceId(0);
        if (!sameServer) {
            SL_DEBUG("is_same_server is false , send initdata to base , remove and delete cplr, aid="
                     << aidOf(uid) << ", cid=" << cidOf(uid) << ", initData size=" << handOver->dataSize());
            if (handOver->dataSize() > 0 && rsp->appendPacketData(handOver)) {
                // The state lives only in this answer until keystone has it: the copy stays until then.
                player->keepHandOver(rsp->clonePacket());
            } else {
                if (handOver->dataSize() > 0)
                    SL_ERRO("hand-over data could not be appended, aid="
                            << aidOf(uid) << ", cid=" << cidOf(uid) << ", size=" << handOver->dataSize());
                ObjectMgr::getInstance().RemovePlayer(player);
            }
        }
    } else {
        SL_ERRO("call_leaveMap error, aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ", ret=" << ret);
        rsp->writeBool(false);
    }
    getKeystoneSocketMgr()->send(rsp);
    return 0;
}

int KeystonePacketHandle::handleNewMap(Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "B2M_NEW_MAP");
    int32_t spaceId = 0, mapId = 0, lineId = 0;
    if (!(in.has(12) && in.read(spaceId) && in.read(mapId) && in.read(lineId))) return -1;
    SL_DEBUG("keystone had created a space , spaceId=" << spaceId << ", mapId=" << mapId
                                                       << ", lineId=" << lineId);
    if (terrainAoiHasScene(static_cast<uint32_t>(spaceId))) {
        SL_ERRO("scene is already exists, spaceId=" << spaceId << ", mapId=" << mapId
                                                    << ", lineId=" << lineId);
        printf("scene is already exists, spaceId=%d, mapId=%d, lineId=%d\n", spaceId, mapId, lineId);
    }
    return 0;
}

int KeystonePacketHandle::handleReconnect(Player* player, Packet* packet) {
    const uint64_t uid = packet->getUid();
    if (player == nullptr) {
        SL_LIMITED("reconnect for no player", SL_ERRO,
                   "player is not in this map! aid=" << aidOf(uid) << ", cid=" << cidOf(uid) << ",");
        return -1;
    }
    std::string ip;
    if (!BodyReader(packet, BodyReader::LOGGED, "B2M_RECONNECT").str(ip)) return -1;
    const uint32_t packId = packet->getPacketId();
    player->reConnect(packId, ip.c_str());
    Packet* rsp = new Packet(packId, M2B_RECONNECT_RSP, 0);
    rsp->setUid(uid);
    reply(rsp);
    return 0;
}

int KeystonePacketHandle::handleLogout(Player* player, Packet* packet) {
    const uint64_t uid = packet->getUid();
    if (player == nullptr) {
        // keystone gives a player up on every scene server that may hold a copy of it, and says it again after
        // a link that dropped; "hand-over taken" comes twice when a hand-over went twice. No copy: nothing to do.
        BodyReader peek(packet);
        bool soft = false, givenUp = false;
        if (peek.read(soft) && peek.read(givenUp) && givenUp) return 0;
        SL_LIMITED("Could not found player", SL_ERRO,
                   "Could not found player(aid=" << aidOf(uid) << ", cid=" << cidOf(uid)
                                                 << "), it may be delete by LEAVE_MAP msg!");
        return 0;
    }
    BodyReader in(packet, BodyReader::LOGGED, "B2M_LOGOUT");
    bool softLeave = false;
    if (!in.read(softLeave)) return -1;
    // A trailing Bool true: keystone has given the player up and expects no answer. A second one: the
    // character plays on elsewhere, this copy is older than it and is dropped unsaved.
    // A third: keystone has the state this copy handed over; only a copy that handed it over goes, unsaved.
    bool givenUp = false;
    if (in.trailing(givenUp) && givenUp) {
        bool playsOn = false, taken = false;
        if (in.trailing(playsOn) && playsOn && in.trailing(taken) && taken) {
            // One given up meanwhile is being saved: that save ends it.
            if (player->isHandedOver() && !player->isKeystoneGone()) ObjectMgr::getInstance().RemovePlayer(player);
            return 0;
        }
        if (playsOn) {
            player->drop("given up by keystone, the character plays on elsewhere", true);
            return 0;
        }
        player->giveUp();
        return 0;
    }
    return player->logout(packet->getPacketId(), softLeave);
}

int KeystonePacketHandle::handleTryLogout(Player* player, Packet* packet) {
    const uint64_t uid = packet->getUid();
    if (player == nullptr) {
        SL_LIMITED("Could not found player", SL_ERRO,
                   "Could not found player(aid=" << aidOf(uid) << ", cid=" << cidOf(uid)
                                                 << ",) it may be delete by LEAVE_MAP msg!");
        return 0;
    }
    return player->tryLogout(packet->getPacketId());
}

int KeystonePacketHandle::handleLuaReload(Packet* packet) {
    TerrainCrossData& cd = TerrainCrossData::getInstance();
    Packet* rsp = new Packet(packet->getPacketId(), M2B_LUA_RELOAD_RSP, 3);
    TerrainLuaEngine* engine = cd.getLuaEngine();
    engine->setNeedDoReload();
    const int rc = engine->reload_scripts();
    if (rc != 0 || !engine->isInterfaceComplete()) {
        rsp->writeByte(1);
        SL_ERRO("reload lua failed: " << engine->reloadFailure());
    } else {
        rsp->writeByte(0);
        SL_INFO("reload lua ok");
    }
    rsp->writeShort(static_cast<int16_t>(cd.getTerrainId()));
    reply(rsp);
    return 0;
}

int KeystonePacketHandle::handleRemoveSpace(Packet* packet) {
    uint32_t spaceId = 0;
    if (!BodyReader(packet, BodyReader::LOGGED, "B2M_REMOVE_SPACE").read(spaceId)) return -1;
    SL_DEBUG("call remove space_id=" << spaceId << ", packid=" << packet->getPacketId());
    TerrainCrossData::getInstance().getLuaEngine()->call_removeSpace(spaceId);
    return 0;
}

int KeystonePacketHandle::handleCfgReload(Packet* packet) {
    TerrainCrossData& cd = TerrainCrossData::getInstance();
    cd.getTerrain()->setWillReloadCfg();
    Packet* rsp = new Packet(packet->getPacketId(), M2B_CFG_RELOAD_RSP, 3);
    rsp->writeByte(1);
    rsp->writeShort(static_cast<int16_t>(cd.getTerrainId()));
    reply(rsp);
    SL_INFO("setWillReloadCfg.");
    return 0;
}
