// Process-wide object counters: live count, its maximum, and increments and decrements per statistics period,
// dumped to the statistics log by the main loop. The counts are atomic, so any thread may update any counter
// without a lock (packets are counted on every thread at the rate of the traffic); bLockNeeded and refMutex
// remain for callers that group several reads. The accessors create each counter on first use (thread-safe)
// and it lives until process exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "thread/Mutex.h"
#include "util/SpreadCount.h"

struct COUNTER_STAT {
    std::atomic<int64_t> i64CountMax;      // the largest current value seen
    std::atomic<int64_t> i64CountCurrent;  // live objects now (no floor at zero)
    // Increments and decrements since the last dump, each thread in a slot of its own: packets are made on one
    // thread and freed on another, and one shared line for them cost a core-to-core move per count.
    SpreadCount<int64_t> i64Inc;
    SpreadCount<int64_t> i64Dec;
    bool bLockNeeded;
    Mutex refMutex;       // serialises the dump and the reset of a counter that bLockNeeded marks
    std::string strName;  // printed name; a null name gives ""

    COUNTER_STAT(const char* pszName, bool bLockNeeded);
    virtual ~COUNTER_STAT() {}
    COUNTER_STAT(const COUNTER_STAT&) = delete;
    COUNTER_STAT& operator=(const COUNTER_STAT&) = delete;

    // Answers the current value after the increment.
    int64_t Incre();
    void Decre();
    void ResetCounterStat();
    // Writes the counter's line to the statistics log (when STAT is permitted), then resets the period
    // counts.
    void OnAnalystTimer();
};

#define COUNTER_STAT_KIND_(type, locked)        \
    struct type : public COUNTER_STAT {         \
        type() : COUNTER_STAT(#type, locked) {} \
    }

COUNTER_STAT_KIND_(AOI_OBJ_STAT, true);           // area-of-interest objects of the scene server
COUNTER_STAT_KIND_(SCENE_OBJ_STAT, true);         // nothing updates it
COUNTER_STAT_KIND_(SPACE_OBJ_STAT, true);         // spaces of the central game server
COUNTER_STAT_KIND_(PACKET_STAT, true);            // packets alive, every program
COUNTER_STAT_KIND_(PLAYER_STAT, false);           // players (main thread)
COUNTER_STAT_KIND_(PLAYER_OBJ_STAT, false);       // player objects of the central game server (main thread)
COUNTER_STAT_KIND_(CLOCK_COUNT_STAT, false);      // nothing updates it
COUNTER_STAT_KIND_(AOI_SCENE_COUNT_STAT, false);  // area-of-interest scenes of the scene server (main thread)

#undef COUNTER_STAT_KIND_

AOI_OBJ_STAT* GetAoiObjStat();
SCENE_OBJ_STAT* GetSceneObjStat();
SPACE_OBJ_STAT* GetSpaceObjStat();
PACKET_STAT* GetPacketStat();
PLAYER_STAT* GetPlayerCount();
PLAYER_OBJ_STAT* GetPlayerObjStat();
CLOCK_COUNT_STAT* GetClockCountStat();
AOI_SCENE_COUNT_STAT* GetAoiSceneStat();
