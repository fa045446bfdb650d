/*
 * due lets a trim run at most once per PERIOD_US, and only while time is left; while packets are
 * being handled it waits until OVERDUE_US past due. run frees idle pool blocks, then calls
 * malloc_trim.
 */
#include "util/MemoryTrim.h"

#include <malloc.h>

#include "util/BlockPool.h"
#include "util/LogService.h"

bool MemoryTrim::due(uint64_t nowUS, uint32_t handled, int64_t leftMs) {
    if (leftMs <= 0 || nowUS < m_nextUS) return false;
    if (handled != 0 && nowUS - m_nextUS < OVERDUE_US) return false;
    m_nextUS = nowUS + PERIOD_US;
    return true;
}

void MemoryTrim::run() {
    const size_t pooled = BlockPool::trimIdle();
    malloc_trim(0);
    if (pooled >= (1u << 20)) SL_INFO("idle memory trim: block pool freed " << (pooled >> 20) << " MiB");
}
