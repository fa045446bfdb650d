// ReadStalls: how long the process's reading stood still. The epoll thread notes the gap between two returns
// from its wait; what goes past the wait's time-out by more than MIN_STALL_US is a stall (the process was
// stopped, starved of CPU or swapped out). The bytes peers sent meanwhile are read together afterwards, so a
// rate measured at reading time forgives them (harbor's per-client bound). The meter counts the stalled
// microseconds so far: a reader keeps the total it has seen and forgives the difference. Epoll thread
// notes; any thread reads.
#pragma once

#include <atomic>
#include <cstdint>

class ReadStalls {
public:
    // Gaps shorter than this past the time-out are the thread's ordinary lateness.
    static constexpr uint64_t MIN_STALL_US = 500000;

    // The wait returned at `nowUs` with time-out `timeoutUs`; answers the stall it found (0: none). The first
    // call only starts the meter.
    uint64_t noteWaitReturn(uint64_t nowUs, uint64_t timeoutUs);
    uint64_t totalUs() const { return m_totalUs.load(std::memory_order_relaxed); }

    // The process's meter, noted by its epoll thread.
    static ReadStalls& process();

private:
    uint64_t m_lastReturnUs = 0;  // the noting thread's
    std::atomic<uint64_t> m_totalUs{0};
};
