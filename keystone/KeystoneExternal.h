// Shared pieces of keystone's script library `external` (KeystoneExternal.cpp: the table and the sends;
// KeystoneExternalPlayers.cpp: logins, look-ups, lists, spaces, timers, kicks). Main thread only.
#pragma once

#include <cstdint>

#include "lua.h"

class Packet;

namespace keystone_external {

// Argument readers: numbers truncated to the width (non-numbers and out-of-range values read as 0).
uint32_t argU32(lua_State* L, int i);
int32_t argI32(lua_State* L, int i);
uint64_t argU64(lua_State* L, int i);
// A boolean, or a number that is not 0.
bool argBool(lua_State* L, int i);
// The packet object at i; nil raises "packet can not NULL".
Packet* argPacket(lua_State* L, int i);

int checkLogin(lua_State* L);
int createPlayer(lua_State* L);
int relogin(lua_State* L);
int getCharacterByNick(lua_State* L);
int getCharacterByGcid(lua_State* L);
int getCharacterByGpid(lua_State* L);
int getGpidsBySceneId(lua_State* L);
int getGpidsBySpaceId(lua_State* L);
int getGcidsBySceneId(lua_State* L);
int getGcidsBySpaceId(lua_State* L);
int getOnlinePlayerNum(lua_State* L);
int getOnlinePlayerMax(lua_State* L);
int forceKickPlayer(lua_State* L);
int logoutImmediately(lua_State* L);
int PlayerRoleLeave(lua_State* L);
int createSpace(lua_State* L);
int setKeepInstanceSpace(lua_State* L);
int isSupportScene(lua_State* L);
int getSpaceIdsBySceneId(lua_State* L);
int getSpaceInfo(lua_State* L);
int isSpaceIdle(lua_State* L);
int printPlayerCounterDetail(lua_State* L);
int addEvent(lua_State* L);
int delEvent(lua_State* L);

}  // namespace keystone_external

// Times a space was given the keep flag.
extern uint32_t g_uKeepStanceMapCount;
