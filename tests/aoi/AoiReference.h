// A plain model of the area-of-interest rules, written from the rules and not from the library: objects in one
// list, cell lists in an ordered map (with the same swap-remove, which fixes the report order), views as ordered
// maps from range id to object, and full scans everywhere else. Used by the differential test and as the
// baseline of the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

class AoiReference {
public:
    struct Obj {
        uint32_t id = 0;
        uint16_t rang = 0;
        uint16_t type = 0;
        uint16_t fov = 0;
        float x = 0, y = 0;
        bool placed = false;
        std::map<uint16_t, int> view;  // range id -> object handle
    };
    enum { OK = 0, PARAM = 1, POS = 2, NOT_PLACED = 3, EXISTS = 7 };

    AoiReference(uint32_t width, uint32_t height) : m_w(width), m_h(height) {}

    int create(uint32_t id, uint16_t rang, uint16_t type, float x, float y, uint16_t fov) {
        Obj o;
        o.id = id;
        o.rang = rang;
        o.type = type;
        o.x = x;
        o.y = y;
        o.fov = fov;
        m_objs.push_back(o);
        return static_cast<int>(m_objs.size()) - 1;
    }
    Obj& obj(int h) { return m_objs[static_cast<size_t>(h)]; }
    const Obj& obj(int h) const { return m_objs[static_cast<size_t>(h)]; }
    size_t count() const { return m_objs.size(); }

    bool onMap(float x, float y) const {
        return std::isfinite(x) && std::isfinite(y) && x > -1 && y > -1 && std::trunc(x) < m_w && std::trunc(y) < m_h;
    }

    int add(int h, std::vector<int>& appear) {
        Obj& o = obj(h);
        if (o.placed) return EXISTS;
        if (o.rang < 1 || o.rang > 1024) return PARAM;
        if (!onMap(o.x, o.y)) return POS;
        for (const Obj& other : m_objs)
            if (other.placed && other.rang == o.rang) return EXISTS;
        cellOf(o).push_back(h);
        o.placed = true;
        std::vector<int> seen;
        rectObjs(o.x, o.y, o.fov, true, seen);
        for (int s : seen)
            if (s != h) link(h, s);
        // The object itself leaves the list by swap-remove.
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] != h) continue;
            seen[i] = seen.back();
            seen.pop_back();
            break;
        }
        appear.insert(appear.end(), seen.begin(), seen.end());
        return OK;
    }

    int move(int h, float x, float y, std::vector<int>& appear, std::vector<int>& disappear) {
        Obj& o = obj(h);
        if (!o.placed) return NOT_PLACED;
        if (!onMap(x, y)) return POS;
        if (std::trunc(x) == std::trunc(o.x) && std::trunc(y) == std::trunc(o.y)) {
            o.x = x;
            o.y = y;
            return OK;
        }
        long ox0, oy0, ox1, oy1, nx0, ny0, nx1, ny1;
        rectOf(o.x, o.y, o.fov, ox0, oy0, ox1, oy1);
        rectOf(x, y, o.fov, nx0, ny0, nx1, ny1);
        std::vector<int> gone, came;
        for (const auto& e : o.view) {
            const Obj& v = obj(e.second);
            const long vx = static_cast<long>(v.x), vy = static_cast<long>(v.y);
            if (vx < nx0 || vx > nx1 || vy < ny0 || vy > ny1) gone.push_back(e.second);
        }
        for (long cx = nx0; cx <= nx1; ++cx)
            for (long cy = ny0; cy <= ny1; ++cy) {
                if (cx >= ox0 && cx <= ox1 && cy >= oy0 && cy <= oy1) continue;
                auto it = m_cells.find(key(cx, cy));
                if (it != m_cells.end()) came.insert(came.end(), it->second.begin(), it->second.end());
            }
        removeFromCell(h);
        o.x = x;
        o.y = y;
        cellOf(o).push_back(h);
        for (int c : came) link(h, c);
        for (int g : gone) unlink(h, g);
        appear.insert(appear.end(), came.begin(), came.end());
        disappear.insert(disappear.end(), gone.begin(), gone.end());
        return OK;
    }

    // Removes a placed object (answers false for one not placed, which changes nothing).
    bool del(int h, std::vector<int>& disappear) {
        Obj& o = obj(h);
        if (!o.placed) return false;
        removeFromCell(h);
        for (const auto& e : o.view) {
            obj(e.second).view.erase(o.rang);
            disappear.push_back(e.second);
        }
        o.view.clear();
        o.placed = false;
        return true;
    }

private:
    static long key(long x, long y) { return x * 65536 + y; }
    std::vector<int>& cellOf(const Obj& o) { return m_cells[key(static_cast<long>(o.x), static_cast<long>(o.y))]; }

    void rectOf(float x, float y, uint16_t fov, long& x0, long& y0, long& x1, long& y1) const {
        x0 = fov < x ? static_cast<long>(x - fov) : 0;
        y0 = fov < y ? static_cast<long>(y - fov) : 0;
        x1 = std::min<long>(static_cast<long>(static_cast<double>(x) + fov), static_cast<long>(m_w) - 1);
        y1 = std::min<long>(static_cast<long>(static_cast<double>(y) + fov), static_cast<long>(m_h) - 1);
    }
    void rectObjs(float x, float y, uint16_t fov, bool degenerateIsEmpty, std::vector<int>& out) const {
        long x0, y0, x1, y1;
        rectOf(x, y, fov, x0, y0, x1, y1);
        if (degenerateIsEmpty && (x0 == x1 || y0 == y1)) return;
        for (long cx = x0; cx <= x1; ++cx)
            for (long cy = y0; cy <= y1; ++cy) {
                auto it = m_cells.find(key(cx, cy));
                if (it != m_cells.end()) out.insert(out.end(), it->second.begin(), it->second.end());
            }
    }
    void removeFromCell(int h) {
        std::vector<int>& cell = cellOf(obj(h));
        for (size_t i = 0; i < cell.size(); ++i) {
            if (cell[i] != h) continue;
            cell[i] = cell.back();
            cell.pop_back();
            return;
        }
    }
    void link(int a, int b) {
        obj(a).view[obj(b).rang] = b;
        obj(b).view[obj(a).rang] = a;
    }
    void unlink(int a, int b) {
        obj(a).view.erase(obj(b).rang);
        obj(b).view.erase(obj(a).rang);
    }

    uint32_t m_w, m_h;
    std::vector<Obj> m_objs;
    std::map<long, std::vector<int>> m_cells;
};
