// MemoryTrim: gives back to the system the memory a burst left behind (the block pool's unused blocks, then
// the heap's free pages), at most once per period and only before a tick's wait, which it shortens:
// preferably on a tick that handled nothing, so the trim takes the place of idle time. A program that handles
// something on every tick (players still in play after the burst) would then never trim: once OVERDUE_US
// past its period, a tick with work and time left trims too.
#pragma once

#include <cstdint>

class MemoryTrim {
public:
    static constexpr uint64_t PERIOD_US = 10u * 1000000u;
    static constexpr uint64_t OVERDUE_US = 2 * PERIOD_US;

    // Once per tick, before its wait: true when this tick trims (the period passed since the last trim, the
    // tick has `leftMs` of its wait left, and it handled no packet or the trim is overdue). A true answer
    // starts the next period.
    bool due(uint64_t nowUS, uint32_t handled, int64_t leftMs);
    // The trim itself; logs what the pool freed when it is worth a line.
    static void run();

private:
    uint64_t m_nextUS = 0;
};
