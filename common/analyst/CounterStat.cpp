/*
 * Tracks a live object count, its high-water mark and per-period increment and decrement totals,
 * and logs them on each analyst timer call. Incre and Decre update atomics without the mutex,
 * while OnAnalystTimer and ResetCounterStat take it only when bLockNeeded is set. Each accessor
 * below returns the same heap instance, created on its first call.
 */
#include "analyst/CounterStat.h"

#include <cstdint>

#include "analyst/TickAnalyst.h"
#include "util/LogService.h"

COUNTER_STAT::COUNTER_STAT(const char* pszName, bool bLockNeeded_)
    : i64CountMax(0),
      i64CountCurrent(0),
      bLockNeeded(bLockNeeded_),
      strName(pszName != nullptr ? pszName : "") {}

// The loop raises i64CountMax only while the new count is larger, since a failed
// compare_exchange_weak reloads seen. With max 5, a call reaching 6 stores 6; if another thread
// stored 7 first, seen becomes 7 and the loop stops.
int64_t COUNTER_STAT::Incre() {
    i64Inc.add(1);
    const int64_t current = i64CountCurrent.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t seen = i64CountMax.load(std::memory_order_relaxed);
    while (current > seen && !i64CountMax.compare_exchange_weak(seen, current, std::memory_order_relaxed)) {
    }
    return current;
}

// Lowers only the live count and the period decrement; the high-water mark is never lowered.
void COUNTER_STAT::Decre() {
    i64Dec.add(1);
    i64CountCurrent.fetch_sub(1, std::memory_order_relaxed);
}

// Clears only the period increments and decrements; the live count and its maximum keep running.
void COUNTER_STAT::ResetCounterStat() {
    AutoLock lock(bLockNeeded ? &refMutex : nullptr);
    i64Inc.exchangeZero();
    i64Dec.exchangeZero();
}

void COUNTER_STAT::OnAnalystTimer() {
    int64_t countMax, current, inc, dec;
    {
        AutoLock lock(bLockNeeded ? &refMutex : nullptr);
        countMax = i64CountMax.load(std::memory_order_relaxed);
        current = i64CountCurrent.load(std::memory_order_relaxed);
        // Taken and reset in one step each, so every update lands in exactly one period.
        inc = i64Inc.exchangeZero();
        dec = i64Dec.exchangeZero();
    }
    // Each figure is shown by its low 32 bits.
    WRITE_STAT_LOG("******[%-32s] StatCount:Max:%-6d  Current:%-6d  Inc:%-6d  Dec:%-6d ------",
                   strName.c_str(), StatLow32(countMax), StatLow32(current), StatLow32(inc), StatLow32(dec));
}

// Never destroyed: packets and objects released by other static destructors at exit still count.
#define COUNTER_STAT_ACCESSOR_(fn, type)           \
    type* fn() {                                   \
        static type* const s_counter = new type(); \
        return s_counter;                          \
    }

COUNTER_STAT_ACCESSOR_(GetAoiObjStat, AOI_OBJ_STAT)
COUNTER_STAT_ACCESSOR_(GetSceneObjStat, SCENE_OBJ_STAT)
COUNTER_STAT_ACCESSOR_(GetSpaceObjStat, SPACE_OBJ_STAT)
COUNTER_STAT_ACCESSOR_(GetPacketStat, PACKET_STAT)
COUNTER_STAT_ACCESSOR_(GetPlayerCount, PLAYER_STAT)
COUNTER_STAT_ACCESSOR_(GetPlayerObjStat, PLAYER_OBJ_STAT)
COUNTER_STAT_ACCESSOR_(GetClockCountStat, CLOCK_COUNT_STAT)
COUNTER_STAT_ACCESSOR_(GetAoiSceneStat, AOI_SCENE_COUNT_STAT)

#undef COUNTER_STAT_ACCESSOR_
