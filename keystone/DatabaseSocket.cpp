/*
 * Implements the vault link, its reconnect timer and the manager that keeps the current link and a
 * carrier. A new link registers at connect, or after vault's challenge when a proof is needed.
 * Output queued before the link opens is held under the carry bound; open() first pulls a
 * carrier's output through the manager, then flushes what was held. On disconnect the manager
 * drops the link and it reconnects at once, or the refusal wait or the reconnect timer takes over.
 * The timer, known to the manager by one key, tries until it connects or its runs end, and then
 * sets the exit flag and code.
 */
#include "DatabaseSocket.h"

#include <cerrno>
#include <cstring>

#include "DatabasePacketHandle.h"
#include "KeystoneCrossData.h"
#include "OpCodes.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

DatabaseSocket::DatabaseSocket(DatabaseSocketMgr* mgr, int fd, uint32_t id) : ThreadSocket(mgr, fd, 0), m_id(id) {
    setName("sckB2D");
    // Cleared by handleRegisterPacket once vault accepts the registration.
    setAwaitingRegistration(true);
}

DatabaseSocket::~DatabaseSocket() {
    // Packets still held here were never sent or handed on; their references end with the link.
    for (Packet* p : m_held) p->decRef();
}

void DatabaseSocket::Release() { ThreadSocket::Release(); }

DatabaseSocketMgr* DatabaseSocket::getDatabaseSocketMgr() const {
    return static_cast<DatabaseSocketMgr*>(m_pThreadSocketMgr);
}

void DatabaseSocket::queue(Packet* packet) {
    if (packet == nullptr) return;
    if (!m_open) {
        hold(packet);
        return;
    }
    sDatabasePacketHandle->pushOutputPacket(this, packet);
}

void DatabaseSocket::hold(Packet* packet) {
    // A listener that never proves itself must not make keystone keep its output without end; the carry
    // bound drops what a new link could not take over anyway.
    const size_t maxBytes = getDatabaseSocketMgr()->getKeystoneCrossData()->getVaultCarryMaxBytes();
    // For example, with a bound of 1000 and 900 bytes held, a 200-byte packet is dropped (1100 >
    // 1000), while a 100-byte one is kept (exactly 1000).
    if (m_heldBytes + packet->size() > maxBytes) {
        SL_LIMITED("vault output held over its bound", SL_ERRO,
                   "[B2D] output held until vault proves itself is over " << maxBytes << " bytes, packet dropped");
        packet->decRef();
        return;
    }
    m_heldBytes += packet->size();
    m_held.push_back(packet);
}

void DatabaseSocket::setRefused() {
    // Only records the refusal; closing the link is left to the caller.
    getDatabaseSocketMgr()->refusals().answeredRefusal();
}

void DatabaseSocket::onConnect() {
    DatabaseSocketMgr* mgr = getDatabaseSocketMgr();
    // The episode learns the fd and target before any registration goes out.
    mgr->refusals().connected(getFd(), mgr->getHost(), mgr->getPort());
    // A false answer means vault's challenge comes first, and m_open stays false until the proven
    // answer calls open(). Without the secret the link opens right after registering.
    if (!peerproof::registerAtConnect(m_proof)) return;
    sendRegister();
    m_open = true;
}

void DatabaseSocket::onChallenge(Packet* challenge) {
    if (peerproof::challenged(challenge, m_proof)) sendRegister();
}

void DatabaseSocket::sendRegister() {
    SL_INFO("[B2D] Start Register to Vault, id=" << m_id << ", serv_idx=" << 0);
    getDatabaseSocketMgr()->refusals().registrationSent();
    // The registration goes straight to pushOutputPacket, not through queue(), so it leaves even
    // while the link is not open. Its body is a zero 16-bit field, then the id.
    Packet* p = new Packet(0, B2D_REGISTER, 8);
    p->writeUShort(0);
    p->writeUInt(m_id);
    // Trailing (with the cluster secret): our nonce and proof, without which vault refuses us.
    peerproof::append(p, peerproof::KEYSTONE_TO_VAULT, m_proof);
    sDatabasePacketHandle->pushOutputPacket(this, p);
}

void DatabaseSocket::open() {
    // A second call does nothing. The carrier's output is pulled before the held packets, so older
    // output keeps its place ahead of them.
    if (m_open) return;
    m_open = true;
    getDatabaseSocketMgr()->carryTo(this);
    while (!m_held.empty()) {
        Packet* p = m_held.front();
        m_held.pop_front();
        sDatabasePacketHandle->pushOutputPacket(this, p);
    }
    m_heldBytes = 0;
}

void DatabaseSocket::handHeldTo(DatabaseSocket* carrier) {
    // Each packet passes through the carrier's hold(), so the carrier's bound may drop some.
    for (Packet* p : m_held) carrier->hold(p);
    m_held.clear();
    m_heldBytes = 0;
}

void DatabaseSocket::carryOutputTo(DatabaseSocket* successor, size_t maxBytes) {
    // The bound applies to the packets no send has started; the frame's move then carries the send queue
    // and what is left, in order.
    PacketList kept;
    size_t bytes = 0;
    size_t dropped = 0;
    {
        // The mutex guards the push queue.
        AutoLock lock(m_writeQueueMutex);
        for (Packet* p : *m_writePushQueue) {
            bytes += p->size();
            // The byte total includes every packet seen, even dropped ones, so once it passes the
            // bound all later packets go. For example, with packets of 400, 500 and 300 bytes
            // under a bound of 1000, the first two are kept and the third is dropped. The old
            // registration is always dropped, and not counted in the log line, because the
            // successor sends its own.
            if (p->getOpCode() == B2D_REGISTER || bytes > maxBytes) {
                if (p->getOpCode() != B2D_REGISTER) ++dropped;
                p->decRef();
                continue;
            }
            kept.push_back(p);
        }
        m_writePushQueue->swap(kept);
    }
    // Then what this link held back before vault proved itself, within the same bound.
    for (Packet* p : m_held) {
        // Counting continues from the send queue's total, so held packets fit only in what the
        // queue left under the bound.
        bytes += p->size();
        if (bytes > maxBytes) {
            ++dropped;
            p->decRef();
            continue;
        }
        kept.push_back(p);
    }
    m_held.clear();
    m_heldBytes = 0;
    if (dropped != 0)
        SL_ERRO("[B2D] unsent output over " << maxBytes << " bytes, dropped " << dropped << " packets");
    // Hands the send queue and the frame in progress to the successor.
    moveOutPacketList(successor);
    SL_INFO("[B2D] unsent output carried to the new link");
}

DatabaseSocket* DatabaseSocket::connectNew(DatabaseSocketMgr* mgr, const std::string& host, unsigned short port,
                                           uint32_t id) {
    DatabaseSocket* s = mgr->createThreadSocket(INVALID_FD, id);
    if (s->connect(host, port)) return s;
    // A failed connect gives up the only reference, which destroys the unused link.
    s->releaseRef();
    return nullptr;
}

void DatabaseSocket::onDisconnect() {
    // The manager drops the link before any reconnect, so it is already the carrier (or has handed
    // over its held packets) when the next link becomes current. During process exit no new link
    // is made.
    ThreadSocket::onDisconnect();
    DatabaseSocketMgr* mgr = getDatabaseSocketMgr();
    KeystoneCrossData* cross = mgr->getKeystoneCrossData();
    mgr->dropDatabaseSocket(this);
    if (cross->isExit()) return;
    // Closed before vault accepted the registration: refused, tried again after a growing wait.
    const unsigned refusalWait = mgr->refusals().closed(static_cast<unsigned>(cross->getReconnectTimeSpan()));
    if (refusalWait != 0) {
        mgr->startReconnectClock(m_id, refusalWait, static_cast<int>(cross->getReconnectCount()));
        return;
    }
    // The next link reuses m_id, the id vault gave at registration.
    DatabaseSocket* next = DatabaseSocket::connectNew(mgr, mgr->getHost(), mgr->getPort(), m_id);
    if (next != nullptr) {
        SL_INFO("[B2D] ReConnect database successfuy!host=" << mgr->getHost() << ", port=" << mgr->getPort());
        mgr->setDatabaseSocket(next);
        return;
    }
    SL_ERRO("[B2D] ReConnect database error, put it to Clock task[" << "DatabaseReconnect" << "],  host="
                                                                     << mgr->getHost() << ", port=" << mgr->getPort());
    // Period 0 means the timer uses Reconnect.TimeSpan.
    mgr->startReconnectClock(m_id, 0, static_cast<int>(cross->getReconnectCount()));
}

DatabaseReconnectClock::DatabaseReconnectClock(DatabaseSocketMgr* mgr, const std::string& host,
                                               unsigned short port, uint32_t id, unsigned periodMs, int runs)
    : Clock("DatabaseReconnect", periodMs, runs, false),
      m_mgr(mgr),
      m_host(host),
      m_port(port),
      m_id(id),
      m_forever(runs < 0),
      m_runs(runs) {}

void DatabaseReconnectClock::run() {
    KeystoneCrossData* cross = m_mgr->getKeystoneCrossData();
    DatabaseSocket* s = DatabaseSocket::connectNew(m_mgr, m_host, m_port, m_id);
    if (s == nullptr) {
        const int err = errno;
        // Each try while vault is away (its drop was said once, at ERROR): limited.
        SL_LIMITED("vault reconnect try", SL_WARN,
                   "[B2D] Reconnect error, errno:" << err << ", reason:" << strerror(err));
        // A refusal's wait came first; the tries for a vault that is away go at the reconnect pace.
        m_timeSpan = static_cast<unsigned>(cross->getReconnectTimeSpan());
        // A bounded timer whose runs are spent gives up: the exit flag and code are set, and the
        // key is cleared.
        if (!m_forever && getRestCount() <= 0) {
            SL_INFO("Last time to try reconnect, but failed, application will exit now");
            // Its stop still ends in 3 when a copy stays unsaved or a state was lost: the line says so.
            peerretry::gaveUp("vault", m_host, m_port, static_cast<uint32_t>(m_runs), cross->getReconnectTimeSpan(),
                              "3 if a copy stays unsaved or a state was lost");
            cross->setExitCode(peerretry::EXIT_CODE_GAVE_UP);
            cross->setExit(true);
            m_mgr->clockDone();
        }
        return;
    }
    SL_INFO("[B2D] ReConnect database successfuy!host=" << m_host << ", port=" << m_port);
    // Clearing the key and invalidating the clock let a later drop start a fresh timer.
    m_mgr->setDatabaseSocket(s);
    m_mgr->clockDone();
    setValid(false);
}

DatabaseSocketMgr::DatabaseSocketMgr(KeystoneCrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_keystoneCrossData(crossData) {}

DatabaseSocketMgr::~DatabaseSocketMgr() { releaseLinks(); }

DatabaseSocket* DatabaseSocketMgr::createThreadSocket(int fd, uint32_t id) { return new DatabaseSocket(this, fd, id); }

void DatabaseSocketMgr::setDatabaseSocket(DatabaseSocket* s) {
    // Setting the same link again is a no-op. Otherwise the new reference is taken before the old
    // one is released.
    if (s == m_databaseSocket) return;
    if (s != nullptr) s->applyRef();
    if (m_databaseSocket != nullptr) m_databaseSocket->releaseRef();
    m_databaseSocket = s;
    // A link that is already open (no secret) gets the carried output now; one that is not open
    // gets it from open().
    if (s != nullptr && s->isOpen()) carryTo(s);
}

void DatabaseSocketMgr::carryTo(DatabaseSocket* s) {
    // Carrying happens only into the current link and only when a dropped link left output.
    if (m_carrier == nullptr || s != m_databaseSocket) return;
    m_carrier->carryOutputTo(s, m_keystoneCrossData->getVaultCarryMaxBytes());
    // Releases the manager's reference on the carrier once its output has moved on.
    m_carrier->releaseRef();
    m_carrier = nullptr;
}

void DatabaseSocketMgr::dropDatabaseSocket(DatabaseSocket* s) {
    if (s != m_databaseSocket) return;
    m_databaseSocket = nullptr;
    ++m_linkLosses;
    // A link that never opened while a carrier waits adds its held packets behind the carrier's
    // and is released. Otherwise it replaces any older carrier.
    if (m_carrier != nullptr && !s->isOpen()) {
        // It never opened, so the carrier's output is still waiting: what it held goes behind that.
        s->handHeldTo(m_carrier);
        s->releaseRef();
        return;
    }
    if (m_carrier != nullptr) m_carrier->releaseRef();
    // No reference is taken or released: the one held for the current link becomes the carrier's.
    m_carrier = s;  // the current link's reference moves to the carrier
}

void DatabaseSocketMgr::startReconnectClock(uint32_t id, unsigned periodMs, int runs) {
    AutoLock lock(m_clockMutex);
    // A timer that is still valid keeps running, so at most one reconnect timer exists.
    if (m_clockKey != 0) {
        Clock* c = Clock::getClock(m_clockKey);
        if (c != nullptr && c->isValid()) return;
    }
    if (periodMs == 0) periodMs = static_cast<unsigned>(m_keystoneCrossData->getReconnectTimeSpan());
    DatabaseReconnectClock* clock = new DatabaseReconnectClock(this, m_host, m_port, id, periodMs, runs);
    const unsigned key = Clock::addClock(clock);
    // When the clock cannot be added, it is released and the key stays 0, so a later call can try
    // again.
    if (key == Clock::INVALID_KEY) {
        clock->Release();
        m_clockKey = 0;
        return;
    }
    m_clockKey = key;
}

// Both pointers are nulled, so a second call releases nothing.
void DatabaseSocketMgr::releaseLinks() {
    if (m_databaseSocket != nullptr) m_databaseSocket->releaseRef();
    if (m_carrier != nullptr) m_carrier->releaseRef();
    m_databaseSocket = nullptr;
    m_carrier = nullptr;
}
