// The line-state rule that decides which Lua opcodes a connection may send with or without a player,
// and (util/LuaOpCodeNames.h) the names of Lua opcodes. Any thread.
#pragma once

#include <cstdint>

#include "LuaOpCodeList.h"
#include "util/LuaOpCodeNames.h"

namespace LuaOpCodes {
// Lua opcode 0 and C2B_NO_CHECK_BEGINE..C2B_BEGIN-1 always pass; below C2B_NO_CHECK_BEGINE
// only without a player, from C2B_BEGIN on only with one. `player` may be null.
bool checkLineState(uint16_t luaOpcode, const void* player);
}  // namespace LuaOpCodes
