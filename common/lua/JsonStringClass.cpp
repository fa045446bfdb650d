// The script class JsonString.
#include "lua/JsonStringClass.h"

#include <cstdio>

#include "lauxlib.h"
#include "lua/lua_bind_class.h"
#include "lua/lua_cjson.h"
#include "util/JsonString.h"

namespace {

// Fetches the JsonString at index 1 or raises a script error naming the type, so callers always
// get a non-null object.
JsonString* self_view(lua_State* L) {
    JsonString* js = lua_tojsonstring(L, 1);
    if (!js) luaL_error(L, "no class(%s) at index=%d", lua_bind::pointer_type_name<JsonString>(), 1);
    return js;
}

// JsonString(text, len): index 1 is the class table.
int json_string_new(lua_State* L) {
    size_t avail = 0;
    // Only a string or a number gives text; `lua_tolstring` turns a number at index 2 into a
    // string in place. Any other value leaves `text` null and `avail` 0, so the view becomes empty
    // over "".
    const char* text = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER
                           ? lua_tolstring(L, 2, &avail)
                           : nullptr;
    unsigned long len = lua_bind::read<unsigned long>(L, 3);
    // The view never reaches past the string it was made from.
    if (len > avail) len = avail;
    luaL_checkstack(L, 3, "JsonString");
    void* block = lua_newuserdata(L, sizeof(lua_bind::val2user<JsonString>));
    new (block) lua_bind::val2user<JsonString>(text ? text : "", static_cast<size_t>(len));
    lua_bind::detail::set_class_meta(L, lua_bind::class_name<JsonString>::registry_key());
    // Index 2 now holds a string even when a number was passed, so the kept value is the one whose
    // bytes `text` points to.
    if (text) {
        // The object owns no bytes; its environment table keeps the string from being collected.
        lua_createtable(L, 1, 0);
        lua_pushvalue(L, 2);
        lua_rawseti(L, -2, 1);
        lua_setfenv(L, -2);
    }
    return 1;
}

int json_string_trace(lua_State* L) {
    JsonString* js = self_view(L);
    unsigned long start = lua_bind::read<unsigned long>(L, 2);
    // Writes from `start` to the end of the view; a start at or past the length prints only the
    // newline.
    if (start < js->len) fwrite(js->str + start, 1, js->len - start, stdout);
    fputc('\n', stdout);
    return 0;
}

int json_string_byte(lua_State* L) {
    JsonString* js = self_view(L);
    unsigned long idx = lua_bind::read<unsigned long>(L, 2);
    // Index 0 is the first byte; an index outside the view gives 0 rather than an error.
    lua_pushnumber(L, idx < js->len ? static_cast<unsigned char>(js->str[idx]) : 0);
    return 1;
}

int json_string_len(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(self_view(L)->len));
    return 1;
}

}  // namespace

void regJson(lua_State* L) {
    lua_bind::class_add<JsonString>(L, "JsonString");
    lua_bind::class_con<JsonString>(L, json_string_new);
    // The three methods are set raw into the table left on top by `begin_def`, and that table is
    // popped afterwards.
    if (lua_bind::detail::begin_def(L, lua_bind::class_name<JsonString>::registry_key())) {
        const struct {
            const char* name;
            lua_CFunction fn;
        } methods[] = {{"trace", json_string_trace}, {"byte", json_string_byte}, {"len", json_string_len}};
        for (const auto& m : methods) {
            lua_pushstring(L, m.name);
            lua_pushcclosure(L, m.fn, 0, m.name, "JsonString");
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
    }
    // Opens the cjson module with an unprotected call, so an error in it propagates to the caller
    // of `regJson`.
    lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
    lua_call(L, 0, 0);
}
