/*
 * Lua opcode 0 and the unchecked band always pass, lower opcodes need no player, and higher ones
 * need one.
 */
#include "net/LuaOpCodes.h"

namespace LuaOpCodes {

bool checkLineState(uint16_t luaOpcode, const void* player) {
    if (luaOpcode == 0) return true;
    if (luaOpcode < C2B_NO_CHECK_BEGINE) return player == nullptr;
    if (luaOpcode < C2B_BEGIN) return true;
    return player != nullptr;
}

}  // namespace LuaOpCodes
