// ClientSocketPacketHandle: the main thread's dispatcher of the peer links: registration and resume, reload
// control, the latency probe and the hand-over of script traffic to the Lua workers. Main thread only.
#pragma once

#include <cstdint>

#include "util/PacketHandle.h"

class Vault;
class ClientSocket;
class ClientSocketMgr;

// Register reply results.
const uint8_t REGISTER_OK = 0;
const uint8_t REGISTER_REFUSED = 2;

class ClientSocketPacketHandle : public PacketHandle {
public:
    static ClientSocketPacketHandle& getInstance();

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;

    void setVault(Vault* v) {
        if (server == nullptr) server = v;
    }
    Vault* getVault() { return server; }
    ClientSocketMgr* getClientSocketMgr();

    int handleLoginPacket(ClientSocket* sock, Packet* packet);
    int handleUnLoginPacket(ClientSocket* sock, Packet* packet);
    int handleRegisterPacket(ClientSocket* sock, Packet* packet);

private:
    ClientSocketPacketHandle() = default;
    // A random non-zero sid no link holds: a resume id is a peer's claim on its lost link's output, so it
    // must not be guessable from vault's start time.
    uint32_t takeSid();

    Vault* server = nullptr;
};
