/*
 * Delivers to-client packets on a forwarder thread. addPacket appends to a mutex-guarded push list
 * and bumps a pending counter; run swaps that list with the thread-only work list. For each
 * packet, run parses the routing prefix, builds one client packet without the prefix and queues a
 * reference of it on each target socket. The targets are either a snapshot of all client keys or
 * the keys listed in the prefix. After each batch a periodic stat hook may run, and every
 * reference handed to addPacket is released here, after delivery or in the destructor.
 */
#include "ForwardPacketToClientRunnable.h"

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "DebugMacros.h"
#include "RoutingPrefix.h"
#include "analyst/TickAnalyst.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Clock.h"
#include "util/TimeUtil.h"

namespace {

// Every to-client packet writes its pair of lines, as often as clients make the game answer them: the pairs
// are limited as one kind (checked only when the level writes them, so nothing is counted otherwise).
bool forwardLinesAllowed() {
    // Allocated and never deleted, so the limiter outlives the destruction of other statics at
    // exit.
    static LogLimiter& s_limiter = *new LogLimiter("to-client forwarding lines", INFO);
    return log_service::instance()->permit(INFO) && s_limiter.allow();
}
// Longest idle wait between two looks at the exit flag, ms (a wake-up never waits for it).
const long IDLE_WAIT_MS = 1000;
}  // namespace

ForwardPacketToClientRunnable::ForwardPacketToClientRunnable(int idx, ClientSocketMgr* clients)
    : m_idx(idx), m_clients(clients), m_packetPushList(new PacketList()), m_packetList(new PacketList()) {}

ForwardPacketToClientRunnable::~ForwardPacketToClientRunnable() {
    // Packets still queued at exit are not delivered; their references are given back.
    for (Packet* p : *m_packetList) p->decRef();
    // m_packetList belongs to the thread alone; only the push list, shared with addPacket, needs
    // the mutex.
    AutoLock lock(m_mutex);
    for (Packet* p : *m_packetPushList) p->decRef();
}

void ForwardPacketToClientRunnable::addPacket(Packet* packet) {
    {
        AutoLock lock(m_mutex);
        m_packetPushList->push_back(packet);
        // The counter is bumped under the same lock as the push, so it is non-zero whenever the
        // push list holds packets; the release store pairs with run's acquire load in the wait
        // predicate.
        m_pending.fetch_add(1, std::memory_order_release);
    }
    // The broadcast comes after the lock is released; the predicate on m_pending catches a push
    // that lands before the thread starts waiting.
    m_condForward.broadcast();
}

void ForwardPacketToClientRunnable::requestExit() {
    setExit();
    m_condForward.broadcast();
}

// Swaps the two list pointers instead of copying: the filled push list becomes the work list, and
// the work list (emptied at the end of the last batch) takes new pushes. It returns false on an
// empty push list so that run waits instead.
bool ForwardPacketToClientRunnable::swapPacketList() {
    AutoLock lock(m_mutex);
    if (m_packetPushList->empty()) return false;
    m_packetPushList.swap(m_packetList);
    // Reset under the same lock as the swap, so a push after it counts again from 1.
    m_pending.store(0, std::memory_order_release);
    return true;
}

void ForwardPacketToClientRunnable::run() {
    SL_APP("Forward Thread " << m_idx << " run");
    while (!isExit()) {
        CTickAnalyst tick(ANALYST_P2C_RUN);
        if (!swapPacketList()) {
            // Sleeps until exit is asked or packets are pending, at most IDLE_WAIT_MS, then loops
            // back to try the swap again.
            m_condForward.tryWaitUnless(
                [this] { return isExit() || m_pending.load(std::memory_order_acquire) != 0; }, IDLE_WAIT_MS);
            continue;
        }
        {
            CTickAnalyst forward(ANALYST_P2C_RUN_FORWARD);
            for (Packet* p : *m_packetList) {
                doForwardToClient(p);
                // Drops the reference taken over by addPacket; doForwardToClient releases none of
                // its input.
                p->decRef();
            }
            // Cleared so the next swap hands an empty list back to addPacket.
            m_packetList->clear();
        }
        const uint64_t period = static_cast<uint64_t>(g_GlobalVars.PROFILE_STAT_PERIOD_US);
        // A period of 0 turns the stat hook off. m_nextStatUs starts at 0, so the first batch runs
        // it at once; with a period of 300000000 µs and now = 1000, the next run comes once now
        // passes 300001000.
        if (period != 0) {
            const uint64_t now = Timediff::nowUs();
            if (now > m_nextStatUs) {
                m_nextStatUs = now + period;
                CTickAnalyst stat(ANALYST_P2C_RUN_5MINUTES);
                OnIdle_Thread_5Minutes(now, false);
            }
        }
    }
    TickAnalystFree();
    SL_WARN("Forward Thread " << m_idx << " exit");
}

Packet* ForwardPacketToClientRunnable::buildClientPacket(Packet* from, size_t clientOff) {
    const size_t bodySize = from->dataSize();
    // The client body is what follows the prefix, or nothing if clientOff lies past the body: a
    // 20-byte body with clientOff 11 copies 9 bytes, and clientOff 25 gives an empty packet.
    const size_t n = clientOff <= bodySize ? bodySize - clientOff : 0;
    Packet* q = new Packet(from->getPacketId(), from->getOpCode(), from->getLuaOpCode(), n);
    q->setEncodeTypeByte(from->getEncodeTypeByte());
    if (n != 0) q->AppendBuf(from->datas() + clientOff, n);
    q->convertToSmallPacket();
    return q;
}

// Each target found gets its own reference on q, so q stays alive while any output queue holds it.
// The socket reference from the lookup is given back once q is queued. A miss is logged as an
// error for a send to all, and only at debug level for a listed key.
void ForwardPacketToClientRunnable::deliver(Packet* q, uint64_t key, bool toAll) {
    ClientSocket* s = m_clients->getClientSocketById(key, true);
    if (s == nullptr) {
        if (toAll)
            SL_ERRO("forward to all: key " << key << " has no connection");
        else
            SL_DEBUG("Could not found the CientSocket relate aid=" << (key >> 32) << ", pid=" << (key & 0xffffffffu)
                                                                   << ",");
        return;
    }
    SL_DEBUG("Send to Client:fd=" << s->getFd() << ", packid=" << q->getPacketId() << ", packetSize=" << q->contentSize()
                                  << ", pid=" << s->getPid());
    q->incRef();
    ClientPacketHandle::getInstance().pushOutputPacket(s, q);
    s->releaseRef();
}

void ForwardPacketToClientRunnable::doForwardToClient(Packet* packet) {
    const uint8_t* body = packet->datas();
    const size_t size = packet->dataSize();
    int8_t toAll = 0;
    uint16_t n = 0;
    size_t clientOff = 0;
    // The whole prefix, listed keys included, must be present before anything is read.
    IF_NOT(parseRoutingPrefix(body, size, toAll, n, clientOff)) {
        SL_ERRO("to-client packet with an incomplete routing prefix dropped, size=" << size
                                                                                   << ", packid=" << packet->getPacketId());
        return;
    }
    Packet* q = buildClientPacket(packet, clientOff);
    if (toAll != 0) {
        CTickAnalyst tick(ANALYST_P2B_FORWARD_ALL);
        // A shared copy of the key set: nothing is copied under the write lock per packet.
        ClientSocketMgr::KeySnapshot keys = m_clients->getKeySnapshot();
        const bool logged = forwardLinesAllowed();
        if (logged)
            SL_INFO("Send to All, Client Num:" << keys->size() << ", packid=" << q->getPacketId() << ", size="
                                               << q->contentSize());
        for (uint64_t key : *keys)
            if (key != 0) deliver(q, key, true);
        if (logged) SL_INFO("Send to All Done");
        // Adds the snapshot size, skipped and missing keys included, not the number actually
        // queued.
        ClientPacketHandle::MS_TO_CLIENT_PACKET_NUM.fetch_add(keys->size(), std::memory_order_relaxed);
    } else {
        CTickAnalyst tick(ANALYST_P2B_FORWARD_NOT_ALL);
        const bool logged = forwardLinesAllowed();
        if (logged)
            SL_INFO("Not to All, Client Num:" << n << ", packid=" << q->getPacketId()
                                              << ", size=" << q->contentSize());
        // The listed keys begin 3 bytes into the body and are 8 bytes each; with n = 2 they are
        // bytes 3 to 18, whose presence parseRoutingPrefix has already checked.
        BodyReader keys(body + 3, static_cast<size_t>(n) * 8);
        // Reads until the reader's n*8 bytes are used up, so at most n keys are delivered.
        for (uint64_t key = 0; keys.read(key);) deliver(q, key, false);
        if (logged) SL_INFO("Not to All Done");
        ClientPacketHandle::MS_TO_CLIENT_PACKET_NUM.fetch_add(n, std::memory_order_relaxed);
    }
    // Releases the builder's reference; each target queue still holds its own.
    q->decRef();
}
