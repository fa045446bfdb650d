// BlockPool: recycled memory blocks for packets and their byte storage, so that a steady flow of packets
// allocates nothing. Blocks come in a few size classes; each thread keeps a free list per class and trades
// full batches with a process-wide depot under one lock, so a block freed on another thread (packets are made
// on one thread and released on another) comes back in batches. Larger requests go to the heap. Any thread;
// a block may be released on any thread. Under a sanitizer every request goes to the heap, so each packet
// stays visible to it.
#pragma once

#include <cstddef>
#include <new>

namespace BlockPool {

// Most bytes a pooled block holds; larger requests are plain heap blocks.
const size_t MAX_POOLED_BYTES = 4096;
// Most bytes the process-wide depot keeps, all size classes together; blocks beyond it go back to the heap,
// so a burst leaves at most this much (besides each thread's short free lists) cached.
const size_t DEPOT_MAX_BYTES = 64u << 20;

// A block of at least `bytes` bytes (aligned as the heap aligns); throws std::bad_alloc when the heap is out.
void* allocate(size_t bytes);
// Requires: `block` came from allocate(bytes) with the same byte count.
void release(void* block, size_t bytes) noexcept;
// Blocks waiting in the calling thread's free lists and in the depot (for tests and statistics).
size_t cachedBlocks();
// Bytes in the blocks the depot holds (for tests and statistics).
size_t depotBytes();
// Gives memory a burst left behind back to the heap: frees the depot's blocks that nobody took since the
// previous call, and asks every thread to hand its free blocks beyond a few per class to the depot (at its
// next pool call), where the call after next frees them when still unused. Answers the bytes freed. Meant
// for a periodic idle step (seconds apart), never for a hot path; any thread.
size_t trimIdle();

}  // namespace BlockPool

// A standard allocator over BlockPool, for containers whose storage follows a packet through its life.
template <class T>
struct BlockPoolAllocator {
    // Blocks are aligned as the heap aligns (16 bytes): a more strictly aligned type would be misplaced.
    static_assert(alignof(T) <= alignof(std::max_align_t), "BlockPoolAllocator: over-aligned type");
    typedef T value_type;
    BlockPoolAllocator() noexcept {}
    template <class U>
    BlockPoolAllocator(const BlockPoolAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(BlockPool::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { BlockPool::release(p, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const BlockPoolAllocator<T>&, const BlockPoolAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const BlockPoolAllocator<T>&, const BlockPoolAllocator<U>&) noexcept {
    return false;
}
