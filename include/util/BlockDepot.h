// The pieces of BlockPool that hold free blocks: a chain of free blocks of one size class, and the depot that
// trades full chains between threads under one lock. Kept apart from the pool's per-thread caches so that
// they can be exercised directly, also in builds where the pool itself steps aside (sanitizers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace BlockPoolDetail {

// Size classes: 64, 128, ... 4096 bytes.
const size_t MIN_CLASS_BYTES = 64;
const int CLASS_COUNT = 7;

inline size_t classBytes(int c) {
    return MIN_CLASS_BYTES << c;
}

// A free block holds the link to the next one.
struct FreeBlock {
    FreeBlock* next;
};

// A chain of free blocks of one class; `generation` is the depot's when it was handed in.
struct Chain {
    FreeBlock* head = nullptr;
    size_t count = 0;
    uint64_t generation = 0;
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
    // Moves `n` blocks (0 < n <= count) from the front into a chain of their own.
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

// Full chains per class, at most `maxBytes` in all. Chains are taken newest first, so the oldest ones stay
// at the front only while nobody needed them: trimUnused() gives those back to the heap.
class Depot {
public:
    explicit Depot(size_t maxBytes) : m_maxBytes(maxBytes) {}
    ~Depot() {
        for (auto& list : m_chains)
            for (Chain& chain : list) chain.freeAll();
    }

    bool take(int c, Chain& into) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_chains[c].empty()) return false;
        into = m_chains[c].back();
        m_chains[c].pop_back();
        m_blocks[c] -= into.count;
        m_bytes -= into.count * classBytes(c);
        return true;
    }
    void give(int c, Chain chain) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // One bound for all classes: a burst of each class must not leave the sum of them cached.
            const size_t add = chain.count * classBytes(c);
            if (m_bytes + add <= m_maxBytes) {
                chain.generation = m_generation;
                m_blocks[c] += chain.count;
                m_bytes += add;
                m_chains[c].push_back(chain);
                return;
            }
        }
        chain.freeAll();
    }
    // Frees the chains handed in before the previous call and never taken since; answers the bytes freed.
    // Called periodically, it returns what a burst left behind within two periods.
    size_t trimUnused() {
        std::vector<Chain> unused;
        size_t freed = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int c = 0; c < CLASS_COUNT; ++c) {
                std::vector<Chain>& list = m_chains[c];
                size_t n = 0;
                while (n < list.size() && list[n].generation < m_generation) ++n;
                for (size_t i = 0; i < n; ++i) {
                    const size_t bytes = list[i].count * classBytes(c);
                    m_blocks[c] -= list[i].count;
                    m_bytes -= bytes;
                    freed += bytes;
                    unused.push_back(list[i]);
                }
                list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
                if (list.empty()) std::vector<Chain>().swap(list);
            }
            ++m_generation;
        }
        for (Chain& chain : unused) chain.freeAll();
        return freed;
    }
    size_t cached() {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (size_t b : m_blocks) n += b;
        return n;
    }
    size_t cachedBytes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::vector<Chain> m_chains[CLASS_COUNT];  // guarded by m_mutex
    size_t m_blocks[CLASS_COUNT] = {};         // guarded by m_mutex
    size_t m_bytes = 0;                        // all classes together; guarded by m_mutex
    uint64_t m_generation = 0;                 // guarded by m_mutex
    const size_t m_maxBytes;
};

}  // namespace BlockPoolDetail
