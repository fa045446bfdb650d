// Wake-ups between the threads: output pushed from a thread other than the main loop reaches its I/O thread
// at once, and an I/O thread that read packets wakes the main thread even when another thread waits on the
// same condition.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "NetThreadsEnv.h"
#include "SocketTestPeer.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/NetIORunnable.h"
#include "util/PacketHandle.h"
#include "util/ThreadSocketMgr.h"

using namespace netenv;
using namespace std::chrono_literals;

namespace {

// Polls `done` for up to `limit`, handing the server side its packets without waking the epoll thread.
bool waitFor(Peer& server, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        server.handle.handlePacketList();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(NetWakeUps, OutputFromAWorkerThreadIsSentWithoutWaitingForAnEpollTimeOut) {
    log_service::instance()->set_level(ERRO);
    for (int ownCond : {0, 1}) {
        SCOPED_TRACE(ownCond);
        g_GlobalVars.bUseCondSelf = ownCond;
        // Epoll time-out 20 s: an I/O thread that is not woken sleeps far longer than the limit below.
        TwoPeers peers(20000);
        ASSERT_TRUE(peers.listening);
        std::atomic<int> got{0};
        peers.server.handle.onPacket = [&](Socket*, Packet*) { ++got; };
        ThreadSocket* link = peers.connect();
        ASSERT_NE(nullptr, link);
        // The first packet settles the connection on both sides (the main loop wakes the epoll thread).
        peers.client.handle.pushOutputPacket(link, makePacket(1, nullptr, 0));
        ASSERT_TRUE(peers.pumpUntil([&] { return got.load() == 1; }, 10000));
        std::this_thread::sleep_for(100ms);  // every I/O thread is asleep now

        // A worker queues output; nobody re-arms the notification socket.
        std::thread worker([&] { peers.client.handle.pushOutputPacket(link, makePacket(2, nullptr, 0)); });
        worker.join();
        PacketHandle::takeOutPacketNum();
        EXPECT_TRUE(waitFor(peers.server, [&] { return got.load() == 2; }, 5000ms));
        link->disconnect();
    }
    g_GlobalVars.bUseCondSelf = 0;
}

TEST(NetWakeUps, ReadPacketsWakeTheMainThreadNotAnotherWaiter) {
    peer::useNetConfig();
    log_service::instance()->set_level(ERRO);
    TestCrossData crossData(50);  // IsImmediately set
    EventCond shared;
    NetIORunnable io(0, true, &shared, &crossData);
    peer::Pair p;
    peer::writeAll(p.peer, peer::serverPacket(2, 0, 1, {}));

    // Another thread waits on the main-thread condition first (the epoll thread pauses there after a failed
    // wait); then the main thread waits for the not-sleep flag.
    std::atomic<bool> otherWaiting{false};
    std::thread other([&] {
        otherWaiting = true;
        crossData.getMainThreadCond().tryWait(3000);
    });
    while (!otherWaiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    std::atomic<long long> mainWaitedMs{-1};
    std::thread mainThread([&] {
        auto t0 = std::chrono::steady_clock::now();
        crossData.getMainThreadCond().tryWaitUnless([&] { return crossData.isNotSleep(); }, 10000);
        mainWaitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                           .count();
    });
    std::this_thread::sleep_for(100ms);
    io.addReadSocket(p.s);
    EXPECT_TRUE(io.runOnce(1));
    mainThread.join();
    other.join();
    EXPECT_EQ(1u, p.s->got.size());
    EXPECT_LT(mainWaitedMs.load(), 5000);
}

// A packet entering a manager's input map wakes the main thread at once when IsImmediately is set, before
// the I/O thread has read its other sockets; without it the main thread sleeps out its period.
TEST(NetWakeUps, InputEnteringAManagerWakesTheMainThreadOnlyWhenImmediate) {
    log_service::instance()->set_level(ERRO);
    struct NullHandle : public PacketHandle {
        int handlePacket(Socket*, Packet*) override { return 0; }
        int handleMonitorPacket(Socket*, Packet*) override { return 0; }
    };
    struct Case {
        bool immediately;
        bool woken;
    };
    for (const Case& c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.immediately);
        struct Data : public CrossData {
            explicit Data(bool immediately) { m_isImmediately = immediately; }
        } crossData(c.immediately);
        NullHandle handle;
        ThreadSocketMgr mgr(&crossData, &handle);
        Socket* s = new Socket(INVALID_FD, 1024);
        std::atomic<bool> returned{false};
        std::thread mainThread([&] {
            // Far longer than the limit below: only a wake-up ends it in time.
            crossData.getMainThreadCond().tryWaitUnless([&] { return crossData.isNotSleep(); },
                                                        c.woken ? 20000 : 300);
            returned = true;
        });
        std::this_thread::sleep_for(50ms);
        mgr.pushInputMessage(s, makePacket(1, nullptr, 0));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(c.woken, crossData.isNotSleep());
        mainThread.join();
        handle.handlePacketList();  // hands the packet over and drops the entry's socket reference
        s->releaseRef();
    }
}

}  // namespace
