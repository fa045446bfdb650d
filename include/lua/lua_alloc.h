// Memory of the states luaL_newstate opens. Tables, strings and closures are small and short-lived, and the
// collector frees them in long runs; the C library's general allocator then answers most requests on its
// slow path (a decode of a few hundred bytes spent half its time in malloc and free). Each state gets its own
// pool instead: blocks of up to LUA_POOL_MAX_SMALL bytes come from 64 KiB slabs, one size class per slab,
// and go back to their slab's free list; a slab whose blocks are all free is returned to the C library
// (one per class is kept for the next burst). Larger blocks go to the C library as before. The pool belongs
// to its state's thread like the state itself, and is destroyed with the state's last block.
#pragma once

#include <cstddef>

#include "lua.h"

// Largest block served from the slabs.
constexpr size_t LUA_POOL_MAX_SMALL = 512;

// Opens a state whose memory comes from a new pool; without memory for the pool, a state on `fallback`
// (with a null user pointer). Null when no state could be opened.
lua_State* LuaPool_newstate(lua_Alloc fallback);

// Counters of the pool of a state opened by LuaPool_newstate (all 0 for any other state): blocks in use,
// small and large, and slabs held.
struct LuaPoolStats {
    size_t blocks;
    size_t slabs;
};
LuaPoolStats LuaPool_stats(lua_State* L);
