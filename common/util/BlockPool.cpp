// Size-class block recycling with per-thread free lists and a locked depot; see util/BlockPool.h.
#include "util/BlockPool.h"

#include <atomic>
#include <cstdlib>

#include "util/BlockDepot.h"
#include "util/Sanitizers.h"

#ifndef CLUSTER_SANITIZED
namespace {

using BlockPoolDetail::Chain;
using BlockPoolDetail::CLASS_COUNT;
using BlockPoolDetail::classBytes;
using BlockPoolDetail::FreeBlock;
using BlockPoolDetail::MIN_CLASS_BYTES;

static_assert((MIN_CLASS_BYTES << (CLASS_COUNT - 1)) == BlockPool::MAX_POOLED_BYTES, "size classes");
// A thread's free list above this many blocks hands a batch of BATCH_BLOCKS to the depot.
const size_t THREAD_KEEP_BLOCKS = 512;
const size_t BATCH_BLOCKS = 256;
// What a thread keeps per class when a trim asks for its free blocks back.
const size_t THREAD_TRIM_KEEP_BLOCKS = 32;

int classOf(size_t bytes) {
    size_t size = MIN_CLASS_BYTES;
    int c = 0;
    while (size < bytes) {
        size <<= 1;
        ++c;
    }
    return c;
}

// The process-wide depot. Never destroyed: threads may release blocks during exit.
BlockPoolDetail::Depot& depot() {
    static BlockPoolDetail::Depot* d = new BlockPoolDetail::Depot(BlockPool::DEPOT_MAX_BYTES);
    return *d;
}

// Raised by trimIdle(); each thread hands its surplus to the depot at its next pool call.
std::atomic<uint32_t> g_trimEpoch{0};

// A thread's free lists; handed to the depot when the thread ends.
struct ThreadCache {
    Chain lists[CLASS_COUNT];
    bool alive = true;
    uint32_t trimEpoch = 0;
    ~ThreadCache() {
        alive = false;
        for (int c = 0; c < CLASS_COUNT; ++c) {
            if (lists[c].count > 0) depot().give(c, lists[c]);
            lists[c] = Chain();
        }
    }
    void followTrim() {
        const uint32_t epoch = g_trimEpoch.load(std::memory_order_relaxed);
        if (epoch == trimEpoch) return;
        trimEpoch = epoch;
        for (int c = 0; c < CLASS_COUNT; ++c) {
            if (lists[c].count > THREAD_TRIM_KEEP_BLOCKS)
                depot().give(c, lists[c].split(lists[c].count - THREAD_TRIM_KEEP_BLOCKS));
        }
    }
};

thread_local ThreadCache t_cache;

}  // namespace
#endif

namespace BlockPool {

#ifdef CLUSTER_SANITIZED

void* allocate(size_t bytes) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void release(void* block, size_t) noexcept {
    std::free(block);
}
size_t cachedBlocks() {
    return 0;
}
size_t depotBytes() {
    return 0;
}
size_t trimIdle() {
    return 0;
}

#else

void* allocate(size_t bytes) {
    if (bytes <= MAX_POOLED_BYTES) {
        const int c = classOf(bytes);
        ThreadCache& cache = t_cache;
        if (cache.alive) {
            cache.followTrim();
            Chain& list = cache.lists[c];
            if (list.count == 0) depot().take(c, list);
            if (list.count > 0) return list.pop();
        }
        bytes = classBytes(c);
    }
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release(void* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes > MAX_POOLED_BYTES) {
        std::free(block);
        return;
    }
    const int c = classOf(bytes);
    ThreadCache& cache = t_cache;
    if (!cache.alive) {
        // The thread is ending: straight to the depot.
        Chain one;
        one.push(static_cast<FreeBlock*>(block));
        depot().give(c, one);
        return;
    }
    cache.followTrim();
    Chain& list = cache.lists[c];
    list.push(static_cast<FreeBlock*>(block));
    if (list.count > THREAD_KEEP_BLOCKS) depot().give(c, list.split(BATCH_BLOCKS));
}

size_t cachedBlocks() {
    size_t n = depot().cached();
    for (const Chain& list : t_cache.lists) n += list.count;
    return n;
}

size_t depotBytes() {
    return depot().cachedBytes();
}

size_t trimIdle() {
    g_trimEpoch.fetch_add(1, std::memory_order_relaxed);
    if (t_cache.alive) t_cache.followTrim();
    return depot().trimUnused();
}

#endif

}  // namespace BlockPool
