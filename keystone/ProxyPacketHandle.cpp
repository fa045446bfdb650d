#include "ProxyPacketHandle.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "CommanderSocketHandle.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxySocket.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/LuaOpCodes.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/StartIdentity.h"
#include "util/Clock.h"
#include "util/ConfigFile.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"

namespace {

// Lua opcodes of a tool's message for the scripts' internal entry point.
const uint16_t TOOL_INTERNAL_LUA_FIRST = 101;
const uint16_t TOOL_INTERNAL_LUA_LAST = 900;
// Lua opcodes above this go to the player's scene server.
const uint16_t LUA_OPCODE_TERRAIN_FIRST = 4001;

uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

// Area ids are positive configuration integers (`ARENA_ID`).
const uint32_t AREA_ID_MAX = 0x7FFFFFFFu;

size_t countOnline() {
    size_t n = 0;
    for (const auto& entry : sObjectMgr->GetAllPlayers())
        if (entry.second->getPlayerStatus() == STATUS_ONLINE) ++n;
    return n;
}

}  // namespace

// Why a gateway registration lies outside what this world admits, or null when it may go on to the
// registration steps. Checked first, so that a refused identity never disturbs a registered link.
const char* ProxyPacketHandle::identityRefusal(uint16_t harborType, uint32_t fromAid) {
    KeystoneCrossData* cross = sKeystoneCrossData;
    if (fromAid == 0 || fromAid > AREA_ID_MAX) return "the area id is not a configurable one (1-2147483647)";
    // A gateway of this world has this world's type; anything else claiming the area id would replace it.
    if (fromAid == cross->getAid())
        return harborType == cross->getHarborType() ? nullptr : "the own area id with another harborType";
    if (harborType != 0 && cross->isNormalGameServer() && !cross->admitsPkProxyType(harborType))
        return "a cross-server harborType not listed in Keystone.PkProxyTypes";
    return nullptr;
}

bool ProxyPacketHandle::refusalOpensEpisode(uint16_t harborType, uint32_t fromAid, const std::string& peerIp,
                                            time_t now, uint64_t& lastEpisodeRefusals) {
    lastEpisodeRefusals = 0;
    const auto key = std::make_tuple(harborType, fromAid, peerIp);
    auto it = m_refused.find(key);
    if (it != m_refused.end() && now - it->second.lastSeen < REFUSAL_EPISODE_GAP_S) {
        it->second.lastSeen = now;
        ++it->second.count;
        return false;
    }
    if (it != m_refused.end()) {
        lastEpisodeRefusals = it->second.count;
        it->second = Refused{now, 1};
        return true;
    }
    if (m_refused.size() >= REFUSED_KEPT) {
        auto oldest = m_refused.begin();
        for (auto at = m_refused.begin(); at != m_refused.end(); ++at)
            if (at->second.lastSeen < oldest->second.lastSeen) oldest = at;
        m_refused.erase(oldest);
    }
    m_refused.emplace(key, Refused{now, 1});
    return true;
}

ProxyPacketHandle* ProxyPacketHandle::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static ProxyPacketHandle* instance = new ProxyPacketHandle();
    return instance;
}

ProxySocketMgr* ProxyPacketHandle::getProxySocketMgr() {
    return static_cast<ProxySocketMgr*>(getBindingThreadSocketMgr());
}

void ProxyPacketHandle::pushOutputPacket(ProxySocket* s, Packet* packet) {
    if (packet == nullptr) return;
    const uint32_t id = packet->getPacketId();
    // The gateway's forced-logout and game-login notices always reach the gateway, whatever id they echo.
    const bool gatewayOnly = packet->getOpCode() == B2P_FORCE_LOGOUT || packet->getOpCode() == B2P_PLAYER_GAME_LOGIN;
    if (!gatewayOnly && id >= 1 && id <= COMMANDER_PACKID_MAX && sCommanderSocketHandle->forwardToCommander(packet) == 1)
        return;
    PacketHandle::pushOutputPacket(s, packet);
}

int ProxyPacketHandle::handlePacket(Socket* socket, Packet* packet) {
    ProxySocket* s = static_cast<ProxySocket*>(socket);
    const uint16_t opcode = packet->getOpCode();
    const bool own = s == getProxySocketMgr()->getProxySocket();
    // Heard: a proven gateway claiming this link's identity does not take it while it speaks.
    s->updateLastTime();
    if (opcode != P2B_REGISTER && !s->isRegistered()) {
        // Until a gateway registered (and proved the cluster secret) its link speaks for nobody: not for this
        // world's players, nor for linked worlds, nor for the tools waiting on their answers.
        SL_LIMITED("gateway port: before registration", SL_ERRO,
                   "opcode=" << opcode << " from a connection that has not registered, name=" << s->getName()
                             << ", dropped");
        return -1;
    }
    switch (opcode) {
        case CLIENT_DISPATCH:
        case MSG_LOGOUT:
        case P2B_UPDATE_LOGOUT_SPAN:
            // Only the own gateway speaks for this world's players.
            if (!own) {
                SL_ERRO("opcode=" << opcode << " from a gateway that is not the own one, name=" << s->getName()
                                  << ", dropped");
                return -1;
            }
            if (opcode == CLIENT_DISPATCH) {
                handleClientPacket(s, packet);
            } else if (opcode == MSG_LOGOUT) {
                handleDisconnectPacket(s, packet);
            } else {
                SL_INFO("set logout immediately");
                sObjectMgr->setLogoutImm();
            }
            return 0;
        case GAME_TO_PK:
        case PK_TO_GAME:
        case PK_TO_GAMES:
        case GAME_TO_ALL_GAME:
        case GAME_TO_GAME:
            if (acceptCrossServer(packet)) handleClientPacket(s, packet);
            return 0;
        case GAME_TO_ALL_CLIENT:
            if (acceptCrossServer(packet)) {
                packet->setOpCode(B2C_TO_CLIENTS);
                packet->incRef();
                pushOutputPacket(getProxySocketMgr()->getProxySocket(), packet);
            }
            return 0;
        case P2B_SEND_PLAYER_NUM: {
            uint32_t count = 0;
            if (!BodyReader(packet, BodyReader::LOGGED, "P2B_SEND_PLAYER_NUM").read(count)) return -1;
            SL_INFO("P2B_SEND_PLAYER_NUM. Server Player Num=" << count << ", name=" << s->getName());
            sKeystoneCrossData->SetPlayerNumber(s->getAid(), count);
            return 0;
        }
        case P2B_REGISTER:
            return handleProxyRegisterPacket(s, packet);
        case P2B_SERVER_ALIVE:
            return handleServerAlivePacket(s, packet);
        case P2B_PKSERVERLOGIN:
            return handlePkServerLoginPacket(s, packet);
        case P2B_CFG_RELOAD_RSP:
        case P2B_LUA_RELOAD_RSP:
            sCommanderSocketHandle->pushToCommander(packet->getPacketId(), packet);
            return 0;
        default:
            SL_ERRO("opcode = " << opcode << ", it must be 0");
            return -1;
    }
}

bool ProxyPacketHandle::acceptCrossServer(Packet* packet) {
    const uint16_t opcode = packet->getOpCode();
    const char* trace = "";
    const char* refusal = "";
    bool wantPk = false;
    switch (opcode) {
        case GAME_TO_PK:
            trace = "kuafu, from game to pk, opcode=";
            refusal = "route error:only pk base can receive GAME_TO_PK. ";
            wantPk = true;
            break;
        case PK_TO_GAME:
            trace = "kuafu, from pk to game, opcode=";
            refusal = "route error:only game base can receive PK_TO_GAME. ";
            break;
        case PK_TO_GAMES:
            trace = "kuafu, from pk to games, opcode=";
            refusal = "route error:only game base can receive PK_TO_GAMES. ";
            break;
        case GAME_TO_ALL_GAME:
            trace = "kuafu, from game to all game, opcode=";
            refusal = "route error:only game base can receive GAME_TO_ALL_GAME. ";
            break;
        case GAME_TO_ALL_CLIENT:
            trace = "kuafu, from game to all client, opcode=";
            refusal = "route error:only game base can receive GAME_TO_ALL_CLIENT. ";
            break;
        default:
            trace = "kuafu, from game to other game, opcode=";
            refusal = "route error:only game base can receive GAME_TO_GAME. ";
            break;
    }
    // One line per packet the players of linked worlds send each other: limited.
    SL_LIMITED("cross-server packet", SL_INFO,
               trace << opcode << ", luaOpcode=" << packet->getLuaOpCode() << ", packid="
                     << packet->getPacketId() << ",aid=" << packet->getAid() << ",cid=" << packet->getCid());
    // The refusal is the whole report: a checked-condition line besides it would be unlimited.
    if (wantPk ? !sKeystoneCrossData->isPkServer() : !sKeystoneCrossData->isNormalGameServer()) {
        SL_LIMITED("cross-server route refused", SL_ERRO, refusal);
        return false;
    }
    return true;
}

void ProxyPacketHandle::handleClientPacket(ProxySocket* s, Packet* packet, bool mayHold) {
    (void)s;
    const uint16_t luaOpcode = packet->getLuaOpCode();
    bool internal = packet->getOpCode() != 0;
    if (!internal)
        internal = packet->getPacketId() <= COMMANDER_PACKID_MAX && luaOpcode >= TOOL_INTERNAL_LUA_FIRST &&
                   luaOpcode <= TOOL_INTERNAL_LUA_LAST;
    const uint64_t gpid = packet->getUid();
    Player* player = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (sKeystoneCrossData->isExit() && packet->getOpCode() == 0 && !internal &&
        (player == nullptr || player->getPlayerStatus() != STATUS_ONLINE) &&
        LuaOpCodes::checkLineState(luaOpcode, nullptr) && !LuaOpCodes::checkLineState(luaOpcode, packet)) {
        // A login (a message of a client without an online player) while keystone stops in order: the copy it
        // would make is one the stop may no longer wait for. The client is told to log in again (2002: code 6),
        // which reaches the next keystone.
        SL_LIMITED("login refused while stopping", SL_INFO,
                   "login refused: keystone is stopping, gpid=" << gpid << ", luaOpcode=" << luaOpcode);
        sTerrainPacketHandle->sendToGateway(B2P_FORCE_LOGOUT, gpid, 0);
        return;
    }
    if (mayHold && player != nullptr && player->getPlayerStatus() > STATUS_DISCONNECT_ING && packet->getOpCode() == 0 &&
        !internal && LuaOpCodes::checkLineState(luaOpcode, nullptr) && !LuaOpCodes::checkLineState(luaOpcode, player)) {
        // A login (a message for a client without a player) while the player's logout is under way: the
        // scripts would refuse it ("error status") and the client would have to try again. It waits for the
        // logout to end instead, a few round trips to the scene server. A login repeated meanwhile takes the
        // kept one's place without a line of its own: a client may send them as fast as its gateway lets it.
        if (sObjectMgr->holdLogin(gpid, packet))
            SL_INFO("login waits for the logout under way, " << player->ids() << ", status="
                                                             << player->getPlayerStatus() << ", luaOpcode=" << luaOpcode);
        return;
    }
    if (mayHold && player == nullptr && packet->getOpCode() == 0 && !internal &&
        LuaOpCodes::checkLineState(luaOpcode, nullptr) && sSceneCopies.holdsLogin(gpid, time(nullptr))) {
        // A scene server may hold a copy of the account's character newer than its row: the login would load
        // the older row. It waits for the copy's save (or the report wait) the same way.
        if (sObjectMgr->holdLogin(gpid, packet))
            SL_INFO("login waits for the scene servers' saves, gpid=" << gpid);
        return;
    }
    if (player != nullptr && player->getPlayerStatus() != STATUS_ONLINE) player = nullptr;
    if (!LuaOpCodes::checkLineState(luaOpcode, player)) {
        // Every client packet can arrive in the wrong state (after a crash: all of them at once).
        static LogLimiter& s_notMatchLog = *new LogLimiter("luaOpcode not metch");
        if (!s_notMatchLog.allow()) return;
        std::ostringstream os;
        os << "ProxyPacketHandle::handlePacket() :: luaOpcode=" << luaOpcode << " not metch lplr="
           << static_cast<void*>(player) << ", aid=" << packet->getAid() << ", pid=" << packet->getPid()
           << ", packid=" << packet->getPacketId() << " ,gpid=" << gpid << " ,opcode=" << packet->getOpCode();
        PrintAndLogError("%s", os.str().c_str());
        SL_ERRO(os.str());
        return;
    }
    packet->setCookieUidSaved(gpid);
    packet->setUid(player != nullptr ? player->getCharacterId() : 0);
    if (luaOpcode >= LUA_OPCODE_TERRAIN_FIRST && player != nullptr) {
        if (player->isTeleporting()) {
            SL_LIMITED("player isTeleporting", SL_ERRO,
                       "player isTeleporting! " << player->ids() << ", cache this packet, packid="
                                                << packet->getPacketId() << ", luaOpcode=" << luaOpcode);
            packet->incRef();
            player->cachePacket(packet);
        } else if (player->getSpace() != nullptr) {
            const uint16_t terrainId = player->getSpace()->m_terrainId;
            TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
            if (terrain != nullptr) {
                SL_DEBUG("Dispatch msg to terrain , serverid=" << terrainId << ", luaOpcode=" << luaOpcode << ", "
                                                               << player->ids() << ", packid=" << packet->getPacketId());
                packet->incRef();
                sTerrainPacketHandle->pushOutputPacket(terrain, packet);
            } else {
                SL_LIMITED("terrain is disconnect", SL_ERRO,
                           "terrain  is disconnect!  serverid="
                               << terrainId << " is disconnect, " << player->ids()
                               << ", packid=" << packet->getPacketId() << ", luaOpcode=" << luaOpcode);
            }
        } else {
            SL_LIMITED("player not inmap", SL_ERRO,
                       "player not inmap! " << player->ids() << ", cache this packet, packid="
                                            << packet->getPacketId() << ", luaOpcode=" << luaOpcode);
            packet->incRef();
            player->cachePacket(packet);
        }
        return;
    }
    KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
    if (engine != nullptr) engine->call_mainIndex(player, gpid, packet, internal ? 1 : 0);
}

int ProxyPacketHandle::handleProxyRegisterPacket(ProxySocket* s, Packet* packet) {
    ProxySocketMgr* mgr = getProxySocketMgr();
    KeystoneCrossData* cross = mgr->getKeystoneCrossData();
    BodyReader in(packet, BodyReader::LOGGED, "P2B_REGISTER");
    uint16_t harborType = 0;
    uint32_t fromAid = 0, externalPort = 0;
    std::string externalIp;
    // A registration too short for its fields, or with an address past its bound, is dropped unanswered (the
    // reader logs it) and closed before any proof is computed.
    if (!(in.read(harborType) && in.read(fromAid) && in.str(externalIp, peerproof::GATEWAY_ADDRESS_MAX_BYTES) &&
          in.read(externalPort))) {
        if (!s->isRegistered()) s->shutdown();
        return -1;
    }
    // Trailing U64: the gateway's start identity; a gateway that sends none is taken as before (unknown).
    uint64_t identity = 0;
    in.trailing(identity);
    const uint32_t ownAid = cross->getAid();
    if (!peerproof::accepts(in, peerproof::GATEWAY_TO_KEYSTONE, s->proof())) {
        // Never answered: a stranger learns nothing; a gateway of an older build or with another secret keeps
        // trying, so the line is limited.
        std::string peerIp;
        s->getPeerIp(peerIp);
        SL_LIMITED("Proxy register without proof", SL_ERRO,
                   "Proxy register refused, harborType=" << harborType << ", fromAid=" << fromAid
                                                         << ", proxyIp:" << peerIp
                                                         << ": no valid proof of ClusterSecret, closed");
        s->shutdown();
        return -1;
    }
    peerproof::provenBy(*s);
    const uint16_t ownType = cross->getHarborType();
    std::string peerIp;
    s->getPeerIp(peerIp);

    if (const char* why = identityRefusal(harborType, fromAid)) {
        // Closed rather than left open: the same identity would only be refused again.
        uint64_t lastEpisode = 0;
        if (refusalOpensEpisode(harborType, fromAid, peerIp, time(nullptr), lastEpisode)) {
            std::string episode = "logged once while it keeps trying";
            if (lastEpisode > 0) episode += "; refused " + std::to_string(lastEpisode) + " times the last time";
            // Many identities at once (a local process trying them) are limited as one kind.
            SL_LIMITED("Proxy register refused", SL_ERRO,
                       "Proxy register refused, harborType=" << harborType << ", fromAid=" << fromAid
                                                             << ", proxyIp:" << peerIp << ": " << why << " ("
                                                             << episode << ")");
        }
        s->shutdown();
        return -1;
    }
    m_refused.erase(std::make_tuple(harborType, fromAid, peerIp));
    ProxySocket* ownLink = mgr->getProxySocket();
    const time_t quiet = cross->getKeepAliveMaxTimeSpan();
    if (fromAid == ownAid && ownLink != nullptr && ownLink != s &&
        peerproof::keepsIdentity(*ownLink, quiet)) {
        // A restarted gateway whose old link is still up would replace it: the live link stays (without the
        // secret nothing tells the newcomer from a stranger; with it, a proven one waits until the old link
        // is gone or silent) and the newcomer tries again. Both lines name the holder: when it is a second
        // gateway started by mistake, it is the one to stop.
        const std::string holder = ownLink->getIP() + ":" + std::to_string(ownLink->getPort());
        SL_LIMITED(
            "own gateway registers while its link is up", SL_ERRO,
            "Proxy register refused, proxyIp:" << peerIp << ": the own gateway's link is up and heard within "
                                               << quiet << " s; a live link is not taken over, closed; "
                                               << "the link is held by the gateway at " << holder);
        s->closeAfterAnswer();
        PacketHandle::pushOutputPacket(s, heldLinkRefusal(s, ownType, holder));
        return -1;
    }
    if (harborType != 0) {
        ProxySocket* old = mgr->getProxySocketByType(harborType);
        if (old != nullptr && old != s) {
            const bool same = old->getHarborExternalIp() == externalIp && old->getHarborExternalPort() == externalPort;
            PrintAndLogError(
                "One Proxy for each proxy type only,check pkservers setting pls!!!!harborType:%d "
                "current(aid=%d,Ip:%s,port:%u),requester(aid:%d,extIP:%s extPort:%d realIp:%s comresult:%d)",
                harborType, old->getAid(), old->getHarborExternalIp().c_str(), old->getHarborExternalPort(), fromAid,
                externalIp.c_str(), externalPort, peerIp.c_str(), same ? 1 : 0);
            // Only a peer that proved the cluster secret may close the live link of its type, once it is
            // silent.
            if (same && peerproof::hasSecret() && !peerproof::keepsIdentity(*old, quiet)) {
                mgr->clearProxySocket(old);
                old->shutdown();
                s->shutdown();
                PrintAndLogError("断开所有的连接，让重连！");
            } else {
                PrintAndLogError("断开，不让重连！");
                s->shutdown();
            }
            return -1;
        }
    }
    if (fromAid != ownAid && harborType == ownType) {
        SL_ERRO("handleProxyRegisterPacket harborType=" << harborType << " this.harborType=" << ownType
                                                        << " should not equal!");
        return -1;
    }
    if (fromAid != ownAid && cross->isPkServer()) {
        SL_ERRO("handleProxyRegisterPacket must be game base.aid:" << ownAid << " fromaid:" << fromAid);
        return -1;
    }
    if (harborType == 0) {
        IF_NOT(fromAid == getProxySocketMgr()->getKeystoneCrossData()->getAid()) {
            SL_ERRO("handleProxyRegisterPacket game .aid:" << ownAid << " !=fromaid:" << fromAid);
            return -1;
        }
    }
    SL_INFO("Proxy register, harborType=" << harborType << ", fromAid=" << fromAid << ", proxyIp:" << peerIp);
    if (!s->isConnected()) {
        SL_ERRO("socket:" << static_cast<void*>(s) << " had disconnect, fd=" << s->getFd() << ", name=" << s->getName());
        return -1;
    }
    mgr->clearProxySocket(s);
    s->setProxyType(harborType);
    s->setAid(fromAid);
    s->setRegistered(true);
    s->markProven();
    mgr->addProxySocket(s, externalIp, externalPort);
    const char* base = "sckB2P";
    if (fromAid == ownAid) {
        // A restarted gateway replaces a link the frame has not noticed gone yet: the old one is closed, so
        // nothing meant for the new gateway lingers on it.
        ProxySocket* old = mgr->getProxySocket();
        if (old != nullptr && old != s) {
            SL_WARN("own gateway registers again, closing the old link " << old->getName());
            mgr->clearProxySocket(old);
            old->shutdown();
        }
        mgr->setProxySocket(s);
        sObjectMgr->clearLogoutImm();
        const time_t lostAt = mgr->takeOwnLinkLostAt();
        takeOwnGatewayIdentity(identity, lostAt != 0 ? lostAt : time(nullptr));
        m_gatewayPlayersGivenUp = false;
    } else {
        mgr->addPkProxySocket(s);
        base = harborType == 0 ? "sckB2ProxyGame" : "sckB2ProxyPK";
    }
    char name[128];
    snprintf(name, sizeof(name), "%s_%u_%u", base, static_cast<unsigned>(harborType), fromAid);
    s->setName(name);
    if (m_clientPort == -1) {
        DECL_CONFIG();
        m_clientPort = Config.getIntDefault("Harbor", "Port", 0);
        IF_NOT(m_clientPort > 0) {}
    }
    // Trailing U64: this keystone's start identity, by which the gateway tells a keystone started again
    // (whose players are gone) from a link that only dropped.
    Packet* rsp = new Packet(0, B2P_REGISTER_RSP, 20);
    rsp->writeInt(static_cast<int32_t>(ownAid));
    rsp->writeInt(static_cast<int32_t>(ownType));
    rsp->writeInt(m_clientPort);
    if (m_answeredIdentity == 0) m_answeredIdentity = processStartIdentity();
    rsp->writeUInt64(m_answeredIdentity);
    // Last: keystone's own proof, without which the gateway sends nothing more on this link.
    peerproof::appendAnswer(rsp, peerproof::GATEWAY_TO_KEYSTONE, s->proof());
    PacketHandle::pushOutputPacket(s, rsp);
    if (fromAid == ownAid) {
        PrintAndLogApp("Proxy SELF Connecting. fd=%u,proxyType=%u,aid=%u.", static_cast<unsigned>(s->getFd()),
                       static_cast<unsigned>(harborType), fromAid);
        IF_NOT(ownType == harborType) {}
    } else {
        PrintAndLogApp("Proxy Other Connecting. fd=%u,proxyType=%u,aid=%u,ip=%s, myHarborType=%u,myAid=%u.",
                       static_cast<unsigned>(s->getFd()), static_cast<unsigned>(harborType), fromAid, peerIp.c_str(),
                       static_cast<unsigned>(ownType), ownAid);
    }
    return 0;
}

Packet* ProxyPacketHandle::heldLinkRefusal(ProxySocket* s, uint16_t ownType, const std::string& holder) {
    Packet* rsp = new Packet(0, B2P_REGISTER_RSP, 64);
    rsp->writeInt(0);
    rsp->writeInt(static_cast<int32_t>(ownType));
    rsp->writeInt(0);
    rsp->writeUInt64(0);
    peerproof::appendAnswer(rsp, peerproof::GATEWAY_TO_KEYSTONE, s->proof());
    rsp->writeString(holder.c_str());
    return rsp;
}

void ProxyPacketHandle::takeOwnGatewayIdentity(uint64_t identity, time_t lostAt) {
    const uint64_t before = m_ownGatewayIdentity;
    if (identity != 0) m_ownGatewayIdentity = identity;
    // The first registration, a gateway without an identity, or the same process back after its link dropped:
    // its clients are still connected, so its players play on.
    if (identity == 0 || before == 0 || identity == before) return;
    // A gateway started again has lost every client: each online player is taken as having left when the old
    // gateway went, so it is logged out (saved) the logout time-out after that unless it comes back first,
    // and its first login on the new gateway finds it disconnecting (a reconnect).
    PrintAndLogApp("Own gateway started again (new start identity): %u online players lost their clients.",
                   static_cast<unsigned>(countOnline()));
    leaveOnlinePlayers(lostAt);
}

void ProxyPacketHandle::checkOwnGatewayAbsence(time_t now) {
    ProxySocketMgr* mgr = getProxySocketMgr();
    const time_t lostAt = mgr->ownLinkLostAt();
    if (mgr->getProxySocket() != nullptr || lostAt == 0) return;
    if (now - lostAt < sKeystoneCrossData->getLogoutTimeout()) return;
    const bool first = !m_gatewayPlayersGivenUp;
    m_gatewayPlayersGivenUp = true;
    const size_t online = countOnline();
    if (online == 0) return;
    // Later on, a player made online meanwhile (vault answering a login from before the loss that was not
    // noted as under way) has no client either: without this it would stay online for good.
    if (first)
        PrintAndLogApp("Own gateway gone for %ld s: its %u online players are logged out unless they come back.",
                       static_cast<long>(now - lostAt), static_cast<unsigned>(online));
    else
        SL_LIMITED("gateway gone, players made since", SL_WARN,
                   "Own gateway still gone: " << online << " players made online since are logged out");
    leaveOnlinePlayers(lostAt);
    // A gateway that comes back still holds those clients: a new identity tells it to close them.
    if (m_answeredIdentity == 0) m_answeredIdentity = processStartIdentity();
    m_answeredIdentity = m_answeredIdentity * 6364136223846793005ull + 1442695040888963407ull;
    if (m_answeredIdentity == 0) m_answeredIdentity = 1;
}

void ProxyPacketHandle::leaveOnlinePlayers(time_t lostAt) {
    // A login still waiting for vault lost its client too; without the mark its player would be created
    // online with nobody to play it, and the account refused until keystone restarts.
    sObjectMgr->noteAllLoginsLeft();
    std::vector<uint64_t> online;
    for (const auto& entry : sObjectMgr->GetAllPlayers())
        if (entry.second->getPlayerStatus() == STATUS_ONLINE) online.push_back(entry.first);
    for (uint64_t gpid : online) {
        HandlePlayerLeave(gpid, false, true, 0);
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p != nullptr && p->getPlayerStatus() == STATUS_DISCONNECT_ING && p->getLogoutTime() > lostAt)
            p->setLogoutTime(lostAt);
    }
}

int ProxyPacketHandle::handleDisconnectPacket(ProxySocket*, Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "MSG_LOGOUT");
    bool isGameLogin = false, softLeave = false;
    // A body that ends after the first Bool is a hard leave; one without it is dropped.
    if (!in.read(isGameLogin)) return -1;
    in.trailing(softLeave);
    HandlePlayerLeave(packet->getUid(), softLeave, isGameLogin, packet->getPacketId());
    return 0;
}

void ProxyPacketHandle::HandlePlayerLeave(uint64_t gpid, bool softLeave, bool isGameLogin, uint32_t packetId) {
    sObjectMgr->dropHeldLogin(gpid);
    Player* player = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (player == nullptr) {
        if (sObjectMgr->noteLoginLeft(gpid, softLeave)) {
            SL_INFO("HandlePlayerLeave before the player exists, its login ends logged out, pid="
                    << low(gpid) << ",gpid=" << gpid << ", isSoftLeave=" << softLeave);
            return;
        }
        // The close of a client that left with the leave message often comes after its logout has ended: that
        // is no fault. A player that keystone never had, or removed long ago, is one.
        if (sObjectMgr->wasRemovedLately(gpid, time(nullptr)))
            SL_LIMITED("leave after the player was removed", SL_INFO,
                       "HandlePlayerLeave for a player removed lately (its logout ended first), pid="
                           << low(gpid) << ",gpid=" << gpid << ", isSoftLeave=" << softLeave);
        else if (isGameLogin)
            SL_LIMITED("Could not found player", SL_ERRO,
                       "HandlePlayerLeave isGameLogin..Could not found player by pid="
                           << low(gpid) << ",gpid=" << gpid << ", had it alrady delete?");
        else
            SL_LIMITED("Could not found player", SL_INFO,
                       "HandlePlayerLeave !isGameLogin.Could not found player by pid="
                           << low(gpid) << ",gpid=" << gpid << ", had it alrady delete?");
        return;
    }
    if (!softLeave && !isGameLogin && player->getCharacterId() != 0 && player->getPlayerStatus() != STATUS_ONLINE) {
        // The close of a later connection of the key whose login was refused or still pending: the player's
        // own client left before, and its leave was handled then. As often as such a client tries: limited.
        SL_LIMITED("leave of a connection not admitted", SL_INFO,
                   "HandlePlayerLeave the close of a connection whose login was not admitted, the player stays as "
                   "it is, status=" << player->getPlayerStatus() << ", " << player->ids());
        return;
    }
    sKeystoneCrossData->getLuaEngine()->call_disconnectIndex(player, packetId, gpid, softLeave);
    // The script may have removed the player.
    player = sObjectMgr->GetPlayerByPlayerId(gpid);
    if (player == nullptr) return;
    const PlayerStatus status = player->getPlayerStatus();
    if (player->getCharacterId() != 0) {
        // A leave never reopens a logout under way: only an online or disconnecting player is marked.
        const bool allowed = softLeave ? (status == STATUS_ONLINE || status == STATUS_DISCONNECT_ING)
                                       : status == STATUS_ONLINE;
        if (!allowed) {
            // A client that left with the leave message and then closes reports a second leave for a player
            // already logging out: nothing changes, and nothing is wrong.
            if (!softLeave && player->isSoftLeave())
                SL_LIMITED("HandlePlayerLeave close after the leave message", SL_INFO,
                           "HandlePlayerLeave the close after the leave message, player status("
                               << status << "), aid=" << player->getAid() << ", pid=" << low(gpid) << ",");
            else
                SL_LIMITED("HandlePlayerLeave status", SL_ERRO,
                           "HandlePlayerLeave player status("
                               << status << ") is not STATUS_ONLINE, aid=" << player->getAid()
                               << ", pid=" << low(gpid) << ",");
            return;
        }
        // As often as clients leave: limited, like every line of a login and logout.
        SL_LIMITED("HandlePlayerLeave", SL_APP,
                   "HandlePlayerLeave set player status to STATUS_DISCONNECT_ING, "
                       << player->ids() << ", nick=" << logOutside(player->getNickName())
                       << ", isSoftLeave=" << softLeave << ", isGameLogin=" << isGameLogin);
        player->setPlayerStatus(STATUS_DISCONNECT_ING);
        player->setLogoutTime(softLeave ? 0 : time(nullptr));
        player->setReconnecting(false);
        player->setSoftLeave(softLeave);
        return;
    }
    SL_ERRO("HandlePlayerLeave vault not return detail, delete it, aid=" << player->getAid() << ", pid=" << low(gpid)
                                                                         << ",");
    player->setPlayerStatus(STATUS_LOGOUT_END);
    sObjectMgr->PlayerRemove(player);
}

int ProxyPacketHandle::handleServerAlivePacket(ProxySocket*, Packet*) {
    SL_INFO("recv proxy keep alive!");
    return 0;
}

int ProxyPacketHandle::handlePkServerLoginPacket(ProxySocket*, Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "P2B_PKSERVERLOGIN");
    uint32_t aid = 0, group = 0;
    if (!(in.read(aid) && in.read(group))) return -1;
    sKeystoneCrossData->setPkAid2Group(aid, group);
    sKeystoneCrossData->getLuaEngine()->call_pk2game_connect_ok_Index(static_cast<int>(aid), static_cast<int>(group));
    SL_INFO("handlePkServerLoginPacket, aid=" << aid << ", group=" << group);
    return 0;
}

int ProxyPacketHandle::handleMonitorPacket(Socket* socket, Packet* packet) {
    // A probe fans out to every scene server and vault: only the registered gateway may start one.
    if (!static_cast<ProxySocket*>(socket)->isRegistered()) return -1;
    // A client may send a probe every few hundred milliseconds: its line is limited.
    SL_LIMITED("monitor probe from the gateway", SL_INFO,
               "fowards to maps, packid=" << packet->getPacketId());
    packet->writeUInt64(Timediff::nowUs());
    TerrainSocketMgr* terrains = sTerrainPacketHandle->getTerrainSocketMgr();
    for (auto& entry : terrains->getMapId2TerrainHashMap()) {
        Packet* clone = packet->clonePacket();
        // A probe with a uid is keystone's own fence (TerrainPacketHandle::sendFence): none of a gateway's.
        clone->setUid(0);
        clone->writeByte(static_cast<uint8_t>(entry.first));
        sTerrainPacketHandle->pushOutputPacket(entry.second, clone);
    }
    packet->writeByte(0);
    packet->incRef();
    if (!sDatabasePacketHandle->pushToVault(packet)) {
        // While vault is away every probe lands here: the line is limited.
        SL_LIMITED("monitor probe while vault is away", SL_ERRO,
                   "socket is null, has disconect! packid=" << packet->getPacketId()
                                                            << ", opcode=" << packet->getOpCode()
                                                            << ", monitor probe dropped");
        packet->decRef();
    }
    return 0;
}
