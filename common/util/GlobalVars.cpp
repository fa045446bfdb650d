/*
 * Records the process id, the id of the thread running static initialisation and the local time at
 * start-up, split into calendar fields down to microseconds. The constructor of the single global
 * object sets all three. The four lookups test an opcode against integer sets read through get().
 * End-handle logging is on unless the global flag is set or the opcode is listed.
 */
#include "util/GlobalVars.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Set again by the constructor below.
pid_t g_iPid = getpid();
uint32_t g_uAppTid = static_cast<uint32_t>(gettid());

CGlobalVars::CGlobalVars() {
    InitProcessCreateDT();
    g_uAppTid = static_cast<uint32_t>(gettid());
    g_iPid = getpid();
}

void CGlobalVars::InitProcessCreateDT() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    tm lt;
    localtime_r(&secs, &lt);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted into calendar form.
    ProcessCreateDT.uYear = static_cast<uint32_t>(lt.tm_year + 1900);
    ProcessCreateDT.uMonth = static_cast<uint32_t>(lt.tm_mon + 1);
    ProcessCreateDT.uDay = static_cast<uint32_t>(lt.tm_mday);
    ProcessCreateDT.uHour = static_cast<uint32_t>(lt.tm_hour);
    ProcessCreateDT.uMinute = static_cast<uint32_t>(lt.tm_min);
    ProcessCreateDT.uSecond = static_cast<uint32_t>(lt.tm_sec);
    ProcessCreateDT.uMicroSecond = static_cast<uint32_t>(tv.tv_usec);
    // tm_wday runs 0 to 6, with 0 for Sunday.
    ProcessCreateDT.uDayOfWeek = static_cast<uint32_t>(lt.tm_wday);
}

bool CGlobalVars::IsDisableTracePkg(int luaOpcode) const {
    return setDisableTracePkg.get().count(luaOpcode) != 0;
}
bool CGlobalVars::isDisableLogReadWritePkg(int luaOpcode) const {
    return setDisableLogReadWritePkg.get().count(luaOpcode) != 0;
}
bool CGlobalVars::IsX2CNoLogPkg(int luaOpcode) const {
    return setX2CNoLogPkg.get().count(luaOpcode) != 0;
}
bool CGlobalVars::IsEnableLogEndHandle(int luaOpcode) const {
    // The global flag overrides the list. Unlike the three lookups above, a listed opcode here
    // means false.
    if (bDontLogEndHandlePacket) return false;
    return setDisableLogEndHandle.get().count(luaOpcode) == 0;
}

CGlobalVars g_GlobalVars;
