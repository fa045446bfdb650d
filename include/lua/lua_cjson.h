// The script module `cjson`: JSON encode/decode of tables, JsonString views over the module's reusable
// buffers, LZF compressed form (0x01 + one lzf block) and reusable decode tables.
// Each luaopen_cjson makes an independent instance bound to one state, used by that state's thread only;
// the process-wide constant tables are filled once and may be shared by states on several threads.
// Views handed out by the module stay valid only until the next call of the instance that writes the
// same buffer. Errors are script errors raised in the calling state.
// decode_c, docompress and decompress read only real JsonString objects (checked by metatable and record
// type); decode_c also takes a plain string. Expansion of the compressed form stops at
// CJSON_MAX_UNCOMPRESS_LEN bytes (cjson_codec.h); a larger or corrupt block is left unexpanded.
#pragma once

#include <cstddef>

#include "lua.h"

struct JsonString;

// Makes a module instance, stores it in the global `cjson` and leaves it on the stack (one result).
int luaopen_cjson(lua_State* L);

// The view of the JsonString object at idx, or null when the value is not a live JsonString object
// (a string, a light userdata, a userdata of another class or a taken-over object all give null).
JsonString* lua_tojsonstring(lua_State* L, int idx);

// The bytes of a data argument at idx: a string (a number as its text) or a JsonString view, never an
// address. For a view, a byte count at idx + 1 (when not nil) may shorten it; a negative count is a script
// error. False, with nothing set, for any other value.
bool lua_tojsonbytes(lua_State* L, int idx, const char*& data, size_t& len);
