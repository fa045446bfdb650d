#include "util/ThreadSocketMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "NetThreadsEnv.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"

namespace {

using netenv::makePacket;
using netenv::Peer;
using netenv::TwoPeers;

class ThreadSocketMgrNet : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        log_service::instance()->set_level(ERRO);
        g_GlobalVars.bUseCondSelf = static_cast<uint32_t>(GetParam());
    }
    void TearDown() override { g_GlobalVars.bUseCondSelf = 0; }
};

// Packets travel client manager -> server manager -> (echo) -> client manager. Each side checks that ids come
// once and in order. The epoll time-out is long, so a lost wake-up would stall the hop for a whole second.
TEST_P(ThreadSocketMgrNet, NumberedPacketsArriveOnceAndInOrder) {
    const uint32_t kPackets = 100000;
    TwoPeers peers(1000);
    ASSERT_TRUE(peers.listening);
    Peer& client = peers.client;
    Peer& server = peers.server;
    ThreadSocket* link = peers.connect();
    ASSERT_NE(link, nullptr);

    uint32_t nextAtServer = 1, nextAtClient = 1, outOfOrder = 0;
    server.handle.onPacket = [&](Socket* s, Packet* p) {
        uint32_t id = p->getPacketId(), body = 0;
        if (p->dataSize() == sizeof body) memcpy(&body, p->datas(), sizeof body);
        if (id != nextAtServer || body != id) ++outOfOrder;
        nextAtServer = id + 1;
        server.handle.pushOutputPacket(s, makePacket(id, &id, sizeof id));
    };
    client.handle.onPacket = [&](Socket*, Packet* p) {
        if (p->getPacketId() != nextAtClient) ++outOfOrder;
        nextAtClient = p->getPacketId() + 1;
    };
    for (uint32_t id = 1; id <= kPackets; ++id)
        client.handle.pushOutputPacket(link, makePacket(id, &id, sizeof id));
    EXPECT_TRUE(peers.pumpUntil([&] { return nextAtClient > kPackets; }));
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(nextAtServer, kPackets + 1);
    EXPECT_EQ(nextAtClient, kPackets + 1);
    // Nothing more arrives: every packet came exactly once.
    for (int i = 0; i < 20; ++i) peers.pump();
    EXPECT_EQ(nextAtClient, kPackets + 1);
    EXPECT_EQ(peers.listener->accepted.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(WakeUps, ThreadSocketMgrNet, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param ? std::string("OwnCondition") : std::string("SharedCondition");
                         });

// Word-wise hash of a body (with its length), the same on both ends.
uint64_t mix(uint64_t h, const uint8_t* p, size_t n) {
    h = (h ^ n) * 0x100000001b3ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Mostly small packets, some medium, a few large ones (up to 256 KiB, well below the 4 MiB receive buffer).
size_t nextBodySize(uint64_t& rng) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    const uint64_t r = rng % 1000;
    if (r < 700) return rng % 200;
    if (r < 950) return 1024 + rng % 16384;
    return 65536 + rng % (192 * 1024);
}

TEST(ThreadSocketMgrSlowReader, GigabyteOfMixedSizesIntact) {
    const uint64_t kTotal = 1ull << 30, kWindow = 32ull << 20;
    log_service::instance()->set_level(CRIT);
    // The receiving side has a small kernel buffer (64 KiB; much smaller makes loopback TCP crawl on its
    // window timers): the sender meets a full send buffer again and again and must resume on the writable
    // edge.
    TwoPeers peers(50, 65536);
    ASSERT_TRUE(peers.listening);
    Peer& client = peers.client;
    Peer& server = peers.server;
    ThreadSocket* link = peers.connect();
    ASSERT_NE(link, nullptr);

    uint64_t sentBytes = 0, sentHash = 0, gotBytes = 0, gotHash = 0, rng = 0x9e3779b97f4a7c15ull;
    uint32_t sentPackets = 0, gotPackets = 0, badIds = 0;
    server.handle.onPacket = [&](Socket*, Packet* p) {
        if (p->getPacketId() != gotPackets + 1) ++badIds;
        ++gotPackets;
        gotBytes += p->dataSize();
        gotHash = mix(gotHash, p->datas(), p->dataSize());
    };
    std::vector<uint64_t> words;
    uint64_t fill = 1;
    auto refill = [&] {
        while (sentBytes < kTotal && sentBytes - gotBytes < kWindow) {
            const size_t n = nextBodySize(rng);
            words.resize(n / 8 + 1);
            for (uint64_t& w : words) w = (fill = fill * 6364136223846793005ull + 1442695040888963407ull);
            Packet* p = makePacket(++sentPackets, words.data(), n);
            sentHash = mix(sentHash, reinterpret_cast<const uint8_t*>(words.data()), n);
            sentBytes += n;
            client.handle.pushOutputPacket(link, p);
        }
    };
    EXPECT_TRUE(peers.pumpUntil(
        [&] {
            refill();
            return gotBytes >= kTotal && gotPackets == sentPackets;
        },
        600000));
    EXPECT_EQ(gotPackets, sentPackets);
    EXPECT_EQ(gotBytes, sentBytes);
    EXPECT_EQ(gotHash, sentHash);
    EXPECT_EQ(badIds, 0u);
}

// Connections come and go while packets flow both ways, and a worker thread queues output on a long-lived
// link the whole time. Run under ThreadSanitizer to check the hand-overs between the main, epoll, I/O and
// worker threads; here it checks that the long-lived link loses nothing.
TEST(ThreadSocketMgrStress, ConnectDisconnectChurnWithTraffic) {
    log_service::instance()->set_level(CRIT);
    TwoPeers peers(20);
    ASSERT_TRUE(peers.listening);
    Peer& client = peers.client;
    Peer& server = peers.server;
    ThreadSocket* steady = peers.connect();
    ASSERT_NE(steady, nullptr);
    std::atomic<uint32_t> steadyEchoes{0};
    uint32_t churnEchoes = 0;
    server.handle.onPacket = [&](Socket* s, Packet* p) {
        uint32_t id = p->getPacketId();
        server.handle.pushOutputPacket(s, makePacket(id, p->datas(), p->dataSize()));
    };
    client.handle.onPacket = [&](Socket* s, Packet*) {
        if (s == steady)
            ++steadyEchoes;
        else
            ++churnEchoes;
    };

    const uint32_t kSteady = 20000;
    std::thread worker([&] {
        for (uint32_t id = 1; id <= kSteady; ++id) {
            client.handle.pushOutputPacket(steady, makePacket(id, &id, sizeof id));
            if (id % 64 == 0) std::this_thread::yield();
        }
    });

    const int kRounds = 40, kLinks = 6, kPackets = 30;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<ThreadSocket*> links;
        for (int i = 0; i < kLinks; ++i) {
            ThreadSocket* c = peers.connect();
            if (c == nullptr) continue;
            for (uint32_t id = 1; id <= static_cast<uint32_t>(kPackets); ++id)
                client.handle.pushOutputPacket(c, makePacket(id, &id, sizeof id));
            links.push_back(c);
        }
        for (int i = 0; i < 3; ++i) peers.pump();
        // Half leave at once, with traffic still in flight; the rest after a few more ticks.
        for (size_t i = 0; i < links.size(); ++i) {
            if (i % 2 == 0) {
                // Live links are the frame's: disconnecting is all the program does.
                links[i]->disconnect();
                links[i] = nullptr;
            }
        }
        for (int i = 0; i < 3; ++i) peers.pump();
        for (ThreadSocket* c : links) {
            if (c == nullptr) continue;
            c->disconnect();
        }
    }
    worker.join();
    EXPECT_TRUE(peers.pumpUntil([&] {
        return steadyEchoes.load() == kSteady && peers.listener->accepted.load() == 1 + kRounds * kLinks;
    }));
    EXPECT_EQ(steadyEchoes.load(), kSteady);
    EXPECT_GT(churnEchoes, 0u);
}

TEST(ThreadSocketMgrExit, QueuedOutputIsFlushedBeforeTheThreadsStop) {
    // Output queued right before the exit, more than the kernel buffers hold: the exit flush lets the I/O
    // threads send all of it before they stop.
    log_service::instance()->set_level(CRIT);
    const uint32_t kPackets = 3000;
    TwoPeers peers(20, 64 * 1024);
    ASSERT_TRUE(peers.listening);
    uint32_t next = 1;
    peers.server.handle.onPacket = [&](Socket*, Packet* p) {
        EXPECT_EQ(next, p->getPacketId());
        ++next;
    };
    ThreadSocket* link = peers.connect();
    ASSERT_NE(nullptr, link);
    std::vector<uint8_t> body(2000, 5);
    // Queued without asking for a write: nothing can have gone out yet, and the flush alone must send it.
    for (uint32_t id = 1; id <= kPackets; ++id) link->pushOutPacket(makePacket(id, body.data(), body.size()));
    EXPECT_EQ(uint64_t{kPackets} * (HEADER_SIZE + body.size()), link->getOutputBytes());
    // No main-loop tick runs (none would at exit): the flush alone moves the output. Its overall limit is
    // far off: a flush that stops moving ends after FLUSH_STALL_MS anyway, and one that moves slowly (6 MB
    // through a 64 KB receive buffer took over 20 s at load 34) must still be allowed to finish.
    EXPECT_TRUE(SocketMgr::getInstance().flushOutput(300000));
    EXPECT_EQ(0u, link->getOutputBytes());
    for (int i = 0; i < 12000 && next <= kPackets; ++i) {  // up to a minute on a loaded machine
        peers.server.handle.handlePacketList();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kPackets + 1, next);

    // A peer that never reads: the flush gives up once nothing moves instead of holding the exit.
    ThreadSocket* stuck = peers.connect();
    ASSERT_NE(nullptr, stuck);
    peers.server.handle.onPacket = [](Socket*, Packet*) {};
    Socket::setBounds(SocketBounds{1024, 0, 0, 0});  // the far end stops reading at once
    std::vector<uint8_t> big(1 << 20, 6);
    for (uint32_t id = 1; id <= 40; ++id)
        peers.client.handle.pushOutputPacket(stuck, makePacket(id, big.data(), big.size()));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SocketMgr::getInstance().flushOutput(60000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_GT(stuck->getOutputBytes(), 0u);
    Socket::setBounds(SocketBounds{DEFAULT_INPUT_MAX_BYTES, DEFAULT_CLIENT_OUTPUT_MAX_BYTES,
                                   DEFAULT_SERVER_OUTPUT_SOFT_BYTES, DEFAULT_SERVER_OUTPUT_HARD_BYTES});
}

}  // namespace
