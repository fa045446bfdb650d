// Moving a lost link's unsent output to its successor: order, the restart of a cut packet, references, the
// probe's send time stamp, and a move while the old link's I/O thread is sending.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "OpCodes.h"
#include "SocketTestPeer.h"
#include "net/Packet.h"
#include "net/Socket.h"

using peer::Bytes;
using peer::Pair;

namespace {

Packet* numbered(uint32_t id, const Bytes& body, uint16_t opcode = 0) {
    Packet* p = new Packet(id, opcode, opcode ? 0 : 1001, body.size());
    if (!body.empty()) p->Append(body.data(), body.size());
    p->updateMsgSize();
    return p;
}

// Complete server-link packets of a byte stream (a cut packet at the end is left out): id -> body size.
std::vector<std::pair<uint32_t, size_t>> framed(const Bytes& stream) {
    std::vector<std::pair<uint32_t, size_t>> out;
    size_t at = 0;
    while (stream.size() - at >= 33) {
        uint32_t size = peer::get32(stream.data() + at);
        if (size < 33 || stream.size() - at < size) break;
        out.emplace_back(peer::get32(stream.data() + at + 17), size - 33);
        at += size;
    }
    return out;
}

void shrinkBuffers(const Pair& p) {
    int small = 4096;
    setsockopt(p.s->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
}

Bytes drain(Pair& p, size_t want) {
    Bytes got;
    while (got.size() < want) {
        p.s->writeCallback();
        Bytes more = peer::readSome(p.peer, 1, 200);
        if (more.empty() && !p.s->writeIsAgain()) break;
        got.insert(got.end(), more.begin(), more.end());
    }
    return got;
}

class SocketMove : public ::testing::Test {
protected:
    void SetUp() override { peer::useNetConfig(); }
};

}  // namespace

TEST_F(SocketMove, SendQueueFromByteZeroThenPushQueueWithTheirReferences) {
    Pair lost(8 * 1024 * 1024);
    Pair next(8 * 1024 * 1024);
    shrinkBuffers(lost);
    const Bytes big = peer::bodyOf(1000000, 1);
    Packet* a = numbered(1, big);
    Packet* b = numbered(2, peer::bodyOf(10, 2));
    Packet* c = numbered(3, peer::bodyOf(20, 3));
    for (Packet* p : {a, b, c}) p->incRef();  // watched
    lost.s->pushOutPacket(a);
    lost.s->pushOutPacket(b);
    EXPECT_EQ(0, lost.s->writeCallback());  // a is cut: part of it went out on the lost link
    ASSERT_TRUE(lost.s->writeIsAgain());
    lost.s->pushOutPacket(c);  // still in the push queue
    Packet* earlier = numbered(9, {});
    next.s->pushOutPacket(earlier);  // the successor's own output stays first

    lost.s->moveOutPacketList(next.s);
    for (Packet* p : {a, b, c}) EXPECT_EQ(2u, p->getRefCounts());  // ours and the successor's
    EXPECT_FALSE(lost.s->writeIsAgain());
    EXPECT_EQ(0, lost.s->writeCallback());
    Socket::PacketList left;
    lost.s->copyOutPacketList(left);
    EXPECT_TRUE(left.empty());

    Bytes got = drain(next, 4 * 33 + big.size() + 30);
    std::vector<std::pair<uint32_t, size_t>> want = {{9, 0}, {1, big.size()}, {2, 10}, {3, 20}};
    EXPECT_EQ(want, framed(got));
    EXPECT_EQ(Bytes(big.begin(), big.end()), Bytes(got.begin() + 66, got.begin() + 66 + big.size()));
    for (Packet* p : {a, b, c}) {
        EXPECT_EQ(1u, p->getRefCounts());
        p->decRef();
    }
}

TEST_F(SocketMove, NothingHappensWithoutASuccessorOrOntoItself) {
    Pair lost;
    Packet* a = numbered(1, {});
    a->incRef();
    lost.s->pushOutPacket(a);
    lost.s->moveOutPacketList(nullptr);
    lost.s->moveOutPacketList(lost.s);
    EXPECT_EQ(2u, a->getRefCounts());
    EXPECT_EQ(1, lost.s->writeCallback());
    EXPECT_EQ(1u, a->getRefCounts());
    a->decRef();
}

TEST_F(SocketMove, ProbeCarriesOnlyTheSuccessorsSendTimeStamp) {
    Pair lost(8 * 1024 * 1024);
    Pair next;
    shrinkBuffers(lost);
    lost.s->pushOutPacket(numbered(1, peer::bodyOf(1000000, 1)));
    lost.s->pushOutPacket(numbered(2, peer::bodyOf(4, 5), MSG_DO_MONITOR));
    EXPECT_EQ(0, lost.s->writeCallback());  // both gathered: the probe got its stamp here
    lost.s->moveOutPacketList(next.s);
    Bytes got = drain(next, 33 + 1000000 + 33 + 4 + 8);
    std::vector<std::pair<uint32_t, size_t>> want = {{1, 1000000}, {2, 4 + 8}};
    EXPECT_EQ(want, framed(got));
}

TEST_F(SocketMove, MoveWhileTheOldLinksSenderRunsLosesAndRepeatsNothing) {
    // The old link's I/O thread keeps sending while the main thread moves its output: every packet is
    // complete on exactly one of the two streams (a packet cut on the old one is restarted on the new one).
    const uint32_t kPackets = 3000;
    Pair lost(1024 * 1024);
    Pair next(1024 * 1024);
    shrinkBuffers(lost);
    for (uint32_t id = 1; id <= kPackets; ++id)
        lost.s->pushOutPacket(numbered(id, peer::bodyOf(1000 + id % 300, static_cast<uint8_t>(id))));
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load()) lost.s->writeCallback();
    });
    Bytes oldStream;
    std::atomic<bool> started{false};
    std::atomic<bool> moved{false};
    std::thread reader([&] {
        // Some traffic goes out, then the peer stops reading (the sender meets a full buffer and keeps
        // retrying) until the output was moved.
        while (oldStream.size() < 20000) {
            Bytes more = peer::readSome(lost.peer, 1, 300);
            oldStream.insert(oldStream.end(), more.begin(), more.end());
        }
        started.store(true);
        while (!moved.load()) std::this_thread::yield();
        for (;;) {
            Bytes more = peer::readSome(lost.peer, 1, 300);
            if (more.empty()) break;
            oldStream.insert(oldStream.end(), more.begin(), more.end());
        }
    });
    while (!started.load()) std::this_thread::yield();
    lost.s->moveOutPacketList(next.s);
    moved.store(true);
    stop.store(true);
    sender.join();
    reader.join();
    Bytes newStream = drain(next, SIZE_MAX);

    std::set<uint32_t> seen;
    for (const Bytes* stream : {&oldStream, &newStream}) {
        for (auto& idSize : framed(*stream)) {
            EXPECT_TRUE(seen.insert(idSize.first).second) << "twice: " << idSize.first;
            EXPECT_EQ(1000 + idSize.first % 300, idSize.second);
        }
    }
    EXPECT_EQ(kPackets, seen.size());
    EXPECT_FALSE(framed(newStream).empty());
}
