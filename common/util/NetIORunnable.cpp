#include "util/NetIORunnable.h"

#include <cstdint>
#include <vector>

#include "DebugMacros.h"
#include "analyst/TickAnalyst.h"
#include "net/CrossData.h"
#include "net/Socket.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

namespace {

// A phase that takes longer than this is reported with its throughput.
const uint64_t SLOW_PHASE_US = 19999;
// Wait of a thread with its own condition.
const long OWN_WAIT_MS = 1000;
// Wait when no shared state tells the epoll time-out.
const long DEFAULT_WAIT_MS = 50;

// A pointer whose low 32 bits are all ones marks a corrupted hand-over.
inline void checkSocketPointer(Socket* s) {
    MY_ASSERT((reinterpret_cast<uintptr_t>(s) & 0xFFFFFFFFu) != 0xFFFFFFFFu);
}

void reportSlowPhase(const char* name, int idx, uint32_t loopCnt, uint64_t costUs, const char* what,
                     size_t sockets, int packets) {
    if (costUs <= SLOW_PHASE_US) return;
    SL_STAT(name << " " << idx << ", at loopCnt=" << loopCnt << ", cost_us:" << costUs << ", " << what
                 << " sockets:" << sockets << ", packets:" << packets
                 << ", packetsPerMS:" << 1000.0 * packets / static_cast<double>(costUs));
}

}  // namespace

NetIORunnable::NetIORunnable(int idx, bool isInternal, EventCond* waitCond, CrossData* pCrossData)
    : m_idx(idx),
      m_isInternal(isInternal),
      m_name(isInternal ? "InternalNetIOThread" : "ClientNetIOThread"),
      m_readPushSockets(new EventSocketQueue()),
      m_readSockets(new EventSocketQueue()),
      m_writePushSockets(new EventSocketVector()),
      m_writeSockets(new EventSocketVector()),
      m_waitCond(waitCond),
      m_pCrossData(pCrossData),
      m_nextStatUS(0) {}

NetIORunnable::~NetIORunnable() {
    dropQueuedSockets();
    delete m_readPushSockets;
    delete m_readSockets;
    delete m_writePushSockets;
    delete m_writeSockets;
}

void NetIORunnable::addReadSocket(Socket* s) {
    checkSocketPointer(s);
    bool inserted = false;
    {
        AutoLock lock(m_mutex);
        if (m_readPushSockets->insert(s).second) {
            inserted = true;
            uint32_t rc = s->applyRef();
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("addReadSocket +++,refcount:" << rc << s->getIdentity());
        }
    }
    // The thread waits on its own condition either way: the add that queued wakes it, so the epoll thread
    // need not wake every I/O thread after each batch of events.
    if (inserted || g_GlobalVars.bUseCondSelf) m_waitCondRW.signal();
}

void NetIORunnable::addWriteSocket(Socket* s) {
    checkSocketPointer(s);
    if (s->getIsInWriteQueue()) return;
    bool appended = false;
    {
        AutoLock lock(m_mutex);
        if (!s->getIsInWriteQueue()) {
            uint32_t rc = s->applyRef();
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("addWriteSocket +++,refcount:" << rc << s->getIdentity());
            s->setIsInWriteQueue(1);
            m_writePushSockets->push_back(s);
            appended = true;
        }
    }
    // Output from any thread (workers, forwarders, the epoll thread) wakes this thread at once, whatever
    // bUseCondSelf says: no main-loop tick or epoll time-out stands between a push and its send.
    if (appended) m_waitCondRW.signal();
}

bool NetIORunnable::swapSockets() {
    AutoLock lock(m_mutex);
    bool swapped = false;
    if (!m_readPushSockets->empty()) {
        std::swap(m_readPushSockets, m_readSockets);
        swapped = true;
    }
    if (!m_writePushSockets->empty()) {
        for (Socket* s : *m_writePushSockets) s->setIsInWriteQueue(0);
        std::swap(m_writePushSockets, m_writeSockets);
        swapped = true;
    }
    return swapped;
}

void NetIORunnable::waitForWork(uint64_t seenOwn) {
    // Always on the own condition: every add that queues a socket signals it.
    const long ms = g_GlobalVars.bUseCondSelf
                        ? OWN_WAIT_MS
                        : (m_pCrossData != nullptr ? m_pCrossData->getEpollTimeOut() : DEFAULT_WAIT_MS);
    m_waitCondRW.waitChange(seenOwn, ms);
}

bool NetIORunnable::runOnce(uint32_t loopCnt) {
    // Generations first: a hand-over that the swap below misses has advanced them, so the wait returns at
    // once.
    const uint64_t seenOwn = m_waitCondRW.generation();
    if (!swapSockets()) {
        CTickAnalyst wait(ANALYST_NETIO_RUN_WAIT_TRY);
        waitForWork(seenOwn);
        return false;
    }
    CTickAnalyst process(ANALYST_NETIO_RUN_PROCESS);

    uint64_t t0 = GetTimeUS();
    const size_t readCount = m_readSockets->size();
    int readPackets = 0;
    if (readCount > 0) {
        if (g_GlobalVars.bTrace_read_socket_num)
            SL_INFO(m_name << " " << m_idx << " weaked up, read socket num=" << readCount);
        const bool immediately = m_pCrossData != nullptr && m_pCrossData->isImmediately();
        for (Socket* s : *m_readSockets) {
            int packets;
            {
                CTickAnalyst recv(ANALYST_NETIO_RUN_PROCESS_RECV);
                packets = s->readCallback(0);
            }
            readPackets += packets;
            // The main thread handles them now, not after this thread's other sockets were read.
            if (packets > 0 && immediately) m_pCrossData->wakeMainThread();
            // Stopped at its fair share: read again after the others (the edge it came with is spent).
            if (s->takeReadMore()) addReadSocket(s);
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("readSocket--,refcount:" << s->getRefCount() << s->getIdentity());
            s->releaseRef();
        }
        m_readSockets->clear();
    }
    uint64_t t1 = GetTimeUS();

    const size_t writeCount = m_writeSockets->size();
    int writePackets = 0;
    if (writeCount > 0) {
        if (g_GlobalVars.bTrace_write_socket_num)
            SL_INFO(m_name << " " << m_idx << " weaked up, write socket num=" << writeCount);
        for (Socket* s : *m_writeSockets) {
            {
                CTickAnalyst send(ANALYST_NETIO_RUN_PROCESS_SEND);
                writePackets += s->writeCallback();
            }
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("writeSocket --,refcount:" << s->getRefCount() << s->getIdentity());
            s->releaseRef();
        }
        m_writeSockets->clear();
    }
    uint64_t t2 = GetTimeUS();

    reportSlowPhase(m_name, m_idx, loopCnt, t1 - t0, "read", readCount, readPackets);
    reportSlowPhase(m_name, m_idx, loopCnt, t2 - t1, "write", writeCount, writePackets);

    const uint64_t period = static_cast<uint64_t>(g_GlobalVars.PROFILE_STAT_PERIOD_US);
    if (period != 0 && t2 >= m_nextStatUS) {
        m_nextStatUS = t2 + period;
        CTickAnalyst stat(ANALYST_NETIO_RUN_5MINUTES);
        OnIdle_Thread_5Minutes(t2, false);
    }
    return true;
}

void NetIORunnable::run() {
    SL_APP("NetIORunnable.net thread name=" << m_name << ",idx=" << m_idx << " run");
    uint32_t loopCnt = 0;
    while (!isExit()) {
        CTickAnalyst pass(ANALYST_NETIO_RUN);
        runOnce(++loopCnt);
    }
    TickAnalystFree();
    SL_WARN("NetThread exit!");
}

void NetIORunnable::dropQueuedSockets() {
    // One reference per container membership, so a socket found in two containers is released twice.
    std::vector<Socket*> held;
    {
        AutoLock lock(m_mutex);
        held.insert(held.end(), m_readPushSockets->begin(), m_readPushSockets->end());
        held.insert(held.end(), m_readSockets->begin(), m_readSockets->end());
        for (Socket* s : *m_writePushSockets) {
            s->setIsInWriteQueue(0);
            held.push_back(s);
        }
        held.insert(held.end(), m_writeSockets->begin(), m_writeSockets->end());
        m_readPushSockets->clear();
        m_readSockets->clear();
        m_writePushSockets->clear();
        m_writeSockets->clear();
    }
    for (Socket* s : held) s->releaseRef();
}
