// SocketMgr: the process-wide epoll set, the fd table (descriptor -> Socket, one reference per slot) and the
// network I/O threads. The epoll thread waits (waitEvent) and dispatches (handleEvents); any thread registers
// and unregisters; the main thread runs the keep-alive sweep (checkSocketAvailability), printSockets and, at
// exit after the network threads were stopped, closeAll. The table is guarded by a reader/writer lock:
// lookups read, adding and removing write; every visit of a slot holds a reference on its socket while the
// socket is used. The table has one slot per descriptor the process may open (RLIMIT_NOFILE, soft limit
// raised to the hard one at start-up and at construction). No epoll set, or InternalNetThreadNum 0, stops the
// process.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "thread/Mutex.h"
#include "thread/RWLock.h"
#include "thread/Thread.h"
#include "util/EventCond.h"

class Socket;
class ListenSocket;
class CrossData;
class NetIORunnable;

class SocketMgr {
public:
    // Events fetched per wait; set before the manager is first created (Epoll.EachEventSize).
    static uint32_t EACH_EVENT_SIZE;
    // Size hint for epoll_create.
    static const int EPOLL_SIZE_HINT = 65535;
    // Upper bound of the fd table when the descriptor limit is unlimited or very large.
    static const int64_t MAX_HOLDER_SIZE = 1 << 20;

    // Sets the soft descriptor limit to the hard one (at most MAX_HOLDER_SIZE, the largest table) and
    // answers the limit now in force (0 when it cannot be read). App::startUp calls it before anything opens
    // a descriptor; the manager's construction again.
    static int64_t raiseDescriptorLimit();

    // Created on first use (reads ClientNetThreadNum and InternalNetThreadNum), kept until process exit.
    static SocketMgr& getInstance();

    // Slots of the fd table: descriptors 0 .. SOCKET_HOLDER_SIZE()-1 can be registered.
    int64_t SOCKET_HOLDER_SIZE() const { return m_holderSize; }
    // The largest descriptor ever registered (never decreases); -1 before the first registration.
    static int64_t SOCKET_MAX_FD() { return ms_socketMaxFd.load(std::memory_order_acquire); }

    // Main thread, at start and at exit. The I/O thread bodies stay owned by their Thread objects.
    void startIONetThreads(CrossData* pCrossData);
    void exitIONetThreads();

    // The I/O thread body serving `fd`: client kind -> client thread fd % count, else internal thread fd %
    // count. A client socket in a process without client threads is a configuration error and stops the
    // process. Null before startIONetThreads and after exitIONetThreads.
    NetIORunnable* getNetIORunnableByFd(bool bClient, int fd);

    // Registers for readable, writable, edge-triggered events, taking one reference for the table. A
    // descriptor outside the table or a failed epoll_ctl is reported and the socket closed (closeSocket):
    // answers false.
    bool addSocket(Socket* s);
    // When the socket's slot (getSlotFd(), so also after closeSocket()) holds this socket: clears it, removes
    // the descriptor from the epoll set and drops the table's reference. Otherwise reports and changes
    // nothing.
    void removeSocket(Socket* s);
    // Re-arms the registration with `events` | EPOLLET; true on success.
    bool modifySocket(Socket* s, unsigned int events);
    // The socket in the slot with one reference added (the caller releases it), or null.
    Socket* getSocketByFd(int fd);

    // Epoll thread: waits up to `timeoutMs` for at most EACH_EVENT_SIZE events; the count or -1 (errno kept).
    int waitEvent(int timeoutMs);
    // Epoll thread: dispatches the first `count` events of the last wait, then wakes the I/O threads.
    void handleEvents(int count);
    // Wakes every I/O thread's own wait (they sleep there whatever bUseCondSelf says).
    void wakeIONetThreads();

    // Main thread, every tick: the keep-alive sweep over at most `eachCheckNum` registered sockets, at most
    // once per 10 ms, resuming where the last pass stopped. A flagged socket is marked on the first look and
    // disconnected and released on the next; an idle one gets onOverTime() after `maxTimeSpan` seconds.
    void checkSocketAvailability(unsigned int eachCheckNum, unsigned int maxTimeSpan);
    // Main thread at exit, before the network threads stop: asks the I/O threads to send what connected,
    // unflagged sockets still have queued, until nothing is left (true), `maxMs` passed or nothing moved for
    // FLUSH_STALL_MS (false, logged).
    bool flushOutput(uint64_t maxMs);
    static const uint64_t FLUSH_STALL_MS = 2000;
    // Bytes that connected, unflagged sockets still have queued for output. Any thread.
    uint64_t queuedOutputBytes() { return scanQueuedOutput(false); }
    // Main thread at exit, after the network threads stopped: disconnects every registered socket and drops
    // the references the table and the frame hold (see the ownership rule in net/Socket.h). A socket that
    // another holder (the program, an input map) still references stays until that holder releases it.
    void closeAll();
    // Takes over the creation reference of a disconnected socket whose reference the frame held; it is
    // dropped at the end of the next checkSocketAvailability (or closeAll) call on the main thread. Any
    // thread.
    void releaseLater(Socket* s);
    // Sockets waiting in releaseLater.
    size_t pendingReleases();
    // A listener that listens, queued (one reference taken) by its constructor for registration; any thread.
    void registerLater(ListenSocket* listener);
    // Main thread, every tick of the main loop: registers the queued listeners (their constructors have all
    // run) and drops the queue's references. A listener that cannot be registered is dropped with the
    // frame's creation reference.
    void registerPendingListeners();
    // A listener whose accept pass ended at a shortage (one reference taken): the main loop queues it for
    // reading on its I/O thread once the cached clock reaches dueMs. Any thread.
    void retryAcceptLater(ListenSocket* listener, uint64_t dueMs);
    // Main thread, every tick of the main loop: the retries that are due.
    void retryDueAccepts(uint64_t nowMs);
    // Listeners waiting in retryAcceptLater.
    size_t pendingAcceptRetries();
    // Standard output and INFO log: one line per registered socket and the totals.
    void printSockets();

    // The shared network condition: broadcast after every batch of events; I/O threads without their own
    // wait.
    EventCond& getNetThreadCond() { return m_netThreadCond; }
    int getEpollFd() const { return m_epoll_fd; }
    uint32_t getClientThreadsNum() const { return m_ClientThreadsNum; }
    uint32_t getInternalThreadsNum() const { return m_InternalThreadsNum; }

    ~SocketMgr();
    SocketMgr(const SocketMgr&) = delete;
    SocketMgr& operator=(const SocketMgr&) = delete;

    // Test support: the sweep's resume position and its next allowed time.
    uint32_t getSweepPos() const { return m_lastPos; }
    void resetSweep() {
        m_lastPos = 0;
        m_u64NextCheckAval = 0;
    }

private:
    SocketMgr();
    // The slot's socket with a reference taken, under the read lock; null when empty or out of range.
    Socket* refSlot(int64_t fd);
    // Sum of queued output over connected, unflagged sockets; asks each such socket to write when kick is
    // set.
    uint64_t scanQueuedOutput(bool kick);
    // Event data of a registration: the generation in the high half, the descriptor in the low half.
    static uint64_t eventData(int64_t fd, uint32_t gen) {
        return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(fd);
    }
    // The socket of the registration an event names, with a reference taken; null when that registration
    // has ended (the slot is empty or holds a later registration of the same number).
    Socket* refRegistration(uint64_t data);
    // A failed registration: close so the connection does not linger unserved.
    void failRegistration(Socket* s);
    // Clears slot `fd` when it holds `s`: removes the descriptor from the epoll set and drops the table's
    // reference. Answers whether it did.
    bool removeSocketAt(int64_t fd, Socket* s);
    // Epoll thread: a failed non-blocking connect leaves the table, is shut down, runs its hook and loses the
    // creation reference the frame held. When its completion was claimed already it is flagged instead.
    void failConnect(Socket* s);
    // One pass of the keep-alive sweep (checkSocketAvailability without the deferred releases).
    void sweep(unsigned int eachCheckNum, unsigned int maxTimeSpan);
    // Epoll thread: a non-blocking connect that epoll reports on.
    void handleConnectEvent(Socket* s, uint32_t events);

    int m_epoll_fd;
    int64_t m_holderSize;
    RWLock m_fdsRWLock;
    std::unique_ptr<Socket*[]> m_fds;         // guarded by m_fdsRWLock
    std::unique_ptr<uint32_t[]> m_gens;       // guarded by m_fdsRWLock: registration of each slot
    std::unique_ptr<epoll_event[]> m_events;  // epoll thread only
    uint32_t m_eventsCap;
    EventCond m_netThreadCond;
    uint32_t m_ClientThreadsNum;
    std::unique_ptr<Thread[]> m_ClientThreads;
    uint32_t m_InternalThreadsNum;
    std::unique_ptr<Thread[]> m_InternalThreads;
    std::vector<std::unique_ptr<NetIORunnable>> m_clientRunnables;    // owned; outlive their threads
    std::vector<std::unique_ptr<NetIORunnable>> m_internalRunnables;  // owned; outlive their threads
    std::atomic<bool> m_threadsStarted;
    uint32_t m_registrations;  // under m_fdsRWLock's write lock: registrations so far

    // Drops the references handed to releaseLater.
    void releasePending();

    Mutex m_pendingMutex;
    std::vector<Socket*> m_pendingRelease;         // guarded by m_pendingMutex; one creation reference each
    std::vector<ListenSocket*> m_pendingListeners;  // guarded by m_pendingMutex; one reference each
    struct AcceptRetry {
        ListenSocket* listener;
        uint64_t dueMs;
    };
    std::vector<AcceptRetry> m_acceptRetries;  // guarded by m_pendingMutex; one reference each

    // Keep-alive sweep state (main thread only).
    uint64_t m_u64NextCheckAval;
    uint32_t m_lastPos;

    static std::atomic<int64_t> ms_socketMaxFd;
};
