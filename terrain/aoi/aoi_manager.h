// aoi_manager: the process-wide table of area-of-interest scenes (one per live space) and of loaded maps, and
// the entry points the scene scripts reach through the script library: add, move and remove objects with
// their in/out reports, view queries and paths. Main thread only. Answers are E_AOI_RSP_TYPE codes; result
// lists are appended to (callers pass them empty). The manager owns every scene and map; objects stay the
// scripts'. Refusals never change anything: a placed object added again or a range id used twice (7), a range
// id outside 1..MAX_RANG_ID (1), a position off the map (2), an object not placed (3), a missing scene (5),
// no path (6).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "aoi/aoi_define.h"

class aoi_obj;
class aoi_scene;
class aoi_scene_data;

// Object id -> the objects linked with it by addObjectList.
typedef std::map<uint32_t, AOIOBJ_VECTOR> AOI_APPEAR_MAP;

class aoi_manager {
public:
    static aoi_manager* getInstance();

    aoi_manager();
    ~aoi_manager();
    aoi_manager(const aoi_manager&) = delete;
    aoi_manager& operator=(const aoi_manager&) = delete;

    // Stores the map-file name pattern: any text with exactly one integer conversion (flags, width and
    // precision allowed, no length modifier) and no other '%'. False (logged, nothing stored) otherwise.
    bool init(const std::string& resPath);
    // The map file name for a map id, or "" when no valid pattern is set or the name would pass
    // MAX_SCENE_PATH characters.
    std::string scenePath(uint32_t resId) const;

    // The cached map, loading and caching it on first use; null when it cannot be loaded (tried again next
    // time).
    aoi_scene_data* load_scene_data(uint32_t resId);
    // The cached map or null; never loads.
    aoi_scene_data* get_scene_data(uint32_t resId);
    // A new scene for the space (null when the map does not load or the space has one already).
    aoi_scene* add_scene(uint32_t sceneId, uint64_t sceneInsId);
    aoi_scene* get_scene(uint64_t sceneInsId);
    // 0 removed; 1 when there is no such scene or it still holds objects (then nothing is freed).
    int delScene(uint64_t sceneInsId);

    // Places the object in the scene of its space (created on demand); `appear` gets the objects now in its
    // view, each linked both ways. 0, 1, 2, 5 or 7. Requires: obj not null.
    int addObject(aoi_obj* obj, AOIOBJ_VECTOR& appear);
    // Places a batch of one space around a centre; objects of other spaces, placed objects and refused ones
    // are skipped. Each placed object's id maps to the objects it was linked with. 0 or 5.
    int addObjectList(const AOIOBJ_VECTOR& objList, AOI_APPEAR_MAP& appearMap, const aoi_pos& centerPos,
                      uint16_t scatteredRadius);
    // Removes a placed object; `disappear` gets the objects that lost it. 0 (also for an object not placed,
    // which logs the IF_NOT line of the cell removal) or 5. Requires: obj not null.
    int delObject(aoi_obj* obj, AOIOBJ_VECTOR& disappear);
    // Moves a placed object to (x, y); `appear` and `disappear` get what came into and left its view
    // (appended). 0, 2, 3 or 5. Requires: obj not null.
    int updateFov(aoi_obj* obj, float x, float y, AOIOBJ_VECTOR& appear, AOIOBJ_VECTOR& disappear);
    // The object's set in ascending range id (only types sharing a bit with a non-zero mask), then the object
    // itself when its own type passes. Answers 0. Requires: obj not null.
    int getFov(aoi_obj* obj, uint32_t mask, AOIOBJ_VECTOR& out);
    // Waypoints of a path in the space; 0 with a non-empty list, 2 for an endpoint off the map, 5 no scene,
    // 6 no path.
    int getPath(uint64_t sceneInsId, const aoi_pos& start, const aoi_pos& end, float dt,
                CSafeVec<aoi_pos>& paths, bool bEnable1To3);

    // Frees every scene (detaching its objects) and every loaded map.
    void OnAppExit();

    std::map<uint64_t, std::unique_ptr<aoi_scene>> m_mapId2Scene;
    std::map<uint32_t, std::unique_ptr<aoi_scene_data>> m_mapId2SceneData;
    std::string m_resPath;

private:
    aoi_scene* findOrAddScene(aoi_obj* obj);
    std::string m_pathHead;  // m_resPath before its conversion
    std::string m_pathConv;  // the conversion, as an unsigned one
    std::string m_pathTail;  // m_resPath after its conversion
};
