// A count that many threads add to at the rate of the traffic (packets made on one thread and freed on another).
// Each thread adds in a slot on a cache line of its own, so an update never pulls a line from another core;
// reading sums the slots. A sum read while others add is a moment's value, exact once they stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace spread_count_detail {
// Slots per count: threads beyond it share slots (still exact, only no longer alone on their line).
const unsigned SLOTS = 32;
const unsigned LINE = 64;

// This thread's slot, handed out in turn at its first count.
inline unsigned slotOfThisThread() {
    static std::atomic<unsigned> s_next{0};
    static thread_local const unsigned t_slot = s_next.fetch_add(1, std::memory_order_relaxed) % SLOTS;
    return t_slot;
}
}  // namespace spread_count_detail

template <typename T>
class SpreadCount {
public:
    SpreadCount() = default;
    SpreadCount(const SpreadCount&) = delete;
    SpreadCount& operator=(const SpreadCount&) = delete;

    void add(T n) { m_slots[spread_count_detail::slotOfThisThread()].value.fetch_add(n, std::memory_order_relaxed); }

    T load() const {
        T sum = 0;
        for (const Slot& s : m_slots) sum += s.value.load(std::memory_order_relaxed);
        return sum;
    }
    operator T() const { return load(); }

    // The sum, each slot taken and reset in one step, so every addition lands in exactly one exchange.
    T exchangeZero() {
        T sum = 0;
        for (Slot& s : m_slots) sum += s.value.exchange(0, std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(spread_count_detail::LINE) Slot {
        std::atomic<T> value{0};
    };
    Slot m_slots[spread_count_detail::SLOTS];
};
