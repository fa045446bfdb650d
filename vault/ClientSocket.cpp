/*
 * Implements vault's peer links. Each accepted connection becomes a ClientSocket, which records
 * the first time it is lost, whether through an error or a plain disconnect. ServerListenSocket
 * checks each incoming address against the peer allow list before it creates a socket.
 * ClientSocketMgr keeps the sid table under one lock and holds one reference on each listed link:
 * addClientSocket and takeOver take that reference, and replacement, removal, clearing or the
 * handoff in takeLostLinks pass it on or drop it. Sends by sid and takeOver both hold the table
 * lock, so a packet queued for a sid lands either on the old link before its output moves or on
 * the successor afterwards.
 */
#include "ClientSocket.h"

#include <arpa/inet.h>

#include <sstream>

#include "VaultCrossData.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/PacketHandle.h"

// ---- ClientSocket ---------------------------------------------------------------------------------------------
ClientSocket::ClientSocket(ThreadSocketMgr* mgr, int fd) : ThreadSocket(mgr, fd, CLIENT_SOCKET_RECV_BUFFER) {
    // A generic name kept until registration renames the link after its peer kind and index.
    setName("sckD2X");
    setLinkKind(lkServer);
}

void ClientSocket::Release() { delete this; }

void ClientSocket::sendChallenge() {
    // Nothing is queued when peerproof::challenge answers null.
    Packet* challenge = peerproof::challenge(m_proof.exchange());
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

void ClientSocket::onConnect() {
    // The last-heard time starts at accept, so the timeout of an unregistered link counts from its
    // connect.
    updateLastTime();
    Packet* challenge = m_proof.takeFirstChallenge();
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

void ClientSocket::onOverTime() {
    // A registered link is never closed for silence here.
    if (isLoginIn()) return;
    SL_CONNECTION_LIMITED(*this, SL_INFO, "Client(fd=" << getFd() << ") overtime, close it!");
    Socket::netErrorOccur(-1, "overtime");
}

void ClientSocket::checkOverTime(long seconds) {
    // A link taken over since (route sid kept) is closing already.
    if (!isLoginIn() && getRouteSid() == 0 && peerproof::closeWhenOverdue(*this, m_createdAt, "peer port"))
        return;
    // Only an unregistered link that has never been routed meets the registration deadline. A
    // logged-out link with a route sid kept has been taken over and skips it.
    ThreadSocket::checkOverTime(seconds);
}

bool ClientSocket::netErrorOccur(int errCode, const char* msg) {
    SL_CONNECTION_LIMITED(*this, SL_ERRO, "db Client Sock NetErrorOccur, fd=" << getFd() << ", sid=" << getSid() << ", name=" << getName()
                                                << ", isLoginIn=" << (isLoginIn() ? 1 : 0) << ",ref:" << getRefCount()
                                                << "," << static_cast<void*>(this) << ",sckPid=" << getSocketPid()
                                                << "msg:" << (msg ? msg : "") << " err=" << errCode);
    // Marked lost before the base handling, so hasLiveLink stops counting the link and
    // takeLostLinks can pick it.
    markLost();
    // The connection is closed by the sweep; a registered link stays listed (the table's reference) and keeps
    // collecting output until its peer resumes it or it is reaped.
    return Socket::netErrorOccur(errCode, msg);
}

void ClientSocket::onDisconnect() {
    markLost();
    Socket::onDisconnect();
}

void ClientSocket::markLost() {
    // exchange makes only the first mark store the time. An error at 100 followed by a disconnect
    // at 105 keeps 100, so expiry counts from the first loss.
    if (!m_isLostConnection.exchange(true)) m_lostTime.store(time(nullptr));
}

void ClientSocket::onRegister(DB_ClientType type, uint32_t newSid, uint16_t index) {
    socketType = type;
    serverIndex = index;
    // The route sid is stored before sid, so once isLoginIn is true, getRouteSid already answers
    // the same value.
    m_routeSid.store(newSid);
    sid.store(newSid);
}

// ---- ServerListenSocket ---------------------------------------------------------------------------------------
ServerListenSocket::ServerListenSocket(unsigned short port, const std::string& address, ThreadSocketMgr* mgr,
                                       VaultCrossData* data)
    : ListenSocket(port, address), m_mgr(mgr), m_data(data) {}

void ServerListenSocket::Release() { delete this; }

Socket* ServerListenSocket::createSocket(int fd) {
    // The reference this new creates belongs to the frame, not to the sid table.
    ClientSocket* s = new ClientSocket(m_mgr, fd);
    s->setCreatorPort(static_cast<int>(getCreatorPort()));
    return s;
}

bool ServerListenSocket::checkSocket(int, const sockaddr_in* addr) {
    char text[INET_ADDRSTRLEN] = {0};
    // The dotted text form is what gets compared with the allow-list entries.
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    // A refusal by the global address check ends it before the list is read.
    if (!peerproof::admitsPeerAddress(text, "peer port")) return false;
    // Peers connect seldom: the list is read afresh, so a reload of Vault.AllowPeers applies to the next one.
    std::set<std::string> allow;
    std::stringstream ss(m_data->getAllowPeers());
    std::string item;
    while (std::getline(ss, item, ',')) {
        const size_t b = item.find_first_not_of(" \t");
        const size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos) allow.insert(item.substr(b, e - b + 1));
    }
    // Empty admits loopback addresses only, OpenWithoutSecret or not, as keystone's lists do: a fragment that
    // lost the list must not open the port to every address.
    if (allow.empty()) {
        if (peerproof::isLoopback(text)) return true;
        SL_LIMITED("peer not allowed", SL_ERRO,
                   "peer " << text << " is not a loopback address and Vault.AllowPeers is empty, refused");
        return false;
    }
    // An exact string match: no ranges, masks or names.
    if (allow.count(text) != 0) return true;
    SL_LIMITED("peer not allowed", SL_ERRO, "peer " << text << " is not in Vault.AllowPeers, refused");
    return false;
}

// ---- ClientSocketMgr ------------------------------------------------------------------------------------------
ClientSocketMgr::ClientSocketMgr(VaultCrossData* data, PacketHandle* handle)
    : ThreadSocketMgr(data, handle), m_data(data) {}

ClientSocketMgr::~ClientSocketMgr() { clearClientSockets(); }

ClientSocket* ClientSocketMgr::getClientSocket(uint32_t sid) {
    AutoLock lock(clientSocketMapLock);
    auto it = clientSocketMap.find(sid);
    if (it == clientSocketMap.end()) return nullptr;
    // The reference is taken under the lock, so the entry cannot be released between find and
    // return.
    it->second->applyRef();
    return it->second;
}

bool ClientSocketMgr::hasSid(uint32_t sid) {
    AutoLock lock(clientSocketMapLock);
    return clientSocketMap.count(sid) != 0;
}

bool ClientSocketMgr::hasLiveLink(DB_ClientType type, uint16_t serverIndex, time_t quietSeconds) {
    AutoLock lock(clientSocketMapLock);
    for (const auto& entry : clientSocketMap) {
        const ClientSocket* s = entry.second;
        // A linear scan over every listed link, lost ones skipped.
        if (s->getClientType() == type && s->getServerIndex() == serverIndex && !s->isLostConnection() &&
            peerproof::keepsIdentity(*s, quietSeconds))
            return true;
    }
    return false;
}

void ClientSocketMgr::addClientSocket(ClientSocket* sock) {
    sock->applyRef();
    ClientSocket* old = nullptr;
    {
        AutoLock lock(clientSocketMapLock);
        ClientSocket*& slot = clientSocketMap[sock->getSid()];
        old = slot;
        slot = sock;
    }
    // Re-adding a link already listed under its sid adds one reference and drops one, leaving the
    // count unchanged. A different previous link loses the table's reference outside the lock.
    if (old != nullptr) old->releaseRef();
}

bool ClientSocketMgr::sendToSid(uint32_t sid, Packet* packet) {
    PacketHandle* handle = getBindingPacketHandle();
    {
        AutoLock lock(clientSocketMapLock);
        auto it = clientSocketMap.find(sid);
        if (it != clientSocketMap.end()) {
            handle->pushOutputPacket(it->second, packet);
            return true;
        }
    }
    // On a miss the packet's reference is released here, so the caller never releases it.
    packet->decRef();
    return false;
}

void ClientSocketMgr::sendToLink(ClientSocket* origin, Packet* packet) {
    PacketHandle* handle = getBindingPacketHandle();
    AutoLock lock(clientSocketMapLock);
    auto it = clientSocketMap.find(origin->getRouteSid());
    // An answer from a link taken over (route sid 7, entry now naming the successor) goes to the
    // successor. With route sid 0, or no entry, it goes to origin itself.
    handle->pushOutputPacket(origin->getRouteSid() != 0 && it != clientSocketMap.end() ? it->second : origin,
                             packet);
}

void ClientSocketMgr::takeOver(ClientSocket* old, ClientSocket* successor, Packet* reply) {
    successor->applyRef();
    {
        AutoLock lock(clientSocketMapLock);
        getBindingPacketHandle()->pushOutputPacket(successor, reply);
        // Waits for a send of old's I/O thread in progress; the front packet restarts from its first byte.
        old->moveOutPacketList(successor);
        ClientSocket*& slot = clientSocketMap[successor->getSid()];
        // When old is no longer the listed entry, the table holds no reference on old. Whatever
        // else was listed loses its reference, and old is not released. The caller's own reference
        // on old is untouched either way.
        if (slot != old) {
            // Not listed (any more): only the successor's entry is set.
            if (slot != nullptr) slot->releaseRef();
            old = nullptr;
        }
        slot = successor;
    }
    if (old != nullptr) old->releaseRef();
}

void ClientSocketMgr::removeClientSocket(uint32_t sid, ClientSocket* sock) {
    {
        AutoLock lock(clientSocketMapLock);
        auto it = clientSocketMap.find(sid);
        // A stale removal after a takeover leaves the successor's entry and its reference alone.
        if (it == clientSocketMap.end() || it->second != sock) return;
        clientSocketMap.erase(it);
    }
    sock->releaseRef();
}

std::vector<ClientSocket*> ClientSocketMgr::takeLostLinks(
    const std::function<bool(const ClientSocket&)>& which) {
    std::vector<ClientSocket*> out;
    AutoLock lock(clientSocketMapLock);
    for (auto it = clientSocketMap.begin(); it != clientSocketMap.end();) {
        ClientSocket* s = it->second;
        // The predicate is only asked about links already lost.
        if (s->isLostConnection() && which(*s)) {
            out.push_back(s);  // the table's reference passes to the caller
            it = clientSocketMap.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<ClientSocket*> ClientSocketMgr::takeExpiredLostLinks(time_t now, int timeoutSec) {
    // A link lost at 100 is taken at now=160 with timeoutSec=60, but not at 159.
    return takeLostLinks([&](const ClientSocket& s) { return now - s.getLostTime() >= timeoutSec; });
}

std::vector<ClientSocket*> ClientSocketMgr::takeLostLinksOf(DB_ClientType type, uint16_t serverIndex) {
    return takeLostLinks([&](const ClientSocket& s) {
        return s.getClientType() == type && s.getServerIndex() == serverIndex;
    });
}

void ClientSocketMgr::endLostLinks(const std::vector<ClientSocket*>& links) {
    for (ClientSocket* s : links) {
        // sid is cleared, the connection is closed only if it is still open, then the table
        // reference handed over by takeLostLinks is dropped.
        s->logout();
        if (s->isConnected()) s->disconnect();
        s->releaseRef();
    }
}

size_t ClientSocketMgr::connectedLinks() {
    AutoLock lock(clientSocketMapLock);
    size_t n = 0;
    for (const auto& e : clientSocketMap)
        if (e.second->isConnected() && !e.second->isNetErrorOccur()) ++n;
    return n;
}

void ClientSocketMgr::clearClientSockets() {
    std::unordered_map<uint32_t, ClientSocket*> all;
    {
        AutoLock lock(clientSocketMapLock);
        all.swap(clientSocketMap);
    }
    // The references are released after the lock is let go, so a release that deletes a socket
    // never runs under the table lock.
    for (auto& e : all) e.second->releaseRef();
}
