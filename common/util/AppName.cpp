/*
 * Keeps the process-wide program name and application ID, and builds two things from them. One is
 * a "name_id_pid" label that is formatted once and cached. The other is a log path rewrite that
 * puts the process creation time and pid in front of the file name.
 */
#include "util/AppName.h"

#include <cstdio>
#include <mutex>

#include "util/GlobalVars.h"

namespace {
std::string& appNameBase() {
    static std::string name;
    return name;
}
uint32_t g_uAppID = 0;
}  // namespace

void setAppNameBase(const char* name) {
    appNameBase() = name ? name : "";
}

const std::string& GetAppNameStr() {
    return appNameBase();
}

const char* getExeName() {
    return appNameBase().c_str();
}

void setAppID(uint32_t id) {
    g_uAppID = id;
}

uint32_t* GetAppIDVar() {
    return &g_uAppID;
}

const char* GetAppNameFull() {
    static char full[1024];
    static std::once_flag once;
    std::call_once(once, [] {
        // Runs only on the first call, so later setAppNameBase or setAppID calls do not change the
        // label. For example, name "gate", ID 3 and pid 42 give "gate_3_42" followed by four
        // padding spaces.
        snprintf(full, 1023, "%s_%u_%-6u", appNameBase().c_str(), g_uAppID, static_cast<unsigned>(g_iPid));
    });
    return full;
}

void FixLogPath(std::string& path) {
    if (!g_GlobalVars.bLogFileNameWithDT) return;
    for (char& c : path)
        if (c == '\\') c = '/';
    size_t p = path.rfind('/');
    // A path with no directory part is returned unchanged, even when the time prefix is enabled.
    if (p == std::string::npos) return;
    const PROCESS_CREATE_DT& dt = g_GlobalVars.ProcessCreateDT;
    char buf[1024];
    snprintf(buf, 1023, "%s/%04d%02d%02d%02d%02d%02d%03d_%u_%s", path.substr(0, p).c_str(), dt.uYear,
             dt.uMonth, dt.uDay, dt.uHour, dt.uMinute, dt.uSecond, dt.uMicroSecond,
             static_cast<unsigned>(g_iPid), path.c_str() + p + 1);
    path = buf;
}
