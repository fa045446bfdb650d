// BlockPool: blocks of every size class hold their bytes, come back to the thread that asks next, and blocks
// released on another thread (packets cross threads) return to the others through the depot.
#include "util/BlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "net/Packet.h"
#include "util/BlockDepot.h"
#include "util/Sanitizers.h"

namespace {

TEST(BlockPool, EverySizeHoldsItsBytesAndIsReused) {
    // Class edges and the heap fallback above the largest class.
    const size_t sizes[] = {
        1, 63, 64, 65, 1000, BlockPool::MAX_POOLED_BYTES, BlockPool::MAX_POOLED_BYTES + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        uint8_t* a = static_cast<uint8_t*>(BlockPool::allocate(size));
        uint8_t* b = static_cast<uint8_t*>(BlockPool::allocate(size));
        ASSERT_NE(a, b);
        std::memset(a, 0xA5, size);
        std::memset(b, 0x5A, size);
        for (size_t i = 0; i < size; ++i) ASSERT_TRUE(a[i] == 0xA5 && b[i] == 0x5A) << i;
        BlockPool::release(b, size);
#ifndef CLUSTER_SANITIZED
        // The block just released is the next one handed out for its class.
        if (size <= BlockPool::MAX_POOLED_BYTES) {
            void* again = BlockPool::allocate(size);
            EXPECT_EQ(again, b);
            BlockPool::release(again, size);
        }
#endif
        BlockPool::release(a, size);
    }
}

TEST(BlockPool, BlocksReleasedOnAnotherThreadComeBack) {
#ifdef CLUSTER_SANITIZED
    GTEST_SKIP() << "the pool steps aside under a sanitizer";
#else
    const size_t kBlocks = 3000;
    const size_t kSize = 200;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(BlockPool::allocate(kSize));
    const size_t before = BlockPool::cachedBlocks();
    // Released on a thread that then ends: its free list and its batches land in the depot.
    std::thread([&blocks] {
        for (void* b : blocks) BlockPool::release(b, kSize);
    }).join();
    EXPECT_GE(BlockPool::cachedBlocks(), before + kBlocks);
    // Asked for again here: every released block comes back, none twice. Blocks cached before (by this
    // thread or by earlier ones) may come first, so as many more are asked for.
    std::set<void*> original(blocks.begin(), blocks.end());
    std::set<void*> again;
    for (size_t i = 0; i < kBlocks + before; ++i) {
        void* b = BlockPool::allocate(kSize);
        EXPECT_TRUE(again.insert(b).second);
        if (original.count(b)) original.erase(b);
    }
    EXPECT_TRUE(original.empty()) << original.size() << " released blocks were not handed out again";
    for (void* b : again) BlockPool::release(b, kSize);
#endif
}

// A burst of blocks of several classes, released on a thread that then ends, leaves at most the depot's bound
// cached in all: the classes share it (each class well below the bound, their sum above it).
TEST(BlockPool, DepotKeepsAtMostItsBoundAfterABurstOfEveryClass) {
#ifdef CLUSTER_SANITIZED
    GTEST_SKIP() << "the pool steps aside under a sanitizer";
#else
    const size_t sizes[] = {512, 1024, 2048, 4096};
    const size_t perClassBytes = BlockPool::DEPOT_MAX_BYTES * 3 / 8;
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t size : sizes) {
        for (size_t n = 0; n < perClassBytes / size; ++n) blocks.emplace_back(BlockPool::allocate(size), size);
    }
    std::thread([&blocks] {
        for (const auto& b : blocks) BlockPool::release(b.first, b.second);
    }).join();
    EXPECT_LE(BlockPool::depotBytes(), BlockPool::DEPOT_MAX_BYTES);
    // The bound still leaves a burst's worth cached for the next one.
    EXPECT_GE(BlockPool::depotBytes(), BlockPool::DEPOT_MAX_BYTES / 2);
#endif
}

// A packet made on one thread and released on another, many times over, keeps its bytes intact.
TEST(BlockPool, PacketsCrossingThreadsKeepTheirBytes) {
    const int kPackets = 20000;
    std::vector<Packet*> made(kPackets);
    std::thread maker([&made] {
        for (int i = 0; i < kPackets; ++i) {
            Packet* p = new Packet(static_cast<uint32_t>(i), 7, 1001, 16);
            uint8_t body[16];
            std::memset(body, i & 0xFF, sizeof body);
            p->Append(body, sizeof body);
            p->updateMsgSize();
            made[static_cast<size_t>(i)] = p;
        }
    });
    maker.join();
    for (int i = 0; i < kPackets; ++i) {
        Packet* p = made[static_cast<size_t>(i)];
        ASSERT_EQ(p->getPacketId(), static_cast<uint32_t>(i));
        ASSERT_EQ(p->getPacketSize(), static_cast<uint32_t>(HEADER_SIZE + 16));
        for (size_t k = 0; k < 16; ++k) ASSERT_EQ(p->datas()[k], static_cast<uint8_t>(i & 0xFF));
        p->decRef();
    }
}

// A chain of `n` heap blocks of class `c`, as threads hand them to the depot.
BlockPoolDetail::Chain heapChain(int c, size_t n) {
    BlockPoolDetail::Chain chain;
    for (size_t i = 0; i < n; ++i)
        chain.push(static_cast<BlockPoolDetail::FreeBlock*>(std::malloc(BlockPoolDetail::classBytes(c))));
    return chain;
}

// The depot's trim frees what nobody took for a whole period and keeps what is in use. The depot is used
// directly (its own instance), so this runs under the sanitizers too, where the pool itself steps aside.
TEST(BlockDepot, TrimFreesOnlyChainsUnusedForAWholePeriod) {
    BlockPoolDetail::Depot depot(1u << 30);
    const size_t n = 100;
    // A burst leaves 10 chains of class 2 and 4 of class 6.
    for (int i = 0; i < 10; ++i) depot.give(2, heapChain(2, n));
    for (int i = 0; i < 4; ++i) depot.give(6, heapChain(6, n));
    const size_t burst = 10 * n * BlockPoolDetail::classBytes(2) + 4 * n * BlockPoolDetail::classBytes(6);
    EXPECT_EQ(depot.cachedBytes(), burst);
    // Handed in during the current period: kept.
    EXPECT_EQ(depot.trimUnused(), 0u);
    EXPECT_EQ(depot.cachedBytes(), burst);
    // One chain is taken and given back (steady traffic); the rest sat through a whole period and goes.
    BlockPoolDetail::Chain busy;
    ASSERT_TRUE(depot.take(2, busy));
    depot.give(2, busy);
    EXPECT_EQ(depot.trimUnused(), burst - n * BlockPoolDetail::classBytes(2));
    EXPECT_EQ(depot.cachedBytes(), n * BlockPoolDetail::classBytes(2));
    EXPECT_EQ(depot.cached(), n);
    // Left alone for another period, the last one goes too; an empty depot trims to nothing.
    EXPECT_EQ(depot.trimUnused(), n * BlockPoolDetail::classBytes(2));
    EXPECT_EQ(depot.trimUnused(), 0u);
    EXPECT_EQ(depot.cachedBytes(), 0u);
    EXPECT_FALSE(depot.take(2, busy));
}

// Through the pool: a burst released on a thread that ends, then two idle trims, leaves nothing of it cached.
TEST(BlockPool, IdleTrimsReturnABurst) {
#ifdef CLUSTER_SANITIZED
    GTEST_SKIP() << "the pool steps aside under a sanitizer (its depot is tested directly above)";
#else
    const size_t kBlocks = 20000;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(BlockPool::allocate(1000));
    std::thread([&blocks] {
        for (void* b : blocks) BlockPool::release(b, 1000);
    }).join();
    EXPECT_GE(BlockPool::depotBytes(), kBlocks * 1024 / 2);
    BlockPool::trimIdle();
    BlockPool::trimIdle();
    EXPECT_EQ(BlockPool::depotBytes(), 0u);
    // This thread's own surplus went too, and the pool still serves.
    EXPECT_LE(BlockPool::cachedBlocks(), 7u * 32u);
    void* again = BlockPool::allocate(1000);
    BlockPool::release(again, 1000);
#endif
}

}  // namespace
