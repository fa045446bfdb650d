// The output of a server link: sent at once while accepted, kept in order while down (bounded by bytes, a
// packet beyond the bound dropped with a log line), flushed after the next acceptance; a lost socket's unsent
// packets (send queue included, registration excepted) come back to the front of the queue.
#include <gtest/gtest.h>

#include <vector>

#include "LinkOutput.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/PacketHandle.h"

namespace {

class RecordingHandle : public PacketHandle {
public:
    void pushOutputPacket(Socket* s, Packet* packet) override {
        sent.push_back({s, packet->getPacketId()});
        packet->decRef();
    }
    int handlePacket(Socket*, Packet*) override { return 0; }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
    std::vector<std::pair<Socket*, uint32_t>> sent;
};

const uint16_t kRegister = 4001;

Packet* packet(uint32_t id, size_t body = 0, uint16_t opcode = 0) {
    Packet* p = new Packet(id, opcode, 0);
    for (size_t i = 0; i < body; ++i) p->writeByte(0);
    return p;
}

TEST(LinkOutputTest, QueuesWhileDownAndFlushesInOrderAfterAcceptance) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    Socket* s = new Socket(INVALID_FD, 0);
    out.send(packet(1));
    out.setSocket(s, false);  // connected, registration not yet answered
    out.send(packet(2));
    EXPECT_TRUE(handle.sent.empty());
    EXPECT_EQ(out.pendingCount(), 2u);
    out.onAccepted();
    out.send(packet(3));
    const std::vector<std::pair<Socket*, uint32_t>> expected = {{s, 1}, {s, 2}, {s, 3}};
    EXPECT_EQ(handle.sent, expected);
    EXPECT_EQ(out.pendingBytes(), 0u);
    s->releaseRef();
}

TEST(LinkOutputTest, BoundDropsOnlyWhatDoesNotFit) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    out.setMaxPendingBytes(3 * 43);
    for (uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(out.send(packet(id, 10)));  // 43 bytes each
    EXPECT_FALSE(out.send(packet(4, 10)));                                        // over the bound
    EXPECT_FALSE(out.send(packet(5, 0)));  // 33 bytes do not fit either
    EXPECT_EQ(out.pendingCount(), 3u);
    Socket* s = new Socket(INVALID_FD, 0);
    out.setSocket(s, true);
    out.onAccepted();
    ASSERT_EQ(handle.sent.size(), 3u);
    EXPECT_EQ(handle.sent.back().second, 3u);
    s->releaseRef();
}

TEST(LinkOutputTest, LostSocketsUnsentOutputGoesFirst) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, true);
    lost->pushOutPacket(packet(10));
    lost->pushOutPacket(packet(11));
    lost->swapWriteQueue();  // 10 and 11 are in the send queue now, as while they were being sent
    lost->pushOutPacket(packet(12));
    lost->closeSocket();
    out.onLost(lost);
    EXPECT_FALSE(out.isAccepted());
    EXPECT_EQ(lost->getOutputBytes(), 0u);
    out.send(packet(13));
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    const std::vector<std::pair<Socket*, uint32_t>> expected = {
        {next, 10}, {next, 11}, {next, 12}, {next, 13}};
    EXPECT_EQ(handle.sent, expected);
    lost->releaseRef();
    next->releaseRef();
}

// A socket lost before its registration was answered: its registration is not replayed after the next
// socket's, and what waited for the link stays behind the lost socket's other packets.
TEST(LinkOutputTest, LostRegistrationIsNotCarriedOver) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, false);
    lost->pushOutPacket(packet(1, 0, kRegister));
    lost->pushOutPacket(packet(2));  // a probe answer, say
    out.send(packet(3));
    lost->closeSocket();
    out.onLost(lost);
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    const std::vector<std::pair<Socket*, uint32_t>> expected = {{next, 2}, {next, 3}};
    EXPECT_EQ(handle.sent, expected);
    lost->releaseRef();
    next->releaseRef();
}

// The bound keeps the oldest packets when a lost socket's output does not fit: the end of the queue is cut.
TEST(LinkOutputTest, LostOutputOverTheBoundKeepsTheOldest) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    out.setMaxPendingBytes(2 * 43);
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, true);
    for (uint32_t id = 1; id <= 3; ++id) lost->pushOutPacket(packet(id, 10));
    lost->closeSocket();
    out.onLost(lost);
    EXPECT_EQ(out.pendingCount(), 2u);
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    const std::vector<std::pair<Socket*, uint32_t>> expected = {{next, 1}, {next, 2}};
    EXPECT_EQ(handle.sent, expected);
    lost->releaseRef();
    next->releaseRef();
}

// A packet that waits unsent is found by uid and packet id, also after its lost socket gave it back, and once
// taken it never goes out: the rest keeps its order and the byte count follows.
TEST(LinkOutputTest, WaitingPacketIsFoundAndTakenBack) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    auto with = [](uint32_t id, uint64_t uid) {
        Packet* p = packet(id, 10);
        p->setUid(uid);
        return p;
    };
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, true);
    lost->pushOutPacket(with(1, 7));
    lost->closeSocket();
    out.onLost(lost);
    out.send(with(2, 7));
    out.send(with(2, 8));
    const struct {
        uint64_t uid;
        uint32_t id;
        bool take, found;
    } cases[] = {{7, 1, false, true}, {7, 3, false, false}, {9, 2, false, false},
                 {7, 2, true, true},  {7, 2, false, false}, {7, 1, true, true}};
    for (const auto& c : cases)
        EXPECT_EQ(out.waiting(c.uid, c.id, c.take), c.found) << c.uid << " " << c.id << " " << c.take;
    EXPECT_EQ(out.pendingCount(), 1u);
    EXPECT_EQ(out.pendingBytes(), 43u);
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    const std::vector<std::pair<Socket*, uint32_t>> expected = {{next, 2}};
    EXPECT_EQ(handle.sent, expected);
    EXPECT_FALSE(out.waiting(8, 2, false));
    lost->releaseRef();
    next->releaseRef();
}

// Whatever takes a packet out of the queue (its twin taken back, the bound when a lost socket's output comes
// back first, the flush after acceptance, a discard) also ends its waiting; a twin of the same key waits on.
TEST(LinkOutputTest, WaitingEndsWithEveryWayOutOfTheQueue) {
    RecordingHandle handle;
    LinkOutput out("test", &handle, kRegister);
    out.setMaxPendingBytes(2 * 43);
    auto with = [](uint32_t id, uint64_t uid) {
        Packet* p = packet(id, 10);  // 43 bytes
        p->setUid(uid);
        return p;
    };
    out.send(with(1, 7));
    out.send(with(1, 7));
    EXPECT_TRUE(out.waiting(7, 1, true));
    EXPECT_TRUE(out.waiting(7, 1, false));  // its twin
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, true);
    lost->pushOutPacket(with(2, 7));
    lost->pushOutPacket(with(3, 7));
    lost->closeSocket();
    out.onLost(lost);  // 2 and 3 go first; the twin of 1 no longer fits
    EXPECT_EQ(out.pendingCount(), 2u);
    EXPECT_FALSE(out.waiting(7, 1, false));
    EXPECT_TRUE(out.waiting(7, 2, false) && out.waiting(7, 3, false));
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    EXPECT_FALSE(out.waiting(7, 2, false) || out.waiting(7, 3, false));
    next->closeSocket();
    out.onLost(next);
    out.send(with(4, 8));
    EXPECT_TRUE(out.waiting(8, 4, false));
    EXPECT_EQ(out.discard(), 1u);
    EXPECT_FALSE(out.waiting(8, 4, false));
    lost->releaseRef();
    next->releaseRef();
}

TEST(LinkOutputTest, RegisterRetryDelayDoublesUpToItsCap) {
    const struct {
        unsigned base, refusals, delay;
    } cases[] = {{100, 1, 100}, {100, 2, 200},     {100, 4, 800},   {100, 20, 30000},
                 {0, 1, 1000},  {50000, 1, 30000}, {1000, 6, 30000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " " << c.refusals);
        EXPECT_EQ(RegisterRetryClock::delayFor(c.base, c.refusals), c.delay);
    }
}

}  // namespace
