// Grid path search buffers: one process-wide node per map cell (g_path_node_cache_mem) and one bucketed open
// list (g_open_list), reused by every search (aoi_scene_data::get_path_bx). Main thread only, one search at a
// time. Nothing is allocated during a search once the buckets have grown to the size open maps need.
// Costs: 5 per straight step, 7 per diagonal step. Estimate of a cell: 2 * min(|dx|, |dy|) + 5 * max(|dx|,
// |dy|) to the end cell, below OPEN_LIST_BUCKETS on any map that loads.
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

struct path_node {
    aoi_cell_pos m_pos;
    uint32_t m_idx;   // own cell index
    uint32_t m_pidx;  // parent's cell index; the start is its own parent
    uint32_t m_g;     // cost from the start (32 bits: long detours must not wrap)
    uint16_t m_status;
};

// One entry per cell of the largest map. A node belongs to the current search only when its cell's stamp in
// g_path_node_stamp matches g_path_search_stamp, so starting a search clears the width x height nodes by
// moving the stamp; the stamps sit in an array of their own, dense enough to stay in cache while the search
// runs.
extern std::vector<path_node> g_path_node_cache_mem;
extern std::vector<uint32_t> g_path_node_stamp;
extern uint32_t g_path_search_stamp;

// Status of a cell's node as the last search left it (0 for nodes it never touched).
inline uint16_t path_node_status(uint32_t idx) {
    if (idx >= g_path_node_stamp.size() || g_path_node_stamp[idx] != g_path_search_stamp)
        return PATH_NODE_UNTOUCHED;
    return g_path_node_cache_mem[idx].m_status;
}

// Open nodes bucketed by estimate. A node may sit in the list more than once; only its first pop while open
// counts. Buckets grow as needed (a bucket holds as many entries as the search opens with that estimate).
class OpenList {
public:
    OpenList();
    // End cell of the estimates; empties the list.
    void clear(uint16_t endX, uint16_t endY);
    // Marks the node open and files it under its estimate.
    void push(path_node* node);
    void push_hg(uint16_t h, path_node* node);
    // The last entry of the lowest non-empty bucket. Requires: size() > 0.
    path_node* pop();
    uint32_t size() const { return m_size; }
    uint16_t estimate(const aoi_cell_pos& p) const;

    std::vector<path_node*> m_hg2nodes[OPEN_LIST_BUCKETS];
    uint32_t m_h2nodesCount[OPEN_LIST_BUCKETS];
    // Per bucket, at least the largest cost of its entries (costs only fall while queued): a push at or above
    // it appends without looking at the entries.
    uint32_t m_h2maxG[OPEN_LIST_BUCKETS];
    // Bit h set while bucket h holds entries: finding the next non-empty bucket skips empty runs 64 at a
    // time.
    uint64_t m_nonEmpty[OPEN_LIST_BUCKETS / 64];
    uint32_t m_size;
    uint16_t m_min_h;  // 0xFFFF when empty
    uint16_t m_max_h;  // highest bucket used since the last clear (bounds the clear)
    uint16_t m_endx;
    uint16_t m_endy;
};

extern OpenList g_open_list;

// The open list's per-entry operations are inline: the search calls them for every node it opens.
inline uint16_t OpenList::estimate(const aoi_cell_pos& p) const {
    int dx = static_cast<int>(p.m_cell_x) - m_endx;
    int dy = static_cast<int>(p.m_cell_y) - m_endy;
    if (dx < 0) dx = -dx;
    if (dy < 0) dy = -dy;
    const int lo = dx < dy ? dx : dy;
    const int hi = dx < dy ? dy : dx;
    return static_cast<uint16_t>(2 * lo + 5 * hi);
}

inline void OpenList::push(path_node* node) {
    node->m_status = PATH_NODE_OPEN;
    push_hg(estimate(node->m_pos), node);
}

inline void OpenList::push_hg(uint16_t h, path_node* node) {
    MY_ASSERT(h < OPEN_LIST_BUCKETS);
    if (m_size == 0 || h < m_min_h) m_min_h = h;
    if (h > m_max_h) m_max_h = h;
    ++m_size;
    std::vector<path_node*>& bucket = m_hg2nodes[h];
    const uint32_t n = m_h2nodesCount[h]++;
    if (n == 0) m_nonEmpty[h / 64] |= uint64_t(1) << (h % 64);
    if (bucket.size() <= n) bucket.resize(bucket.size() < 64 ? 64 : bucket.size() * 2);
    path_node** entries = bucket.data();
    if (node->m_g >= m_h2maxG[h]) {
        m_h2maxG[h] = node->m_g;
        entries[n] = node;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (entries[i]->m_g > node->m_g) {
            entries[n] = entries[i];
            entries[i] = node;
            return;
        }
    }
    entries[n] = node;
}

inline path_node* OpenList::pop() {
    MY_ASSERT(m_size > 0);
    const uint16_t h = m_min_h;
    path_node* node = m_hg2nodes[h][--m_h2nodesCount[h]];
    --m_size;
    if (m_h2nodesCount[h] == 0) {
        m_h2maxG[h] = 0;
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
    return node;
}

// The point dt before (toX, toY) on the line from (fromX, fromY).
void get_new_xy(float fromX, float fromY, float toX, float toY, float dt, float& outX, float& outY);
