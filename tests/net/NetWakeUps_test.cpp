// Wake-ups between the threads: output pushed from a thread other than the main loop reaches its I/O thread
// at once, and an I/O thread that read packets wakes the main thread even when another thread waits on the
// same condition.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "NetThreadsEnv.h"
#include "SocketTestPeer.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/NetIORunnable.h"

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

// A link from the client to the server side whose first packet has arrived (the main loop woke the epoll
// thread for it), so the connection is settled on both sides; null on failure. `got` counts arrivals.
ThreadSocket* settledLink(TwoPeers& peers, std::atomic<int>& got) {
    if (!peers.listening) return nullptr;
    peers.server.handle.onPacket = [&got](Socket*, Packet*) { ++got; };
    ThreadSocket* link = peers.connect();
    if (link == nullptr) return nullptr;
    peers.client.handle.pushOutputPacket(link, makePacket(1, nullptr, 0));
    if (peers.pumpUntil([&] { return got.load() == 1; }, 10000)) return link;
    link->disconnect();
    return nullptr;
}

TEST(NetWakeUps, OutputFromAWorkerThreadIsSentWithoutWaitingForAnEpollTimeOut) {
    log_service::instance()->set_level(ERRO);
    for (int ownCond : {0, 1}) {
        SCOPED_TRACE(ownCond);
        g_GlobalVars.bUseCondSelf = ownCond;
        // Epoll time-out 20 s: an I/O thread that is not woken sleeps far longer than the limit below.
        TwoPeers peers(20000);
        std::atomic<int> got{0};
        ThreadSocket* link = settledLink(peers, got);
        ASSERT_NE(nullptr, link);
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

// Output handed to its I/O thread has woken that thread: the main loop need not wake the epoll thread for it,
// so a worker's push leaves the out-packet count alone.
TEST(NetWakeUps, OutputHandedToItsIOThreadLeavesTheEpollThreadAsleep) {
    log_service::instance()->set_level(ERRO);
    TwoPeers peers(20000);
    std::atomic<int> got{0};
    ThreadSocket* link = settledLink(peers, got);
    ASSERT_NE(nullptr, link);
    PacketHandle::takeOutPacketNum();
    std::thread worker([&] { peers.client.handle.pushOutputPacket(link, makePacket(2, nullptr, 0)); });
    worker.join();
    EXPECT_EQ(0u, PacketHandle::takeOutPacketNum());
    EXPECT_TRUE(waitFor(peers.server, [&] { return got.load() == 2; }, 5000ms));
    link->disconnect();
}

// A batch of epoll events wakes the I/O threads it handed sockets to, at once also without bUseCondSelf (the
// epoll time-out is 20 s), and leaves the others asleep.
TEST(NetWakeUps, EpollEventsWakeOnlyTheIOThreadsTheyConcern) {
    log_service::instance()->set_level(ERRO);
    for (int ownCond : {0, 1}) {
        SCOPED_TRACE(ownCond);
        g_GlobalVars.bUseCondSelf = ownCond;
        TwoPeers peers(20000);
        std::atomic<int> got{0};
        ThreadSocket* link = settledLink(peers, got);
        ASSERT_NE(nullptr, link);
        // The links between server managers are internal: the client-link I/O thread has no part in them.
        ASSERT_FALSE(link->isP2CSocket());
        NetIORunnable* idle = SocketMgr::getInstance().getNetIORunnableByFd(true, 0);
        ASSERT_NE(nullptr, idle);
        const uint64_t before = idle->getWaitCondRW().generation();
        for (uint32_t id = 2; id <= 6; ++id) {
            peers.client.handle.pushOutputPacket(link, makePacket(id, nullptr, 0));
            EXPECT_TRUE(waitFor(peers.server, [&] { return got.load() == static_cast<int>(id); }, 5000ms));
        }
        EXPECT_EQ(before, idle->getWaitCondRW().generation());
        link->disconnect();
    }
    g_GlobalVars.bUseCondSelf = 0;
}

// An internal I/O thread body (not running: the test calls runOnce) over shared state with IsImmediately set,
// and a socket with one packet waiting to be read.
struct NetWakeUpsRead : public ::testing::Test {
    void SetUp() override {
        peer::useNetConfig();
        log_service::instance()->set_level(ERRO);
        peer::writeAll(p.peer, peer::serverPacket(2, 0, 1, {}));
    }
    TestCrossData crossData{50};
    EventCond shared;
    NetIORunnable io{0, true, &shared, &crossData};
    peer::Pair p;
};

TEST_F(NetWakeUpsRead, ReadPacketsWakeTheMainThreadNotAnotherWaiter) {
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

// The main thread is woken as soon as one socket's packets were read, not after the I/O thread has read its
// other sockets. Two sockets with a packet each: whichever the read set puts second (the set is ordered by
// address, which the allocator decides) does not read until the main thread was woken (or 5 s pass).
TEST_F(NetWakeUpsRead, MainThreadIsWokenAfterEachSocketNotAfterThePass) {
    std::atomic<bool> mainWoken{false};
    std::atomic<int> readsBegun{0};
    struct TurnSocket : public peer::CollectingSocket {
        TurnSocket(int fd, std::atomic<bool>* woken, std::atomic<int>* begun)
            : peer::CollectingSocket(fd, 0, false), m_woken(woken), m_begun(begun) {}
        int readCallback(unsigned int events) override {
            if (m_begun->fetch_add(1) > 0) {
                waited = true;
                const auto end = std::chrono::steady_clock::now() + 5s;
                while (!*m_woken && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
                sawWoken = m_woken->load();
            }
            return peer::CollectingSocket::readCallback(events);
        }
        std::atomic<bool>* m_woken;
        std::atomic<int>* m_begun;
        bool waited = false;
        bool sawWoken = false;
    };
    TurnSocket* sockets[2];
    int peers[2];
    for (int i = 0; i < 2; ++i) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        sockets[i] = new TurnSocket(fds[0], &mainWoken, &readsBegun);
        ASSERT_TRUE(sockets[i]->nonBlocking());
        peers[i] = fds[1];
        peer::writeAll(peers[i], peer::serverPacket(2, 0, static_cast<uint32_t>(i + 1), {}));
    }

    std::thread mainThread([&] {
        crossData.getMainThreadCond().tryWaitUnless([&] { return crossData.isNotSleep(); }, 20000);
        mainWoken = true;
    });
    std::this_thread::sleep_for(50ms);
    for (TurnSocket* s : sockets) io.addReadSocket(s);
    EXPECT_TRUE(io.runOnce(1));
    mainThread.join();
    EXPECT_EQ(2, readsBegun.load());
    for (TurnSocket* s : sockets) EXPECT_EQ(1u, s->got.size());
    // Exactly one socket was read second, and the main thread had been woken before its read.
    EXPECT_NE(sockets[0]->waited, sockets[1]->waited);
    EXPECT_TRUE(sockets[0]->sawWoken || sockets[1]->sawWoken);
    for (int i = 0; i < 2; ++i) {
        sockets[i]->releaseRef();
        ::close(peers[i]);
    }
}

// An accept pass the epoll thread runs (after an error or hang-up event on the listener) stops at its budget
// like any other; what still waits in the backlog is accepted without a new edge.
TEST(NetWakeUps, AcceptPassOfTheEpollThreadLeavesTheRestToTheIOThread) {
    log_service::instance()->set_level(ERRO);
    Network net(20000);
    Peer server(&net.crossData);
    net.addMgr(&server.mgr);
    net.start();
    // Never put in the epoll set: the only passes are the one run here and the ones it queues.
    MgrListener* l = new MgrListener(&server.mgr);
    ASSERT_TRUE(l->isAccept());
    const int total = ACCEPT_PASS_BUDGET + 40;
    std::vector<int> waiting;
    for (int i = 0; i < total; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(l->boundPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        waiting.push_back(fd);
    }
    EXPECT_EQ(ACCEPT_PASS_BUDGET, l->readCallback(2));
    EXPECT_TRUE(net.pumpUntil({&server.handle}, [&] { return l->accepted.load() == total; }, 10000))
        << l->accepted.load() << " of " << total << " accepted";
    for (int fd : waiting) ::close(fd);
    net.stop();
}

}  // namespace
