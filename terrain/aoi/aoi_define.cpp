#include "aoi/aoi_define.h"

#include "DebugMacros.h"

uint32_t PhaseAoiType(uint32_t aoi_type) {
    if (aoi_type == 0) return 0;
    // clang-format off
    IF_NOT(aoi_type<=31) return 1u << 31;  // the logged text is the expression as written
    // clang-format on
    return 1u << aoi_type;
}

uint16_t aoi_pos::distance(const aoi_pos& o) const {
    aoi_cell_pos a, b;
    if (!to_cell(a) || !o.to_cell(b)) return 0xFFFF;
    int dx = static_cast<int>(a.m_cell_x) - static_cast<int>(b.m_cell_x);
    int dy = static_cast<int>(a.m_cell_y) - static_cast<int>(b.m_cell_y);
    if (dx < 0) dx = -dx;
    if (dy < 0) dy = -dy;
    return static_cast<uint16_t>(dx > dy ? dx : dy);
}
