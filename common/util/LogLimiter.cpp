/*
 * Limits how many log lines of each kind get written: a LogLimiter allows a fixed number of lines
 * per time window and counts the rest. The count is written as a single "suppressed" line, either
 * by the first allow of the next window or by the periodic reportDue. Line and window limits are
 * shared atomics for all limiters, and a registry that is never freed lists every limiter for
 * reportDue. LogLimiterSet keeps one limiter per key up to a cap and sends further keys to a
 * shared overflow limiter.
 */
#include "util/LogLimiter.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "util/LogService.h"
#include "util/LogText.h"

namespace {

std::atomic<uint32_t> g_limitLines{LogLimiter::DEFAULT_LINES};
std::atomic<uint32_t> g_limitSeconds{LogLimiter::DEFAULT_SECONDS};
// Monotonic time before which reportDue does nothing; 0 lets the first call through.
std::atomic<uint64_t> g_nextReportMs{0};

// A coarse monotonic clock, unaffected by changes to wall-clock time. 5 s and 250000000 ns give
// 5250 ms.
uint64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Every living limiter, for the periodic report. Never destroyed: limiters that are static objects unregister
// during exit, after which the registry must still be there.
struct Registry {
    std::mutex mutex;
    std::vector<LogLimiter*> limiters;
};
Registry& registry() {
    // Allocated and never freed, so limiters destroyed during exit can still unregister.
    static Registry* s_registry = new Registry();
    return *s_registry;
}

}  // namespace

// Reports at WARN for ERRO and CRIT, at APP for any level from APP up, and at the given level
// otherwise.
LogLimiter::LogLimiter(std::string kind, LOG_LEVEL level)
    : m_kind(std::move(kind)),
      m_reportLevel(level == ERRO || level == CRIT ? WARN
                    : level >= APP                 ? APP
                                                   : level) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.limiters.push_back(this);
}

LogLimiter::~LogLimiter() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Removes every entry for this limiter, so no dangling pointer stays behind for reportDue.
    r.limiters.erase(std::remove(r.limiters.begin(), r.limiters.end(), this), r.limiters.end());
}

bool LogLimiter::allowAt(uint64_t nowMs, uint32_t lines, uint64_t windowMs, uint64_t& toReport) {
    std::lock_guard<std::mutex> lock(m_mutex);
    toReport = 0;
    // The first call, or a full window having passed, starts a new window and hands back the old
    // window's suppressed count.
    if (!m_open || nowMs - m_windowStartMs >= windowMs) {
        toReport = m_suppressed;
        m_open = true;
        m_windowStartMs = nowMs;
        m_written = 0;
        m_suppressed = 0;
    }
    // With 3 lines allowed, calls 1 to 3 pass and calls 4 and 5 are counted. The first call after
    // the window then passes and returns toReport 2.
    if (m_written < lines) {
        ++m_written;
        return true;
    }
    ++m_suppressed;
    return false;
}

uint64_t LogLimiter::takeDue(uint64_t nowMs, uint64_t windowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a full window with a count gives anything. The window itself is left alone, but zeroing
    // the count keeps allow from reporting it again.
    if (!m_open || m_suppressed == 0 || nowMs - m_windowStartMs < windowMs) return 0;
    const uint64_t count = m_suppressed;
    m_suppressed = 0;
    return count;
}

bool LogLimiter::allow() {
    uint64_t toReport = 0;
    // The shared limits are read on every call, so setLimits takes effect at the next window
    // check.
    const bool ok = allowAt(monotonicMs(), limitLines(), uint64_t{limitSeconds()} * 1000u, toReport);
    // Written after allowAt has released the limiter's mutex.
    if (toReport != 0) writeSuppressed(m_kind, toReport, m_reportLevel);
    return ok;
}

void LogLimiter::writeSuppressed(const std::string& kind, uint64_t count, LOG_LEVEL level) {
    // Only levels up to WARN and APP get here (see the constructor); the line kind follows the level.
    const LOG_LINE_KIND lineKind = level == DEBUG   ? LOG_LINE_DEBUG
                                   : level == LOOSE ? LOG_LINE_LOOSE
                                   : level == INFO  ? LOG_LINE_INFO
                                   : level == APP   ? LOG_LINE_APP
                                                    : LOG_LINE_WARN;
    // The kind goes through logOutside before being placed in the line.
    SL_LEVEL_(level, lineKind, "log lines suppressed, kind=" << logOutside(kind) << ", count=" << count);
}

void LogLimiter::setLimits(uint32_t lines, uint32_t windowSeconds) {
    g_limitLines.store(lines, std::memory_order_relaxed);
    // A zero window becomes 1 s. Zero lines is kept, which suppresses every line.
    g_limitSeconds.store(windowSeconds == 0 ? 1 : windowSeconds, std::memory_order_relaxed);
}

uint32_t LogLimiter::limitLines() {
    return g_limitLines.load(std::memory_order_relaxed);
}

uint32_t LogLimiter::limitSeconds() {
    return g_limitSeconds.load(std::memory_order_relaxed);
}

void LogLimiter::reportDue() {
    const uint64_t now = monotonicMs();
    uint64_t next = g_nextReportMs.load(std::memory_order_relaxed);
    // Runs at most once a second; when several threads are due, the compare-and-swap lets exactly
    // one through.
    if (now < next || !g_nextReportMs.compare_exchange_strong(next, now + 1000)) return;
    const uint64_t windowMs = uint64_t{limitSeconds()} * 1000u;
    struct Due {
        std::string kind;
        uint64_t count;
        LOG_LEVEL level;
    };
    // Counts are gathered under the registry lock and written after it is released, so the mutex
    // is not held while lines are written.
    std::vector<Due> due;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (LogLimiter* l : r.limiters) {
            const uint64_t count = l->takeDue(now, windowMs);
            // The kind and level are copied, so the lines below never touch a limiter after the
            // lock is gone.
            if (count != 0) due.push_back({l->kind(), count, l->reportLevel()});
        }
    }
    for (const Due& d : due) writeSuppressed(d.kind, d.count, d.level);
}

LogLimiter& clientConnectionLog() {
    // Never destroyed, so it stays registered for the life of the process.
    static LogLimiter* s_limiter = new LogLimiter("client connection lines");
    return *s_limiter;
}

LogLimiter& unprovenConnectionLog() {
    static LogLimiter* s_limiter = new LogLimiter("unproven peer connection lines");
    return *s_limiter;
}

// Keys beyond maxKinds share m_other, whose kind is the set's name followed by "(other kinds)".
LogLimiterSet::LogLimiterSet(std::string name, size_t maxKinds, LOG_LEVEL level)
    : m_name(std::move(name)),
      m_maxKinds(maxKinds),
      m_level(level),
      m_other(m_name + "(other kinds)", level) {}

bool LogLimiterSet::allow(const std::string& key) {
    LogLimiter* limiter = &m_other;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_limiters.find(key);
        if (it != m_limiters.end()) {
            limiter = it->second.get();
        } else if (m_limiters.size() < m_maxKinds) {
            // Each new limiter's kind is the set's name followed by the key; name "peer:" and key
            // "x" give "peer:x".
            limiter = m_limiters.emplace(key, std::make_unique<LogLimiter>(m_name + key, m_level))
                          .first->second.get();
        }
    }
    // Called outside the set's mutex; nothing shown ever removes a limiter from the map, so the
    // pointer stays valid.
    return limiter->allow();
}
