/*
 * Reads wall-clock time, either as microseconds since the epoch or as local calendar time with the
 * millisecond of the current second.
 */
#include "util/TimeUtil.h"

#include <sys/time.h>
#include <time.h>

uint64_t GetTimeUS() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

void GetLocalTimeMs(tm& lt, int& ms) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &lt);
    ms = static_cast<int>(tv.tv_usec / 1000);
}
