// The script library `external`: the 57 common native functions every script state gets (logging, clocks,
// configuration values, packet routing prefixes and message bytes, ids and bit masks, files, UDP datagrams,
// MD5, process facts). Each program registers its own entries followed by the common list; the configuration
// reader's private state gets the common list alone, with the JSON module.
// Each function runs on the thread of the calling state; the configuration caches are process-wide and filled
// once. Too few arguments raise "expected N argument" for argument 1; other failures are answered as values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lauxlib.h"
#include "lua/LuaPacket.h"

// Entries of the common list, without its terminator ("getLang" is there twice).
const size_t COMMON_EXTERNAL_COUNT = 57;

// The common list: COMMON_EXTERNAL_COUNT entries and a terminating {null, null}.
const luaL_Reg* common_external_list();

// Registers the common list as the module table `external` and leaves the table on the stack; answers 1.
int luaopen_nomal_external(lua_State* L);

// Copies the common entries over lib's terminating entry (the first whose function is null) and the slots
// after it, writes a new terminator and answers its address. Requires: room for the common entries and a
// terminator.
luaL_Reg* append_luaopen_external(luaL_Reg* lib);

// The configuration reader's library hook: opens `external` (common list) and `cjson` in a configuration
// state under a protected call. InstallConfigScriptLibs sets it on the reader (also done at start-up by this
// module).
void OpenConfigScriptLibs(lua_State* L);
void InstallConfigScriptLibs();

// A 64-bit player key: the area id in the high half, the local id in the low half.
inline void splitUint64(uint64_t key, uint32_t& high, uint32_t& low) {
    high = static_cast<uint32_t>(key >> 32);
    low = static_cast<uint32_t>(key);
}
inline uint64_t mergeUint(uint32_t high, uint32_t low) {
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Raises the argument error "expected <n> argument" for argument 1 when fewer than n arguments were passed.
// Requires: 1 <= n <= 4.
void externalNeedArgs(lua_State* L, int n);

// The functions of the common list, for programs that bind some of them under other names.
namespace lua_external {
int writeLogFile(lua_State* L);
int createLogFile(lua_State* L);
int closeLogFile(lua_State* L);
int log(lua_State* L);
int readLog(lua_State* L);
int getUnixTime(lua_State* L);
int getUnixMsTime(lua_State* L);
int getNowUnixMsTime(lua_State* L);
int getNowUnixUsTime(lua_State* L);
int makeToClientPackageHead(lua_State* L);
int makeNoGcPacket(lua_State* L);
int debug(lua_State* L);
int info(lua_State* L);
int warn(lua_State* L);
int error(lua_State* L);
int log_stat(lua_State* L);
int log_app(lua_State* L);
int getProxyPort(lua_State* L);
int getProxyType(lua_State* L);
int isNormalGameServer(lua_State* L);
int getAid(lua_State* L);
int getLang(lua_State* L);
int getOpenDate(lua_State* L);
int mergeUInt(lua_State* L);
int splitUInt(lua_State* L);
int getLuaMemorySizeKB(lua_State* L);
int traceJson(lua_State* L);
int jsonToString(lua_State* L);
int sendUDP(lua_State* L);
int md5(lua_State* L);
int os_date(lua_State* L);
int set_bit(lua_State* L);
int combine_bit(lua_State* L);
int pb_setPkg(lua_State* L);
int pb_getPkg(lua_State* L);
int getPid(lua_State* L);
int getTid(lua_State* L);
int getAppName(lua_State* L);
int getCurrentDir(lua_State* L);
int getCmdLine(lua_State* L);
int lua_WriteThreadLog(lua_State* L);
int enableLuaTimeoutGuard(lua_State* L);
int enablePkgLuaTimeoutGuard(lua_State* L);
int printAndLog(lua_State* L);
int getConfigInt(lua_State* L);
int getConfigEncodedLuaTable(lua_State* L);
int getConfigString(lua_State* L);
int writeBlobToFile(lua_State* L);
int readBlobFromFile(lua_State* L);
int forceGC(lua_State* L);
int getVouchAid(lua_State* L);
int getGameServName(lua_State* L);
int getProductId(lua_State* L);
int is_foreground(lua_State* L);
// `info` for a line a client or peer can make the script repeat at will: limited per call site like the
// failure lines of `warn` and `error`.
int info_limited(lua_State* L);
}  // namespace lua_external
