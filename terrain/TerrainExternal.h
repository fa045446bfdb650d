// The scene server's script library `external` and its script classes. Every function runs on the main
// thread inside a script call. Lists of objects never hold nil: an object without a bound table appears as
// false at its position (see each entry below).
#pragma once

#include "lua.h"

// Registers the global table `external`: the scene server's 30 entries, then the common ones.
int luaopen_terrain_external(lua_State* L);
// C_Player over Player; a player that is gone raises "C_Player is gone".
void regPlayerClass(lua_State* L);
// C_AoiObj over aoi_obj; an object that was released raises "C_AoiObj is gone".
void regAoiObjClass(lua_State* L);

// Reads the argument count check "expected <n> argument" for any n.
void terrainNeedArgs(lua_State* L, int n);

// The area-of-interest entries (TerrainExternalAoi.cpp). "Object list" below: an array 1..n of the bound
// tables of the objects, with false (never nil, so # and ipairs see every entry) where an object has no bound
// table; nil instead of an empty list.
namespace terrain_aoi_external {
// addAOIObj(obj): code, object list of what is now in obj's view.
int addAOIObj(lua_State* L);
// addAOIObjList(objs): one table, object id -> object list of what came into that object's view.
int addAOIObjList(lua_State* L);
// delAOIObj(obj): code, object list of the objects that had obj in view.
int delAOIObj(lua_State* L);
int createAOIObj(lua_State* L);
// releaseAOIObj(obj): later uses of obj raise "C_AoiObj is gone"; a second release does nothing.
int releaseAOIObj(lua_State* L);
// getAOIPath: code, the flat list x1, y1, x2, y2, ... of numbers (no placeholders), its length.
int getAOIPath(lua_State* L);
int delAOIScene(lua_State* L);
// getFov(obj, type, ...) and getFovNew(obj, mask): code, object list of the visible objects.
int getFov(lua_State* L);
int getFovNew(lua_State* L);
// getFovChangeObjects(obj, x, y): code, object list that came into view, object list that left view.
int getFovChangeObjects(lua_State* L);
int getCppCountInfo(lua_State* L);
int removeScene(lua_State* L);
int getShieldLevel(lua_State* L);
int printSceneData(lua_State* L);
int get_path_print(lua_State* L);
}  // namespace terrain_aoi_external
