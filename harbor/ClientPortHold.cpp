#include "ClientPortHold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace {

// The claim: a name in the abstract Unix namespace, which only one socket binds at a time and which the
// kernel frees when the process ends, however it ends.
int claimPort(unsigned short port, int& err) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "cluster-harbor-client-port-%u",
                           static_cast<unsigned>(port));
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ClientPortHold::~ClientPortHold() {
    release();
    if (m_claimFd >= 0) ::close(m_claimFd);
}

int ClientPortHold::hold(unsigned short port) {
    release();
    if (m_claimFd >= 0) ::close(m_claimFd);
    m_claimFd = -1;
    m_claimError = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    int err = 0;
    m_claimFd = claimPort(port, err);
    if (m_claimFd < 0) {
        // Only a name another process holds is another gateway on the port. A claim that could not be made at
        // all (no Unix sockets allowed here, no descriptor left) says nothing of the port: the start goes on
        // with the bind alone, which still finds a gateway that listens.
        if (err == EADDRINUSE) {
            ::close(fd);
            return err;
        }
        m_claimError = err;
    }
    m_fd = fd;
    return 0;
}

void ClientPortHold::release() {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
}
