// Proxy: the application of the gateway. It holds its client port from the start, connects its own keystone,
// opens the client listener on that port when that keystone first accepts the registration, serves the
// requests signals leave, sends the cross-server keep-alive, and runs the shutdown: notice to every logged-in
// client, the logout span to its keystone, closing of every client connection and the listener, then exit
// once no client is bound (or the drain cap has passed). Everything runs on the main thread except
// handleSignal (signal context, flags only) and the listener hooks (the listener's I/O thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "ClientPortHold.h"
#include "util/App.h"
#include "util/Clock.h"

class ClientSocketMgr;
class ClientListenSocket;
class KeystoneClientSocketMgr;

class Proxy : public App {
public:
    Proxy() = default;
    ~Proxy() override;

    void handleSignal(int sig) override;
    void initialize() override;
    bool afterHandlePackets() override;
    void checkSocketAvailability() override;
    void prepareExit() override;
    // Client connections still bound: the drain waits for them.
    bool holdsExitWork() override;
    void processPeriod5Minutes(uint64_t nowUS) override { App::processPeriod5Minutes(nowUS); }
    virtual const char* GetClassName() { return "Proxy"; }
    virtual const char* GetParentClassName() { return "App"; }
    virtual bool IsBaseClass() { return false; }

    void setManagers(ClientSocketMgr* clients, KeystoneClientSocketMgr* links) {
        m_clientMgr = clients;
        m_linkMgr = links;
    }
    void connectKeystoneSelf();
    void listenClientSocket();
    void closeClientListenSocket();
    void printGameServer();
    std::string getHarborExternalIp() const { return m_strHarborExternalIp; }
    uint32_t getHarborExternalPort() const { return m_uHarborExternalPort; }
    // The port the listener is bound to (0 while none).
    unsigned short getClientListenPort() const { return m_listenPort; }

    class NoticeStopClientClock : public Clock {
    public:
        NoticeStopClientClock(Proxy* proxy, uint32_t delayMs);
        void run() override;

    private:
        Proxy* m_proxy;
        uint32_t m_delaySecond;  // milliseconds, despite the name
    };
    class StopClientClock : public Clock {
    public:
        StopClientClock(Proxy* proxy, unsigned periodMs);
        void run() override;
        virtual const char* GetClassName() { return "StopClientClock"; }
        virtual const char* GetParentClassName() { return "Clock"; }
        virtual bool IsBaseClass() { return false; }

    private:
        Proxy* m_proxy;
    };

private:
    void startShutdown();
    void sendServerAlive();
    // Once a second while the own keystone's link has been gone a few seconds: its clients are told.
    void tellClientsOfKeystoneAway();
    // Holds Harbor.Port from the start (ClientPortHold); one that cannot be bound ends the start with exit 2.
    void holdClientPort();

    ClientPortHold m_clientPortHold;                     // until the listener takes the port
    ClientListenSocket* m_clientListenSocket = nullptr;  // one reference held
    unsigned short m_listenPort = 0;
    std::atomic<int> m_need_exit_by_sig{0};
    std::atomic<bool> m_print_sockets{false};
    std::atomic<bool> m_print_socketsRank{false};
    std::atomic<bool> m_print_gameservers{false};
    std::atomic<bool> m_willReloadPkServers{false};
    std::atomic<bool> m_willDumpLuaStack{false};
    time_t m_last = 0;
    uint64_t m_keystoneAwayPassMs = 0;  // the last pass of tellClientsOfKeystoneAway
    std::string m_strHarborExternalIp;
    uint32_t m_uHarborExternalPort = 0;
    bool m_noticeStarted = false;
    uint64_t m_preExitSinceMs = 0;
    ClientSocketMgr* m_clientMgr = nullptr;
    KeystoneClientSocketMgr* m_linkMgr = nullptr;
};
