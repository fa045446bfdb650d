#include "net/PeerProof.h"

#include <gtest/gtest.h>

#include <string>

#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/Hmac.h"

namespace {

// Restores "no secret" after each test: the secret is process-wide.
struct SecretGuard {
    ~SecretGuard() { peerproof::setSecret(""); }
};

// A registration body: the fields a handler reads (4 bytes here), then whatever trails them.
std::string body(const std::string& trailing) {
    return std::string("\x01\x02\x03\x04", 4) + trailing;
}

std::string str(const std::string& s) {
    return std::string(1, static_cast<char>(s.size())) + s;
}

bool accepts(const std::string& b, peerproof::Link link) {
    BodyReader in(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    uint32_t fields = 0;
    EXPECT_TRUE(in.read(fields));
    return peerproof::accepts(in, link);
}

TEST(PeerProof, OnlyTheRightProofOfTheLinkPassesOnceASecretIsSet) {
    SecretGuard guard;
    const std::string secret = "s3cret-of-the-cluster";
    const std::string right = hmac::sha256Hex(secret, "cluster peer: keystone registers with vault");
    std::string flipped = right;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string trailing;
        bool withoutSecret;
        bool withSecret;
    } cases[] = {
        {"absent (an older peer)", "", true, false},
        {"right", str(right), true, true},
        {"one character off", str(flipped), true, false},
        {"another secret", str(hmac::sha256Hex("guess", "cluster peer: keystone registers with vault")), true,
         false},
        {"another link's", str(hmac::sha256Hex(secret, "cluster peer: scene server registers with vault")),
         true, false},
        {"cut short", std::string(1, 64) + right.substr(0, 10), true, false},
        {"upper case", str(std::string(right.size(), 'A')), true, false},
        {"longer than any proof", std::string("\xc8\x01", 2) + std::string(200, 'a'), true, false},
    };
    for (const Case& c : cases) {
        peerproof::setSecret("");
        EXPECT_EQ(accepts(body(c.trailing), peerproof::KEYSTONE_TO_VAULT), c.withoutSecret) << c.name;
        peerproof::setSecret(secret);
        EXPECT_EQ(accepts(body(c.trailing), peerproof::KEYSTONE_TO_VAULT), c.withSecret) << c.name;
    }
}

TEST(PeerProof, AppendWritesWhatAcceptsReadsAndNothingWithoutASecret) {
    SecretGuard guard;
    const peerproof::Link links[] = {peerproof::GATEWAY_TO_KEYSTONE, peerproof::TERRAIN_TO_KEYSTONE,
                                     peerproof::KEYSTONE_TO_VAULT, peerproof::TERRAIN_TO_VAULT};
    for (peerproof::Link link : links) {
        peerproof::setSecret("");
        Packet* plain = new Packet(0, 1001, 16);
        plain->writeUInt(7);
        peerproof::append(plain, link);
        BodyReader none(plain);
        uint32_t v = 0;
        EXPECT_TRUE(none.read(v));
        EXPECT_EQ(none.remaining(), 0u) << "no secret: the body is as an older peer's";
        plain->decRef();

        peerproof::setSecret("k");
        Packet* p = new Packet(0, 1001, 16);
        p->writeUInt(7);
        peerproof::append(p, link);
        for (peerproof::Link other : links) {
            BodyReader in(p);
            EXPECT_TRUE(in.read(v));
            EXPECT_EQ(peerproof::accepts(in, other), other == link) << link << " read as " << other;
        }
        p->decRef();
    }
}

TEST(PeerProof, LoopbackIsTheWholeLoopbackRange) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},  {"127.0.0.2", true}, {"127.255.255.254", true},
                 {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false},
                 {"", false},          {"127.0.0", false},  {"::1", false},
                 {"1.127.0.1", false}};
    for (const auto& c : cases) EXPECT_EQ(peerproof::isLoopback(c.address), c.loopback) << c.address;
}

}  // namespace
