// The link to keystone; see KeystoneSocket.h.
#include "KeystoneSocket.h"

#include <cerrno>

#include "KeystonePacketHandle.h"
#include "OpCodeList.h"
#include "Terrain.h"
#include "TerrainCrossData.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

// Each connection starts awaiting registration, with m_isFirstRegister true; the manager's prepare
// clears that flag once any earlier registration of this process was accepted.
KeystoneSocket::KeystoneSocket(KeystoneSocketMgr* mgr) : ThreadSocket(mgr, INVALID_FD, 0) {
    setName("sckM2B");
    // A server link never drops queued output; past its hard bound it fails and is replaced.
    setLinkKind(lkServer);
    setAwaitingRegistration(true);
}

KeystoneSocket::~KeystoneSocket() {}

// Deletes the object itself, so nothing may use this socket after Release returns.
void KeystoneSocket::Release() {
    delete this;
}

KeystoneSocketMgr* KeystoneSocket::getKeystoneSocketMgr() const {
    return static_cast<KeystoneSocketMgr*>(m_pThreadSocketMgr);
}

void KeystoneSocket::sendRegister() {
    TerrainCrossData* cd = getKeystoneSocketMgr()->getTerrainCrossData();
    const SupportMap& maps = cd->getSupportMaps();
    // Reserves 16 bytes for the header fields plus 12 per segment (an Int64 key and an Int value);
    // for 3 segments that is 16 + 36 = 52 bytes.
    Packet* p = new Packet(0, M2B_REGISTER, 16 + maps.size() * 12);
    p->writeBool(m_isFirstRegister);
    p->writeUShort(cd->getTerrainId());
    p->writeUInt(static_cast<uint32_t>(maps.size()));
    SL_INFO("[M2B] terrain_id=" << cd->getTerrainId() << ", isFirstRegister=" << m_isFirstRegister);
    SL_DEBUG("register shard cnt=" << maps.size());
    // An oversized segment list is still sent: only a rate-limited error is logged, and keystone's
    // refusal then comes through the refusal path.
    if (maps.size() > peerproof::SCENE_REGISTRATION_MAX_SEGMENTS)
        SL_LIMITED("too many map segments", SL_ERRO,
                   "[M2B] " << maps.size() << " map segments, keystone takes at most "
                            << peerproof::SCENE_REGISTRATION_MAX_SEGMENTS << ": it will refuse this registration");
    for (const auto& entry : maps) {
        _ID_SEGMENT seg;
        seg.u64 = entry.first;
        // entry.first is the packed segment key; it is read back through _ID_SEGMENT only to log
        // its from and to bounds.
        p->writeInt64(static_cast<int64_t>(entry.first));
        p->writeInt(entry.second);
        SL_DEBUG("register shard from=" << seg.s.uFrom << " to=" << seg.s.uTo);
    }
    // Trailing (with the cluster secret): our nonce and proof, without which keystone refuses us.
    peerproof::append(p, peerproof::TERRAIN_TO_KEYSTONE, m_proof);
    SL_INFO("[M2B] Send Register packet to keystone!maps cnt:" << maps.size());
    // The refusal tracker learns of the registration before it is queued, so a close before
    // keystone's answer counts as a refusal in onDisconnect.
    getKeystoneSocketMgr()->refusals().registrationSent();
    KeystonePacketHandle::getInstance().pushOutputPacket(this, p);
}

void KeystoneSocket::resendRegister(Socket* socket) {
    KeystoneSocket* s = static_cast<KeystoneSocket*>(socket);
    // Does nothing once keystone has accepted this connection, or when this is no longer the
    // manager's current connection, so a stale link never registers again.
    if (s->isLoginIn() || s != s->getKeystoneSocketMgr()->getKeystoneSocket()) return;
    SL_INFO("[M2B] registering with keystone again");
    if (peerproof::registerAgain(s->m_proof)) s->sendRegister();
}

void KeystoneSocket::onChallenge(Packet* challenge) {
    // The registration goes only when the proof exchange was waiting for this challenge; otherwise
    // the challenge is ignored.
    if (peerproof::challenged(challenge, m_proof)) sendRegister();
}

void KeystoneSocket::onConnect() {
    // The connection is recorded with the refusal tracker first; the registration is sent now only
    // if the exchange allows it at connect, else it waits for onChallenge.
    getKeystoneSocketMgr()->refusals().connected(getFd(), getIP(), getPort());
    if (peerproof::registerAtConnect(m_proof)) sendRegister();
}

void KeystoneSocket::onDisconnect() {
    ThreadSocket::onDisconnect();
    KeystoneSocketMgr* mgr = getKeystoneSocketMgr();
    // Only the current connection clears the manager's pointer, so a stale link closing cannot
    // unset a newer one; the output is told of the loss either way.
    if (mgr->getKeystoneSocket() == this) mgr->setKeystoneSocket(nullptr);
    mgr->getOutput().onLost(this);
    TerrainCrossData* cd = mgr->getTerrainCrossData();
    if (cd->isExit()) return;

    // Host and port are held as values here for the replacement connection built from this one's
    // address.
    const std::string host = getIP();
    const uint16_t port = getPort();
    // Closed before keystone accepted the registration: refused, tried again after a growing wait.
    const unsigned refusalWait = mgr->refusals().closed(static_cast<unsigned>(cd->getReconnectTimeSpan()));
    if (refusalWait != 0) {
        Clock* clock =
            new ReconnectClock(mgr, host, port, refusalWait, static_cast<int>(cd->getReconnectCount()));
        // When the timer cannot be registered, nothing else owns the clock, so it is released
        // here.
        if (Clock::addClock(clock) == Clock::INVALID_KEY) clock->Release();
        return;
    }
    KeystoneSocket* s = mgr->createThreadSocket();
    // prepare marks the new connection as a repeat registration once one was accepted before.
    mgr->prepare(s);
    if (s->connect(host, port)) {
        SL_INFO("[M2B] ReConnect keystone successfuy!host=" << host << ", port=" << port);
        mgr->setKeystoneSocket(s);
        return;
    }
    SL_ERRO("[M2B] ReConnect keystone error, put it to Clock task["
            << "keystoneReconnect"
            << "],  host=" << host << ", port=" << port);
    // The failed connection's reference is dropped, and the timer retries at the plain reconnect
    // span for the configured count.
    s->releaseRef();
    Clock* clock = new ReconnectClock(mgr, host, port, static_cast<unsigned>(cd->getReconnectTimeSpan()),
                                      static_cast<int>(cd->getReconnectCount()));
    if (Clock::addClock(clock) == Clock::INVALID_KEY) clock->Release();
}

KeystoneSocket::ReconnectClock::ReconnectClock(KeystoneSocketMgr* mgr, const std::string& host, uint16_t port,
                                               unsigned spanMs, int count)
    : Clock("keystoneReconnect", spanMs, count, false), m_mgr(mgr), m_host(host), m_port(port) {}

void KeystoneSocket::ReconnectClock::run() {
    TerrainCrossData* cd = m_mgr->getTerrainCrossData();
    // While exiting, the clock marks itself invalid and makes no further tries.
    if (cd->isExit()) {
        setValid(false);
        return;
    }
    KeystoneSocket* s = m_mgr->createThreadSocket();
    m_mgr->prepare(s);
    if (!s->connect(m_host, m_port)) {
        const int err = errno;
        // A peer away (stopped, restarting) until it is back or the tries end (an ERROR line then): each try a
        // WARN, limited.
        SL_LIMITED("keystone reconnect try", SL_WARN,
                   "[M2B] Reconnect error, errno:" << err << ", reason:" << Socket::errorText(err));
        // A refusal's wait came first; the tries for a keystone that is away go at the reconnect pace.
        m_timeSpan = static_cast<unsigned>(cd->getReconnectTimeSpan());
        // A rest count of zero or less means this was the last allowed try, so the link is given
        // up.
        if (getRestCount() <= 0) {
            SL_INFO("[M2B] Last time to try reconnect, but failed, application will exit now");
            Terrain::giveUpLink("keystone", m_host, m_port);
        }
        s->releaseRef();
        return;
    }
    SL_INFO("[M2B] ReConnect keystone successfuy!host=" << m_host << ", port=" << m_port);
    s->setName("sckM2B");
    m_mgr->setKeystoneSocket(s);
    // Success invalidates the clock so no further reconnect is tried.
    setValid(false);
}

KeystoneSocketMgr::KeystoneSocketMgr(CrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_output("M2B", handle, M2B_REGISTER) {}

KeystoneSocketMgr::~KeystoneSocketMgr() {}

KeystoneSocket* KeystoneSocketMgr::createThreadSocket() {
    return new KeystoneSocket(this);
}

void KeystoneSocketMgr::setKeystoneSocket(KeystoneSocket* s) {
    m_keystoneSocket = s;
    // The output learns the new socket and whether it is already accepted; a null socket leaves
    // the output holding packets until the next connection.
    m_output.setSocket(s, s != nullptr && s->isLoginIn());
}

void KeystoneSocketMgr::send(Packet* packet) {
    // While output is dropped, the packet's reference is released unsent; a null packet goes on to
    // the output unchanged.
    if (m_dropOutput && packet != nullptr) {
        packet->decRef();
        return;
    }
    m_output.send(packet);
}

TerrainCrossData* KeystoneSocketMgr::getTerrainCrossData() {
    return static_cast<TerrainCrossData*>(getCrossData());
}
