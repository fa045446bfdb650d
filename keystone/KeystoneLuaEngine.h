// KeystoneLuaEngine: the central game server's script engine: the library `external` (KeystoneExternal.cpp),
// the script class C_Player over Player, and one native operation per entry point through which the packet
// handles hand events to the scripts. Main thread only. Entry-point handles are -1 until found.
// A player has one C_Player object, detached when the Player is deleted: a script that kept it then gets the
// script error "C_Player is gone" from its methods instead of reaching freed memory.
// LuaClock<KeystoneCrossData>: the script timer of addEvent; it holds one packet reference and hands the
// packet, read from the start of its body, to c_timerIndex each time it fires.
#pragma once

#include <cstdint>
#include <string>

#include "lua/LuaEngine.h"
#include "util/Clock.h"

class Packet;
class Player;
class KeystoneCrossData;

class KeystoneLuaEngine : public LuaEngine {
public:
    explicit KeystoneLuaEngine(const std::string& scriptDir);

    void regClasses() override;
    ~KeystoneLuaEngine() override;
    int reg_luaInteface() override;

    int call_mainIndex(Player* player, uint64_t pid, Packet* packet, int isInternal);
    int call_initPlayer(Player* player, bool isLogin);
    uint32_t call_getInstanceSpaceId(Player* player, Packet* packet);
    void call_afterEnterMap(Player* player, uint32_t spaceId, uint32_t sceneId, uint32_t lineId, bool isLogin,
                            uint32_t packetId);
    void call_afterLeaveMap(Player* player, uint32_t packetId);
    void call_reconnect(Player* player, uint32_t packetId, const char* ip);
    void call_disconnectIndex(Player* player, uint32_t packetId, uint64_t gpid, bool softLeave);
    void call_logout(Player* player, uint32_t packetId, bool softLeave);
    void call_anti_callback(Packet* packet);
    int call_pk2game_connect_ok_Index(int aid, int group);

    // Pushes the player's bound table (a new empty table when none is bound).
    void pushPlayerTable(Player* player);

    // Pushes the player's C_Player object (nil for null): made at the first push and kept in the registry, so
    // every push gives the same object.
    static void pushPlayerObject(lua_State* L, Player* player);
    // Detaches the player's C_Player object and releases it; nothing when none was pushed. Requires: the
    // state that pushed it. Player's destructor calls it.
    static void releasePlayerObject(lua_State* L, Player* player);

private:
    void regPlayer();
    // Pushes the arguments and calls the entry point of `handle` (callEntry); answers its result as a
    // number (0 when it failed or answered no number).
    template <class... A>
    double callWith(int handle, const char* name, A... args);

    int call_initPlayer_handle = -1;
    int call_getInstanceSpaceId_handle = -1;
    int call_afterEnterMap_handle = -1;
    int call_afterLeaveMap_handle = -1;
    int call_reconnect_handle = -1;
    int call_disconnect_handle = -1;
    int call_logout_handle = -1;
    int call_anti_handle = -1;
    int call_pk2game_connect_ok_handle = -1;
};

template <class T>
class LuaClock;

template <>
class LuaClock<KeystoneCrossData> : public Clock {
public:
    // Takes over the caller's packet reference.
    LuaClock(Packet* packet, uint32_t timeSpanMs, int repeatCount, bool immediately);
    ~LuaClock() override;
    void run() override;
    Packet* getPacket() const { return m_packet; }

private:
    Packet* m_packet;
};

// The script library: registers `external` (own entries, then the common ones). Answers 0.
int luaopen_external(lua_State* L);
