// The printf-style reporting functions and the fatal stop on top of the logging services.
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "lua/lua_aux.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

namespace {

std::atomic<PFN_CRITICAL_EXIT_HOOK> g_criticalExitHook{nullptr};
std::atomic<PFN_LOG_LINE_TIMER> g_logLineTimer{nullptr};

// Formats into buf, keeping at most MAX_LOG_BUF - 3 characters.
void formatText(char (&buf)[MAX_LOG_BUF], const char* fmt, va_list args) {
    if (vsnprintf(buf, MAX_LOG_BUF - 2, fmt, args) < 0) buf[0] = '\0';
}

// "[app:tid][MMDD hhmmss'mmm] ", at most 253 characters.
void consoleHead(char (&head)[256]) {
    tm lt;
    int ms;
    GetLocalTimeMs(lt, ms);
    snprintf(head, 254, "[%s:%d][%02d%02d %02d%02d%02d'%03d] ", GetAppNameFull(), static_cast<int>(gettid()),
             lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
}

void printWithHead(const char* fmt, const char* text) {
    char head[256];
    consoleHead(head);
    printf(fmt, head, text);
    fflush(stdout);
}

}  // namespace

#define FORMAT_ARGS_(buf, fmt)       \
    char buf[MAX_LOG_BUF];           \
    do {                             \
        va_list _args;               \
        va_start(_args, fmt);        \
        formatText(buf, fmt, _args); \
        va_end(_args);               \
    } while (0)

void PrintAndLogMsg(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    if (g_GlobalVars.bPrintAndLogMsgEnablePrint && isConsole()) printWithHead("\r\n[INFO] %s %s.", text);
    SL_TICK_ANALYST(LOG_LINE_INFO);
    log_service::instance()->writeLine(INFO, text);
}

void PrintAndLogError(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    if (isConsole()) printWithHead("\r\n[ERROR] %s %s.", text);
    SL_TICK_ANALYST(LOG_LINE_INFO);
    log_service::instance()->writeLine(INFO, text);
}

void PrintAndLogApp(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    if (isConsole()) printWithHead("\r\n%s %s.", text);
    if (log_service::instance()->permit(APP)) {
        SL_TICK_ANALYST(LOG_LINE_APP);
        log_service::instance()->writeLine(APP, text);
    }
}

void PrintAndLogAppNoDT(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    if (isConsole()) {
        printf("\r\n%s.", text);
        fflush(stdout);
    }
    if (log_service::instance()->permit(APP)) {
        SL_TICK_ANALYST(LOG_LINE_APP);
        log_service::instance()->writeLine(APP, text);
    }
}

void PrintDebugMsg(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    printWithHead("\r\n[DBG] %s %s.", text);
}

void PrintMsg(const char* fmt, ...) {
    char text[MAX_LOG_BUF];
    va_list args;
    va_start(args, fmt);
    if (vsnprintf(text, MAX_LOG_BUF, fmt, args) < 0) text[0] = '\0';
    va_end(args);
    printWithHead("\r\n%s %s", text);
}

void WRITE_ERROR_LOG(const char* fmt, ...) {
    if (!log_service::instance()->permit(ERRO)) return;
    FORMAT_ARGS_(text, fmt);
    SL_TICK_ANALYST(LOG_LINE_ERROR);
    log_service::instance()->writeLine(ERRO, text);
}

void WRITE_STAT_LOG(const char* fmt, ...) {
    if (!log_service::instance()->permit(STAT)) return;
    FORMAT_ARGS_(text, fmt);
    SL_TICK_ANALYST(LOG_LINE_STAT);
    log_service::get_logstat_service()->writeLine(STAT, text);
}

void WRITE_START_UP_LOG(const char* fmt, ...) {
    FORMAT_ARGS_(text, fmt);
    char head[256];
    consoleHead(head);
    GET_GLOBAL_LUA(pfnOutputLuaDbgString)(nullptr, "[START_UP_LOG] %s %s.", head, text);
}

void SetLogLineTimer(PFN_LOG_LINE_TIMER timer) {
    g_logLineTimer.store(timer);
}

void LogLineTimer::close() {
    if (PFN_LOG_LINE_TIMER timer = g_logLineTimer.load(std::memory_order_relaxed)) timer(m_kind, m_beginUS);
}

void SetCriticalExitHook(PFN_CRITICAL_EXIT_HOOK hook) {
    g_criticalExitHook.store(hook);
}

void CRITICAL_EXIT(const char* fmt, ...) {
    static std::atomic<bool> s_inProgress{false};
    if (s_inProgress.exchange(true)) {
        // A second fatal stop from the hook or another thread: the first one reports.
        fprintf(stderr, "CRITICAL_EXIT during CRITICAL_EXIT\n");
        _exit(1);
    }
    FORMAT_ARGS_(text, fmt);
    {
        SL_TICK_ANALYST(LOG_LINE_CRIT);
        // The reason is written whatever the level: a fatal stop must never go unexplained.
        log_service::instance()->writeLine(CRIT, text);
    }
    fprintf(stderr, "[CRIT ] CRITICAL_EXIT: %s\n", text);
    fflush(stderr);
    PFN_CRITICAL_EXIT_HOOK hook = g_criticalExitHook.load();
    if (hook) hook();
    log_service::instance()->forceToFile();
    log_service::get_logstat_service()->forceToFile();
    fflush(stdout);
    if (g_bAssertOnCritcalExit) abort();
    // From a worker (a start-up worker of vault, say), exit() would run the static destructors under the main
    // thread still using them, and the process could end on a crash or a made-up code instead: the logs are
    // written out above, so end at once.
    if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid()) _exit(1);
    exit(1);
}
