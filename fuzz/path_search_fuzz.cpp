// Path search on fuzzed maps and endpoints. Input: width and height bytes (1..48 each), a flag byte (bit 0
// the step-rule switch, bit 1 raw float coordinates instead of scaled ones), start x, start y, end x, end y
// and dt as four bytes each, then one walk level per cell (low nibble; missing cells are level 1). Oracle: no
// crash, hang or sanitizer report; waypoints only for endpoints on the map, starting at the start; every
// chain of the grid search walkable step by step and ending within dt of the end cell.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aoi/aoi_path.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"

namespace {

void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

float coordAt(const uint8_t* p, bool raw, uint32_t extent) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if (raw) {
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    // Mostly on the map, sometimes just past an edge.
    return static_cast<float>(v % ((extent + 2) * 256)) / 256.0f - 1.0f;
}

void checkChain(const aoi_scene_data& map, const CSafeVec<aoi_cell_pos>& cells, const aoi_cell_pos& s,
                const aoi_cell_pos& e, float dt, bool enable) {
    CHECK(cells.size() >= 2);
    CHECK(cells[cells.size() - 1] == s && cells[cells.size() - 2] == s);
    const int ir = dt > 0 ? (dt >= 512 ? 512 : static_cast<int>(dt)) : 0;
    CHECK(std::abs(int(cells[0].m_cell_x) - e.m_cell_x) <= ir &&
          std::abs(int(cells[0].m_cell_y) - e.m_cell_y) <= ir);
    for (size_t i = cells.size() - 2; i >= 1; --i) {
        aoi_cell_pos from = cells[i];
        const aoi_cell_pos to = cells[i - 1];
        const int dx = int(to.m_cell_x) - from.m_cell_x, dy = int(to.m_cell_y) - from.m_cell_y;
        CHECK(dx == 0 || dy == 0 || std::abs(dx) == std::abs(dy));
        const int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
        while (from != to) {
            const aoi_cell_pos next{uint16_t(from.m_cell_x + sx), uint16_t(from.m_cell_y + sy)};
            CHECK(map.check_pos(next));
            CHECK(aoi_scene_data::cell_is_passable(
                map.get_shield_level(int64_t(next.m_cell_x), int64_t(next.m_cell_y)),
                map.get_shield_level(int64_t(from.m_cell_x), int64_t(from.m_cell_y)), enable));
            from = next;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 23) return 0;
    const uint32_t w = 1 + data[0] % 48, h = 1 + data[1] % 48;
    const bool enable = data[2] & 1, raw = data[2] & 2;
    const aoi_pos start(coordAt(data + 3, raw, w), coordAt(data + 7, raw, h));
    const aoi_pos end(coordAt(data + 11, raw, w), coordAt(data + 15, raw, h));
    float dt;
    std::memcpy(&dt, data + 19, 4);
    if (!raw) dt = std::fabs(std::fmod(dt, 8.0f));
    std::string file;
    for (uint32_t v : {uint32_t(AOI_SCENE_TOKEN), 0u, uint32_t(AOI_SCENE_VERSION), 0u, w, h, 0u, 0u, 0u})
        putU32(file, v);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const size_t at = 23 + i;
        file.push_back(static_cast<char>(at < size ? data[at] & 0x0F : 1));
        file.append(3, '\0');
    }
    ScratchFile scratch("path_search_fuzz", file.data(), file.size());
    if (!scratch.ok()) return 0;
    aoi_scene_data map;
    CHECK(map.load(3, scratch.path()));
    aoi_scene scene(3, 3);
    CHECK(scene.init(&map));

    CSafeVec<aoi_pos> paths;
    scene.get_path(start, end, dt, paths, false, enable);
    const bool onMap = scene.check_pos(start.m_x, start.m_y) && scene.check_pos(end.m_x, end.m_y);
    if (!onMap) CHECK(paths.empty());
    if (!paths.empty()) {
        CHECK(paths.size() >= 2);
        CHECK(std::memcmp(&paths[0], &start, sizeof(aoi_pos)) == 0);
    }
    aoi_cell_pos s, e;
    if (onMap && start.to_cell(s) && end.to_cell(e)) {
        CSafeVec<aoi_cell_pos> cells;
        const bool found = map.get_path_bx(s, e, dt, cells, false, enable);
        CHECK(found == !cells.empty());
        if (found) checkChain(map, cells, s, e, dt, enable);
    }
    CSafeVec<aoi_cell_pos> crossed;
    if (aoi_scene_data::get_crossingEx(start.m_x, start.m_y, end.m_x, end.m_y, crossed)) {
        CHECK(crossed.size() >= 2);
        CHECK(crossed.size() <= 4 * (65536u + 2));
    } else {
        CHECK(crossed.empty());
    }
    return 0;
}
