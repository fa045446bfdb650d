// cjson.decode and cjson.decode_c (with and without table reuse) on arbitrary bytes; a decoded table is
// encoded again. Every failure must be a script error, never a crash or an out-of-bounds read. decode_c also
// reads a view of an exact-size copy (views are not terminated), so a read past the view's end is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_cjson.h"
#include "lualib.h"
#include "util/JsonString.h"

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
            end
            function fuzz_view(view)
                pcall(cjson.decode_c, view, true)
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
    // The shared result object of encode_c, re-pointed at the copy (it is re-pointed again on every input).
    std::unique_ptr<char[]> copy(new char[size]);
    if (size > 0) memcpy(copy.get(), data, size);
    lua_getglobal(L, "cjson");
    lua_getfield(L, -1, "encode_c");
    lua_newtable(L);
    lua_pushboolean(L, 0);
    if (lua_pcall(L, 2, 1, 0) == 0) {
        if (JsonString* view = lua_tojsonstring(L, -1)) {
            view->str = copy.get();
            view->len = size;
            lua_getglobal(L, "fuzz_view");
            lua_pushvalue(L, -2);
            if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);
        }
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
