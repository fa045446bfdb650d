// Markers of the script (Lua) opcode ranges that the frame knows by number. Lua opcodes 1 to 900 are sent
// without a player, 901 to 1000 always pass, above 1000 need a player; above 4000 a client message goes to
// the scene server. LUA_OPCODE_LIST gives them with their names, in the order the opcode-name table is built.
#pragma once

#define LUA_OPCODE_LIST(X)                    \
    X(C2B_CHARACTER_CREATE_NEW_CHARACTER, 56) \
    X(C2B_CHARACTER_CHARACTER_LOGIN, 64)      \
    X(I2B_NO_PLAYER_BEGINE, 101)              \
    X(C2B_NO_CHECK_BEGINE, 901)               \
    X(C2B_BEGIN, 1001)                        \
    X(C2M_BEGIN, 4001)

enum LUA_OPCODE_TYPE {
#define LUA_OPCODE_ENUM_ENTRY(name, code) name = code,
    LUA_OPCODE_LIST(LUA_OPCODE_ENUM_ENTRY)
#undef LUA_OPCODE_ENUM_ENTRY
};
