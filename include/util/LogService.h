// Levelled logging to rolling files. Two services: the main log (DEBUG..APP) and the
// statistics log (STAT). Any thread may log: a line is built in the calling thread's own
// stream without a lock; only the hand-over to the file takes the service's output mutex.
// Callers test permit() first (the SL_ macros do), so a suppressed line costs one comparison.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>

#include "DebugMacros.h"
#include "SafeVec.h"
#include "thread/Mutex.h"
#include "util/GlobalVars.h"
#include "util/TimeUtil.h"

enum LOG_LEVEL { DEBUG = 0, LOOSE = 1, INFO = 2, WARN = 3, ERRO = 4, CRIT = 5, APP = 6, STAT = 7, NONE = 8 };

// Line tags indexed by level, seven characters each.
extern const char* const LEVEL_HEAD[8];

// Formatted reporting texts are cut to MAX_LOG_BUF - 3 characters.
enum { MAX_LOG_BUF = 32768 };

// Abstract output of a service; called only under the service's output mutex.
class v_log_ostream {
public:
    virtual ~v_log_ostream() {}
    virtual v_log_ostream& operator<<(const std::string& line) = 0;
    virtual void flush(const char*, size_t) {}
    virtual void destroy() = 0;
    virtual void forceToFile() {}
    virtual size_t getBufLogSize() { return 0; }
};

// A thread's line stream: an ostream over a growable text the service reads without copying.
class log_line_stream : public std::ostream {
public:
    log_line_stream();
    std::string& text() { return m_buf.m_text; }
    // Empties the text and restores the stream's state and format, so that a failed insertion
    // (a null text sets badbit) or a manipulator (std::hex) of one line cannot reach the next.
    void clear_text();

private:
    struct textbuf : public std::streambuf {
        std::string m_text;
        int_type overflow(int_type ch) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };
    textbuf m_buf;
};

typedef CSafeVec<log_line_stream*> VEC_OSTRINGSTREAM;

class log_service {
public:
    explicit log_service(const std::string& nameTag = "");
    virtual ~log_service();

    log_service(const log_service&) = delete;
    log_service& operator=(const log_service&) = delete;

    // Process-wide services, created on first use and kept until exit.
    static log_service* instance() {
        static log_service* s_main = createMain();
        return s_main;
    }
    static log_service* get_logstat_service() {
        static log_service* s_stat = createStat();
        return s_stat;
    }

    // (Re)opens the output: level, base path, file size in MiB, files kept, buffer in MiB.
    // A log file that cannot be opened ends the process (exit code 1).
    void init(int level, const std::string& path, size_t fsize, size_t fcount, size_t bufSize,
              int flushLogIntervalSeconds = 0);

    void set_level(LOG_LEVEL level);
    LOG_LEVEL getLogLevel() const { return static_cast<LOG_LEVEL>(m_level.load(std::memory_order_relaxed)); }
    bool permit(LOG_LEVEL level) const {
        return static_cast<int>(level) >= m_level.load(std::memory_order_relaxed);
    }

    // Starts a line: the thread's stream with the head written, "<tag>[tid][MMDD hhmmss'mmm] " and one
    // blank more, so the caller's text follows two blanks. Finish it with flush(level).
    std::ostream& head(LOG_LEVEL level);
    // Ends the line and hands it to the output; echoes it per iPrintLogLevel.
    void flush(LOG_LEVEL level);
    // Writes a complete text (no line end) as one line at `level`, without a level check.
    void writeLine(LOG_LEVEL level, const char* text);

    size_t getBufLogSize();
    void forceToFile();
    // At exit: writes out the buffer and reports the lines the file lost, in it or on standard error.
    void reportLostAtExit();
    // Kept for the very end of the process: written (at APP) by the last exit handler, after every line the
    // teardown and the exit handlers log. A later call replaces an earlier one.
    void setLastLine(const std::string& text);
    // The name in "<program> stops, exit code N", set at start by a program whose log ends with that line, so
    // that a start that ends before its main loop (start_setting::failWith) ends its log the same way.
    void setStopName(const std::string& program);
    // That line for `code`; empty when no name was set.
    std::string stopLine(int code);

    // The file path the service writes for `path` (the statistics tag goes before the last component).
    std::string filePathFor(const std::string& path) const;

private:
    static log_service* createMain();
    static log_service* createStat();
    log_line_stream* threadStream(bool create);

    Mutex m_mutexOutput;
    v_log_ostream* m_output;  // guarded by m_mutexOutput
    std::atomic<int> m_level;
    Mutex m_mutexVecOSS;
    VEC_OSTRINGSTREAM m_vecOutputStringStream;  // guarded by m_mutexVecOSS
    pthread_key_t m_TlsOutputStringStream;
    std::string m_strNameTag;
    std::string m_lastLine;  // guarded by m_mutexOutput
    std::string m_stopName;  // guarded by m_mutexOutput
};

// Initialises the main service, then the statistics service.
class logger {
public:
    void init(int level, const std::string& path, size_t fsize, size_t fcount, size_t bufSize,
              int flushLogIntervalSeconds = 0);
};

bool isConsole();

// printf-style reporting; see each for console and log behaviour.
void PrintAndLogMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintAndLogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintAndLogApp(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintAndLogAppNoDT(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintDebugMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WRITE_ERROR_LOG(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void WRITE_STAT_LOG(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Hands "[START_UP_LOG] <console head> <text>." to the script host's debug output function.
void WRITE_START_UP_LOG(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The fatal stop: writes its reason to the main log whatever the level and to stderr,
// writes out both logs (through the frame's hook when set), then exits with code 1
// (or aborts when g_bAssertOnCritcalExit is set). Works before the application exists.
[[noreturn]] void CRITICAL_EXIT(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The frame sets this to its logger re-initialisation; CRITICAL_EXIT calls it when set.
typedef void (*PFN_CRITICAL_EXIT_HOOK)();
void SetCriticalExitHook(PFN_CRITICAL_EXIT_HOOK hook);

#define PRINT_AND_LOG PrintAndLogMsg

// What a log line is timed as: the profiler keeps one section per kind (ANALYST_LOG_DEBUG ..
// ANALYST_LOG_NET, in this order). Mostly the line's level; network traces are a kind of their own.
enum LOG_LINE_KIND {
    LOG_LINE_DEBUG,
    LOG_LINE_LOOSE,
    LOG_LINE_INFO,
    LOG_LINE_WARN,
    LOG_LINE_ERROR,
    LOG_LINE_CRIT,
    LOG_LINE_APP,
    LOG_LINE_STAT,
    LOG_LINE_NET,
};

// Takes the time of one log line (begun at beginUS, ended now). The profiler sets it when it is linked in
// (analyst/TickAnalyst.cpp); without one, lines are not timed. Any thread.
typedef void (*PFN_LOG_LINE_TIMER)(LOG_LINE_KIND kind, uint64_t beginUS);
void SetLogLineTimer(PFN_LOG_LINE_TIMER timer);

// Times the log line written in its scope, under the switch of section timing
// (g_GlobalVars.PROFILE_ENABLE_ANALYST): off, it costs one flag test at each end and reads no clock.
class LogLineTimer {
public:
    explicit LogLineTimer(LOG_LINE_KIND kind) : m_kind(kind), m_beginUS(0) {
        if (g_GlobalVars.PROFILE_ENABLE_ANALYST) m_beginUS = GetTimeUS();
    }
    ~LogLineTimer() {
        // A line begun while timing was off has no start time and is not counted.
        if (g_GlobalVars.PROFILE_ENABLE_ANALYST && m_beginUS != 0) close();
    }
    LogLineTimer(const LogLineTimer&) = delete;
    LogLineTimer& operator=(const LogLineTimer&) = delete;

private:
    void close();

    LOG_LINE_KIND m_kind;
    uint64_t m_beginUS;
};

// Every log line is timed under the profiling section of its kind.
#define SL_TICK_ANALYST(kind) LogLineTimer _slTickAnalyst(kind)

#define SL_LOG_LINE_(svc, level, kind, dat) \
    do {                                    \
        SL_TICK_ANALYST(kind);              \
        log_service* _slSvc = (svc);        \
        _slSvc->head(level) << dat;         \
        _slSvc->flush(level);               \
    } while (0)

#define SL_LEVEL_(level, kind, dat)                                                                          \
    do {                                                                                                     \
        if (log_service::instance()->permit(level)) SL_LOG_LINE_(log_service::instance(), level, kind, dat); \
    } while (0)

#define SL_DEBUG(dat) SL_LEVEL_(DEBUG, LOG_LINE_DEBUG, dat)
#define SL_LOOSE(dat) SL_LEVEL_(LOOSE, LOG_LINE_LOOSE, dat)
#define SL_INFO(dat) SL_LEVEL_(INFO, LOG_LINE_INFO, dat)
#define SL_WARN(dat) SL_LEVEL_(WARN, LOG_LINE_WARN, dat)
#define SL_ERRO(dat) SL_LEVEL_(ERRO, LOG_LINE_ERROR, dat)
#define SL_CRITICAL(dat) SL_LEVEL_(CRIT, LOG_LINE_CRIT, dat)
#define SL_APP(dat) SL_LEVEL_(APP, LOG_LINE_APP, dat)
// Statistics lines are checked against the MAIN service's level.
#define SL_STAT(dat)                                                                       \
    do {                                                                                   \
        if (log_service::instance()->permit(STAT))                                         \
            SL_LOG_LINE_(log_service::get_logstat_service(), STAT, LOG_LINE_STAT, dat); \
    } while (0)
// Network traces follow the debug switch bEnableLogNet, not the level.
#define SL_NET(dat)                                                                                       \
    do {                                                                                                  \
        if (g_GlobalVars.bEnableLogNet) SL_LOG_LINE_(log_service::instance(), APP, LOG_LINE_NET, dat); \
    } while (0)

#define SL_PRINT_(level_macro, dat)                        \
    do {                                                   \
        std::ostringstream _slPrintOss;                    \
        _slPrintOss << dat;                                \
        PrintAndLogError("%s", _slPrintOss.str().c_str()); \
        level_macro(_slPrintOss.str());                    \
    } while (0)
#define SL_PRINT_ERRO(dat) SL_PRINT_(SL_ERRO, dat)
#define SL_PRINT_INFO(dat) SL_PRINT_(SL_INFO, dat)
