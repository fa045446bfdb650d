// Peer links of vault (keystone and terrain), the listener that accepts them and the manager that keeps the
// sid table. The main thread registers, resumes, reaps and dispatches; the Lua workers send by sid
// (sendToSid) or look links up (getClientSocket answers the link with a reference the caller releases).
// Ownership: an accepted link's creation reference is the frame's; the table holds one reference of its own on
// each link it lists, so a lost link (closed by the frame's sweep like any failed connection) stays valid,
// listed and collecting output until its peer resumes it or it is reaped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/ListenSocket.h"
#include "net/PeerProof.h"
#include "net/Socket.h"
#include "thread/Mutex.h"
#include "util/ThreadSocketMgr.h"

class VaultCrossData;
class Packet;

enum DB_ClientType { DB_CLIENT_TYPE_UNKNOWN = 0, DB_CLIENT_TYPE_BASE = 1, DB_CLIENT_TYPE_MAP = 2 };

// Receive buffer of a peer link.
const uint32_t CLIENT_SOCKET_RECV_BUFFER = 4 * 1024 * 1024;

class ClientSocket : public ThreadSocket {
public:
    // A server link: its output is never dropped (the frame's server bounds apply).
    ClientSocket(ThreadSocketMgr* mgr, int fd);

    void Release() override;
    // Challenges the peer (with the cluster secret set) before it may register.
    void onConnect() override;
    void onOverTime() override;
    // Also closes a connection that has not registered within the registration deadline.
    void checkOverTime(long seconds) override;
    // Marks the link lost and flags it: the frame's sweep closes it; a registered link stays in the sid table.
    bool netErrorOccur(int errCode, const char* msg) override;
    // Also marks a registered link lost when it was closed without an error (exit, replacement).
    void onDisconnect() override;

    void onRegister(DB_ClientType type, uint32_t sid, uint16_t serverIndex);
    bool isLoginIn() const { return sid.load() != 0; }
    uint32_t getSid() const { return sid.load(); }
    // The sid the link was registered with, kept after logout(): answers to requests the link brought in
    // go to whichever link holds that sid when they are ready (a resumed link's successor).
    uint32_t getRouteSid() const { return m_routeSid.load(); }
    DB_ClientType getClientType() const { return socketType; }
    uint16_t getServerIndex() const { return serverIndex; }
    bool isLostConnection() const { return m_isLostConnection.load(); }
    time_t getLostTime() const { return m_lostTime.load(); }
    // Ends the registration: later packets of this link are treated as unregistered.
    void logout() { sid.store(0); }
    // True the first time only: an identity refusal is logged once per link (main thread).
    bool firstRefusal() { return !std::exchange(m_refusalLogged, true); }
    peerproof::Exchange& proof() { return m_proof.exchange(); }
    // With the cluster secret: a fresh challenge, on accept and after a refusal that keeps the link open.
    void sendChallenge();

private:
    peerproof::ListenerExchange m_proof;  // its first challenge goes out in onConnect
    void markLost();

    // Written by the main thread once, at registration, before any message of the link reaches a worker; the
    // workers read them (MessageOrigin).
    DB_ClientType socketType = DB_CLIENT_TYPE_UNKNOWN;
    uint16_t serverIndex = 0;
    bool m_refusalLogged = false;  // main thread
    std::atomic<uint32_t> sid{0};
    std::atomic<uint32_t> m_routeSid{0};
    std::atomic<bool> m_isLostConnection{false};
    std::atomic<time_t> m_lostTime{0};
    const time_t m_createdAt = time(nullptr);
};

class ServerListenSocket : public ListenSocket {
public:
    // Admits by `Vault.AllowPeers`, read from `data` at each accept so that a configuration reload takes
    // effect: comma-separated dotted addresses accepted exactly. An empty list admits loopback addresses only,
    // with or without ClusterSecret and OpenWithoutSecret.
    ServerListenSocket(unsigned short port, const std::string& address, ThreadSocketMgr* mgr,
                       VaultCrossData* data);
    void Release() override;
    Socket* createSocket(int fd) override;
    bool checkSocket(int fd, const sockaddr_in* addr) override;
    const char* allowSetting() const override { return "Vault.AllowPeers"; }
    // keystone and the scene servers register here.
    uint32_t unprovenBytes() const override {
        return std::max(peerproof::registrationMaxPacket(peerproof::KEYSTONE_TO_VAULT),
                        peerproof::registrationMaxPacket(peerproof::TERRAIN_TO_VAULT));
    }

private:
    ThreadSocketMgr* m_mgr;
    VaultCrossData* m_data;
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
    // Queues the packet (its reference taken over) on the link listed under sid, under the table lock, so
    // that no send falls between a resume's move and its switch of the entry. False (packet released) when
    // no link is listed.
    bool sendToSid(uint32_t sid, Packet* packet);
    // An answer to a request `origin` brought in: to the link listed under origin's sid, else to origin.
    void sendToLink(ClientSocket* origin, Packet* packet);
    // Resume or replacement of `old` (listed under successor's sid) by `successor`, in one step under the
    // table lock: the register reply goes out first, then old's unsent output (moved with its references),
    // then the entry names the successor; sends by sid land behind them. The table's reference on old is
    // dropped.
    void takeOver(ClientSocket* old, ClientSocket* successor, Packet* reply);
    // Removes the entry of sid when it is `sock`.
    void removeClientSocket(uint32_t sid, ClientSocket* sock);
    bool hasSid(uint32_t sid);
    // Whether a link of this peer (kind and index) is registered and not lost.
    // Whether a live link of the peer keeps its identity against a newcomer (peerproof::keepsIdentity).
    bool hasLiveLink(DB_ClientType type, uint16_t serverIndex, time_t quietSeconds);
    // Lost links older than timeoutSec: removed from the table (references dropped) and answered.
    std::vector<ClientSocket*> takeExpiredLostLinks(time_t now, int timeoutSec);
    // Lost links of the peer (kind and index), of any age: removed and answered as above.
    std::vector<ClientSocket*> takeLostLinksOf(DB_ClientType type, uint16_t serverIndex);
    // Ends links taken by the two above: their unsent output goes with them, and the table's reference.
    static void endLostLinks(const std::vector<ClientSocket*>& links);
    // Drops every entry and its reference (exit).
    void clearClientSockets();
    // Listed links that are still connected (lost links kept for a resume do not count).
    size_t connectedLinks();
    VaultCrossData* getVaultCrossData() { return m_data; }

private:
    // The lost links `which` picks, removed from the table; the caller owns their references.
    std::vector<ClientSocket*> takeLostLinks(const std::function<bool(const ClientSocket&)>& which);

    VaultCrossData* m_data;
    Mutex clientSocketMapLock;
    std::unordered_map<uint32_t, ClientSocket*> clientSocketMap;  // guarded by clientSocketMapLock
};
