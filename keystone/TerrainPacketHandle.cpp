#include "TerrainPacketHandle.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "CommanderSocketHandle.h"
#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainSocket.h"
#include "lua/lua_bind.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/StartIdentity.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"

namespace {

// Bytes of one capacity entry of a registration: U64 map-id segment, I32 maximum.
const size_t CHOOSE_ENTRY_BYTES = 12;
// One entry of M2B_HELD_COPIES: U64 gcid, U64 gpid.
const size_t HELD_COPY_ENTRY_BYTES = 16;
// Most map ids one segment may span: a segment is a range of a scene server's maps, not the id space.
const uint64_t MAP_SEGMENT_MAX_IDS = 100000;
// Most map ids one registration may name in all: each is an entry of the capacity table, so many segments at
// the width bound would make keystone insert billions of them.
const uint64_t REGISTRATION_MAX_IDS = 100000;

}  // namespace

TerrainPacketHandle* TerrainPacketHandle::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static TerrainPacketHandle* instance = new TerrainPacketHandle();
    return instance;
}

TerrainPacketHandle::~TerrainPacketHandle() {
    if (m_pInitData != nullptr) m_pInitData->decRef();
}

TerrainSocketMgr* TerrainPacketHandle::getTerrainSocketMgr() {
    return static_cast<TerrainSocketMgr*>(getBindingThreadSocketMgr());
}

int TerrainPacketHandle::handlePacket(Socket* socket, Packet* packet) {
    TerrainSocket* s = static_cast<TerrainSocket*>(socket);
    const uint16_t opcode = packet->getOpCode();
    if (opcode == 0) {
        // Any connection to the port may send it, registered or not: limited.
        SL_LIMITED("scene-server port: opcode 0", SL_ERRO,
                   "TerrainPacketHandle handlePacket :: opcode can not be 0");
        return -1;
    }
    if (!s->isLoginIn()) return handleRegisterPacket(s, packet);
    ProxySocketMgr* proxies = sProxyPacketHandle->getProxySocketMgr();
    switch (opcode) {
        case GAME_TO_PK:
        case GAME_TO_ALL_GAME:
        case GAME_TO_ALL_CLIENT:
        case GAME_TO_GAME:
            forwardCrossServer(s, packet);
            return 0;
        case PK_TO_GAME:
        case PK_TO_GAMES:
            IF_NOT(sKeystoneCrossData->isPkServer()) {
                SL_ERRO("route error:only pk base can forward PK_TO_GAME(s). ");
                return -1;
            }
            if (g_GlobalVars.bTraceDispatchMsg) SL_INFO("kuafu, forward pk to game(s), opcode=" << opcode);
            packet->incRef();
            sProxyPacketHandle->pushOutputPacket(proxies->getProxySocket(), packet);
            return 0;
        case M2B_TO_CLIENT: {
            Packet* out = toItsClients(s, packet);
            if (out == nullptr) return 0;
            if (out == packet) packet->incRef();
            if (g_GlobalVars.bTraceDispatchMsg)
                SL_INFO("Dispatch msg from terrain " << s->getTerrainId() << " to proxy, luaOpcode="
                                                     << out->getLuaOpCode() << ", packid=" << out->getPacketId()
                                                     << ", size=" << out->size());
            // A gateway that said it stops (or keystone stopping) took its clients with it, and the players'
            // logouts then tell those in view: nothing to deliver, and nothing wrong. A gateway link lost while
            // the world runs is another matter: its clients are still connected and miss this, so the frame's
            // ERROR says so.
            if (proxies->getProxySocket() == nullptr &&
                (sObjectMgr->isLogoutImm() || sKeystoneCrossData->isExit())) {
                SL_LIMITED("client message without a gateway link", SL_INFO,
                           "message for clients dropped: the gateway stopped, luaOpcode=" << packet->getLuaOpCode());
                out->decRef();
                return 0;
            }
            sProxyPacketHandle->pushOutputPacket(proxies->getProxySocket(), out);
            return 0;
        }
        case M2B_LUA_RELOAD_RSP:
        case M2B_CFG_RELOAD_RSP:
            sCommanderSocketHandle->pushToCommander(packet->getPacketId(), packet);
            return 0;
        default:
            break;
    }
    Player* player = sObjectMgr->GetPlayerByCharacterId(packet->getUid());
    switch (opcode) {
        case M2B_TO_LUA:
            sKeystoneCrossData->getLuaEngine()->call_mainIndex(player, player != nullptr ? player->getPlayerId() : 0,
                                                               packet, 1);
            break;
        case M2B_TO_MAP_SERVER:
            forwardToMapServer(packet, player);
            break;
        case M2B_REGISTER:
            SL_LIMITED("scene server registers again", SL_ERRO,
                       "Terrain socket(fd=" << s->getFd() << ") is already login!");
            break;
        case M2B_REQUEST_SPACE:
            handleRequestSpace(s, packet, player);
            break;
        case M2B_AFTER_LEAVE_MAP:
            handleAfterLeaveMap(s, packet, player);
            break;
        case M2B_AFTER_ENTER_MAP:
            handleAfterEnterMap(s, packet, player);
            break;
        case M2B_CHARACTER_LOGIN_RSP:
            handleCharacterLoginRsp(s, packet, player);
            break;
        case M2B_RECONNECT_RSP:
            handleReconnectRsp(s, packet, player);
            break;
        case M2B_TRYLOGOUT:
            handleTryLogoutPacket(s, packet, player);
            break;
        case M2B_LOGOUT_RSP:
            handleLogoutPacket(s, packet, player);
            break;
        case M2B_REMOVE_SPACE:
            handleRemoveSpace(s, packet);
            break;
        case M2B_HELD_COPIES:
            handleHeldCopies(s, packet);
            break;
        case M2B_COPY_SAVED: {
            uint64_t gpid = 0;
            if (BodyReader(packet, BodyReader::LOGGED, "M2B_COPY_SAVED").read(gpid)) {
                noteSavedLate(s->getTerrainId(), gpid,
                              sSceneCopies.noteSaved(gpid, packet->getUid(), s->getTerrainId()));
                givenUpAnswered(s->getTerrainId(), packet->getUid(), gpid);
            }
            break;
        }
        default:
            SL_LIMITED("unknown opcode from a scene server", SL_ERRO,
                       "unknown opcode=" << opcode << ", aid=" << packet->getAid() << ", cid="
                                         << packet->getCid() << ", packid=" << packet->getPacketId());
            break;
    }
    return 0;
}

void TerrainPacketHandle::forwardCrossServer(TerrainSocket*, Packet* packet) {
    const uint16_t opcode = packet->getOpCode();
    const char* refusal = opcode == GAME_TO_PK          ? "only game base can forward GAME_TO_PK."
                          : opcode == GAME_TO_ALL_GAME   ? "only game base can forward GAME_TO_ALL_GAME."
                          : opcode == GAME_TO_ALL_CLIENT ? "only game base can forward GAME_TO_ALL_CLIENT."
                                                         : "only game base can forward GAME_TO_GAME.";
    // Scripts forward what players send to other worlds, per packet: the refusal and the failure below are
    // limited, and the refusal is the whole report (a checked-condition line besides it would not be).
    if (!sKeystoneCrossData->isNormalGameServer()) {
        SL_LIMITED("cross-server forward refused", SL_ERRO, refusal);
        return;
    }
    const char* failure = opcode == GAME_TO_PK   ? "kuafu, failed to forward game to pk, opcode="
                          : opcode == GAME_TO_GAME ? "kuafu, failed to forward game to other game, opcode="
                                                   : "kuafu, failed to forward game to all game, opcode=";
    if (g_GlobalVars.bTraceDispatchMsg)
        SL_INFO((opcode == GAME_TO_PK     ? "kuafu, forward game to pk, opcode="
                 : opcode == GAME_TO_GAME ? "kuafu, forward game to other game, opcode="
                                          : "kuafu, forward game to all game, opcode=")
                << opcode);
    ProxySocket* gateway = sProxyPacketHandle->getProxySocketMgr()->getProxySocketByType(packet->getCookieProxyType());
    if (gateway == nullptr) {
        SL_LIMITED("cross-server forward failed", SL_ERRO,
                   failure << opcode << ", luaOpcode=" << packet->getLuaOpCode()
                           << ", packid=" << packet->getPacketId() << " ,aid=" << packet->getAid());
        return;
    }
    packet->incRef();
    sProxyPacketHandle->pushOutputPacket(gateway, packet);
}

bool TerrainPacketHandle::givenUpCopyOn(const TerrainSocket* s, uint64_t gpid) const {
    return m_givenUpMarks.covers(gpid, s->getTerrainId());
}

void TerrainPacketHandle::sendGivenUpLogout(TerrainSocket* s, uint64_t gcid, uint64_t gpid, bool playsOn) {
    m_givenUpMarks.logoutSent(gcid, s->getTerrainId(), gpid, playsOn);
    sendLogout(s, gcid, 0, false, true, playsOn);
    sendFence(s, gcid);
}

void TerrainPacketHandle::sendFence(TerrainSocket* s, uint64_t gcid) {
    // Every scene server echoes a probe; a nonzero uid (a gateway's probe has none) says whose mark it ends.
    Packet* fence = new Packet(m_givenUpMarks.fenceSent(gcid, s->getTerrainId(), s->getRegistration()),
                               MSG_DO_MONITOR, 8);
    fence->setUid(gcid);
    pushOutputPacket(s, fence);
}

bool TerrainPacketHandle::givenUpCopyGone(TerrainSocket* s, Packet* packet) {
    if (packet->getUid() == 0) return false;
    m_givenUpMarks.echoed(packet->getUid(), s->getTerrainId(), packet->getPacketId());
    return true;
}

void TerrainPacketHandle::refenceGivenUpCopies(TerrainSocket* s, bool first) {
    if (first) {
        m_givenUpMarks.newProcess(s->getTerrainId());
        return;
    }
    for (const GivenUpMarks::Refence& r : m_givenUpMarks.linkBack(s->getTerrainId(), s->getRegistration())) {
        if (r.logout)
            sendGivenUpLogout(s, r.gcid, r.gpid, r.playsOn);
        else
            sendFence(s, r.gcid);
    }
}

void TerrainPacketHandle::noteEntrySent(TerrainSocket* s, uint64_t gcid) {
    m_givenUpMarks.entrySent(gcid, s->getTerrainId());
}

Packet* TerrainPacketHandle::toItsClients(TerrainSocket* s, Packet* packet) {
    // The routing prefix, raw in every mode: I8 to all, then (when 0) U16 n and n player keys.
    const uint8_t* body = packet->datas();
    const size_t size = packet->dataSize();
    if (size < 1 || static_cast<int8_t>(body[0]) != 0) return packet;
    uint16_t n = 0;
    if (size >= 3) std::memcpy(&n, body + 1, sizeof(n));
    const size_t keysEnd = 3 + static_cast<size_t>(n) * sizeof(uint64_t);
    const uint16_t id = s->getTerrainId();
    if (size < keysEnd) {
        SL_LIMITED("client message with a cut key list", SL_WARN,
                   "terrain " << id << " sent a message for clients whose key list runs past the body, luaOpcode="
                              << packet->getLuaOpCode() << ", dropped");
        return nullptr;
    }
    // Filled only once a key fails: the common message, every key good, goes on as it came. A script may
    // speak to a player on any scene server (a whisper, a team or guild message).
    std::vector<uint64_t> kept;
    uint16_t dropped = 0, ofGivenUp = 0;
    uint64_t firstDropped = 0, firstGivenUp = 0;
    const bool anyGivenUp = !m_givenUpMarks.empty();
    for (uint16_t i = 0; i < n; ++i) {
        uint64_t gpid = 0;
        std::memcpy(&gpid, body + 3 + static_cast<size_t>(i) * sizeof(gpid), sizeof(gpid));
        const Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        const bool online = p != nullptr && p->getPlayerStatus() == STATUS_ONLINE;
        const bool givenUp = online && anyGivenUp && givenUpCopyOn(s, gpid);
        if (online && !givenUp) {
            if (dropped + ofGivenUp != 0) kept.push_back(gpid);
            continue;
        }
        if (givenUp && ofGivenUp++ == 0) firstGivenUp = gpid;
        if (!givenUp && dropped++ == 0) firstDropped = gpid;
        if (dropped + ofGivenUp == 1) {
            kept.reserve(n);
            for (uint16_t k = 0; k < i; ++k) {
                uint64_t before = 0;
                std::memcpy(&before, body + 3 + static_cast<size_t>(k) * sizeof(before), sizeof(before));
                kept.push_back(before);
            }
        }
    }
    if (dropped + ofGivenUp == 0) return packet;
    // A scene server speaks to players as its copies see them, and a client that left, or a move given up,
    // makes such messages often: limited.
    if (dropped != 0)
        SL_LIMITED("client message for players not online", SL_INFO,
                   "terrain " << id << " speaks to clients of players not online here: " << dropped << " of " << n
                              << " keys taken out (first gpid=" << firstDropped << "), luaOpcode="
                              << packet->getLuaOpCode() << (kept.empty() ? ", dropped" : ""));
    if (ofGivenUp != 0)
        SL_LIMITED("client message of an entry given up", SL_WARN,
                   "terrain " << id << " speaks to the client of an entry given up earlier: " << ofGivenUp << " of "
                              << n << " keys taken out (first gpid=" << firstGivenUp << "), luaOpcode="
                              << packet->getLuaOpCode() << (kept.empty() ? ", dropped" : ""));
    if (kept.empty()) return nullptr;
    // Fewer keys than came: the new body is smaller, so neither write can meet the size cap.
    Packet* copy = packet->clonePacket();
    copy->assignBody(nullptr, 0);
    copy->makeToClientPackageHead(0, kept.data(), kept.size());
    copy->AppendBuf(body + keysEnd, size - keysEnd);
    copy->updateMsgSize();
    return copy;
}

void TerrainPacketHandle::forwardToMapServer(Packet* packet, Player* player) {
    if (player == nullptr) {
        // This and the two lines below follow what scripts forward between scene servers: limited.
        SL_LIMITED("forward to scene, player not found", SL_ERRO,
                   "player not found! aid=" << packet->getAid() << ", cid=" << packet->getCid() << ", opcode="
                                            << packet->getOpCode() << "luaOpcode=" << packet->getLuaOpCode());
        return;
    }
    if (player->isTeleporting()) {
        SL_LIMITED("forward to scene, player moving", SL_INFO,
                   "M2B_TO_MAP_SERVER player is Teleporting, cachePacket, packid=" << packet->getPacketId());
        packet->incRef();
        player->cachePacket(packet);
        return;
    }
    if (player->getSpace() == nullptr) {
        SL_LIMITED("forward to scene, player not in space", SL_ERRO,
                   "player not in spcace! cachePacket," << player->ids());
        packet->incRef();
        player->cachePacket(packet);
        return;
    }
    const uint16_t id = player->getSpace()->m_terrainId;
    SL_DEBUG("Forward pack form terrain " << packet->getPacketId() << " to terrain " << id);
    packet->incRef();
    pushOutputPacket(getTerrainSocketMgr()->getTerrainByTerrainId(id), packet);
}

bool TerrainPacketHandle::readChooseInfos(uint16_t id, uint32_t count, BodyReader& in) {
    const size_t left = in.remaining();
    if (static_cast<uint64_t>(count) * CHOOSE_ENTRY_BYTES > left) {
        SL_ERRO("updateShardInfos terrainId=" << id << " count=" << count << " does not fit the body (" << left
                                              << " bytes), refused");
        return false;
    }
    SL_INFO("updateShardInfos terrainId=" << id << " count=" << count);
    ChooseInfo& info = getTerrainSocketMgr()->chooseInfoOf(id);
    info.clear();
    // The peer chooses how many segments come: every line of the loop is limited, so is the table.
    uint64_t ids = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t segment = 0;
        int32_t maxCount = 0;
        in.read(segment);
        in.read(maxCount);
        const uint32_t from = static_cast<uint32_t>(segment);
        const uint32_t to = static_cast<uint32_t>(segment >> 32);
        SL_LIMITED("scene-server registration segment", SL_DEBUG,
                   "updateShardInfos terrainId=" << id << " MapIdFrom=" << from << " MapIdTo=" << to
                                                 << " maxCount=" << maxCount);
        if (from > to) continue;
        // A space's counters are I32: a maximum below 0 is no capacity, not 4294967295 places.
        const char* skipped = nullptr;
        const uint64_t width = static_cast<uint64_t>(to) - from + 1;
        if (maxCount < 0)
            skipped = "negative maximum";
        else if (width > MAP_SEGMENT_MAX_IDS)
            skipped = "too wide";
        else if (ids + width > REGISTRATION_MAX_IDS)
            skipped = "beyond the most map ids of one registration";
        if (skipped != nullptr) {
            SL_LIMITED("scene-server registration segment skipped", SL_ERRO,
                       "updateShardInfos terrainId=" << id << " segment " << from << "-" << to << " maximum "
                                                     << maxCount << ": " << skipped << ", skipped");
            continue;
        }
        ids += width;
        for (uint64_t m = from; m <= to; ++m) info[static_cast<uint32_t>(m)] = static_cast<uint64_t>(maxCount);
    }
    return true;
}

int TerrainPacketHandle::handleRegisterPacket(TerrainSocket* s, Packet* packet) {
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("base B2M M2B_REGISTER handleRegisterPacket begin.");
    if (packet->getOpCode() != M2B_REGISTER) {
        // Until a scene server registered its link acts on nothing; a stranger repeating it cannot flood the
        // log.
        SL_LIMITED("scene-server port: before registration", SL_ERRO,
                   "OpCode error, opCode=" << packet->getOpCode()
                                           << " from a connection that has not registered, dropped");
        return -1;
    }
    TerrainSocketMgr* mgr = getTerrainSocketMgr();
    // A registration too short for its fields is dropped unanswered (the reader logs it): taking the missing
    // fields as 0 would register a scene server without its maps.
    BodyReader in(packet, BodyReader::LOGGED, "M2B_REGISTER");
    bool first = false;
    uint16_t id = 0;
    uint32_t count = 0;
    if (!(in.read(first) && in.read(id) && in.read(count))) return -1;
    if (count > peerproof::SCENE_REGISTRATION_MAX_SEGMENTS) {
        // Refused before the proof is computed: an unproven peer chooses the count.
        SL_LIMITED("Terrain register too long", SL_ERRO,
                   "Terrain register refused, id=" << id << ": " << count << " segments, more than "
                                                   << peerproof::SCENE_REGISTRATION_MAX_SEGMENTS << ", closed");
        s->shutdown();
        return -1;
    }
    // The proof trails the capacity entries; it is checked before anything of the registration is taken or
    // answered. A count that does not fit the body leaves no place for a proof: with the secret set that is
    // no proof; without it readChooseInfos refuses the count, before anything is taken either.
    const uint64_t entryBytes = static_cast<uint64_t>(count) * CHOOSE_ENTRY_BYTES;
    BodyReader proof = in;
    const bool proven = entryBytes <= in.remaining()
                            ? proof.skip(static_cast<size_t>(entryBytes)) &&
                                  peerproof::accepts(proof, peerproof::TERRAIN_TO_KEYSTONE, s->proof())
                            : !peerproof::hasSecret();
    if (!proven) {
        // Never answered: a scene server of an older build or with another secret keeps trying (limited).
        SL_LIMITED("Terrain register without proof", SL_ERRO,
                   "Terrain register refused, id=" << id << ": no valid proof of ClusterSecret, closed");
        s->shutdown();
        return -1;
    }
    peerproof::provenBy(*s);
    char name[64];
    snprintf(name, sizeof(name), "B2M_%u", static_cast<unsigned>(id));
    s->setName(name);
    auto refuse = [&]() {
        Packet* rsp = new Packet(packet->getPacketId(), B2M_REGISTER_RSP, 1);
        rsp->writeByte(255);
        peerproof::appendAnswer(rsp, peerproof::TERRAIN_TO_KEYSTONE, s->proof());
        pushOutputPacket(s, rsp);
        // The link stays open and the scene server tries again on it: with a challenge of its own.
        s->sendChallenge();
        return -1;
    };
    if (id == 0 || id >= TERRAIN_ID_LIMIT) {
        // Answered like a taken id; logged once per link, so a peer repeating it cannot flood the log.
        if (s->firstRefusal())
            SL_ERRO("Terrain register refused, id=" << id << " outside 1-" << TERRAIN_ID_LIMIT - 1);
        return refuse();
    }
    TerrainSocket* holder = mgr->getTerrainByTerrainId(id);
    if (holder != nullptr && holder != s) {
        // The scene server tries again on this link until the old one is gone, and a peer may repeat it as
        // fast as it likes: once per link.
        if (s->firstRefusal())
            SL_ERRO("Socket(fd=" << s->getFd() << ") bind mapid error, mapid had already exist, map(" << id
                                 << ")->Socket*(fd=" << holder->getFd() << ")");
        return refuse();
    }
    SL_INFO("Get mapId:" << id << " count:" << count);
    if (!readChooseInfos(id, count, in)) return -1;
    if (first) {
        SL_INFO("terrain " << id << " first register!");
        sSceneCopies.noteRestarted(id, fixPlayerStatus(id, packet->getPacketId()), time(nullptr));
    } else {
        SL_INFO("terrain " << id << " reconnect register!");
    }
    SL_INFO("Add TerrainSocket:(mapId[=" << id << "]->Socket*[fd=" << s->getFd());
    s->setTerrainId(id);
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "_%d", static_cast<int>(id));
    s->setName(s->getName() + suffix);
    mgr->bindTerrainId2Terrain(id, s);
    s->setLoginIn(true);
    s->markProven();
    s->setRegistration(++m_registrations);
    sSceneCopies.noteRegistered(id, s->getRegistration(), first);
    SL_INFO("terrain:" << id << " count:" << count);
    s->updateShardInfos(&mgr->chooseInfoOf(id));
    // Trailing U64: this keystone's start identity. A scene server that saw another one before holds players
    // this keystone never had (it was started again) and logs them out itself. Trailing U32: the answer wait,
    // which the scene server keeps its logout save wait below (this value is its one source).
    Packet* rsp = new Packet(packet->getPacketId(), B2M_REGISTER_RSP, 17);
    rsp->writeByte(0);
    rsp->writeUInt(sKeystoneCrossData->getAid());
    rsp->writeUInt64(processStartIdentity());
    rsp->writeUInt(static_cast<uint32_t>(sKeystoneCrossData->getSceneAnswerWaitSeconds()));
    peerproof::appendAnswer(rsp, peerproof::TERRAIN_TO_KEYSTONE, s->proof());
    pushOutputPacket(s, rsp);
    // A new process holds no copy of the last one; one made from a state handed to it again below is marked
    // anew. The same process gets a fence after what it is told again.
    if (first) refenceGivenUpCopies(s, true);
    sendGivenUp(id, s, first);
    if (!first) refenceGivenUpCopies(s, false);
    resumeEntries(id, first);
    if (!first) sendMovesAgain(s);
    if (mgr->markSeen(id)) {
        lua_State* L = sKeystoneCrossData->getLuaEngine()->getLuaState();
        lua_bind::call<void>(L, "c_afterTerrainRegister", static_cast<double>(id));
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("base B2M handleRegisterPacket end.");
    return 0;
}

std::vector<uint64_t> TerrainPacketHandle::fixPlayerStatus(uint16_t id, uint32_t packetId) {
    std::vector<uint64_t> keys;
    for (auto& entry : sObjectMgr->GetAllPlayers()) {
        Player* p = entry.second;
        Space* target = sSpaceMgr->GetSpace(p->getEnterSpaceId());
        // A move to the new process whose state keystone keeps, or whose leave is still under way on another
        // scene server, goes on: its entry goes to the new process (resumeEntries, or once the state arrives).
        const Player::StatePlace place = p->statePlace();
        if (p->isTeleporting() && p->getEnterTerrainIdx() == id &&
            (place == Player::STATE_KEPT || (place == Player::STATE_ON_SCENE && p->stateTerrainId() != id)))
            continue;
        if ((p->getSpace() != nullptr && p->getSpace()->m_terrainId == id) ||
            (target != nullptr && target->m_terrainId == id))
            keys.push_back(entry.first);
    }
    // Only a state that lived on the last process goes with it: one that keystone keeps, one on another scene
    // server and a first entry's (the row's) do not. Whether that process stopped in order its first report
    // says.
    size_t onScene = 0;
    for (uint64_t gpid : keys) {
        const Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p->statePlace() == Player::STATE_ON_SCENE && p->stateTerrainId() == id) ++onScene;
    }
    m_forcedOut[id] = onScene;
    if (!keys.empty()) SL_WARN("force remove " << keys.size() << " players");
    for (uint64_t gpid : keys) {
        // Looked up again: a script call may have removed players meanwhile.
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr) continue;
        // A client still playing would stay in game at the gateway with every packet dropped: it is told, so
        // it logs in again (its player is gone here).
        const bool online = p->getPlayerStatus() == STATUS_ONLINE;
        sKeystoneCrossData->getLuaEngine()->call_logout(p, packetId, p->isSoftLeave());
        p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p != nullptr) {
            // One per player of the scene server that came back: limited, the count above says how many.
            SL_LIMITED("force remove player", SL_WARN,
                       "force remove player, " << p->ids() << ", nick=" << logOutside(p->getNickName()));
            p->setPlayerStatus(STATUS_LOGOUT_END);
            sObjectMgr->PlayerRemove(p);
        }
        if (online) sendToGateway(B2P_FORCE_LOGOUT, gpid, 0);
    }
    return keys;
}

int TerrainPacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Only a registered scene server answers probes: the answer goes to the own gateway's clients.
    if (!static_cast<TerrainSocket*>(s)->isLoginIn()) return -1;
    if (givenUpCopyGone(static_cast<TerrainSocket*>(s), packet)) return 0;
    SL_LIMITED("monitor answer from a scene server", SL_INFO,
               s->getName() << ", forward to proxy, packid=" << packet->getPacketId());
    packet->writeUInt64(Timediff::nowUs());
    packet->incRef();
    sProxyPacketHandle->pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), packet);
    return 0;
}

// Reads n x {U64 gcid, U64 gpid} after their count (the gcids too when asked); false (nothing read) when the
// count runs past the body.
static bool readHeldList(BodyReader& in, uint32_t n, std::vector<uint64_t>& gpids,
                         std::vector<uint64_t>* gcids = nullptr) {
    if (in.remaining() / HELD_COPY_ENTRY_BYTES < n) return false;
    gpids.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t gcid = 0, gpid = 0;
        in.read(gcid);
        in.read(gpid);
        gpids.push_back(gpid);
        if (gcids != nullptr) gcids->push_back(gcid);
    }
    return true;
}

void TerrainPacketHandle::handleHeldCopies(TerrainSocket* s, Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "M2B_HELD_COPIES");
    const uint16_t id = s->getTerrainId();
    uint32_t n = 0;
    if (!in.read(n)) return;
    // Read whole before any entry is taken: a cut list taken as the report would let the logins of the copies
    // it lost load their older rows, end a stop's wait early, or end logouts whose states were not saved.
    std::vector<uint64_t> named, namedGcids;
    if (!readHeldList(in, n, named, &namedGcids)) {
        SL_LIMITED("malformed held-copies report", SL_ERRO,
                   "M2B_HELD_COPIES: the count runs past the body, report dropped, terrain:"
                       << id << ", n=" << n << ", bytes=" << in.remaining());
        return;
    }
    // Trailing Bool true: states a stop of the scene server kept, named unasked at its registration or by that
    // stop. They hold their logins, but the report is not one of its players: taken for the answer to a save
    // request, it would end an orderly stop before those players' copies were named.
    bool keptOnly = false;
    in.trailing(keptOnly);
    // Trailing Bool after it: the last process of a scene server started anew ended without an orderly stop
    // (absent: an older scene server, which does not say).
    bool crashed = false;
    const bool saysEnd = keptOnly && in.trailing(crashed);
    // Then Bool true, U32 m, m x {U64 gcid, U64 gpid}: the report is the orderly stop's last word, and names
    // the states it saved besides those it kept (absent: a start's report, or an older scene server).
    bool stopped = false;
    std::vector<uint64_t> saved, savedGcids;
    if (saysEnd && !crashed && in.trailing(stopped) && stopped) {
        uint32_t m = 0;
        if (!in.read(m) || !readHeldList(in, m, saved, &savedGcids)) {
            SL_LIMITED("malformed stop report", SL_ERRO,
                       "M2B_HELD_COPIES: the saved list of scene server " << id << "'s stop runs past the body, "
                                                                          << "report dropped, m=" << m);
            return;
        }
    }
    const time_t now = time(nullptr);
    for (size_t i = 0; i < named.size(); ++i) sSceneCopies.noteHeld(named[i], namedGcids[i], id, now);
    sSceneCopies.noteAnyReport(id);
    if (stopped) {
        handleStopReport(id, named, namedGcids, saved, savedGcids);
        return;
    }
    auto forced = m_forcedOut.find(id);
    if (keptOnly && forced != m_forcedOut.end()) {
        const size_t players = forced->second;
        m_forcedOut.erase(forced);
        sSceneCopies.noteLastEnd(id, !saysEnd  ? SceneCopies::ENDED_UNSAID
                                     : crashed ? SceneCopies::ENDED_CRASHED
                                               : SceneCopies::ENDED_IN_ORDER);
        if (players == 0) {
            // Nothing of this run was on that process: nothing to say.
        } else if (!saysEnd) {
            SL_WARN("scene server " << id << " started anew, not saying how its last process ended: " << players
                                    << " characters on it may have lost their play since their last save");
        } else if (crashed) {
            SL_ERRO("scene server " << id << " ended without an orderly stop: " << players
                                    << " characters on it lost what they did since their last save");
        } else {
            SL_INFO("scene server " << id << " stopped in order: the states of the " << players
                                    << " characters on it were saved or kept");
        }
    }
    if (keptOnly) {
        SL_INFO("scene server " << id << " saves " << n << " states an earlier stop of it kept; "
                                << "their logins wait for the saves");
        return;
    }
    sSceneCopies.noteReported(id, s->getRegistration(), now);
    SL_INFO("scene server " << id << " saves " << n << " copies of players it held for a "
                            << "keystone that is gone; their logins wait for the saves");
}

void TerrainPacketHandle::handleStopReport(uint16_t id, const std::vector<uint64_t>& kept,
                                           const std::vector<uint64_t>& keptGcids,
                                           const std::vector<uint64_t>& saved,
                                           const std::vector<uint64_t>& savedGcids) {
    for (uint64_t gcid : keptGcids) sSceneCopies.noteSavedAtStop(gcid, id);
    for (size_t i = 0; i < saved.size(); ++i) {
        const uint64_t gpid = saved[i];
        // A copy it saved for a keystone that is gone is saved too, and so is a state of that character
        // handed to it, as a 4042 says: that one is not handed again.
        noteSavedLate(id, gpid, sSceneCopies.noteSaved(gpid, savedGcids[i], id));
        sSceneCopies.noteSavedAtStop(savedGcids[i], id);
        givenUpAnswered(id, savedGcids[i], gpid);
    }
    SL_INFO("scene server " << id << " stops in order: it saved " << saved.size() << " states and kept "
                            << kept.size() << " for its next start; those players' logouts end without it");
}
