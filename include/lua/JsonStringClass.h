// The script class JsonString: JsonString(text, len) makes a view of a script string (kept alive by the
// object, len clamped to the string), and the methods trace, byte and len read any JsonString object,
// including the JSON module's shared result object and packet readers' holders.
// Registration runs on the state's thread, like every class registration.
#pragma once

#include "lua.h"

// Registers the class JsonString and then opens the JSON module in the state (luaopen_cjson pushed as a
// named native function and called with no arguments).
void regJson(lua_State* L);
