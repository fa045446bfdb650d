// Wall-clock readings for measurements that are shown or stamped. Any thread.
#pragma once

#include <cstdint>

// Wall-clock microseconds since the epoch.
uint64_t GetTimeUS();

struct tm;
// The local calendar time now and its millisecond part.
void GetLocalTimeMs(tm& lt, int& ms);
