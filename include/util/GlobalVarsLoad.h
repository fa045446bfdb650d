// Loading of the debug and tuning settings into g_GlobalVars, g_GlobalLua and the process-wide
// switches: the optional <ScriptDir>include/DebugFlag.lua (tables Debug, DebugSetting and four
// opcode lists), two keys of the main configuration, and the mandatory
// <ScriptDir>loadfirst_noreload/OptimizeSetting.lua. Loading runs on the main thread; the
// opcode lists are Snapshots, so the Is... lookups (and ShouldTracePkg, net/Packet.h) may run on any thread.
// Both settings files (and the opcodes.lua they run first) execute as code: keep them writable
// only by the server's owner.
#pragma once

#include "util/ConfigFile.h"
#include "util/GlobalVars.h"

class Packet;
struct lua_State;

// The two settings readers besides the main configuration.
extern ConfigFile g_ConfigFileDebugFlag;
extern ConfigFile g_ConfigFileOptimize;

// Sets `mutex` to the DebugFlag.lua reader's mutex. The first call loads the file (under the main
// configuration's mutex); answers the reader, or null when the file did not exist then (it is not
// looked for again until the process restarts).
ConfigFile* no_call_dir_getConfigDebugFlag(Mutex*& mutex);
// The same for OptimizeSetting.lua; a missing file, or one that does not load, stops the process.
ConfigFile* no_call_dir_getConfigOptimize(Mutex*& mutex);

// Empties `set`, then inserts every numeric value of the global table `name` as an integer
// (keys ignored). `dump` prints the values. A null reader leaves the set empty.
void LoadIntListFromConfigFile(ConfigFile* reader, const char* name, SET_INT& set, bool dump);

// The frame's App::LoadGlobalVars: re-runs DebugFlag.lua and stores every switch, list and
// output function; reload adds the console line "[<app>] ReLoadGlobalVars.". Main thread.
void LoadGlobalVars(bool reload);


// Output functions of script-host diagnostics (one becomes g_GlobalLua.pfnOutputLuaDbgString):
// "[<update index>]" and the formatted text, at most 2045 characters, with no line end, to stdout,
// to the calling thread's log, or both. L may be null. Answer 0.
int output_lua_dbg_stringPrintOnly(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int output_lua_dbg_stringWriteThreadLog(lua_State* L, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
int output_lua_dbg_stringBoth(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
