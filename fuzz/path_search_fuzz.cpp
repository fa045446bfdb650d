// Path search on fuzzed maps and endpoints. Input: width and height as two bytes each (1..511), a flag byte
// (bit 0 the step-rule switch, bit 1 raw float coordinates instead of scaled ones), start x, start y, end x,
// end y and dt as four bytes each, then the map as run-length rectangles: a background walk level byte, then
// 9-byte rectangles (x, y, width, height as two bytes each, clipped to the map; a walk level byte). Large
// maps with walls reach the search's expansion limit. Oracle: no crash, hang or sanitizer report; waypoints
// only for endpoints on the map, starting at the start; every chain of the grid search walkable step by step
// and ending within dt of the end cell. Against a flood fill of the cells reachable from the start: the
// search closes at most its limit of cells; it misses a reachable goal only once the limit is spent; and
// when no goal is reachable and the reachable cells are too few to spend the limit, it closes all of them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aoi/aoi_path.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"

namespace {

const uint32_t kMaxSide = 511;

uint32_t u16At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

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

// The cells reachable from s by the search's own steps (eight neighbours, the step rule between walk levels).
std::vector<uint32_t> reachable(const aoi_scene_data& map, uint32_t w, uint32_t h, const aoi_cell_pos& s,
                                bool enable) {
    std::vector<uint8_t> seen(size_t(w) * h, 0);
    std::vector<uint32_t> cells{uint32_t(s.m_cell_y) * w + s.m_cell_x};
    seen[cells[0]] = 1;
    for (size_t at = 0; at < cells.size(); ++at) {
        const int x = int(cells[at] % w), y = int(cells[at] / w);
        const uint8_t from = map.get_shield_level(x, y);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= int(w) || ny >= int(h)) continue;
                const uint32_t idx = uint32_t(ny) * w + uint32_t(nx);
                if (seen[idx] ||
                    !aoi_scene_data::cell_is_passable(map.get_shield_level(nx, ny), from, enable))
                    continue;
                seen[idx] = 1;
                cells.push_back(idx);
            }
    }
    return cells;
}

// How far the grid search went, as its node states show, against what the flood fill says it could reach.
void checkSearchEffort(const aoi_scene_data& map, uint32_t w, uint32_t h, const aoi_cell_pos& s,
                       const aoi_cell_pos& e, float dt, bool enable, bool found) {
    const uint8_t begLevel = map.get_shield_level(s.m_cell_x, s.m_cell_y);
    if (map.get_shield_level(e.m_cell_x, e.m_cell_y) == 0 && begLevel != 0)
        return;  // refused before searching
    const std::vector<uint32_t> cells = reachable(map, w, h, s, enable);
    const int ir = !(dt > 0) ? 0 : dt >= float(MAX_SCENE_SIZE) ? MAX_SCENE_SIZE : int(dt);
    const uint32_t startIdx = uint32_t(s.m_cell_y) * w + s.m_cell_x;
    bool goalReachable = false;
    uint32_t closed = 0;
    for (uint32_t idx : cells) {
        const int x = int(idx % w), y = int(idx / w);
        const bool isEnd = x == e.m_cell_x && y == e.m_cell_y;
        const bool near = idx != startIdx && std::abs(x - e.m_cell_x) <= ir && std::abs(y - e.m_cell_y) <= ir;
        goalReachable = goalReachable || isEnd || near;
        if (path_node_status(idx) == PATH_NODE_CLOSED) ++closed;
    }
    CHECK(!found || goalReachable);
    CHECK(closed <= PATH_SEARCH_LIMIT);
    // Each closed cell opens at most eight entries, so a search that gave up having closed fewer cells than
    // this stopped before spending its limit.
    const bool couldSpendLimit = 1 + 8 * uint64_t(cells.size()) > PATH_SEARCH_LIMIT;
    if (!found && goalReachable) CHECK(1 + 8 * uint64_t(closed) >= PATH_SEARCH_LIMIT);
    if (!found && !goalReachable && !couldSpendLimit) CHECK(closed == cells.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t kHeader = 25;
    if (size < kHeader) return 0;
    const uint32_t w = 1 + u16At(data) % kMaxSide, h = 1 + u16At(data + 2) % kMaxSide;
    const bool enable = data[4] & 1, raw = data[4] & 2;
    const aoi_pos start(coordAt(data + 5, raw, w), coordAt(data + 9, raw, h));
    const aoi_pos end(coordAt(data + 13, raw, w), coordAt(data + 17, raw, h));
    float dt;
    std::memcpy(&dt, data + 21, 4);
    if (!raw) dt = std::fabs(std::fmod(dt, 8.0f));
    std::vector<uint8_t> levels(size_t(w) * h, size > kHeader ? data[kHeader] & 0x0F : 1);
    for (size_t at = kHeader + 1; at + 9 <= size; at += 9) {
        const uint32_t x0 = u16At(data + at) % w, y0 = u16At(data + at + 2) % h;
        const uint32_t x1 = std::min(w, x0 + u16At(data + at + 4)),
                       y1 = std::min(h, y0 + u16At(data + at + 6));
        for (uint32_t y = y0; y < y1; ++y)
            std::memset(&levels[size_t(y) * w + x0], data[at + 8] & 0x0F, x1 - x0);
    }
    std::string file;
    for (uint32_t v : {uint32_t(AOI_SCENE_TOKEN), 0u, uint32_t(AOI_SCENE_VERSION), 0u, w, h, 0u, 0u, 0u})
        putU32(file, v);
    file.reserve(file.size() + levels.size() * 4);
    for (uint8_t level : levels) {
        file.push_back(static_cast<char>(level));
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
        checkSearchEffort(map, w, h, s, e, dt, enable, found);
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
