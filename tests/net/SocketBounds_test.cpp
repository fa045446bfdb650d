// Bounds of a socket's queued output by link kind: a client link over its bound is flagged and the packet
// dropped; a server link keeps every packet, and past its hard bound is flagged as a network failure.
#include <gtest/gtest.h>

#include <vector>

#include "SocketTestPeer.h"
#include "net/Packet.h"
#include "net/Socket.h"

using peer::Pair;

namespace {

Packet* sized(uint32_t id, size_t body) {
    Packet* p = new Packet(id, 0, 1001, body);
    if (body > 0) {
        std::vector<uint8_t> bytes(body, 7);
        p->Append(bytes.data(), body);
    }
    p->updateMsgSize();
    return p;
}

class SocketBoundsTest : public ::testing::Test {
protected:
    void SetUp() override { saved = Socket::getBounds(); }
    void TearDown() override { Socket::setBounds(saved); }
    SocketBounds saved;
};

TEST_F(SocketBoundsTest, OutputByLinkKind) {
    // Each packet is 33 + 67 = 100 bytes; bounds: client 250, server soft 250 and hard 450.
    Socket::setBounds(SocketBounds{0, 250, 250, 450});
    struct Case {
        bool p2c;
        SOCKET_LINK_KIND kind;
        bool clientBound;
    } cases[] = {
        {true, lkDefault, true}, {false, lkDefault, false}, {true, lkServer, false}, {false, lkClient, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "p2c=" << c.p2c << " kind=" << c.kind);
        Pair p(0, c.p2c);
        p.s->setLinkKind(c.kind);
        EXPECT_EQ(c.clientBound, p.s->isClientLink());
        std::vector<Packet*> pushed;
        for (uint32_t id = 1; id <= 5; ++id) {
            Packet* pkt = sized(id, 67);
            pkt->incRef();  // watched
            pushed.push_back(pkt);
            p.s->pushOutPacket(pkt);
            const bool flagged = p.s->isNetErrorOccur();
            if (c.clientBound) {
                EXPECT_EQ(id >= 3, flagged) << id;  // the third would make 300 > 250: refused
                EXPECT_EQ(id >= 3 ? 1u : 2u, pkt->getRefCounts()) << id;
            } else {
                EXPECT_EQ(id >= 5, flagged) << id;  // 500 > 450; nothing is ever dropped
                EXPECT_EQ(2u, pkt->getRefCounts()) << id;
            }
        }
        EXPECT_EQ(c.clientBound ? 200u : 500u, p.s->getOutputBytes());
        Socket::PacketList queued;
        p.s->copyOutPacketList(queued);
        EXPECT_EQ(c.clientBound ? 2u : 5u, queued.size());
        for (Packet* q : queued) q->decRef();
        for (Packet* pkt : pushed) pkt->decRef();
    }
}

TEST_F(SocketBoundsTest, SentOutputLeavesTheCountAndNoBoundMeansNone) {
    Socket::setBounds(SocketBounds{0, 0, 0, 0});
    Pair p(0, true);
    for (uint32_t id = 1; id <= 50; ++id) p.s->pushOutPacket(sized(id, 500));
    EXPECT_EQ(50u * 533, p.s->getOutputBytes());
    EXPECT_FALSE(p.s->isNetErrorOccur());
    int sent = 0;
    while (sent < 50) {
        sent += p.s->writeCallback();
        peer::readSome(p.peer, 1, 50);
    }
    EXPECT_EQ(0u, p.s->getOutputBytes());
}

}  // namespace
