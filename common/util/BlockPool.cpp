// Size-class block recycling with per-thread free lists and a locked depot; see util/BlockPool.h.
#include "util/BlockPool.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/Sanitizers.h"

#ifndef CLUSTER_SANITIZED
namespace {

// Size classes: 64, 128, ... MAX_POOLED_BYTES.
const size_t MIN_CLASS_BYTES = 64;
const int CLASS_COUNT = 7;
static_assert((MIN_CLASS_BYTES << (CLASS_COUNT - 1)) == BlockPool::MAX_POOLED_BYTES, "size classes");
// A thread's free list above this many blocks hands a batch of BATCH_BLOCKS to the depot.
const size_t THREAD_KEEP_BLOCKS = 512;
const size_t BATCH_BLOCKS = 256;

int classOf(size_t bytes) {
    size_t size = MIN_CLASS_BYTES;
    int c = 0;
    while (size < bytes) {
        size <<= 1;
        ++c;
    }
    return c;
}

size_t classBytes(int c) {
    return MIN_CLASS_BYTES << c;
}

// A free block holds the link to the next one.
struct FreeBlock {
    FreeBlock* next;
};

// A chain of free blocks of one class.
struct Chain {
    FreeBlock* head = nullptr;
    size_t count = 0;
    void push(FreeBlock* b) {
        b->next = head;
        head = b;
        ++count;
    }
    FreeBlock* pop() {
        FreeBlock* b = head;
        head = b->next;
        --count;
        return b;
    }
    // Moves `n` blocks (n <= count) from the front into a chain of their own.
    Chain split(size_t n) {
        Chain out;
        out.head = head;
        FreeBlock* last = head;
        for (size_t i = 1; i < n; ++i) last = last->next;
        head = last->next;
        last->next = nullptr;
        out.count = n;
        count -= n;
        return out;
    }
    void freeAll() {
        while (head != nullptr) std::free(pop());
    }
};

// The process-wide depot: full batches per class. Never destroyed: threads may release blocks during exit.
struct Depot {
    std::mutex mutex;
    std::vector<Chain> batches[CLASS_COUNT];  // guarded by mutex
    size_t blocks[CLASS_COUNT] = {};          // guarded by mutex
    size_t bytes = 0;                         // all classes together; guarded by mutex

    static Depot& instance() {
        static Depot* d = new Depot();
        return *d;
    }
    bool take(int c, Chain& into) {
        std::lock_guard<std::mutex> lock(mutex);
        if (batches[c].empty()) return false;
        into = batches[c].back();
        batches[c].pop_back();
        blocks[c] -= into.count;
        bytes -= into.count * classBytes(c);
        return true;
    }
    void give(int c, Chain chain) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // One bound for all classes: a burst of each class must not leave the sum of them cached.
            const size_t add = chain.count * classBytes(c);
            if (bytes + add <= BlockPool::DEPOT_MAX_BYTES) {
                blocks[c] += chain.count;
                bytes += add;
                batches[c].push_back(chain);
                return;
            }
        }
        chain.freeAll();
    }
    size_t cached() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (size_t b : blocks) n += b;
        return n;
    }
    size_t cachedBytes() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
};

// A thread's free lists; handed to the depot when the thread ends.
struct ThreadCache {
    Chain lists[CLASS_COUNT];
    bool alive = true;
    ~ThreadCache() {
        alive = false;
        for (int c = 0; c < CLASS_COUNT; ++c) {
            if (lists[c].count > 0) Depot::instance().give(c, lists[c]);
            lists[c] = Chain();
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

#else

void* allocate(size_t bytes) {
    if (bytes <= MAX_POOLED_BYTES) {
        const int c = classOf(bytes);
        ThreadCache& cache = t_cache;
        if (cache.alive) {
            Chain& list = cache.lists[c];
            if (list.count == 0) Depot::instance().take(c, list);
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
        Depot::instance().give(c, one);
        return;
    }
    Chain& list = cache.lists[c];
    list.push(static_cast<FreeBlock*>(block));
    if (list.count > THREAD_KEEP_BLOCKS) Depot::instance().give(c, list.split(BATCH_BLOCKS));
}

size_t cachedBlocks() {
    size_t n = Depot::instance().cached();
    for (const Chain& list : t_cache.lists) n += list.count;
    return n;
}

size_t depotBytes() {
    return Depot::instance().cachedBytes();
}

#endif

}  // namespace BlockPool
