// LogLimiter: bounds how many lines of one kind the outside (a client, a peer, their traffic through the
// scripts) can make a program write. A kind writes at most `LimitLines` lines per window of `LimitSeconds`
// (the `Log` section; one pair for every kind of every program); lines over it are counted, and the count is
// written as "log lines suppressed, kind=..., count=..." once the window has passed (at the next line of the
// kind or at the main loop's next report, whichever comes first), at the level of the lines it stands for: a
// count of INFO lines is INFO, of ERROR or CRIT lines WARN, of APP or STAT lines (the normal events every
// login writes) APP. Any thread: each limiter has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/LogService.h"

class LogLimiter {
public:
    // `level`: the level of the lines of this kind (the suppressed count of ERROR and CRIT lines is WARN, of
    // APP and STAT lines APP).
    explicit LogLimiter(std::string kind, LOG_LEVEL level = WARN);
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when one more line of this kind may be written now (process-wide limits, monotonic clock).
    bool allow();
    // The same at a given time and limits; answers the suppressed count of a passed window to report (0:
    // none).
    bool allowAt(uint64_t nowMs, uint32_t lines, uint64_t windowMs, uint64_t& toReport);
    // The suppressed count of a window that has passed by `nowMs`, taken for reporting (0: nothing to
    // report).
    uint64_t takeDue(uint64_t nowMs, uint64_t windowMs);
    const std::string& kind() const { return m_kind; }
    // The level its "log lines suppressed" line is written at.
    LOG_LEVEL reportLevel() const { return m_reportLevel; }

    // Process-wide limits: lines per window (0 writes none of the limited lines) and the window in seconds
    // (at least 1). The frame sets them from the `Log` section at every (re)initialisation of the logs.
    static void setLimits(uint32_t lines, uint32_t windowSeconds);
    static uint32_t limitLines();
    static uint32_t limitSeconds();
    // Writes the counts of every limiter whose window has passed; cheap when called every tick (runs once a
    // second). The main loop calls it.
    static void reportDue();

    static const uint32_t DEFAULT_LINES = 10;
    static const uint32_t DEFAULT_SECONDS = 10;

private:
    static void writeSuppressed(const std::string& kind, uint64_t count, LOG_LEVEL level);

    const std::string m_kind;
    const LOG_LEVEL m_reportLevel;
    std::mutex m_mutex;
    bool m_open = false;           // a window is running
    uint64_t m_windowStartMs = 0;  // start of the running (or last) window
    uint32_t m_written = 0;        // lines written in that window
    uint64_t m_suppressed = 0;     // lines suppressed in it, not yet reported
};

// A bounded family of limiters keyed by a text the caller chooses (the call site of a script's line):
// at most `maxKinds` keys get their own limiter, every further key shares one limiter "<name>(other kinds)".
// `level`: the level of the lines it limits, which their suppressed counts follow (see LogLimiter).
class LogLimiterSet {
public:
    LogLimiterSet(std::string name, size_t maxKinds, LOG_LEVEL level = WARN);
    bool allow(const std::string& key);

private:
    const std::string m_name;
    const size_t m_maxKinds;
    const LOG_LEVEL m_level;
    std::mutex m_mutex;  // guards m_limiters; the limiters themselves lock on their own
    std::map<std::string, std::unique_ptr<LogLimiter>> m_limiters;
    LogLimiter m_other;
};

// Limiters that live in statics are never destroyed (`*new`): threads may still log while the process exits.

// The level of a line macro, for the limiters the macros below make: SL_LIMIT_LEVEL_(SL_INFO) is INFO.
#define SL_LIMIT_LEVEL_(level_macro) SL_LIMIT_LEVEL_OF_##level_macro
#define SL_LIMIT_LEVEL_OF_SL_DEBUG DEBUG
#define SL_LIMIT_LEVEL_OF_SL_LOOSE LOOSE
#define SL_LIMIT_LEVEL_OF_SL_INFO INFO
#define SL_LIMIT_LEVEL_OF_SL_WARN WARN
#define SL_LIMIT_LEVEL_OF_SL_ERRO ERRO
#define SL_LIMIT_LEVEL_OF_SL_CRITICAL CRIT
#define SL_LIMIT_LEVEL_OF_SL_APP APP
#define SL_LIMIT_LEVEL_OF_SL_STAT STAT

// Writes `dat` through `level_macro` (SL_ERRO, SL_WARN, ...) when `limiter` allows one more line.
#define SL_LIMITED_BY(limiter, level_macro, dat) \
    do {                                         \
        if ((limiter).allow()) level_macro(dat); \
    } while (0)

// The same with a limiter of its own for this one line of the source, named `kind`.
#define SL_LIMITED(kind, level_macro, dat)                                                       \
    do {                                                                                         \
        static LogLimiter& _slLineLimiter = *new LogLimiter(kind, SL_LIMIT_LEVEL_(level_macro)); \
        SL_LIMITED_BY(_slLineLimiter, level_macro, dat);                                         \
    } while (0)

// A line the far end of a connection can cause (bad framing, bad opcodes): limited per kind, with the lines
// of client links and of the cluster's own links counted apart, so a client flood never hides a peer's line.
#define SL_PEER_LIMITED(isClient, kind, level_macro, dat)                                                  \
    do {                                                                                                   \
        static LogLimiter& _slClientLimiter =                                                              \
            *new LogLimiter(kind " (client)", SL_LIMIT_LEVEL_(level_macro));                               \
        static LogLimiter& _slPeerLimiter = *new LogLimiter(kind " (peer)", SL_LIMIT_LEVEL_(level_macro)); \
        SL_LIMITED_BY((isClient) ? _slClientLimiter : _slPeerLimiter, level_macro, dat);                   \
    } while (0)

// The one limiter of the connection lines of client links (accepted, failed, closed): any client can open and
// close connections as fast as it likes, so together they make one kind, "client connection lines".
LogLimiter& clientConnectionLog();

// The same for the connections to a peer port that have not proven themselves yet (a stranger opens them as
// fast as a client): their own kind, so a flood of them never hides a client's line, nor the reverse.
LogLimiter& unprovenConnectionLog();

// A line of a connection's life, by the socket's own choice (Socket::connectionLines): in full for the
// cluster's proven links, limited for client links and unproven peer connections.
#define SL_CONNECTION_LIMITED(socket, level_macro, dat)           \
    do {                                                          \
        LogLimiter* _slConnLimiter = (socket).connectionLines();  \
        if (_slConnLimiter == nullptr)                            \
            level_macro(dat);                                     \
        else                                                      \
            SL_LIMITED_BY(*_slConnLimiter, level_macro, dat);     \
    } while (0)

// A line of a connection's life: written in full for the cluster's own links, limited for client links.
#define SL_CLIENT_LIMITED(isClient, level_macro, dat)               \
    do {                                                            \
        if (isClient)                                               \
            SL_LIMITED_BY(clientConnectionLog(), level_macro, dat); \
        else                                                        \
            level_macro(dat);                                       \
    } while (0)
