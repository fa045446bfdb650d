// Peer links of vault (keystone and terrain), the listener that accepts them and the manager that keeps the
// sid table. The main thread registers, resumes, reaps and dispatches; the Lua workers look links up by sid
// (getClientSocket answers the link with a reference the caller releases). The table holds one reference
// on each link it lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/ListenSocket.h"
#include "net/Socket.h"
#include "thread/Mutex.h"
#include "util/ThreadSocketMgr.h"

class VaultCrossData;

enum DB_ClientType { DB_CLIENT_TYPE_UNKNOWN = 0, DB_CLIENT_TYPE_BASE = 1, DB_CLIENT_TYPE_MAP = 2 };

// Receive buffer of a peer link.
const uint32_t CLIENT_SOCKET_RECV_BUFFER = 4 * 1024 * 1024;

class ClientSocket : public ThreadSocket {
public:
    ClientSocket(ThreadSocketMgr* mgr, int fd);

    void Release() override;
    void onConnect() override { updateLastTime(); }
    void onOverTime() override;
    bool netErrorOccur(int errCode, const char* msg) override;

    void onRegister(DB_ClientType type, uint32_t sid, uint16_t serverIndex);
    bool isLoginIn() const { return sid.load() != 0; }
    uint32_t getSid() const { return sid.load(); }
    DB_ClientType getClientType() const { return socketType; }
    uint16_t getServerIndex() const { return serverIndex; }
    bool isLostConnection() const { return m_isLostConnection.load(); }
    time_t getLostTime() const { return m_lostTime.load(); }
    void logout() { sid.store(0); }
    // Flags the link for the keep-alive sweep to close (also when registered).
    void kick(const char* reason) { Socket::netErrorOccur(-1, reason); }
    // Appends the unsent output (send queue restarted from its first byte, then the push queue) to `moved`,
    // references included, and leaves the link's queues empty. Main thread.
    void takeOutPackets(PacketList& moved);

private:
    DB_ClientType socketType = DB_CLIENT_TYPE_UNKNOWN;  // main thread
    uint16_t serverIndex = 0;                           // main thread
    std::atomic<uint32_t> sid{0};
    std::atomic<bool> m_isLostConnection{false};
    std::atomic<time_t> m_lostTime{0};
};

class ServerListenSocket : public ListenSocket {
public:
    // allowList: comma-separated dotted addresses accepted exactly; empty accepts every peer that reaches the
    // bound address.
    ServerListenSocket(unsigned short port, const std::string& address, ThreadSocketMgr* mgr,
                       const std::string& allowList);
    void Release() override;
    Socket* createSocket(int fd) override;
    bool checkSocket(int fd, const sockaddr_in* addr) override;

private:
    ThreadSocketMgr* m_mgr;
    std::set<std::string> m_allow;
};

class ClientSocketMgr : public ThreadSocketMgr {
public:
    ClientSocketMgr(VaultCrossData* data, PacketHandle* handle);
    ~ClientSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "DBSocketMgr"; }

    // The link of sid with one reference added (the caller releases it), or null.
    ClientSocket* getClientSocket(uint32_t sid);
    // Lists the link under its sid (replacing an older entry, whose reference is dropped).
    void addClientSocket(ClientSocket* sock);
    // Removes the entry of sid when it is `sock`.
    void removeClientSocket(uint32_t sid, ClientSocket* sock);
    bool hasSid(uint32_t sid);
    // Lost links older than timeoutSec: removed from the table (references dropped) and answered.
    std::vector<ClientSocket*> takeExpiredLostLinks(time_t now, int timeoutSec);
    // Drops every entry and its reference (exit).
    void clearClientSockets();
    VaultCrossData* getVaultCrossData() { return m_data; }

private:
    VaultCrossData* m_data;
    Mutex clientSocketMapLock;
    std::unordered_map<uint32_t, ClientSocket*> clientSocketMap;  // guarded by clientSocketMapLock
};
