/*
 * Measures stalls in a wait loop: time between two wait returns beyond the wait's timeout, past a
 * minimum, is added to one process-wide total.
 */
#include "net/ReadStalls.h"

uint64_t ReadStalls::noteWaitReturn(uint64_t nowUs, uint64_t timeoutUs) {
    const uint64_t last = m_lastReturnUs;
    m_lastReturnUs = nowUs;
    // The first return, or a clock that did not move forward, counts nothing but still becomes the
    // next reference.
    if (last == 0 || nowUs <= last) return 0;
    const uint64_t gap = nowUs - last;
    if (gap <= timeoutUs + MIN_STALL_US) return 0;
    const uint64_t stall = gap - timeoutUs;
    m_totalUs.fetch_add(stall, std::memory_order_relaxed);
    return stall;
}

ReadStalls& ReadStalls::process() {
    static ReadStalls* s_meter =
        new ReadStalls();  // never destroyed: I/O threads read it while the process ends
    return *s_meter;
}
