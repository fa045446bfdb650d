// aoi_scene_data: one static map's walkability grid, loaded once from its scene map file and shared by every
// scene of that map (owned by the manager's map cache). Answers sizes, cell indexes and walk levels, the step
// rule between two walk levels, the cells a straight segment crosses, and the grid path search
// (aoi_path.cpp). Main thread only. A file that is missing, short, or whose header is wrong or too large is
// refused with its log line, and nothing past the file is ever read.
//
// Scene map file (little-endian):
//   offset size  field
//    0      4    m_token        0x0070616D ("map\0")
//    4      4    m_update       modification time, not checked
//    8      4    m_version      must be 1
//   12      4    m_id           replaced in memory by the id the map was loaded for
//   16      4    m_width        cell columns, below MAX_SCENE_SIZE
//   20      4    m_height       cell rows, below MAX_SCENE_SIZE
//   24     12    m_tile_comp, m_tile_offset, m_tile_length (not used)
//   36   4*w*h   cells, row after row: cell (x, y) at index x + y * width; bytes after them are ignored
// Cell: byte 0 low nibble m_passable (walk level 0..15, 0 = blocked), high nibble m_cover; bytes 1-2
// m_height; byte 3 m_reserve.
#pragma once

#include <cstdint>
#include <memory>

#include "aoi/aoi_define.h"

#pragma pack(push, 1)
struct aoi_scene_data_hdr {
    uint32_t m_token;
    uint32_t m_update;
    uint32_t m_version;
    uint32_t m_id;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_tile_comp;
    uint32_t m_tile_offset;
    uint32_t m_tile_length;
};

struct aoi_scene_cell {
    uint8_t m_passable : 4;
    uint8_t m_cover : 4;
    uint16_t m_height;
    uint8_t m_reserve;
};
#pragma pack(pop)

static_assert(sizeof(aoi_scene_data_hdr) == 36, "map header is 36 bytes");
static_assert(sizeof(aoi_scene_cell) == 4, "map cell is 4 bytes");

// Header and cells together; the cells follow the header in the image (see aoi_scene_data::getCells).
struct aoi_scene_data_S {
    aoi_scene_data_hdr m_hdr;
};

enum : uint32_t { AOI_SCENE_TOKEN = 0x0070616D, AOI_SCENE_VERSION = 1 };
// Walk level answered for a cell outside the map.
enum : uint8_t { AOI_LEVEL_OUTSIDE = 255 };

// The smallest integer not below f: its truncation, plus 1 when f exceeds it. Requires: |f| < 2^31.
int _ceil(float f);

class aoi_scene_data {
public:
    aoi_scene_data();
    virtual ~aoi_scene_data();

    aoi_scene_data(const aoi_scene_data&) = delete;
    aoi_scene_data& operator=(const aoi_scene_data&) = delete;

    // Loads the file at `path` for map `mapId`; false (image dropped, reason logged) on any failure.
    bool load(uint32_t mapId, const char* path);
    bool isLoaded() const { return m_pAoiSceneData != nullptr; }

    uint32_t getMapWidth() const { return p_aoi_scene_data_hdr ? p_aoi_scene_data_hdr->m_width : 0; }
    uint32_t getMapHeight() const { return p_aoi_scene_data_hdr ? p_aoi_scene_data_hdr->m_height : 0; }
    uint32_t getId() const { return p_aoi_scene_data_hdr ? p_aoi_scene_data_hdr->m_id : m_uResId; }

    bool check_pos(const aoi_cell_pos& cell) const {
        return cell.m_cell_x < getMapWidth() && cell.m_cell_y < getMapHeight();
    }
    // Requires: check_pos(x, y) (an outside cell stops the process, MY_ASSERT).
    uint32_t get_idx(uint32_t x, uint32_t y) const;
    // Walk level at a cell index; 255 below 0 or past the last cell.
    uint8_t get_shield_level(int64_t idx) const;
    // Walk level of cell (x, y); 255 outside the map.
    uint8_t get_shield_level(int64_t x, int64_t y) const;
    // Walk level of the cell ((int) x, (int) y) of a position from a script; NaN, infinities and values past
    // the int range read 255 like any other cell outside the map.
    uint8_t get_shield_level_at(float x, float y) const {
        if (!(x > -2147483648.0f && x < 2147483648.0f && y > -2147483648.0f && y < 2147483648.0f))
            return AOI_LEVEL_OUTSIDE;
        return get_shield_level(static_cast<int64_t>(static_cast<int32_t>(x)),
                                static_cast<int64_t>(static_cast<int32_t>(y)));
    }
    // The cells; null before a successful load.
    const aoi_scene_cell* getCells() const { return m_pCells; }
    // The walk levels alone, one byte per cell in index order (null before a successful load): the search
    // reads these, a quarter of the cells' bytes.
    const uint8_t* getLevels() const { return m_levels.get(); }

    // May a cell of level `to` be entered from one of level `from`?
    static bool cell_is_passable(uint8_t to, uint8_t from, bool bEnable1To3) {
        if (from == 0) return true;
        if (to == 0) return false;
        if (static_cast<int>(from) - static_cast<int>(to) >= -1) return true;
        return bEnable1To3;
    }

    // Appends the cells a straight segment crosses, from the point with the smaller x (near-vertical: the
    // start, then upward); entries may repeat. A coordinate that names no cell (NaN, infinite, off the 16-bit
    // grid) appends nothing and answers false.
    static bool get_crossingEx(float x1, float y1, float x2, float y2, CSafeVec<aoi_cell_pos>& out);

    // Dumps the map to the thread log, the first time only.
    void printSceneData();

    // Grid search (greedy best-first, see aoi_path.h) from startCell towards endCell, succeeding early at the
    // first cell within r cells of the end. Fills `cells` with the turning cells from the chain's end back to
    // the start (the start twice), or leaves it empty. Cells outside the map find nothing. Not reentrant.
    bool get_path_bx(const aoi_cell_pos& startCell, const aoi_cell_pos& endCell, float r,
                     CSafeVec<aoi_cell_pos>& cells, bool bPrint, bool bEnable1To3);
    // Console dump of the last search's node states.
    void get_path_print(const aoi_cell_pos& start, const aoi_cell_pos& end) const;

    aoi_scene_data_hdr* p_aoi_scene_data_hdr;  // view into m_pbBuf
    aoi_scene_data_S* m_pAoiSceneData;         // view into m_pbBuf
    std::unique_ptr<uint32_t[]> m_pbBuf;       // the file image (header and cells)
    uint32_t m_uBufSize;                       // (width * height + 9) * 4
    uint32_t m_uResId;
    bool m_bPrintSceneData;

private:
    void drop();
    const aoi_scene_cell* m_pCells;       // view into m_pbBuf after the header
    std::unique_ptr<uint8_t[]> m_levels;  // m_pCells[i].m_passable, built at load
};
