// The scene server's one link to its central game server keystone: the connection (registers at every
// connect; a lost one is replaced at once or from the reconnect timer), the timer, and the manager that
// holds the current connection and the link's output (LinkOutput: kept across reconnects, sent after the
// register reply). Main thread only, except the I/O threads framing input into the manager.
#pragma once

#include <cstdint>
#include <string>

#include "LinkOutput.h"
#include "net/PeerProof.h"
#include "net/PeerRetry.h"
#include "net/Socket.h"
#include "util/Clock.h"
#include "util/ThreadSocketMgr.h"

class KeystoneSocketMgr;
class TerrainCrossData;

class KeystoneSocket : public ThreadSocket {
public:
    explicit KeystoneSocket(KeystoneSocketMgr* mgr);
    ~KeystoneSocket() override;
    void Release() override;
    // Sends M2B_REGISTER with the served maps.
    void onConnect() override;
    // Replaces the lost connection (at once, else from the reconnect timer) unless the process is exiting.
    void onDisconnect() override;

    void setLoginIn(bool v) { m_isLoginIn = v; }
    bool isLoginIn() const { return m_isLoginIn; }
    void cancelFirstRegister() { m_isFirstRegister = false; }
    bool isFirstRegister() const { return m_isFirstRegister; }
    KeystoneSocketMgr* getKeystoneSocketMgr() const;
    // Builds and queues M2B_REGISTER on this connection.
    void sendRegister();
    static void resendRegister(Socket* socket);
    // Main thread: the listener's challenge; the registration goes when it was waiting for it.
    void onChallenge(Packet* challenge);
    peerproof::Exchange& proof() { return m_proof; }

    class ReconnectClock : public Clock {
    public:
        ReconnectClock(KeystoneSocketMgr* mgr, const std::string& host, uint16_t port, unsigned spanMs,
                       int count);
        void run() override;

    private:
        KeystoneSocketMgr* m_mgr;
        std::string m_host;
        uint16_t m_port;
    };

private:
    peerproof::Exchange m_proof;
    bool m_isLoginIn = false;
    bool m_isFirstRegister = true;
};

class KeystoneSocketMgr : public ThreadSocketMgr {
public:
    KeystoneSocketMgr(CrossData* crossData, PacketHandle* handle);
    ~KeystoneSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "M2BSocketMgr"; }

    KeystoneSocket* createThreadSocket();
    void setKeystoneSocket(KeystoneSocket* s);
    KeystoneSocket* getKeystoneSocket() const { return m_keystoneSocket; }
    TerrainCrossData* getTerrainCrossData();
    LinkOutput& getOutput() { return m_output; }
    // The registrations of the link: refused ones wait longer each time (reset on success).
    peerretry::Refusals& refusals() { return m_refusals; }
    // Takes over the packet: to the current accepted connection, or kept until the next one; released unsent
    // while output is dropped.
    void send(Packet* packet);
    // What is sent from now on is meant for a keystone that is gone (drop) or again for the one linked now.
    void dropOutput(bool drop) { m_dropOutput = drop; }
    // keystone accepted a registration of this process: later ones are no first registration.
    void noteAccepted() { m_acceptedOnce = true; }
    // A new connection's registration: first until one was accepted (a refused or lost one does not count).
    void prepare(KeystoneSocket* s) const {
        if (m_acceptedOnce) s->cancelFirstRegister();
    }

private:
    KeystoneSocket* m_keystoneSocket = nullptr;  // borrowed: the frame holds the connection's references
    LinkOutput m_output;
    peerretry::Refusals m_refusals{"keystone", "Keystone.MapAllowIPs"};
    bool m_acceptedOnce = false;
    bool m_dropOutput = false;
};
