// The block pool behind luaL_newstate: values survive every kind of resize across the pool's size classes,
// memory goes back when the collector frees a burst, and closing a state leaves nothing behind (the
// sanitizer build checks the last).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_alloc.h"
#include "lualib.h"

namespace {

std::string run(lua_State* L, const char* code) {
    if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        std::string err = std::string("ERR:") + lua_tostring(L, -1);
        lua_pop(L, 1);
        return err;
    }
    const char* s = lua_tostring(L, -1);
    std::string out = s ? s : "<nil>";
    lua_pop(L, 1);
    return out;
}

TEST(LuaPool, StatesOfNewstateDrawOnAPool) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    const LuaPoolStats s = LuaPool_stats(L);
    EXPECT_GT(s.blocks, 0u);
    EXPECT_GT(s.slabs, 0u);
    lua_close(L);
}

// Tables and buffers grow and shrink through small and large sizes, within a class, across classes and
// across the small/large border: every value must read back as written.
TEST(LuaPool, ValuesSurviveResizesAcrossClasses) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const struct {
        const char* what;
        const char* code;
        const char* expected;
    } cases[] = {
        {"array part grows from 1 to 5000 and keeps its values",
         "local t = {} for i = 1, 5000 do t[i] = i * 3 end local s = 0 for i = 1, 5000 do s = s + t[i] end "
         "return s",
         "37507500"},
        {"hash part grows past the small border and back after removals",
         "local t = {} for i = 1, 300 do t['k' .. i] = i end for i = 1, 290 do t['k' .. i] = nil end "
         "for i = 1, 40 do t['n' .. i] = i end collectgarbage() local s = 0 for k, v in pairs(t) do s = s + v end "
         "return s",
         "3775"},
        {"strings of every length up to 2 KiB",
         "local parts = {} for n = 0, 2048 do local s = string.rep('x', n) if #s ~= n then return 'bad ' .. n end "
         "parts[#parts + 1] = s end return #table.concat(parts)",
         "2098176"},
        {"buffer grown by concatenation, then a burst of garbage collected",
         "local s = '' for i = 1, 700 do s = s .. string.char(65 + i % 26) end "
         "for i = 1, 20000 do local x = {i, tostring(i)} end collectgarbage() return #s .. s:sub(1, 3)",
         "700BCD"},
        {"coroutines with their own stacks",
         "local co = coroutine.wrap(function(a) local t = {} for i = 1, 200 do t[i] = coroutine.yield(i) end "
         "return #t end) co() for i = 1, 199 do co(i) end return co(200)",
         "200"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(L, c.code), c.expected) << c.what;
    lua_close(L);
}

// A burst of small objects takes slabs; once collected, the emptied slabs go back (one per class may stay).
TEST(LuaPool, CollectedBurstGivesSlabsBack) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    const LuaPoolStats before = LuaPool_stats(L);
    ASSERT_EQ(run(L, "burst = {} for i = 1, 100000 do burst[i] = {i} end return #burst"), "100000");
    const LuaPoolStats peak = LuaPool_stats(L);
    EXPECT_GT(peak.slabs, before.slabs + 50);
    ASSERT_EQ(run(L, "burst = nil collectgarbage() collectgarbage() return 1"), "1");
    const LuaPoolStats after = LuaPool_stats(L);
    EXPECT_LE(after.blocks, before.blocks + 100);
    EXPECT_LE(after.slabs, before.slabs + LUA_POOL_MAX_SMALL / 16);
    lua_close(L);
}

// A state on its own allocation function has no pool.
TEST(LuaPool, OtherStatesHaveNone) {
    lua_State* L = lua_newstate(
        [](void*, void* p, size_t, size_t n) -> void* {
            if (n == 0) {
                free(p);
                return nullptr;
            }
            return realloc(p, n);
        },
        nullptr);
    ASSERT_NE(L, nullptr);
    EXPECT_EQ(LuaPool_stats(L).blocks, 0u);
    lua_close(L);
}

}  // namespace
