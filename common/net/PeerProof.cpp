/*
 * Proves that cluster peers share a secret, using HMAC-SHA256 challenge and response on internal
 * links. The listener sends a random hex challenge, and the connector stores it in its Exchange.
 * The connector then appends its own nonce and a proof over both nonces and the registration
 * fields, and the listener checks these with accepts. The listener's answer carries a proof under
 * a separate label, which the connector checks with answerProven. With no secret set, proofs are
 * skipped and accepted, and admitsPeerAddress limits peers to loopback unless explicitly opened.
 */
#include "net/PeerProof.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <atomic>
#include <utility>

#include "OpCodes.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/GlobalVars.h"
#include "util/Hmac.h"
#include "util/Snapshot.h"

namespace peerproof {
namespace {

Snapshot<std::string>& secretSnapshot() {
    // Never destroyed: I/O threads may still read it while the process exits.
    static Snapshot<std::string>* s = new Snapshot<std::string>();
    return *s;
}

// Seconds an unregistered connection may live; setRegisterTimeout turns a non-positive value into
// the default.
std::atomic<int> g_registerTimeout{REGISTER_TIMEOUT_DEFAULT_S};
std::atomic<bool> g_openWithoutSecret{false};

// The label is the first part of the hashed data, so a proof made for one link kind fails on any
// other.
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

// The listener's side has labels of its own: an answer is never a registration's proof, nor the reverse.
const char* answerLabel(Link link) {
    switch (link) {
        case GATEWAY_TO_KEYSTONE:
            return "cluster listener: keystone answers a gateway";
        case TERRAIN_TO_KEYSTONE:
            return "cluster listener: keystone answers a scene server";
        case KEYSTONE_TO_VAULT:
            return "cluster listener: vault answers keystone";
        case TERRAIN_TO_VAULT:
            return "cluster listener: vault answers a scene server";
    }
    return "";
}

const size_t NONCE_BYTES = 16;

// A Str's varint length takes at most this many bytes.
const size_t STR_LENGTH_MAX_BYTES = 10;
// The nonce and the proof after a registration's fields, at their longest.
const size_t TRAILER_MAX_BYTES = 2 * STR_LENGTH_MAX_BYTES + NONCE_MAX_BYTES + PROOF_MAX_BYTES;

// The fields of each registration at their longest (docs/protocol.md: the registration bodies).
size_t fieldsMaxBytes(Link link) {
    // For example, a keystone-to-vault registration allows 2 + 4 = 6 field bytes, and accepts
    // refuses anything longer before hashing.
    switch (link) {
        case GATEWAY_TO_KEYSTONE:
            // U16 type, U32 area id, Str external address, U32 external port, trailing U64 start identity.
            return 2 + 4 + STR_LENGTH_MAX_BYTES + GATEWAY_ADDRESS_MAX_BYTES + 4 + 8;
        case TERRAIN_TO_KEYSTONE:
            // Bool first, U16 id, U32 count, count x (U64 segment, I32 maximum).
            return 1 + 2 + 4 + static_cast<size_t>(SCENE_REGISTRATION_MAX_SEGMENTS) * 12;
        case KEYSTONE_TO_VAULT:
        case TERRAIN_TO_VAULT:
            // U16 index, U32 sid.
            return 2 + 4;
    }
    return 0;
}

// Fills 16 bytes from getrandom, looping past short or failed calls, and spells each byte as two
// hex digits, so a nonce is 32 lowercase characters.
std::string freshNonce() {
    unsigned char raw[NONCE_BYTES];
    size_t got = 0;
    while (got < sizeof(raw)) {
        const ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The proof over both nonces and the fields before them; the newlines keep one part from running into the
// next (a nonce has no newline; the fields come last, whole).
std::string proofOf(const std::string& secret, const char* what, const std::string& challenge,
                    const std::string& connectorNonce, const uint8_t* fields, size_t n) {
    std::string data = what;
    data += '\n';
    data += challenge;
    data += '\n';
    data += connectorNonce;
    data += '\n';
    data.append(reinterpret_cast<const char*>(fields), n);
    return hmac::sha256Hex(secret, data);
}

}  // namespace

size_t registrationMaxBytes(Link link) {
    return fieldsMaxBytes(link) + TRAILER_MAX_BYTES;
}

uint32_t registrationMaxPacket(Link link) {
    return static_cast<uint32_t>(HEADER_SIZE + registrationMaxBytes(link));
}

void setSecret(const std::string& secret) {
    secretSnapshot().publish(secret);
}

bool hasSecret() {
    return !secretSnapshot().get().empty();
}

// Stores a fresh nonce as the expected challenge and returns a packet carrying it, or null when no
// secret is set, so nothing is sent.
Packet* challenge(Exchange& ex) {
    if (!hasSecret()) return nullptr;
    ex.challenge = freshNonce();
    Packet* p = new Packet(0, MSG_PEER_CHALLENGE, NONCE_BYTES * 2 + 1);
    p->writeString(ex.challenge.c_str());
    return p;
}

// The first challenge is built at construction and held until taken; the destructor drops it if it
// was never taken.
ListenerExchange::ListenerExchange() : m_first(challenge(m_exchange)) {}

ListenerExchange::~ListenerExchange() {
    if (m_first != nullptr) m_first->decRef();
}

// Hands the packet and its reference to the caller and leaves null, so the destructor does not
// drop it a second time.
Packet* ListenerExchange::takeFirstChallenge() {
    return std::exchange(m_first, nullptr);
}

// Keeps the listener's nonce as the challenge for the next registration; an empty or unreadable
// nonce is refused.
bool takeChallenge(Packet* packet, Exchange& ex) {
    BodyReader in(packet);
    std::string nonce;
    if (!in.str(nonce, NONCE_MAX_BYTES) || nonce.empty()) return false;
    ex.challenge = nonce;
    return true;
}

bool readyToRegister(const Exchange& ex) {
    return !hasSecret() || !ex.challenge.empty();
}

// Without a secret the connector registers at connect; with one it must wait for a challenge, and
// the wish to register stays set.
bool registerAtConnect(Exchange& ex) {
    if (hasSecret()) return false;
    ex.registerWanted = false;
    return true;
}

namespace {

// Fires at most once per wish, needing both a wanted registration and, under a secret, a
// challenge; firing clears the wish.
bool registerNow(Exchange& ex) {
    if (!ex.registerWanted || !readyToRegister(ex)) return false;
    ex.registerWanted = false;
    return true;
}

}  // namespace

bool challenged(Packet* packet, Exchange& ex) {
    if (!takeChallenge(packet, ex)) {
        SL_LIMITED("peer challenge malformed", SL_ERRO, "peer challenge without a nonce, ignored");
        return false;
    }
    return registerNow(ex);
}

bool registerAgain(Exchange& ex) {
    ex.registerWanted = true;
    return registerNow(ex);
}

// Moving the challenge into boundChallenge lets each challenge serve one registration; the proof
// covers only the fields written before the nonce and proof.
void append(Packet* registration, Link link, Exchange& ex) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return;
    ex.boundChallenge = ex.challenge;
    ex.challenge.clear();
    ex.connectorNonce = freshNonce();
    const std::string proof = proofOf(secret, label(link), ex.boundChallenge, ex.connectorNonce,
                                      registration->datas(), registration->dataSize());
    registration->writeString(ex.connectorNonce.c_str());
    registration->writeString(proof.c_str());
}

// True when there is no secret; otherwise the fields read so far must be in bounds and be followed
// by a nonce and a proof matching this link's label.
bool accepts(BodyReader& in, Link link, Exchange& ex) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return true;
    // Taken once: a second registration on the connection needs a challenge of its own.
    ex.boundChallenge = ex.challenge;
    ex.challenge.clear();
    ex.connectorNonce.clear();
    const uint8_t* fields = in.start();
    const size_t n = in.consumed();
    // Bounded before anything is hashed: the proof costs an unproven peer's bytes, not its wishes.
    if (n > fieldsMaxBytes(link) || in.remaining() > TRAILER_MAX_BYTES) return false;
    std::string nonce, proof;
    // Fails with no challenge outstanding, or with a missing or empty nonce.
    if (ex.boundChallenge.empty() || in.remaining() == 0 || !in.str(nonce, NONCE_MAX_BYTES) ||
        nonce.empty() || !in.str(proof, PROOF_MAX_BYTES))
        return false;
    if (!hmac::constantTimeEquals(proof, proofOf(secret, label(link), ex.boundChallenge, nonce, fields, n)))
        return false;
    ex.connectorNonce = nonce;
    return true;
}

void provenBy(Socket& connection) {
    if (hasSecret()) connection.markProven();
}

// The answer's proof binds both nonces and the answer fields written before it, under the answer
// label.
void appendAnswer(Packet* answer, Link link, const Exchange& ex) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return;
    answer->writeString(proofOf(secret, answerLabel(link), ex.boundChallenge, ex.connectorNonce,
                                answer->datas(), answer->dataSize())
                            .c_str());
}

bool answerProven(BodyReader& in, Link link, const Exchange& ex) {
    const std::string& secret = secretSnapshot().get();
    if (secret.empty()) return true;
    const uint8_t* fields = in.start();
    const size_t n = in.consumed();
    std::string proof;
    // Fails when no connector nonce was stored, when the reader has already failed, or when no
    // proof follows the fields.
    if (ex.connectorNonce.empty() || !in.ok() || in.remaining() == 0 || !in.str(proof, PROOF_MAX_BYTES))
        return false;
    return hmac::constantTimeEquals(
        proof, proofOf(secret, answerLabel(link), ex.boundChallenge, ex.connectorNonce, fields, n));
}

// Returns true when it has closed the link for a missing or wrong proof; false means the answer is
// proven.
bool answerRefused(Socket& link, BodyReader& in, Link l, const Exchange& ex, const char* what) {
    if (answerProven(in, l, ex)) return false;
    SL_LIMITED("peer answer without proof", SL_ERRO,
               what << " on " << link.getName() << " without a valid proof of ClusterSecret, link closed");
    link.shutdown();
    return true;
}

bool keepsIdentity(const Socket& live, time_t quietSeconds) {
    if (!hasSecret()) return true;
    // Under a secret, the identity is kept only while the last update is under quietSeconds old;
    // UNIX_TIME is read through 32 bits.
    return static_cast<time_t>(static_cast<uint32_t>(g_GlobalVars.UNIX_TIME)) - live.getLastUpdateTime() <
           quietSeconds;
}

void setRegisterTimeout(int seconds) {
    g_registerTimeout.store(seconds > 0 ? seconds : REGISTER_TIMEOUT_DEFAULT_S);
}

// Returns true after closing a connection older than the register timeout; false means it still
// has time.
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

void setOpenWithoutSecret(bool open) {
    g_openWithoutSecret.store(open);
}

bool openWithoutSecret() {
    return g_openWithoutSecret.load();
}

bool admitsPeerAddress(const std::string& dotted, const char* port) {
    // A secret, the explicit opening or a loopback peer each admit; any other peer is refused with
    // a rate-limited log line.
    if (hasSecret() || openWithoutSecret() || isLoopback(dotted)) return true;
    SL_LIMITED("peer refused: no secret", SL_ERRO,
               port << ": peer " << dotted
                    << " refused: ClusterSecret is not set, so peers are taken from loopback addresses only "
                       "(set ClusterSecret, or OpenWithoutSecret = 1 on a private network)");
    return false;
}

}  // namespace peerproof
