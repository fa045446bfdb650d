// DatabasePacketHandle: dispatches what vault sends the scene server: the registration answer (the first
// accepted one starts the script world, and what keystone sent before is handled then) and script traffic for
// the scene scripts. Main thread only.
#pragma once

#include <cstdint>

#include "util/PacketHandle.h"

class DatabaseSocket;
class DatabaseSocketMgr;

// The script world has been started (c_initWorld answered 12345); main thread.
extern bool g_call_init_worlded;

class DatabasePacketHandle : public PacketHandle {
public:
    static DatabasePacketHandle& getInstance();

    int handlePacket(Socket* s, Packet* packet) override;
    // Probes are not answered on this link.
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
    DatabaseSocketMgr* getDatabaseSocketMgr();
    // Whether the scripts run for a message that came over the vault link (external.vaultLink tells them): a
    // save's answer ends a logout, and only vault may give one.
    bool handlingVaultMessage() const { return m_handlingVaultMessage; }

private:
    DatabasePacketHandle() {}
    int handleRegisterPacket(DatabaseSocket* s, Packet* packet);
    // A script message from vault that answers a kept state: it leaves the kept states file (M2B_COPY_SAVED).
    void takeKeptAnswer(uint64_t uid, uint32_t packetId);
    bool m_handlingVaultMessage = false;
};
