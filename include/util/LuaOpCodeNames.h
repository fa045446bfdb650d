// Names of Lua opcodes for log lines and statistics, loaded from the script tree's opcodes.lua.
// A name table is reloaded on the main thread and read by every thread: a load builds a new
// table and publishes it as a Snapshot, so a name reference handed out stays valid across reloads.
// opcodes.lua runs as code: it must be writable only by the server's owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
