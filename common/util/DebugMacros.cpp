#include "DebugMacros.h"

#include <stdio.h>
#include <stdlib.h>

#include "net/LuaOpCodes.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/GlobalVarsLoad.h"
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

void LogLuaSndPkg(const char* tag1, const char* tag2, Packet* packet) {
    if (packet == nullptr || !g_GlobalVars.bDumpLuaSndPkg || !ShouldTracePkg(packet)) return;
    char line[1024];
    snprintf(line, sizeof(line),
             "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s] [%s] [LUA_SND_PKG].",
             packet->getAid(), packet->getCid(), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
             packet->getOpCode(), GetOpCodeName(packet->getOpCode()), packet->getEncodeType(),
             static_cast<unsigned>(packet->size()), packet->getPacketId(), tag1 ? tag1 : "", tag2 ? tag2 : "");
    if (g_GlobalVars.bEnableLogNet) SL_NET(line);
    if (g_GlobalVars.bPrintPkgInfo) PrintAndLogApp("%s", line);
    if (g_GlobalVars.bDumpPkgBinIfNeeded) packet->dumpPkgAsString(2, 16, true, "");
}
