// The script class StdString: a growable native byte string that scripts use to build database statements.
// Owned by its script object and used only by the thread of that state. Contents may hold zero bytes.
#pragma once

#include <cstddef>
#include <string>

#include "lua/lua_bind_value.h"

struct lua_State;

class StdString {
public:
    // Script methods.
    LuaString C_str() const { return LuaString{_str.data(), _str.size()}; }
    void Assign(LuaString s);
    void Append(LuaString s);
    // Appends prefix, "'", value escaped for MySQL, "'" (nothing at all when the work area cannot be had).
    // The escape assumes a single-byte-safe or UTF-8 connection character set.
    void AppendEscapeStr(LuaString prefix, LuaString value);
    size_t Size() const { return _str.size(); }

    // Native side: the content as a zero-terminated text, and replacement by one.
    const char* c_str() const { return _str.c_str(); }
    void assign(const char* text) { _str.assign(text != nullptr ? text : ""); }

    std::string _str;
};

LUA_BIND_TYPE_NAME(StdString, "9StdString");

// Registers class StdString with its constructor and the methods c_str, assign, append, appendEscapeStr,
// size.
void regStdStringClass(lua_State* L);
