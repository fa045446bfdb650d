// ListenSocket: binds and listens at construction, accepts in readCallback; see net/ListenSocket.h.
#include "net/ListenSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DebugMacros.h"
#include "OpCodes.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {

// The spare descriptor of the process (-1 when not open), guarded by spareMutex().
int g_spareFd = -1;

Mutex& spareMutex() {
    static Mutex* m = new Mutex();  // never destroyed: listeners may accept while the process ends
    return *m;
}

int openSpare() {
    // The spare is a read-only descriptor, held only so it can be closed when descriptors run out,
    // which frees one number for accept.
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closes with a reset: the peer learns at once, and no TIME_WAIT state stays with this side.
void resetAndClose(int fd) {
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::close(fd);
}

// Errors accept() reports for a connection that failed while queued: the next one may be fine.
bool isPeerError(int err) {
    switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Shortages of descriptors (per process or system-wide) or of kernel memory; these go to
// noteShortage instead of ending the pass as a plain error.
bool isShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// Binds to port on every interface or on the given address, then listens. On any failure
// m_listenError holds the error and the constructor returns early; m_isAccept is set true only
// once both bind and listen succeed.
ListenSocket::ListenSocket(unsigned short port, const std::string& address)
    : Socket(INVALID_FD, 0),
      m_registered(false),
      m_unprovenSlots(std::make_shared<UnprovenSlots>(&Socket::evictUnproven)) {
    std::memset(&m_tempAddress, 0, sizeof(m_tempAddress));
    m_st = stListner;
    reuseAddr(true);
    nonBlocking();
    m_portCreator = port;
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = htons(port);
    m_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && address != "0.0.0.0") {
        in_addr ip;
        // A configured address that does not resolve must not widen the listener to every interface.
        if (!resolveHost(address, ip)) {
            m_listenError = EADDRNOTAVAIL;
            printf("Listen address %s does not resolve, port %u not opened\n", address.c_str(), port);
            SL_ERRO("Listen address " << address << " does not resolve, port " << port << " not opened"
                                      << getIdentity());
            return;
        }
        m_addr.sin_addr = ip;
    }
    // A socket with no descriptor counts as a failed bind with EBADF.
    int ret = getFd() >= 0 ? ::bind(ioFd(), reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) : -1;
    IF_NOT(ret == 0) {
        int err = getFd() >= 0 ? errno : EBADF;
        m_listenError = err;
        printf("Bind unsuccessful on port %u iErr:%d\n", port, err);
        SL_ERRO("Bind unsuccessful on port " << port << " iErr:" << err);
        return;
    }
    if (::listen(ioFd(), LISTEN_BACKLOG) != 0) {
        m_listenError = errno;
        printf("Unable to listen on port%u", port);
        SL_ERRO("Unable to listen on port" << port);
        return;
    }
    {
        // Taken while descriptors are plenty: it is what lets a listener drain its backlog when they are not.
        AutoLock spare(spareMutex());
        if (g_spareFd < 0) g_spareFd = openSpare();
    }
    m_isAccept.store(true, std::memory_order_release);
    // Marks the creation reference as the frame's; registerListener takes it back if registration
    // fails.
    setFrameRef();
    // Registered by the main loop once the whole object is built.
    SocketMgr::getInstance().registerLater(this);
}

// Registers at most once, under m_acceptMutex so it cannot overlap an accept pass. If accepting is
// already off it returns false without trying. A failed registration turns accepting off and gives
// up the frame reference.
bool ListenSocket::registerListener() {
    AutoLock lock(m_acceptMutex);
    if (m_registered) return true;
    if (!isAccept()) return false;
    m_registered = registerInManager();
    if (!m_registered) {
        m_isAccept.store(false, std::memory_order_release);
        takeFrameRef();
    }
    return m_registered;
}

void ListenSocket::Release() {
    // The listener deletes itself here, so no pointer to it may be used afterwards.
    delete this;
}

Socket* ListenSocket::createSocket(int fd) {
    // Each accepted connection records the port of the listener that took it.
    Socket* s = new Socket(fd, 0);
    s->setCreatorPort(static_cast<int>(m_portCreator));
    return s;
}

bool ListenSocket::checkSocket(int, const sockaddr_in*) {
    // The base check admits every address.
    return true;
}

// Sends one CLIENT_IP_LIMIT packet carrying the peer's address, as a best effort, then closes the
// descriptor. A failed send is ignored, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
// With small headers the packet is converted, and the bytes before the returned offset are
// skipped.
void ListenSocket::refusePeer(int fd, const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    SL_LIMITED("address not allowed", SL_WARN,
               "fd=" << fd << ", ip=" << ip << " is not allowed by " << allowSetting() << ", closed");
    Packet* packet = new Packet(1, CLIENT_IP_LIMIT, 0, 32);
    packet->writeString(ip);
    packet->updateMsgSize();
    int offset = 0;
    if (isUseSmallHeader()) offset = packet->convertToSmallPacket();
    (void)::send(fd, packet->contents() + offset, packet->contentSize() - static_cast<size_t>(offset),
                 MSG_NOSIGNAL);
    ::close(fd);
    packet->decRef();
}

bool ListenSocket::hasSpareDescriptor() {
    AutoLock lock(spareMutex());
    return g_spareFd >= 0;
}

void ListenSocket::closeSpareDescriptor() {
    AutoLock lock(spareMutex());
    if (g_spareFd >= 0) ::close(g_spareFd);
    g_spareFd = -1;
}

bool ListenSocket::isAcceptShort() {
    // m_short is read under the accept mutex, the same lock readCallback holds while changing it.
    AutoLock lock(m_acceptMutex);
    return m_short;
}

// Under spareMutex, so two listeners never use the single spare at once: closes the spare to free
// one descriptor, accepts one pending connection, resets it at once, then reopens the spare.
// Returns 0 when a connection was shed, the accept error otherwise, or -1 when no spare could be
// had.
int ListenSocket::shedOnePending(int listenFd) {
    AutoLock lock(spareMutex());
    if (g_spareFd < 0) g_spareFd = openSpare();
    if (g_spareFd < 0) return -1;
    ::close(g_spareFd);
    g_spareFd = -1;
    int fd = -1;
    int err = 0;
    do {
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        err = fd < 0 ? errno : 0;
    } while (fd < 0 && err == EINTR);
    if (fd >= 0) resetAndClose(fd);
    // Another thread may have taken the freed number meanwhile: then the next shortage tries again.
    g_spareFd = openSpare();
    if (fd < 0) return err;
    ++m_shed;
    return 0;
}

// Counts every failed accept but logs only the first of an episode; the error that opened the
// episode is kept for endShortage's summary.
void ListenSocket::noteShortage(int err) {
    ++m_shortFailures;
    if (m_short) return;
    m_short = true;
    m_shortErr = err;
    SL_ERRO("Accept error: " << err << ", reason:" << errorText(err)
                             << "; pending connections are reset until accepting works again, port="
                             << m_portCreator << getIdentity());
}

// Runs on the first successful accept after a shortage: logs the episode summary and resets all of
// its counters.
void ListenSocket::endShortage() {
    {
        // A spare lost to another thread during the episode comes back now that descriptors are there.
        AutoLock spare(spareMutex());
        if (g_spareFd < 0) g_spareFd = openSpare();
    }
    SL_WARN("Accepting again on port " << m_portCreator << " after " << m_shortFailures
                                       << " failed accepts (errno " << m_shortErr << "), " << m_shed
                                       << " pending connections reset meanwhile" << getIdentity());
    m_short = false;
    m_shortErr = 0;
    m_shortFailures = 0;
    m_shed = 0;
}

void ListenSocket::refuseAtCap(int fd) {
    // m_capRefused counts refusals since the last report and is zeroed by reportCapRefusals;
    // m_capRefusedTotal is never reset here.
    resetAndClose(fd);
    m_capRefused.fetch_add(1, std::memory_order_relaxed);
    m_capRefusedTotal.fetch_add(1, std::memory_order_relaxed);
    reportCapRefusals(g_GlobalVars.UNIX_MS_TIME);
}

void ListenSocket::refuseUnproven(int fd, const sockaddr_in& addr) {
    // The connection is reset without holding a slot; the log line is rate-limited under its own
    // kind.
    resetAndClose(fd);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    SL_LIMITED("unproven connections at their bound", SL_WARN,
               "port " << m_portCreator << ": connection from " << ip << " refused, "
                       << m_unprovenSlots->total() << " connections in all and "
                       << m_unprovenSlots->from(addr.sin_addr.s_addr)
                       << " from this address have not registered yet (PeerUnprovenLimit "
                       << UnprovenSlots::totalBound() << ", PeerUnprovenPerAddress "
                       << UnprovenSlots::perAddressBound() << "), none of them for " << UNPROVEN_GRACE_MS
                       << " ms");
}

void ListenSocket::noteEviction(const UnprovenEviction& evicted, const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = {0};
    char old[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    in_addr victim;
    // evicted.address is stored into s_addr as it is, so it is in the same network byte order
    // inet_ntop expects.
    victim.s_addr = evicted.address;
    inet_ntop(AF_INET, &victim, old, sizeof(old));
    SL_LIMITED("unproven connection closed for a newcomer", SL_WARN,
               "port " << m_portCreator << ": connection from " << old << " closed, it had not registered in "
                       << evicted.ageMs << " ms; its place went to a connection from " << ip
                       << " (PeerUnprovenLimit " << UnprovenSlots::totalBound() << ", PeerUnprovenPerAddress "
                       << UnprovenSlots::perAddressBound() << ")");
}

// Reports at most once per CAP_REFUSAL_LOG_MS, and not at all while nothing has been refused. For
// example, with next at 0, a refusal at time t logs and moves next to t + CAP_REFUSAL_LOG_MS;
// refusals before then only add to the count.
void ListenSocket::reportCapRefusals(uint64_t nowMs) {
    uint64_t next = m_nextCapLogMs.load(std::memory_order_relaxed);
    if (nowMs < next || m_capRefused.load(std::memory_order_relaxed) == 0) return;
    // One writer per interval, whichever thread gets there first.
    if (!m_nextCapLogMs.compare_exchange_strong(next, nowMs + CAP_REFUSAL_LOG_MS)) return;
    // The count is read and zeroed in one step, so refusals that arrive meanwhile land in the next
    // report.
    const uint64_t count = m_capRefused.exchange(0, std::memory_order_relaxed);
    if (count == 0) return;
    SL_WARN("Refused " << count << " connections at the cap of " << connectionCap() << " on port "
                       << m_portCreator << " (live " << liveConnections() << ", refused so far "
                       << getCapRefusals() << ")" << getIdentity());
}

// One accept pass under m_acceptMutex. It ends when the backlog is empty, when an error stops it,
// or once ACCEPT_PASS_BUDGET connections have been taken, counting peer errors and shed
// connections. Each accepted descriptor must pass the cap, the address check and the unproven-slot
// check before it becomes a Socket. Returns the number of Sockets created.
int ListenSocket::readCallback(unsigned int events) {
    AutoLock lock(m_acceptMutex);
    const int listenFd = ioFd();
    int accepted = 0;
    int taken = 0;
    socklen_t len = sizeof(m_tempAddress);
    int err = 0;
    for (;;) {
        if (taken >= ACCEPT_PASS_BUDGET) {
            // The rest after the thread's other sockets: the edge is spent, so the I/O thread queues it
            // again. A pass the epoll thread ran (an error or hang-up event) queues it itself: nobody looks
            // at the mark there.
            if (events == 0)
                m_readMore.store(true, std::memory_order_release);
            else
                requestRead();
            return accepted;
        }
        // accept4 overwrites len, so it is reset before every call.
        len = sizeof(m_tempAddress);
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&m_tempAddress), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            err = errno;
            if (err == EINTR) continue;
            if (isPeerError(err)) {
                // Peer errors count against the budget, so a steady run of them cannot keep the
                // loop going forever.
                ++taken;
                continue;
            }
            if (!isShortage(err)) break;
            noteShortage(err);
            // Descriptor limits can be eased by shedding one pending connection; memory shortages
            // just end the pass.
            if (err == EMFILE || err == ENFILE) {
                const int shed = shedOnePending(listenFd);
                if (shed == 0 || isPeerError(shed)) {
                    ++taken;
                    continue;
                }
                // A positive result is the accept error from the shed attempt, and it replaces
                // err; -1 (no spare) keeps the original error.
                if (shed > 0) err = shed;
            }
            break;
        }
        ++taken;
        // Any successful accept ends a shortage episode.
        if (m_short) endShortage();
        const uint32_t cap = connectionCap();
        // A cap of 0 means there is no cap.
        if (cap != 0 && liveConnections() >= cap) {
            refuseAtCap(fd);
            continue;
        }
        if (!checkSocket(fd, &m_tempAddress)) {
            refusePeer(fd, m_tempAddress);
            continue;
        }
        // unprovenBytes() == 0 switches the unproven handling off. A connection takes a slot only
        // if countsUnproven() is also true. take returns 0 when no slot is free, and may evict an
        // older unproven connection to make room.
        const uint32_t unproven = unprovenBytes();
        const uint32_t address = m_tempAddress.sin_addr.s_addr;
        const bool counted = unproven != 0 && countsUnproven();
        uint64_t ticket = 0;
        if (counted) {
            UnprovenEviction evicted;
            ticket = m_unprovenSlots->take(address, Timediff().start(), &evicted);
            if (ticket == 0) {
                refuseUnproven(fd, m_tempAddress);
                continue;
            }
            if (evicted.happened) noteEviction(evicted, m_tempAddress);
        }
        Socket* s = createSocket(fd);
        // A connection that is not counted still gets the unproven byte limit, but no slot set and
        // ticket 0.
        if (unproven != 0) s->setUnproven(unproven, counted ? m_unprovenSlots : nullptr, ticket);
        SL_CONNECTION_LIMITED(*s, SL_INFO, "ListenSocket createSocket fd=" << fd << ",pSocket=" << s);
        const bool trace = g_GlobalVars.bTraceSocketRef && log_service::instance()->permit(INFO);
        if (trace) {
            SL_INFO("ListenSocket::readCallback +++,refcount:" << s->getRefCount() << ",pSocket=" << s
                                                               << ",name=" << s->getName() << ",socketid:"
                                                               << s->getId() << ",fd=" << s->getFd());
        }
        // An accepted connection is live from the start: its creation reference is the frame's.
        s->setFrameRef();
        // The extra reference taken here spans accept() and is dropped right after it.
        s->applyRef();
        const bool registered = s->accept(&m_tempAddress);
        if (trace) {
            SL_INFO("ListenSocket::readCallback --,refcount:" << s->getRefCount() << ",pSocket=" << s
                                                              << ",name=" << s->getName() << ",socketid:"
                                                              << s->getId() << ",fd=" << s->getFd());
        }
        s->releaseRef();
        // Not registered: no sweep will ever see it, so its creation reference goes now.
        if (!registered && s->takeFrameRef()) s->releaseRef();
        ++accepted;
    }
    // EAGAIN or EWOULDBLOCK means the backlog is drained, which is the normal end of a pass.
    if (err == EAGAIN || err == EWOULDBLOCK) return accepted;
    if (m_short) {
        // Connections may still wait and no edge will report them: the main loop runs this pass again.
        if (isAccept() && !m_retryArmed.exchange(true))
            SocketMgr::getInstance().retryAcceptLater(this, g_GlobalVars.UNIX_MS_TIME + ACCEPT_RETRY_MS);
        return 0;
    }
    // Any other error is logged, and the pass returns 0.
    SL_ERRO("Accept error: " << err << ", reason:" << errorText(err));
    return 0;
}
