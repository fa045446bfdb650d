// The grid search written plainly from its rules, not from the library: a binary heap over the estimate
// buckets, node storage kept between queries, the same step rule, estimate, bucket order, expansion limit and
// early success. The library's search must give the same chain on every query; used by the path tests as
// the reference and by the benchmark as its baseline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "MapFile.h"
#include "aoi/aoi_path.h"
#include "aoi/aoi_scene_data.h"

namespace path_reference {

typedef std::vector<aoi_cell_pos> Cells;

struct PlainNode {
    uint32_t parent = 0;
    uint32_t g = 0;
    int status = 0;      // 0 untouched, 1 open, 2 closed
    uint32_t query = 0;  // the query that last touched it: older ones read as untouched
};

// Storage kept from query to query, as a searcher serving many queries keeps it: nodes stamped with the
// query instead of cleared, the buckets a query filled emptied after it, the heap's vector reused.
struct PlainScratch {
    std::vector<PlainNode> nodes;
    uint32_t query = 0;
    std::vector<std::vector<uint32_t>> buckets = std::vector<std::vector<uint32_t>>(OPEN_LIST_BUCKETS);
    std::vector<int> filled;  // buckets that got entries
    std::vector<int> heap;    // estimates whose bucket has entries, a min-heap

    void begin(size_t cells) {
        if (nodes.size() != cells || ++query == 0) {
            nodes.assign(cells, PlainNode());
            query = 1;
        }
        for (int b : filled) buckets[size_t(b)].clear();
        filled.clear();
        heap.clear();
    }
    PlainNode& node(uint32_t idx) {
        PlainNode& n = nodes[idx];
        if (n.query != query) n = PlainNode{0, 0, 0, query};
        return n;
    }
};

inline int estimate(int x, int y, int ex, int ey) {
    const int dx = std::abs(x - ex), dy = std::abs(y - ey);
    return 2 * std::min(dx, dy) + 5 * std::max(dx, dy);
}

inline bool plainSearch(const aoi_scene_data& map, aoi_cell_pos s, aoi_cell_pos e, float r, bool enable,
                        Cells& cells, int* expansions = nullptr) {
    cells.clear();
    const int w = int(map.getMapWidth()), h = int(map.getMapHeight());
    auto level = [&](int x, int y) { return map.get_shield_level(int64_t(x), int64_t(y)); };
    if (level(e.m_cell_x, e.m_cell_y) == 0 && level(s.m_cell_x, s.m_cell_y) != 0) return false;
    const int ir = r > 0 ? int(r) : 0;
    static PlainScratch scratch;
    scratch.begin(size_t(w) * size_t(h));
    std::vector<std::vector<uint32_t>>& buckets = scratch.buckets;
    std::vector<int>& heap = scratch.heap;
    auto node = [&](uint32_t idx) -> PlainNode& { return scratch.node(idx); };
    auto push = [&](uint32_t idx) {
        node(idx).status = 1;
        const int hh = estimate(int(idx % uint32_t(w)), int(idx / uint32_t(w)), e.m_cell_x, e.m_cell_y);
        std::vector<uint32_t>& b = buckets[size_t(hh)];
        if (b.empty()) {
            heap.push_back(hh);
            std::push_heap(heap.begin(), heap.end(), std::greater<int>());
            scratch.filled.push_back(hh);
        }
        // The first costlier entry makes room at the back; the new one takes its place.
        for (size_t i = 0; i < b.size(); ++i) {
            if (node(b[i]).g > node(idx).g) {
                const uint32_t moved = b[i];
                b[i] = idx;
                b.push_back(moved);
                return;
            }
        }
        b.push_back(idx);
    };
    const uint32_t start = uint32_t(s.m_cell_x + s.m_cell_y * w), end = uint32_t(e.m_cell_x + e.m_cell_y * w);
    node(start).parent = start;
    push(start);
    static const int steps[8][2] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    int found = -1, counter = 0;
    while (!heap.empty()) {
        std::vector<uint32_t>& b = buckets[size_t(heap.front())];
        if (b.empty()) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<int>());
            heap.pop_back();
            continue;
        }
        if (++counter > PATH_SEARCH_LIMIT) break;
        const uint32_t cur = b.back();
        b.pop_back();
        if (node(cur).status != 1) continue;
        node(cur).status = 2;
        const int cx = int(cur % uint32_t(w)), cy = int(cur / uint32_t(w));
        const bool near = std::abs(cx - e.m_cell_x) <= ir && std::abs(cy - e.m_cell_y) <= ir;
        if (cur == end || (cur != start && near)) {
            found = int(cur);
            break;
        }
        for (const auto& st : steps) {
            const int nx = cx + st[0], ny = cy + st[1];
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            const uint32_t n = uint32_t(nx + ny * w);
            if (node(n).status == 2 ||
                !aoi_scene_data::cell_is_passable(level(nx, ny), level(cx, cy), enable))
                continue;
            const uint32_t g = node(cur).g + (st[0] == 0 || st[1] == 0 ? 5 : 7);
            PlainNode& next = node(n);
            if (next.status == 0 || g < next.g) {
                next.parent = cur;
                next.g = g;
                push(n);
            }
        }
    }
    if (expansions) *expansions = counter;
    if (found < 0) return false;
    int pdx = 9999, pdy = 9999;
    for (uint32_t cur = uint32_t(found);;) {
        const uint32_t p = node(cur).parent;
        const int dx = int(p % uint32_t(w)) - int(cur % uint32_t(w)),
                  dy = int(p / uint32_t(w)) - int(cur / uint32_t(w));
        if (dx != pdx || dy != pdy) {
            cells.push_back({uint16_t(cur % uint32_t(w)), uint16_t(cur / uint32_t(w))});
            pdx = dx;
            pdy = dy;
        }
        if (p == cur) break;
        cur = p;
    }
    cells.push_back(s);
    return true;
}

// Generated maps: "open", "obstacles20" and "obstacles40" (that share of blocked cells, the rest of walk
// levels 1 to 3), "maze" (passages on odd cells, carved by a depth-first walk), "rooms" (16 x 16 rooms with
// one door in each wall).
inline MapFile makeMap(const std::string& kind, uint32_t side, std::mt19937& rng) {
    MapFile m = MapFile::uniform(side, side, 1);
    if (kind == "obstacles20" || kind == "obstacles40") {
        const uint32_t p = kind == "obstacles20" ? 20 : 40;
        for (uint8_t& l : m.levels) l = rng() % 100 < p ? 0 : uint8_t(1 + rng() % 3);
    } else if (kind == "maze") {
        // Passages on odd cells, carved by a depth-first walk.
        std::fill(m.levels.begin(), m.levels.end(), 0);
        std::vector<std::pair<uint32_t, uint32_t>> stack{{1, 1}};
        m.at(1, 1) = 1;
        while (!stack.empty()) {
            const auto [x, y] = stack.back();
            std::vector<std::pair<int, int>> next;
            for (const auto& d :
                 {std::make_pair(2, 0), std::make_pair(-2, 0), std::make_pair(0, 2), std::make_pair(0, -2)}) {
                const long nx = long(x) + d.first, ny = long(y) + d.second;
                if (nx > 0 && ny > 0 && nx < long(side) - 1 && ny < long(side) - 1 &&
                    m.at(uint32_t(nx), uint32_t(ny)) == 0)
                    next.push_back(d);
            }
            if (next.empty()) {
                stack.pop_back();
                continue;
            }
            const auto d = next[rng() % next.size()];
            m.at(uint32_t(long(x) + d.first / 2), uint32_t(long(y) + d.second / 2)) = 1;
            m.at(uint32_t(long(x) + d.first), uint32_t(long(y) + d.second)) = 1;
            stack.push_back({uint32_t(long(x) + d.first), uint32_t(long(y) + d.second)});
        }
    } else if (kind == "rooms") {
        // Rooms of 16 x 16 with one door in each wall.
        const uint32_t room = 16;
        for (uint32_t y = 0; y < side; ++y)
            for (uint32_t x = 0; x < side; ++x)
                if (x % room == 0 || y % room == 0) m.at(x, y) = 0;
        for (uint32_t ry = 0; ry * room < side; ++ry)
            for (uint32_t rx = 0; rx * room < side; ++rx) {
                const uint32_t dx = rx * room + 1 + rng() % (room - 1),
                               dy = ry * room + 1 + rng() % (room - 1);
                if (dx < side && ry * room < side) m.at(dx, ry * room) = 1;
                if (dy < side && rx * room < side) m.at(rx * room, dy) = 1;
            }
    }
    return m;
}

}  // namespace path_reference
