// Application identity: base name (set by each program during static initialisation),
// numeric id and the full name "<base>_<id>_<pid>" fixed at its first use.
// Set during start-up on the main thread; read from any thread afterwards.
#pragma once

#include <cstdint>
#include <string>

void setAppNameBase(const char* name);
const std::string& GetAppNameStr();
const char* getExeName();
void setAppID(uint32_t id);
uint32_t* GetAppIDVar();
// "%s_%u_%-6u" of base name, id and g_iPid, built on the first call.
const char* GetAppNameFull();

// With bLogFileNameWithDT set, rewrites dir/name as
// dir/<process start YYYYMMDDhhmmss><usec>_<pid>_name ("\" read as "/"); otherwise unchanged.
void FixLogPath(std::string& path);
