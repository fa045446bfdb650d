/*
 * Binds native classes to scripts. Each class has one metatable, stored in the registry under a
 * light userdata key and also set as a global under the class name. Objects are userdata holding a
 * user record whose m_p points at the native value. An object belongs to a class when its
 * metatable is exactly that registered table. meta_get looks up fields in that metatable and its
 * __parent chain. meta_set writes only keys the metatable lacks, so all objects of a class share
 * those fields. set_constructor gives the class table a __call constructor, so a class must be
 * added before it is defined.
 */
#include "lua/lua_bind_class.h"

#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace lua_bind {

namespace {

// A __parent chain longer than this is taken to be a loop made by a script.
constexpr int kMaxParentDepth = 32;

// Negative relative indices are turned into slot numbers from the current top; positive indices
// and pseudo-indices come back unchanged.
int absolute(lua_State* L, int index) {
    return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

// Pushes the metatable registered under key (nil when none).
void push_registered(lua_State* L, void* key) {
    // A raw get, so no metamethod of the registry runs.
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

}  // namespace

namespace detail {

// Leaves the stack as it found it. It is false for a value that is not userdata, for an object
// with no metatable, when there is no room, and when the metatable is any table other than the
// registered one.
bool is_class_object(lua_State* L, int index, void* key) {
    index = absolute(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_checkstack(L, 2)) return false;
    if (lua_getmetatable(L, index) == 0) return false;
    push_registered(L, key);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

// luaL_error does not return, so the nullptr is never seen by a caller. An object of the right
// class whose m_p is null is rejected too. The message shows the index as the caller gave it.
void* check_object(lua_State* L, int index, void* key, const char* type_name) {
    const int abs = absolute(L, index);
    if (is_class_object(L, abs, key)) {
        void* p = static_cast<user*>(lua_touserdata(L, abs))->m_p;
        if (p != nullptr) return p;
    }
    luaL_error(L, "no class(%s) at index=%d", type_name, index);
    return nullptr;
}

void detach_object(lua_State* L, int index) {
    index = absolute(L, index);
    luaL_checkstack(L, 1, "lua_bind::detach_object");
    lua_pushnil(L);
    // With no metatable the object no longer passes is_class_object, so check_object rejects it
    // from then on.
    lua_setmetatable(L, index);
}

// Expects the new object on top. For an unregistered key the object keeps no metatable.
void set_class_meta(lua_State* L, void* key) {
    push_registered(L, key);
    if (lua_istable(L, -1)) {
        lua_setmetatable(L, -2);
    } else {
        lua_pop(L, 1);
    }
}

void push_borrowed(lua_State* L, void* p, void* key, size_t size, void (*construct)(void*, void*)) {
    // Two slots: the new userdata and the metatable set_class_meta fetches.
    luaL_checkstack(L, 2, "lua_bind::push");
    construct(lua_newuserdata(L, size), p);
    set_class_meta(L, key);
}

// Leaves the stack as it found it. Adding the same key again replaces both the registry entry and
// the global.
void add_class(lua_State* L, const char* name, void* key, lua_CFunction gc) {
    if (!lua_checkstack(L, 4)) {
        print_error(L, "lua_bind::class_add() no room on the script stack for class %s", name);
        return;
    }
    lua_newtable(L);
    const int mt = lua_gettop(L);
    lua_pushstring(L, "__name");
    lua_pushstring(L, name);
    lua_rawset(L, mt);
    lua_pushstring(L, "__index");
    lua_pushcclosure(L, meta_get, 0, nullptr);
    lua_rawset(L, mt);
    lua_pushstring(L, "__newindex");
    lua_pushcclosure(L, meta_set, 0, nullptr);
    lua_rawset(L, mt);
    lua_pushstring(L, "__gc");
    lua_pushcclosure(L, gc, 0, nullptr);
    lua_rawset(L, mt);
    lua_pushlightuserdata(L, key);
    lua_pushvalue(L, mt);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushstring(L, name);
    // The name goes below the metatable, so lua_settable sets the global name to the metatable and
    // pops both.
    lua_insert(L, mt);
    lua_settable(L, LUA_GLOBALSINDEX);
}

bool has_class(lua_State* L, void* key) {
    if (!lua_checkstack(L, 1)) return false;
    push_registered(L, key);
    const bool found = lua_istable(L, -1);
    lua_pop(L, 1);
    return found;
}

// On true the class metatable stays on top for the caller to use and pop. On false nothing is left
// pushed.
bool begin_def(lua_State* L, void* key) {
    if (!lua_checkstack(L, kDefRoom)) {
        print_error(L, "lua_bind::class_def() no room on the script stack");
        return false;
    }
    push_registered(L, key);
    if (lua_istable(L, -1)) return true;
    lua_pop(L, 1);
    return false;
}

// The class table (the same table as the global) gets its own metatable with __call, so calling
// the class name from a script runs ctor. The final pop removes the class table left by begin_def.
void set_constructor(lua_State* L, void* key, lua_CFunction ctor) {
    if (!begin_def(L, key)) return;
    lua_newtable(L);
    lua_pushstring(L, "__call");
    lua_pushcclosure(L, ctor, 0, nullptr);
    lua_rawset(L, -3);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
}

void log_val2user_delete(const char* type_name, const char* class_name, const void* addr) {
    // As often as scripts make objects for what clients and peers send (several per login): limited. DEBUG:
    // it says nothing an operator acts on, and the teardown's collection would follow the stop's last line.
    SL_LIMITED("val2user gc delete", SL_DEBUG,
               "~val2user gc delete class=" << type_name << ", name=" << class_name << ", addr=" << addr);
}

}  // namespace detail

// __index handler: the object is at 1 and the key at 2. An object without a metatable gets a nil
// placeholder, so `mt` is a fixed slot and the error path below can test it.
int meta_get(lua_State* L) {
    luaL_checkstack(L, 3, "lua_bind::meta_get");
    if (lua_getmetatable(L, 1) == 0) lua_pushnil(L);
    const int mt = lua_gettop(L);
    if (lua_istable(L, mt)) {
        lua_pushvalue(L, 2);
        lua_rawget(L, mt);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 1);
        // The raw __parent chain (unused by the system's classes, but kept for classes that set it).
        lua_pushvalue(L, mt);
        // Each step replaces the table on top with its raw __parent. The walk stops at the first
        // non-table, and after 32 steps the key counts as not found.
        for (int depth = 0; depth < kMaxParentDepth; ++depth) {
            lua_pushstring(L, "__parent");
            lua_rawget(L, -2);
            lua_remove(L, -2);
            if (!lua_istable(L, -1)) break;
            lua_pushvalue(L, 2);
            lua_rawget(L, -2);
            if (!lua_isnil(L, -1)) return 1;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    const char* cls = "not found";
    if (lua_istable(L, mt)) {
        lua_pushstring(L, "__name");
        lua_rawget(L, mt);
        if (lua_isstring(L, -1)) cls = lua_tostring(L, -1);
    }
    return luaL_error(L, "can't find variable '%s' in class '%s'. (forgot registering class variable ?)",
                      lua_tostring(L, 2), cls);
}

// Values are written into the class metatable, so every object of the class sees them. An existing
// key, such as a method or __name, is left as it is, and the assignment does nothing. An object
// without a metatable ignores the assignment.
int meta_set(lua_State* L) {
    luaL_checkstack(L, 3, "lua_bind::meta_set");
    if (lua_getmetatable(L, 1) == 0) return 0;
    const int mt = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_rawget(L, mt);
    const bool exists = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!exists) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, mt);
    }
    return 0;
}

// Pushes the global that add_class set to the class metatable, or nil when no class has that name.
void push_meta(lua_State* L, const char* name) {
    luaL_checkstack(L, 1, "lua_bind::push_meta");
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
}

}  // namespace lua_bind
