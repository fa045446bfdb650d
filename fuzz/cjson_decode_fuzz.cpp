// cjson.decode and cjson.decode_c (with and without table reuse) on arbitrary bytes; a decoded table is
// encoded again. Every failure must be a script error, never a crash or an out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_cjson.h"
#include "lualib.h"

namespace {

lua_State* State() {
    static lua_State* L = [] {
        lua_State* s = luaL_newstate();
        luaL_openlibs(s);
        lua_pushcfunction(s, luaopen_cjson, "luaopen_cjson");
        lua_call(s, 0, 0);
        luaL_dostring(s, R"(
            function fuzz_one(text, mode)
                local ok, v
                if mode == 0 then
                    ok, v = pcall(cjson.decode, text)
                else
                    ok, v = pcall(cjson.decode_c, text, mode == 2)
                end
                if ok and type(v) == 'table' then pcall(cjson.encode, v) end
            end)");
        return s;
    }();
    return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* L = State();
    for (int mode = 0; mode < 3; ++mode) {
        lua_getglobal(L, "fuzz_one");
        lua_pushlstring(L, reinterpret_cast<const char*>(data), size);
        lua_pushinteger(L, mode);
        if (lua_pcall(L, 2, 0, 0) != 0) lua_pop(L, 1);
    }
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
