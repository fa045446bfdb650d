#include "util/NetIORunnable.h"

#include <gtest/gtest.h>

#include "net/Socket.h"
#include "util/EventCond.h"

namespace {

// A socket that counts the I/O thread's calls; never registered.
class CountingSocket : public Socket {
public:
    CountingSocket() : Socket(INVALID_FD, 1024) {}
    int readCallback(unsigned int) override {
        ++reads;
        if (moreAfterRead) m_readMore.store(true);
        return 0;
    }
    int writeCallback() override {
        ++writes;
        return 0;
    }
    int reads = 0;
    int writes = 0;
    bool moreAfterRead = false;
};

TEST(NetIORunnable, EachContainerHoldsASocketOnceWithOneReference) {
    EventCond shared;
    NetIORunnable io(0, true, &shared, nullptr);
    CountingSocket* s = new CountingSocket();
    io.addReadSocket(s);
    io.addReadSocket(s);
    EXPECT_EQ(s->getRefCount(), 2u);
    io.addWriteSocket(s);
    EXPECT_EQ(s->getIsInWriteQueue(), 1u);
    io.addWriteSocket(s);  // already waiting: no second entry, no second reference
    EXPECT_EQ(s->getRefCount(), 3u);

    // One pass: the swap clears the write flag, then one read and one write, and the lists let go.
    EXPECT_TRUE(io.runOnce(1));
    EXPECT_EQ(s->reads, 1);
    EXPECT_EQ(s->writes, 1);
    EXPECT_EQ(s->getIsInWriteQueue(), 0u);
    EXPECT_EQ(s->getRefCount(), 1u);
    EXPECT_FALSE(io.swapSockets());

    // Queued again and dropped at shutdown without being served.
    io.addReadSocket(s);
    io.addWriteSocket(s);
    EXPECT_EQ(s->getRefCount(), 3u);
    io.dropQueuedSockets();
    EXPECT_EQ(s->getRefCount(), 1u);
    EXPECT_EQ(s->getIsInWriteQueue(), 0u);
    s->releaseRef();
}

TEST(NetIORunnable, ASocketThatUsedItsReadBudgetIsQueuedAgain) {
    EventCond shared;
    NetIORunnable io(0, true, &shared, nullptr);
    CountingSocket* s = new CountingSocket();
    s->moreAfterRead = true;
    io.addReadSocket(s);
    EXPECT_TRUE(io.runOnce(1));
    EXPECT_EQ(s->getRefCount(), 2u);  // back in the push set with its reference
    s->moreAfterRead = false;
    EXPECT_TRUE(io.runOnce(2));
    EXPECT_EQ(s->reads, 2);
    EXPECT_FALSE(io.swapSockets());
    EXPECT_EQ(s->getRefCount(), 1u);
    s->releaseRef();
}

TEST(NetIORunnable, WakeUpBeforeTheWaitIsNotLost) {
    // The generation is read before the queues are looked at; a wake-up in between ends the wait at once
    // (a lost one would wait out the whole minute).
    EventCond cond;
    const uint64_t seen = cond.generation();
    cond.broadcast();
    EXPECT_TRUE(cond.waitChange(seen, 60000));
    EXPECT_FALSE(cond.waitChange(cond.generation(), 0));  // nothing new: a time-out
}

}  // namespace
