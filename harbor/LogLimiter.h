// LogLimiter: caps how many lines of one kind a peer can make the gateway write per second. Lines over the
// cap are counted and reported once, with the count, when the next second opens. One limiter per kind of
// client-triggered line; main thread only (no lock).
#pragma once

#include <cstdint>
#include <string>

#include "util/GlobalVars.h"
#include "util/LogService.h"

class LogLimiter {
public:
    explicit LogLimiter(const char* kind) : m_kind(kind) {}

    // True when one more line may be written now; `perSecond` is the cap.
    bool allow(uint32_t perSecond) {
        const uint64_t now = g_GlobalVars.UNIX_MS_TIME / 1000;
        if (now != m_second) {
            if (m_suppressed != 0)
                SL_WARN("client log lines suppressed, kind=" << m_kind << ", count=" << m_suppressed);
            m_second = now;
            m_written = 0;
            m_suppressed = 0;
        }
        if (m_written < perSecond) {
            ++m_written;
            return true;
        }
        ++m_suppressed;
        return false;
    }

private:
    const char* m_kind;
    uint64_t m_second = 0;
    uint32_t m_written = 0;
    uint64_t m_suppressed = 0;
};

// Writes `dat` at `level_macro` when the limiter allows it (cap from the gateway settings).
#define HARBOR_LIMITED(limiter, level_macro, dat)                                                 \
    do {                                                                                          \
        if ((limiter).allow(ProxyCrossData::getInstance().getClientLogLinesPerSecond())) level_macro(dat); \
    } while (0)
