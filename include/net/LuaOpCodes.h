// Names of Lua opcodes, loaded from the script tree's opcodes.lua, and the line-state rule
// that decides which Lua opcodes a connection may send with or without a player.
// A name table is reloaded on the main thread and read by every thread: a load builds a new
// table and publishes it as a Snapshot, so a name reference handed out stays valid across reloads.
// opcodes.lua runs as code: it must be writable only by the server's owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LuaOpCodeList.h"
#include "util/Snapshot.h"

typedef std::vector<std::string> VEC_STRING;

class LuaOpCodesNameValue {
public:
    // Longest joined name when several names share one code.
    enum { MAX_JOINED_NAME_LEN = 1021 };

    // Runs `file` in a fresh Lua state and rebuilds the table from its global table opCodes
    // (name -> number). On failure prints "cannot run lua opcode file: %s", keeps the
    // previous names and answers false. Call from one thread at a time (the main thread).
    bool loadLuaOpCodes(const std::string& file);

    // The name at `luaOpCode` (empty when none); any thread. The reference lives as long as
    // this object.
    const std::string& getLuaOpCodeName(uint16_t luaOpCode) const;

    // Number of slots of the current table.
    size_t size() const { return m_vecName.get().size(); }

private:
    Snapshot<VEC_STRING> m_vecName;
};

// The process-wide table behind getPkgName, created on first use.
LuaOpCodesNameValue& getLuaCodesNameValue();
// The name of a Lua opcode (taken as 16 bits) for log lines; never null.
const char* getPkgName(unsigned id);

namespace LuaOpCodes {
// Lua opcode 0 and C2B_NO_CHECK_BEGINE..C2B_BEGIN-1 always pass; below C2B_NO_CHECK_BEGINE
// only without a player, from C2B_BEGIN on only with one. `player` may be null.
bool checkLineState(uint16_t luaOpcode, const void* player);
}  // namespace LuaOpCodes
