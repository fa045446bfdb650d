// A TCP port on 127.0.0.1 for a program that a test or benchmark starts later. It lies outside the kernel's
// range for the local ports of outgoing connections (/proc/sys/net/ipv4/ip_local_port_range): a port from
// that range (bind to port 0) can be handed to any connection on the host before the program binds it. Any
// thread may call it; 0 when no port is free. Each port is given once among the processes that pick ports
// alike (tools/clusterwire/proc.py too): parallel test jobs must not start two programs on one port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

namespace testsupport {

const unsigned LOWEST_FREE_PORT = 10000;

inline bool portBindable(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Holds `port` for this process's life against the other processes that pick ports alike: an abstract socket
// named after it, which only one process can bind. False when another one holds it.
inline bool holdPort(unsigned port) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "clusterwire-port-%u", port);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open until the process ends
}

inline unsigned short freePort() {
    unsigned low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned a = 0, b = 0;
        if (fscanf(f, "%u %u", &a, &b) == 2 && a <= b) low = a, high = b;
        fclose(f);
    }
    static std::mutex lock;
    static std::set<unsigned> given;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> hold(lock);
    const unsigned span = 65536 - LOWEST_FREE_PORT;
    const unsigned start = rng() % span;
    for (unsigned i = 0; i < span; ++i) {
        const unsigned port = LOWEST_FREE_PORT + (start + i) % span;
        if ((port >= low && port <= high) || given.count(port) ||
            !portBindable(static_cast<unsigned short>(port)) || !holdPort(port))
            continue;
        given.insert(port);
        return static_cast<unsigned short>(port);
    }
    return 0;
}

}  // namespace testsupport
