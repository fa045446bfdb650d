// Bounds of a socket's queued output by link kind: a client link over its bound is flagged and the packet
// dropped; a server link keeps every packet, and past its hard bound is flagged as a network failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "NetThreadsEnv.h"
#include "SocketTestPeer.h"
#include "util/LogService.h"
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

TEST_F(SocketBoundsTest, OneReadTakesItsBudgetAndAsksToBeReadAgain) {
    // A peer that never stops sending: one read call returns after its budget, marked to be queued again.
    const size_t budget = 16 * 1024;
    Socket::setReadBudget(budget);
    Pair p;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const peer::Bytes packet = peer::serverPacket(2, 0, 1, peer::bodyOf(1000, 1));
        while (!stop) peer::writeAll(p.peer, packet);
    });
    while (!peer::waitReadable(p.s->getFd())) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int framed = p.s->readCallback(0);
    EXPECT_TRUE(p.s->takeReadMore());
    EXPECT_FALSE(p.s->takeReadMore());
    EXPECT_FALSE(p.s->isNetErrorOccur());
    EXPECT_GE(static_cast<size_t>(framed) * 1033, budget - 1033);
    EXPECT_LE(static_cast<size_t>(framed) * 1033, budget + 256 * 1024);  // at most one more recv
    Socket::setReadBudget(0);
    stop = true;
    shutdown(p.peer, SHUT_RDWR);
    writer.join();
}

TEST_F(SocketBoundsTest, InputStopsAtItsBoundAndResumesWhenHandled) {
    // The server side does not handle for a while: its input map holds about the bound, not everything the
    // client sent; once handled, reading resumes and every packet arrives, in order.
    log_service::instance()->set_level(CRIT);
    const uint64_t bound = 64 * 1024;
    Socket::setBounds(SocketBounds{bound, 0, 0, 0});
    const uint32_t kPackets = 20000;
    netenv::TwoPeers peers(20, 64 * 1024);
    ASSERT_TRUE(peers.listening);
    uint32_t next = 1;
    Socket* serverSide = nullptr;
    peers.server.handle.onPacket = [&](Socket* s, Packet* p) {
        serverSide = s;
        EXPECT_EQ(next, p->getPacketId());
        ++next;
    };
    ThreadSocket* link = peers.connect();
    ASSERT_NE(nullptr, link);
    for (uint32_t id = 1; id <= kPackets; ++id)
        peers.client.handle.pushOutputPacket(link, netenv::makePacket(id, &id, sizeof id));
    peers.net.wake();
    // Only the client side is served meanwhile.
    for (int i = 0; i < 100; ++i) peers.net.pump({&peers.client.handle});
    size_t waiting = 0;
    for (int fd = 0; fd <= SocketMgr::SOCKET_MAX_FD(); ++fd) {
        Socket* s = SocketMgr::getInstance().getSocketByFd(fd);
        if (s == nullptr) continue;
        if (s->getSocketType() == stServerAccepted && s->isConnected())
            waiting = peers.server.mgr.getInputMessageSize(s);
        s->releaseRef();
    }
    const size_t perPacket = 37 + INPUT_PACKET_OVERHEAD;
    EXPECT_GT(waiting, 0u);
    EXPECT_LT(waiting, kPackets / 2);  // the bound plus what one drain of the small kernel buffer framed
    EXPECT_LT(waiting * perPacket, bound + 512 * 1024);
    EXPECT_TRUE(peers.pumpUntil([&] { return next == kPackets + 1; }, 30000));
    EXPECT_EQ(0u, serverSide ? serverSide->getInputBytes() : 1u);
    link->disconnect();
}

}  // namespace
