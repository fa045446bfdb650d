#include "net/PeerProof.h"

#include <arpa/inet.h>

#include <atomic>

#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Hmac.h"
#include "util/Snapshot.h"

namespace peerproof {
namespace {

Snapshot<std::string>& secretSnapshot() {
    // Never destroyed: I/O threads may still read it while the process exits.
    static Snapshot<std::string>* s = new Snapshot<std::string>();
    return *s;
}

std::atomic<int> g_registerTimeout{REGISTER_TIMEOUT_DEFAULT_S};

const char* label(Link link) {
    switch (link) {
        case GATEWAY_TO_KEYSTONE:
            return "cluster peer: gateway registers with keystone";
        case TERRAIN_TO_KEYSTONE:
            return "cluster peer: scene server registers with keystone";
        case KEYSTONE_TO_VAULT:
            return "cluster peer: keystone registers with vault";
        case TERRAIN_TO_VAULT:
            return "cluster peer: scene server registers with vault";
    }
    return "";
}

}  // namespace

void setSecret(const std::string& secret) {
    secretSnapshot().publish(secret);
}

bool hasSecret() {
    return !secretSnapshot().get().empty();
}

void append(Packet* registration, Link link) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return;
    registration->writeString(hmac::sha256Hex(secret, label(link)).c_str());
}

bool accepts(BodyReader& in, Link link) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return true;
    std::string proof;
    if (in.remaining() == 0 || !in.str(proof, PROOF_MAX_BYTES)) return false;
    return hmac::constantTimeEquals(proof, hmac::sha256Hex(secret, label(link)));
}

void setRegisterTimeout(int seconds) {
    g_registerTimeout.store(seconds > 0 ? seconds : REGISTER_TIMEOUT_DEFAULT_S);
}

bool closeWhenOverdue(Socket& connection, time_t createdAt, const char* port) {
    if (time(nullptr) - createdAt < static_cast<time_t>(g_registerTimeout.load())) return false;
    // Until it registers a connection acts on nothing; it must not hold a descriptor for good either.
    SL_LIMITED("internal port: not registered in time", SL_WARN,
               port << ": connection " << connection.getName() << " did not register in time, closed");
    connection.shutdown();
    return true;
}

bool isLoopback(const std::string& dotted) {
    in_addr addr{};
    if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace peerproof
