// aoi_scene: the area-of-interest grid of one live space: one object list per map cell (swap-remove with
// stored indexes), the view rectangle and rectangle queries, placing, moving and removing objects with the
// in/out reports of a move, and waypoint paths over the map (get_path). Owned by the manager; the map data is
// shared and not owned. Main thread only. Positions are checked (check_pos) before they become cells; a range
// id is unique among the scene's objects (the scene keeps one slot per id).
#pragma once

#include <cstdint>
#include <vector>

#include "aoi/aoi_define.h"

class aoi_obj;
class aoi_scene_data;

class aoi_scene {
public:
    aoi_scene(uint32_t sceneId, uint64_t sceneInsId);
    // Frees the cell lists; objects still placed are detached (placement and links cleared), not destroyed.
    ~aoi_scene();

    aoi_scene(const aoi_scene&) = delete;
    aoi_scene& operator=(const aoi_scene&) = delete;

    // One empty list per cell; false only without data.
    bool init(aoi_scene_data* data);

    // Does the position lie on the map? NaN, infinite and out-of-range coordinates do not.
    bool check_pos(float x, float y) const;
    // The inclusive view rectangle of a position (requires: check_pos), clamped to the map.
    void get_fov_rect(const aoi_pos& pos, uint32_t fov, rect& out) const;
    // The view rectangle of a position that may lie off the map, clamped to the map; false (rectangle
    // untouched) when no cell of the map lies within `fov` of it, or for a NaN position.
    bool get_clamped_rect(const aoi_pos& pos, uint32_t fov, rect& out) const;
    // Appends the objects of the rectangle (x outer, y inner, cell-list order), only those of `type` when it
    // is not 0. A rectangle with x_s == x_e or y_s == y_e yields nothing.
    void get_rect_objs(const rect& r, uint16_t type, AOIOBJ_VECTOR& out) const;
    void get_cell_objs(uint32_t x, uint32_t y, AOIOBJ_VECTOR& out, uint16_t type) const;
    static bool in_rect(const rect& r, uint32_t x, uint32_t y) {
        return x >= r.m_cell_x_s && x <= r.m_cell_x_e && y >= r.m_cell_y_s && y <= r.m_cell_y_e;
    }

    // Places the object in its cell. Answers E_AOI_RSP_TYPE_POSITION_ERR (logged, nothing placed) for a
    // position off the map, E_AOI_RSP_TYPE_OBJ_HAS_EXIST for a placed object or a range id already used here,
    // E_AOI_RSP_TYPE_PARAM_ERROR for a range id outside 1..MAX_RANG_ID; else 0.
    int add(aoi_obj* obj);
    // add(obj), then appends every object of its view rectangle (all types; itself among them unless the
    // rectangle is degenerate).
    int add(aoi_obj* obj, AOIOBJ_VECTOR& out);
    // Objects of the object's view rectangle of one type (0: all).
    void get_fov(aoi_obj* obj, uint16_t type, AOIOBJ_VECTOR& out) const;
    // The cell that holds a placed object of this scene (from its stored index): the grid's own record, which
    // a position set by a script since the last move does not change. (0xFFFF, 0xFFFF) for an index that
    // names no cell.
    aoi_cell_pos cell_of(const aoi_obj* obj) const;
    // Moves a placed object from the cell that holds it to (x, y) (requires: check_pos(x, y)) and appends
    // what came into and what left its view; links nothing (the manager does).
    void update_obj_fov(aoi_obj* obj, float x, float y, AOIOBJ_VECTOR& appear, AOIOBJ_VECTOR& disappear);
    void add_pos_obj(aoi_obj* obj);
    // Swap-removes the object from its cell; an inconsistent index logs its IF_NOT line and changes nothing.
    bool del_pos_obj(aoi_obj* obj);
    // Removes a placed object: out of its cell, unlinked on both sides from every object of its set (each
    // appended to `out` in ascending range id), its own set emptied and its placement cleared.
    void del(aoi_obj* obj, AOIOBJ_VECTOR& out);

    // Waypoints from start to end stopping dt short of it (see aoi_scene.cpp); empty when there is no path or
    // an endpoint lies off the map.
    void get_path(const aoi_pos& start, const aoi_pos& end, float dt, CSafeVec<aoi_pos>& paths, bool bPrint,
                  bool bEnable1To3);
    // Is the straight segment walkable under the step rule, from beg_level into the crossed cells in turn?
    static bool is_through(const aoi_scene_data* map, const aoi_pos& start, const aoi_pos& end,
                           uint8_t beg_level, uint8_t end_level, bool bEnable1To3);

    uint32_t getStaticSceneId() const;
    uint32_t get_scene_id() const { return m_scene_id; }
    uint64_t get_scene_ins_id() const { return m_scene_ins_id; }
    aoi_scene_data* get_scene_data() const { return m_p_scene_data; }
    // Objects placed here.
    uint32_t getObjNum() const { return m_objNum; }
    // Live scenes ("AOI_SCENE_COUNT_STAT").
    static int64_t getSceneCount();

    aoi_scene_data* m_p_scene_data;
    CSafeVec<AOIOBJ_VECTOR> m_pos_objs;  // cell index x + y * width
    uint32_t m_scene_id;
    uint64_t m_scene_ins_id;
    CSafeVec<aoi_cell_pos> m_cell_path;  // scratch of get_path

private:
    void detach(aoi_obj* obj);
    // Appends the objects of the occupied cells (x, y0..y1), ascending y, each cell in list order.
    void appendColumn(uint32_t x, uint32_t y0, uint32_t y1, uint16_t type, AOIOBJ_VECTOR& out) const;
    void markCell(uint32_t idx, bool occupied);

    // One bit per cell, column by column (m_colWords words per column), set while the cell holds objects: the
    // queries skip empty cells without touching their lists.
    std::vector<uint64_t> m_cellBits;
    uint32_t m_colWords;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_objNum;
    aoi_obj* m_rangObjs[MAX_RANG_ID + 1];  // placed object per range id
};
