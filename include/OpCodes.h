// All opcode constants shared by the programs: internal opcodes and the Lua opcode range markers.
// GetOpCodeName (util/Util.h) gives the symbolic name of an internal opcode.
#pragma once

#include "LuaOpCodeList.h"
#include "OpCodeList.h"
