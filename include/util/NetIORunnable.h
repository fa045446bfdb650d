// NetIORunnable: the body of one network I/O thread. The epoll thread hands it readable sockets
// (addReadSocket) and any thread hands it sockets with queued output (addWriteSocket); each pass swaps both
// containers in under m_mutex and, without a lock, reads (readCallback(0), framing into the input maps) and
// writes (writeCallback()) them. Every socket in a container holds one reference taken when it was added.
// A socket is served by one I/O thread only (chosen by its descriptor), so its reads and writes never
// overlap. The body is owned by SocketMgr and outlives its thread; release() does not free it.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "SafeVec.h"
#include "thread/Mutex.h"
#include "thread/Thread.h"
#include "util/BlockPool.h"
#include "util/EventCond.h"

class Socket;
class CrossData;

// Its nodes come and go with every readable edge: recycled blocks (util/BlockPool.h).
typedef std::set<Socket*, std::less<Socket*>, BlockPoolAllocator<Socket*>> EventSocketQueue;
typedef CSafeVec<Socket*> EventSocketVector;

class NetIORunnable : public Runnable {
public:
    // waitCond: the shared network condition (not owned); the thread itself waits on its own condition.
    NetIORunnable(int idx, bool isInternal, EventCond* waitCond, CrossData* pCrossData);
    ~NetIORunnable() override;
    NetIORunnable(const NetIORunnable&) = delete;
    NetIORunnable& operator=(const NetIORunnable&) = delete;

    const char* GetClassName() override { return "NetIORunnable"; }
    void run() override;
    // Owned by SocketMgr: the thread hands it back without freeing it.
    void release() override {}

    // Epoll thread: queues a readable socket once per pass (one reference while queued).
    void addReadSocket(Socket* s);
    // Any thread: queues a socket with output unless it already waits in the push list.
    void addWriteSocket(Socket* s);
    // Takes the push containers in; true when either held something.
    bool swapSockets();

    // The thread's own wait: signalled by every addWriteSocket and addReadSocket that queued (every
    // addReadSocket with bUseCondSelf), and when the threads are asked to stop.
    EventCond& getWaitCondRW() { return m_waitCondRW; }
    EventCond* getSharedCond() const { return m_waitCond; }
    int getIdx() const { return m_idx; }
    bool isInternal() const { return m_isInternal; }
    const char* getName() const { return m_name; }

    // One pass of the loop (swap, then read and write or wait); answers true when it had work. run() repeats
    // it.
    bool runOnce(uint32_t loopCnt);
    // Drops the references of every socket still queued (at shutdown, after the thread ended).
    void dropQueuedSockets();

private:
    void waitForWork(uint64_t seenOwn);

    int m_idx;
    bool m_isInternal;
    const char* m_name;
    Mutex m_mutex;  // guards the two push containers
    EventSocketQueue* m_readPushSockets;
    EventSocketQueue* m_readSockets;  // this thread only
    EventSocketVector* m_writePushSockets;
    EventSocketVector* m_writeSockets;  // this thread only
    EventCond* m_waitCond;              // not owned
    CrossData* m_pCrossData;            // not owned
    EventCond m_waitCondRW;
    uint64_t m_nextStatUS;  // this thread only
};
