// The per-state block pool of luaL_newstate (see lua/lua_alloc.h). The runtime always tells the old size of
// a block it frees or resizes, so blocks carry no header: the size says whether a block is small, and the
// slab holding a small block is found by aligning its address down.
#include "lua/lua_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define LUA_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUA_POOL_ASAN 1
#endif
#endif

#ifdef LUA_POOL_ASAN
#include <sanitizer/asan_interface.h>
// Free and not yet carved memory stays poisoned, and a block is readable only up to the size asked for, so
// the sanitizer still sees overruns and uses after free inside a slab.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kClasses = LUA_POOL_MAX_SMALL / kGrain;
constexpr size_t kSlabSize = 64 * 1024;
static_assert(LUA_POOL_MAX_SMALL % kGrain == 0, "classes are whole grains");

struct FreeBlock {
    FreeBlock* next;
};

struct Slab {
    FreeBlock* free;  // blocks given back
    char* bump;       // first byte never handed out
    char* end;        // end of the last whole block
    Slab* prev;       // in its class's list of slabs with room
    Slab* next;
    uint32_t cls;
    uint32_t live;  // blocks handed out
    bool listed;    // in the list of slabs with room
};
constexpr size_t kHeader = (sizeof(Slab) + kGrain - 1) / kGrain * kGrain;

struct Pool {
    Slab* avail[kClasses];  // slabs with room, the most recently freed into first
    size_t blocks;          // blocks handed out, small and large
    size_t slabs;
    bool* destroyed;  // set when the pool goes with its last block, while a state is being opened
};

inline size_t classOf(size_t n) {
    return (n - 1) / kGrain;
}
inline size_t blockSize(size_t cls) {
    return (cls + 1) * kGrain;
}
inline Slab* slabOf(void* p) {
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t(kSlabSize) - 1));
}

void link(Pool* pool, Slab* s) {
    Slab*& head = pool->avail[s->cls];
    s->prev = nullptr;
    s->next = head;
    if (head) head->prev = s;
    head = s;
    s->listed = true;
}

void unlink(Pool* pool, Slab* s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        pool->avail[s->cls] = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    s->listed = false;
}

Slab* newSlab(Pool* pool, size_t cls) {
    void* mem = nullptr;
    if (posix_memalign(&mem, kSlabSize, kSlabSize) != 0) return nullptr;
    Slab* s = static_cast<Slab*>(mem);
    char* first = static_cast<char*>(mem) + kHeader;
    const size_t size = blockSize(cls);
    s->free = nullptr;
    s->bump = first;
    s->end = first + (kSlabSize - kHeader) / size * size;
    s->cls = static_cast<uint32_t>(cls);
    s->live = 0;
    POOL_POISON(first, kSlabSize - kHeader);
    link(pool, s);
    ++pool->slabs;
    return s;
}

void releaseSlab(Pool* pool, Slab* s) {
    if (s->listed) unlink(pool, s);
    POOL_UNPOISON(s, kSlabSize);
    std::free(s);
    --pool->slabs;
}

void* allocSmall(Pool* pool, size_t n) {
    const size_t cls = classOf(n);
    Slab* s = pool->avail[cls];
    if (!s && !(s = newSlab(pool, cls))) return nullptr;
    void* p;
    if (s->free) {
        FreeBlock* b = s->free;
        POOL_UNPOISON(b, sizeof(FreeBlock));
        s->free = b->next;
        // Freed blocks are cold by the time they are reused (the collector frees in long runs): start
        // loading the next one while the caller fills this one.
        if (s->free) __builtin_prefetch(s->free, 1);
        p = b;
    } else {
        p = s->bump;
        s->bump += blockSize(cls);
    }
    ++s->live;
    if (!s->free && s->bump == s->end) unlink(pool, s);
    POOL_POISON(p, blockSize(cls));
    POOL_UNPOISON(p, n);
    return p;
}

void freeSmall(Pool* pool, void* p) {
    Slab* s = slabOf(p);
    POOL_POISON(p, blockSize(s->cls));
    POOL_UNPOISON(p, sizeof(FreeBlock));
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = s->free;
    s->free = b;
    POOL_POISON(p, sizeof(FreeBlock));
    --s->live;
    if (!s->listed) {
        link(pool, s);
    } else if (s->live == 0 && (s->prev || s->next)) {
        // Another slab of the class has room: this one goes back.
        releaseSlab(pool, s);
    }
}

void destroy(Pool* pool) {
    for (Slab* head : pool->avail) {
        while (head) {
            Slab* next = head->next;
            head->listed = false;
            POOL_UNPOISON(head, kSlabSize);
            std::free(head);
            head = next;
        }
    }
    if (pool->destroyed) *pool->destroyed = true;
    std::free(pool);
}

// The state's allocation function (lua_Alloc): on failure the old block is left as it was.
void* poolAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    Pool* pool = static_cast<Pool*>(ud);
    if (nsize == 0) {
        if (!ptr) return nullptr;
        if (osize <= LUA_POOL_MAX_SMALL)
            freeSmall(pool, ptr);
        else
            std::free(ptr);
        // The state's last block (its own) is freed last of all when it closes.
        if (--pool->blocks == 0) destroy(pool);
        return nullptr;
    }
    const bool smallNew = nsize <= LUA_POOL_MAX_SMALL;
    if (!ptr) {
        void* p = smallNew ? allocSmall(pool, nsize) : std::malloc(nsize);
        if (p) ++pool->blocks;
        return p;
    }
    const bool smallOld = osize <= LUA_POOL_MAX_SMALL;
    if (smallOld && smallNew && classOf(osize) == classOf(nsize)) {
        POOL_POISON(ptr, blockSize(classOf(osize)));
        POOL_UNPOISON(ptr, nsize);
        return ptr;
    }
    if (!smallOld && !smallNew) return std::realloc(ptr, nsize);
    void* p = smallNew ? allocSmall(pool, nsize) : std::malloc(nsize);
    if (!p) return nullptr;
    std::memcpy(p, ptr, osize < nsize ? osize : nsize);
    if (smallOld)
        freeSmall(pool, ptr);
    else
        std::free(ptr);
    return p;
}

}  // namespace

lua_State* LuaPool_newstate(lua_Alloc fallback) {
    Pool* pool = static_cast<Pool*>(std::calloc(1, sizeof(Pool)));
    if (!pool) return lua_newstate(fallback, nullptr);
    bool destroyed = false;
    pool->destroyed = &destroyed;
    lua_State* L = lua_newstate(poolAlloc, pool);
    if (L) {
        pool->destroyed = nullptr;
        return L;
    }
    // A state that failed after its first block freed everything, and the pool with it.
    if (!destroyed) destroy(pool);
    return nullptr;
}

LuaPoolStats LuaPool_stats(lua_State* L) {
    void* ud = nullptr;
    if (lua_getallocf(L, &ud) != poolAlloc || !ud) return {0, 0};
    const Pool* pool = static_cast<const Pool*>(ud);
    return {pool->blocks, pool->slabs};
}
