// The scene server's link to the database server vault: the connection (registers at every connect with the
// registration id vault granted, so a replaced link resumes the same registration), its reconnect timer and
// the manager with the current connection and the link's output (LinkOutput: kept across reconnects, sent
// after the register reply). Main thread only, except the I/O threads framing input into the manager.
#pragma once

#include <cstdint>
#include <string>

#include "LinkOutput.h"
#include "net/PeerProof.h"
#include "net/PeerRetry.h"
#include "net/Socket.h"
#include "util/Clock.h"
#include "util/ThreadSocketMgr.h"

class DatabaseSocketMgr;
class TerrainCrossData;

class DatabaseSocket : public ThreadSocket {
public:
    DatabaseSocket(DatabaseSocketMgr* mgr, uint32_t id);
    ~DatabaseSocket() override;
    void Release() override;
    // Sends M2D_REGISTER with the terrain id and the registration id.
    void onConnect() override;
    void onDisconnect() override;

    void setId(uint32_t id) { m_id = id; }
    uint32_t getId() const { return m_id; }
    void setLoginIn(bool v) { m_isLoginIn = v; }
    bool isLoginIn() const { return m_isLoginIn; }
    DatabaseSocketMgr* getDatabaseSocketMgr() const;
    void sendRegister();
    static void resendRegister(Socket* socket);
    // Main thread: the listener's challenge; the registration goes when it was waiting for it.
    void onChallenge(Packet* challenge);
    peerproof::Exchange& proof() { return m_proof; }

    class ReconnectClock : public Clock {
    public:
        ReconnectClock(DatabaseSocketMgr* mgr, const std::string& host, uint16_t port, uint32_t id,
                       unsigned spanMs, int count);
        void run() override;

    private:
        DatabaseSocketMgr* m_mgr;
        std::string m_host;
        uint16_t m_port;
        uint32_t m_id;
    };

private:
    peerproof::Exchange m_proof;
    bool m_isLoginIn = false;
    uint32_t m_id;
};

class DatabaseSocketMgr : public ThreadSocketMgr {
public:
    DatabaseSocketMgr(CrossData* crossData, PacketHandle* handle);
    ~DatabaseSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "M2DSocketMgr"; }

    DatabaseSocket* createThreadSocket(uint32_t id = 0);
    void setDatabaseSocket(DatabaseSocket* s);
    DatabaseSocket* getDatabaseSocket() const { return m_databaseSocket; }
    TerrainCrossData* getTerrainCrossData();
    LinkOutput& getOutput() { return m_output; }
    // The registrations of the link: refused ones wait longer each time (reset on success).
    peerretry::Refusals& refusals() { return m_refusals; }
    // Every message to vault goes here; each is noted as its character's latest (KeptStates).
    void send(Packet* packet);
    // How many vault connections were lost so far: an answer due on a lost connection never comes.
    uint64_t linkLosses() const { return m_linkLosses; }
    void noteLinkLost() { ++m_linkLosses; }

private:
    DatabaseSocket* m_databaseSocket = nullptr;  // borrowed: the frame holds the connection's references
    LinkOutput m_output;
    peerretry::Refusals m_refusals{"vault", "Vault.AllowPeers"};
    uint64_t m_linkLosses = 0;
};
