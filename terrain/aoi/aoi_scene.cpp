/*
 * Keeps the grid of one scene: a list of placed objects per cell, plus a bitset marking the cells
 * that hold any. add_pos_obj and del_pos_obj keep both in step, along with each object's stored
 * (cell index, slot), and add, del and update_obj_fov build on them. View queries walk a rectangle
 * column by column through appendColumn, which reads only the lists of occupied cells. get_path
 * tries a straight walkable line first and otherwise turns the scene data's cell search into
 * waypoints. init must run before anything is placed, because it sizes the grid.
 */
#include "aoi/aoi_scene.h"

#include <cmath>
#include <cstring>

#include "DebugMacros.h"
#include "analyst/CounterStat.h"
#include "aoi/aoi_obj.h"
#include "aoi/aoi_path.h"
#include "aoi/aoi_scene_data.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

aoi_scene::aoi_scene(uint32_t sceneId, uint64_t sceneInsId)
    : m_p_scene_data(nullptr),
      m_scene_id(sceneId),
      m_scene_ins_id(sceneInsId),
      m_colWords(0),
      m_width(0),
      m_height(0),
      m_objNum(0) {
    // Every range-id slot starts null: add reads a non-null slot as a taken id, and the destructor
    // skips null slots.
    std::memset(m_rangObjs, 0, sizeof(m_rangObjs));
    GetAoiSceneStat()->Incre();
}

aoi_scene::~aoi_scene() {
    // Objects outlive their scene: leave none of them pointing at it or at each other.
    for (aoi_obj* obj : m_rangObjs) {
        if (!obj) continue;
        obj->clearInRange();
        detach(obj);
    }
    GetAoiSceneStat()->Decre();
    SL_DEBUG("aoi_scene::ms_count=" << getSceneCount());
}

int64_t aoi_scene::getSceneCount() {
    return GetAoiSceneStat()->i64CountCurrent;
}

uint32_t aoi_scene::getStaticSceneId() const {
    return m_p_scene_data ? m_p_scene_data->getId() : 0;
}

bool aoi_scene::init(aoi_scene_data* data) {
    if (!data) return false;
    m_p_scene_data = data;
    m_width = data->getMapWidth();
    m_height = data->getMapHeight();
    m_pos_objs.clear();
    // A second init drops every earlier cell list and sizes the grid to the new map.
    m_pos_objs.resize(static_cast<size_t>(m_width) * m_height);
    // Column height rounded up to whole 64-bit words: a height of 100 gives 2 words, 128 bits, and
    // the top 28 bits are never set.
    m_colWords = (m_height + 63) / 64;
    m_cellBits.assign(static_cast<size_t>(m_width) * m_colWords, 0);
    SL_DEBUG("[aoi_scene::init]new world size: " << m_pos_objs.size() << "\n");
    return true;
}

bool aoi_scene::check_pos(float x, float y) const {
    // Comparing the floats themselves: (-1, width) truncates into 0..width-1, and NaN fails both tests.
    return x > -1.0f && x < static_cast<float>(m_width) && y > -1.0f && y < static_cast<float>(m_height);
}

void aoi_scene::get_fov_rect(const aoi_pos& pos, uint32_t fov, rect& out) const {
    // Wide arithmetic, clamped to the map: a large view must not wrap around the 16-bit cell range.
    const float f = static_cast<float>(fov);
    // Subtracts only when the view reaches past 0: x 3.7 with fov 5 starts at 0, x 10.2 with fov 5
    // starts at 5.
    const uint32_t x_s = f < pos.m_x ? static_cast<uint32_t>(pos.m_x - f) : 0;
    const uint32_t y_s = f < pos.m_y ? static_cast<uint32_t>(pos.m_y - f) : 0;
    const double xe = static_cast<double>(pos.m_x) + fov;
    const double ye = static_cast<double>(pos.m_y) + fov;
    // 10.2 + 5 = 15.2 truncates to 15; on a map 12 wide that clamps to 11.
    const uint32_t x_e = xe >= m_width ? m_width - 1 : static_cast<uint32_t>(xe);
    const uint32_t y_e = ye >= m_height ? m_height - 1 : static_cast<uint32_t>(ye);
    out.set(static_cast<uint16_t>(x_s), static_cast<uint16_t>(x_e), static_cast<uint16_t>(y_s),
            static_cast<uint16_t>(y_e));
}

bool aoi_scene::get_clamped_rect(const aoi_pos& pos, uint32_t fov, rect& out) const {
    // An empty map has no cell to clamp to, and width - 1 would wrap.
    if (m_width == 0 || m_height == 0) return false;
    const double xs = static_cast<double>(pos.m_x) - fov, xe = static_cast<double>(pos.m_x) + fov;
    const double ys = static_cast<double>(pos.m_y) - fov, ye = static_cast<double>(pos.m_y) + fov;
    // Negated comparisons: a NaN position fails them all.
    if (!(xe >= 0.0 && ye >= 0.0 && xs < m_width && ys < m_height)) return false;
    // Example: x -3, fov 5, width 10 gives xs -8 and xe 2, so the columns are 0..2; at x -6, xe is
    // -1 and the test above refuses it.
    const auto low = [](double v) { return v <= 0.0 ? 0u : static_cast<uint32_t>(v); };
    const auto high = [](double v, uint32_t size) { return v >= size ? size - 1 : static_cast<uint32_t>(v); };
    out.set(static_cast<uint16_t>(low(xs)), static_cast<uint16_t>(high(xe, m_width)),
            static_cast<uint16_t>(low(ys)), static_cast<uint16_t>(high(ye, m_height)));
    return true;
}

void aoi_scene::get_cell_objs(uint32_t x, uint32_t y, AOIOBJ_VECTOR& out, uint16_t type) const {
    if (x >= m_width || y >= m_height) return;
    const AOIOBJ_VECTOR& cell = m_pos_objs[x + y * m_width];
    for (aoi_obj* o : cell) {
        // Type 0 matches every object.
        if (type == 0 || o->m_aoi_type == type) out.push_back(o);
    }
}

void aoi_scene::markCell(uint32_t idx, bool occupied) {
    const uint32_t x = idx % m_width, y = idx / m_width;
    // Column-major: on a map 10 wide, idx 73 is x 3, y 7, so it is bit 7 of the first word of
    // column 3.
    uint64_t& word = m_cellBits[static_cast<size_t>(x) * m_colWords + y / 64];
    const uint64_t bit = uint64_t(1) << (y % 64);
    word = occupied ? (word | bit) : (word & ~bit);
}

void aoi_scene::appendColumn(uint32_t x, uint32_t y0, uint32_t y1, uint16_t type, AOIOBJ_VECTOR& out) const {
    if (y0 > y1) return;
    const uint64_t* col = &m_cellBits[static_cast<size_t>(x) * m_colWords];
    for (uint32_t w = y0 / 64; w <= y1 / 64; ++w) {
        uint64_t bits = col[w];
        // Clears the bits below y0 in the first word and those above y1 in the last. The y1 % 64
        // != 63 guard avoids shifting by 64, which is undefined. For y0 5 and y1 70, word 0 keeps
        // bits 5..63 and word 1 keeps bits 0..6.
        if (w == y0 / 64) bits &= ~uint64_t(0) << (y0 % 64);
        if (w == y1 / 64 && y1 % 64 != 63) bits &= (uint64_t(1) << (y1 % 64 + 1)) - 1;
        // bits &= bits - 1 clears the lowest set bit, so each occupied cell is visited once, in
        // ascending y.
        for (; bits != 0; bits &= bits - 1)
            get_cell_objs(x, w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)), out, type);
    }
}

void aoi_scene::get_rect_objs(const rect& r, uint16_t type, AOIOBJ_VECTOR& out) const {
    if (r.m_cell_x_s == r.m_cell_x_e || r.m_cell_y_s == r.m_cell_y_e) return;
    // Only the ends are clamped to the map; the starts are used as given.
    const uint32_t x_e = r.m_cell_x_e < m_width ? r.m_cell_x_e : m_width - 1;
    const uint32_t y_e = r.m_cell_y_e < m_height ? r.m_cell_y_e : m_height - 1;
    for (uint32_t x = r.m_cell_x_s; x <= x_e; ++x) appendColumn(x, r.m_cell_y_s, y_e, type, out);
}

void aoi_scene::add_pos_obj(aoi_obj* obj) {
    const uint32_t x = static_cast<uint32_t>(obj->m_nowPos.m_x);
    const uint32_t y = static_cast<uint32_t>(obj->m_nowPos.m_y);
    // No bounds check here: the position must already have passed check_pos.
    const uint32_t idx = x + y * m_width;
    AOIOBJ_VECTOR& cell = m_pos_objs[idx];
    // The stored slot is the list's current length, so del_pos_obj finds the entry without
    // searching.
    obj->setPosIdx(static_cast<int>(idx), static_cast<int>(cell.size()));
    // The bit is set only when the cell goes from empty to occupied.
    if (cell.empty()) markCell(idx, true);
    cell.push_back(obj);
}

bool aoi_scene::del_pos_obj(aoi_obj* pObj) {
    int pos_idx, idx;
    pObj->getPosIdx(pos_idx, idx);
    // The stored index must name a live slot in a real cell that holds this very object before
    // anything is moved.
    IF_NOT(pos_idx != -1 && idx != -1) return false;
    IF_NOT(static_cast<size_t>(pos_idx) < m_pos_objs.size()) return false;
    AOIOBJ_VECTOR& old_pos_objs = m_pos_objs[static_cast<size_t>(pos_idx)];
    IF_NOT(old_pos_objs.size() > (size_t)idx) return false;
    IF_NOT(old_pos_objs[idx] == pObj) return false;
    const size_t last = old_pos_objs.size() - 1;
    // Swap-remove: for [A, B, C], removing A leaves [C, B] and C's stored slot becomes 0. The
    // removed object's own index is left as it was.
    if (static_cast<size_t>(idx) != last) {
        aoi_obj* moved = old_pos_objs[last];
        old_pos_objs[idx] = moved;
        moved->setPosIdx(pos_idx, idx);
    }
    old_pos_objs.erase_at(last);
    if (old_pos_objs.empty()) markCell(static_cast<uint32_t>(pos_idx), false);
    return true;
}

int aoi_scene::add(aoi_obj* obj) {
    if (obj->isPlaced()) return E_AOI_RSP_TYPE_OBJ_HAS_EXIST;
    // The range id is bounded before it indexes m_rangObjs below.
    if (obj->m_rang_id == 0 || obj->m_rang_id > MAX_RANG_ID) return E_AOI_RSP_TYPE_PARAM_ERROR;
    if (!check_pos(obj->m_nowPos.m_x, obj->m_nowPos.m_y)) {
        SL_ERRO("check_pos err:" << obj->m_nowPos.m_x << "," << obj->m_nowPos.m_y
                                 << ", res_id=" << getStaticSceneId());
        return E_AOI_RSP_TYPE_POSITION_ERR;
    }
    if (m_rangObjs[obj->m_rang_id]) return E_AOI_RSP_TYPE_OBJ_HAS_EXIST;
    // The cell entry is made before the scene pointer and slot, so every failing check above
    // leaves the object untouched.
    add_pos_obj(obj);
    obj->m_pScene = this;
    m_rangObjs[obj->m_rang_id] = obj;
    ++m_objNum;
    return E_AOI_RSP_TYPE_OK;
}

int aoi_scene::add(aoi_obj* obj, AOIOBJ_VECTOR& out) {
    const int ret = add(obj);
    if (ret != E_AOI_RSP_TYPE_OK) return ret;
    rect r;
    get_fov_rect(obj->m_nowPos, obj->m_fov_size, r);
    // The view is gathered after placement, so the new object is in it too.
    get_rect_objs(r, 0, out);
    return E_AOI_RSP_TYPE_OK;
}

void aoi_scene::get_fov(aoi_obj* obj, uint16_t type, AOIOBJ_VECTOR& out) const {
    if (!check_pos(obj->m_nowPos.m_x, obj->m_nowPos.m_y)) return;
    rect r;
    get_fov_rect(obj->m_nowPos, obj->m_fov_size, r);
    get_rect_objs(r, type, out);
}

aoi_cell_pos aoi_scene::cell_of(const aoi_obj* obj) const {
    int pos_idx, idx;
    obj->getPosIdx(pos_idx, idx);
    if (pos_idx < 0 || static_cast<size_t>(pos_idx) >= m_pos_objs.size()) return aoi_cell_pos{0xFFFF, 0xFFFF};
    const uint32_t i = static_cast<uint32_t>(pos_idx);
    // Decodes x + y * width: on a map 10 wide, index 73 is (3, 7).
    return aoi_cell_pos{static_cast<uint16_t>(i % m_width), static_cast<uint16_t>(i / m_width)};
}

void aoi_scene::update_obj_fov(aoi_obj* obj, float x, float y, AOIOBJ_VECTOR& appear,
                               AOIOBJ_VECTOR& disappear) {
    // The old cell is the one holding the object: a script may have set its position since (even to NaN),
    // and the old view must be the one its links were made in.
    const uint32_t nx = static_cast<uint32_t>(x), ny = static_cast<uint32_t>(y);
    // Same cell as the grid records: only the float position changes, and nothing is reported.
    if (static_cast<uint32_t>(obj->m_pos2Index) == nx + ny * m_width) {
        obj->m_nowPos = aoi_pos(x, y);
        return;
    }
    const aoi_cell_pos oc = cell_of(obj);
    // The old view around the position while it still lies in that cell, else around the cell's corner.
    aoi_cell_pos at;
    const bool posInCell = obj->m_nowPos.to_cell(at) && at == oc;
    rect oldRect, newRect;
    get_fov_rect(posInCell ? obj->m_nowPos : aoi_pos(oc.m_cell_x, oc.m_cell_y), obj->m_fov_size, oldRect);
    get_fov_rect(aoi_pos(x, y), obj->m_fov_size, newRect);
    obj->forEachInRange([&](aoi_obj* o) {
        const aoi_cell_pos c = cell_of(o);
        // Leaving is judged by the grid cell of each linked object, not by its float position.
        if (!in_rect(newRect, c.m_cell_x, c.m_cell_y)) disappear.push_back(o);
    });
    // Cells of the new rectangle outside the old one: per column, the rows below and above the old rectangle,
    // or the whole column when it lies outside the old one.
    for (uint32_t cx = newRect.m_cell_x_s; cx <= newRect.m_cell_x_e; ++cx) {
        if (cx < oldRect.m_cell_x_s || cx > oldRect.m_cell_x_e) {
            appendColumn(cx, newRect.m_cell_y_s, newRect.m_cell_y_e, 0, appear);
            continue;
        }
        // Example: old rows 4..10 and new rows 6..12 in a shared column give only rows 11..12.
        if (newRect.m_cell_y_s < oldRect.m_cell_y_s)
            appendColumn(
                cx, newRect.m_cell_y_s,
                oldRect.m_cell_y_s - 1u < newRect.m_cell_y_e ? oldRect.m_cell_y_s - 1u : newRect.m_cell_y_e,
                0, appear);
        if (newRect.m_cell_y_e > oldRect.m_cell_y_e)
            appendColumn(
                cx,
                oldRect.m_cell_y_e + 1u > newRect.m_cell_y_s ? oldRect.m_cell_y_e + 1u : newRect.m_cell_y_s,
                newRect.m_cell_y_e, 0, appear);
    }
    // The grid changes only after the scans, which read it with the object still in its old cell.
    del_pos_obj(obj);
    obj->m_nowPos = aoi_pos(x, y);
    add_pos_obj(obj);
}

void aoi_scene::detach(aoi_obj* obj) {
    obj->setPosIdx(-1, -1);
    obj->m_pScene = nullptr;
    // A slot is released, and the count lowered, only while it still holds this object.
    if (m_rangObjs[obj->m_rang_id] == obj) {
        m_rangObjs[obj->m_rang_id] = nullptr;
        --m_objNum;
    }
}

void aoi_scene::del(aoi_obj* obj, AOIOBJ_VECTOR& out) {
    if (!del_pos_obj(obj)) {
        // Indexes broken from outside: find the entry by scanning, so no cell keeps the pointer.
        for (size_t idx = 0; idx < m_pos_objs.size(); ++idx) {
            AOIOBJ_VECTOR& cell = m_pos_objs[idx];
            for (size_t i = 0; i < cell.size(); ++i) {
                if (cell[i] != obj) continue;
                cell[i] = cell[cell.size() - 1];
                if (cell[i] != obj) cell[i]->setPosIdx(static_cast<int>(idx), static_cast<int>(i));
                cell.erase_at(cell.size() - 1);
                if (cell.empty()) markCell(static_cast<uint32_t>(idx), false);
                break;
            }
        }
    }
    // Each linked object drops its link back before it is reported, then the object's own set is
    // emptied.
    obj->forEachInRange([&](aoi_obj* o) {
        o->removeInRangeObject(obj, "aoi_scene::del");
        out.push_back(o);
    });
    obj->clearInRange();
    detach(obj);
}

bool aoi_scene::is_through(const aoi_scene_data* map, const aoi_pos& start, const aoi_pos& end,
                           uint8_t beg_level, uint8_t end_level, bool bEnable1To3) {
    // The end level is checked against the start level first. Later steps compare each crossed
    // cell with the one before it, starting from the first crossed cell's own level.
    if (!aoi_scene_data::cell_is_passable(end_level, beg_level, bEnable1To3)) {
        SL_DEBUG("not the same level -> path_is_through = false");
        return false;
    }
    static CSafeVec<aoi_cell_pos> crossed;  // main thread only; reused to keep moves allocation-free
    crossed.clear();
    if (!aoi_scene_data::get_crossingEx(start.m_x, start.m_y, end.m_x, end.m_y, crossed)) return false;
    // A segment that crosses no cell counts as walkable.
    if (crossed.empty()) return true;
    uint8_t prev = map->get_shield_level(crossed[0].m_cell_x, crossed[0].m_cell_y);
    for (size_t i = 1; i < crossed.size(); ++i) {
        const uint8_t level = map->get_shield_level(crossed[i].m_cell_x, crossed[i].m_cell_y);
        if (!aoi_scene_data::cell_is_passable(level, prev, bEnable1To3)) return false;
        prev = level;
    }
    return true;
}

void aoi_scene::get_path(const aoi_pos& start, const aoi_pos& end, float dt, CSafeVec<aoi_pos>& paths,
                         bool bPrint, bool bEnable1To3) {
    if (!m_p_scene_data || !check_pos(start.m_x, start.m_y) || !check_pos(end.m_x, end.m_y)) return;
    const aoi_scene_data& map = *m_p_scene_data;
    aoi_cell_pos sc{0, 0}, ec{0, 0};
    start.to_cell(sc);
    end.to_cell(ec);
    const uint8_t beg_level = map.get_shield_level(sc.m_cell_x, sc.m_cell_y);
    const uint8_t end_level = map.get_shield_level(ec.m_cell_x, ec.m_cell_y);
    // Same cell, or a walkable straight line: two waypoints, the start and either the point dt
    // short of the end or the end itself.
    if (sc == ec || is_through(&map, start, end, beg_level, end_level, bEnable1To3)) {
        paths.push_back(start);
        if (dt > 0) {
            aoi_pos p;
            get_new_xy(start.m_x, start.m_y, end.m_x, end.m_y, dt, p.m_x, p.m_y);
            paths.push_back(p);
        } else {
            paths.push_back(end);
        }
        return;
    }
    const float ddx = end.m_x - start.m_x, ddy = end.m_y - start.m_y;
    // Example: dt 3 and a distance of 2.5 give just the start and the end, without a search.
    if (dt * dt >= ddx * ddx + ddy * ddy) {
        paths.push_back(start);
        paths.push_back(end);
        return;
    }
    // m_cell_path is read from the back: entry 0 is where the search stopped, and entry n - 1 is
    // never used (start stands in for it).
    m_p_scene_data->get_path_bx(sc, ec, dt, m_cell_path, bPrint, bEnable1To3);
    const size_t n = m_cell_path.size();
    if (n < 2) {
        SL_LIMITED("path search empty", SL_ERRO,
                   "paths is empty,from (" << start.m_x << "," << start.m_y << ") to (" << end.m_x << ","
                                           << end.m_y << "), dt=" << dt << ", detail_path.size=" << n);
        return;
    }
    const aoi_cell_pos c0 = m_cell_path[0];
    auto centre = [](const aoi_cell_pos& c) { return aoi_pos(c.m_cell_x + 0.5f, c.m_cell_y + 0.5f); };
    aoi_pos last = end;
    bool keepLast = true;
    if (c0 != ec) {
        // Stopped short of the end, with dt set and no shared row or column: the last waypoint
        // becomes the cell's corner point.
        if (dt > 0 && c0.m_cell_x != ec.m_cell_x && c0.m_cell_y != ec.m_cell_y) {
            last = aoi_pos(c0.m_cell_x, c0.m_cell_y);
        } else {
            // The search stopped short of the end: go on to it only along a walkable straight line.
            keepLast = is_through(&map, centre(c0), end, map.get_shield_level(c0.m_cell_x, c0.m_cell_y),
                                  end_level, bEnable1To3);
        }
    }
    paths.push_back(start);
    // Example: [c0, a, b, s] gives start, centre(b), centre(a), centre(c0), last. With n 2 this
    // loop adds nothing.
    for (size_t i = n - 2; i >= 1; --i) paths.push_back(centre(m_cell_path[i]));
    if (c0 != sc) paths.push_back(centre(c0));
    if (keepLast) paths.push_back(last);
}
