#include "net/SocketMgr.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "DebugMacros.h"
#include "analyst/TickAnalyst.h"
#include "net/ListenSocket.h"
#include "net/Socket.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/NetIORunnable.h"

uint32_t SocketMgr::EACH_EVENT_SIZE = 4096;

namespace {
// How often the exit flush looks at the queues again.
const int FLUSH_POLL_MS = 10;
}  // namespace
std::atomic<int64_t> SocketMgr::ms_socketMaxFd{-1};

namespace {

// Scoped read or write hold of the fd table lock.
template <int (RWLock::*Acquire)()>
class RWHold {
public:
    explicit RWHold(RWLock& l) : m_l(l) { (m_l.*Acquire)(); }
    ~RWHold() { m_l.unlock(); }
    RWHold(const RWHold&) = delete;
    RWHold& operator=(const RWHold&) = delete;

private:
    RWLock& m_l;
};
typedef RWHold<&RWLock::readLock> ReadHold;
typedef RWHold<&RWLock::writeLock> WriteHold;

// The table size the descriptor limit allows (raised first).
int64_t descriptorTableSize() {
    const int64_t limit = SocketMgr::raiseDescriptorLimit();
    return limit > 0 ? limit : SocketMgr::EPOLL_SIZE_HINT;
}

int readThreadNum(ConfigFile& config, const char* key) {
    int n = config.get<int>(key);
    return n > 0 ? n : 0;
}

}  // namespace

int64_t SocketMgr::raiseDescriptorLimit() {
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    // Not beyond the fd table: a descriptor above it could be opened but never registered.
    const rlim_t ceiling = static_cast<rlim_t>(MAX_HOLDER_SIZE);
    const rlim_t wanted = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > ceiling ? ceiling : rl.rlim_max;
    if (rl.rlim_cur != wanted) {
        rlimit raised = rl;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > ceiling) return MAX_HOLDER_SIZE;
    return static_cast<int64_t>(rl.rlim_cur);
}

SocketMgr& SocketMgr::getInstance() {
    // Never destroyed: the network threads may still look it up while the process ends.
    static SocketMgr* s_instance = new SocketMgr();
    return *s_instance;
}

SocketMgr::SocketMgr()
    : m_epoll_fd(-1),
      m_holderSize(descriptorTableSize()),
      m_eventsCap(EACH_EVENT_SIZE > 0 ? EACH_EVENT_SIZE : 1),
      m_ClientThreadsNum(0),
      m_InternalThreadsNum(0),
      m_threadsStarted(false),
      m_registrations(0),
      m_u64NextCheckAval(0),
      m_lastPos(0) {
    m_epoll_fd = epoll_create(EPOLL_SIZE_HINT);
    if (m_epoll_fd < 0) {
        int err = errno;
        SL_ERRO("Could not create epoll, errno:" << err << ", reason:" << Socket::errorText(err));
        exit(-1);
    }
    SL_INFO("Create SocketMgr(fd=" << m_epoll_fd << ") successfuy!");
    m_fds.reset(new Socket*[static_cast<size_t>(m_holderSize)]());
    m_gens.reset(new uint32_t[static_cast<size_t>(m_holderSize)]());
    m_events.reset(new epoll_event[m_eventsCap]());

    DECL_CONFIG();
    m_ClientThreadsNum = static_cast<uint32_t>(readThreadNum(Config, "ClientNetThreadNum"));
    if (m_ClientThreadsNum > 0) m_ClientThreads.reset(new Thread[m_ClientThreadsNum]);
    m_InternalThreadsNum = static_cast<uint32_t>(readThreadNum(Config, "InternalNetThreadNum"));
    MY_ASSERT(m_InternalThreadsNum);
    m_InternalThreads.reset(new Thread[m_InternalThreadsNum]);
}

SocketMgr::~SocketMgr() {
    exitIONetThreads();
    if (m_epoll_fd >= 0) close(m_epoll_fd);
}

void SocketMgr::startIONetThreads(CrossData* pCrossData) {
    if (m_threadsStarted.exchange(true)) return;
    SL_INFO("InternalNetThreadNum=" << m_InternalThreadsNum << ",ClientThreadsNum=" << m_ClientThreadsNum);
    m_clientRunnables.clear();
    m_internalRunnables.clear();
    for (uint32_t i = 0; i < m_ClientThreadsNum; ++i)
        m_clientRunnables.emplace_back(
            new NetIORunnable(static_cast<int>(i), false, &m_netThreadCond, pCrossData));
    for (uint32_t i = 0; i < m_InternalThreadsNum; ++i)
        m_internalRunnables.emplace_back(
            new NetIORunnable(static_cast<int>(i), true, &m_netThreadCond, pCrossData));
    char name[64];
    for (uint32_t i = 0; i < m_ClientThreadsNum; ++i) {
        snprintf(name, sizeof name, "IONetThread_%u", i);
        m_ClientThreads[i].start(m_clientRunnables[i].get(), name);
    }
    for (uint32_t i = 0; i < m_InternalThreadsNum; ++i) {
        snprintf(name, sizeof name, "InternalThread_%u", i);
        m_InternalThreads[i].start(m_internalRunnables[i].get(), name);
    }
}

void SocketMgr::exitIONetThreads() {
    if (!m_threadsStarted.load()) return;
    // Asked first, then woken: none of them sleeps out its wait before seeing the request.
    for (auto& r : m_clientRunnables) r->setExit();
    for (auto& r : m_internalRunnables) r->setExit();
    wakeIONetThreads();
    for (uint32_t i = 0; i < m_ClientThreadsNum; ++i) m_ClientThreads[i].exitJoin();
    for (uint32_t i = 0; i < m_InternalThreadsNum; ++i) m_InternalThreads[i].exitJoin();
    // No thread serves the lists any more: nothing is queued on them from now on (a socket queued there would
    // keep its reference for ever), and what they still hold gives back the references the lists took.
    m_threadsStarted.store(false);
    for (auto& r : m_clientRunnables) r->dropQueuedSockets();
    for (auto& r : m_internalRunnables) r->dropQueuedSockets();
}

NetIORunnable* SocketMgr::getNetIORunnableByFd(bool bClient, int fd) {
    unsigned ufd = static_cast<unsigned>(fd);
    if (bClient) MY_ASSERT(m_ClientThreadsNum > 0);
    if (!m_threadsStarted.load(std::memory_order_acquire)) return nullptr;
    if (bClient) {
        return m_clientRunnables.empty() ? nullptr : m_clientRunnables[ufd % m_ClientThreadsNum].get();
    }
    return m_internalRunnables.empty() ? nullptr : m_internalRunnables[ufd % m_InternalThreadsNum].get();
}

void SocketMgr::failRegistration(Socket* s) {
    s->closeSocket();
}

bool SocketMgr::addSocket(Socket* s) {
    const int fd = s->getFd();
    SL_DEBUG("SocketMgr::addSocket(fd=" << fd << ")");
    if (fd < 0 || fd >= m_holderSize) {
        SL_ERRO("The socket(fd=" << fd << ") larger than the maximum fd size:" << m_holderSize
                                 << s->getIdentity());
        failRegistration(s);
        return false;
    }
    int epollErr = 0;
    {
        WriteHold hold(m_fdsRWLock);
        Socket* existing = m_fds[fd];
        if (existing != nullptr) {
            if (existing == s) {
                SL_WARN("The insert socket(fd= " << fd << ") is registered already" << s->getIdentity());
                return true;
            }
            SL_WARN("The insert socket(fd= " << fd << ") is still exist! this sokcet will be delete!"
                                             << s->getIdentity());
        } else {
            uint32_t rc = s->applyRef();
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("SocketMgr::addSocket +++,refcount:" << rc << s->getIdentity());
            epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            // The event data names this registration, not only the number: an event fetched before the
            // socket left and applied after its number was registered again must not reach the newcomer.
            const uint32_t gen = ++m_registrations;
            ev.data.u64 = eventData(fd, gen);
            // Table and epoll set change together, so no other registration of this number can interleave.
            if (epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) {
                m_fds[fd] = s;
                m_gens[fd] = gen;
                if (g_GlobalVars.bTraceSocketRef)
                    SL_INFO("Add socket(" << static_cast<void*>(s) << "), ip=" << s->getIP() << ", fd=" << fd
                                          << ", event: EPOLLIN|EPOLLOUT,ref socket:" << static_cast<void*>(s)
                                          << s->getIdentity());
                int64_t prev = ms_socketMaxFd.load();
                while (prev < fd && !ms_socketMaxFd.compare_exchange_weak(prev, fd)) {
                }
                return true;
            }
            epollErr = errno;
        }
    }
    if (epollErr != 0) {
        SL_ERRO("Could not add event to epollset, fd :" << fd << ", reason:" << Socket::errorText(epollErr)
                                                        << s->getIdentity());
        // The table's reference; the caller still holds its own.
        s->releaseRef();
    }
    failRegistration(s);
    return false;
}

bool SocketMgr::removeSocketAt(int64_t fd, Socket* s) {
    if (fd < 0 || fd >= m_holderSize) return false;
    int delErr = 0;
    {
        WriteHold hold(m_fdsRWLock);
        if (m_fds[fd] != s) return false;
        m_fds[fd] = nullptr;
        // Under the lock: the number cannot be registered again before it leaves the epoll set.
        if (epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr) != 0) delErr = errno;
    }
    if (delErr != 0)
        SL_ERRO("SocketMgr Could not remove fd:" << fd << ", name=" << s->getName()
                                                 << " from epollset, errno:" << delErr
                                                 << ", reason:" << Socket::errorText(delErr));
    if (g_GlobalVars.bTraceSocketRef)
        SL_INFO("SocketMgr::removeSocket -- refcount:" << s->getRefCount() << s->getIdentity());
    s->releaseRef();
    return true;
}

void SocketMgr::removeSocket(Socket* s) {
    // By slot, not by getFd(): a socket closed while registered still leaves the table.
    const int fd = s->getSlotFd();
    SL_DEBUG("SocketMgr::removeSocket(fd=" << fd << ")"
                                           << ",socketid:" << s->getId());
    if (removeSocketAt(fd, s)) return;
    Socket* now = nullptr;
    if (fd >= 0 && fd < m_holderSize) {
        ReadHold hold(m_fdsRWLock);
        now = m_fds[fd];
    }
    SL_ERRO("SocketMgr Could not remove socket(fd: "
            << fd << ", name=" << s->getName() << ")  from the m_fds, becouse socketNow != s"
            << ",socketNow=" << static_cast<void*>(now) << ",s=" << static_cast<void*>(s));
}

bool SocketMgr::modifySocket(Socket* s, unsigned int events) {
    const int fd = s->getSlotFd();
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = events | EPOLLET;
    int err = EBADF;
    if (fd >= 0 && fd < m_holderSize) {
        ReadHold hold(m_fdsRWLock);
        if (m_fds[fd] == s) {
            ev.data.u64 = eventData(fd, m_gens[fd]);
            err = epoll_ctl(m_epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
        }
    }
    if (err != 0) {
        SL_ERRO("Could not modify socket(fd=" << fd << "), reasion:" << Socket::errorText(err));
        return false;
    }
    return true;
}

Socket* SocketMgr::refSlot(int64_t fd) {
    if (fd < 0 || fd >= m_holderSize) return nullptr;
    ReadHold hold(m_fdsRWLock);
    Socket* s = m_fds[fd];
    if (s != nullptr) s->applyRef();
    return s;
}

Socket* SocketMgr::refRegistration(uint64_t data) {
    const int64_t fd = static_cast<int64_t>(data & 0xFFFFFFFFu);
    const uint32_t gen = static_cast<uint32_t>(data >> 32);
    if (fd >= m_holderSize) return nullptr;
    ReadHold hold(m_fdsRWLock);
    Socket* s = m_fds[fd];
    if (s == nullptr || m_gens[fd] != gen) return nullptr;
    s->applyRef();
    return s;
}

Socket* SocketMgr::getSocketByFd(int fd) {
    return refSlot(fd);
}

int SocketMgr::waitEvent(int timeoutMs) {
    return epoll_wait(m_epoll_fd, m_events.get(), static_cast<int>(m_eventsCap), timeoutMs);
}

void SocketMgr::failConnect(Socket* s) {
    // The connecting thread completed it already (its connect answered at once): this is the failure of a
    // connected link, closed by the sweep, not a second outcome of the connect.
    if (!s->claimConnectOutcome()) {
        s->netErrorOccur(-1, "connection failed right after it was made");
        return;
    }
    removeSocket(s);
    // Exactly one side reports a failed connect: whoever takes the frame's reference. Not here when the
    // connecting thread saw the failure at once and answered false (its caller keeps the reference).
    if (!s->takeFrameRef()) return;
    // Never connected, so never read: nothing of the system's stays with it while a holder keeps it.
    s->dropFailedConnect();
    s->onNoBlockConnectFail();
    // The creation reference noBlockConnect handed over; the caller's lookup reference keeps the object
    // alive until the event is done.
    s->releaseRef();
}

void SocketMgr::handleConnectEvent(Socket* s, uint32_t events) {
    const bool in = events & EPOLLIN, out = events & EPOLLOUT, err = events & EPOLLERR,
               hup = events & EPOLLHUP;
    const int fd = s->getFd();
#define CONNECT_TAIL                                                                             \
    fd << ", name=" << s->getName() << ", host=" << s->getDstHost() << ", port=" << s->getPort() \
       << ",ref socket:" << static_cast<void*>(s)
    if (in && err && hup) {
        SL_ERRO("non blocking connect fail, fd=" << CONNECT_TAIL);
        failConnect(s);
    } else if (out) {
        // Writable (with or without a hang-up): the socket's pending error and its peer decide.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        sockaddr_storage peer;
        socklen_t peerLen = sizeof peer;
        const bool errorRead = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0;
        const bool hasPeer =
            errorRead && soErr == 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
        if (errorRead && soErr == 0 && !hasPeer) {
            // No error and no peer: no outcome yet. The socket is registered before its connect is issued, so
            // this may be the state of a socket not connecting yet (writable and hung up) or still in its
            // handshake; the outcome comes as an edge of its own. A failure the connect call itself took the
            // error of is reported by that call.
            SL_DEBUG("non blocking connect not decided yet, events=" << events << ", fd=" << CONNECT_TAIL);
        } else if (!hasPeer) {
            SL_ERRO("non blocking connect xx fail , fd=" << CONNECT_TAIL
                                                         << ", error:" << Socket::errorText(soErr));
            failConnect(s);
        } else {
            SL_WARN("non blocking connect ok 2, fd=" << CONNECT_TAIL);
            // Whichever thread completes it reads what came with the completion (its only edge).
            s->onNoBlockConnect();
        }
    } else {
        SL_ERRO("non blocking connect unknown events = " << events << ", fd=" << CONNECT_TAIL);
    }
#undef CONNECT_TAIL
}

void SocketMgr::handleEvents(int count) {
    CTickAnalyst tick(ANALYST_NET_RUNNABLE_HANDLE_EVENTS);
    if (count > static_cast<int>(m_eventsCap)) count = static_cast<int>(m_eventsCap);
    for (int i = 0; i < count; ++i) {
        const int fd = static_cast<int>(m_events[i].data.u64 & 0xFFFFFFFFu);
        const uint32_t events = m_events[i].events;
        Socket* s = refRegistration(m_events[i].data.u64);
        if (s == nullptr) continue;
        if (!s->isIgnoreHandleEvent() && !s->isNetErrorOccur()) {
            if (!s->isAccept() && !s->isConnected() && !s->isBlockConnect()) {
                handleConnectEvent(s, events);
            } else if (events & EPOLLERR) {
                s->readCallback(1);
            } else if ((events & EPOLLHUP) && (s->isAccept() || !(events & EPOLLIN))) {
                s->readCallback(2);
            } else if (s->getFd() == fd) {
                // A hang-up that comes with readable data is read first: the I/O thread frames what arrived
                // and then meets the end of the stream itself. A socket being closed (descriptor cleared) is
                // skipped.
                NetIORunnable* io = getNetIORunnableByFd(s->isP2CSocket(), fd);
                // Without I/O threads (not started yet) the socket is not served and the edge is dropped.
                if (io != nullptr && (events & (EPOLLIN | EPOLLHUP))) io->addReadSocket(s);
                if (io != nullptr && (events & EPOLLOUT)) {
                    if (s->writeIsAgain()) {
                        SL_WARN("epoll write Again, fd=" << fd << ", name=" << s->getName()
                                                         << ",ref socket:" << static_cast<void*>(s));
                        io->addWriteSocket(s);
                    } else if (g_GlobalVars.bTraceEpollWriteEvent) {
                        SL_INFO("epoll write event, but without writeIsAgain, fd="
                                << fd << ", name=" << s->getName()
                                << ",ref socket:" << static_cast<void*>(s));
                    }
                }
            }
        }
        if (s->isNetErrorOccur() && !s->isIgnoreHandleEvent()) {
            // Limited like the connection's other lines: a refused peer retrying makes one at each try. A
            // link of ours that its peer refused is the connector's to report.
            std::ostringstream line;
            line << "Socket(fd=" << fd << ", name=" << s->getName() << ") is net error occur!"
                 << ",sck pid=" << s->getSocketPid();
            s->logFailure(line.str());
        }
        if (g_GlobalVars.bTraceSocketRef)
            SL_INFO("SocketMgr 413 -- refcount:" << s->getRefCount() << s->getIdentity());
        s->releaseRef();
    }
    m_netThreadCond.broadcast();
    // The I/O threads this batch gave sockets to were woken by those adds; the others have nothing to do.
}

void SocketMgr::wakeIONetThreads() {
    for (auto& r : m_clientRunnables) r->getWaitCondRW().signal();
    for (auto& r : m_internalRunnables) r->getWaitCondRW().signal();
}

void SocketMgr::releaseLater(Socket* s) {
    AutoLock lock(m_pendingMutex);
    m_pendingRelease.push_back(s);
}

size_t SocketMgr::pendingReleases() {
    AutoLock lock(m_pendingMutex);
    return m_pendingRelease.size();
}

void SocketMgr::registerLater(ListenSocket* listener) {
    listener->applyRef();
    AutoLock lock(m_pendingMutex);
    m_pendingListeners.push_back(listener);
}

void SocketMgr::registerPendingListeners() {
    std::vector<ListenSocket*> due;
    {
        AutoLock lock(m_pendingMutex);
        if (m_pendingListeners.empty()) return;
        due.swap(m_pendingListeners);
    }
    for (ListenSocket* l : due) {
        // Not registered (the epoll set refused it): the creation reference comes back to the frame, and
        // nobody else will ever drop it.
        const bool frameHeld = l->hasFrameRef();
        if (l->isAccept() && !l->registerListener() && frameHeld) l->releaseRef();
        l->releaseRef();  // the queue's
    }
}

void SocketMgr::retryAcceptLater(ListenSocket* listener, uint64_t dueMs) {
    listener->applyRef();
    AutoLock lock(m_pendingMutex);
    m_acceptRetries.push_back(AcceptRetry{listener, dueMs});
}

size_t SocketMgr::pendingAcceptRetries() {
    AutoLock lock(m_pendingMutex);
    return m_acceptRetries.size();
}

void SocketMgr::retryDueAccepts(uint64_t nowMs) {
    std::vector<ListenSocket*> due;
    {
        AutoLock lock(m_pendingMutex);
        if (m_acceptRetries.empty()) return;
        size_t kept = 0;
        for (const AcceptRetry& r : m_acceptRetries) {
            if (r.dueMs <= nowMs)
                due.push_back(r.listener);
            else
                m_acceptRetries[kept++] = r;
        }
        m_acceptRetries.resize(kept);
    }
    for (ListenSocket* l : due) {
        // Cleared first: the pass this queues may arm the next retry.
        l->m_retryArmed.store(false, std::memory_order_release);
        if (l->isAccept()) l->requestRead();
        l->releaseRef();  // the retry's
    }
}

void SocketMgr::releasePending() {
    std::vector<Socket*> due;
    {
        AutoLock lock(m_pendingMutex);
        due.swap(m_pendingRelease);
    }
    for (Socket* s : due) {
        if (g_GlobalVars.bTraceSocketRef)
            SL_INFO("SocketMgr release creation ref -- refcount:" << s->getRefCount() << s->getIdentity());
        s->releaseRef();
    }
}

void SocketMgr::checkSocketAvailability(unsigned int eachCheckNum, unsigned int maxTimeSpan) {
    sweep(eachCheckNum, maxTimeSpan);
    // After the pass: what was disconnected during this tick (by the program or the sweep) goes now.
    releasePending();
}

void SocketMgr::sweep(unsigned int eachCheckNum, unsigned int maxTimeSpan) {
    const uint64_t now = g_GlobalVars.UNIX_MS_TIME;
    if (now < m_u64NextCheckAval) return;
    m_u64NextCheckAval = now + 10;
    CTickAnalyst tick(ANALYST_SOCKET_CHECK_AVA);
    unsigned int visited = 0;
    while (visited < eachCheckNum) {
        const int64_t pos = m_lastPos;
        Socket* s = refSlot(pos);
        if (s != nullptr) {
            ++visited;
            if (!s->isNetErrorOccur()) {
                CTickAnalyst over(ANALYST_SOCKET_CHECK_AVA_OVER);
                s->checkOverTime(static_cast<long>(maxTimeSpan));
            } else if (s->isNetErrorChecked()) {
                CTickAnalyst closing(ANALYST_SOCKET_CHECK_AVA_CLOSE);
                // Hands a creation reference the frame holds to releaseLater, dropped at the end of this call.
                s->disconnect();
                if (g_GlobalVars.bTraceSocketRef)
                    SL_INFO("SocketMgr 475 -- refcount:" << s->getRefCount() << s->getIdentity());
            } else {
                s->setNetErrorChecked();
            }
            s->releaseRef();  // the sweep's own
        }
        ++m_lastPos;
        if (static_cast<int64_t>(m_lastPos) > SOCKET_MAX_FD()) {
            m_lastPos = 0;
            break;
        }
    }
}

uint64_t SocketMgr::scanQueuedOutput(bool kick) {
    uint64_t pending = 0;
    const int64_t maxFd = SOCKET_MAX_FD();
    for (int64_t fd = 0; fd <= maxFd; ++fd) {
        Socket* s = refSlot(fd);
        if (s == nullptr) continue;
        const uint64_t bytes = s->getOutputBytes();
        if (bytes > 0 && s->isConnected() && !s->isNetErrorOccur() && s->getFd() >= 0) {
            pending += bytes;
            if (kick) s->requestWrite();
        }
        s->releaseRef();
    }
    return pending;
}

bool SocketMgr::flushOutput(uint64_t maxMs) {
    const auto start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    uint64_t lastPending = UINT64_MAX;
    for (;;) {
        const uint64_t pending = scanQueuedOutput(true);
        if (pending == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (pending < lastPending) {
            lastPending = pending;
            lastProgress = now;
        }
        const auto ms = [](std::chrono::steady_clock::duration d) {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        if (ms(now - start) >= maxMs || ms(now - lastProgress) >= FLUSH_STALL_MS) {
            SL_WARN("exit flush ends with output still queued, bytes=" << pending);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(FLUSH_POLL_MS));
    }
}

void SocketMgr::closeAll() {
    const int64_t maxFd = SOCKET_MAX_FD();
    for (int64_t fd = 0; fd <= maxFd; ++fd) {
        Socket* s = refSlot(fd);
        if (s == nullptr) continue;
        if (g_GlobalVars.bTraceSocketRef)
            SL_INFO("SocketMgr::closeAll -- refcount:" << s->getRefCount() - 1 << s->getIdentity());
        // Drops the table's reference and hands the frame's creation reference (if it holds it) over.
        s->disconnect();
        s->releaseRef();  // the lookup's
    }
    // Listeners never registered: the queue's reference, and the frame's creation reference.
    std::vector<ListenSocket*> unregistered;
    {
        AutoLock lock(m_pendingMutex);
        unregistered.swap(m_pendingListeners);
    }
    for (ListenSocket* l : unregistered) {
        if (l->isAccept()) l->disconnect();
        l->releaseRef();
    }
    std::vector<AcceptRetry> retries;
    {
        AutoLock lock(m_pendingMutex);
        retries.swap(m_acceptRetries);
    }
    for (const AcceptRetry& r : retries) r.listener->releaseRef();
    // Every other holder (the program's own references, input maps) releases its own.
    releasePending();
}

void SocketMgr::printSockets() {
    std::cout << "*************************Socket Dump Start********************************" << std::endl;
    SL_INFO("***************************Socket Dump Start********************************");
    unsigned valid = 0;
    const int64_t maxFd = SOCKET_MAX_FD();
    for (int64_t fd = 0; fd <= maxFd; ++fd) {
        Socket* s = refSlot(fd);
        if (s == nullptr) continue;
        ++valid;
        std::ostringstream line;
        line << "Socket: addr=" << static_cast<void*>(s) << "\t fd=" << s->getFd()
             << "\t name=" << s->getName() << "\t\t host=" << s->getIP() << "\t port=" << s->getPort()
             << "\t refCount=" << s->getRefCount() - 1 << "\t isConnected=" << (s->isConnected() ? 1 : 0)
             << "\t isNetError=" << (s->isNetErrorOccur() ? 1 : 0)
             << "\t isAccept=" << (s->isAccept() ? 1 : 0);
        std::cout << line.str() << std::endl;
        SL_INFO(line.str() << ",socketid:" << s->getId());
        s->releaseRef();
    }
    std::ostringstream total;
    total << "Total Socket Number:" << valid << "(VALID)\t" << Socket::getSocketNum() << "(ALL)";
    std::cout << total.str() << std::endl;
    SL_INFO(total.str());
    std::cout << "*************************Socket Dump End**********************************" << std::endl;
    SL_INFO("***************************Socket Dump End**********************************");
}
