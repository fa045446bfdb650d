// TerrainLuaEngine: the scene server's script engine: the common engine plus the script library `external`,
// the script classes C_Player and C_AoiObj, eight scene entry points and the shared current-packet object
// through which every packet reaches the scene scripts. Main thread only.
// Entry points answer 0 (false) when the call failed or the function is missing. The current packet is set
// only for the duration of the call that carries it and is reset to "no packet" afterwards.
#pragma once

#include <cstdint>

#include "SaveCallResult.h"
#include "lua/LuaEngine.h"

class Packet;
class Player;

class TerrainLuaEngine : public LuaEngine {
public:
    explicit TerrainLuaEngine(const std::string& scriptDir);

    void regClasses() override;
    ~TerrainLuaEngine() override;
    // Validates every entry point and get_upvalue_packet before switching any handle: a tree that lacks one
    // keeps the handles (and the current-packet object) of the last good load and answers -1.
    int reg_luaInteface() override;

    // True when the last load or reload registered every entry point.
    bool isInterfaceComplete() const { return m_interfaceComplete; }

    int call_mainIndex(Player* player, uint64_t pid, Packet* packet, int isInternal);
    int call_initPlayer(Player* player, bool isLogin, Packet* initData, uint32_t packetId);
    // `back`: the move goes back to the space it left (the script's seventh argument).
    int call_enterMap(Player* player, uint32_t spaceId, uint32_t mapId, uint32_t lineId, bool isLogin,
                      uint32_t packetId, bool back = false);
    int call_leaveMap(Player* player, Packet* handOver, uint32_t packetId);
    int call_removeSpace(uint32_t spaceId);
    void call_reconnect(Player* player, uint32_t packetId, const char* ip);
    bool call_trylogout(Player* player, uint32_t packetId);
    // c_logout(t, packet id, soft leave, plays on): plays on, the copy is dropped unsaved (see Player::drop).
    void call_logout(Player* player, uint32_t packetId, bool softLeave, bool playsOn = false);
    // What the scripts' save call did.
    SaveCallResult call_save_table(Player* player);

    // Pushes the player's C_Player object (one per player, kept in the registry), or nil for null.
    void pushPlayerObject(Player* player);
    // Detaches the player's C_Player object (its methods then raise "C_Player is gone") and releases it.
    void releasePlayerObject(Player* player);

private:
    // Points the current-packet object at a packet for one call and binds the packet to the state.
    class CurrentPacket;

    int call_initPlayer_handle = -1;
    int call_enterMap_handle = -1;
    int call_leaveMap_handle = -1;
    int call_removeSpace_handle = -1;
    int call_reconnect_handle = -1;
    int call_try_logout_handle = -1;
    int call_logout_handle = -1;
    int call_save_table_handle = -1;
    // The record of the scripts' current-packet object (its native pointer is what the scripts read), kept
    // alive by a registry reference.
    void* m_upvalue_packet = nullptr;
    int m_upvaluePacketRef = -1;
    bool m_interfaceComplete = false;
};
