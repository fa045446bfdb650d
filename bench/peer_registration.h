// The peer registrations the benchmarks make, in one place: they play keystone to the gateway they start (its
// registration, answered) and keystone to the vault they start (the registration sent, its answer checked).
// Written from the wire layouts, not from the programs' code. The programs run without ClusterSecret, on
// 127.0.0.1, so no proof of the secret is shown; when registration asks more of a peer, this file changes.
// Every read is bounded; a failure is answered with its reason.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace benchpeer {

const size_t LINK_HDR = 33;
const uint16_t GATEWAY_REGISTER = 4020, GATEWAY_REGISTER_ANSWER = 2001;
const uint16_t KEYSTONE_REGISTER_AT_VAULT = 1001, VAULT_REGISTER_ANSWER = 4002;

// One packet with the 33-byte link header: size, opcode, Lua opcode, encode, uid, packet id, proxy type,
// saved uid, then the body.
inline std::string linkPacket(uint16_t opcode, uint16_t lua, uint64_t uid, uint32_t packetId,
                              const std::string& body) {
    std::string p(LINK_HDR, '\0');
    const uint32_t size = static_cast<uint32_t>(LINK_HDR + body.size());
    memcpy(&p[0], &size, 4);
    memcpy(&p[4], &opcode, 2);
    memcpy(&p[6], &lua, 2);
    memcpy(&p[9], &uid, 8);
    memcpy(&p[17], &packetId, 4);
    return p + body;
}

inline uint16_t opcodeOf(const std::string& packet) {
    uint16_t op = 0;
    if (packet.size() >= 6) memcpy(&op, &packet[4], 2);
    return op;
}

// Reads exactly n bytes, or fails when the link ends or `deadline` passes.
inline bool readBytes(int fd, char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd pf{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) {
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One whole link packet (header and body); empty when the link ended, sent nonsense or was silent too long.
inline std::string readLinkPacket(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string p(LINK_HDR, '\0');
    if (!readBytes(fd, &p[0], LINK_HDR, deadline)) return "";
    uint32_t size = 0;
    memcpy(&size, &p[0], 4);
    if (size < LINK_HDR || size > (1u << 24)) return "";
    p.resize(size);
    return size == LINK_HDR || readBytes(fd, &p[LINK_HDR], size - LINK_HDR, deadline) ? p : "";
}

inline bool sendBytes(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    return true;
}

// Keystone's side of a gateway's registration on a freshly accepted link: waits for its request and answers
// it, naming the gateway's area id and client port. Empty on success, else why it failed.
inline std::string answerGatewayRegistration(int fd, uint32_t aid, uint32_t clientPort, int timeoutMs = 20000) {
    for (int i = 0; i < 16; ++i) {
        const std::string p = readLinkPacket(fd, timeoutMs);
        if (p.empty()) return "the gateway sent no registration";
        if (opcodeOf(p) != GATEWAY_REGISTER) continue;
        std::string body;
        const int32_t fields[3] = {static_cast<int32_t>(aid), 0, static_cast<int32_t>(clientPort)};
        body.append(reinterpret_cast<const char*>(fields), sizeof(fields));
        return sendBytes(fd, linkPacket(GATEWAY_REGISTER_ANSWER, 0, 0, 0, body)) ? ""
                                                                                 : "the registration answer was not sent";
    }
    return "the gateway sent 16 packets and no registration";
}

// Keystone's registration with vault on a fresh link (first time: no sid). Empty when vault took it, else why
// not.
inline std::string registerAtVault(int fd, int timeoutMs = 30000) {
    const std::string body("\0\0\0\0\0\0", 6);  // U16 0, U32 sid 0
    if (!sendBytes(fd, linkPacket(KEYSTONE_REGISTER_AT_VAULT, 0, 0, 1, body))) return "the registration was not sent";
    const std::string p = readLinkPacket(fd, timeoutMs);
    if (p.empty()) return "vault did not answer the registration";
    if (opcodeOf(p) != VAULT_REGISTER_ANSWER || p.size() < LINK_HDR + 5)
        return "vault answered the registration with opcode " + std::to_string(opcodeOf(p));
    if (p[LINK_HDR] != 0) return "vault refused the registration, result " + std::to_string(p[LINK_HDR]);
    return "";
}

}  // namespace benchpeer
