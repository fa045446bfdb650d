/*
 * Handles packets from administration tools. A connection that is not logged in may only register.
 * Its token goes through CommanderGuard: either it is checked at once by checkToken, or, while the
 * address waits for its slot, it is queued with a socket reference in m_pendingLogins for
 * servePendingLogins to check later. A right token gives the connection an index through
 * CommanderSocketMgr and marks it logged in. From then on its opcodes are routed to handlers that
 * answer the tool or relay to the gateway, terrain and database connections.
 */
#include "CommanderSocketHandle.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "CommanderSocket.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/App.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {

// Lua opcode and opcode of the anti-addiction message: it runs a script, so only a registered tool sends it.
const uint16_t ANTI_ADDICTION_OPCODE = 30000;

// Steady-clock milliseconds, the unit CommanderGuard expects. Wall-clock changes cannot shorten or
// stretch a wait.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

CommanderSocketHandle* CommanderSocketHandle::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static CommanderSocketHandle* instance = new CommanderSocketHandle();
    return instance;
}

CommanderSocketMgr* CommanderSocketHandle::getCommanderSocketMgr() {
    return static_cast<CommanderSocketMgr*>(getBindingThreadSocketMgr());
}

bool CommanderSocketHandle::tokenEquals(const std::string& a, const std::string& b) {
    // Every byte of the longer text is compared, so the time taken does not tell where they differ.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Unequal lengths fail up front. Without this, "ab\0" against "ab" would compare as equal,
    // since the missing byte is padded with 0.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

int CommanderSocketHandle::forwardToCommander(Packet* packet) { return getCommanderSocketMgr()->forwardToCommander(packet); }

void CommanderSocketHandle::pushToCommander(uint32_t index, Packet* packet) {
    CommanderSocket* s = getCommanderSocketMgr()->getCommanderSocket(index);
    // The added reference is the one pushOutputPacket takes over; the caller keeps its own.
    packet->incRef();
    pushOutputPacket(s, packet);
    if (s != nullptr) s->releaseRef();
}

void CommanderSocketHandle::closeStaleConnections() {
    std::vector<CommanderSocket*> stale;
    getCommanderSocketMgr()->collectStale(time(nullptr), sKeystoneCrossData->getCommanderLoginTimeout(), stale);
    for (CommanderSocket* s : stale) {
        SL_LIMITED("administration connection not registered in time", SL_WARN,
                   "administration connection not registered in time, closed, fd=" << s->getFd());
        s->shutdown();
        // Drops collectStale's reference; the table's own reference goes at the disconnect.
        s->releaseRef();
    }
    // Also forgets addresses quiet for QUIET_MS, so the guard's table shrinks even without new
    // failures.
    m_guard.forgetQuiet(nowMs());
}

int CommanderSocketHandle::handleMonitorPacket(Socket*, Packet*) { return 0; }

void CommanderSocketHandle::answerByte(CommanderSocket* s, Packet* request, uint8_t value) {
    answerByte(s, request->getPacketId(), request->getOpCode(), value);
}

void CommanderSocketHandle::answerByte(CommanderSocket* s, uint32_t packetId, uint16_t opcode,
                                       uint8_t value) {
    Packet* rsp = new Packet(packetId, opcode, 1);
    rsp->writeByte(value);
    pushOutputPacket(s, rsp);
}

int CommanderSocketHandle::handlePacket(Socket* socket, Packet* packet) {
    CommanderSocket* s = static_cast<CommanderSocket*>(socket);
    // The connection's index (0 before registration) becomes the packet id. Answers and reloads
    // built from this packet carry it, and forwardToCommander finds the tool by it.
    packet->setPacketId(s->getIdx());
    SL_DEBUG("fd=" << s->getFd() << ", packid=" << packet->getPacketId() << ", opcode=" << packet->getOpCode()
                   << ", luaOpcode=" << packet->getLuaOpCode() << ",aid=" << packet->getAid()
                   << ", cid=" << packet->getCid());
    if (s->isLoginIn())
        handleLoginPacket(s, packet);
    else
        handleUnloginPacket(s, packet);
    return 0;
}

void CommanderSocketHandle::handleUnloginPacket(CommanderSocket* s, Packet* packet) {
    if (packet->getOpCode() == CM2B_REGISTER) {
        handleRegister(s, packet);
    } else {
        // Anyone who reaches the port sends these as fast as they like: limited.
        SL_LIMITED("administration packet before registration", SL_ERRO,
                   "sock not login , this opcode is not allowed = " << packet->getOpCode());
    }
}

void CommanderSocketHandle::handleRegister(CommanderSocket* s, Packet* packet) {
    // One registration at a time per connection: the ones sent while it waits are dropped.
    if (s->isLoginPending()) return;
    // The tool's bytes are anyone's who can reach the port: read quietly, the text capped (never below the
    // configured token); an unreadable one is a wrong token. Only the text waits, never the packet.
    std::string token;
    // The cap is the larger of 4096 and the configured token length, so a configured token longer
    // than 4096 still reads in full.
    const bool readable = BodyReader(packet).str(
        token, std::max(COMMANDER_TOKEN_TEXT_MAX, sKeystoneCrossData->getCommanderToken().size()));
    // The cleared text makes the queued byte count 0; checkToken rejects the token through
    // `readable`.
    if (!readable) token.clear();
    std::string ip;
    s->getPeerIp(ip);
    const uint64_t now = nowMs();
    // The address is waiting for its slot, so the registration is queued rather than checked.
    if (m_guard.checkAt(ip, now) > now) {
        if (!m_guard.addWaiting(ip, token.size())) {
            SL_LIMITED("administration registrations waiting at the bound", SL_WARN,
                       "administration registrations from "
                           << ip << " already wait for their turn: connection closed, fd=" << s->getFd());
            // addWaiting recorded nothing on refusal, so nothing is left to remove.
            s->shutdown();
            return;
        }
        s->setLoginPending(true);
        // The queue entry holds its own reference, so the socket stays valid until
        // servePendingLogins releases it, even if it disconnects meanwhile.
        s->applyRef();
        m_pendingLogins.push_back(PendingLogin{s, std::move(token), readable, ip});
        return;
    }
    checkToken(s, token, readable, ip, now);
}

void CommanderSocketHandle::servePendingLogins() {
    if (m_pendingLogins.empty()) return;
    const uint64_t now = nowMs();
    // In arrival order, so that a failure pushes the next check of the same address further out.
    std::vector<PendingLogin> waiting;
    // Swapped so that requeued entries go into the fresh vector while the old one is walked,
    // keeping their order.
    waiting.swap(m_pendingLogins);
    for (PendingLogin& p : waiting) {
        // A disconnected entry falls through: its waiting count and reference are dropped without
        // checking the token.
        if (p.socket->isConnected() && m_guard.checkAt(p.ip, now) > now) {
            m_pendingLogins.push_back(std::move(p));
            continue;
        }
        // The same byte count addWaiting was given, so the address's byte total balances.
        m_guard.removeWaiting(p.ip, p.token.size());
        p.socket->setLoginPending(false);
        if (p.socket->isConnected()) checkToken(p.socket, p.token, p.readable, p.ip, now);
        p.socket->releaseRef();
    }
}

void CommanderSocketHandle::checkToken(CommanderSocket* s, const std::string& token, bool readable,
                                       const std::string& ip, uint64_t now) {
    // No configured token admits nobody (keystone does not start without one).
    const std::string& expected = sKeystoneCrossData->getCommanderToken();
    // No readable token, no configured token or a mismatch all count as a wrong token.
    if (!readable || expected.empty() || !tokenEquals(token, expected)) {
        SL_ERRO("token is not avalible, fd=" << s->getFd());
        // 0 for an address's first FREE_FAILURES - 1 wrong tokens.
        const uint64_t delay = m_guard.failed(ip, now);
        if (delay != 0)
            SL_WARN("administration logins from "
                    << ip << " slowed down after wrong tokens: the next one is checked in " << delay
                    << " ms");
        // This per-connection count is separate from the per-address guard. closeAfterSend lets
        // the answer below go out before the shutdown.
        if (s->addFailedTry() >= sKeystoneCrossData->getCommanderMaxTries()) {
            SL_WARN("administration connection closed after too many wrong tokens, fd=" << s->getFd());
            s->closeAfterSend();
        }
        // Status 1 means a wrong token; the index here is still 0.
        answerByte(s, s->getIdx(), CM2B_REGISTER, 1);
        return;
    }
    // The address is forgotten before the index is sought, so a full table still clears its
    // failures.
    m_guard.succeeded(ip);
    if (!getCommanderSocketMgr()->addCommanderSocket(s)) {
        SL_ERRO("client num is max , not allowed others to rigister");
        // Status 2 means the table is full. The connection stays unregistered, so collectStale
        // will close it at the login time-out.
        answerByte(s, s->getIdx(), CM2B_REGISTER, 2);
        return;
    }
    SL_INFO("CommanderSocket Register OK, id=" << s->getIdx());
    s->setLogin(true);
    // Logged in: its reads are no longer bounded by a login's size (reads stopped there go on).
    s->markProven();
    // Body: status byte 0, then the new index.
    Packet* rsp = new Packet(s->getIdx(), CM2B_REGISTER, 5);
    rsp->writeByte(0);
    rsp->writeUInt(s->getIdx());
    pushOutputPacket(s, rsp);
}

void CommanderSocketHandle::handleLoginPacket(CommanderSocket* s, Packet* packet) {
    // Both the opcode and the Lua opcode must match.
    if (packet->getOpCode() == ANTI_ADDICTION_OPCODE && packet->getLuaOpCode() == ANTI_ADDICTION_OPCODE) {
        SL_DEBUG("Get Anti Info");
        sKeystoneCrossData->getLuaEngine()->call_anti_callback(packet);
        return;
    }
    switch (packet->getOpCode()) {
        case CLIENT_DISPATCH:
        case MSG_LOGOUT:
            handleGmCommand(s, packet);
            break;
        case CLIENT_KICKPLAYER_BY_GM:
            handleKick(s, packet);
            break;
        case CM2B_REGISTER:
            SL_ERRO("this socke is logined , this opcode is not allowed! opcode = " << packet->getOpCode());
            break;
        case CM2B_GET_MAP_LIST:
            handleGetTerrainList(s, packet);
            break;
        case CM2B_LUA_RELOAD:
            handleReloadScripts(s, packet);
            break;
        case CM2B_CFG_RELOAD:
            handleReloadCfg(s, packet);
            break;
        case CM2B_GET_ONLINE_INFO:
            handleGetOnlineInfo(s, packet);
            break;
        case M2B_LUA_RELOAD_RSP:
        case D2B_LUA_RELOAD_RSP:
            // pushOutputPacket takes over a reference, so one is added for it while the caller
            // keeps its own.
            packet->incRef();
            pushOutputPacket(s, packet);
            break;
        default:
            SL_ERRO("error opcode=" << packet->getOpCode() << " for CommanderSocketHandle");
            break;
    }
}

void CommanderSocketHandle::handleGmCommand(CommanderSocket*, Packet* packet) {
    ProxySocket* gateway = sProxyPacketHandle->getProxySocketMgr()->getProxySocket();
    // Without a gateway connection the command is dropped.
    if (gateway == nullptr) {
        SL_ERRO("proxy not login , this opcode is not allowed = " << packet->getOpCode());
        return;
    }
    // Handled as if the gateway connection had sent it.
    sProxyPacketHandle->handlePacket(gateway, packet);
}

void CommanderSocketHandle::handleKick(CommanderSocket* s, Packet* packet) {
    Player* player = sObjectMgr->GetPlayerByCharacterId(packet->getUid());
    if (player == nullptr) return;
    // The uid arrives as a character id and is rewritten to the player id.
    packet->setUid(player->getPlayerId());
    // One reference for the answer to the tool and one for the gateway.
    packet->incRefN(2);
    pushOutputPacket(s, packet);
    PacketHandle::pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), packet);
}

void CommanderSocketHandle::handleGetTerrainList(CommanderSocket* s, Packet* packet) {
    const MapId2Terrain& terrains = sTerrainPacketHandle->getTerrainSocketMgr()->getMapId2TerrainHashMap();
    SL_DEBUG("Terrains size = " << terrains.size());
    // Body layout: status byte 0, a one-byte terrain count, each terrain's map id and peer ip,
    // then the database ip. The database ip is empty when no database is connected.
    Packet* rsp = new Packet(packet->getPacketId(), packet->getOpCode(), 64);
    rsp->writeByte(0);
    rsp->writeByte(static_cast<uint8_t>(terrains.size() % 256));
    for (auto& entry : terrains) {
        std::string ip;
        entry.second->getPeerIp(ip);
        rsp->writeUShort(entry.first);
        rsp->writeString(ip.c_str());
    }
    std::string dbIp;
    DatabaseSocket* db = sDatabasePacketHandle->getDatabaseSocketMgr()->getDatabaseSocket();
    if (db != nullptr) dbIp = db->getIP();
    rsp->writeString(dbIp.c_str());
    pushOutputPacket(s, rsp);
}

void CommanderSocketHandle::relayReload(uint32_t index, bool map, bool db, bool gateway, uint16_t mapOp,
                                        uint16_t dbOp, uint16_t gatewayOp) {
    if (map) {
        Packet* p = new Packet(index, mapOp, 0);
        for (auto& entry : sTerrainPacketHandle->getTerrainSocketMgr()->getMapId2TerrainHashMap()) {
            // One packet is shared by every terrain connection, with one reference per push. The
            // decRef below drops the creator's, the only one when there are no terrain
            // connections.
            p->incRef();
            sTerrainPacketHandle->pushOutputPacket(entry.second, p);
        }
        p->decRef();
    }
    if (db) {
        Packet* p = new Packet(index, dbOp, 0);
        // The vault is tried first; when it refuses, the packet goes to pushOutputPacket with no
        // socket.
        if (!sDatabasePacketHandle->pushToVault(p)) sDatabasePacketHandle->pushOutputPacket(nullptr, p);
    }
    if (gateway) {
        Packet* p = new Packet(index, gatewayOp, 0);
        PacketHandle::pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), p);
    }
}

void CommanderSocketHandle::handleReloadScripts(CommanderSocket* s, Packet* packet) {
    // Every flag defaults to true. A body longer than 2 bytes supplies base, map and database; one
    // longer than 3 also supplies the gateway flag. A 3-byte body therefore leaves the gateway
    // flag true.
    bool flags[4] = {true, true, true, true};
    const size_t n = packet->dataSize();
    BodyReader in(packet);
    if (n > 2)
        for (int i = 0; i < 3; ++i) in.read(flags[i]);
    if (n > 3) in.read(flags[3]);
    SL_INFO("reloadBase=" << flags[0] << ", reloadMap=" << flags[1] << ", reloadDb=" << flags[2] << ", dataSize=" << n);
    if (flags[0]) {
        KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
        // The engine is flagged before reload_scripts runs.
        engine->setNeedDoReload();
        // 0 only for a reload that went through; a tool that checks for 0 sees a failed one as failed.
        if (engine->reload_scripts() == 0) {
            SL_INFO("reload scripts successfully!");
            answerByte(s, packet, 0);
        } else {
            SL_ERRO("reload scripts failed: " << engine->reloadFailure());
            answerByte(s, packet, 1);
        }
    }
    // Relayed whether or not the base scripts were reloaded; the packet id carries the tool's
    // index.
    relayReload(packet->getPacketId(), flags[1], flags[2], flags[3], B2M_LUA_RELOAD, B2D_LUA_RELOAD, B2P_LUA_RELOAD);
}

void CommanderSocketHandle::handleReloadCfg(CommanderSocket* s, Packet* packet) {
    // Only the gateway flag defaults to true, so an empty body sends nothing but B2P_CFG_RELOAD to
    // the gateway. A body longer than 3 bytes supplies all four flags.
    bool flags[4] = {false, false, false, true};
    const size_t n = packet->dataSize();
    BodyReader in(packet);
    if (n > 3)
        for (int i = 0; i < 4; ++i) in.read(flags[i]);
    SL_INFO("reloadBase=" << flags[0] << ", reloadMap=" << flags[1] << ", reloadDb=" << flags[2] << ", dataSize=" << n);
    if (flags[0]) {
        if (g_pApp != nullptr) g_pApp->setWillReloadCfg();
        SL_INFO("handleReloadCfg setWillReloadCfg!");
        // Answers 0 at once, without any result from setWillReloadCfg.
        answerByte(s, packet, 0);
    }
    relayReload(packet->getPacketId(), flags[1], flags[2], flags[3], B2M_CFG_RELOAD, B2D_CFG_RELOAD, B2P_CFG_RELOAD);
}

void CommanderSocketHandle::handleGetOnlineInfo(CommanderSocket* s, Packet* packet) {
    std::ostringstream os;
    const VecSpace& spaces = sSpaceMgr->GetSpaces();
    for (auto& entry : sTerrainPacketHandle->getTerrainSocketMgr()->getMapId2TerrainHashMap()) {
        const uint16_t id = entry.first;
        os << "terrain " << id << "\n";
        int64_t total = 0;
        int64_t instances = 0;
        // Each terrain sums the spaces that carry its id; instance maps count only in one sum. For
        // example, a normal space with 3 players and an instance with 2 give one "num:3" line,
        // "instance:2" and "total:5".
        for (const Space* space : spaces) {
            if (space == nullptr || space->m_terrainId != id) continue;
            total += space->m_playerCount;
            if (space->m_isInstanceMap) {
                instances += space->m_playerCount;
            } else if (space->m_playerCount > 0) {
                os << "\tscene_id=" << space->m_mapId << ", line_id=" << space->m_lineId
                   << ", num:" << space->m_playerCount << "\n";
            }
        }
        if (instances != 0) os << "\tinstance:" << instances << "\n";
        // SpaceMgr's own count for the terrain is printed next to the summed one.
        os << "total:" << total << ", cache total:" << sSpaceMgr->getTerrainPlayerCount(id) << "\n\n";
    }
    os << "all total:" << sObjectMgr->GetPlayerAmount() << "\n";
    // The answer is appended to the request packet itself and sent back under an added reference.
    packet->writeString(os.str().c_str());
    packet->incRef();
    pushOutputPacket(s, packet);
}
