// Limited lines are limited per kind, process-wide: the tests run before one in the same process may have
// used up a kind's window. A test (or a fixture) that looks for such a line gives the kinds room for its own
// scope; the limits in force before come back at its end.
#pragma once

#include <cstdint>

#include "util/LogLimiter.h"

struct RoomyLogLimits {
    const uint32_t lines = LogLimiter::limitLines(), seconds = LogLimiter::limitSeconds();
    RoomyLogLimits() { LogLimiter::setLimits(1000000, seconds); }
    ~RoomyLogLimits() { LogLimiter::setLimits(lines, seconds); }
    RoomyLogLimits(const RoomyLogLimits&) = delete;
    RoomyLogLimits& operator=(const RoomyLogLimits&) = delete;
};
