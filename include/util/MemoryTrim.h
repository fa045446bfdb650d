// MemoryTrim: gives back to the system the memory a burst left behind (the block pool's unused blocks, then
// the heap's free pages), at most once per period and only on a tick that handled nothing, before its wait:
// the trim takes the place of idle time and never lengthens a tick that had work. Main thread only.
#pragma once

#include <cstdint>

class MemoryTrim {
public:
    static constexpr uint64_t PERIOD_US = 10u * 1000000u;

    // Once per tick, before its wait: true when this tick trims (the period passed since the last trim, the
    // tick handled no packet and has `leftMs` of its wait left). A true answer starts the next period.
    bool due(uint64_t nowUS, uint32_t handled, int64_t leftMs);
    // The trim itself; logs what the pool freed when it is worth a line.
    static void run();

private:
    uint64_t m_nextUS = 0;
};
