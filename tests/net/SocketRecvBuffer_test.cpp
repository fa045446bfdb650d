// The receive buffer grows as a packet needs it and shrinks back when drained; partial-packet warnings are
// rate-limited per socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "SocketTestPeer.h"
#include "net/LinearBuffer.h"
#include "net/Packet.h"
#include "util/LogService.h"
#include "util/LogTestDir.h"

using peer::Bytes;
using peer::Pair;

namespace {

// Exposes the receive buffer's current storage, and records it as each packet is framed (the storage still
// holds the packet then, however many reads the packet took).
class BufferedSocket : public peer::CollectingSocket {
public:
    BufferedSocket(int fd, unsigned size) : peer::CollectingSocket(fd, size, false) {}
    int capacity() const { return m_readBuffer.getCapacity(); }
    int onRead(Packet* p) override {
        capacityAtFraming.push_back(capacity());
        return peer::CollectingSocket::onRead(p);
    }
    std::vector<int> capacityAtFraming;
};

TEST(SocketRecvBuffer, GrowsForALargePacketAndShrinksWhenDrained) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    BufferedSocket* s = new BufferedSocket(fds[0], 0);  // largest packet: 4 MiB
    s->nonBlocking();
    EXPECT_LE(s->capacity(), LinearBuffer::INITIAL_CAPACITY);
    const Bytes body = peer::bodyOf(3 * 1024 * 1024, 9);
    std::thread writer([&] {
        peer::writeAll(fds[1], peer::serverPacket(2, 0, 1, body));
        peer::writeAll(fds[1], peer::serverPacket(2, 0, 2, {}));
    });
    while (s->got.size() < 2 && !s->isNetErrorOccur()) {
        peer::waitReadable(s->getFd(), 1000);
        s->readCallback(0);
    }
    writer.join();
    ASSERT_EQ(2u, s->got.size());
    EXPECT_EQ(33 + body.size(), s->got[0]->contentSize());
    EXPECT_EQ(body, Bytes(s->got[0]->contents() + 33, s->got[0]->contents() + 33 + body.size()));
    ASSERT_EQ(2u, s->capacityAtFraming.size());
    EXPECT_GE(s->capacityAtFraming[0], static_cast<int>(33 + body.size()));
    EXPECT_LE(s->capacity(), LinearBuffer::INITIAL_CAPACITY);  // drained: back to the small storage
    s->releaseRef();
    ::close(fds[1]);
}

TEST(SocketRecvBuffer, AnUnprovenConnectionBuffersItsBoundUntilProven) {
    peer::useNetConfig();  // proving it queues a read with the socket manager
    const uint32_t bound = 64 * 1024;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    BufferedSocket* s = new BufferedSocket(fds[0], 0);  // largest packet: 4 MiB
    s->nonBlocking();
    s->setUnproven(bound, nullptr, 0);
    // A packet within the bound is framed as usual.
    const Bytes small = peer::bodyOf(bound - 33, 4);
    std::thread first([&] { peer::writeAll(fds[1], peer::serverPacket(2, 0, 1, small)); });
    while (s->got.empty() && !s->isNetErrorOccur()) {
        peer::waitReadable(s->getFd(), 1000);
        s->readCallback(0);
    }
    first.join();
    ASSERT_EQ(1u, s->got.size());
    // One declared 4 MiB long (as a registration never is): the buffer keeps the bound, nothing is framed,
    // and the connection is not closed for it.
    const Bytes body = peer::bodyOf(3 * 1024 * 1024, 9);
    std::thread writer([&] { peer::writeAll(fds[1], peer::serverPacket(2, 0, 2, body)); });
    for (int i = 0; i < 50; ++i) {
        peer::waitReadable(s->getFd(), 20);
        s->readCallback(0);
        ASSERT_LE(s->capacity(), static_cast<int>(bound));
    }
    EXPECT_EQ(1u, s->got.size());
    EXPECT_FALSE(s->isNetErrorOccur());
    // Proven: the rest is read and the packet framed whole.
    s->markProven();
    while (s->got.size() < 2 && !s->isNetErrorOccur()) {
        s->readCallback(0);
        peer::waitReadable(s->getFd(), 1000);
    }
    writer.join();
    ASSERT_EQ(2u, s->got.size());
    EXPECT_EQ(33 + body.size(), s->got[1]->contentSize());
    s->releaseRef();
    ::close(fds[1]);
}

TEST(SocketRecvBuffer, AConnectionHeldForItsProofEndsWhenShutDown) {
    // Refused or overdue, a held connection is shut down: its reads stopped at the bound never meet the end
    // of the stream, so the shut-down itself must end it, or it keeps its slot and its buffer for good.
    const uint32_t bound = 4 * 1024;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    BufferedSocket* s = new BufferedSocket(fds[0], 0);
    s->nonBlocking();
    s->setUnproven(bound, nullptr, 0);
    const Bytes packet = peer::serverPacket(2, 0, 1, peer::bodyOf(256 * 1024, 9));
    peer::writeAll(fds[1], Bytes(packet.begin(), packet.begin() + 64 * 1024));
    for (int i = 0; i < 5; ++i) s->readCallback(0);
    ASSERT_TRUE(s->got.empty());
    ASSERT_FALSE(s->isNetErrorOccur());
    s->shutdown();
    // The edge the shut-down raises.
    for (int i = 0; i < 3 && !s->isNetErrorOccur(); ++i) s->readCallback(0);
    EXPECT_TRUE(s->isNetErrorOccur());
    s->releaseRef();
    ::close(fds[1]);
}

TEST(SocketRecvBuffer, PartialPacketWarningIsRateLimited) {
    LogTestDir dir;
    log_service::instance()->init(WARN, dir.file("recv"), 0, 0, 0);
    Pair p;
    const Bytes packet = peer::serverPacket(2, 0, 1, peer::bodyOf(200, 3));
    for (size_t i = 0; i < 100; ++i) {  // one byte per read: a partial packet after each of them
        peer::writeAll(p.peer, &packet[i], 1);
        p.s->readCallback(0);
    }
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("recv.1"));
    size_t lines = 0;
    for (size_t at = log.find("left dataSize="); at != std::string::npos; at = log.find("left dataSize=", at + 1))
        ++lines;
    EXPECT_EQ(1u, lines);
}

}  // namespace
