// The area-of-interest entries of the scene server's script library and the C_AoiObj class.
#include "TerrainAoi.h"
#include "TerrainExternal.h"
#include "lauxlib.h"

#if __has_include("aoi/aoi_manager.h")
#include "TerrainExternalAoi.inc"
#else
// TODO: remove once the area-of-interest library is merged: until then the entries refuse every call.
namespace {
int notBuilt(lua_State* L) {
    return luaL_error(L, "area of interest not built");
}
}  // namespace

namespace terrain_aoi_external {
int addAOIObj(lua_State* L) {
    return notBuilt(L);
}
int addAOIObjList(lua_State* L) {
    return notBuilt(L);
}
int delAOIObj(lua_State* L) {
    return notBuilt(L);
}
int createAOIObj(lua_State* L) {
    return notBuilt(L);
}
int releaseAOIObj(lua_State* L) {
    return notBuilt(L);
}
int getAOIPath(lua_State* L) {
    return notBuilt(L);
}
int delAOIScene(lua_State* L) {
    return notBuilt(L);
}
int getFov(lua_State* L) {
    return notBuilt(L);
}
int getFovNew(lua_State* L) {
    return notBuilt(L);
}
int getFovChangeObjects(lua_State* L) {
    return notBuilt(L);
}
int getCppCountInfo(lua_State* L) {
    return notBuilt(L);
}
int removeScene(lua_State* L) {
    return notBuilt(L);
}
int getShieldLevel(lua_State* L) {
    return notBuilt(L);
}
int printSceneData(lua_State* L) {
    return notBuilt(L);
}
int get_path_print(lua_State* L) {
    return notBuilt(L);
}
}  // namespace terrain_aoi_external

void regAoiObjClass(lua_State*) {}
bool terrainAoiInit(const std::string& pattern) {
    return !pattern.empty();
}
void terrainAoiExit() {}
bool terrainAoiHasScene(uint32_t) {
    return false;
}
#endif
