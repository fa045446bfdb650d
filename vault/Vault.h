// Vault: the database server's application. The main thread accepts and registers peer links and routes their
// packets to the Lua workers (one per character id); the Lua workers run the database scripts, the region
// workers the account-service requests. Exit order: intake stops, both pools run until nothing is queued or in
// flight, the region workers stop (later requests get an immediate error result), then the Lua workers end
// their worlds, then the frame closes the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "thread/Mutex.h"
#include "thread/Thread.h"
#include "util/App.h"

class ClientSocket;
class ClientSocketMgr;
class ServerListenSocket;
class VaultCrossData;
class Packet;
class Socket;

// Most seconds the exit waits for queued and running work before it stops the workers anyway.
const int EXIT_WORK_DRAIN_MAX_SECONDS = 120;

class Vault : public App {
public:
    Vault();
    ~Vault() override;

    void handleSignal(int sig) override;
    void initialize() override;
    bool afterHandlePackets() override;
    void prepareExit() override;
    // Requests queued or running, or peers still linked that may send more: the drain waits for them.
    bool holdsExitWork() override;

    void initRegionThreads();
    void initLuaThreads();
    void listenClientSocket();
    // Queues one reload packet to every Lua worker; a request from a peer is answered once all reloaded.
    void reloadLuaScripts(ClientSocket* sock, Packet* packet);
    // A Lua worker finished the reload of `packet` (any thread).
    void luaReloadDone(Packet* packet, bool ok);
    VaultCrossData* getVaultCrossData();
    void setMainMgr(ClientSocketMgr* mgr) { m_mainMgr = mgr; }

    // Hands the packet to one Lua worker (-1: chosen by character id); the caller keeps its reference.
    bool addLuaTask(Socket* sock, Packet* packet, int toThreadIndex);
    // Main thread: keeps the request (one reference of its own taken) for its worker's batch, which goes out
    // with one wake-up after the tick's packets (flushLuaTasks).
    void queueLuaTask(Socket* sock, Packet* packet);
    // Main thread: hands every worker its batch of this tick.
    void flushLuaTasks();
    // Queues a request to a region worker; refused requests get an immediate error result. The caller keeps
    // its reference. Answers whether the request was queued.
    bool addRegionTask(Socket* sock, Packet* request);
    // Sends the immediate error result of a refused region request to the Lua worker that asked (the caller
    // keeps its reference).
    void refuseRegionRequest(Socket* sock, Packet* request, int16_t code, const char* why);

    static Vault* instance() { return s_instance; }
    // The worker index of a key in a pool of n: 0 for key 0 or one worker, else key mod (n - 1) + 1.
    static uint32_t workerFor(uint32_t key, uint32_t n) { return (key == 0 || n <= 1) ? 0 : key % (n - 1) + 1; }

private:
    struct ReloadTicket {
        ClientSocket* sock;  // one reference held
        uint32_t packetId;
        int remaining;
        bool failed;
    };
    void reapLostLinks();
    // The Lua worker a packet goes to, or -1 when its opcode is refused for its character.
    int luaWorkerOf(Packet* packet, int toThreadIndex);

    uint16_t luaThreadNum = 0;
    std::unique_ptr<Thread[]> luaThreads;
    uint16_t regionThreadNum = 0;
    std::unique_ptr<Thread[]> regionThreads;
    std::atomic<bool> needDoReloadLuas{false};
    std::atomic<bool> m_regionStopped{false};
    ServerListenSocket* serverListenSocket = nullptr;  // one reference held
    ClientSocketMgr* m_mainMgr = nullptr;
    time_t m_nextReap = 0;
    // Requests routed by the main thread this tick, per Lua worker; each holds a packet and a socket
    // reference.
    std::vector<std::vector<std::pair<Socket*, Packet*>>> m_luaBatches;
    Mutex m_reloadMutex;
    std::map<Packet*, ReloadTicket> m_reloads;  // guarded by m_reloadMutex

    static Vault* s_instance;
};
