// Error-report macros: IF_NOT / IF_OK log a failed check to the main log at ERRO and let
// the caller's guarded statement recover; MY_ASSERT reports and always stops the process.
// Usable from any thread. Checks on input from peers or scripts use IF_NOT, never MY_ASSERT.
#pragma once

#include <atomic>

// Loaded from the debug settings; false by default.
extern std::atomic<bool> g_bAssertIF_NOT;
extern std::atomic<bool> g_bAssertOnCritcalExit;

// Writes "IF_NOT(%s)  ,%s(%d)  [%s]" through WRITE_ERROR_LOG; stops when g_bAssertIF_NOT is set.
void ReportIfNot(const char* expr, const char* file, int line, const char* func);
// The same with "IF_OK(%s)  ,%s(%d)  [%s]".
void ReportIfOk(const char* expr, const char* file, int line, const char* func);
// Prints "MY_ASSERT(%s)  ,%s(%d)  [%s]", logs the IF_NOT line, writes out the logs, aborts.
[[noreturn]] void ReportMyAssert(const char* expr, const char* file, int line, const char* func);

// The statement after IF_NOT(x) runs only when x is false.
#define IF_NOT(x) if (!(x) && (ReportIfNot(#x, __FILE__, __LINE__, __FUNCTION__), true))
// The statement after IF_OK(x) runs only when x is true; a false x is logged.
#define IF_OK(x) if ((x) || (ReportIfOk(#x, __FILE__, __LINE__, __FUNCTION__), false))
#define MY_ASSERT(x)                                                    \
    do {                                                                \
        if (!(x)) ReportMyAssert(#x, __FILE__, __LINE__, __FUNCTION__); \
    } while (0)

