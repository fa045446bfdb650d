// CommanderSocketHandle: the administration interface. Tools register with the access token
// (Keystone.CommanderToken, compared in constant time, never logged), then ask for the scene-server list,
// an online report, reloads of any tier (relayed with the tool's index as packet id), kicks, or inject
// messages as if the own gateway had sent them. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CommanderGuard.h"
#include "util/PacketHandle.h"

class CommanderSocket;
class CommanderSocketMgr;

class CommanderSocketHandle : public PacketHandle {
public:
    static CommanderSocketHandle* getInstance();

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    using PacketHandle::pushOutputPacket;
    int forwardToCommander(Packet* packet);
    // Takes one more reference and pushes the packet to the tool of that index (null target when none).
    void pushToCommander(uint32_t index, Packet* packet);
    // Closes unregistered connections older than the login time-out (called once per second or so).
    void closeStaleConnections();
    // Checks the registrations that waited for their address's slot (every tick; cheap when none waits).
    void servePendingLogins();
    // Forgets the wrong tokens of every address, so the next registration is checked at once (an in-process
    // harness starts each run afresh).
    void forgetWrongTokens() { m_guard = CommanderGuard(); }
    CommanderSocketMgr* getCommanderSocketMgr();

    static bool tokenEquals(const std::string& a, const std::string& b);

private:
    CommanderSocketHandle() = default;
    void handleUnloginPacket(CommanderSocket* s, Packet* packet);
    void handleRegister(CommanderSocket* s, Packet* packet);
    void checkToken(CommanderSocket* s, const std::string& token, bool readable, const std::string& ip,
                    uint64_t now);
    void handleLoginPacket(CommanderSocket* s, Packet* packet);
    void handleGmCommand(CommanderSocket* s, Packet* packet);
    void handleGetTerrainList(CommanderSocket* s, Packet* packet);
    void handleReloadScripts(CommanderSocket* s, Packet* packet);
    void handleReloadCfg(CommanderSocket* s, Packet* packet);
    void handleGetOnlineInfo(CommanderSocket* s, Packet* packet);
    void handleKick(CommanderSocket* s, Packet* packet);
    // Relays the reload requests of the set flags (scene servers, vault, gateway).
    void relayReload(uint32_t index, bool map, bool db, bool gateway, uint16_t mapOp, uint16_t dbOp,
                     uint16_t gatewayOp);
    void answerByte(CommanderSocket* s, Packet* request, uint8_t value);
    void answerByte(CommanderSocket* s, uint32_t packetId, uint16_t opcode, uint8_t value);

    // Wrong tokens per peer address, and the registrations waiting for their address's next check (each
    // holds a reference on its connection and the token text it sent), in arrival order.
    struct PendingLogin {
        CommanderSocket* socket;
        std::string token;
        bool readable;
        std::string ip;
    };
    CommanderGuard m_guard;
    std::vector<PendingLogin> m_pendingLogins;
};

#define sCommanderSocketHandle CommanderSocketHandle::getInstance()
