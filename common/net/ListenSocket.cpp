// ListenSocket: binds and listens at construction, accepts in readCallback; see net/ListenSocket.h.
#include "net/ListenSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DebugMacros.h"
#include "OpCodes.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

ListenSocket::ListenSocket(unsigned short port, const std::string& address)
    : Socket(INVALID_FD, 0), m_registered(false) {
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
            printf("Listen address %s does not resolve, port %u not opened\n", address.c_str(), port);
            SL_ERRO("Listen address " << address << " does not resolve, port " << port << " not opened"
                                      << getIdentity());
            return;
        }
        m_addr.sin_addr = ip;
    }
    int ret = getFd() >= 0 ? ::bind(ioFd(), reinterpret_cast<const sockaddr*>(&m_addr), sizeof(m_addr)) : -1;
    IF_NOT(ret == 0) {
        int err = errno;
        printf("Bind unsuccessful on port %u iErr:%d\n", port, err);
        SL_ERRO("Bind unsuccessful on port " << port << " iErr:" << err);
        return;
    }
    if (::listen(ioFd(), LISTEN_BACKLOG) != 0) {
        printf("Unable to listen on port%u", port);
        SL_ERRO("Unable to listen on port" << port);
        return;
    }
    m_isAccept.store(true, std::memory_order_release);
    setFrameRef();
    // Registered by the main loop once the whole object is built.
    SocketMgr::getInstance().registerLater(this);
}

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
    delete this;
}

Socket* ListenSocket::createSocket(int fd) {
    Socket* s = new Socket(fd, 0);
    s->setCreatorPort(static_cast<int>(m_portCreator));
    return s;
}

bool ListenSocket::checkSocket(int, const sockaddr_in*) {
    return true;
}

void ListenSocket::refusePeer(int fd, const sockaddr_in& addr) {
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip));
    SL_LIMITED("address not allowed", SL_WARN,
               "fd=" << fd << ", ip=" << ip << " is not allow! close this fd!");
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

int ListenSocket::readCallback(unsigned int) {
    AutoLock lock(m_acceptMutex);
    const int listenFd = ioFd();
    int accepted = 0;
    socklen_t len = sizeof(m_tempAddress);
    int err = 0;
    for (;;) {
        len = sizeof(m_tempAddress);
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&m_tempAddress), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            err = errno;
            if (err == EINTR) continue;
            break;
        }
        if (!checkSocket(fd, &m_tempAddress)) {
            refusePeer(fd, m_tempAddress);
            continue;
        }
        Socket* s = createSocket(fd);
        SL_CLIENT_LIMITED(s->isClientLink(), SL_INFO,
                          "ListenSocket createSocket fd=" << fd << ",pSocket=" << s);
        const bool trace = g_GlobalVars.bTraceSocketRef && log_service::instance()->permit(INFO);
        if (trace) {
            SL_INFO("ListenSocket::readCallback +++,refcount:" << s->getRefCount() << ",pSocket=" << s
                                                               << ",name=" << s->getName() << ",socketid:"
                                                               << s->getId() << ",fd=" << s->getFd());
        }
        // An accepted connection is live from the start: its creation reference is the frame's.
        s->setFrameRef();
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
    if (err == EAGAIN || err == EWOULDBLOCK) return accepted;
    SL_ERRO("Accept error: " << err << ", reason:" << errorText(err));
    return 0;
}
