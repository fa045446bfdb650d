/*
 * Loads a map image from a file into one word buffer, pointing a header view and a cell view into
 * it, and copies each cell's passable byte into a separate array that every level query reads.
 * get_shield_level answers AOI_LEVEL_OUTSIDE for a cell off the map. get_crossingEx lists the
 * cells a straight segment passes through, for testing straight moves. drop returns the data to
 * empty, and every failing load leaves it that way.
 */
#include "aoi/aoi_scene_data.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "DebugMacros.h"
#include "util/LogService.h"
#include "util/Loger.h"

int _ceil(float f) {
    int t = static_cast<int>(f);
    return f > static_cast<float>(t) ? t + 1 : t;
}

aoi_scene_data::aoi_scene_data()
    : p_aoi_scene_data_hdr(nullptr),
      m_pAoiSceneData(nullptr),
      m_uBufSize(0),
      m_uResId(0),
      m_bPrintSceneData(false),
      m_pCells(nullptr) {}

aoi_scene_data::~aoi_scene_data() {}

void aoi_scene_data::drop() {
    // The views point into m_pbBuf, so they are cleared with it and none is left dangling.
    p_aoi_scene_data_hdr = nullptr;
    m_pAoiSceneData = nullptr;
    m_pCells = nullptr;
    m_levels.reset();
    m_pbBuf.reset();
    m_uBufSize = 0;
}

namespace {
// Closes the file on every path out of load.
struct FileCloser {
    FILE* fp;
    ~FileCloser() {
        if (fp) fclose(fp);
    }
};
}  // namespace

bool aoi_scene_data::load(uint32_t mapId, const char* path) {
    m_uResId = mapId;
    // Dropped before the open, so a failed load keeps nothing of an earlier map.
    drop();
    FileCloser file{fopen(path, "rb")};
    if (!file.fp) {
        SL_ERRO("can't open: " << path << "!\n");
        return false;
    }
    aoi_scene_data_hdr head;
    if (fread(&head, sizeof(head), 1, file.fp) != 1) {
        SL_ERRO("[aoi_scene_data::load]fread head  " << path << " failed!\n");
        return false;
    }
    SL_DEBUG("[aoi_scene_data::load]read head:" << sizeof(head) << " bytes!\n");
    SL_DEBUG("[aoi_scene_data::load] path = " << path);
    if (head.m_token != AOI_SCENE_TOKEN || head.m_version != AOI_SCENE_VERSION) {
        SL_ERRO("[aoi_scene_data::load]file head err"
                << ",res_id=" << mapId);
        return false;
    }
    IF_NOT(head.m_width < MAX_SCENE_SIZE) return false;
    IF_NOT(head.m_height < MAX_SCENE_SIZE) return false;
    // Sizes in 64 bits; the image is read whole, and a file shorter than the header's cells is refused.
    const uint64_t cellCount = static_cast<uint64_t>(head.m_width) * head.m_height;
    // The read must return exactly cellCount + 9 words. A shorter file fails, and the rewind puts
    // the header at the start of the buffer.
    const uint64_t size = (cellCount + 9) * 4;
    const size_t words = static_cast<size_t>(size / 4);
    std::unique_ptr<uint32_t[]> buf(new uint32_t[words]);
    if (fseek(file.fp, 0, SEEK_SET) != 0 || fread(buf.get(), 1, static_cast<size_t>(size), file.fp) != size) {
        SL_ERRO("[aoi_scene_data::load]fread " << path << " failed!"
                                               << ",res_id=" << mapId);
        return false;
    }
    SL_DEBUG("[aoi_scene_data::load]read data:" << size << " bytes!"
                                                << ",res_id=" << mapId);
    m_pbBuf = std::move(buf);
    m_uBufSize = static_cast<uint32_t>(size);
    p_aoi_scene_data_hdr = reinterpret_cast<aoi_scene_data_hdr*>(m_pbBuf.get());
    m_pAoiSceneData = reinterpret_cast<aoi_scene_data_S*>(m_pbBuf.get());
    // The cells begin right after the header, whose size is counted here in words.
    m_pCells = reinterpret_cast<const aoi_scene_cell*>(m_pbBuf.get() + sizeof(aoi_scene_data_hdr) / 4);
    // At least one byte, so the array exists even for a map with no cells.
    m_levels.reset(new uint8_t[cellCount > 0 ? cellCount : 1]);
    for (uint64_t i = 0; i < cellCount; ++i) m_levels[i] = m_pCells[i].m_passable;
    // Only the in-memory header takes the map id; the file is unchanged.
    p_aoi_scene_data_hdr->m_id = mapId;
    return true;
}

uint32_t aoi_scene_data::get_idx(uint32_t x, uint32_t y) const {
    MY_ASSERT(x < getMapWidth() && y < getMapHeight());
    return x + y * getMapWidth();
}

uint8_t aoi_scene_data::get_shield_level(int64_t idx) const {
    // A negative index, data not loaded, or an index past the last cell answers OUTSIDE. The cell
    // count is multiplied in 64 bits.
    if (idx < 0 || !m_pCells ||
        static_cast<uint64_t>(idx) >= static_cast<uint64_t>(getMapWidth()) * getMapHeight())
        return AOI_LEVEL_OUTSIDE;
    return m_levels[idx];
}

uint8_t aoi_scene_data::get_shield_level(int64_t x, int64_t y) const {
    // 64-bit coordinates: a negative or very large one is answered OUTSIDE rather than wrapping
    // into the map.
    if (x < 0 || y < 0 || x >= getMapWidth() || y >= getMapHeight()) return AOI_LEVEL_OUTSIDE;
    return m_levels[x + y * getMapWidth()];
}

namespace {
inline void push_cell(CSafeVec<aoi_cell_pos>& out, float x, float y) {
    // Every point handed here lies between two checked endpoints, so it names a cell.
    aoi_cell_pos c{0, 0};
    aoi_pos(x, y).to_cell(c);
    out.push_back(c);
}
}  // namespace

// False when either endpoint lies off the map. Otherwise the cells come out in order from one end
// to the other, and a cell may repeat.
bool aoi_scene_data::get_crossingEx(float x1, float y1, float x2, float y2, CSafeVec<aoi_cell_pos>& out) {
    aoi_cell_pos c1, c2;
    if (!aoi_pos(x1, y1).to_cell(c1) || !aoi_pos(x2, y2).to_cell(c2)) return false;
    const float tolerance = 0.05f;
    // Nearly vertical segment: rows are sampled at the mean x, one step apart, from the lower y to
    // the higher.
    if (c1.m_cell_x == c2.m_cell_x || std::fabs(x1 - x2) <= tolerance) {
        push_cell(out, x1, y1);
        const float xm = (x1 + x2) / 2;
        const float lo = y1 < y2 ? y1 : y2;
        const float hi = y1 < y2 ? y2 : y1;
        for (float y = lo; y <= hi; y += 1) push_cell(out, xm, y);
        push_cell(out, x2, y2);
        return true;
    }
    // The segment is walked from its left end, so cells come out in ascending x.
    const bool firstIsStart = x1 < x2;
    const float sx = firstIsStart ? x1 : x2, sy = firstIsStart ? y1 : y2;
    const float ex = firstIsStart ? x2 : x1, ey = firstIsStart ? y2 : y1;
    push_cell(out, sx, sy);
    if (c1.m_cell_y == c2.m_cell_y || std::fabs(y1 - y2) <= tolerance) {
        const float ym = (y1 + y2) / 2;
        for (float x = sx; x <= ex; x += 1) push_cell(out, x, ym);
    } else {
        const float k = (sy - ey) / (sx - ex);
        const float ylo = sy < ey ? sy : ey;
        const float yhi = sy < ey ? ey : sy;
        float prev = sy;
        int c = static_cast<int>(sx) + 1;
        float line = 0;
        bool first = true;
        const int lastColumn = _ceil(ex);
        // The line is taken at each column boundary c, and the cells of column c - 1 between prev
        // and cur are pushed by their midpoints. Example, (0.5, 0.5) to (2.5, 2.5): the line is 1
        // at c 1, pushing (0,0); 2 at c 2, pushing (1,1); 3 at c 3, clamped to 2.5, pushing (2,2).
        // With both endpoints the output is (0,0), (0,0), (1,1), (2,2), (2,2).
        while (lastColumn >= c) {
            line = first ? y1 + k * (static_cast<float>(c) - x1) : line + k;
            first = false;
            const float cur = line < ylo ? ylo : (line > yhi ? yhi : line);
            const float column = static_cast<float>(c - 1);
            if (k > 0) {
                for (int y = static_cast<int>(prev) + 1; static_cast<float>(y) <= cur; ++y) {
                    push_cell(out, column, (static_cast<float>(y) + prev) / 2);
                    prev = static_cast<float>(y);
                }
                // A line within 0.1 above a row boundary adds no cell for that last small piece.
                if (cur - static_cast<float>(static_cast<int>(cur)) > 0.1f)
                    push_cell(out, column, (cur + prev) / 2);
                if (cur >= ey) break;
            } else {
                for (int y = _ceil(prev) - 1; static_cast<float>(y) >= cur; --y) {
                    push_cell(out, column, (static_cast<float>(y) + prev) / 2);
                    prev = static_cast<float>(y);
                }
                // The same 0.1 margin for a falling line.
                if (static_cast<float>(_ceil(cur)) - cur > 0.1f) push_cell(out, column, (cur + prev) / 2);
                if (cur <= ey) break;
            }
            prev = cur;
            ++c;
        }
    }
    push_cell(out, ex, ey);
    return true;
}

void aoi_scene_data::printSceneData() {
    // Logs at most once per object, and only once data is loaded.
    if (m_bPrintSceneData || !p_aoi_scene_data_hdr) return;
    m_bPrintSceneData = true;
    const aoi_scene_data_hdr& h = *p_aoi_scene_data_hdr;
    Loger::WriteThreadLog(
        "token:0x%08X, update:%u, version:%u, id:%u, width:%u, height:%u, tile_comp:%u, tile_offset:%u, "
        "tile_length:%u, m_pAoiSceneData:%p, m_scene_cells:%p\n",
        h.m_token, h.m_update, h.m_version, h.m_id, h.m_width, h.m_height, h.m_tile_comp, h.m_tile_offset,
        h.m_tile_length, static_cast<const void*>(m_pAoiSceneData), static_cast<const void*>(m_pCells));
    Loger::WriteThreadLog("..................cell info..................\n");
    const uint32_t w = h.m_width;
    const uint32_t count = w * h.m_height;
    // One line per cell, so a large map writes a long log.
    for (uint32_t i = 0; i < count; ++i) {
        Loger::WriteThreadLog("m_pAoiSceneData->m_scene_cells[%d].m_passable = %d, (x:%d,y:%d)\n",
                              static_cast<int>(i), static_cast<int>(m_pCells[i].m_passable),
                              static_cast<int>(i % w), static_cast<int>(i / w));
    }
}
