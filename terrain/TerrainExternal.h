// The scene server's script library `external` and its script classes. Every function runs on the main
// thread inside a script call. Lists of objects never hold nil: an object without a bound table appears as
// false at its position.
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

// The area-of-interest entries (TerrainExternalAoi.cpp).
namespace terrain_aoi_external {
int addAOIObj(lua_State* L);
int addAOIObjList(lua_State* L);
int delAOIObj(lua_State* L);
int createAOIObj(lua_State* L);
int releaseAOIObj(lua_State* L);
int getAOIPath(lua_State* L);
int delAOIScene(lua_State* L);
int getFov(lua_State* L);
int getFovNew(lua_State* L);
int getFovChangeObjects(lua_State* L);
int getCppCountInfo(lua_State* L);
int removeScene(lua_State* L);
int getShieldLevel(lua_State* L);
int printSceneData(lua_State* L);
int get_path_print(lua_State* L);
}  // namespace terrain_aoi_external
