// Greedy best-first grid search over a map's walk levels, with the process-wide node array and open list.
#include "aoi/aoi_path.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "DebugMacros.h"
#include "aoi/aoi_scene_data.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"

// Shared by every search and allocated once by path_nodes; a search tells its own nodes apart by
// the stamp instead of clearing them.
std::vector<path_node> g_path_node_cache_mem;
// Moving in steps of 128 leaves the low seven bits of a mark free: status in the lowest bits and
// the parent direction from bit 3, read back as (mark >> 3) & 15.
uint32_t g_path_search_stamp = 128;
OpenListBuckets g_open_list_buckets;

namespace {
struct step {
    int dx;
    int dy;
};
// A node stores the index into this table of the step that reached it, and the path walk negates
// that step.
const step arr_poses[8] = {{-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}};
// Bit i set when arr_poses[i] is a diagonal step (cost 7, else 5).
const uint32_t DIAGONAL_STEPS = 0xA5u;

// Per step rule (index: bEnable1To3), entry[from] has bit `to` set when the step rule lets a cell of level
// `to` be entered from one of level `from`.
struct EntryTables {
    uint16_t entry[2][16];
    // Built once at static start-up, so the search looks up one table entry instead of calling
    // cell_is_passable for each neighbour.
    EntryTables() {
        for (int e = 0; e < 2; ++e)
            for (int from = 0; from < 16; ++from) {
                entry[e][from] = 0;
                for (int to = 0; to < 16; ++to)
                    if (aoi_scene_data::cell_is_passable(static_cast<uint8_t>(to), static_cast<uint8_t>(from),
                                                         e != 0))
                        entry[e][from] = static_cast<uint16_t>(entry[e][from] | (1u << to));
            }
    }
};
const EntryTables g_entry_tables;

// Starts a search: the node array exists and every node reads as untouched.
void clear_nodes() {
    // Allocates the array on the first search.
    path_nodes();
    g_path_search_stamp += 128u;
    // 2^32 is a multiple of 128, so the unsigned stamp wraps to exactly 0.
    if (g_path_search_stamp == 0) {
        // The stamp wrapped: old stamps could match again, so clear for real once.
        std::fill(g_path_node_cache_mem.begin(), g_path_node_cache_mem.end(), path_node{0, 0});
        g_path_search_stamp = 128u;
    }
}

inline int clamp_radius(float r) {
    if (!(r > 0)) return 0;  // NaN and non-positive radii: only the end cell is near
    // Radii at or past the map size are capped, keeping the near-square bounds small ints.
    if (r >= static_cast<float>(MAX_SCENE_SIZE)) return MAX_SCENE_SIZE;
    return static_cast<int>(r);
}
}  // namespace

path_node* path_nodes() {
    if (g_path_node_cache_mem.empty())
        g_path_node_cache_mem.assign(MAX_SCENE_SIZE * MAX_SCENE_SIZE, path_node{0, 0});
    return g_path_node_cache_mem.data();
}

void OpenListBuckets::clear() {
    // Only buckets flagged non-empty are reset, so clearing costs one step per used bucket, not
    // per bucket.
    for (uint32_t w = 0; w < OPEN_LIST_BUCKETS / 64; ++w) {
        for (uint64_t bits = m_nonEmpty[w]; bits != 0; bits &= bits - 1) {
            Bucket& b = m_buckets[w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))];
            b.count = 0;
            b.maxG = 0;
        }
        m_nonEmpty[w] = 0;
    }
}

void OpenListBuckets::grow(Bucket& b) {
    // Capacity starts at 64 and then doubles: 64, 128, 256.
    b.entries.resize(b.entries.size() < 64 ? 64 : b.entries.size() * 2);
}

OpenList::OpenList(OpenListBuckets& store, uint16_t endX, uint16_t endY, uint32_t width)
    : m_buckets(store.m_buckets),
      m_nonEmpty(store.m_nonEmpty),
      m_store(store),
      m_nodes(path_nodes()),
      m_size(0),
      m_width(width),
      m_min_h(0xFFFF),
      m_endx(endX),
      m_endy(endY) {
    // The buckets are shared by every search, so a new list throws away what the previous search
    // left.
    store.clear();
}

// Gives the point at distance dt before `to` on the line from `from`. Example: from (0,0) to (3,4)
// with dt 5: k = 4/3, d = 5 / (5/3) = 3, result (0,0).
void get_new_xy(float fromX, float fromY, float toX, float toY, float dt, float& outX, float& outY) {
    const float dx = toX - fromX;
    const float dy = toY - fromY;
    const float sx = dx > 0 ? 1.0f : -1.0f;
    const float sy = dy > 0 ? 1.0f : -1.0f;
    // Nearly vertical or nearly horizontal lines step back along one axis only, avoiding a steep
    // slope k.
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
    // Cleared first, so every false return leaves an empty list.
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
    // Both endpoints are checked before any level or node index is built from them.
    if (!check_pos(startCell) || !check_pos(endCell)) {
        SL_LIMITED("path search off the map", SL_ERRO,
                   "get_path_bx pos err! (" << sx << "," << sy << ") => (" << ex << "," << ey
                                            << "),res_id=" << resId);
        return false;
    }
    const uint8_t beg_level = get_shield_level(sx, sy);
    const uint8_t end_level = get_shield_level(ex, ey);
    // An end on level 0 is refused up front whenever the start is not on level 0.
    if (end_level == 0 && beg_level != 0) {
        SL_LIMITED("path search unreachable", SL_ERRO,
                   "src and dst aren't in the same level!can't reach! beg_level("
                       << sx << "," << sy << "): " << static_cast<int>(beg_level) << " end_level(" << ex
                       << "," << ey << "):" << static_cast<int>(end_level) << ",res_id=" << resId);
        return false;
    }
    const bool trace = g_GlobalVars.TRACE_GET_PATH_PERFORMANCE != 0;
    const uint64_t t0 = trace ? GetTimeUS() : 0;

    // The near square around the end, computed wide and clamped to the map.
    const int ir = clamp_radius(r);
    // Example: ex 3, radius 5, width 100 gives columns 0..8.
    const int nx_s = ex - ir > 0 ? ex - ir : 0;
    const int ny_s = ey - ir > 0 ? ey - ir : 0;
    const int nx_e = ex + ir < static_cast<int>(width) - 1 ? ex + ir : static_cast<int>(width) - 1;
    const int ny_e = ey + ir < static_cast<int>(height) - 1 ? ey + ir : static_cast<int>(height) - 1;

    // The stamp must move before it is read below, or this search would see the last search's
    // nodes as its own.
    clear_nodes();
    if (trace) SL_STAT("after memset cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);
    OpenList open(g_open_list_buckets, ex, ey, width);
    if (trace) SL_STAT("after clear cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);

    path_node* nodes = g_path_node_cache_mem.data();
    const uint32_t stamp = g_path_search_stamp;
    const uint32_t openMark = stamp | PATH_NODE_OPEN;
    const uint8_t* levels = getLevels();
    const uint32_t startIdx = get_idx(sx, sy);
    const uint32_t endIdx = get_idx(ex, ey);
    // The start is open with g 0 and is its own parent, which ends the walk back.
    nodes[startIdx] = path_node{openMark | (PATH_PARENT_SELF << 3), 0};
    open.push_hg(open.estimate(sx, sy), startCell, 0);

    const uint16_t* entry = g_entry_tables.entry[bEnable1To3 ? 1 : 0];
    // Neighbour offsets in index terms, in arr_poses order.
    int offsets[8];
    // Example: width 100 makes the (-1, 1) step an offset of 99.
    for (int i = 0; i < 8; ++i) offsets[i] = arr_poses[i].dx + arr_poses[i].dy * static_cast<int>(width);

    bool found = false;
    aoi_cell_pos foundCell{0, 0};
    uint32_t counter = 0;
    while (open.size() > 0) {
        // The search is capped so a hopeless request costs at most PATH_SEARCH_LIMIT pops.
        if (++counter > PATH_SEARCH_LIMIT) {
            SL_LIMITED("path search limit", SL_ERRO,
                       "search limit, (" << sx << "," << sy << ") => (" << ex << "," << ey
                                         << ", path_node_counter=" << counter << ",res_id=" << resId);
            break;
        }
        const aoi_cell_pos cell = open.pop();
        const int cx = cell.m_cell_x, cy = cell.m_cell_y;
        const uint32_t idx = static_cast<uint32_t>(cx) + static_cast<uint32_t>(cy) * width;
        path_node& cur = nodes[idx];
        // Every listed cell was opened by this search, so the status bits alone tell open from closed.
        if ((cur.m_mark & PATH_MARK_STATUS) != PATH_NODE_OPEN) continue;
        // A cell is pushed again whenever it gets a cheaper parent; adding the difference closes
        // it without touching the stamp or parent bits, so its later copies are skipped.
        cur.m_mark += PATH_NODE_CLOSED - PATH_NODE_OPEN;
        if (idx == endIdx) {
            SL_DEBUG("find path! (" << sx << "," << sy << ") => (" << ex << "," << ey << "), current node ("
                                    << cx << "," << cy << "), path_node_counter=" << counter
                                    << ",res_id=" << resId);
            found = true;
            foundCell = cell;
            break;
        }
        // Any closed cell other than the start inside the near square ends the search; with radius
        // 0 the square is just the end cell, handled above.
        if (idx != startIdx && cx >= nx_s && cx <= nx_e && cy >= ny_s && cy <= ny_e) {
            SL_DEBUG("find path near by! (" << sx << "," << sy << ") => (" << ex << "," << ey
                                            << ") , current node(" << cx << "," << cy << "), rr=" << r * r
                                            << ", path_node_counter=" << counter << ",res_id=" << resId);
            found = true;
            foundCell = cell;
            break;
        }
        // The neighbours whose walk level may be entered from here, as bits in arr_poses order: the walk
        // levels are read without a branch each, and blocked cells never cost a look at their node.
        const uint16_t enterable = entry[levels[idx]];
        uint32_t mask = 0;
        // Interior cells have all eight neighbours on the map, so the offsets are used without
        // bounds checks; border cells check each one.
        if (cx > 0 && cy > 0 && cx + 1 < static_cast<int>(width) && cy + 1 < static_cast<int>(height)) {
            for (int i = 0; i < 8; ++i)
                mask |= ((enterable >> levels[idx + static_cast<uint32_t>(offsets[i])]) & 1u) << i;
        } else {
            for (int i = 0; i < 8; ++i) {
                const int nx = cx + arr_poses[i].dx, ny = cy + arr_poses[i].dy;
                if (nx < 0 || ny < 0 || nx >= static_cast<int>(width) || ny >= static_cast<int>(height))
                    continue;
                mask |= ((enterable >> levels[idx + static_cast<uint32_t>(offsets[i])]) & 1u) << i;
            }
        }
        const uint32_t curG = cur.m_g;
        for (; mask != 0; mask &= mask - 1) {
            const uint32_t i = static_cast<uint32_t>(__builtin_ctz(mask));
            path_node& nb = nodes[idx + static_cast<uint32_t>(offsets[i])];
            // Straight steps cost 5, diagonal ones 7: index 0 (-1, 1) is a diagonal, giving curG +
            // 7.
            const uint32_t g = curG + 5u + 2u * ((DIAGONAL_STEPS >> i) & 1u);
            // A node of an older search is new here; a closed one is done with; an open one takes the cheaper
            // parent.
            if ((nb.m_mark & PATH_MARK_STAMP) == stamp &&
                ((nb.m_mark & PATH_MARK_STATUS) != PATH_NODE_OPEN || g >= nb.m_g))
                continue;
            // The parent direction is rewritten along with the stamp, so the walk back follows the
            // cheapest parent found so far.
            nb.m_mark = openMark | (i << 3);
            nb.m_g = g;
            const uint32_t nx = static_cast<uint32_t>(cx + arr_poses[i].dx);
            const uint32_t ny = static_cast<uint32_t>(cy + arr_poses[i].dy);
            open.push_hg(open.estimate(nx, ny),
                         aoi_cell_pos{static_cast<uint16_t>(nx), static_cast<uint16_t>(ny)}, g);
        }
    }
    // A search stopped at the limit has already logged.
    if (!found && counter <= PATH_SEARCH_LIMIT) {
        SL_STAT("search path not found, (" << sx << "," << sy << ") => (" << ex << "," << ey
                                           << ", path_node_counter=" << counter << ",res_id=" << resId);
    }
    if (trace) {
        SL_STAT("after search cost us:" << GetTimeUS() - t0 << ", found:" << (found ? 1 : 0)
                                        << ", path_node_counter:" << counter);
    }
    if (found) {
        auto setStatus = [](path_node& n, uint32_t status) {
            n.m_mark = (n.m_mark & ~PATH_MARK_STATUS) | status;
        };
        // The 9999 sentinel never equals a step, so the found cell is always listed.
        int pdx = 9999, pdy = 9999;
        aoi_cell_pos cur = foundCell;
        // Walks from the found cell back to the start, listing a cell only where the step
        // direction changes, so `cells` runs from the goal side toward the start.
        while (true) {
            path_node& node = nodes[cur.m_cell_x + cur.m_cell_y * width];
            const uint32_t dir = (node.m_mark >> 3) & 15u;
            // The direction from the cell to its parent; the start is its own parent.
            const int dx = dir == PATH_PARENT_SELF ? 0 : -arr_poses[dir].dx;
            const int dy = dir == PATH_PARENT_SELF ? 0 : -arr_poses[dir].dy;
            const aoi_cell_pos parent{static_cast<uint16_t>(cur.m_cell_x + dx),
                                      static_cast<uint16_t>(cur.m_cell_y + dy)};
            path_node& parentNode = nodes[parent.m_cell_x + parent.m_cell_y * width];
            // The marks are read only by get_path_print.
            setStatus(parentNode, PATH_NODE_ON_PATH);
            if (dx != pdx || dy != pdy) {
                cells.push_back(cur);
                setStatus(node, PATH_NODE_TURN);
                pdx = dx;
                pdy = dy;
            }
            if (dir == PATH_PARENT_SELF) break;
            cur = parent;
        }
        cells.push_back(startCell);
        if (trace) SL_STAT("after merge cost us:" << GetTimeUS() - t0 << ",res_id=" << resId);
    }
    if (bPrint) get_path_print(startCell, endCell);
    return found;
}

void aoi_scene_data::get_path_print(const aoi_cell_pos& start, const aoi_cell_pos& end) const {
    printf("get_path_print :: (%d,%d)=>(%d,%d) #:pathNode *:path c:closeNode ?:openNode.res_id:%u.\n",
           start.m_cell_x, start.m_cell_y, end.m_cell_x, end.m_cell_y, getId());
    const uint32_t width = getMapWidth();
    const uint32_t height = getMapHeight();
    // Nothing is drawn before any search has allocated the nodes, or without cell data.
    if (g_path_node_cache_mem.empty() || !getCells()) return;
    static const char marks[] = {'0', '?', 'c', '*', '#'};
    // Rows are printed from the highest y down; the y-- > 0 test also stops at once for height 0
    // without unsigned wrap.
    for (uint32_t y = height; y-- > 0;) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t idx = x + y * width;
            const uint16_t status = path_node_status(idx);
            // Untouched nodes and unknown statuses show the cell's passable value; the other
            // statuses index marks.
            if (status == PATH_NODE_UNTOUCHED || status > PATH_NODE_TURN)
                printf("%d", static_cast<int>(getCells()[idx].m_passable));
            else
                printf("%c", marks[status]);
        }
        printf("\n");
    }
}
