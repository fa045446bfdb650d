// Greedy best-first grid search over a map's walk levels, with the process-wide node array and open list.
#include "aoi/aoi_path.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "DebugMacros.h"
#include "aoi/aoi_scene_data.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

std::vector<path_node> g_path_node_cache_mem;
std::vector<uint32_t> g_path_node_stamp;
uint32_t g_path_search_stamp = 0;
OpenList g_open_list;

namespace {
struct step {
    int dx;
    int dy;
};
const step arr_poses[8] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};

// Starts a search: the node array exists and every node reads as untouched.
void clear_nodes() {
    if (g_path_node_cache_mem.empty()) {
        g_path_node_cache_mem.resize(MAX_SCENE_SIZE * MAX_SCENE_SIZE);
        g_path_node_stamp.assign(MAX_SCENE_SIZE * MAX_SCENE_SIZE, 0);
    }
    if (++g_path_search_stamp == 0) {
        // The stamp wrapped: old stamps could match again, so clear for real once.
        std::fill(g_path_node_stamp.begin(), g_path_node_stamp.end(), 0);
        g_path_search_stamp = 1;
    }
}

inline int clamp_radius(float r) {
    if (!(r > 0)) return 0;  // NaN and non-positive radii: only the end cell is near
    if (r >= static_cast<float>(MAX_SCENE_SIZE)) return MAX_SCENE_SIZE;
    return static_cast<int>(r);
}
}  // namespace

OpenList::OpenList() : m_size(0), m_min_h(0xFFFF), m_max_h(0), m_endx(0), m_endy(0) {
    std::memset(m_h2nodesCount, 0, sizeof(m_h2nodesCount));
    std::memset(m_h2maxG, 0, sizeof(m_h2maxG));
    std::memset(m_nonEmpty, 0, sizeof(m_nonEmpty));
}

void OpenList::clear(uint16_t endX, uint16_t endY) {
    m_endx = endX;
    m_endy = endY;
    m_size = 0;
    m_min_h = 0xFFFF;
    std::memset(m_h2nodesCount, 0, sizeof(uint32_t) * (m_max_h + 1u));
    std::memset(m_h2maxG, 0, sizeof(uint32_t) * (m_max_h + 1u));
    std::memset(m_nonEmpty, 0, sizeof(m_nonEmpty));
    m_max_h = 0;
}

void get_new_xy(float fromX, float fromY, float toX, float toY, float dt, float& outX, float& outY) {
    const float dx = toX - fromX;
    const float dy = toY - fromY;
    const float sx = dx > 0 ? 1.0f : -1.0f;
    const float sy = dy > 0 ? 1.0f : -1.0f;
    if (std::fabs(static_cast<double>(dx)) <= 0.1) {
        outX = toX;
        outY = toY - sy * dt;
    } else if (std::fabs(static_cast<double>(dy)) <= 0.1) {
        outX = toX - sx * dt;
        outY = toY;
    } else {
        const float k = std::fabs(dy) / std::fabs(dx);
        const float d = dt / std::sqrt(k * k + 1);
        outX = toX - sx * d;
        outY = toY - sy * k * d;
    }
}

bool aoi_scene_data::get_path_bx(const aoi_cell_pos& startCell, const aoi_cell_pos& endCell, float r,
                                 CSafeVec<aoi_cell_pos>& cells, bool bPrint, bool bEnable1To3) {
    cells.clear();
    const uint32_t width = getMapWidth();
    const uint32_t height = getMapHeight();
    const uint32_t resId = getId();
    if (bPrint) {
        printf("get_path_bx id:%d,version:%d,size:%d*%d.bEnable1To3:%d.", static_cast<int>(resId),
               static_cast<int>(p_aoi_scene_data_hdr ? p_aoi_scene_data_hdr->m_version : 0),
               static_cast<int>(width), static_cast<int>(height), bEnable1To3 ? 1 : 0);
    }
    const uint16_t sx = startCell.m_cell_x, sy = startCell.m_cell_y;
    const uint16_t ex = endCell.m_cell_x, ey = endCell.m_cell_y;
    if (!check_pos(startCell) || !check_pos(endCell)) {
        SL_ERRO("get_path_bx pos err! (" << sx << "," << sy << ") => (" << ex << "," << ey
                                         << "),res_id=" << resId);
        return false;
    }
    const uint8_t beg_level = get_shield_level(sx, sy);
    const uint8_t end_level = get_shield_level(ex, ey);
    if (end_level == 0 && beg_level != 0) {
        SL_ERRO("src and dst aren't in the same level!can't reach! beg_level("
                << sx << "," << sy << "): " << static_cast<int>(beg_level) << " end_level(" << ex << "," << ey
                << "):" << static_cast<int>(end_level) << ",res_id=" << resId);
        return false;
    }
    const bool trace = g_GlobalVars.TRACE_GET_PATH_PERFORMANCE != 0;
    const uint64_t t0 = trace ? GetTimeUS() : 0;

    // The near square around the end, computed wide and clamped to the map.
    const int ir = clamp_radius(r);
    const int nx_s = ex - ir > 0 ? ex - ir : 0;
    const int ny_s = ey - ir > 0 ? ey - ir : 0;
    const int nx_e = ex + ir < static_cast<int>(width) - 1 ? ex + ir : static_cast<int>(width) - 1;
    const int ny_e = ey + ir < static_cast<int>(height) - 1 ? ey + ir : static_cast<int>(height) - 1;

    clear_nodes();
    if (trace) SL_STAT("after memset cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);
    OpenList& open = g_open_list;
    open.clear(ex, ey);
    if (trace) SL_STAT("after clear cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);

    path_node* nodes = g_path_node_cache_mem.data();
    uint32_t* stamps = g_path_node_stamp.data();
    const uint32_t stamp = g_path_search_stamp;
    const uint8_t* levels = getLevels();
    const uint32_t startIdx = get_idx(sx, sy);
    const uint32_t endIdx = get_idx(ex, ey);
    path_node* start = &nodes[startIdx];
    *start = path_node{startCell, startIdx, startIdx, 0, PATH_NODE_UNTOUCHED};
    stamps[startIdx] = stamp;
    open.push(start);

    // entry[from] has bit `to` set when the step rule lets a cell of level `to` be entered from `from`.
    uint16_t entry[16];
    for (int from = 0; from < 16; ++from) {
        entry[from] = 0;
        for (int to = 0; to < 16; ++to)
            if (cell_is_passable(static_cast<uint8_t>(to), static_cast<uint8_t>(from), bEnable1To3))
                entry[from] = static_cast<uint16_t>(entry[from] | (1u << to));
    }
    // Neighbour offsets in index terms, in arr_poses order.
    int offsets[8];
    for (int i = 0; i < 8; ++i) offsets[i] = arr_poses[i].dx + arr_poses[i].dy * static_cast<int>(width);

    path_node* found = nullptr;
    uint32_t counter = 0;
    while (open.size() > 0) {
        if (++counter > PATH_SEARCH_LIMIT) {
            SL_ERRO("search limit, (" << sx << "," << sy << ") => (" << ex << "," << ey
                                      << ", path_node_counter=" << counter << ",res_id=" << resId);
            break;
        }
        path_node* cur = open.pop();
        if (cur->m_status != PATH_NODE_OPEN) continue;
        cur->m_status = PATH_NODE_CLOSED;
        const int cx = cur->m_pos.m_cell_x, cy = cur->m_pos.m_cell_y;
        if (cur->m_idx == endIdx) {
            SL_DEBUG("find path! (" << sx << "," << sy << ") => (" << ex << "," << ey << "), current node ("
                                    << cx << "," << cy << "), path_node_counter=" << counter
                                    << ",res_id=" << resId);
            found = cur;
            break;
        }
        if (cur->m_idx != startIdx && cx >= nx_s && cx <= nx_e && cy >= ny_s && cy <= ny_e) {
            SL_DEBUG("find path near by! (" << sx << "," << sy << ") => (" << ex << "," << ey
                                            << ") , current node(" << cx << "," << cy << "), rr=" << r * r
                                            << ", path_node_counter=" << counter << ",res_id=" << resId);
            found = cur;
            break;
        }
        // The neighbours whose walk level may be entered from here, as bits in arr_poses order: the walk
        // levels are read without a branch each, and blocked cells never cost a look at their node.
        const uint16_t enterable = entry[levels[cur->m_idx]];
        uint32_t mask = 0;
        if (cx > 0 && cy > 0 && cx + 1 < static_cast<int>(width) && cy + 1 < static_cast<int>(height)) {
            for (int i = 0; i < 8; ++i)
                mask |= ((enterable >> levels[cur->m_idx + static_cast<uint32_t>(offsets[i])]) & 1u) << i;
        } else {
            for (int i = 0; i < 8; ++i) {
                const int nx = cx + arr_poses[i].dx, ny = cy + arr_poses[i].dy;
                if (nx < 0 || ny < 0 || nx >= static_cast<int>(width) || ny >= static_cast<int>(height))
                    continue;
                mask |= ((enterable >> levels[cur->m_idx + static_cast<uint32_t>(offsets[i])]) & 1u) << i;
            }
        }
        for (; mask != 0; mask &= mask - 1) {
            const int i = __builtin_ctz(mask);
            const int nx = cx + arr_poses[i].dx, ny = cy + arr_poses[i].dy;
            const uint32_t idx = cur->m_idx + static_cast<uint32_t>(offsets[i]);
            path_node* nb = &nodes[idx];
            const uint32_t g = cur->m_g + ((arr_poses[i].dx == 0 || arr_poses[i].dy == 0) ? 5u : 7u);
            if (stamps[idx] != stamp) {
                stamps[idx] = stamp;
                *nb = path_node{{static_cast<uint16_t>(nx), static_cast<uint16_t>(ny)},
                                idx,
                                cur->m_idx,
                                g,
                                PATH_NODE_UNTOUCHED};
                open.push(nb);
            } else if (nb->m_status == PATH_NODE_OPEN && g < nb->m_g) {
                nb->m_pidx = cur->m_idx;
                nb->m_g = g;
                open.push(nb);
            }
        }
    }
    if (!found && counter <= PATH_SEARCH_LIMIT) {
        SL_STAT("search path not found, (" << sx << "," << sy << ") => (" << ex << "," << ey
                                           << ", path_node_counter=" << counter << ",res_id=" << resId);
    }
    if (trace) {
        SL_STAT("after search cost us:" << GetTimeUS() - t0 << ", found:" << (found ? 1 : 0)
                                        << ", path_node_counter:" << counter);
    }
    if (found) {
        int pdx = 9999, pdy = 9999;
        path_node* cur = found;
        while (true) {
            path_node* parent = &nodes[cur->m_pidx];
            const int dx = static_cast<int>(parent->m_pos.m_cell_x) - cur->m_pos.m_cell_x;
            const int dy = static_cast<int>(parent->m_pos.m_cell_y) - cur->m_pos.m_cell_y;
            parent->m_status = PATH_NODE_ON_PATH;
            if (dx != pdx || dy != pdy) {
                cells.push_back(cur->m_pos);
                cur->m_status = PATH_NODE_TURN;
                pdx = dx;
                pdy = dy;
            }
            if (cur->m_pidx == cur->m_idx) break;
            cur = parent;
        }
        cells.push_back(startCell);
        if (trace) SL_STAT("after merge cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);
    }
    if (bPrint) get_path_print(startCell, endCell);
    return found != nullptr;
}

void aoi_scene_data::get_path_print(const aoi_cell_pos& start, const aoi_cell_pos& end) const {
    printf("get_path_print :: (%d,%d)=>(%d,%d) #:pathNode *:path c:closeNode ?:openNode.res_id:%u.\n",
           start.m_cell_x, start.m_cell_y, end.m_cell_x, end.m_cell_y, getId());
    const uint32_t width = getMapWidth();
    const uint32_t height = getMapHeight();
    if (g_path_node_cache_mem.empty() || !getCells()) return;
    static const char marks[] = {'0', '?', 'c', '*', '#'};
    for (uint32_t y = height; y-- > 0;) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t idx = x + y * width;
            const uint16_t status = path_node_status(idx);
            if (status == PATH_NODE_UNTOUCHED || status > PATH_NODE_TURN)
                printf("%d", static_cast<int>(getCells()[idx].m_passable));
            else
                printf("%c", marks[status]);
        }
        printf("\n");
    }
}
