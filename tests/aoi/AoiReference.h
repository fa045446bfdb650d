// A plain model of the area-of-interest rules, written from the rules and not from the library: one list of
// objects and full scans for everything (who is in a rectangle, who shares a cell). Each object keeps its
// slot in its cell's list, with the same swap-remove on leaving, which fixes the order of the reports; views
// are ordered maps from range id to object. Used by the differential test and as the benchmark's baseline.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>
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
        long cx = 0, cy = 0;           // cell while placed
        size_t slot = 0;               // index in the cell's list while placed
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
        return std::isfinite(x) && std::isfinite(y) && x > -1 && y > -1 && std::trunc(x) < m_w &&
               std::trunc(y) < m_h;
    }

    int add(int h, std::vector<int>& appear) {
        Obj& o = obj(h);
        if (o.placed) return EXISTS;
        if (o.rang < 1 || o.rang > 1024) return PARAM;
        if (!onMap(o.x, o.y)) return POS;
        for (const Obj& other : m_objs)
            if (other.placed && other.rang == o.rang) return EXISTS;
        enterCell(h);
        long x0, y0, x1, y1;
        rectOf(o.x, o.y, o.fov, x0, y0, x1, y1);
        std::vector<int> seen;
        // A rectangle one cell wide or high finds nobody.
        if (x0 != x1 && y0 != y1) seen = inRect(x0, y0, x1, y1, nullptr);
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
        long old[4], now[4];
        rectOf(o.x, o.y, o.fov, old[0], old[1], old[2], old[3]);
        rectOf(x, y, o.fov, now[0], now[1], now[2], now[3]);
        std::vector<int> gone;
        for (const auto& e : o.view) {
            const Obj& v = obj(e.second);
            if (v.cx < now[0] || v.cx > now[2] || v.cy < now[1] || v.cy > now[3]) gone.push_back(e.second);
        }
        const std::vector<int> came = inRect(now[0], now[1], now[2], now[3], old);
        leaveCell(h);
        o.x = x;
        o.y = y;
        enterCell(h);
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
        leaveCell(h);
        for (const auto& e : o.view) {
            obj(e.second).view.erase(o.rang);
            disappear.push_back(e.second);
        }
        o.view.clear();
        return true;
    }

private:
    void rectOf(float x, float y, uint16_t fov, long& x0, long& y0, long& x1, long& y1) const {
        x0 = fov < x ? static_cast<long>(x - fov) : 0;
        y0 = fov < y ? static_cast<long>(y - fov) : 0;
        x1 = std::min<long>(static_cast<long>(static_cast<double>(x) + fov), static_cast<long>(m_w) - 1);
        y1 = std::min<long>(static_cast<long>(static_cast<double>(y) + fov), static_cast<long>(m_h) - 1);
    }
    // Placed objects inside the rectangle (and outside `skip` when given), by column, row and slot.
    std::vector<int> inRect(long x0, long y0, long x1, long y1, const long* skip) const {
        std::vector<std::tuple<long, long, size_t, int>> found;
        for (size_t i = 0; i < m_objs.size(); ++i) {
            const Obj& o = m_objs[i];
            if (!o.placed || o.cx < x0 || o.cx > x1 || o.cy < y0 || o.cy > y1) continue;
            if (skip && o.cx >= skip[0] && o.cx <= skip[2] && o.cy >= skip[1] && o.cy <= skip[3]) continue;
            found.emplace_back(o.cx, o.cy, o.slot, static_cast<int>(i));
        }
        std::sort(found.begin(), found.end());
        std::vector<int> out;
        for (const auto& f : found) out.push_back(std::get<3>(f));
        return out;
    }
    void enterCell(int h) {
        Obj& o = obj(h);
        o.cx = static_cast<long>(o.x);
        o.cy = static_cast<long>(o.y);
        o.slot = 0;
        for (const Obj& other : m_objs)
            if (other.placed && other.cx == o.cx && other.cy == o.cy) ++o.slot;
        o.placed = true;
    }
    // The last object of the cell takes the leaving object's slot.
    void leaveCell(int h) {
        Obj& o = obj(h);
        o.placed = false;
        Obj* last = nullptr;
        for (Obj& other : m_objs)
            if (other.placed && other.cx == o.cx && other.cy == o.cy && (!last || other.slot > last->slot))
                last = &other;
        if (last && last->slot > o.slot) last->slot = o.slot;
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
};
