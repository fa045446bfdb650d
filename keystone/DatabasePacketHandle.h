// DatabasePacketHandle: dispatch of what vault sends on the link (registration answer, script messages,
// reload answers for administration tools, the latency probe on its way back) and the push toward vault.
// Main thread only. The first accepted registration of the process starts the script world.
#pragma once

#include "util/PacketHandle.h"

class DatabaseSocketMgr;
class DatabaseSocket;

class DatabasePacketHandle : public PacketHandle {
public:
    static DatabasePacketHandle* getInstance();

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    int handleRegisterPacket(Socket* s, Packet* packet);
    DatabaseSocketMgr* getDatabaseSocketMgr();
    // Queues the packet (taking over the reference) on the current link; false, and the packet untouched,
    // when there is none.
    bool pushToVault(Packet* packet);
    // Whether the scripts run for a message that came over the vault link (external.vaultLink tells them): an
    // answer of vault makes players, and only vault may give one.
    bool handlingVaultMessage() const { return m_handlingVaultMessage; }

private:
    DatabasePacketHandle() = default;
    bool m_call_init_worlded = false;
    bool m_handlingVaultMessage = false;
};

#define sDatabasePacketHandle DatabasePacketHandle::getInstance()
