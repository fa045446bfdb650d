/*
 * Handles every packet that arrives on the gateway's keystone links, on the main thread. Before a
 * link is registered, handlePacket takes only an address refusal, a peer challenge or a register
 * answer; handleRegisterPacketRsp binds the link by area id and flips it to logged in. After that,
 * handlePacket obeys single-client commands and reload requests itself and passes everything else
 * to handleForwardPacket. handleForwardPacket hands to-client packets to the two forwarder threads
 * and relays cross-server traffic between keystone links. startThreads must run before to-client
 * traffic arrives, or those packets are dropped; connectPkKeystone builds and prunes a
 * cross-server gateway's links from the PKServers config.
 */
#include "KeystonePacketHandle.h"

#include <netinet/in.h>

#include <set>
#include <sstream>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "DebugMacros.h"
#include "ForwardPacketToClientRunnable.h"
#include "KeystoneClientSocket.h"
#include "OpCodes.h"
#include "Proxy.h"
#include "ProxyCrossData.h"
#include "ProxyLuaEngine.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/SocketMgr.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

namespace {

// Shorthand for the ProxyCrossData singleton, which is read here for the own aid, the harbor type,
// the server kind and the lua opcode names.
ProxyCrossData& pcd() { return ProxyCrossData::getInstance(); }

// The longest holder address:port of a refusing B2P_REGISTER_RSP taken ("255.255.255.255:65535" and room).
const size_t HOLDER_MAX_BYTES = 64;

// Builds the tail of a cross-server forwarding log line: the lua opcode with its name, the packet
// id, aid and pid. It starts with a comma so it can follow the preceding field directly.
std::string details(Packet* p) {
    std::ostringstream os;
    os << ",luaOpcode=" << p->getLuaOpCode() << "(" << pcd().getLuaOpCodeName(p->getLuaOpCode())
       << "), packid=" << p->getPacketId() << ", aid=" << p->getAid() << ", pid=" << p->getPid();
    return os.str();
}

}  // namespace

// The function-local static is built on the first call and, under C++11, built only once even with
// concurrent callers; the private constructor leaves this as the only instance.
KeystonePacketHandle& KeystonePacketHandle::getInstance() {
    static KeystonePacketHandle instance;
    return instance;
}

KeystonePacketHandle::~KeystonePacketHandle() {}

// Casts the socket manager bound to this handle's thread, so that manager must be a
// KeystoneClientSocketMgr for any call below to be valid.
KeystoneClientSocketMgr* KeystonePacketHandle::getKeystoneClientSocketMgr() {
    return static_cast<KeystoneClientSocketMgr*>(getBindingThreadSocketMgr());
}

std::string KeystonePacketHandle::getHarborExternalIp() const {
    // Before setProxy has run, this gives an empty address; the port getter below gives 0 in the
    // same case.
    return m_proxy != nullptr ? m_proxy->getHarborExternalIp() : std::string();
}

uint32_t KeystonePacketHandle::getHarborExternalPort() const {
    return m_proxy != nullptr ? m_proxy->getHarborExternalPort() : 0;
}

ForwardPacketToClientRunnable* KeystonePacketHandle::getForwarder(int idx) const {
    // Only slots 1 and 2 are ever filled; slot 0 and any other index give null rather than reading
    // outside the array.
    return idx == 1 || idx == 2 ? m_forwarders[idx] : nullptr;
}

// ---- forwarder threads --------------------------------------------------------------------------------

void KeystonePacketHandle::startThreads() {
    SL_INFO("KeystonePacketHandle::startThreads");
    // Both forwarders deliver to the same client socket manager. Slot 2 runs on forwardThread and
    // slot 1 on forwardWorldThread, which matches forwardToClient's choice of 1 for a to-all
    // packet.
    ClientSocketMgr* clients = ClientPacketHandle::getInstance().getClientSocketMgr();
    m_forwarders[2] = new ForwardPacketToClientRunnable(2, clients);
    m_forwardThread.start(m_forwarders[2], "forwardThread");
    m_forwarders[1] = new ForwardPacketToClientRunnable(1, clients);
    m_forwardWorldThread.start(m_forwarders[1], "forwardWorldThread");
}

void KeystonePacketHandle::exitThreads() {
    // Both forwarders are asked to exit before either thread is joined, so the second one is not
    // left waiting unasked while the first join blocks.
    if (m_forwarders[2] != nullptr) m_forwarders[2]->requestExit();
    if (m_forwarders[1] != nullptr) m_forwarders[1]->requestExit();
    m_forwardThread.exitJoin();
    m_forwardWorldThread.exitJoin();
    // Clearing the slots makes forwardToClient drop later packets instead of queueing them on
    // runnables whose threads have ended; the runnables are not deleted here.
    m_forwarders[1] = m_forwarders[2] = nullptr;
}

// ---- dispatch ---------------------------------------------------------------------------------------------

void KeystonePacketHandle::answerByte(KeystoneClientSocket* link, uint16_t opcode, uint32_t packetId, uint8_t value) {
    // The body is sized for the single byte written next. The packet is new, so its one reference
    // passes to the output queue with no incRef.
    Packet* p = new Packet(packetId, opcode, 1);
    p->writeByte(value);
    pushOutputPacket(link, p);
}

// The key holds the aid in its high 32 bits and the pid in its low 32, for example
// 0x0000000500000007 is aid 5, pid 7. The method returns true only when the client exists and its
// base aid equals the link's aid; a mismatch also writes a limited log line.
bool KeystonePacketHandle::commandFromServingLink(KeystoneClientSocket* link, uint64_t key, const char* what) {
    ClientSocket* client = ClientPacketHandle::getInstance().getClientSocketMgr()->getClientSocketById(key, false);
    if (client == nullptr) return false;
    if (client->getBaseAid() == link->getAid()) return true;
    HARBOR_LIMITED(m_commandLog, SL_ERRO,
                   what << " ignored: link aid=" << link->getAid() << " does not serve the client, baseAid="
                        << client->getBaseAid() << ", aid=" << (key >> 32) << ", pid=" << (key & 0xffffffffu));
    return false;
}

int KeystonePacketHandle::handlePacket(Socket* s, Packet* packet) {
    KeystoneClientSocket* link = static_cast<KeystoneClientSocket*>(s);
    // An unregistered link may carry only an address refusal, a peer challenge or its register
    // answer. Any other opcode reaches handleRegisterPacketRsp, which rejects it with -1.
    if (!link->isLoginIn()) {
        // The refusal counts only on the own keystone's link; on any other link the packet falls
        // through to the register-answer check and is rejected there.
        if (packet->getOpCode() == CLIENT_IP_LIMIT && link->IsKeystoneSelf()) {
            // keystone's listener refused our address and closes the link: the episode's line says so.
            std::string seenAs;
            // The address text is bounded by INET_ADDRSTRLEN (16, room for dotted IPv4 and its
            // terminator).
            BodyReader(packet).str(seenAs, INET_ADDRSTRLEN);
            getKeystoneClientSocketMgr()->refusals().addressRefused(seenAs);
            return 0;
        }
        if (packet->getOpCode() != MSG_PEER_CHALLENGE) return handleRegisterPacketRsp(link, packet);
        link->onChallenge(packet);
        return 0;
    }
    // From here on the link is registered, and each command on a single client is checked against
    // the link that serves that client.
    ClientSocketMgr* clients = ClientPacketHandle::getInstance().getClientSocketMgr();
    ClientPacketHandle& ch = ClientPacketHandle::getInstance();
    switch (packet->getOpCode()) {
        case CLIENT_KICKPLAYER_BY_GM: {
            ClientSocket* c = clients->getClientSocketById(packet->getUid(), false);
            // A tool asks of many players at once (tools/load's end-of-run check): limited.
            if (c == nullptr) {
                SL_LIMITED("gm kick without its client", SL_INFO,
                           "not found client for gm force logout packet, aid=" << packet->getAid() << ", pid="
                                                                               << packet->getPid() << ",");
                return 0;
            }
            // The client exists at this point, so a false here means another keystone's link sent
            // the kick; it returns -1, like the other rejections.
            if (!commandFromServingLink(link, packet->getUid(), "gm kick")) return -1;
            SL_INFO("send gm force client logout packet, aid=" << packet->getAid() << ", pid=" << packet->getPid()
                                                               << ", fd=" << c->getFd() << ", name=" << c->getName()
                                                               << ",ref socket:" << static_cast<void*>(link));
            // The incoming packet is passed on to the client as it is. pushOutputPacket takes over
            // one reference, as it does for the new packets built in this file, so an extra one is
            // added for it.
            packet->incRef();
            packet->setOpCode(CLIENT_KICKPLAYER_BY_GM);
            ch.pushOutputPacket(c, packet);
            return 0;
        }
        case B2P_FORCE_LOGOUT: {
            // The client is found by aid and pid, while the serving-link check uses the combined
            // uid key of the same packet.
            ClientSocket* c = clients->getClientSocketById(packet->getAid(), packet->getPid(), false);
            if (c == nullptr) {
                SL_INFO("not found client for force logout packet, aid=" << packet->getAid()
                                                                        << ", pid=" << packet->getPid() << ",");
                return 0;
            }
            if (!commandFromServingLink(link, packet->getUid(), "force logout")) return -1;
            // A client told its session ended already (keystone away, or back as a new process) is closing
            // once its code 6 is sent: no second one.
            if (c->isKeystoneAwayTold() || c->isKeystoneGone()) {
                SL_LIMITED("force logout of a client told already", SL_INFO,
                           "force logout of a client told already, aid=" << packet->getAid()
                                                                         << ", pid=" << packet->getPid());
                return 0;
            }
            SL_INFO("send force client logout packet, aid=" << packet->getAid() << ", pid=" << packet->getPid()
                                                            << ", fd=" << c->getFd() << ", name=" << c->getName()
                                                            << ",ref socket:" << static_cast<void*>(link));
            // The client gets a fresh empty CLIENT_INIT_DATA_ERROR packet, not the keystone's
            // packet, which stays with the caller.
            ch.pushOutputPacket(c, new Packet(packet->getPacketId(), CLIENT_INIT_DATA_ERROR, 0));
            return 0;
        }
        case B2P_PLAYER_GAME_LOGIN: {
            ClientSocket* c = clients->getClientSocketById(packet->getUid(), false);
            // Once per login, or per client that closes before its login completes: limited.
            if (c == nullptr) {
                SL_LIMITED("game login without its client", SL_ERRO,
                           "socket not found! recv game login packet, aid=" << packet->getAid() << ", pid="
                                                                            << packet->getPid() << ",");
                return 0;
            }
            if (!commandFromServingLink(link, packet->getUid(), "game login")) return -1;
            SL_LIMITED("game login", SL_INFO,
                       "recv game login packet, aid=" << packet->getAid() << ", pid=" << packet->getPid()
                                                      << ", fd=" << c->getFd() << ", name=" << c->getName());
            // Only the flag is set; the login packet itself goes no further.
            c->setGameLogin(true);
            return 0;
        }
        case B2P_SEND_PLAYER_NUM: {
            uint32_t count = 0;
            // The count is read only for the log line. If the body is short, count stays 0 and the
            // packet is still relayed.
            BodyReader(packet).read(count);
            SL_INFO("B2P_SEND_PLAYER_NUM. Server Player Num=" << count << ", name=" << link->getName());
            packet->setOpCode(P2B_SEND_PLAYER_NUM);
            // The relabelled packet goes to every other registered game-type keystone, never back
            // to the own aid.
            forwardToGameBases(link, packet);
            return 0;
        }
        case B2P_CFG_RELOAD:
            // The reload is only marked here, so the answer byte is always 0, even when g_pApp is
            // null.
            if (g_pApp != nullptr) g_pApp->setWillReloadCfg();
            answerByte(link, P2B_CFG_RELOAD_RSP, packet->getPacketId(), 0);
            return 0;
        case B2P_LUA_RELOAD: {
            // The answer tells the real outcome: 0 reloaded (or nothing to reload), 1 the reload failed.
            ProxyLuaEngine* engine = pcd().getLuaEngine();
            uint8_t result = 0;
            if (engine != nullptr) {
                engine->setNeedDoReload();
                // Example: scripts reload with 0 but a handler is still missing, so the result is
                // 1. With no engine at all, the result stays 0.
                result = engine->reload_scripts() == 0 && engine->firstMissingHandler() == nullptr ? 0 : 1;
            }
            SL_APP("B2P_LUA_RELOAD from " << link->getName() << ", result=" << static_cast<int>(result));
            answerByte(link, P2B_LUA_RELOAD_RSP, packet->getPacketId(), result);
            return 0;
        }
        default:
            return handleForwardPacket(link, packet);
    }
}

int KeystonePacketHandle::handleRegisterPacketRsp(KeystoneClientSocket* link, Packet* packet) {
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("proxy B2P_REGISTER_RSP handleRegisterPacket begin.");
    if (packet->getOpCode() != B2P_REGISTER_RSP) {
        SL_ERRO("Socket not register name=" << link->getName() << ", opCode=" << packet->getOpCode());
        return -1;
    }
    BodyReader in(packet);
    uint32_t aid = 0, type = 0, clientPort = 0;
    // The fixed body is three uint32 fields, aid, harbor type and client port, 12 bytes in all; a
    // shorter body drops the answer before any state changes.
    if (!(in.read(aid) && in.read(type) && in.read(clientPort))) {
        SL_ERRO("short B2P_REGISTER_RSP dropped, name=" << link->getName() << ", size=" << packet->dataSize());
        return -1;
    }
    // Trailing U64: keystone's start identity; an older keystone sends none (unknown, nothing is decided).
    uint64_t identity = 0;
    in.trailing(identity);
    // With the cluster secret nothing more goes out on this link until keystone proved it too.
    if (peerproof::answerRefused(*link, in, peerproof::GATEWAY_TO_KEYSTONE, link->proof(),
                                 "B2P_REGISTER_RSP")) {
        if (link->IsKeystoneSelf()) getKeystoneClientSocketMgr()->refusals().answeredRefusal();
        return -1;
    }
    // Trailing Str after the proof, with aid 0: a refusal, the world's gateway link being held by the gateway
    // keystone sees at that address and port (an older keystone closes unanswered instead).
    std::string holder;
    // The holder text is read only for aid 0 with bytes left after the proof, and it is capped at
    // HOLDER_MAX_BYTES. The link is shut down, and the cause is recorded only for the own link.
    if (aid == 0 && in.remaining() > 0 && in.str(holder, HOLDER_MAX_BYTES)) {
        std::ostringstream cause;
        cause << "the world's gateway link is held by the gateway at " << logOutside(holder)
              << " (as keystone sees it; a world has one gateway): stop the gateway that should not run, "
                 "or, when that is this host's earlier connection, wait until keystone finds it gone";
        if (link->IsKeystoneSelf()) getKeystoneClientSocketMgr()->refusals().refusedFor(cause.str());
        link->shutdown();
        return -1;
    }
    const uint32_t ownAid = pcd().getAid();
    // A link accepts only the area id it was made for: a foreign answer can neither replace the own link nor
    // take over another server's entry.
    if (aid != link->getExpectedAid()) {
        SL_ERRO("B2P_REGISTER_RSP with aid=" << aid << " refused on link " << link->getName()
                                             << " made for aid=" << link->getExpectedAid());
        return -1;
    }
    KeystoneClientSocketMgr* mgr = getKeystoneClientSocketMgr();
    // Pending is cleared before binding, so connectPkKeystone's duplicate check sees this aid as
    // bound rather than connecting.
    mgr->removePending(link);
    link->setAid(aid);
    link->setHarborType(type);
    SL_INFO("register answer fd=" << link->getFd() << ", name=" << link->getName() << ", aid=" << aid
                                  << ", harborType=" << type << ", myHarborType=" << pcd().getHarborType()
                                  << ", myAid=" << ownAid);
    if (aid != ownAid) PrintAndLogApp("ConnectTo Other Keystone OK. aid=%d.", static_cast<int>(aid));
    const std::string name = link->getName();
    // A name ending in a comma is replaced. Example: type 0, aid 12 gives "sckP2B_0_12", and the
    // 64-byte buffer fits two 10-digit numbers.
    if (!name.empty() && name.back() == ',') {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "sckP2B_%u_%u", type, aid);
        link->setName(buf);
    }
    // From here on handlePacket takes this link's packets through its post-login switch.
    link->setLoginIn(true);
    link->setAwaitingRegistration(false);
    // Only the own link's success is reported to the refusal tracker.
    if (aid == ownAid) mgr->refusals().accepted();
    link->setProxyClientPort(clientPort);
    mgr->bindSocket(aid, link);
    // Logouts that found this keystone's link down go out now, ahead of anything a client sends on the new
    // link, so keystone sees a player leave before any login of its return.
    ClientSocketMgr* clients = ClientPacketHandle::getInstance().getClientSocketMgr();
    // Kept logouts are sent only when the manager now returns this very link for the aid. A
    // changed identity first closes the clients of players that keystone no longer holds.
    if (clients != nullptr && mgr->getKeystoneByAid(aid) == link) {
        if (keystoneIdentityChanged(aid, identity)) clients->closeClientsOfPlayersGone(aid);
        clients->sendKeptLogouts(aid, link);
    }
    if (aid == ownAid) {
        // This check runs after the link is already bound and logged in, so a type mismatch
        // returns -1 without undoing the binding.
        IF_NOT(type == pcd().getHarborType()) return -1;
        // Places freed while the link was gone were kept from the waiting: they are filled now, in order.
        if (clients != nullptr && clients->getCurPlayerNum() < clients->getMaxPlayerNum())
            ClientPacketHandle::getInstance().admitWaiting(clients->getMaxPlayerNum() - clients->getCurPlayerNum());
        // The client listener opens on the first own-link registration only; later
        // re-registrations after a reconnect skip it.
        if (!m_bProxyListened) {
            m_bProxyListened = true;
            if (m_proxy != nullptr) m_proxy->listenClientSocket();
        }
        if (pcd().isPkServer()) {
            SL_INFO("I am not normal game proxy,harborType=" << pcd().getHarborType()
                                                             << ",  I will connect other game servers now.");
            // Only a cross-server gateway goes on to connect the configured game servers, once its
            // own keystone has answered.
            connectPkKeystone();
        } else {
            SL_INFO("I am  normal game proxy.");
        }
    } else {
        // A foreign aid is accepted only by a cross-server gateway, and only from a game-type (0)
        // keystone.
        IF_NOT(pcd().isPkServer() && type == 0) return -1;
        // The 8 bytes hold the peer's aid and its PK group, and the announcement is sent to the
        // own keystone. If that link is missing, decRef releases the new packet's only reference.
        Packet* p = new Packet(packet->getPacketId(), P2B_PKSERVERLOGIN, 8);
        p->writeUInt(link->getAid());
        p->writeUInt(link->getPkGroup());
        KeystoneClientSocket* own = mgr->getKeystoneByAid(ownAid);
        if (own == nullptr) {
            p->decRef();
            SL_ERRO("mykeystone(aid=" << ownAid << ") is null!, not connect it ?");
        } else {
            pushOutputPacket(own, p);
        }
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("proxy B2P_REGISTER_RSP handleRegisterPacket end.");
    return 0;
}

bool KeystonePacketHandle::keystoneIdentityChanged(uint32_t aid, uint64_t identity) {
    // An answer with no identity leaves the record unchanged. Example: known 0, got A: A is
    // stored, false. Known A, got B: B is stored, true. Known A, got A: false.
    if (identity == 0) return false;
    uint64_t& known = m_keystoneIdentity[aid];
    const bool again = known != 0 && known != identity;
    known = identity;
    return again;
}

void KeystonePacketHandle::connectPkKeystone() {
    // A normal game server has no cross-server links to build.
    if (pcd().isNormalGameServer()) {
        SL_INFO("game base server init ok.");
        return;
    }
    KeystoneClientSocketMgr* mgr = getKeystoneClientSocketMgr();
    DECL_CONFIG();
    // Both lookup maps are rebuilt from the config on each call; m_MapAid2IpPort stores the ip,
    // while m_hostPort2Aid is keyed by the domain.
    m_MapAid2IpPort.clear();
    m_hostPort2Aid.clear();
    PrintAndLogApp("connectPkKeystones begin.");
    std::set<uint32_t> oldSet;
    // oldSet is every aid bound before this call, without the own aid; it is compared with newSet
    // after the loop.
    mgr->getBaseAidAll(oldSet);
    oldSet.erase(pcd().getAid());
    std::set<uint32_t> newSet;
    {
        lua_bind::table servers = Config.get<lua_bind::table>("PKServers");
        std::map<std::string, lua_bind::table> groups;
        Config.getMapTables(servers, groups);
        for (auto& g : groups) {
            // The group key is parsed as decimal, so a non-numeric key yields group 0.
            const uint32_t group = static_cast<uint32_t>(std::strtoul(g.first.c_str(), nullptr, 10));
            SL_APP("connectPkKeystone Get Group:" << g.first);
            lua_bind::table list = table_get<lua_bind::table>(g.second, "gameservers");
            std::map<std::string, lua_bind::table> entries;
            Config.getMapTables(list, entries);
            int idx = 0;
            for (auto& e : entries) {
                ++idx;
                std::map<std::string, std::string> f;
                Config.getMapStrings(e.second, f);
                // operator[] inserts missing fields as empty strings. A missing port then reads as
                // 0 and is rejected by the range check below.
                const std::string domain = f["domain"], ip = f["ip"];
                const int port = std::atoi(f["port"].c_str());
                const uint32_t aid = static_cast<uint32_t>(std::strtoul(f["aid"].c_str(), nullptr, 10));
                if (aid == 0) {
                    PrintAndLogError("aid=%s.aid cannot be zero!!!!,host=%s,port=%d.", f["aid"].c_str(), domain.c_str(),
                                     port);
                    continue;
                }
                // An entry naming this gateway's own aid, or a port outside 1..65535, is skipped
                // and does not enter newSet.
                if (aid == pcd().getAid() || port <= 0 || port > 65535) {
                    PrintAndLogError("aid=%u.invalid PKServers entry (own aid or bad port),host=%s,port=%d.", aid,
                                     domain.c_str(), port);
                    continue;
                }
                const std::string hostKey = domain + ":" + std::to_string(port);
                m_MapAid2IpPort[aid] = ip + ":" + std::to_string(port);
                m_hostPort2Aid[hostKey] = aid;
                newSet.insert(aid);
                // Bound, connecting, or waiting for a reconnect: never a second link to the same server.
                if (mgr->getKeystoneByAid(aid) != nullptr || mgr->isPending(aid) ||
                    KeystoneClientSocketMgr::reconnectPending(hostKey)) {
                    PrintAndLogApp("aid=%d.Server already connected.host=%s, port=%d, idx=%d.", static_cast<int>(aid),
                                   domain.c_str(), port, idx);
                    continue;
                }
                // The link remembers its group, expected aid and port, and is added to pending
                // before connecting, so a register answer can match it.
                KeystoneClientSocket* link = mgr->createThreadSocket("P2B_" + domain, 0, 0);
                link->setName("Keystone(" + domain + ")");
                link->setPkGroup(group);
                link->setExpectedAid(aid);
                link->setConfiguredPort(static_cast<unsigned short>(port));
                mgr->addPending(aid, link);
                if (link->noBlockConnect(domain, static_cast<unsigned short>(port))) {
                    PrintAndLogApp("aid=%d.Server Connecting.host=%s, port=%d, idx=%d.", static_cast<int>(aid),
                                   domain.c_str(), port, idx);
                } else {
                    PrintAndLogApp("aid=%d.Server Connect failed.auto reconnect after seconds.host=%s, port=%d, idx=%d.",
                                   static_cast<int>(aid), domain.c_str(), port, idx);
                    // On immediate failure the link leaves pending, a reconnect task is created
                    // and the local reference is released.
                    mgr->removePending(link);
                    bool added = false;
                    link->createReconnectTask(false, &added);
                    link->releaseRef();
                }
            }
        }
    }
    // Pruning runs only on later calls: an aid bound before but absent from the reread config has
    // its link closed.
    if (m_bConnectPkKeystoneCalled) {
        for (uint32_t aid : oldSet) {
            if (newSet.count(aid) != 0) continue;
            PrintAndLogApp("aid=%u.pkservers cfg changed.force close connection.", aid);
            KeystoneClientSocket* link = mgr->getKeystoneByAid(aid);
            if (link == nullptr) continue;
            // Auto-reconnect is switched off before the disconnect, so the dropped server is not
            // reconnected.
            link->setDontAutoReconnect();
            // The frame drops the link's creation reference at its next sweep.
            link->disconnect();
            mgr->removeSocket(link);
        }
    }
    PrintAndLogApp("connectPkKeystones end.");
    m_bConnectPkKeystoneCalled = true;
}

// ---- routing ---------------------------------------------------------------------------------------------

int KeystonePacketHandle::handleForwardPacket(KeystoneClientSocket* link, Packet* packet) {
    const uint16_t op = packet->getOpCode();
    switch (op) {
        case B2C_TO_CLIENT:
        case M2B_TO_CLIENT:
        case B2C_TO_CLIENTS:
            forwardToClient(link, packet);
            return 0;
        case GAME_TO_PK:
        case PK_TO_GAME:
        case GAME_TO_GAME:
        case PK_TO_GAMES:
        case GAME_TO_ALL_GAME:
        case GAME_TO_ALL_CLIENT:
            // Cross-server traffic is routed only by a cross-server gateway.
            IF_NOT(pcd().isPkServer()) {
                SL_ERRO("route error:only pk proxy server can receive " << GetOpCodeName(op) << ". ");
                return -1;
            }
            // GAME_TO_PK goes to the own keystone; PK_TO_GAME and GAME_TO_GAME go to the keystone
            // named by the packet's aid; the rest go to every other game keystone.
            if (op == GAME_TO_PK)
                forwardToMyBase(link, packet);
            else if (op == PK_TO_GAME || op == GAME_TO_GAME)
                forwardToGameBase(link, packet);
            else
                forwardToGameBases(link, packet);
            return 0;
        default:
            SL_ERRO("error opcode, harborType=" << link->getHarborType() << ", fd=" << link->getFd()
                                                << ", name=" << link->getName() << ", opcode=" << op
                                                << ", luaOpcode=" << packet->getLuaOpCode() << ", packid="
                                                << packet->getPacketId() << ",ref socket:" << static_cast<void*>(link));
            return -1;
    }
}

void KeystonePacketHandle::forwardToClient(KeystoneClientSocket*, Packet* packet) {
    // Example: d=1250 logs ":delay +12:1250ms" at warn. d=150 logs ":delay -1:150ms" at info. d=40
    // logs at debug. Only lua opcodes above 1000 with a known time (d non-zero) are logged.
    if (g_GlobalVars.bEnableTraceClientPkgHandleTime) {
        uint64_t start = 0;
        const uint64_t d = ClientPacketHandle::getInstance().getPacketIdTime(packet->getPacketId(), start);
        if (d != 0 && packet->getLuaOpCode() > 1000) {
            std::ostringstream os;
            os << g_GlobalVars.app_loopCnt.load() << (d > 999 ? ":delay +" : ":delay -") << d / 100 << ":" << d
               << "ms, " << pcd().getLuaOpCodeName(packet->getLuaOpCode()) << ", packid=" << packet->getPacketId();
            if (d >= 300)
                SL_WARN(os.str());
            else if (d >= 100)
                SL_INFO(os.str());
            else
                SL_DEBUG(os.str());
        }
    }
    int8_t toAll = 0;
    // The first body byte picks the forwarder: non-zero goes to slot 1 (all clients), zero to slot
    // 2. A packet without that byte is dropped before any reference is taken.
    IF_NOT(BodyReader(packet).read(toAll)) return;
    // The read position is rewound so the forwarder reads the body from its start, including the
    // flag byte.
    packet->resetRpos();
    packet->incRef();
    ForwardPacketToClientRunnable* f = m_forwarders[toAll != 0 ? 1 : 2];
    // Before startThreads or after exitThreads the slot is null, so the reference just added is
    // given back and the packet is dropped.
    if (f == nullptr) {
        packet->decRef();
        return;
    }
    f->addPacket(packet);
    // Wakes the threads waiting on the shared condition that getCond exposes.
    m_cond.broadcast();
}

void KeystonePacketHandle::forwardToMyBase(KeystoneClientSocket* link, Packet* packet) {
    KeystoneClientSocket* own = getKeystoneClientSocketMgr()->getMySelfKeystone();
    // Without the own keystone's link the packet is dropped, with only an error line.
    if (own == nullptr) {
        SL_ERRO("kuafu, forward to my basesocket, not found, fromAid=" << link->getAid() << details(packet));
        return;
    }
    SL_INFO("kuafu, forward to my keystone, opcode=" << packet->getOpCode() << details(packet));
    packet->incRef();
    pushOutputPacket(own, packet);
}

void KeystonePacketHandle::forwardToGameBase(KeystoneClientSocket*, Packet* packet) {
    const uint32_t aid = packet->getAid();
    KeystoneClientSocket* target = getKeystoneClientSocketMgr()->getKeystoneByAid(aid);
    // A packet addressed to the own aid is never relayed this way, even when that link exists.
    if (target == nullptr || aid == pcd().getAid()) {
        SL_ERRO("kuafu, forward to game keystone, not found, toaid=" << aid << details(packet));
        return;
    }
    SL_INFO("kuafu, forward to game keystone, aid=" << aid << details(packet));
    packet->incRef();
    pushOutputPacket(target, packet);
}

void KeystonePacketHandle::forwardToGameBases(KeystoneClientSocket* link, Packet* packet) {
    SL_INFO("forwardToGameBases is center base = " << 0 << ", from aid = " << link->getAid());
    // Each target gets its own incRef, because each push takes over one reference; own-aid and
    // non-game keystones are skipped.
    for (const auto& e : getKeystoneClientSocketMgr()->getKeystones()) {
        if (e.first == pcd().getAid()) continue;
        KeystoneClientSocket* target = e.second;
        IF_NOT(target->getHarborType() == 0) {
            SL_ERRO("forwardToGameBases target must be game server.luaOpCodeName: "
                    << pcd().getLuaOpCodeName(packet->getLuaOpCode())
                    << " , pszOpCodeName:" << GetOpCodeName(packet->getOpCode()));
            continue;
        }
        SL_INFO("kuafu, forward to game keystones, aid=" << e.first << details(packet));
        packet->incRef();
        pushOutputPacket(target, packet);
    }
}

int KeystonePacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Every line here follows a probe some client sent (one that closed before its answer came back makes
    // the "not found" line): one limited kind for all of them.
    static LogLimiter& s_answerLog = *new LogLimiter("monitor answer");
    // Only a keystone that proved itself (its registration answer) may write into a client's connection.
    if (!static_cast<KeystoneClientSocket*>(s)->isLoginIn()) {
        SL_LIMITED_BY(s_answerLog, SL_ERRO,
                      "MSG_DO_MONITOR from a keystone link not registered yet dropped, packid="
                          << packet->getPacketId());
        return -1;
    }
    // The answer body carries the client's fd and the socket id as two uint64 values; a short body
    // is dropped.
    BodyReader in(packet);
    uint64_t fd = 0, id = 0;
    if (!(in.read(fd) && in.read(id))) {
        SL_LIMITED_BY(s_answerLog, SL_ERRO,
                      "short MSG_DO_MONITOR answer dropped, packid=" << packet->getPacketId());
        return -1;
    }
    // An fd above INT32_MAX counts as not found instead of being truncated by the cast to int.
    Socket* found = fd <= static_cast<uint64_t>(INT32_MAX) ? SocketMgr::getInstance().getSocketByFd(static_cast<int>(fd))
                                                            : nullptr;
    SL_LIMITED_BY(
        s_answerLog, SL_INFO,
        "MSG_DO_MONITOR answer packid=" << packet->getPacketId() << ", found=" << static_cast<void*>(found));
    if (found == nullptr) {
        SL_LIMITED_BY(s_answerLog, SL_ERRO,
                      "socket not found, fd=" << fd << ",ref socket:" << static_cast<void*>(s));
        return -1;
    }
    // Only a client connection may take the answer: the client listener is a client-side socket too, and a
    // packet queued on it would fail its write and close it.
    if (dynamic_cast<ClientSocket*>(found) == nullptr || found->getId() != id) {
        SL_LIMITED_BY(s_answerLog, SL_ERRO,
                      "socket not match, xxx=" << id << ", clientSocket=" << found->getId()
                                               << ", packid=" << packet->getPacketId());
        // Each path after a successful lookup calls releaseRef on the found socket, here and again
        // after the push.
        found->releaseRef();
        return -1;
    }
    // The write position moves to the end of the existing content, so the current time in
    // microseconds is appended after the probe's own bytes.
    packet->setWpos(static_cast<int>(packet->contentSize()));
    packet->writeUInt64(Timediff::nowUs());
    // The client queue takes over one reference to the packet, as with the other pushes of
    // received packets.
    packet->incRef();
    ClientPacketHandle::getInstance().pushOutputPacket(found, packet);
    found->releaseRef();
    return 0;
}
