// Socket: construction, identity, references, connecting, closing and options. The receive path is in
// SocketRecv.cpp, the send path in SocketSend.cpp.
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "DebugMacros.h"
#include "net/LocalAddress.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"
#include "net/UnprovenSlots.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/NetIORunnable.h"
#include "util/Util.h"

std::atomic<uint32_t> Socket::ms_socketNum{0};
std::atomic<size_t> Socket::ms_readBudget{READ_BUDGET_BYTES};
std::atomic<uint64_t> Socket::ms_inputMax{DEFAULT_INPUT_MAX_BYTES};
std::atomic<uint64_t> Socket::ms_clientOutputMax{DEFAULT_CLIENT_OUTPUT_MAX_BYTES};
std::atomic<uint64_t> Socket::ms_serverOutputSoft{DEFAULT_SERVER_OUTPUT_SOFT_BYTES};
std::atomic<uint64_t> Socket::ms_serverOutputHard{DEFAULT_SERVER_OUTPUT_HARD_BYTES};

void Socket::setBounds(const SocketBounds& b) {
    ms_inputMax.store(b.inputMax);
    ms_clientOutputMax.store(b.clientOutputMax);
    ms_serverOutputSoft.store(b.serverOutputSoft);
    ms_serverOutputHard.store(b.serverOutputHard);
}

SocketBounds Socket::getBounds() {
    return SocketBounds{ms_inputMax.load(), ms_clientOutputMax.load(), ms_serverOutputSoft.load(),
                        ms_serverOutputHard.load()};
}

bool Socket::isClientLink() const {
    const int kind = m_linkKind.load(std::memory_order_acquire);
    return kind == lkDefault ? isP2CSocket() : kind == lkClient;
}

namespace {
bool traceRef() {
    return g_GlobalVars.bTraceSocketRef && log_service::instance()->permit(INFO);
}
}  // namespace

// ---- construction
// ------------------------------------------------------------------------------------------

Socket::Socket(int fd, unsigned int recvBufferSize)
    : m_u64Id(0),
      m_writePushQueue(new PacketList),
      m_writeQueue(new PacketList),
      m_fd(INVALID_FD),
      m_isBlockConnect(true),
      m_connected(false),
      m_isAccept(false),
      m_isNetErrorOccur(false),
      m_isNetErrorChecked(false),
      m_writeOffset(0),
      m_writeIsAgain(false),
      m_writeIsAgainTime(0),
      m_lastUpdateTime(0),
      m_isFirstRead(true),
      m_isIgnoreHandleEvent(false),
      m_refCount(1),
      m_isInWriteQueue(0),
      m_portCreator(0),
      m_st(stUnknown),
      m_sckPid(0),
      m_uByteIndex(0),
      m_ownedFd(INVALID_FD),
      m_fdReleased(false),
      m_noBlockDone(false),
      m_sendPrepared(0),
      m_frameRef(false),
      m_linkKind(lkDefault),
      m_outBytes(0),
      m_outOverBound(false),
      m_lastBoundLog(0),
      m_inBytes(0),
      m_readPaused(false),
      m_readMore(false),
      m_lastPartialLog(0) {
    unsigned int size = recvBufferSize ? recvBufferSize : DEFAULT_RECV_BUFFER_SIZE;
    // The buffer offsets are ints; a larger request is a programming error.
    MY_ASSERT(size <= 0x7fffffffu);
    m_readBuffer.allocate(static_cast<int>(size));
    // 0 is stdin, kept open by start-up: it asks for a new descriptor like INVALID_FD.
    if (fd <= 0) {
        fd = createTCPFileDescriptor();
        if (fd < 0) {
            int err = errno;
            SL_ERRO("Socket could not create a descriptor, errno:" << err << "(" << errorText(err) << ")");
            fd = INVALID_FD;
        }
    }
    m_ownedFd = fd >= 0 ? fd : INVALID_FD;
    m_fd.store(m_ownedFd, std::memory_order_release);
    updateLastTime();
    std::memset(&m_addr, 0, sizeof(m_addr));
    uint32_t num = ms_socketNum.fetch_add(1, std::memory_order_relaxed) + 1;
    if (traceRef()) {
        SL_INFO("Socket Ctor  curr socket num:" << num << ", recvbuffersize=" << size << ",pSocket=" << this
                                                << ",name=" << getName() << ",socketid:" << getId()
                                                << ",fd=" << getFd());
    }
}

Socket::~Socket() {
    giveUnprovenSlot();
    uint32_t num = ms_socketNum.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (traceRef()) {
        SL_INFO("Socket Dtor." << getIdentity());
        SL_INFO("Socket Dtor curr socket num:" << num << ",portCreator:" << m_portCreator << getIdentity());
    }
    for (Packet* p : *m_writePushQueue) p->decRef();
    for (Packet* p : *m_writeQueue) p->decRef();
    // Last reference gone: no thread can be inside a system call on this descriptor any more.
    if (m_ownedFd >= 0 && !m_fdReleased.load()) ::close(m_ownedFd);
}

int Socket::createTCPFileDescriptor() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

void Socket::Release() {
    delete this;
}

void Socket::setUnproven(uint32_t bytes, const std::shared_ptr<UnprovenSlots>& slots, uint64_t ticket) {
    m_unprovenSlots = slots;
    m_unprovenTicket = ticket;
    m_holdsUnprovenSlot.store(slots != nullptr, std::memory_order_release);
    m_unprovenBytes.store(bytes, std::memory_order_seq_cst);
    if (slots != nullptr) slots->hold(ticket, this);
}

void Socket::evictUnproven(void* socket) {
    Socket* s = static_cast<Socket*>(socket);
    // m_holdsUnprovenSlot stays set: the socket's giveUnprovenSlot() then waits on the slots' lock, so a
    // socket closed meanwhile is not freed (nor its descriptor's number reused) before this has ended; the
    // slot it gives back is gone already.
    // As shutdown(): set first, so that a read held for the proof ends the socket at the edge this raises.
    s->m_shutDown.store(true, std::memory_order_seq_cst);
    const int fd = s->getFd();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::markProven() {
    giveUnprovenSlot();
    if (m_unprovenBytes.exchange(0, std::memory_order_seq_cst) == 0) return;
    // Reads stopped at the bound go on now (whoever clears the mark resumes them).
    if (m_heldForProof.exchange(false, std::memory_order_seq_cst)) requestRead();
}

void Socket::giveUnprovenSlot() {
    if (m_holdsUnprovenSlot.exchange(false, std::memory_order_acq_rel) && m_unprovenSlots != nullptr)
        m_unprovenSlots->give(m_unprovenTicket);
}

LogLimiter* Socket::connectionLines() const {
    if (isClientLink()) return &clientConnectionLog();
    if (isUnproven()) return &unprovenConnectionLog();
    return m_ordinaryEnd.load(std::memory_order_acquire);
}

int Socket::onRead(Packet* packet) {
    if (packet) packet->decRef();
    return 0;
}

void Socket::onDisconnect() {
    SL_CONNECTION_LIMITED(*this, SL_INFO, "Socket::onDisconnect ref=" << getRefCount() << getIdentity());
}

bool Socket::afterSendPacket(Packet*) {
    return false;
}

// ---- naming
// ------------------------------------------------------------------------------------------------

void Socket::setName(const std::string& name) {
    AutoLock lock(m_nameMutex);
    m_name = name;
}

std::string Socket::getName() const {
    AutoLock lock(m_nameMutex);
    return m_name;
}

std::string Socket::getDstHost() const {
    AutoLock lock(m_nameMutex);
    return m_dstHost;
}

void Socket::setCreatorPort(int port) {
    m_st = stServerAccepted;
    m_portCreator = static_cast<uint32_t>(port);
}

std::string Socket::getIdentity() const {
    std::ostringstream os;
    os << ",sckpid=" << getSocketPid() << ",name=" << getName() << ",socketid:" << getId()
       << ",fd=" << getFd() << ",pSocket=" << static_cast<const void*>(this);
    return os.str();
}

std::string Socket::getIP() const {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &m_addr.sin_addr, text, sizeof(text));
    return text;
}

unsigned short Socket::getPort() const {
    return ntohs(m_addr.sin_port);
}

bool Socket::getPeerIp(std::string& ip) const {
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    std::memset(&peer, 0, sizeof(peer));
    if (getFd() < 0 || getpeername(ioFd(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    ip = text;
    return true;
}

std::string Socket::errorText(int err) {
    char buf[256];
    // GNU strerror_r answers a pointer that may or may not be buf.
    return strerror_r(err, buf, sizeof(buf));
}

// ---- references
// --------------------------------------------------------------------------------------------

uint32_t Socket::applyRef() {
    AutoLock lock(m_refMutex);
    uint32_t count = m_refCount.load(std::memory_order_relaxed);
    if (count == 0) {
        SL_ERRO("applyRef error!!!" << getIdentity());
        MY_ASSERT(m_refCount);
    }
    m_refCount.store(count + 1, std::memory_order_release);
    if (traceRef()) {
        SL_INFO("Socket applyRef, refcount=" << count + 1 << ",pSocket=" << this << ",name=" << getName()
                                             << ",socketid:" << getId() << ",fd=" << getFd());
    }
    return count + 1;
}

void Socket::releaseRef() {
    uint32_t left;
    {
        AutoLock lock(m_refMutex);
        uint32_t count = m_refCount.load(std::memory_order_relaxed);
        if (traceRef()) {
            SL_INFO("Socket releaseRef, refcount=" << count << ",pSocket=" << this << ",name=" << getName()
                                                   << ",socketid:" << getId() << ",fd=" << getFd());
        }
        // Releasing a socket nobody holds is a broken invariant, not a recoverable state.
        MY_ASSERT(count);
        left = count - 1;
        m_refCount.store(left, std::memory_order_release);
    }
    if (left == 0) Release();
}

// ---- registration
// ------------------------------------------------------------------------------------------

bool Socket::registerInManager() {
    return SocketMgr::getInstance().addSocket(this);
}

void Socket::unregisterFromManager() {
    SocketMgr::getInstance().removeSocket(this);
}

bool Socket::requestWrite() {
    // A closed socket sends nothing more; skipping it also keeps it on the one I/O thread its descriptor
    // chose.
    const int fd = getFd();
    if (fd < 0) return false;
    NetIORunnable* io = SocketMgr::getInstance().getNetIORunnableByFd(isP2CSocket(), fd);
    if (io == nullptr) return false;
    io->addWriteSocket(this);
    return true;
}

void Socket::requestRead() {
    const int fd = getFd();
    if (fd < 0) return;
    NetIORunnable* io = SocketMgr::getInstance().getNetIORunnableByFd(isP2CSocket(), fd);
    if (io == nullptr) return;
    io->addReadSocket(this);  // wakes the thread when it queued the socket
}

void Socket::postEvent() {
    SocketMgr::getInstance().modifySocket(this, EPOLLIN | EPOLLOUT);
}

// ---- connecting
// --------------------------------------------------------------------------------------------

bool Socket::resolveHost(const std::string& host, in_addr& out) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool Socket::setTarget(const std::string& host, unsigned short port) {
    {
        AutoLock lock(m_nameMutex);
        m_dstHost = host;
    }
    in_addr ip;
    if (!resolveHost(host, ip)) return false;
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = htons(port);
    m_addr.sin_addr = ip;
    return true;
}

bool Socket::connect(const std::string& host, unsigned short port) {
    m_st = stClientConnected;
    m_portCreator = port;
    if (!setTarget(host, port)) {
        SL_ERRO("try connect to " << host << " at " << port << ", gethostbyname error" << getIdentity());
        closeSocket();
        return false;
    }

    int ret = -1;
    int err = EBADF;
    if (getFd() >= 0) {
        if (!LocalAddress::bind(ioFd()))
            SL_WARN("outgoing link not bound to LocalAddress, error:" << errno << getIdentity());
        blocking();
        ret = ::connect(ioFd(), reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr));
        err = errno;
        if (ret != 0 && err == EINTR) {
            // An interrupted blocking connect goes on in the background: wait for its outcome.
            pollfd pfd = {ioFd(), POLLOUT, 0};
            while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
            }
            socklen_t len = sizeof(err);
            if (getsockopt(ioFd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ret = 0;
        }
    }
    if (ret == 0) {
        // Live from the registration on: the frame owns the creation reference (taken back on failure).
        setFrameRef();
        if (_OnConnect()) return true;
        takeFrameRef();
        return false;
    }
    // Every caller says at its own level that the connect failed and what comes next (a peer that restarts is
    // tried once per Reconnect.TimeSpan): this is its detail, once per try.
    SL_LIMITED("connect failed", SL_INFO,
               "try connect to " << host << " at " << port << " error:" << err << "(" << errorText(err) << ")"
                                 << getIdentity());
    closeSocket();
    // Callers report why the connect failed; the shutdown of the unconnected socket must not change it.
    errno = err;
    return false;
}

bool Socket::noBlockConnect(const std::string& host, unsigned short port) {
    if (!setTarget(host, port)) {
        SL_WARN("try connect to " << host << " at " << port << ", gethostbyname error" << getIdentity());
        closeSocket();
        return false;
    }
    if (getFd() >= 0 && !LocalAddress::bind(ioFd()))
        SL_WARN("outgoing link not bound to LocalAddress, error:" << errno << getIdentity());
    nonBlocking();
    m_isBlockConnect.store(false, std::memory_order_release);
    // Once registered the epoll thread may decide the outcome and drop the creation reference at any moment:
    // this call keeps its own reference until it returns.
    applyRef();
    // Registered before the connect is issued, so the epoll thread sees its outcome; the creation reference
    // is the frame's from then on.
    setFrameRef();
    bool answer = false;
    if (!registerInManager()) {
        takeFrameRef();
        closeSocket();
    } else {
        int ret = ::connect(ioFd(), reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr));
        int err = errno;
        answer = true;
        if (ret == 0) {
            SL_INFO("non blocking connect ok host=" << host << ", port=" << port << getIdentity());
            onNoBlockConnect();
        } else if (err == EINPROGRESS) {
            SL_WARN("non blocking connect EINPROGRESS, result=" << ret << ", host=" << host
                                                                << ", port=" << port << getIdentity());
        } else {
            unregisterFromManager();
            // When the epoll thread saw the failure first it has reported it through onNoBlockConnectFail()
            // and owns the reference: the outcome is delivered and the answer stays true.
            if (takeFrameRef()) {
                SL_ERRO("non blocking connect failed, result="
                        << ret << " error:" << err << "(" << errorText(err) << "),host=" << host
                        << ", port=" << port << getIdentity());
                closeSocket();
                answer = false;
            }
        }
    }
    releaseRef();
    return answer;
}

bool Socket::accept(const sockaddr_in* addr) {
    if (addr) m_addr = *addr;
    return _OnConnect();
}

bool Socket::_OnConnect() {
    nonBlocking();
    disableBuffering();
    m_connected.store(true, std::memory_order_release);
    if (isBlockConnect() && !registerInManager()) {
        // Not served by any I/O thread: the connection is closed now rather than left hanging.
        m_connected.store(false, std::memory_order_release);
        closeSocket();
        return false;
    }
    onConnect();
    return true;
}

void Socket::onNoBlockConnect() {
    // The connecting thread and the epoll thread may both see the outcome; only the first one acts on it.
    if (!claimConnectOutcome()) return;
    _OnConnect();
    m_isBlockConnect.store(true, std::memory_order_release);
    // Data or the peer's close may have come with the completion, whose edge the epoll thread could see
    // before this call marked the socket connected: the socket is read once now.
    requestRead();
    // Output pushed during the handshake met a full-buffer answer and waits for a writable edge: the
    // completion was that edge, and the epoll thread spends it here.
    if (getOutputBytes() > 0) requestWrite();
}

// ---- closing
// -----------------------------------------------------------------------------------------------

void Socket::disconnect() {
    SL_CONNECTION_LIMITED(*this, SL_INFO,
                      "Socket ref=" << getRefCount() << ") disconnect. remove it " << getIdentity());
    unregisterFromManager();
    bool wasConnected = isConnected();
    if (wasConnected || isAccept()) {
        closeSocket();
        if (wasConnected) onDisconnect();
        m_connected.store(false, std::memory_order_release);
        m_isAccept.store(false, std::memory_order_release);
    }
    // Last: the caller, the hook and the rest of this tick may still use the object.
    if (takeFrameRef()) SocketMgr::getInstance().releaseLater(this);
}

void Socket::dropFailedConnect() {
    AutoLock send(m_sendMutex);
    closeSocket();
    if (m_ownedFd >= 0 && !m_fdReleased.exchange(true)) ::close(m_ownedFd);
    m_readBuffer.release();
}

void Socket::closeSocket() {
    giveUnprovenSlot();
    int fd = m_fd.exchange(INVALID_FD, std::memory_order_acq_rel);
    // Shut down now so the peer and any running recv/send see the end; the number is freed at the last
    // release.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int Socket::shutdown() {
    SL_CONNECTION_LIMITED(*this, SL_INFO,
                      "Socket(addr=" << this << ", fd=" << getFd() << ") will be shutdown"
                                     << "," << this);
    // Set before the call: the edge the call raises finds it (a read held for the proof never meets the end).
    m_shutDown.store(true, std::memory_order_seq_cst);
    int fd = getFd();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::shutdown(fd, SHUT_RDWR);
}

// ---- options
// -----------------------------------------------------------------------------------------------

bool Socket::nonBlocking() {
    if (ioFd() < 0) return false;
    int flags = fcntl(ioFd(), F_GETFL, 0);
    return flags >= 0 && fcntl(ioFd(), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Socket::blocking() {
    if (ioFd() < 0) return false;
    int flags = fcntl(ioFd(), F_GETFL, 0);
    return flags >= 0 && fcntl(ioFd(), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool Socket::disableBuffering() {
    if (ioFd() < 0) return false;
    int on = 1;
    return setsockopt(ioFd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

int Socket::reuseAddr(bool on) {
    if (ioFd() < 0) return -1;
    int value = on ? 1 : 0;
    return setsockopt(ioFd(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

// ---- activity and errors
// -----------------------------------------------------------------------------------

void Socket::updateLastTime() {
    m_lastUpdateTime.store(g_GlobalVars.UNIX_TIME, std::memory_order_relaxed);
}

void Socket::checkOverTime(long seconds) {
    uint32_t idle = static_cast<uint32_t>(g_GlobalVars.UNIX_TIME) -
                    static_cast<uint32_t>(m_lastUpdateTime.load(std::memory_order_relaxed));
    if (static_cast<long>(idle) >= seconds) onOverTime();
}

bool Socket::netErrorOccur(int errorCode, const char* reason) {
    std::ostringstream line;
    line << "Set Net Error:Socket(ref=" << getRefCount() << ") errno:" << errorCode
         << ",reason:" << (reason ? reason : "") << getIdentity();
    logFailure(line.str());
    m_isNetErrorOccur.store(true, std::memory_order_release);
    return true;
}

void Socket::logFailure(const std::string& line) {
    if (isAwaitingRegistration() || (m_ordinaryEnd.load(std::memory_order_acquire) != nullptr && !isUnproven()))
        SL_CONNECTION_LIMITED(*this, SL_INFO, line);
    else
        SL_CONNECTION_LIMITED(*this, SL_ERRO, line);
}

void Socket::logPkgInfo(Packet* packet, const char* tag) {
    PrintAndLogApp(
        "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s]  [PKG_SND_RCV].",
        packet->getAid(), packet->getCid(), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
        packet->getOpCode(), GetOpCodeName(packet->getOpCode()), packet->getEncodeType(),
        static_cast<unsigned>(packet->contentSize()), packet->getPacketId(), tag);
}
