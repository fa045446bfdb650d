// Timers a dropped link starts to connect again: the harness stands in for the reconnect (a fresh link on a
// closed descriptor), so the retry timers the drop added are removed, and only those: whatever else the drop
// starts (a hold, a give-up) keeps running. Keys are handed out in order; a probe timer added and removed at
// once marks where a drop's timers begin and end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/Clock.h"

inline unsigned clockMark() {
    const unsigned key = Clock::addClock(new Clock("fuzzMark", 1000, 1, false));
    Clock::removeClock(key);
    return key;
}

// Removes the timers named `name` added after `mark` (taken before the drop). The caller expects the drop to
// have started one: when none matched (the timer was renamed, or the drop no longer retries), the retry
// timers would pile up unnoticed across inputs, so the target stops and libFuzzer keeps the input.
inline void removeClocksSince(unsigned mark, const std::string& name) {
    const unsigned end = clockMark();
    int removed = 0;
    for (unsigned key = mark + 1; key != end; ++key) {
        Clock* clock = Clock::getClock(key);
        if (clock != nullptr && clock->getName() == name) {
            Clock::removeClock(key);
            ++removed;
        }
    }
    if (removed == 0) {
        fprintf(stderr, "check failed: no timer \"%s\" was started since the mark\n", name.c_str());
        abort();
    }
}
