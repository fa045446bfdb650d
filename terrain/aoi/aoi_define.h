// Shared vocabulary of the area-of-interest grid and the path search: answer codes, object types, positions,
// cells, inclusive cell rectangles, and the one checked conversion from a position to a cell. Everything
// under aoi/ runs on the main thread only. Positions come from scripts and may be NaN, infinite or far off
// the map: coord_to_cell refuses those, so no caller ever converts an unchecked float to an integer.
#pragma once

#include <cstdint>

#include "SafeVec.h"

enum {
    MAX_RANG_ID = 1024,     // range ids run 1..MAX_RANG_ID; slot 0 of an in-range set is never used
    MAX_SCENE_SIZE = 512,   // map width and height must stay below this
    MAX_SCENE_PATH = 1022,  // longest map file name
};

// Answer codes of the manager's entry points, seen by the scene scripts as plain numbers.
enum E_AOI_RSP_TYPE {
    E_AOI_RSP_TYPE_OK = 0,
    E_AOI_RSP_TYPE_PARAM_ERROR = 1,
    E_AOI_RSP_TYPE_POSITION_ERR = 2,
    E_AOI_RSP_TYPE_OBJ_IS_NOT_EXIST = 3,
    E_AOI_RSP_TYPE_STILL_HAS_PLAYER = 4,
    E_AOI_RSP_TYPE_SCENE_NOT_EXIST = 5,
    E_AOI_RSP_TYPE_RET_PATH_IS_NULL = 6,
    E_AOI_RSP_TYPE_OBJ_HAS_EXIST = 7,
    E_AOI_RSP_TYPE_POS_NOT_PASSABLE = 8,
    E_AOI_RSP_TYPE_MAX = 9,
};

// Object types; values above 1 are the scripts' own.
enum E_AOI_OBJECT_TYPE {
    E_AOI_OBJECT_TYPE_ALL = 0,
    E_AOI_OBJECT_TYPE_PLAYER = 1,
};

// The mask bit of a type: 0 for type 0, 1 << type for 1..31; 32 and above log the IF_NOT line for
// "aoi_type<=31" and answer bit 31.
uint32_t PhaseAoiType(uint32_t aoi_type);

// A cell of the grid (one cell per map unit).
struct aoi_cell_pos {
    uint16_t m_cell_x;
    uint16_t m_cell_y;

    bool operator==(const aoi_cell_pos& o) const { return m_cell_x == o.m_cell_x && m_cell_y == o.m_cell_y; }
    bool operator!=(const aoi_cell_pos& o) const { return !(*this == o); }
};

// Truncation toward zero of one coordinate into `out`, when the result lies in 0..65535. NaN, infinities and
// anything else answer false and leave `out` alone. Values in (-1, 0) truncate to 0.
inline bool coord_to_cell(float v, uint16_t& out) {
    if (!(v > -1.0f && v < 65536.0f)) return false;
    out = static_cast<uint16_t>(static_cast<int32_t>(v));
    return true;
}

// A position in map units.
struct aoi_pos {
    float m_x;
    float m_y;

    aoi_pos() : m_x(0), m_y(0) {}
    aoi_pos(float x, float y) : m_x(x), m_y(y) {}

    // The cell of the position; false (out unchanged) when a coordinate names no cell (see coord_to_cell).
    bool to_cell(aoi_cell_pos& out) const {
        aoi_cell_pos c;
        if (!coord_to_cell(m_x, c.m_cell_x) || !coord_to_cell(m_y, c.m_cell_y)) return false;
        out = c;
        return true;
    }
    // Cell distance: the larger of the cell x and cell y differences. A position that names no cell is
    // infinitely far (0xFFFF).
    uint16_t distance(const aoi_pos& o) const;
};

// An inclusive cell rectangle.
struct rect {
    uint16_t m_cell_x_s;
    uint16_t m_cell_y_s;
    uint16_t m_cell_x_e;
    uint16_t m_cell_y_e;

    // The x pair first.
    void set(uint16_t x_s, uint16_t x_e, uint16_t y_s, uint16_t y_e) {
        m_cell_x_s = x_s;
        m_cell_x_e = x_e;
        m_cell_y_s = y_s;
        m_cell_y_e = y_e;
    }
};

class aoi_obj;
typedef CSafeVec<aoi_obj*> AOIOBJ_VECTOR;
