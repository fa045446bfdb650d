// Test scaffolding for the area-of-interest library: a scratch folder with the main log (unbuffered, DEBUG)
// and the map files (MapFile.h builds them), and a manager reset around every test. The tests look for the
// library's refusal lines, which are limited per kind: every test has room for its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aoi/aoi_manager.h"
#include "aoi/aoi_obj.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "MapFile.h"
#include "support/RoomyLogLimits.h"
#include "util/LogService.h"
#include "util/LogTestDir.h"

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
    void writeMap(uint32_t id, const MapFile& mapFile) { ASSERT_TRUE(mapFile.write(mapPath(id))); }

    // A new object owned by the test (destroyed before the manager is reset).
    aoi_obj* obj(uint32_t id, uint16_t rang, float x, float y, uint16_t fov, uint16_t type = 1,
                 uint32_t map = 1, uint32_t space = 1) {
        m_objs.emplace_back(new aoi_obj());
        aoi_obj* o = m_objs.back().get();
        o->setHID(type, id, x, y, fov);
        o->setLID(map, space, rang);
        return o;
    }

    std::string mainLog() const { return LogTestDir::read(m_dir.file("main.1")); }
    bool logHas(const std::string& text) const { return mainLog().find(text) != std::string::npos; }

    RoomyLogLimits m_roomy;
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
