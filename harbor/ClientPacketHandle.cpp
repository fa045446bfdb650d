/*
 * Handles what game clients send to the gateway, on the thread bound to the client socket manager.
 * Each tick, handlePacketList swaps in the queued packets. A connection's packets are handled at
 * once, or, past a per-tick count, moved to a backlog that m_delayMessageSockets drains a few at a
 * time. handlePacket enforces per-connection sequence ids, then dispatches by opcode: registration
 * (rate bucket, digest, login ticket, keystone lookup, then kick, admit or queue), queue checks,
 * pings, role leaves, and forwarding to the keystone link. Logouts admit waiting connections
 * through admitWaiting. Monitor probes have their own entry point, and the handling-time trace
 * maps record when traced packets arrived.
 */
#include "ClientPacketHandle.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "ClientSocket.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "LoginTicket.h"
#include "OpCodes.h"
#include "ProxyCrossData.h"
#include "ProxyLuaEngine.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "net/PeerProof.h"
#include "util/Hmac.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

std::atomic<uint64_t> ClientPacketHandle::MS_TO_CLIENT_PACKET_NUM{0};

namespace {

// Longest key text read from a register request or a probe (a digest is 32 characters).
const size_t MAX_KEY_TEXT = 256;
// Age after which a handling-time trace entry is purged, ms.
const uint64_t TRACE_DELAY_MAX_MS = 30000;
// Room for the 32-character text digest and its terminating NUL.
const size_t MD5_TEXT_BUF = 33;

// Shorthand for the process-wide cross data that holds limits, salts, keys and the packet id
// counter.
ProxyCrossData& pcd() { return ProxyCrossData::getInstance(); }

}  // namespace

// A function-local static: built on first call, with initialization that C++11 makes thread-safe,
// and destroyed at exit, which runs releaseDelaySockets.
ClientPacketHandle& ClientPacketHandle::getInstance() {
    static ClientPacketHandle instance;
    return instance;
}

// Gives back the one reference held for each socket still waiting in the backlog list.
ClientPacketHandle::~ClientPacketHandle() { releaseDelaySockets(); }

// The manager bound to the calling thread, cast to the client kind; this is only meaningful on the
// thread that owns the client sockets.
ClientSocketMgr* ClientPacketHandle::getClientSocketMgr() {
    return static_cast<ClientSocketMgr*>(getBindingThreadSocketMgr());
}

// Hashes "salt|-|aid|-|pid|-|ticket" with aid and pid printed as signed 32-bit numbers, so aid
// 4294967295 appears as -1; salt "s", aid 5, pid 9, ticket "t" hashes "s|-|5|-|9|-|t".
std::string ClientPacketHandle::registerDigest(const std::string& salt, uint32_t aid, uint32_t pid,
                                               const std::string& ticket) {
    // Built whole, never cut to a buffer: the digest must cover every byte of the ticket.
    const std::string text = salt + "|-|" + std::to_string(static_cast<int32_t>(aid)) + "|-|" +
                             std::to_string(static_cast<int32_t>(pid)) + "|-|" + ticket;
    // MDString fills this buffer with the digest text, which the return copies up to its NUL.
    char out[MD5_TEXT_BUF];
    MDString(text.data(), text.size(), out, sizeof(out));
    return std::string(out);
}

// Unlike registerDigest, the text is formatted into a fixed 512-byte buffer: snprintf answers the
// length it wanted, so a 600-byte result is hashed as its first 511 bytes, the part the buffer
// holds.
std::string ClientPacketHandle::monitorDigest(const std::string& prefix, uint32_t pid, const std::string& suffix) {
    char text[512];
    const int n = std::snprintf(text, sizeof(text), "%s|-|%d|-|%s", prefix.c_str(), static_cast<int>(pid),
                                suffix.c_str());
    char out[MD5_TEXT_BUF];
    MDString(text, static_cast<size_t>(std::min<int>(n, static_cast<int>(sizeof(text)) - 1)), out, sizeof(out));
    return std::string(out);
}

// A comparison whose time does not depend on how many leading characters match, so timing does not
// reveal a correct key prefix.
bool ClientPacketHandle::constantTimeEquals(const std::string& a, const std::string& b) {
    return hmac::constantTimeEquals(a, b);
}

// Each backlogged socket holds the reference it had in the input map; all are released and the
// list emptied.
void ClientPacketHandle::releaseDelaySockets() {
    for (ClientSocket* s : m_delayMessageSockets) s->releaseRef();
    m_delayMessageSockets.clear();
}

// ---- the tick ---------------------------------------------------------------------------------------------

uint32_t ClientPacketHandle::handleSocketPackets(ClientSocket* socket, PacketList& packets, uint32_t budget) {
    // Pops before handling, so the list never holds a handled packet; stops after `budget`
    // packets, leaving the rest in `packets`, and answers how many were handled.
    uint32_t n = 0;
    while (!packets.empty() && n < budget) {
        Packet* p = packets.front();
        packets.pop_front();
        handle(socket, p);
        ++n;
    }
    return n;
}

// A backlog may equal either bound; one packet or one byte over either closes the connection, and
// true tells the caller to drop it from the backlog list.
bool ClientPacketHandle::closeIfOverBound(ClientSocket* socket) {
    const size_t count = socket->getHandlePacketList().size();
    const uint32_t maxCount = pcd().getMaxDelayPacketNum();
    const uint64_t maxBytes = pcd().getMaxBacklogBytes();
    if (count <= maxCount && socket->getBacklogBytes() <= maxBytes) return false;
    HARBOR_LIMITED(m_boundLog, SL_ERRO,
                   "Client Socket(addr=" << static_cast<void*>(socket) << ", fd=" << socket->getFd()
                                         << ", name=" << socket->getName() << ") undo packets num to much:" << count
                                         << ", bytes:" << socket->getBacklogBytes() << ", MaxDelayPacketNum=" << maxCount
                                         << ", MaxBacklogBytes=" << maxBytes << ", socket will be disconnect!");
    socket->shutdown();
    return true;
}

// Each input-map entry carries one reference on its socket, which every branch below either
// releases or hands to m_delayMessageSockets.
void ClientPacketHandle::handlePacketList() {
    swapQueue();
    // The most packets one connection gets handled in one pass, both for fresh arrivals and for
    // each backlog round.
    const uint32_t e = pcd().getSocketEachProcNum();
    uint32_t total = 0;
    for (MessageQueue::value_type& entry : *m_pInputQueue) {
        ClientSocket* cs = static_cast<ClientSocket*>(entry.first);
        PacketList& packets = entry.second;
        // A connection with a backlog gets its new packets appended behind it, so arrival order
        // holds; its map reference is dropped.
        if (!cs->getHandlePacketList().empty()) {
            if (g_GlobalVars.bLogUndoPacket)
                SL_WARN("Client Socket(addr=" << static_cast<void*>(cs) << ", fd=" << cs->getFd() << ", name="
                                              << cs->getName() << ") append undo packets:" << packets.size()
                                              << ",ref socket:" << static_cast<void*>(cs));
            cs->addHandlePacketList(packets);
            packets.clear();
            cs->releaseRef();
        } else if (packets.size() > e) {
            if (g_GlobalVars.bLogUndoPacket)
                SL_WARN("Client Socket(addr=" << static_cast<void*>(cs) << ", fd=" << cs->getFd() << ", name="
                                              << cs->getName() << ") create undo packets:" << packets.size()
                                              << ",ref socket:" << static_cast<void*>(cs));
            cs->addHandlePacketList(packets);
            packets.clear();
            m_delayMessageSockets.push_back(cs);  // keeps the map's reference
        } else {
            total += handleSocketPackets(cs, packets, UINT32_MAX);
            cs->updateLastTime();
            cs->releaseRef();
        }
    }
    // The entries' references were all settled above; clearing keeps them from being seen again
    // next tick.
    m_pInputQueue->clear();

    for (DelayList::iterator it = m_delayMessageSockets.begin(); it != m_delayMessageSockets.end();) {
        ClientSocket* cs = *it;
        PacketList& backlog = cs->getHandlePacketList();
        if (g_GlobalVars.bLogUndoPacket)
            SL_WARN("Client Socket(addr=" << static_cast<void*>(cs) << ", fd=" << cs->getFd() << ", name="
                                          << cs->getName() << ") do undo packets:" << backlog.size());
        // A connection with a network error is not served; it leaves the list with its backlog
        // unhandled and its reference released.
        const bool netError = cs->isNetErrorOccur();
        if (!netError) {
            uint32_t n = 0;
            while (n < e) {
                Packet* p = cs->popHandlePacket();
                if (p == nullptr) break;
                handle(cs, p);
                ++n;
            }
            total += n;
            cs->updateLastTime();
            if (g_GlobalVars.bLogUndoPacket)
                SL_DEBUG("Handle Client Socket(addr=" << static_cast<void*>(cs) << ", fd=" << cs->getFd()
                                                      << ", name=" << cs->getName() << ") packet num:" << n
                                                      << ", rest packet num:" << backlog.size());
        }
        // Short-circuit order matters here: a drained backlog leaves the list without being
        // measured, and the bound is checked only against what is still waiting after this round.
        if (backlog.empty() || netError || closeIfOverBound(cs)) {
            it = m_delayMessageSockets.erase(it);
            cs->releaseRef();
        } else {
            ++it;
        }
    }
    // Counts packets handled in both passes this tick.
    setTotalHandlePackets(total);
}

// ---- one packet -----------------------------------------------------------------------------------------

int ClientPacketHandle::handlePacket(Socket* s, Packet* packet) {
    ClientSocket* cs = static_cast<ClientSocket*>(s);
    // After a sequence error the stream is no longer trusted: the rest of it is dropped unread.
    if (cs->isSeqBroken()) return -1;
    const uint32_t seq = packet->getPacketId();
    // Client ids must run 1, 2, 3 without gaps: with 7 accepted last, 8 is expected, and a 9
    // breaks the stream and closes the connection.
    const uint32_t expect = cs->getRecvPackNum() + 1;
    if (seq != expect) {
        // Only the print to standard output and the log line are rate-limited by m_seqLog; the
        // break and the shutdown always happen.
        if (m_seqLog.allow()) {
            std::cout << "Drop Client Packet, packet id not valid, expect " << expect << ", got " << seq
                      << ", pid=" << cs->getPid() << ", fd=" << cs->getFd() << std::endl;
            SL_ERRO("Drop Client Packet, packet id not valid, expect "
                    << expect << ", got " << seq << ", pid=" << cs->getPid() << ", fd=" << cs->getFd()
                    << ", opcode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode() << ", "
                    << static_cast<void*>(packet) << ",ref socket:" << static_cast<void*>(cs));
        }
        cs->setSeqBroken();
        cs->shutdown();
        return -1;
    }
    cs->setRecvPackNum(seq);
    // From here on, the packet carries a gateway-wide id, and replies and the trace use it; the
    // client's own number survives only in the receive count.
    packet->setPacketId(pcd().getNextPackId());
    if (g_GlobalVars.bEnableTraceClientPkgHandleTime && packet->getLuaOpCode() != 0)
        setPacketIdTime(packet->getPacketId(), packet->getLuaOpCode());

    // Queue checks are answered even while the gateway prepares to exit, so waiting clients still
    // learn their place; everything else stops.
    if (packet->getOpCode() == CLIENT_CHECKQUEUE) return handleCheckQueue(cs, packet);
    if (pcd().isPreExit()) return -1;
    switch (packet->getOpCode()) {
        case CLIENT_DISPATCH: {
            ProxyLuaEngine* engine = pcd().getLuaEngine();
            // When a script engine is present, only its answer 1 lets the packet go on to the
            // keystone; any other answer ends it here. Without an engine every dispatch is
            // forwarded.
            if (engine != nullptr && engine->call_pkgHandleIndex(cs->getKey(), packet) != 1) return 0;
            return handleForwardPacket(cs, packet);
        }
        case CLIENT_REGISTER:
            return handleRegisterPacket(cs, packet);
        case CLIENT_PING:
            return handleKeepAlivePacket(cs, packet);
        case CLIENT_ROLE_LEAVE:
            return handleRoleLeave(cs, packet);
        // Unknown opcodes are ignored without closing the connection.
        default:
            return 0;
    }
}

// A binary-encoded reply whose body is the single byte `value`, queued on the socket's output.
void ClientPacketHandle::replyByte(ClientSocket* socket, uint16_t opcode, uint32_t packetId, uint8_t value) {
    Packet* reply = new Packet(packetId, opcode, 1);
    reply->setEncodeType(ENCODE_TYPE_BIN);
    reply->writeByte(value);
    pushOutputPacket(socket, reply);
}

int ClientPacketHandle::handleRegisterPacket(ClientSocket* socket, Packet* packet) {
    // A second register on a logged-in connection gets no reply at all.
    if (socket->isLoginIn()) {
        HARBOR_LIMITED(m_registerLog, SL_ERRO,
                       "Socket(addr=" << static_cast<void*>(socket) << ", fd=" << socket->getFd() << ", name="
                                      << socket->getName() << ") is already login!"
                                      << ",ref socket:" << static_cast<void*>(socket));
        return -1;
    }
    const std::string ip = socket->getIP();
    // One bucket per address across all its connections; running out closes this connection
    // without a reply.
    if (!m_registerBuckets.allow(ip, g_GlobalVars.UNIX_MS_TIME, pcd().getRegisterBurst(),
                                 pcd().getRegisterPerSecond())) {
        HARBOR_LIMITED(m_registerLog, SL_WARN,
                       "register rate exceeded, ip=" << ip << ", fd=" << socket->getFd() << ", close it");
        socket->shutdown();
        return -1;
    }
    BodyReader in(packet);
    uint32_t aid = 0, pid = 0;
    std::string key, ticket;
    // aid, pid and a key of at most MAX_KEY_TEXT bytes are required; a short or oversized field
    // makes the body incomplete.
    const bool complete = in.read(aid) && in.read(pid) && in.str(key, MAX_KEY_TEXT);
    // The login ticket is a trailing field; one that cannot be read is taken as absent.
    if (complete && in.remaining() > 0 && !in.str(ticket, login_ticket::MAX_TEXT)) ticket.clear();
    const std::string& ticketKey = pcd().getTicketKey();
    login_ticket::Verdict verdict = login_ticket::TICKET_VALID;
    int r = RET_SUCCESS;
    uint32_t s = 0;
    ClientSocketMgr* mgr = getClientSocketMgr();
    // Every failure below still reaches the reply at the end, carrying its return code.
    if (!complete || aid == 0 || pid == 0) {
        HARBOR_LIMITED(m_registerLog, SL_ERRO,
                       "params error! clientAid=" << aid << ", pid=" << pid << ", keylen=" << key.size());
        r = RET_PARAM_ERROR;
    } else if (ticketKey.empty() && !peerproof::openWithoutSecret() && !peerproof::isLoopback(ip)) {
        // Without tickets the shipped salt lets anyone register as anyone: only this host's clients may.
        HARBOR_LIMITED(
            m_registerLog, SL_ERRO,
            "register refused, ip=" << ip
                                    << ": Harbor.TicketKey is not set, so registers are taken from "
                                       "loopback clients only (set Harbor.TicketKey, or "
                                       "OpenWithoutSecret = 1 on a private network)");
        r = RET_MD5ERROR;
        socket->setRefusal("register refused: Harbor.TicketKey is not set, so only loopback clients register");
    } else if (!constantTimeEquals(key, registerDigest(pcd().getRegisterSalt(), aid, pid, ticket))) {
        // Neither the digest input, the salt nor the expected digest is written anywhere.
        HARBOR_LIMITED(m_registerLog, SL_ERRO,
                       "Md5Key error! Client params:clientAid=" << aid << ", pid=" << pid << ", keylen=" << key.size());
        r = RET_MD5ERROR;
    } else if (!ticketKey.empty() &&
               (verdict = login_ticket::check(ticketKey, aid, pid, ticket, g_GlobalVars.UNIX_MS_TIME / 1000,
                                              pcd().getTicketMaxLifeSeconds())) != login_ticket::TICKET_VALID) {
        // Refused before any key is looked at: a player bound to this key keeps its connection.
        HARBOR_LIMITED(m_registerLog, SL_ERRO,
                       "login ticket " << login_ticket::verdictName(verdict) << ", clientAid=" << aid
                                       << ", pid=" << pid << ", ticketlen=" << ticket.size());
        r = RET_MD5ERROR;
        socket->setRefusal(login_ticket::refusalText(verdict));
    } else {
        // A normal game server routes each client to the keystone registered under the client's
        // own aid; any other kind routes every client to the gateway's aid.
        s = pcd().isNormalGameServer() ? aid : pcd().getAid();
        KeystoneClientSocket* link = KeystonePacketHandle::getInstance().getKeystoneClientSocketMgr()->getKeystoneByAid(s);
        if (link == nullptr) {
            HARBOR_LIMITED(m_registerLog, SL_ERRO,
                           "keystone not found, keystoneAid=" << s << ", socket(addr=" << static_cast<void*>(socket)
                                                             << ", fd=" << socket->getFd() << ", name=" << socket->getName()
                                                             << "), pid=" << pid << ",ref socket:"
                                                             << static_cast<void*>(socket));
            r = RET_NOTFOUNDKEYSTONE;
        } else {
            // The key is set before the lookup so the connection carries the aid and pid it binds
            // under.
            socket->setKey(aid, pid);
            ClientSocket* old = mgr->getClientSocketById(aid, pid, false);
            // Another connection already holds this aid and pid: it is told it was kicked and
            // logged out, and this one takes over the binding. The player count is left alone,
            // since one player replaces another.
            if (old != nullptr && old != socket) {
                // A client logging in again over its own connection, as often as it likes: limited.
                SL_LIMITED("kick old socket", SL_WARN,
                           "will kick old socket, name="
                               << old->getName() << ", fd=" << old->getFd() << ", aid=" << old->getClientAid()
                               << ", pid=" << old->getPid() << ",ref socket:" << static_cast<void*>(socket));
                pushOutputPacket(old, new Packet(packet->getPacketId(), CLIENT_KICKPLAYER_BY_OTHER, 0));
                old->sendLogout(false);
                old->setLoginIn(false);
                if (socket->isQueue()) mgr->removeDelaySocket(socket);
                mgr->bindAidPid2Client(aid, pid, s, socket);
                socket->setLoginIn(true);
            } else if (mgr->getCurPlayerNum() < mgr->getMaxPlayerNum()) {
                if (socket->isQueue()) {
                    SL_ERRO("unRegster socket is in delaylist! " << static_cast<void*>(socket) << ", remove it!");
                    mgr->removeDelaySocket(socket);
                }
                mgr->bindAidPid2Client(aid, pid, s, socket);
                socket->setLoginIn(true);
                mgr->incPlayerNum();
            } else {
                HARBOR_LIMITED(
                    m_registerLog, SL_WARN,
                    "Curr online player num:" << mgr->getCurPlayerNum() << " >= max online player num:"
                                              << mgr->getMaxPlayerNum() << ", push it to delaylist");
                // A connection already waiting keeps its place, whether or not the list is full.
                if (socket->isQueue()) {
                    socket->setBaseAid(s);
                    r = RET_MAXPLAYERNUM;
                } else if (mgr->getDelayList().size() < mgr->getMaxWaitPlayerNum()) {
                    mgr->addDelaySocket(s, socket);
                    r = RET_MAXPLAYERNUM;
                } else {
                    HARBOR_LIMITED(m_registerLog, SL_ERRO,
                                   "delaylist reach max wait player num:"
                                       << mgr->getMaxWaitPlayerNum()
                                       << ", delaylist size:" << mgr->getDelayList().size() << ", socket("
                                       << static_cast<void*>(socket) << ") will be shutdown!");
                    r = RET_MAX_DELAY_PLAYER_NUM;
                }
            }
        }
    }
    if (r != RET_SUCCESS)
        HARBOR_LIMITED(m_registerLog, SL_ERRO,
                       "player(pid=" << pid << ",clientAid=" << aid << ", keystoneAid=" << s << ", socket="
                                     << static_cast<void*>(socket) << ") register login failed! retCode=" << r);
    else
        SL_LIMITED("register login", SL_APP,
                   "player(pid=" << pid << ",clientAid=" << aid << ", keystoneAid=" << s
                                 << ", socket=" << static_cast<void*>(socket) << ", fd=" << socket->getFd()
                                 << ") register login successfully!"
                                 << ",ref socket:" << static_cast<void*>(socket));
    // Renamed on every path past the early returns, failures included, with whatever aid and pid
    // were read (0 when unread).
    char name[64];
    std::snprintf(name, sizeof(name), "sckP2C_%u_%u", aid, pid);
    socket->rename(name);
    // The register answer is the return code as one byte, under the gateway id given to this
    // packet.
    replyByte(socket, CLIENT_REGISTER, packet->getPacketId(), static_cast<uint8_t>(r));
    return 0;
}

int ClientPacketHandle::handleCheckQueue(ClientSocket* socket, Packet* packet) {
    SL_DEBUG("Handle CheckQueue, socket(fd=" << socket->getFd());
    int32_t position = 0;
    // A logged-in connection is answered with place 0. A connection that is neither logged in nor
    // waiting has place 0 too, and is closed without a reply, so a reply with a nonzero place only
    // ever goes to a waiting connection.
    if (!socket->isLoginIn()) {
        position = static_cast<int32_t>(getClientSocketMgr()->delayPosition(socket));
        if (position == 0) {
            socket->shutdown();
            return 0;
        }
    }
    SL_DEBUG("Socket(fd=" << socket->getFd() << " curr Queue Index:" << position);
    Packet* reply = new Packet(packet->getPacketId(), CLIENT_CHECKQUEUE, 4);
    reply->setEncodeType(ENCODE_TYPE_BIN);
    reply->writeInt(position);
    pushOutputPacket(socket, reply);
    return 0;
}

// One player leaves, so one waiting connection may take its slot.
void ClientPacketHandle::handleLogout(ClientSocket* socket) {
    socket->sendLogout(false);
    getClientSocketMgr()->decPlayerNum();
    admitWaiting(1);
}

size_t ClientPacketHandle::admitWaiting(size_t most) {
    ClientSocketMgr* mgr = getClientSocketMgr();
    // A stopping gateway admits nobody (at exit every connection is being closed in turn).
    if (pcd().isPreExit() || pcd().isExit()) return 0;
    // Nor does one without its keystone: keystone would never hear of the player, who would only be told a
    // few seconds on that a session it never had ended. The waiting keep their places until the link is back.
    if (KeystonePacketHandle::getInstance().getKeystoneClientSocketMgr()->ownLinkGoneSinceMs() != 0) return 0;
    ClientSocketMgr::DelayList& list = mgr->getDelayList();
    size_t admitted = 0;
    while (admitted < most && !list.empty()) {
        ClientSocket* next = list.front();
        list.pop_front();
        next->setQueue(false);
        // A waiting connection whose aid and pid are already online is closed and does not count
        // against `most`. With most = 1 and such a duplicate at the front, it is closed and the
        // next one is admitted.
        if (mgr->getClientSocketById(next->getKey(), false) != nullptr) {
            SL_WARN("Socket with aid=" << next->getClientAid() << ", pid=" << next->getPid()
                                       << " is already exist,close this delay socket");
            next->shutdown();
            continue;
        }
        SL_WARN("Add delay socket to online list: socket(fd=" << next->getFd() << ", name=" << next->getName()
                                                              << ", pid=" << next->getPid());
        // The serving keystone is chosen again now: the gateway's kind decides it, as at register time.
        const uint32_t baseAid = pcd().isNormalGameServer() ? next->getClientAid() : pcd().getAid();
        mgr->bindAidPid2Client(next->getClientAid(), next->getPid(), baseAid, next);
        next->setLoginIn(true);
        mgr->incPlayerNum();
        ++admitted;
    }
    return admitted;
}

// Forwarding needs a logged-in connection, a live session at the keystone and a link for the
// connection's base aid; a failed check answers -1 without a reply.
int ClientPacketHandle::handleForwardPacket(ClientSocket* socket, Packet* packet) {
    if (!socket->isLoginIn()) {
        HARBOR_LIMITED(m_forwardLog, SL_ERRO,
                       "Socket(addr=" << static_cast<void*>(socket) << ", fd=" << socket->getFd() << ", name="
                                      << socket->getName() << ", ip=" << socket->getIP() << ") had not login in !"
                                      << ",ref socket:" << static_cast<void*>(socket));
        return -1;
    }
    // The keystone no longer has this player, or the client was told its session ended while keystone was
    // away: it is being closed (its code 6 may still be on its way) and logs in again; a keystone back under
    // the same identity hears nothing more of it.
    if (socket->isKeystoneGone() || socket->isKeystoneAwayTold()) return -1;
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    KeystoneClientSocket* link = kh.getKeystoneClientSocketMgr()->getKeystoneByAid(socket->getBaseAid());
    if (link == nullptr) {
        HARBOR_LIMITED(m_forwardLog, SL_ERRO,
                       "Keystone not found, pid=" << socket->getPid() << ", baseAid=" << socket->getBaseAid()
                                                  << ", luaOpcode=" << packet->getLuaOpCode() << ", luaOpCodeName="
                                                  << pcd().getLuaOpCodeName(packet->getLuaOpCode()));
        return -1;
    }
    // The keystone learns which player sent the packet from this uid, the connection's key.
    packet->setUid(socket->getKey());
    const uint16_t lua = packet->getLuaOpCode();
    if (lua == C2B_CHARACTER_CHARACTER_LOGIN || lua == C2B_CHARACTER_CREATE_NEW_CHARACTER) {
        // The write position is moved to the end of the contents so the client's address is
        // appended after its body, whatever was read or written before.
        packet->setWpos(static_cast<int>(packet->contentSize()));
        packet->writeString(socket->getIP().c_str());
    }
    // The keystone output queue is given a reference of its own to the same packet.
    packet->incRef();
    kh.pushOutputPacket(link, packet);
    return 0;
}

int ClientPacketHandle::handleKeepAlivePacket(ClientSocket* socket, Packet* packet) {
    // The ping refreshes the connection's idle clock and is answered by an empty packet under the
    // same id.
    socket->updateLastTime();
    Packet* reply = new Packet(packet->getPacketId(), CLIENT_PING, 0);
    reply->setEncodeType(ENCODE_TYPE_BIN);
    pushOutputPacket(socket, reply);
    SL_DEBUG("Socket(fd=" << socket->getFd() << ", name=" << socket->getName() << ") updateLastTime.");
    return 0;
}

int ClientPacketHandle::handleRoleLeave(ClientSocket* socket, Packet*) {
    // Only a connection logged into the game sends a logout for its role; others are ignored.
    if (!socket->isGameLogin()) return 0;
    socket->sendLogout(true);
    SL_LIMITED("role leave", SL_APP,
               "RoleLeave  aid=" << socket->getClientAid() << " ,pid=" << socket->getPid()
                                 << " ,socketPid=" << socket->getSocketPid());
    return 0;
}

int ClientPacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Taken before any check, so the forwarded time is when the probe reached this handler.
    const uint64_t t = Timediff::nowUs();
    ClientSocket* cs = static_cast<ClientSocket*>(s);
    if (cs->isSeqBroken()) return -1;
    // Probes come only from connections that never registered; a registered one is refused.
    if (cs->isLoginIn()) {
        HARBOR_LIMITED(m_monitorLog, SL_ERRO,
                       "client fd=" << cs->getFd() << ", socket=" << static_cast<void*>(cs) << ", is login");
        return -1;
    }
    // Each probe costs a line and a packet at every hop behind the gateway: one address gets a few a second,
    // however many connections it spreads them over.
    const std::string ip = cs->getIP();
    if (!m_monitorBuckets.allow(ip, g_GlobalVars.UNIX_MS_TIME, pcd().getMonitorBurst(),
                                pcd().getMonitorPerSecond())) {
        SL_LIMITED("monitor probe rate", SL_WARN,
                   "monitor probe rate exceeded, ip=" << ip << ", fd=" << cs->getFd() << ", close it");
        cs->shutdown();
        return -1;
    }
    BodyReader in(packet);
    uint32_t pid = 0, aid = 0;
    uint64_t stamp = 0;
    std::string key;
    // The body is pid, aid, a key of at most MAX_KEY_TEXT bytes and the client's 64-bit stamp; a
    // short body or a wrong digest drops the probe without closing the connection.
    if (!(in.read(pid) && in.read(aid) && in.str(key, MAX_KEY_TEXT) && in.read(stamp)) ||
        !constantTimeEquals(key, monitorDigest(pcd().getMonitorPrefix(), pid, pcd().getMonitorSuffix()))) {
        HARBOR_LIMITED(m_monitorLog, SL_ERRO,
                       "client fd=" << cs->getFd() << ", socket=" << static_cast<void*>(cs)
                                    << ", err md5, keylen:" << key.size());
        return -1;
    }
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    // The probe's own aid picks the keystone, not the connection's binding, since the connection
    // has none.
    KeystoneClientSocket* link = kh.getKeystoneClientSocketMgr()->getKeystoneByAid(aid);
    if (link == nullptr) {
        HARBOR_LIMITED(m_monitorLog, SL_ERRO,
                       "client fd=" << cs->getFd() << ", socket=" << static_cast<void*>(cs) << ", err aid:" << aid);
        return -1;
    }
    HARBOR_LIMITED(m_monitorLog, SL_INFO,
                   "client fd=" << cs->getFd() << ", socket=" << static_cast<void*>(cs)
                                << ", forward to base, packid=" << packet->getPacketId());
    // Four 64-bit fields, 32 bytes: descriptor, connection id, the client's stamp and the receive
    // time.
    Packet* out = new Packet(pcd().getNextPackId(), MSG_DO_MONITOR, 32);
    // The descriptor is widened through a signed 64-bit value, so a negative descriptor keeps its
    // sign.
    out->writeUInt64(static_cast<uint64_t>(static_cast<int64_t>(cs->getFd())));
    // The connection's id, not its address: the answer is matched by id and no heap address leaves the process.
    out->writeUInt64(cs->getId());
    out->writeUInt64(stamp);
    out->writeUInt64(t);
    kh.pushOutputPacket(link, out);
    return 0;
}

// ---- handling-time trace ----------------------------------------------------------------------------------

void ClientPacketHandle::setPacketIdTime(uint32_t packetId, uint16_t luaOpcode) {
    // Each traced packet's arrival time and Lua opcode are stored under its gateway id, and the
    // same id is written over each time it recurs.
    const uint64_t now = Timediff::nowMs();
    m_packet_id_time[packetId] = now;
    m_packet_id_lua_opcode[packetId] = luaOpcode;
    // The first traced packet only arms the purge clock; purges then run at most once every
    // TRACE_DELAY_MAX_MS, on the first trace after the clock expires.
    if (m_nextPurgeMs == 0) {
        m_nextPurgeMs = now + TRACE_DELAY_MAX_MS;
        return;
    }
    if (now < m_nextPurgeMs) return;
    m_nextPurgeMs = now + TRACE_DELAY_MAX_MS;
    // The largest size seen at a purge is kept as a high-water mark and warned about only when it
    // grows.
    if (m_packet_id_time.size() > m_maxTraceSize) {
        m_maxTraceSize = m_packet_id_time.size();
        SL_WARN("delay pakets pool size reach to " << m_maxTraceSize);
    }
    for (auto it = m_packet_id_time.begin(); it != m_packet_id_time.end();) {
        // Entries 30 s old or more are logged and removed from both maps: one stored at 1000 ms
        // and swept at 31500 ms is 30500 ms old and goes.
        const uint64_t age = now - it->second;
        if (age < TRACE_DELAY_MAX_MS) {
            ++it;
            continue;
        }
        const uint16_t lua = m_packet_id_lua_opcode[it->first];
        SL_WARN("delay f [+30000]=" << age << ", packid=" << it->first << ",iLuaOpCode=" << lua << "("
                                    << pcd().getLuaOpCodeName(lua) << "), from " << it->second << ", delete it");
        m_packet_id_lua_opcode.erase(it->first);
        it = m_packet_id_time.erase(it);
    }
}

// Answers the ms elapsed since the packet was traced, sets `start`, and removes its time entry. It
// answers 0 with `start` untouched when tracing is off or the id was never traced or was already
// purged.
uint64_t ClientPacketHandle::getPacketIdTime(uint32_t packetId, uint64_t& start) {
    if (!g_GlobalVars.bEnableTraceClientPkgHandleTime) return 0;
    auto it = m_packet_id_time.find(packetId);
    if (it == m_packet_id_time.end()) return 0;
    start = it->second;
    m_packet_id_time.erase(it);
    return Timediff::nowMs() - start;
}
