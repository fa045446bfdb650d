#include "ClientSocketPacketHandle.h"

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ClientSocket.h"
#include "OpCodes.h"
#include "PeerMessages.h"
#include "Vault.h"
#include "VaultCrossData.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/SceneServerIds.h"
#include "util/App.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

ClientSocketPacketHandle& ClientSocketPacketHandle::getInstance() {
    static ClientSocketPacketHandle s_instance;
    return s_instance;
}

ClientSocketMgr* ClientSocketPacketHandle::getClientSocketMgr() {
    return static_cast<ClientSocketMgr*>(getBindingThreadSocketMgr());
}

int ClientSocketPacketHandle::handlePacket(Socket* s, Packet* packet) {
    ClientSocket* sock = static_cast<ClientSocket*>(s);
    // Heard: a proven peer claiming this link's identity does not take it while it speaks.
    sock->updateLastTime();
    // A link its peer has taken over since (resume, replacement) may still have packets waiting here: they are
    // the peer's requests all the same, and their answers go through its sid to the link that holds it now.
    const bool registered = sock->isLoginIn() || sock->getRouteSid() != 0;
    return registered ? handleLoginPacket(sock, packet) : handleUnLoginPacket(sock, packet);
}

int ClientSocketPacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Only a registered peer's probe is answered.
    if (!static_cast<ClientSocket*>(s)->isLoginIn()) return -1;
    // Each probe a client sends reaches vault: its line is limited.
    SL_LIMITED("monitor probe", SL_INFO, "packid=" << packet->getPacketId());
    packet->writeUInt64(GetTimeUS());
    packet->updateMsgSize();
    packet->incRef();
    pushOutputPacket(s, packet);
    return 0;
}

int ClientSocketPacketHandle::handleUnLoginPacket(ClientSocket* sock, Packet* packet) {
    switch (classifyPeerPacket(false, packet->getOpCode(), packet->getLuaOpCode())) {
        case PEER_REGISTER: return handleRegisterPacket(sock, packet);
        case PEER_IGNORE: return 0;
        default:
            SL_LIMITED("opcode not allowed", SL_ERRO,
                       "sock not login , this opcode is not allowed = " << packet->getOpCode());
            return -1;
    }
}

uint32_t ClientSocketPacketHandle::takeSid() {
    static std::random_device device;
    ClientSocketMgr* mgr = getClientSocketMgr();
    for (;;) {
        // 31 bits: keystone reads the granted sid as an I32, and the sids it logs stay positive.
        const uint32_t sid = device() & 0x7FFFFFFFu;
        if (sid != 0 && !mgr->hasSid(sid)) return sid;
    }
}

int ClientSocketPacketHandle::handleRegisterPacket(ClientSocket* sock, Packet* request) {
    uint16_t index = 0;
    uint32_t sid = 0;
    if (!readRegisterBody(request, index, sid)) {
        // A peer repeating it on one link must not flood the log.
        SL_LIMITED("register packet too short", SL_ERRO,
                   "register packet too short, size=" << request->size());
        return -1;
    }
    const bool isBase = request->getOpCode() == B2D_REGISTER;
    const peerproof::Link link = isBase ? peerproof::KEYSTONE_TO_VAULT : peerproof::TERRAIN_TO_VAULT;
    BodyReader proof(request);
    proof.skip(REGISTER_BODY_BYTES);
    if (!peerproof::accepts(proof, link, sock->proof())) {
        // Never answered: a stranger learns nothing; a peer of an older build or with another secret keeps
        // trying, so the line is limited.
        std::string peerIp;
        sock->getPeerIp(peerIp);
        SL_LIMITED("register without proof", SL_ERRO,
                   "register refused, " << (isBase ? "keystone index " : "scene-server id ") << index
                                        << " from " << peerIp << ": no valid proof of ClusterSecret, closed");
        sock->shutdown();
        return -1;
    }
    peerproof::provenBy(*sock);
    const std::string name = std::string(isBase ? "sckD2B_" : "sckD2M_") + std::to_string(index);
    const DB_ClientType type = isBase ? DB_CLIENT_TYPE_BASE : DB_CLIENT_TYPE_MAP;
    const uint16_t replyOp = isBase ? D2B_REGISTER_RSP : D2M_REGISTER_RSP;
    if (g_GlobalVars.bProfileLuaTraceOnStartup)
        WRITE_START_UP_LOG(isBase ? "db B2D_REGISTER handleRegisterPacket begin."
                                  : "db M2D_REGISTER handleRegisterPacket begin.");
    ClientSocketMgr* mgr = getClientSocketMgr();
    Packet* reply = new Packet(request->getPacketId(), replyOp, 8);
    auto answer = [&](uint8_t result, uint32_t granted) {
        reply->writeByte(result);
        reply->writeUInt(granted);
        peerproof::appendAnswer(reply, link, sock->proof());
        reply->updateMsgSize();
        pushOutputPacket(sock, reply);
        // A refused scene server tries again on the same link: with a challenge of its own.
        if (result != REGISTER_OK) sock->sendChallenge();
    };

    if (!registerIndexAllowed(isBase, index)) {
        // Answered like a refused takeover; logged once per link, so a peer repeating it cannot flood the
        // log.
        if (sock->firstRefusal())
            SL_ERRO("register refused, fd="
                    << sock->getFd() << ", " << (isBase ? "keystone index " : "scene-server id ") << index
                    << " is outside " << (isBase ? "0-0" : "1-" + std::to_string(SCENE_SERVER_ID_LIMIT - 1)));
        answer(REGISTER_REFUSED, 0);
        return -1;
    }
    // A live identity stays with the link that holds it: without the secret nothing tells a newcomer from a
    // stranger; with it a proven newcomer takes the place of a link only once it is silent (a restart the old
    // link has not noticed).
    const time_t quiet = mgr->getVaultCrossData()->getKeepAliveMaxTimeSpan();
    ClientSocket* old = nullptr;
    if (sid == 0) {
        if (mgr->hasLiveLink(type, index, quiet)) {
            SL_LIMITED("live identity registers again", SL_ERRO,
                       name << " registers again while its link is up, refused: a live identity is not taken "
                               "over");
            answer(REGISTER_REFUSED, 0);
            return -1;
        }
        sid = takeSid();
        SL_INFO(" sid=" << sid << ", fd=" << sock->getFd() << " first login , socketType = " << type << ", "
                        << name);
        // A registration without a sid is a new process of that peer: a lost link of the one before is never
        // resumed, and what it queued (answers to that process) has no reader.
        const std::vector<ClientSocket*> lost = mgr->takeLostLinksOf(type, index);
        for (ClientSocket* s : lost)
            SL_INFO(" sid=" << s->getSid() << " lost link ended: " << name << " registered as a new process");
        ClientSocketMgr::endLostLinks(lost);
    } else {
        old = mgr->getClientSocket(sid);
        if (old == sock) {
            old->releaseRef();
            SL_ERRO(" sid=" << sid << " registers again on the same link, refused");
            answer(REGISTER_REFUSED, 0);
            return -1;
        }
        if (old != nullptr && (old->getClientType() != type || old->getServerIndex() != index)) {
            // Only the peer that held the link may take it over.
            SL_ERRO(" sid=" << sid << ", fd=" << sock->getFd() << " try to relogin as " << name
                            << ", socketType = " << type << ", but old sock (" << old->getName()
                            << ") belongs to another peer, refused");
            old->releaseRef();
            answer(REGISTER_REFUSED, 0);
            return -1;
        }
        // An unknown sid (vault started again) is as new: it must not stand beside a live link of the same
        // peer either.
        if (old == nullptr && mgr->hasLiveLink(type, index, quiet)) {
            SL_LIMITED("live identity registers again", SL_ERRO,
                       name << " resumes unknown sid=" << sid
                            << " while its link is up, refused: a live identity is not taken over");
            answer(REGISTER_REFUSED, 0);
            return -1;
        }
        if (old != nullptr && !old->isLostConnection() && peerproof::keepsIdentity(*old, quiet)) {
            SL_LIMITED(
                "live identity registers again", SL_ERRO,
                " sid=" << sid << " held by a link still up, refused: a live identity is not taken over");
            old->releaseRef();
            answer(REGISTER_REFUSED, 0);
            return -1;
        }
        if (old != nullptr) {
            SL_INFO(" sid=" << sid << ", fd=" << sock->getFd() << " relogin , socketType = " << type << ", "
                            << name << (old->isLostConnection() ? "" : " (old link still up: replaced)"));
        } else {
            // Every peer after a restart of vault, or one whose lost link was reaped: no fault.
            SL_INFO(" sid=" << sid << ", fd=" << sock->getFd() << " try to relogin as " << name
                            << ", socketType = " << type << ", but old sock is not exist: registered as new");
        }
    }

    sock->onRegister(type, sid, index);
    sock->markProven();
    sock->setName(name);
    if (old == nullptr) {
        mgr->addClientSocket(sock);
        answer(REGISTER_OK, sid);
    } else {
        // The reply first (the peer drops whatever arrives before it), then the old link's unsent output, then
        // everything sent to the sid from now on.
        reply->writeByte(REGISTER_OK);
        reply->writeUInt(sid);
        peerproof::appendAnswer(reply, link, sock->proof());
        reply->updateMsgSize();
        const uint64_t pending = old->getOutputBytes();
        mgr->takeOver(old, sock, reply);
        SL_INFO(" sid=" << sid << " resumed with " << pending << " pending bytes");
        old->logout();
        // A replaced live link is closed now; a lost one was closed by the sweep already.
        if (old->isConnected()) old->disconnect();
        old->releaseRef();
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("db X2D_REGISTER handleRegisterPacket end.");
    return 0;
}

int ClientSocketPacketHandle::handleLoginPacket(ClientSocket* sock, Packet* packet) {
    const uint16_t op = packet->getOpCode();
    const PeerAction action = classifyPeerPacket(true, op, packet->getLuaOpCode());
    const bool reload = action == PEER_LUA_RELOAD || action == PEER_CFG_RELOAD;
    if (reload && sock->getClientType() != DB_CLIENT_TYPE_BASE) {
        // Reloads are the administration tools' and reach vault through keystone only: a scene server is no
        // tool.
        SL_LIMITED("reload from a scene server", SL_ERRO,
                   "reload opcode = " << op << " from " << sock->getName()
                                      << " dropped: reloads come from keystone only");
        return -1;
    }
    switch (action) {
        case PEER_LUA: server->queueLuaTask(sock, packet); return 0;
        case PEER_IGNORE: return 0;
        case PEER_LUA_RELOAD:
            // Answered after every worker reloaded (Vault::luaReloadDone).
            server->reloadLuaScripts(sock, packet);
            return 0;
        case PEER_CFG_RELOAD: {
            const bool ok = server->reloadConfig();
            Packet* rsp = new Packet(packet->getPacketId(), D2B_CFG_RELOAD_RSP, 1);
            rsp->writeByte(ok ? 0 : 1);
            rsp->updateMsgSize();
            getClientSocketMgr()->sendToLink(sock, rsp);
            return 0;
        }
        case PEER_REGISTERED_AGAIN:
            SL_LIMITED("opcode not allowed", SL_ERRO,
                       "this socke is logined , this opcode is not allowed! opcode = "
                           << op << ",aid=" << packet->getAid() << ",cid=" << packet->getCid());
            return -1;
        case PEER_INTERNAL_REFUSED:
            // Internal to vault: a peer must not inject account-service requests or results.
            SL_LIMITED("opcode not allowed", SL_ERRO,
                       "internal opcode from a peer dropped! opcode = " << op << ",aid=" << packet->getAid()
                                                                        << ",cid=" << packet->getCid());
            return -1;
        default:
            SL_LIMITED("opcode not allowed", SL_ERRO,
                       "unknown opcode , this opcode is not allowed! opcode = "
                           << op << ",aid=" << packet->getAid() << ",cid=" << packet->getCid());
            return -1;
    }
}
