// TerrainPacketHandle: scene-server registration with map capacities, routing of scene-server messages
// (to the own gateway, cross-server gateways, tools, the player's scene server, the scripts) and the
// player-session handlers (moves, entry, character login, reconnect, two-step logout, space removal; in
// TerrainPlayerHandle.cpp). Main thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "util/PacketHandle.h"

class BodyReader;

class Player;
class TerrainSocket;
class TerrainSocketMgr;

class TerrainPacketHandle : public PacketHandle {
public:
    static TerrainPacketHandle* getInstance();
    ~TerrainPacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    TerrainSocketMgr* getTerrainSocketMgr();
    // keystone gave up a player whose copy the scene server may still hold: the scene server is told at once
    // (B2M_LOGOUT marked "given up") or, while its link is down, right after it registers again (a freshly
    // started one holds nothing and is told nothing).
    void tellGivenUp(uint16_t terrainId, uint64_t gcid);

private:
    TerrainPacketHandle() = default;
    int handleRegisterPacket(TerrainSocket* s, Packet* packet);
    // Reads the capacity entries of a registration into the id's table (replacing it); false when the
    // announced count does not fit the body.
    bool readChooseInfos(uint16_t id, uint32_t count, BodyReader& in);
    void fixPlayerStatus(uint16_t id, uint32_t packetId);
    void forwardCrossServer(TerrainSocket* s, Packet* packet);
    void forwardToMapServer(Packet* packet, Player* player);

    // Player sessions (TerrainPlayerHandle.cpp).
    void handleRequestSpace(TerrainSocket* s, Packet* packet, Player* player);
    void handleAfterLeaveMap(TerrainSocket* s, Packet* packet, Player* player);
    void handleAfterEnterMap(TerrainSocket* s, Packet* packet, Player* player);
    void handleCharacterLoginRsp(TerrainSocket* s, Packet* packet, Player* player);
    void handleReconnectRsp(TerrainSocket* s, Packet* packet, Player* player);
    void handleTryLogoutPacket(TerrainSocket* s, Packet* packet, Player* player);
    void handleLogoutPacket(TerrainSocket* s, Packet* packet, Player* player);
    void handleRemoveSpace(TerrainSocket* s, Packet* packet);
    // The scene server runs the player's current or target space (logged when not).
    bool drivesPlayer(TerrainSocket* s, Player* player, uint16_t opcode);
    // B2M_LOGOUT: Bool soft leave, then, only for a player keystone no longer holds, Bool true ("given up":
    // the scene server logs its copy out through the scripts and answers nothing; a scene server that does
    // not read the field answers M2B_LOGOUT_RSP, which finds no player here).
    void sendLogout(TerrainSocket* s, uint64_t gcid, uint32_t packetId, bool softLeave, bool givenUp);
    void sendGivenUp(uint16_t terrainId, TerrainSocket* s);
    void sendToGateway(uint16_t opcode, uint64_t gpid, uint32_t packetId);
    // Counts the player out of its target space and clears the target.
    void leaveTarget(Player* player);

    Packet* m_pInitData = nullptr;
    // Character keys given up while their scene server's link was down, by scene-server id.
    std::unordered_map<uint16_t, std::unordered_set<uint64_t>> m_givenUp;
};

#define sTerrainPacketHandle TerrainPacketHandle::getInstance()
