/*
 * Singleton that owns the map data loaded per resource id and the live scene instances per
 * instance id, and serves the scripts' requests to place, move, remove, query and path-find. Map
 * data is loaded once per resource id from a file name built from the pattern given to init, then
 * cached. A scene is created when an object is added to an unknown instance and removed only while
 * empty. After the scene reports which objects appear or vanish, the manager links or unlinks both
 * sides' in-range sets. OnAppExit frees whatever scenes and data remain.
 */
#include "aoi/aoi_manager.h"

#include <cstdio>
#include <cstring>

#include "DebugMacros.h"
#include "aoi/aoi_obj.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

// Function-local static: built on first use and destroyed at exit, which runs OnAppExit.
aoi_manager* aoi_manager::getInstance() {
    static aoi_manager s_instance;
    return &s_instance;
}

aoi_manager::aoi_manager() {}

aoi_manager::~aoi_manager() {
    OnAppExit();
}

namespace {
// Splits a file-name pattern around its one integer conversion; false for any other shape.
bool split_pattern(const std::string& p, std::string& head, std::string& conv, std::string& tail) {
    // The pattern is accepted only with exactly one conversion: '%', flags from "-+ 0#", width and
    // precision totalling at most six digits, then one of d i u x X o. Any later '%', even "%%",
    // is refused. strchr also matches the terminating NUL, hence the extra tests. Example:
    // "maps/%05d.map" gives head "maps/", conv "%05u" and tail ".map".
    const size_t pos = p.find('%');
    if (pos == std::string::npos) return false;
    size_t i = pos + 1;
    while (i < p.size() && std::strchr("-+ 0#", p[i]) && p[i] != '\0') ++i;
    size_t digits = 0;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
    if (i < p.size() && p[i] == '.') {
        ++i;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i, ++digits;
    }
    if (digits > 6 || i >= p.size() || !std::strchr("diuxXo", p[i]) || p[i] == '\0') return false;
    // Map ids are unsigned: a signed conversion prints them as unsigned.
    const char c = (p[i] == 'd' || p[i] == 'i') ? 'u' : p[i];
    if (p.find('%', i + 1) != std::string::npos) return false;
    head = p.substr(0, pos);
    conv = p.substr(pos, i - pos) + c;
    tail = p.substr(i + 1);
    return true;
}
}  // namespace

// An embedded NUL or a bad pattern is refused, and the stored pattern stays as it was.
bool aoi_manager::init(const std::string& resPath) {
    std::string head, conv, tail;
    if (resPath.find('\0') != std::string::npos || !split_pattern(resPath, head, conv, tail)) {
        SL_ERRO("[aoi_manager::init]bad map file pattern (one integer conversion, no other %): " << resPath);
        return false;
    }
    m_resPath = resPath;
    m_pathHead = head;
    m_pathConv = conv;
    m_pathTail = tail;
    return true;
}

// Empty until init has succeeded. Only the number is formatted, and head and tail are appended as
// plain text. Example: resId 42 with "%05u" gives "maps/00042.map". A number that does not fit the
// buffer, or a whole name over MAX_SCENE_PATH, answers empty.
std::string aoi_manager::scenePath(uint32_t resId) const {
    if (m_pathConv.empty()) return std::string();
    char num[MAX_SCENE_PATH + 2];
    const int n = snprintf(num, sizeof(num), m_pathConv.c_str(), static_cast<unsigned>(resId));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(num)) return std::string();
    std::string name = m_pathHead + num + m_pathTail;
    if (name.size() > MAX_SCENE_PATH) return std::string();
    return name;
}

aoi_scene_data* aoi_manager::get_scene_data(uint32_t resId) {
    auto it = m_mapId2SceneData.find(resId);
    return it == m_mapId2SceneData.end() ? nullptr : it->second.get();
}

// A cached entry is returned first. If loading fails, the unique_ptr frees the data and nothing is
// cached, so a later call tries again. The pointer returned stays owned by the map until
// OnAppExit.
aoi_scene_data* aoi_manager::load_scene_data(uint32_t res_id) {
    if (aoi_scene_data* cached = get_scene_data(res_id)) return cached;
    const std::string name = scenePath(res_id);
    if (name.empty()) {
        SL_ERRO("[aoi_manager::load_scene_data]no map file name, res_id=" << res_id
                                                                          << ", pattern=" << m_resPath);
        return nullptr;
    }
    const char* path = name.c_str();
    std::unique_ptr<aoi_scene_data> p_scene_data(new aoi_scene_data());
    // clang-format off
    IF_NOT(p_scene_data->load(res_id,path)) return nullptr;
    // clang-format on
    aoi_scene_data* data = p_scene_data.get();
    m_mapId2SceneData[res_id] = std::move(p_scene_data);
    return data;
}

// A second scene for an instance id already present is refused. The data pointer may be null when
// loading failed; the scene's init decides, and a scene whose init fails is freed.
aoi_scene* aoi_manager::add_scene(uint32_t sceneId, uint64_t sceneInsId) {
    if (m_mapId2Scene.count(sceneInsId)) return nullptr;
    aoi_scene_data* data = load_scene_data(sceneId);
    std::unique_ptr<aoi_scene> scene(new aoi_scene(sceneId, sceneInsId));
    if (!scene->init(data)) return nullptr;
    aoi_scene* p = scene.get();
    m_mapId2Scene[sceneInsId] = std::move(scene);
    SL_STAT("Object(Scene) add_scene num=" << m_mapId2Scene.size() << " staticSceneID=" << sceneId
                                           << " sceneInsID=" << sceneInsId);
    return p;
}

aoi_scene* aoi_manager::get_scene(uint64_t sceneInsId) {
    auto it = m_mapId2Scene.find(sceneInsId);
    return it == m_mapId2Scene.end() ? nullptr : it->second.get();
}

// An unknown instance and one that still holds objects both answer PARAM_ERROR. The owner is moved
// out before the erase so the log can still read the scene id; the scene is freed at return, while
// its map data stays cached.
int aoi_manager::delScene(uint64_t sceneInsId) {
    auto it = m_mapId2Scene.find(sceneInsId);
    if (it == m_mapId2Scene.end()) {
        SL_ERRO("delScene scene not exist:" << sceneInsId);
        return E_AOI_RSP_TYPE_PARAM_ERROR;
    }
    if (it->second->getObjNum() != 0) {
        // Its objects would be left pointing at freed cell lists.
        SL_ERRO("delScene scene still has objects:" << sceneInsId << ", obj_num=" << it->second->getObjNum());
        return E_AOI_RSP_TYPE_PARAM_ERROR;
    }
    std::unique_ptr<aoi_scene> scene = std::move(it->second);
    m_mapId2Scene.erase(it);
    SL_STAT("Object(Scene) delScene num=" << m_mapId2Scene.size() << " staticSceneID="
                                          << scene->get_scene_id() << " sceneInsID=" << sceneInsId);
    return E_AOI_RSP_TYPE_OK;
}

aoi_scene* aoi_manager::findOrAddScene(aoi_obj* obj) {
    aoi_scene* scene = get_scene(obj->m_scene_ins_id);
    return scene ? scene : add_scene(obj->m_scene_id, obj->m_scene_ins_id);
}

// Refused if already placed (7) or if the range id lies outside 1..MAX_RANG_ID (1). Only entries
// the scene appends past the caller's earlier ones are linked both ways, and obj itself is
// skipped. Its first occurrence is removed by moving the last entry into its slot, so order is not
// kept. Example: appear holds 2 entries and the scene appends [A, obj, B]; A and B are linked, and
// appear ends [.., A, B].
int aoi_manager::addObject(aoi_obj* obj, AOIOBJ_VECTOR& appear) {
    MY_ASSERT(obj != nullptr);
    SL_DEBUG("aoi_manager::addObject, obj_addr=" << static_cast<void*>(obj) << ", space_id="
                                                 << obj->m_scene_ins_id << ", aoi_id=" << obj->m_aoi_id_x
                                                 << ", aoi_type=" << obj->m_aoi_type);
    if (obj->isPlaced()) return E_AOI_RSP_TYPE_OBJ_HAS_EXIST;
    if (obj->m_rang_id == 0 || obj->m_rang_id > MAX_RANG_ID) return E_AOI_RSP_TYPE_PARAM_ERROR;
    aoi_scene* scene = findOrAddScene(obj);
    if (!scene) {
        SL_ERRO("[aoi_manager::addObject] add_scene err: " << obj->m_scene_id << "," << obj->m_scene_ins_id);
        return E_AOI_RSP_TYPE_SCENE_NOT_EXIST;
    }
    const size_t first = appear.size();
    const int ret = scene->add(obj, appear);
    if (ret != E_AOI_RSP_TYPE_OK) return ret;
    size_t self = appear.size();
    for (size_t i = first; i < appear.size(); ++i) {
        aoi_obj* o = appear[i];
        if (o == obj) {
            if (self == appear.size()) self = i;
            continue;
        }
        obj->addInRangeObject(o, "aoi_manager::addObject");
        o->addInRangeObject(obj, "aoi_manager::addObject");
    }
    if (self != appear.size()) {
        appear[self] = appear[appear.size() - 1];
        appear.erase_at(appear.size() - 1);
    }
    return E_AOI_RSP_TYPE_OK;
}

int aoi_manager::addObjectList(const AOIOBJ_VECTOR& objList, AOI_APPEAR_MAP& appearMap,
                               const aoi_pos& centerPos, uint16_t scatteredRadius) {
    // The first non-null member chooses the scene. A list with none answers OK without touching
    // appearMap.
    aoi_obj* head = nullptr;
    for (aoi_obj* o : objList) {
        if (o) {
            head = o;
            break;
        }
    }
    if (!head) return E_AOI_RSP_TYPE_OK;
    aoi_scene* scene = findOrAddScene(head);
    if (!scene) {
        SL_ERRO("aoi error, scene_id: " << head->m_scene_id << "," << head->m_scene_ins_id << "!\n");
        return E_AOI_RSP_TYPE_SCENE_NOT_EXIST;
    }
    AOIOBJ_VECTOR candidates;
    // The centre of a scattered batch may lie off the map while its members stand on it: the rectangle is
    // clamped to the map instead of being dropped.
    rect r;
    // Candidates are gathered once, in a rectangle around centerPos whose radius is
    // scatteredRadius plus the first member's fov. If no rectangle results, members still link to
    // one another.
    if (scene->get_clamped_rect(centerPos, static_cast<uint32_t>(scatteredRadius) + head->m_fov_size, r))
        scene->get_rect_objs(r, 0, candidates);
    SL_DEBUG("objList size=" << objList.size());
    for (aoi_obj* obj : objList) {
        if (!obj) continue;
        SL_DEBUG("aoi_manager::addObjects, obj_addr=" << static_cast<void*>(obj) << ", space_id="
                                                      << obj->m_scene_ins_id << ", aoi_id=" << obj->m_aoi_id_x
                                                      << ", aoi_type=" << obj->m_aoi_type);
        // Only members of this space that are placed now take part.
        if (obj->m_scene_ins_id != head->m_scene_ins_id) continue;
        // Members are added without an appear list. A member the scene refuses gets no appearMap
        // entry.
        if (scene->add(obj) != E_AOI_RSP_TYPE_OK) continue;
        AOIOBJ_VECTOR linked;
        // Distances between the cells the grid holds: a candidate's position may have been set since its
        // last move.
        const aoi_cell_pos oc = scene->cell_of(obj);
        const aoi_pos at(oc.m_cell_x, oc.m_cell_y);
        for (aoi_obj* c : candidates) {
            const aoi_cell_pos cc = scene->cell_of(c);
            // The candidate's own fov decides. Example: fov 5, cells (10,10) and (14,13), distance
            // max(4,3)=4, so the two are linked.
            if (c == obj || c->m_fov_size < aoi_pos(cc.m_cell_x, cc.m_cell_y).distance(at)) continue;
            obj->addInRangeObject(c, "aoi_manager::addObjectList");
            c->addInRangeObject(obj, "aoi_manager::addObjectList");
            linked.push_back(c);
        }
        // Each placed member becomes a candidate for the members after it.
        candidates.push_back(obj);
        SL_DEBUG("fov size:" << linked.size());
        appearMap[obj->m_aoi_id_x] = linked;
    }
    SL_DEBUG("appearMap.size=" << appearMap.size());
    return E_AOI_RSP_TYPE_OK;
}

// A placed object is removed through its own scene, which fills disappear. An unplaced one needs
// its instance's scene to exist, and answers OK even when nothing changes.
int aoi_manager::delObject(aoi_obj* obj, AOIOBJ_VECTOR& disappear) {
    MY_ASSERT(obj != nullptr);
    SL_DEBUG("aoi_manager::delObject, obj_addr=" << static_cast<void*>(obj) << ", space_id="
                                                 << obj->m_scene_ins_id << ", aoi_id=" << obj->m_aoi_id_x
                                                 << ", aoi_type=" << obj->m_aoi_type);
    if (obj->isPlaced()) {
        obj->getScene()->del(obj, disappear);
        return E_AOI_RSP_TYPE_OK;
    }
    aoi_scene* scene = get_scene(obj->m_scene_ins_id);
    if (!scene) {
        SL_ERRO("delObject scene not exist:" << obj->m_scene_ins_id);
        return E_AOI_RSP_TYPE_SCENE_NOT_EXIST;
    }
    // Not placed: the cell removal reports it and changes nothing.
    scene->del_pos_obj(obj);
    return E_AOI_RSP_TYPE_OK;
}

// An unplaced object answers 5 when its instance is gone and 3 otherwise. Only entries appended by
// this call are linked or unlinked, so earlier contents of the caller's vectors are left alone.
int aoi_manager::updateFov(aoi_obj* obj, float x, float y, AOIOBJ_VECTOR& appear, AOIOBJ_VECTOR& disappear) {
    MY_ASSERT(obj != nullptr);
    aoi_scene* scene = obj->getScene();
    if (!scene) {
        if (!get_scene(obj->m_scene_ins_id)) {
            SL_ERRO("updateFov scene not exist:" << obj->m_scene_ins_id);
            return E_AOI_RSP_TYPE_SCENE_NOT_EXIST;
        }
        // Moving does not place an object that was never added or has been removed.
        return E_AOI_RSP_TYPE_OBJ_IS_NOT_EXIST;
    }
    if (!scene->check_pos(x, y)) {
        // Clients choose where they move and where their paths lead: these lines are limited.
        SL_LIMITED("move off the map", SL_ERRO,
                   "updateFov pos err:" << x << "," << y << ", aoi_id=" << obj->m_aoi_id_x
                                        << ", scene_ins_id=" << obj->m_scene_ins_id);
        return E_AOI_RSP_TYPE_POSITION_ERR;
    }
    const size_t a0 = appear.size(), d0 = disappear.size();
    scene->update_obj_fov(obj, x, y, appear, disappear);
    for (size_t i = a0; i < appear.size(); ++i) {
        obj->addInRangeObject(appear[i], "aoi_manager::updateFov");
        appear[i]->addInRangeObject(obj, "aoi_manager::updateFov");
    }
    for (size_t i = d0; i < disappear.size(); ++i) {
        obj->removeInRangeObject(disappear[i], "aoi_manager::updateFov");
        disappear[i]->removeInRangeObject(obj, "aoi_manager::updateFov");
    }
    return E_AOI_RSP_TYPE_OK;
}

// Mask 0 takes every in-range object, and the object itself is appended last when it matches.
// Example: mask PhaseAoiType(1), which is 2, keeps objects with that bit. out is not cleared
// first.
int aoi_manager::getFov(aoi_obj* obj, uint32_t mask, AOIOBJ_VECTOR& out) {
    MY_ASSERT(obj != nullptr);
    obj->forEachInRange([&](aoi_obj* o) {
        if (mask == 0 || (o->m_aoi_mask_type & mask) != 0) out.push_back(o);
    });
    if (mask == 0 || (obj->m_aoi_mask_type & mask) != 0) out.push_back(obj);
    return E_AOI_RSP_TYPE_OK;
}

// Both ends must pass check_pos. Emptiness is judged by growth of paths, so a caller may pass a
// non-empty vector, and no new points answers 6.
int aoi_manager::getPath(uint64_t sceneInsId, const aoi_pos& start, const aoi_pos& end, float dt,
                         CSafeVec<aoi_pos>& paths, bool bEnable1To3) {
    aoi_scene* scene = get_scene(sceneInsId);
    if (!scene) {
        SL_LIMITED("path in no scene", SL_ERRO, "getPath scene not exist:" << sceneInsId);
        return E_AOI_RSP_TYPE_SCENE_NOT_EXIST;
    }
    if (!scene->check_pos(start.m_x, start.m_y) || !scene->check_pos(end.m_x, end.m_y)) {
        SL_LIMITED("path off the map", SL_ERRO,
                   "getPath pos err! " << scene->getStaticSceneId() << ", start:(" << start.m_x << ","
                                       << start.m_y << "),end:(" << end.m_x << "," << end.m_y << ")");
        return E_AOI_RSP_TYPE_POSITION_ERR;
    }
    const size_t before = paths.size();
    scene->get_path(start, end, dt, paths, false, bEnable1To3);
    if (paths.size() == before) {
        SL_LIMITED("path empty", SL_ERRO,
                   "get path empty err! " << scene->getStaticSceneId() << ", start:(" << start.m_x << ","
                                          << start.m_y << "),end:(" << end.m_x << "," << end.m_y << ")\n");
        return E_AOI_RSP_TYPE_RET_PATH_IS_NULL;
    }
    return E_AOI_RSP_TYPE_OK;
}

// Each scene still alive is logged as not released and freed before the map data it was built
// from. A second run, for example from the destructor, finds both maps empty.
void aoi_manager::OnAppExit() {
    for (auto& entry : m_mapId2Scene) {
        SL_APP("scene not release, scene_ins_id=" << entry.first
                                                  << ", scene_id=" << entry.second->get_scene_id());
        entry.second.reset();
    }
    m_mapId2Scene.clear();
    m_mapId2SceneData.clear();
}
