// Test scaffolding for the area-of-interest library: a scratch folder with the main log (unbuffered, DEBUG) and
// the map files, a builder of scene map files (valid and broken ones), and a manager reset around every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "aoi/aoi_manager.h"
#include "aoi/aoi_obj.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "util/LogService.h"
#include "util/LogTestDir.h"

// A scene map file. Levels are given row by row, rows[y][x] a digit '0'..'9' or a letter 'a'..'f' for 10..15.
struct MapSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> levels;  // index x + y * width
    uint32_t token = AOI_SCENE_TOKEN;
    uint32_t version = AOI_SCENE_VERSION;
    uint32_t fileId = 777;       // the id written in the file (the loader replaces it)
    size_t dropBytes = 0;        // cut this many bytes off the end
    std::string trailing;        // bytes after the cells

    static MapSpec uniform(uint32_t w, uint32_t h, uint8_t level) {
        MapSpec m;
        m.width = w;
        m.height = h;
        m.levels.assign(static_cast<size_t>(w) * h, level);
        return m;
    }
    static MapSpec rows(const std::vector<std::string>& rows) {
        MapSpec m;
        m.height = static_cast<uint32_t>(rows.size());
        m.width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
        for (const std::string& r : rows)
            for (char c : r) m.levels.push_back(static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10));
        return m;
    }
    uint8_t& at(uint32_t x, uint32_t y) { return levels[x + y * width]; }

    std::string bytes() const {
        std::string out;
        auto u32 = [&out](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        u32(token);
        u32(1700000000);
        u32(version);
        u32(fileId);
        u32(width);
        u32(height);
        u32(0);
        u32(0);
        u32(0);
        for (size_t i = 0; i < levels.size(); ++i) {
            // Walk level in the low nibble, a cover value in the high one, a height and a reserve byte.
            out.push_back(static_cast<char>((levels[i] & 0x0F) | 0x50));
            out.push_back(static_cast<char>(i & 0xFF));
            out.push_back(static_cast<char>(0x12));
            out.push_back(static_cast<char>(0x7E));
        }
        out += trailing;
        out.resize(out.size() > dropBytes ? out.size() - dropBytes : 0);
        return out;
    }
    bool write(const std::string& path) const {
        const std::string b = bytes();
        FILE* fp = fopen(path.c_str(), "wb");
        if (!fp) return false;
        const bool ok = fwrite(b.data(), 1, b.size(), fp) == b.size();
        return fclose(fp) == 0 && ok;
    }
};

class AoiTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_service::instance()->init(DEBUG, m_dir.file("main"), 1, 2, 0);
        aoi_manager::getInstance()->OnAppExit();
        ASSERT_TRUE(mgr()->init(m_dir.path() + "/map_%u.bin"));
    }
    void TearDown() override {
        m_objs.clear();
        aoi_manager::getInstance()->OnAppExit();
    }

    static aoi_manager* mgr() { return aoi_manager::getInstance(); }
    std::string mapPath(uint32_t id) const { return m_dir.path() + "/map_" + std::to_string(id) + ".bin"; }
    void writeMap(uint32_t id, const MapSpec& spec) { ASSERT_TRUE(spec.write(mapPath(id))); }

    // A new object owned by the test (destroyed before the manager is reset).
    aoi_obj* obj(uint32_t id, uint16_t rang, float x, float y, uint16_t fov, uint16_t type = 1, uint32_t map = 1,
                 uint32_t space = 1) {
        m_objs.emplace_back(new aoi_obj());
        aoi_obj* o = m_objs.back().get();
        o->setHID(type, id, x, y, fov);
        o->setLID(map, space, rang);
        return o;
    }

    std::string mainLog() const { return LogTestDir::read(m_dir.file("main.1")); }
    bool logHas(const std::string& text) const { return mainLog().find(text) != std::string::npos; }

    LogTestDir m_dir;
    std::vector<std::unique_ptr<aoi_obj>> m_objs;
};

// Objects of a list as their ids, in list order.
inline std::vector<uint32_t> ids(const AOIOBJ_VECTOR& v) {
    std::vector<uint32_t> out;
    for (aoi_obj* o : v) out.push_back(o ? o->m_aoi_id_x : 0);
    return out;
}
// An object's in-range set as ids, ascending range id.
inline std::vector<uint32_t> setIds(const aoi_obj* o) {
    std::vector<uint32_t> out;
    for (uint32_t r = 1; r <= o->m_max_rang_id; ++r)
        if (o->m_objectsInRange[r]) out.push_back(o->m_objectsInRange[r]->m_aoi_id_x);
    return out;
}
