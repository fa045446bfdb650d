// Test side of a connection: its own encoders of the 33-byte and 7-byte headers (written from the wire
// layout, not with the server's classes), the client scrambler, a socketpair fixture and collecting socket
// classes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/Packet.h"
#include "net/Socket.h"

namespace peer {

typedef std::vector<uint8_t> Bytes;

inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Server-link packet: u32 size | u16 opcode | u16 Lua opcode | u8 encode | 24 cookie bytes (packet id at 17).
inline Bytes serverPacket(uint16_t opcode, uint16_t lua, uint32_t packId, const Bytes& body) {
    Bytes b(33 + body.size(), 0);
    put32(b, 0, static_cast<uint32_t>(b.size()));
    put16(b, 4, opcode);
    put16(b, 6, lua);
    put32(b, 17, packId);
    std::copy(body.begin(), body.end(), b.begin() + 33);
    return b;
}

// Client-to-server packet: u32 size (7 + body + 4) | u16 code | u8 encode | body | u32 sequence.
inline Bytes clientPacket(uint16_t code, uint8_t encode, const Bytes& body, uint32_t seq) {
    Bytes b(7 + body.size() + 4, 0);
    put32(b, 0, static_cast<uint32_t>(b.size()));
    put16(b, 4, code);
    b[6] = encode;
    std::copy(body.begin(), body.end(), b.begin() + 7);
    put32(b, 7 + body.size(), seq);
    return b;
}

// The client's scrambler: byte i of the stream XOR key[(i) & 15], the position counted from the connect.
inline void scramble(Bytes& b, uint32_t& streamPos) {
    for (uint8_t& c : b) {
        c ^= encypt_key[streamPos & 15u];
        ++streamPos;
    }
}

inline Bytes bodyOf(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

inline void writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
inline void writeAll(int fd, const Bytes& b) {
    writeAll(fd, b.data(), b.size());
}

// Reads what is available within `ms` (stops at EOF or after `want` bytes).
inline Bytes readSome(int fd, size_t want, int ms = 2000) {
    Bytes out;
    while (out.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        uint8_t buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

inline bool peerClosed(int fd, int ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

inline int openFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

// A socket that keeps every packet it frames.
template <class BASE = Socket>
class Collecting : public BASE {
public:
    Collecting(int fd, unsigned size, bool client) : BASE(fd, size), m_client(client) {}
    ~Collecting() override {
        for (Packet* p : got) p->decRef();
    }
    bool isUseSmallHeader() const override { return m_client; }
    bool isP2CSocket() const override { return m_client; }
    int onRead(Packet* p) override {
        got.push_back(p);
        return 1;
    }
    bool afterSendPacket(Packet* p) override {
        sentIds.push_back(p->getPacketId());
        if (pushOnSend) {
            Packet* q = pushOnSend;
            pushOnSend = nullptr;
            this->pushOutPacket(q);
        }
        return stopAfterSend;
    }
    // Bytes of the front packet's storage already sent.
    uint32_t writeOffset() const { return this->m_writeOffset; }

    std::vector<Packet*> got;
    std::vector<uint32_t> sentIds;
    bool stopAfterSend = false;
    // Pushed on this socket by the next afterSendPacket call.
    Packet* pushOnSend = nullptr;

private:
    bool m_client;
};
typedef Collecting<Socket> CollectingSocket;

// A socketpair whose first end belongs to a CollectingSocket (made non-blocking, as the frame leaves it).
struct Pair {
    CollectingSocket* s = nullptr;
    int peer = -1;

    explicit Pair(unsigned bufSize = 0, bool client = false) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        s = new CollectingSocket(fds[0], bufSize, client);
        s->nonBlocking();
        peer = fds[1];
    }
    ~Pair() {
        if (s) s->releaseRef();
        if (peer >= 0) ::close(peer);
    }
    Bytes packetBytes(size_t i) const {
        Packet* p = s->got.at(i);
        return Bytes(p->contents(), p->contents() + p->contentSize());
    }
};

}  // namespace peer

#include <cstdio>
#include <cstdlib>

#include "util/ConfigFile.h"

namespace peer {

// Registration needs the process-wide socket manager, which reads its thread counts from the main
// configuration when it is first created. No network thread is started: the tests drive the callbacks
// themselves.
inline void useNetConfig() {
    static bool done = false;
    if (done) return;
    done = true;
    char path[] = "/tmp/netsock_cfgXXXXXX";
    int fd = mkstemp(path);
    const char text[] = "InternalNetThreadNum = 2\nClientNetThreadNum = 1\n";
    if (fd >= 0) {
        (void)!::write(fd, text, sizeof(text) - 1);
        ::close(fd);
        ConfigFile::getInstance().SetSource(path, nullptr);
        ::unlink(path);
    }
}

inline bool waitReadable(int fd, int ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace peer
