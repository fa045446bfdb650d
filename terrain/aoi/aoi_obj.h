// aoi_obj: one object of an area-of-interest scene (a player, a monster, anything the scene scripts place),
// with its position, view size and the set of objects in range, indexed by range id. The scene scripts create
// and own objects (createAOIObj / releaseAOIObj); the manager places, moves and removes them. Main thread
// only. Contract: links are symmetric and exist only between objects placed in one scene; removing an object
// unlinks it from both sides and empties its own set; destroying a placed object removes it from its scene
// first, so no scene or set ever holds a pointer to a destroyed object.
#pragma once

#include <cstdint>

#include "aoi/aoi_define.h"

struct lua_State;
namespace lua_bind {
class table;
}
class aoi_scene;

// Slot r holds the in-range object whose range id is r, else null; slot 0 stays null.
typedef aoi_obj* InRangeSet[MAX_RANG_ID + 1];

class aoi_obj {
public:
    // Both positions (0, 0), no links, no bound table, not placed; counts one more live object.
    aoi_obj();
    // Removes the object from its scene when placed, releases the bound table's registry reference.
    ~aoi_obj();

    aoi_obj(const aoi_obj&) = delete;
    aoi_obj& operator=(const aoi_obj&) = delete;

    // Id, type, mask bit, both positions and view size.
    void setHID(uint16_t type, uint32_t id, float x, float y, uint16_t fov);
    // Map id, space id and range id. The range id of a placed object is kept (its slot in other objects' sets
    // must not move under them): a different one logs the IF_NOT line and is ignored until the object is
    // removed.
    void setLID(uint32_t mapId, uint32_t spaceId, uint16_t rangId);
    // Stores a registry reference to the table when none is held; otherwise logs at ERROR and keeps the
    // first. A coroutine's state is held as long as the reference (the destructor releases it there).
    // Requires: the script state outlives the object.
    void BindScriptObject(const lua_bind::table& t);
    int getBindObj() const { return m_bindObj; }
    lua_State* getBindState() const { return m_pLuaState; }

    // Link and unlink one direction; a null object is ignored; `from` names the caller only. Requires: the
    // other object's range id lies in 1..MAX_RANG_ID (the manager refuses every other id before placing).
    void addInRangeObject(aoi_obj* other, const char* from);
    void removeInRangeObject(aoi_obj* other, const char* from);
    // Read-only: the set changes only through the two calls above, which keep its occupancy bits.
    const InRangeSet& getObjectsInRange() const { return m_objectsInRange; }
    // Calls fn(object) for every object of the set in ascending range id.
    template <typename Fn>
    void forEachInRange(Fn fn) const {
        const uint32_t words = m_max_rang_id / 64u + 1u;
        for (uint32_t w = 0; w < words; ++w) {
            for (uint64_t bits = m_rangBits[w]; bits != 0; bits &= bits - 1)
                fn(m_objectsInRange[w * 64u + static_cast<uint32_t>(__builtin_ctzll(bits))]);
        }
    }
    // Empties the own set (the other side is the caller's business).
    void clearInRange();

    void setPosIdx(int pos2Index, int objsIndex) {
        m_pos2Index = pos2Index;
        m_objsIndex = objsIndex;
    }
    void getPosIdx(int& pos2Index, int& objsIndex) const {
        pos2Index = m_pos2Index;
        objsIndex = m_objsIndex;
    }

    // The scene holding the object, null when not placed.
    aoi_scene* getScene() const { return m_pScene; }
    bool isPlaced() const { return m_pScene != nullptr; }

    // Live objects ("AOI_OBJ_STAT").
    static int64_t getObjCount();

    uint32_t m_aoi_id_x;
    uint16_t m_aoi_type;
    uint16_t m_aoi_mask_type;  // PhaseAoiType(m_aoi_type) in 16 bits: types 16 and up hold 0
    uint32_t m_scene_ins_id;   // space id
    aoi_pos m_tmpPos;
    aoi_pos m_nowPos;
    uint16_t m_fov_size;  // half the side of the view square, in cells
    uint32_t m_scene_id;  // static map id
    uint16_t m_rang_id;
    uint16_t m_max_rang_id;  // highest occupied slot of m_objectsInRange, 0 when empty
    InRangeSet m_objectsInRange;
    int m_bindObj;    // registry reference of the bound table, -1 when none
    int m_pos2Index;  // cell index, -1 when not placed
    int m_objsIndex;  // index in the cell's list, -1 when not placed

private:
    friend class aoi_scene;
    enum { RANG_WORDS = (MAX_RANG_ID + 64) / 64 };
    aoi_scene* m_pScene;     // set and cleared by aoi_scene only
    lua_State* m_pLuaState;  // state of m_bindObj
    int m_threadRef;         // registry reference holding m_pLuaState when it is a coroutine, else -1
    uint64_t m_rangBits[RANG_WORDS];  // bit r set when slot r of m_objectsInRange is occupied
};
