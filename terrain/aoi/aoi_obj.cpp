/*
 * Implements an object's lifetime, its script binding and its set of in-range objects. The
 * constructor and destructor move the live-object counter; the destructor also takes a placed
 * object out of its scene before releasing its registry references. The set is an array indexed by
 * the other object's range id, kept together with a bitmap of occupied slots and a cached highest
 * occupied slot, so walking or clearing it touches only the words and slots up to m_max_rang_id.
 * Each link call changes one direction only.
 */
#include "aoi/aoi_obj.h"

#include <cassert>
#include <cstring>

#include "DebugMacros.h"
#include "analyst/CounterStat.h"
#include "aoi/aoi_scene.h"
#include "lua/lua_bind.h"
#include "lauxlib.h"
#include "util/LogService.h"

aoi_obj::aoi_obj()
    : m_aoi_id_x(0),
      m_aoi_type(0),
      m_aoi_mask_type(0),
      m_scene_ins_id(0),
      m_fov_size(0),
      m_scene_id(0),
      m_rang_id(0),
      m_max_rang_id(0),
      m_bindObj(-1),
      m_pos2Index(-1),
      m_objsIndex(-1),
      m_pScene(nullptr),
      m_pLuaState(nullptr),
      m_threadRef(-1) {
    // All slots null and all bits clear agrees with m_max_rang_id 0, which clearInRange and
    // forEachInRange rely on.
    std::memset(m_objectsInRange, 0, sizeof(m_objectsInRange));
    std::memset(m_rangBits, 0, sizeof(m_rangBits));
    GetAoiObjStat()->Incre();
}

aoi_obj::~aoi_obj() {
    // A scene or another object's set must never keep a pointer to a destroyed object.
    if (m_pScene) {
        // del needs a list for the objects that lose this one; nobody is left to report them to,
        // so they are dropped.
        AOIOBJ_VECTOR lost;
        m_pScene->del(this, lost);
    }
    if (m_bindObj != -1 && m_pLuaState) {
        // m_pLuaState is set only after a reference was taken, so a failed bind never reaches
        // these calls.
        luaL_unref(m_pLuaState, LUA_REGISTRYINDEX, m_bindObj);
        // Last: once this reference is gone a coroutine's state may be collected (unref never collects).
        if (m_threadRef != -1) luaL_unref(m_pLuaState, LUA_REGISTRYINDEX, m_threadRef);
    }
    GetAoiObjStat()->Decre();
}

int64_t aoi_obj::getObjCount() {
    return GetAoiObjStat()->i64CountCurrent;
}

void aoi_obj::setHID(uint16_t type, uint32_t id, float x, float y, uint16_t fov) {
    m_aoi_type = type;
    m_aoi_id_x = id;
    // The mask is derived once here, so later filters never call PhaseAoiType.
    m_aoi_mask_type = static_cast<uint16_t>(PhaseAoiType(type));
    m_nowPos = aoi_pos(x, y);
    m_tmpPos = m_nowPos;
    m_fov_size = fov;
}

void aoi_obj::setLID(uint32_t mapId, uint32_t spaceId, uint16_t rangId) {
    m_scene_id = mapId;
    m_scene_ins_id = spaceId;
    // Map and space ids are stored even when the range id is refused.
    IF_NOT(!isPlaced() || rangId == m_rang_id) return;
    m_rang_id = rangId;
}

void aoi_obj::BindScriptObject(const lua_bind::table& t) {
    if (m_bindObj != -1) {
        SL_ERRO("m_bindObj is not LUA_REFNIL, m_bindObj="
                << m_bindObj << ", obj_addr=" << static_cast<void*>(this) << ", aoi_id=" << m_aoi_id_x
                << ", aoi_type=" << m_aoi_type);
        return;
    }
    lua_State* L = t.state();
    if (!L || !lua_checkstack(L, 1)) return;
    // The reference is released through this state later: a coroutine's state must not be collected first.
    int threadRef = -1;
    // lua_pushthread returns 1 for the main thread, which needs no hold and is popped; a coroutine
    // is popped by luaL_ref, which stores it.
    if (lua_pushthread(L)) {
        lua_pop(L, 1);
    } else {
        threadRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    m_bindObj = lua_bind::add_ref_table(L, t);
    // On failure the thread reference is dropped as well and m_pLuaState stays null, so nothing is
    // left to release.
    if (m_bindObj == -1) {
        if (threadRef != -1) luaL_unref(L, LUA_REGISTRYINDEX, threadRef);
        return;
    }
    m_pLuaState = L;
    m_threadRef = threadRef;
}

void aoi_obj::addInRangeObject(aoi_obj* other, const char* /*from*/) {
    if (!other) return;
    uint16_t rang_id = other->m_rang_id;
    assert(rang_id <= MAX_RANG_ID);
    // The assert stops debug builds; in release builds this check keeps the array index in range.
    if (rang_id > MAX_RANG_ID) return;
    m_objectsInRange[rang_id] = other;
    // Example: range id 130 sets bit 2 of word 2.
    m_rangBits[rang_id / 64] |= uint64_t(1) << (rang_id % 64);
    if (rang_id > m_max_rang_id) m_max_rang_id = rang_id;
}

void aoi_obj::removeInRangeObject(aoi_obj* other, const char* /*from*/) {
    if (!other) return;
    uint16_t rang_id = other->m_rang_id;
    // Only the exact object in the slot is removed, so a repeated or stale removal leaves another
    // occupant alone.
    if (rang_id > MAX_RANG_ID || m_objectsInRange[rang_id] != other) return;
    m_objectsInRange[rang_id] = nullptr;
    m_rangBits[rang_id / 64] &= ~(uint64_t(1) << (rang_id % 64));
    if (rang_id != m_max_rang_id) return;
    // The new maximum: the highest occupied slot below, or 0.
    m_max_rang_id = 0;
    // The scan starts at the removed id's word because every slot above it was already empty.
    // Example: only bit 5 of word 1 left gives 64 + 63 - 58 = 69.
    for (int w = rang_id / 64; w >= 0; --w) {
        if (m_rangBits[w]) {
            m_max_rang_id = static_cast<uint16_t>(w * 64 + 63 - __builtin_clzll(m_rangBits[w]));
            break;
        }
    }
}

void aoi_obj::clearInRange() {
    // Slots above m_max_rang_id are already null, so only slots 0..max are cleared; max 3 clears
    // four pointers.
    std::memset(m_objectsInRange, 0, sizeof(aoi_obj*) * (m_max_rang_id + 1u));
    std::memset(m_rangBits, 0, sizeof(m_rangBits));
    m_max_rang_id = 0;
}
