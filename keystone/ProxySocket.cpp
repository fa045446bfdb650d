/*
 * Accepted gateway connections become ProxySockets: each sends a peer-proof challenge on connect,
 * its overtime check goes first through peerproof::closeWhenOverdue until it registers, and it can
 * shut down right after its register answer. The manager indexes registered sockets by area id, pk
 * sockets also by proxy type, and holds the own gateway link. On disconnect a registered socket
 * leaves each index only where it is still the entry, and losing the own link records a time that
 * takeOwnLinkLostAt hands out once.
 */
#include "ProxySocket.h"

#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "OpCodes.h"
#include "net/PeerProof.h"
#include "util/PacketHandle.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

ProxySocket::ProxySocket(ProxySocketMgr* mgr, int fd) : ThreadSocket(mgr, fd, 0) {
    setName("sckB2P");
}

void ProxySocket::Release() { ThreadSocket::Release(); }

ProxySocketMgr* ProxySocket::getProxySocketMgr() const { return static_cast<ProxySocketMgr*>(m_pThreadSocketMgr); }

void ProxySocket::sendChallenge() {
    Packet* challenge = peerproof::challenge(m_proof.exchange());
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

// Only a B2P_REGISTER_RSP with m_closeAfterAnswer set shuts the link, and only after the answer
// has gone out; true tells the caller the socket was shut, false leaves every other packet alone.
bool ProxySocket::afterSendPacket(Packet* packet) {
    if (packet->getOpCode() != B2P_REGISTER_RSP || !m_closeAfterAnswer.load(std::memory_order_acquire))
        return false;
    shutdown();
    return true;
}

void ProxySocket::onConnect() {
    Packet* challenge = m_proof.takeFirstChallenge();
    if (challenge != nullptr) m_pThreadSocketMgr->getBindingPacketHandle()->pushOutputPacket(this, challenge);
}

void ProxySocket::onDisconnect() {
    SL_CONNECTION_LIMITED(*this, SL_INFO,
                          "B2P onDisconnect fd=" << getFd() << ", name=" << getName()
                                                 << ", addr=" << static_cast<void*>(this));
    getProxySocketMgr()->clearProxySocket(this);
    ThreadSocket::onDisconnect();
}

void ProxySocket::checkOverTime(long seconds) {
    // While unregistered, a true return from closeWhenOverdue means the connection was dealt with
    // and the base overtime check is skipped.
    if (!m_registered && peerproof::closeWhenOverdue(*this, m_createdAt, "gateway port")) return;
    ThreadSocket::checkOverTime(seconds);
}

Socket* ProxyListenSocket::createSocket(int fd) {
    ProxySocket* s = m_mgr->createThreadSocket(fd);
    s->setCreatorPort(static_cast<int>(getCreatorPort()));
    return s;
}

ProxySocketMgr::ProxySocketMgr(KeystoneCrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_keystoneCrossData(crossData) {}

ProxySocket* ProxySocketMgr::createThreadSocket(int fd) { return new ProxySocket(this, fd); }

// The old pointer is only logged and replaced; s may be null.
void ProxySocketMgr::setProxySocket(ProxySocket* s) {
    SL_INFO("setProxySocket fd=" << (s != nullptr ? s->getFd() : -1) << ", " << static_cast<void*>(s)
                                 << ", old proxySocket=" << static_cast<void*>(m_proxySocket));
    m_proxySocket = s;
}

ProxySocket* ProxySocketMgr::getProxySocketByAid(uint32_t aid) const {
    auto it = m_mapAid2ProxySocket.find(aid);
    return it == m_mapAid2ProxySocket.end() ? nullptr : it->second;
}

ProxySocket* ProxySocketMgr::getProxySocketByType(uint32_t type) const {
    auto it = m_mapProxyType2PkProxySocket.find(type);
    return it == m_mapProxyType2PkProxySocket.end() ? nullptr : it->second;
}

// A later socket with the same aid overwrites the earlier entry.
void ProxySocketMgr::addProxySocket(ProxySocket* s, const std::string& externalIp, uint32_t externalPort) {
    m_mapAid2ProxySocket[s->getAid()] = s;
    s->setHarborExternalIp(externalIp, externalPort);
    PrintAndLogMsg("addProxySocket: aid=%u,proxyType=%d,externalIp=%s,externalPort=%d.", s->getAid(),
                   static_cast<int>(s->getProxyType()), externalIp.c_str(), static_cast<int>(externalPort));
}

void ProxySocketMgr::addPkProxySocket(ProxySocket* s) {
    SL_DEBUG("addPkProxySocket:" << s->getAid() << " proxyType:" << s->getProxyType());
    // A proxy type of 0 is only reported; the socket is still indexed under it.
    IF_NOT(s->getProxyType() > 0) {}
    m_mapAid2PkProxySocket[s->getAid()] = s;
    m_mapProxyType2PkProxySocket[s->getProxyType()] = s;
}

void ProxySocketMgr::clearProxySocket(ProxySocket* s) {
    // Only registered sockets are in the maps.
    if (!s->isRegistered()) return;
    PrintAndLogApp("Proxy disconnected!Aid=%u.", s->getAid());
    // An entry is erased only if it still points at s, so a newer socket that registered under the
    // same aid or type stays indexed.
    auto eraseIfSame = [s](MAP_UINT_2_PROXYSOCKET& map, uint32_t key) {
        auto it = map.find(key);
        if (it != map.end() && it->second == s) map.erase(it);
    };
    eraseIfSame(m_mapAid2ProxySocket, s->getAid());
    eraseIfSame(m_mapAid2PkProxySocket, s->getAid());
    if (s->getProxyType() != 0) eraseIfSame(m_mapProxyType2PkProxySocket, s->getProxyType());
    if (m_proxySocket == s) {
        SL_INFO("setProxySocket NULL");
        m_proxySocket = nullptr;
        // Losing the own link stamps the time for takeOwnLinkLostAt.
        m_ownLinkLostAt = time(nullptr);
    }
    s->setRegistered(false);
}

// Returns the stamp once and resets it, so a second call before another loss yields 0.
time_t ProxySocketMgr::takeOwnLinkLostAt() {
    const time_t t = m_ownLinkLostAt;
    m_ownLinkLostAt = 0;
    return t;
}
