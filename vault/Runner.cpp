/*
 * Runs vault's worker threads: producers push packets into the ClientSocketMgr a Runner publishes
 * in m_inputMgr, and the loop in run hands them to its packet handle until the exit flag is set.
 * s_inFlight counts every queued packet from push until it is handled or dropped. Lua and region
 * runners build their handle on their own stack, install it, run the shared loop and uninstall it.
 */
#include "Runner.h"

#include "ClientSocket.h"
#include "LuaThreadPacketHandle.h"
#include "RegionThreadPacketHandle.h"
#include "VaultCrossData.h"
#include "analyst/TickAnalyst.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/Loger.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

std::atomic<int64_t> WorkerPacketHandle::s_inFlight{0};

namespace {
// Releases the packets and the socket entry references of a queue and empties it. Packets still in a
// manager's map (`counted`) also give their bytes back to their socket's input bound, as a handle's swap does.
void dropQueue(MessageQueue* q, bool counted) {
    if (q == nullptr) return;
    for (auto& e : *q) {
        // Input cost is summed per socket so the bound is returned in one handledInput call.
        uint64_t bytes = 0;
        for (Packet* p : e.second) {
            bytes += Socket::inputCost(p);
            p->decRef();
            // Dropped packets leave the in-flight count just as handled ones do.
            WorkerPacketHandle::s_inFlight.fetch_sub(1);
        }
        if (counted) e.first->handledInput(bytes);
        e.first->releaseRef();
    }
    q->clear();
}
// Longest sleep of an idle worker; work and the exit request wake it earlier.
const long WORKER_IDLE_WAIT_MS = 1000;
}  // namespace

void WorkerPacketHandle::handle(Socket* s, Packet* packet) {
    PacketHandle::handle(s, packet);
    // Decremented only after the base handle returns, so a packet being handled still counts.
    s_inFlight.fetch_sub(1);
}

void WorkerPacketHandle::dropQueued() { dropQueue(m_pInputQueue, false); }

bool Runner::pushInputMessage(Socket* s, Packet* packet) {
    {
        AutoLock lock(m_queueLock);
        if (m_inputMgr == nullptr) return false;
        // Counted before the push, under the lock that also tells whether the worker still takes
        // input.
        WorkerPacketHandle::s_inFlight.fetch_add(1);
        m_inputMgr->pushInputMessage(s, packet);
    }
    m_workCond.cond_signal();
    return true;
}

bool Runner::pushInputBatch(const std::vector<std::pair<Socket*, Packet*>>& batch) {
    if (batch.empty()) return true;
    {
        AutoLock lock(m_queueLock);
        if (m_inputMgr == nullptr) return false;
        WorkerPacketHandle::s_inFlight.fetch_add(static_cast<int64_t>(batch.size()));
        // Runs of one link's packets go in with one step each.
        Packet* run[64];
        size_t n = 0;
        for (size_t i = 0; i < batch.size(); ++i) {
            run[n++] = batch[i].second;
            const bool last = i + 1 == batch.size() || batch[i + 1].first != batch[i].first || n == 64;
            if (last) {
                m_inputMgr->pushInputMessages(batch[i].first, run, n);
                n = 0;
            }
        }
    }
    m_workCond.cond_signal();
    return true;
}

size_t Runner::queuedFor(Socket* s) {
    AutoLock lock(m_queueLock);
    return m_inputMgr != nullptr ? m_inputMgr->getInputMessageSize(s) : 0;
}

bool Runner::hasInput() {
    AutoLock lock(m_queueLock);
    if (m_inputMgr == nullptr) return false;
    // Lock order: m_queueLock, then the manager's input queue mutex.
    AutoLock inputLock(m_inputMgr->getInputQueueMutex());
    return !m_inputMgr->getInputQueue()->empty();
}

void Runner::run() {
    WRITE_THREAD_LOG("Runner:run():%s", GetClassName());
    ClientSocketMgr mgr(data, packetHandle);
    {
        AutoLock lock(m_queueLock);
        m_inputMgr = &mgr;
    }
    SL_INFO(name << "(" << idx << ") start run");
    data->incRunningThreadCount();
    beforeLoop();

    // Starts at 0 so the periodic work runs on the first pass; a period of 0 turns it off.
    uint64_t next5Minutes = 0;
    while (!isExit()) {
        beforeHandlePacketList();
        packetHandle->handlePacketList();
        const int period = g_GlobalVars.PROFILE_STAT_PERIOD_US;
        if (period != 0) {
            const uint64_t now = GetTimeUS();
            if (now > next5Minutes) {
                next5Minutes = now + static_cast<uint64_t>(period);
                OnIdle_Thread_5Minutes(now, false);
                ThreadLoop5Minutes(now);
            }
        }
        // Sleeps at most WORKER_IDLE_WAIT_MS and returns at once when exit is set or input is
        // waiting.
        m_workCond.tryWaitUnless([this] { return isExit() || hasInput(); }, WORKER_IDLE_WAIT_MS);
    }

    {
        // Unpublished before draining, so later pushes return false instead of adding to a queue
        // no one reads.
        AutoLock lock(m_queueLock);
        m_inputMgr = nullptr;
    }
    {
        AutoLock inputLock(mgr.getInputQueueMutex());
        // Packets still in the manager give their bytes back; the handle's own queue is released
        // uncounted after.
        dropQueue(mgr.getInputQueue(), true);
    }
    static_cast<WorkerPacketHandle*>(packetHandle)->dropQueued();
    SL_INFO(name << "(" << idx << ") exit");
}

void LuaRunner::run() {
    LuaThreadPacketHandle handle(idx);
    handle.initLua(data);
    setPacketHandle(&handle);
    Runner::run();
    // Cleared because the handle lives on this stack frame and ends with it.
    setPacketHandle(nullptr);
}

void LuaRunner::beforeLoop() {
    SL_INFO("idx=" << idx << " start");
    // Runs on the worker thread, after the input manager is published and before the first pass.
    static_cast<LuaThreadPacketHandle*>(packetHandle)->lua_init_world();
    SL_INFO("idx=" << idx << " done");
}

void LuaRunner::ThreadLoop5Minutes(uint64_t nowUs) {
    auto* h = static_cast<LuaThreadPacketHandle*>(packetHandle);
    if (h != nullptr && h->getLuaEngine() != nullptr) h->getLuaEngine()->ThreadLoop5Minutes(nowUs);
}

void RegionRunner::run() {
    RegionThreadPacketHandle handle;
    handle.initRegion(data);
    setPacketHandle(&handle);
    Runner::run();
    setPacketHandle(nullptr);
}
