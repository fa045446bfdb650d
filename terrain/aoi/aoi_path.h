// Grid path search buffers: one process-wide node per map cell (g_path_node_cache_mem) and one bucketed open
// list (g_open_list_buckets), reused by every search (aoi_scene_data::get_path_bx). Main thread only, one
// search at a time. Nothing is allocated during a search once the buckets have grown to the size open maps
// need. Costs: 5 per straight step, 7 per diagonal step. Estimate of a cell: 2 * min(|dx|, |dy|) + 5 *
// max(|dx|, |dy|) to the end cell, below OPEN_LIST_BUCKETS on any map that loads.
#pragma once

#include <cstdint>
#include <vector>

#include "DebugMacros.h"
#include "aoi/aoi_define.h"

enum {
    OPEN_LIST_BUCKETS = 3584,   // one bucket per estimate value
    PATH_SEARCH_LIMIT = 16384,  // expansions before a search gives up
};

enum E_PATH_NODE_STATUS : uint16_t {
    PATH_NODE_UNTOUCHED = 0,
    PATH_NODE_OPEN = 1,
    PATH_NODE_CLOSED = 2,
    PATH_NODE_ON_PATH = 3,
    PATH_NODE_TURN = 4,
};

// The search's state of one cell, eight bytes so that the cells a search touches stay in cache: the cost
// from the start, and a mark made of the search's stamp (bits 7 up), the direction to the parent (bits 3-6,
// an index into the neighbour order; PATH_PARENT_SELF for the start) and the status (bits 0-2). A node
// belongs to the current search only when its stamp is g_path_search_stamp, so starting a search clears the
// width x height nodes by moving the stamp.
struct path_node {
    uint32_t m_mark;
    uint32_t m_g;  // cost from the start (32 bits: long detours must not wrap)
};

enum : uint32_t {
    PATH_MARK_STATUS = 7u,
    PATH_MARK_STAMP = ~127u,
    PATH_PARENT_SELF = 8u,
};

// One node per cell of the largest map, made at the first search (or by path_nodes()).
extern std::vector<path_node> g_path_node_cache_mem;
extern uint32_t g_path_search_stamp;  // a multiple of 128, never 0

// The node array, made when first asked for.
path_node* path_nodes();

// Status of a cell's node as the last search left it (0 for nodes it never touched).
inline uint16_t path_node_status(uint32_t idx) {
    if (idx >= g_path_node_cache_mem.size()) return PATH_NODE_UNTOUCHED;
    const uint32_t mark = g_path_node_cache_mem[idx].m_mark;
    if ((mark & PATH_MARK_STAMP) != g_path_search_stamp) return PATH_NODE_UNTOUCHED;
    return static_cast<uint16_t>(mark & PATH_MARK_STATUS);
}

// Open cells bucketed by estimate, each entry the cell's position. A cell may sit in the list more than once;
// only its first pop while open counts. Buckets grow as needed (a bucket holds as many entries as the search
// opens with that estimate). Costs of entries are read from the node array, at the cell's index in a map of
// the list's width.
//
// The buckets live in one process-wide store (g_open_list_buckets) that keeps their memory; the list itself
// is a small object on the searcher's stack, so its counts stay in registers while the search runs.
struct OpenListBuckets {
    struct Bucket {
        std::vector<aoi_cell_pos> entries;  // the first `count` are in the list
        uint32_t count = 0;
        // At least the largest cost of the entries (costs only fall while queued): a push at or above it
        // appends without looking at the entries.
        uint32_t maxG = 0;
    };
    Bucket m_buckets[OPEN_LIST_BUCKETS];
    // Bit h set while bucket h holds entries: finding the next non-empty bucket skips empty runs 64 at a
    // time.
    uint64_t m_nonEmpty[OPEN_LIST_BUCKETS / 64] = {};

    // Empties every bucket. A bucket is reset when it runs empty, so only those still holding entries
    // need it.
    void clear();
    void grow(Bucket& b);
};

extern OpenListBuckets g_open_list_buckets;

class OpenList {
public:
    // An empty list in `store` (emptied now), for the end cell (endX, endY) on a map `width` cells wide.
    OpenList(OpenListBuckets& store, uint16_t endX, uint16_t endY, uint32_t width);
    // Files the cell, whose node costs g, under estimate h.
    void push_hg(uint16_t h, aoi_cell_pos cell, uint32_t g);
    // The last entry of the lowest non-empty bucket. Requires: size() > 0.
    aoi_cell_pos pop();
    uint32_t size() const { return m_size; }
    uint16_t min_h() const { return m_min_h; }  // 0xFFFF when empty
    uint16_t estimate(uint32_t x, uint32_t y) const;

private:
    OpenListBuckets::Bucket* m_buckets;
    uint64_t* m_nonEmpty;
    OpenListBuckets& m_store;
    const path_node* m_nodes;
    uint32_t m_size;
    uint32_t m_width;
    uint16_t m_min_h;
    uint16_t m_endx;
    uint16_t m_endy;
};

// The open list's per-entry operations are inline: the search calls them for every node it opens.
inline uint16_t OpenList::estimate(uint32_t x, uint32_t y) const {
    int dx = static_cast<int>(x) - m_endx;
    int dy = static_cast<int>(y) - m_endy;
    if (dx < 0) dx = -dx;
    if (dy < 0) dy = -dy;
    const int lo = dx < dy ? dx : dy;
    const int hi = dx < dy ? dy : dx;
    return static_cast<uint16_t>(2 * lo + 5 * hi);
}

__attribute__((always_inline)) inline void OpenList::push_hg(uint16_t h, aoi_cell_pos cell, uint32_t g) {
    MY_ASSERT(h < OPEN_LIST_BUCKETS);
    if (h < m_min_h) m_min_h = h;
    ++m_size;
    OpenListBuckets::Bucket& b = m_buckets[h];
    const uint32_t n = b.count++;
    if (n == 0) m_nonEmpty[h / 64] |= uint64_t(1) << (h % 64);
    if (b.entries.size() <= n) m_store.grow(b);
    aoi_cell_pos* entries = b.entries.data();
    if (g >= b.maxG) {
        b.maxG = g;
        entries[n] = cell;
        return;
    }
    // The first costlier entry makes room at the back; the new one takes its place.
    for (uint32_t i = 0; i < n; ++i) {
        const aoi_cell_pos e = entries[i];
        if (m_nodes[e.m_cell_x + e.m_cell_y * m_width].m_g > g) {
            entries[n] = e;
            entries[i] = cell;
            return;
        }
    }
    entries[n] = cell;
}

__attribute__((always_inline)) inline aoi_cell_pos OpenList::pop() {
    MY_ASSERT(m_size > 0);
    const uint16_t h = m_min_h;
    OpenListBuckets::Bucket& b = m_buckets[h];
    const aoi_cell_pos cell = b.entries[--b.count];
    --m_size;
    if (b.count == 0) {
        b.maxG = 0;
        m_nonEmpty[h / 64] &= ~(uint64_t(1) << (h % 64));
        if (m_size == 0) {
            m_min_h = 0xFFFF;
        } else {
            // Every bucket below h is empty, so the lowest set bit from h's word on is the next bucket.
            uint32_t w = h / 64u;
            while (m_nonEmpty[w] == 0) ++w;
            m_min_h = static_cast<uint16_t>(w * 64u + static_cast<uint32_t>(__builtin_ctzll(m_nonEmpty[w])));
        }
    }
    return cell;
}

// The point dt before (toX, toY) on the line from (fromX, fromY).
void get_new_xy(float fromX, float fromY, float toX, float toY, float dt, float& outX, float& outY);
