// The link to vault; see DatabaseSocket.h.
#include "DatabaseSocket.h"

#include <cerrno>

#include "DatabasePacketHandle.h"
#include "KeptStates.h"
#include "OpCodeList.h"
#include "Terrain.h"
#include "TerrainCrossData.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

DatabaseSocket::DatabaseSocket(DatabaseSocketMgr* mgr, uint32_t id)
    : ThreadSocket(mgr, INVALID_FD, 0), m_id(id) {
    setName("sckM2D");
    // A server link never drops queued output; past its hard bound it fails and is replaced.
    setLinkKind(lkServer);
    setAwaitingRegistration(true);
}

DatabaseSocket::~DatabaseSocket() {}

void DatabaseSocket::Release() {
    delete this;
}

DatabaseSocketMgr* DatabaseSocket::getDatabaseSocketMgr() const {
    return static_cast<DatabaseSocketMgr*>(m_pThreadSocketMgr);
}

void DatabaseSocket::sendRegister() {
    const uint16_t terrainId = getDatabaseSocketMgr()->getTerrainCrossData()->getTerrainId();
    SL_INFO("[M2D] Start Register to Vault, id=" << m_id << ", serv_idx=" << terrainId);
    getDatabaseSocketMgr()->refusals().registrationSent();
    Packet* p = new Packet(0, M2D_REGISTER, 6);
    p->writeUShort(terrainId);
    p->writeUInt(m_id);
    // Trailing (with the cluster secret): our nonce and proof, without which vault refuses us.
    peerproof::append(p, peerproof::TERRAIN_TO_VAULT, m_proof);
    DatabasePacketHandle::getInstance().pushOutputPacket(this, p);
}

void DatabaseSocket::resendRegister(Socket* socket) {
    DatabaseSocket* s = static_cast<DatabaseSocket*>(socket);
    if (s->isLoginIn() || s != s->getDatabaseSocketMgr()->getDatabaseSocket()) return;
    if (peerproof::registerAgain(s->m_proof)) s->sendRegister();
}

void DatabaseSocket::onChallenge(Packet* challenge) {
    if (peerproof::challenged(challenge, m_proof)) sendRegister();
}

void DatabaseSocket::onConnect() {
    getDatabaseSocketMgr()->refusals().connected(getFd(), getIP(), getPort());
    if (peerproof::registerAtConnect(m_proof)) sendRegister();
}

void DatabaseSocket::onDisconnect() {
    ThreadSocket::onDisconnect();
    DatabaseSocketMgr* mgr = getDatabaseSocketMgr();
    if (mgr->getDatabaseSocket() == this) mgr->setDatabaseSocket(nullptr);
    mgr->noteLinkLost();
    mgr->getOutput().onLost(this);
    TerrainCrossData* cd = mgr->getTerrainCrossData();
    if (cd->isExit()) return;

    const std::string host = getIP();
    const uint16_t port = getPort();
    // Closed before vault accepted the registration: refused, tried again after a growing wait.
    const unsigned refusalWait = mgr->refusals().closed(static_cast<unsigned>(cd->getReconnectTimeSpan()));
    if (refusalWait != 0) {
        Clock* clock =
            new ReconnectClock(mgr, host, port, m_id, refusalWait, static_cast<int>(cd->getReconnectCount()));
        if (Clock::addClock(clock) == Clock::INVALID_KEY) clock->Release();
        return;
    }
    DatabaseSocket* s = mgr->createThreadSocket(m_id);
    if (s->connect(host, port)) {
        SL_INFO("[M2D] ReConnect database successfuy!host=" << host << ", port=" << port);
        mgr->setDatabaseSocket(s);
        return;
    }
    SL_ERRO("[M2D] ReConnect database error, put it to Clock task["
            << "DatabaseReconnect"
            << "],  host=" << host << ", port=" << port);
    s->releaseRef();
    Clock* clock =
        new ReconnectClock(mgr, host, port, m_id, static_cast<unsigned>(cd->getReconnectTimeSpan()),
                           static_cast<int>(cd->getReconnectCount()));
    if (Clock::addClock(clock) == Clock::INVALID_KEY) clock->Release();
}

DatabaseSocket::ReconnectClock::ReconnectClock(DatabaseSocketMgr* mgr, const std::string& host, uint16_t port,
                                               uint32_t id, unsigned spanMs, int count)
    : Clock("DatabaseReconnect", spanMs, count, false), m_mgr(mgr), m_host(host), m_port(port), m_id(id) {}

void DatabaseSocket::ReconnectClock::run() {
    DatabaseSocket* s = m_mgr->createThreadSocket(m_id);
    if (!s->connect(m_host, m_port)) {
        const int err = errno;
        // Each try while vault is away (its drop was said once, at ERROR): a WARN, limited.
        SL_LIMITED("vault reconnect try", SL_WARN,
                   "[M2D] Reconnect error, errno:" << err << ", reason:" << Socket::errorText(err));
        TerrainCrossData* cd = m_mgr->getTerrainCrossData();
        // A refusal's wait came first; the tries for a vault that is away go at the reconnect pace.
        m_timeSpan = static_cast<unsigned>(cd->getReconnectTimeSpan());
        if (getRestCount() <= 0) {
            SL_INFO("[M2D] Last time to try reconnect, but failed, application will exit now");
            Terrain::giveUpLink("vault", m_host, m_port);
        }
        s->releaseRef();
        return;
    }
    SL_INFO("[M2D] ReConnect database successfuy!host=" << m_host << ", port=" << m_port);
    m_mgr->setDatabaseSocket(s);
    setValid(false);
}

DatabaseSocketMgr::DatabaseSocketMgr(CrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_output("M2D", handle, M2D_REGISTER) {}

DatabaseSocketMgr::~DatabaseSocketMgr() {}

DatabaseSocket* DatabaseSocketMgr::createThreadSocket(uint32_t id) {
    return new DatabaseSocket(this, id);
}

void DatabaseSocketMgr::setDatabaseSocket(DatabaseSocket* s) {
    m_databaseSocket = s;
    m_output.setSocket(s, s != nullptr && s->isLoginIn());
}

TerrainCrossData* DatabaseSocketMgr::getTerrainCrossData() {
    return static_cast<TerrainCrossData*>(getCrossData());
}

void DatabaseSocketMgr::send(Packet* packet) {
    KeptStates& kept = KeptStates::getInstance();
    const bool ofCall = kept.noteSent(packet);
    const uint32_t packetId = packet != nullptr ? packet->getPacketId() : 0;
    // A save that did not fit the waiting output never reaches vault: its call did not send it. The output
    // owns the packet from here on.
    const bool went = m_output.send(packet);
    if (ofCall) kept.noteCallMessage(packetId, went);
}
