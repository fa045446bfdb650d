/*
 * Tests the peerproof challenge and proof for cluster registrations and their answers. The
 * listener sends a challenge packet, the connector takes it and appends a proof to its
 * registration, and the listener accepts that proof once. The listener then proves its answer, and
 * only that connector's Exchange checks it. Helpers turn packets into byte strings so tests can
 * alter or replay them against copied or fresh Exchange states. The secret is process-wide, so
 * every test that sets it holds a SecretGuard.
 */
#include "net/PeerProof.h"

#include <gtest/gtest.h>

#include <string>

#include "OpCodes.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/Hmac.h"

namespace {

// Restores "no secret" after each test: the secret is process-wide.
struct SecretGuard {
    // Runs even when an ASSERT ends a test early, so a later test never inherits the previous
    // secret.
    ~SecretGuard() { peerproof::setSecret(""); }
};

// Every test loops over these and checks each link against the others, so a proof made for one
// link must fail on the rest.
const peerproof::Link LINKS[] = {peerproof::GATEWAY_TO_KEYSTONE, peerproof::TERRAIN_TO_KEYSTONE,
                                 peerproof::KEYSTONE_TO_VAULT, peerproof::TERRAIN_TO_VAULT};

// One side of a connection: the listener's challenge, as the connector takes it off the wire.
void deliverChallenge(peerproof::Exchange& listener, peerproof::Exchange& connector) {
    // Returns void because gtest's ASSERT_* can only be used in void functions; a null challenge
    // ends the helper before the dereference.
    Packet* c = peerproof::challenge(listener);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getOpCode(), MSG_PEER_CHALLENGE);
    EXPECT_TRUE(peerproof::takeChallenge(c, connector));
    // The connector has taken what it needs from the packet, so the packet can be released here.
    c->decRef();
}

// A registration whose claimed identity is `id` (the fields a handler reads), proven by `connector`.
std::string registration(uint32_t id, peerproof::Link link, peerproof::Exchange& connector) {
    Packet* p = new Packet(0, 1001, 16);
    // The identity comes first, so its four bytes begin the body; the test that swaps identities
    // changes byte 0.
    p->writeUInt(id);
    peerproof::append(p, link, connector);
    // Copying the body lets the packet be released while the bytes stay available for replay and
    // tampering.
    std::string bytes(reinterpret_cast<const char*>(p->datas()), p->dataSize());
    p->decRef();
    return bytes;
}

// What a listener makes of `bytes`: its fields read, then the proof.
bool accepts(const std::string& bytes, peerproof::Link link, peerproof::Exchange& listener) {
    // The reader is left at the trailer, as a handler would leave it after reading its fields;
    // accepts then changes the listener's state.
    BodyReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint32_t id = 0;
    EXPECT_TRUE(in.read(id));
    return peerproof::accepts(in, link, listener);
}

std::string str(const std::string& s) {
    // A one-byte length prefix, so it only holds strings up to 255 bytes; longer sizes would be
    // truncated by the cast.
    return std::string(1, static_cast<char>(s.size())) + s;
}

// A properly proven registration of `fieldBytes` field bytes (then `junk` bytes after the proof): what a
// listener makes of it, reading the fields whole.
bool acceptsSized(peerproof::Link link, size_t fieldBytes, size_t junk) {
    peerproof::Exchange listener, connector;
    deliverChallenge(listener, connector);
    // Capacity of fieldBytes plus 256 leaves room for the trailer and the junk bytes.
    Packet* p = new Packet(0, 1001, fieldBytes + 256);
    for (size_t i = 0; i < fieldBytes; ++i) p->writeByte(static_cast<uint8_t>(i));
    peerproof::append(p, link, connector);
    for (size_t i = 0; i < junk; ++i) p->writeByte(0);
    BodyReader in(p->datas(), p->dataSize());
    // If skip fails because the body is shorter than fieldBytes, the proof is never checked.
    const bool taken = in.skip(fieldBytes) && peerproof::accepts(in, link, listener);
    p->decRef();
    return taken;
}

TEST(PeerProof, ARegistrationPastItsBoundsIsRefusedWhateverItsProof) {
    SecretGuard guard;
    peerproof::setSecret("s3cret-of-the-cluster");
    // Room the test leaves for the trailer, so `fields` is the largest field count that still fits
    // under registrationMaxBytes.
    const size_t trailer = 2 * 10 + peerproof::NONCE_MAX_BYTES + peerproof::PROOF_MAX_BYTES;
    for (peerproof::Link link : LINKS) {
        const size_t fields = peerproof::registrationMaxBytes(link) - trailer;
        EXPECT_TRUE(acceptsSized(link, fields, 0)) << link << ": the largest legal registration";
        EXPECT_FALSE(acceptsSized(link, fields + 1, 0)) << link << ": one field byte more";
        // Six field bytes are well inside the bound; only the junk after the proof pushes the body
        // past it.
        EXPECT_FALSE(acceptsSized(link, 6, trailer)) << link << ": bytes after the proof past the bound";
        // The packet bound is the body bound plus a fixed 33 bytes.
        EXPECT_EQ(peerproof::registrationMaxPacket(link), 33 + peerproof::registrationMaxBytes(link));
    }
}

TEST(PeerProof, ARegistrationProofIsTakenOnceByTheListenerThatAskedForIt) {
    SecretGuard guard;
    peerproof::setSecret("s3cret-of-the-cluster");
    for (peerproof::Link link : LINKS) {
        peerproof::Exchange listener, connector, otherListener, otherConnector;
        // A default Exchange has no challenge yet, so with a secret set it cannot register.
        EXPECT_FALSE(peerproof::readyToRegister(connector))
            << "with a secret the connector waits for a challenge";
        deliverChallenge(listener, connector);
        EXPECT_TRUE(peerproof::readyToRegister(connector));
        const std::string seen = registration(7, link, connector);
        EXPECT_FALSE(peerproof::readyToRegister(connector)) << "a challenge proves one registration";

        // A copy made before the proof was taken, so the forged variants below fail on their
        // content, not because the proof was already used.
        peerproof::Exchange asked = listener;
        EXPECT_TRUE(accepts(seen, link, listener)) << link;
        EXPECT_FALSE(accepts(seen, link, listener)) << link << ": the same proof again on that connection";
        // The same listener's next connection, or another listener sharing the secret, asks with a nonce of
        // its own.
        deliverChallenge(otherListener, otherConnector);
        // A fresh challenge carries a different nonce, so the recorded proof does not match it.
        EXPECT_FALSE(accepts(seen, link, otherListener)) << link << ": replayed on another connection";

        // Bound to what it claims, to its link and to the secret.
        std::string otherId = seen;
        // Byte 0 is the low byte of the little-endian id, so id 7 becomes 8.
        otherId[0] = 8;
        peerproof::Exchange l = asked;
        EXPECT_FALSE(accepts(otherId, link, l)) << link << ": another identity under the seen proof";
        for (peerproof::Link other : LINKS) {
            if (other == link) continue;
            l = asked;
            EXPECT_FALSE(accepts(seen, other, l)) << link << " read as " << other;
        }
        l = asked;
        // The secret is restored right after, so the next link starts from the same secret.
        peerproof::setSecret("guess");
        EXPECT_FALSE(accepts(seen, link, l)) << link << ": another secret";
        peerproof::setSecret("s3cret-of-the-cluster");
    }
}

TEST(PeerProof, MalformedOrOlderTrailersAreRefusedWithASecretAndIgnoredWithout) {
    SecretGuard guard;
    const std::string secret = "s3cret-of-the-cluster";
    const std::string fields("\x07\x00\x00\x00", 4);
    // An HMAC over a fixed phrase, so it carries no nonce from any challenge.
    const std::string fixed = hmac::sha256Hex(secret, "cluster peer: keystone registers with vault");
    // Each trailing form is accepted with no secret and refused once a secret and challenge are in
    // place; "cut short" declares 64 bytes but supplies 10.
    const struct {
        const char* name;
        std::string trailing;
    } cases[] = {
        {"absent (a peer without the secret)", ""},
        {"the fixed proof of an older build", str(fixed)},
        {"a nonce without a proof", str("abcd")},
        {"an empty nonce", str("") + str(fixed)},
        {"a proof cut short", str("abcd") + std::string(1, 64) + fixed.substr(0, 10)},
        {"a nonce longer than any", std::string("\xc8\x01", 2) + std::string(200, 'a') + str(fixed)},
    };
    for (const auto& c : cases) {
        peerproof::Exchange listener, connector;
        peerproof::setSecret("");
        EXPECT_EQ(peerproof::challenge(listener), nullptr) << "no secret: no challenge";
        EXPECT_TRUE(accepts(fields + c.trailing, peerproof::KEYSTONE_TO_VAULT, listener)) << c.name;
        peerproof::setSecret(secret);
        // The same listener, now with a challenge issued, must refuse each trailer.
        deliverChallenge(listener, connector);
        EXPECT_FALSE(accepts(fields + c.trailing, peerproof::KEYSTONE_TO_VAULT, listener)) << c.name;
    }
    // Without a secret the connector registers at once, its body as an older peer's.
    peerproof::setSecret("");
    peerproof::Exchange connector;
    EXPECT_TRUE(peerproof::readyToRegister(connector));
    // With no secret, append adds nothing: the body is just the four id bytes.
    EXPECT_EQ(registration(7, peerproof::GATEWAY_TO_KEYSTONE, connector), fields);
}

// What a connector makes of an answer: its fields read, then the listener's proof.
bool answerProven(const std::string& bytes, peerproof::Link link, const peerproof::Exchange& connector) {
    BodyReader in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t result = 0;
    // The one-byte result comes first, and the proof follows it.
    EXPECT_TRUE(in.read(result));
    return peerproof::answerProven(in, link, connector);
}

std::string answer(uint8_t result, peerproof::Link link, const peerproof::Exchange& listener) {
    Packet* p = new Packet(0, 4002, 8);
    p->writeByte(result);
    peerproof::appendAnswer(p, link, listener);
    std::string bytes(reinterpret_cast<const char*>(p->datas()), p->dataSize());
    p->decRef();
    return bytes;
}

TEST(PeerProof, OnlyTheListenerThatCheckedTheRegistrationCanAnswerIt) {
    SecretGuard guard;
    peerproof::setSecret("s3cret-of-the-cluster");
    for (peerproof::Link link : LINKS) {
        peerproof::Exchange listener, connector;
        deliverChallenge(listener, connector);
        // The listener must accept the registration first, or it has nothing to prove its answer
        // against.
        ASSERT_TRUE(accepts(registration(7, link, connector), link, listener));
        const std::string ok = answer(0, link, listener);
        EXPECT_TRUE(answerProven(ok, link, connector)) << link;

        // An answer recorded on another connection (a listener that only replays what it saw) proves nothing.
        peerproof::Exchange listener2, connector2;
        deliverChallenge(listener2, connector2);
        ASSERT_TRUE(accepts(registration(7, link, connector2), link, listener2));
        // The answer is bound to the first connection's challenge, so replaying it on another
        // fails.
        EXPECT_FALSE(answerProven(ok, link, connector2)) << link << ": a recorded answer";
        std::string changed = answer(0, link, listener2);
        // Changing the result byte breaks the proof that covers it.
        changed[0] = 2;
        EXPECT_FALSE(answerProven(changed, link, connector2)) << link << ": another result under the proof";
        EXPECT_FALSE(answerProven(std::string(1, 0), link, connector2)) << link << ": no proof";
        for (peerproof::Link other : LINKS)
            if (other != link)
                EXPECT_FALSE(answerProven(answer(0, other, listener2), link, connector2)) << other;
        // A connector that never registered with a proof takes no answer as proven.
        EXPECT_FALSE(answerProven(answer(0, link, listener2), link, peerproof::Exchange())) << link;
    }
    peerproof::setSecret("");
    // With no secret, a bare result byte with no trailer counts as proven.
    EXPECT_TRUE(answerProven(std::string(1, 0), peerproof::GATEWAY_TO_KEYSTONE, peerproof::Exchange()));
}

TEST(PeerProof, LoopbackIsTheWholeLoopbackRange) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},  {"127.0.0.2", true}, {"127.255.255.254", true},
                 {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false},
                 {"", false},          {"127.0.0", false},  {"::1", false},
                 {"1.127.0.1", false}};
    // Every dotted quad starting with 127 counts as loopback; IPv6 "::1", empty strings and
    // three-part addresses do not.
    for (const auto& c : cases) EXPECT_EQ(peerproof::isLoopback(c.address), c.loopback) << c.address;
}

}  // namespace
