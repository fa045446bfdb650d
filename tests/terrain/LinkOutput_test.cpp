// The output of a server link: sent at once while accepted, kept in order while down (bounded by bytes, a
// packet beyond the bound dropped with a log line), flushed after the next acceptance; a lost socket's unsent
// packets come back to the front of the queue.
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

Packet* packet(uint32_t id, size_t body = 0) {
    Packet* p = new Packet(id, 0);
    for (size_t i = 0; i < body; ++i) p->writeByte(0);
    return p;
}

TEST(LinkOutputTest, QueuesWhileDownAndFlushesInOrderAfterAcceptance) {
    RecordingHandle handle;
    LinkOutput out("test", &handle);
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
    LinkOutput out("test", &handle);
    out.setMaxPendingBytes(3 * 43);
    for (uint32_t id = 1; id <= 3; ++id) out.send(packet(id, 10));  // 43 bytes each
    out.send(packet(4, 10));                                        // over the bound
    out.send(packet(5, 0));                                         // 33 bytes do not fit either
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
    LinkOutput out("test", &handle);
    Socket* lost = new Socket(INVALID_FD, 0);
    out.setSocket(lost, true);
    lost->pushOutPacket(packet(10));
    lost->pushOutPacket(packet(11));
    out.onLost(lost);
    EXPECT_FALSE(out.isAccepted());
    out.send(packet(12));
    Socket* next = new Socket(INVALID_FD, 0);
    out.setSocket(next, true);
    out.onAccepted();
    const std::vector<std::pair<Socket*, uint32_t>> expected = {{next, 10}, {next, 11}, {next, 12}};
    EXPECT_EQ(handle.sent, expected);
    lost->releaseRef();  // its destructor drops its own references of 10 and 11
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
