/*
 * Reports failed checks to the error log. IF_NOT and IF_OK reports stop the process only when
 * g_bAssertIF_NOT is set, while MY_ASSERT always stops it after also printing to stdout. Stopping
 * forces both log services to file and flushes stdout before abort, so the last messages survive.
 */
#include "DebugMacros.h"

#include <stdio.h>
#include <stdlib.h>

#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/Util.h"

std::atomic<bool> g_bAssertIF_NOT{false};
std::atomic<bool> g_bAssertOnCritcalExit{false};

namespace {
[[noreturn]] void stopByAssertion() {
    log_service::instance()->forceToFile();
    log_service::get_logstat_service()->forceToFile();
    fflush(stdout);
    abort();
}
}  // namespace

void ReportIfNot(const char* expr, const char* file, int line, const char* func) {
    WRITE_ERROR_LOG("IF_NOT(%s)  ,%s(%d)  [%s]", expr, file, line, func);
    if (g_bAssertIF_NOT) stopByAssertion();
}

void ReportIfOk(const char* expr, const char* file, int line, const char* func) {
    WRITE_ERROR_LOG("IF_OK(%s)  ,%s(%d)  [%s]", expr, file, line, func);
    if (g_bAssertIF_NOT) stopByAssertion();
}

void ReportMyAssert(const char* expr, const char* file, int line, const char* func) {
    printf("MY_ASSERT(%s)  ,%s(%d)  [%s]", expr, file, line, func);
    WRITE_ERROR_LOG("IF_NOT(%s)  ,%s(%d)  [%s]", expr, file, line, func);
    stopByAssertion();
}
