// The area-of-interest entries of the scene server's script library and the C_AoiObj class. Objects made by
// createAOIObj are tracked until releaseAOIObj (or exit), so a released object's script object is detached
// ("C_AoiObj is gone") and nothing is left allocated when the process ends.
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "OpCodeList.h"
#include "Player.h"
#include "TerrainAoi.h"
#include "TerrainExternal.h"
#include "analyst/TickAnalyst.h"
#include "aoi/aoi_manager.h"
#include "aoi/aoi_obj.h"
#include "aoi/aoi_scene.h"
#include "aoi/aoi_scene_data.h"
#include "lauxlib.h"
#include "lua/lua_aux.h"
#include "lua/lua_bind_class.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

// Registers the type name lua_bind uses to recognise aoi_obj values, which object_record<aoi_obj>
// relies on in every entry here.
LUA_BIND_TYPE_NAME(aoi_obj, "7aoi_obj");

namespace {

// Class name used by regAoiObjClass and in the "no class" errors of objectArg and releaseAOIObj.
const char* const kAoiClass = "C_AoiObj";

// Objects made by createAOIObj and not yet released; main thread.
std::unordered_set<aoi_obj*> s_liveObjects;
// Scratch lists shared by the calls (main thread only).
AOIOBJ_VECTOR s_fovList;
// s_appear and s_disappear are reused by addAOIObj, delAOIObj and getFovChangeObjects; each call
// clears them first and turns them into tables before it returns, so nothing carries over between
// calls.
AOIOBJ_VECTOR s_appear;
AOIOBJ_VECTOR s_disappear;

// Every entry reaches the single aoi_manager through here.
aoi_manager& mgr() {
    return *aoi_manager::getInstance();
}

// The object of argument idx; a released one raises "C_AoiObj is gone".
aoi_obj* objectArg(lua_State* L, int idx) {
    lua_bind::user* record = lua_bind::object_record<aoi_obj>(L, idx);
    // luaL_error does not return, so the cast below only runs for a bound object that has not been
    // released.
    if (record == nullptr) luaL_error(L, "no class(%s) at index=%d", kAoiClass, idx);
    if (record->m_p == nullptr) luaL_error(L, "C_AoiObj is gone");
    return static_cast<aoi_obj*>(record->m_p);
}

// A coordinate as a cell index for the walk-level look-ups: -1 (outside) for NaN and out-of-range values.
int64_t cellCoord(lua_Number v) {
    // Written as a negated range test so NaN also fails it, since every comparison with NaN is
    // false; e.g. 3.7 gives 3, -0.5 gives 0 (truncation toward zero), 3e9 gives -1.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return -1;
    return static_cast<int64_t>(v);
}

// The bound table of each object, in order; false where an object has no table. Nil for an empty list.
void pushObjectList(lua_State* L, const AOIOBJ_VECTOR& list) {
    if (list.empty()) {
        lua_pushnil(L);
        return;
    }
    // Room for the table plus one element at a time, since each value is stored before the next is
    // pushed.
    luaL_checkstack(L, 3, "aoi list");
    lua_createtable(L, static_cast<int>(list.size()), 0);
    int i = 0;
    for (aoi_obj* obj : list) {
        // getBindObj is a registry reference; -1 means no bound table, and false is stored instead
        // so the list has no holes.
        if (obj != nullptr && obj->getBindObj() != -1) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, obj->getBindObj());
        } else {
            lua_pushboolean(L, 0);
        }
        lua_rawseti(L, -2, ++i);
    }
}

// setAOIData(self, ...) forwards five values to setHID as unsigned short, unsigned int, float,
// float and unsigned short, in argument order.
int objSetAOIData(lua_State* L) {
    aoi_obj* obj = objectArg(L, 1);
    obj->setHID(lua_bind::read<unsigned short>(L, 2), lua_bind::read<unsigned int>(L, 3),
                lua_bind::read<float>(L, 4), lua_bind::read<float>(L, 5),
                lua_bind::read<unsigned short>(L, 6));
    return 0;
}

int objSetGameData(lua_State* L) {
    aoi_obj* obj = objectArg(L, 1);
    obj->setLID(lua_bind::read<unsigned int>(L, 2), lua_bind::read<unsigned int>(L, 3),
                lua_bind::read<unsigned short>(L, 4));
    return 0;
}

int objBind(lua_State* L) {
    aoi_obj* obj = objectArg(L, 1);
    // Argument 2 must be a table; the check raises before anything is bound.
    luaL_checktype(L, 2, LUA_TTABLE);
    obj->BindScriptObject(lua_bind::table(L, 2));
    return 0;
}

}  // namespace

namespace terrain_aoi_external {

// addAOIObj(obj): returns the manager's code and the list of objects that appear to it, or nil
// when there are none.
int addAOIObj(lua_State* L) {
    terrainNeedArgs(L, 1);
    aoi_obj* obj = objectArg(L, 1);
    CTickAnalyst tick(ANALYST_AOI_ADD);
    CLuaTimeoutGuard guard("TGUARD_POS_ADD_AOIOBJ", 0, L, g_GlobalVars.iCallAddAOIObjTimeoutUS);
    s_appear.clear();
    const int code = mgr().addObject(obj, s_appear);
    lua_pushnumber(L, code);
    pushObjectList(L, s_appear);
    return 2;
}

// addAOIObjList(..., list): only the last argument is read, and anything other than a table means
// zero objects. Entries that are not objects or are already released are skipped. The positions'
// bounding box gives the centre and the radius passed to the manager.
int addAOIObjList(lua_State* L) {
    terrainNeedArgs(L, 1);
    CTickAnalyst tick(ANALYST_AOI_OBJ_ADD_LIST);
    CLuaTimeoutGuard guard("TGUARD_POS_ADD_AOIOBJLIST", 0, L, g_GlobalVars.iCallAddAOIObjTimeoutUS);
    const int top = lua_gettop(L);
    const int n = lua_istable(L, top) ? static_cast<int>(lua_objlen(L, top)) : 0;
    SL_DEBUG("addAOIObjList Call, num=" << n);
    AOIOBJ_VECTOR objs;
    float minX = 999999, minY = 999999, maxX = 0, maxY = 0;
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, top, i);
        lua_bind::user* record = lua_bind::object_record<aoi_obj>(L, -1);
        lua_pop(L, 1);
        if (record == nullptr || record->m_p == nullptr) continue;
        aoi_obj* obj = static_cast<aoi_obj*>(record->m_p);
        objs.push_back(obj);
        minX = std::min(minX, obj->m_nowPos.m_x);
        minY = std::min(minY, obj->m_nowPos.m_y);
        maxX = std::max(maxX, obj->m_nowPos.m_x);
        maxY = std::max(maxY, obj->m_nowPos.m_y);
    }
    AOI_APPEAR_MAP appear;
    if (!objs.empty()) {
        const aoi_pos centre((minX + maxX) / 2, (minY + maxY) / 2);
        const float spread = std::max(maxX - minX, maxY - minY);
        // For one object the spread is 0 and the radius 1; e.g. positions (10,20) and (40,60) give
        // centre (25,40), spread 40 and radius 41. A spread outside 0..65535 is taken as 0.
        const uint16_t radius =
            static_cast<uint16_t>((spread >= 0 && spread < 65535.0f ? static_cast<int>(spread) : 0) + 1);
        SL_DEBUG("radius=" << radius);
        mgr().addObjectList(objs, appear, centre, radius);
    }
    // The result table maps each key of the appear map to its object list; keys with empty lists
    // are left out, so an empty call returns an empty table, not nil.
    lua_newtable(L);
    for (const auto& entry : appear) {
        if (entry.second.empty()) continue;
        lua_pushnumber(L, entry.first);
        pushObjectList(L, entry.second);
        lua_rawset(L, -3);
    }
    return 1;
}

int delAOIObj(lua_State* L) {
    terrainNeedArgs(L, 1);
    aoi_obj* obj = objectArg(L, 1);
    CTickAnalyst tick(ANALYST_AOI_OBJ_DEL);
    // Unlike add, the time bound here is a fixed 1000 rather than a setting.
    CLuaTimeoutGuard guard("TGUARD_POS_DELAOIOBJ", 0, L, 1000);
    s_disappear.clear();
    const int code = mgr().delObject(obj, s_disappear);
    lua_pushnumber(L, code);
    pushObjectList(L, s_disappear);
    return 2;
}

// Recorded in s_liveObjects before it reaches the script, so terrainAoiExit can still free it if
// the script never releases it.
int createAOIObj(lua_State* L) {
    aoi_obj* obj = new aoi_obj();
    s_liveObjects.insert(obj);
    lua_bind::object2lua<aoi_obj>(L, obj);
    return 1;
}

int releaseAOIObj(lua_State* L) {
    terrainNeedArgs(L, 1);
    lua_bind::user* record = lua_bind::object_record<aoi_obj>(L, 1);
    if (record == nullptr) {
        // A nil argument is accepted and does nothing; any other value that is not an object
        // raises.
        if (lua_isnil(L, 1)) return 0;
        return luaL_error(L, "no class(%s) at index=%d", kAoiClass, 1);
    }
    aoi_obj* obj = static_cast<aoi_obj*>(record->m_p);
    if (obj == nullptr) return 0;  // released before
    // Cleared before the delete, so every later method call on the same script value raises
    // "C_AoiObj is gone". Only objects found in the set are deleted.
    record->m_p = nullptr;
    if (s_liveObjects.erase(obj) != 0) delete obj;  // leaves its scene first
    return 0;
}

// getAOIPath(spaceId, sx, sy, ex, ey, dt [, out | flag]): the seventh argument is either a table
// to fill or the bEnable1To3 flag, not both. On failure the results are (code, nil, 0); on success
// (0, x1, y1, x2, y2... as one flat table, count of numbers), e.g. three points give 6.
int getAOIPath(lua_State* L) {
    terrainNeedArgs(L, 6);
    CTickAnalyst tick(ANALYST_AOI_OBJ_GET_PATH);
    CLuaTimeoutGuard guard("TGUARD_POS_GETAOIPATH", 0, L, 1000);
    const uint32_t spaceId = lua_bind::read<unsigned int>(L, 1);
    const aoi_pos start(lua_bind::read<float>(L, 2), lua_bind::read<float>(L, 3));
    const aoi_pos end(lua_bind::read<float>(L, 4), lua_bind::read<float>(L, 5));
    const float dt = lua_bind::read<float>(L, 6);
    const bool hasOut = lua_gettop(L) >= 7 && lua_istable(L, 7);
    const bool bEnable1To3 = lua_gettop(L) >= 7 && !hasOut && lua_bind::read<bool>(L, 7);
    CSafeVec<aoi_pos> path;
    const int code = mgr().getPath(spaceId, start, end, dt, path, bEnable1To3);
    if (code != 0) {
        // Scripts ask for the paths clients request, reachable or not: limited.
        SL_LIMITED("path search failed", SL_ERRO,
                   " get AOIPath error , ret_code="
                       << code << "from (" << start.m_x << "," << start.m_y << ") to "
                       << "(" << end.m_x << "," << end.m_y << ")"
                       << ",sceneID=" << spaceId << ",dt=" << dt << ",bEnable1To3=" << bEnable1To3);
        lua_pushnumber(L, code);
        lua_pushnil(L);
        lua_pushnumber(L, 0);
        return 3;
    }
    lua_pushnumber(L, 0);
    if (hasOut) {
        // A given table is written from index 1 up; entries past twice the point count keep what
        // they held.
        lua_pushvalue(L, 7);
    } else {
        lua_createtable(L, static_cast<int>(path.size() * 2), 0);
    }
    int i = 0;
    for (const aoi_pos& p : path) {
        lua_pushnumber(L, p.m_x);
        lua_rawseti(L, -2, ++i);
        lua_pushnumber(L, p.m_y);
        lua_rawseti(L, -2, ++i);
    }
    lua_pushnumber(L, i);
    return 3;
}

// Returns only the manager's code; unlike removeScene, nothing is sent to keystone.
int delAOIScene(lua_State* L) {
    terrainNeedArgs(L, 1);
    CTickAnalyst tick(ANALYST_AOI_OBJ_DEL_SCENE);
    lua_pushnumber(L, mgr().delScene(lua_bind::read<unsigned int>(L, 1)));
    return 1;
}

// The outer guard covers the whole call including building the result list; the inner one covers
// only the manager's query and also gets the object's m_max_rang_id.
static int fovWithMask(lua_State* L, aoi_obj* obj, uint32_t mask) {
    CTickAnalyst tick(ANALYST_AOI_OBJ_GET_FOV);
    CLuaTimeoutGuard guard("TGUARD_POS_MAP_GETFOV", 0, L, g_GlobalVars.iGetFovTimeoutUS);
    s_fovList.clear();
    int code = 0;
    {
        CLuaTimeoutGuard inner("TGUARD_POS_AOI_MANAGER_GETFOV", 0, L, 1000, obj->m_max_rang_id);
        code = mgr().getFov(obj, mask, s_fovList);
    }
    lua_pushnumber(L, code);
    pushObjectList(L, s_fovList);
    return 2;
}

int getFov(lua_State* L) {
    terrainNeedArgs(L, 2);
    aoi_obj* obj = objectArg(L, 1);
    // Each type argument goes through PhaseAoiType and the results are OR-ed; when the first one
    // gives 0, later arguments are not read and the query runs with mask 0.
    uint32_t mask = PhaseAoiType(lua_bind::read<unsigned int>(L, 2));
    if (mask != 0) {
        for (int i = 3; i <= lua_gettop(L); ++i) mask |= PhaseAoiType(lua_bind::read<unsigned int>(L, i));
    }
    return fovWithMask(L, obj, mask);
}

// The mask is taken as given, without PhaseAoiType.
int getFovNew(lua_State* L) {
    terrainNeedArgs(L, 2);
    aoi_obj* obj = objectArg(L, 1);
    return fovWithMask(L, obj, lua_bind::read<unsigned int>(L, 2));
}

// getFovChangeObjects(obj, x, y): hands the new coordinates to updateFov and returns the code, the
// appear list and the disappear list, each nil when empty.
int getFovChangeObjects(lua_State* L) {
    terrainNeedArgs(L, 3);
    aoi_obj* obj = objectArg(L, 1);
    CTickAnalyst tick(ANALYST_AOI_OBJ_GET_FOV_CHANGE_OBJS);
    CLuaTimeoutGuard guard("TGUARD_POS_GETFOVCHANGEOBJECTS", 0, L,
                           g_GlobalVars.iCallGetFovChangeObjectsTimeoutUS);
    s_appear.clear();
    s_disappear.clear();
    const int code =
        mgr().updateFov(obj, lua_bind::read<float>(L, 2), lua_bind::read<float>(L, 3), s_appear, s_disappear);
    SL_DEBUG("aoi_id=" << obj->m_aoi_id_x << ", aoi_type=" << obj->m_aoi_type << ", ret=" << code
                       << ", appears size=" << s_appear.size() << ", disappears size=" << s_disappear.size());
    lua_pushnumber(L, code);
    pushObjectList(L, s_appear);
    pushObjectList(L, s_disappear);
    return 3;
}

int getCppCountInfo(lua_State* L) {
    char text[128];
    // snprintf keeps the text within 127 characters plus its terminator.
    snprintf(text, sizeof(text), "cppPlayerCount:%d, cppSceneCount:%d, cppObjCount:%d",
             Player::getPlayerCount(), static_cast<int>(aoi_scene::getSceneCount()),
             static_cast<int>(aoi_obj::getObjCount()));
    lua_pushstring(L, text);
    return 1;
}

// removeScene(spaceId, mapId, gcid): deletes the area-of-interest scene and, only when that
// succeeds, tells keystone with M2B_REMOVE_SPACE. The log splits gcid into its high 32 bits as aid
// and its low 32 bits as cid.
int removeScene(lua_State* L) {
    const uint32_t spaceId = lua_bind::read<unsigned int>(L, 1);
    const uint32_t mapId = lua_bind::read<unsigned int>(L, 2);
    const uint64_t gcid = lua_bind::read<unsigned long>(L, 3);
    SL_DEBUG("aid=" << (gcid >> 32) << ", cid=" << static_cast<uint32_t>(gcid) << ", scene_id=" << mapId
                    << ", space_id=" << spaceId);
    const int code = mgr().delScene(spaceId);
    if (code == 0) {
        // The 16 is the body size written below: 4 + 4 + 8 bytes.
        Packet* p = new Packet(0, M2B_REMOVE_SPACE, 16);
        p->writeUInt(spaceId);
        p->writeUInt(mapId);
        p->writeUInt64(gcid);
        KeystonePacketHandle::getInstance().getKeystoneSocketMgr()->send(p);
    } else {
        SL_ERRO("aoi_manager::delScene error, ret_code=" << code << ", space_id=" << spaceId);
    }
    lua_pushnumber(L, code);
    return 1;
}

// getShieldLevel(mapId, x, y [, load]): with load true the scene data is loaded when needed,
// otherwise only already loaded data is used; with no data nothing is returned.
int getShieldLevel(lua_State* L) {
    terrainNeedArgs(L, 3);
    const uint32_t mapId = lua_bind::read<unsigned int>(L, 1);
    const bool load = lua_gettop(L) >= 4 && lua_bind::read<bool>(L, 4);
    aoi_scene_data* data = load ? mgr().load_scene_data(mapId) : mgr().get_scene_data(mapId);
    if (data == nullptr) return 0;
    lua_pushnumber(L, data->get_shield_level(cellCoord(lua_tonumber(L, 2)), cellCoord(lua_tonumber(L, 3))));
    return 1;
}

// Does nothing for a map whose data is not loaded.
int printSceneData(lua_State* L) {
    terrainNeedArgs(L, 1);
    aoi_scene_data* data = mgr().get_scene_data(lua_bind::read<unsigned int>(L, 1));
    if (data != nullptr) data->printSceneData();
    return 0;
}

// get_path_print(sx, sy, ex, ey, mapId [, dt [, flag]]): the map id is argument 5. Nothing is
// returned to the script; when either point has no cell, no search runs.
int get_path_print(lua_State* L) {
    terrainNeedArgs(L, 5);
    aoi_scene_data* data = mgr().get_scene_data(lua_bind::read<unsigned int>(L, 5));
    if (data == nullptr) return 0;
    const aoi_pos from(lua_bind::read<float>(L, 1), lua_bind::read<float>(L, 2));
    const aoi_pos to(lua_bind::read<float>(L, 3), lua_bind::read<float>(L, 4));
    const float dt = lua_gettop(L) >= 6 ? lua_bind::read<float>(L, 6) : 0;
    const bool bEnable1To3 = lua_gettop(L) >= 7 && lua_bind::read<bool>(L, 7);
    aoi_cell_pos start, end;
    if (!from.to_cell(start) || !to.to_cell(end)) return 0;
    CSafeVec<aoi_cell_pos> cells;
    data->get_path_bx(start, end, dt, cells, true, bEnable1To3);
    return 0;
}

}  // namespace terrain_aoi_external

// Same registration as regPlayerClass, for C_AoiObj and its three methods.
void regAoiObjClass(lua_State* L) {
    lua_bind::class_add<aoi_obj>(L, kAoiClass);
    static const luaL_Reg methods[] = {
        {"setAOIData", objSetAOIData},
        {"setGameData", objSetGameData},
        {"bind", objBind},
    };
    lua_getglobal(L, kAoiClass);
    for (const luaL_Reg& m : methods) {
        lua_pushstring(L, m.name);
        lua_pushcclosure(L, m.func, 0, m.name, kAoiClass);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

bool terrainAoiInit(const std::string& pattern) {
    return mgr().init(pattern);
}

void terrainAoiExit() {
    // Objects the scripts never released leave their scenes and give back their tables before the state
    // closes.
    for (aoi_obj* obj : s_liveObjects) delete obj;
    s_liveObjects.clear();
    // Shut down only after the objects are gone, because deleting an object takes it out of its
    // scene.
    mgr().OnAppExit();
}

// Number of objects made by createAOIObj and not yet released.
size_t terrainAoiLiveObjects() {
    return s_liveObjects.size();
}

bool terrainAoiHasScene(uint32_t spaceId) {
    return mgr().get_scene(spaceId) != nullptr;
}

std::vector<uint32_t> terrainAoiSceneIds() {
    std::vector<uint32_t> ids;
    // In the iteration order of m_mapId2Scene, each key narrowed to 32 bits.
    for (const auto& entry : mgr().m_mapId2Scene) ids.push_back(static_cast<uint32_t>(entry.first));
    return ids;
}
