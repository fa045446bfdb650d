// ClientSocket and ClientSocketMgr: one client connection of the gateway and the registry of all of them.
// A connection is bound under its player key ((area id << 32) | player id) once admitted; the key map and key
// set are shared with the forwarder threads under m_aidPid2ClientLock (lookups read, binds and unbinds write).
// Everything else (waiting list, online count, caps, backlogs, flags) belongs to the main thread. The map and
// the waiting list hold no socket references: a connection leaves both in onDisconnect, before the frame
// releases it. Connections are created on the listener's I/O thread (createThreadSocket).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "KeptLogouts.h"
#include "RateBound.h"
#include "net/CrossData.h"
#include "net/ListenSocket.h"
#include "net/Socket.h"
#include "thread/Mutex.h"
#include "thread/RWLock.h"
#include "util/ThreadSocketMgr.h"

class ClientSocketMgr;
class ClientPacketHandle;
class KeystoneClientSocket;
class ProxyCrossData;

class ClientSocket : public ThreadSocket {
public:
    ClientSocket(ClientSocketMgr* mgr, int fd, uint32_t recvBufferSize);
    ~ClientSocket() override;

    void Release() override;
    bool isUseSmallHeader() const override { return true; }
    bool isP2CSocket() const override { return true; }
    void onConnect() override;
    void onDisconnect() override;
    bool afterSendPacket(Packet* packet) override;
    void onOverTime() override;
    // The rate bound (I/O thread): a packet beyond what the connection may send
    // (Harbor.ClientPacketsPerSecond and ClientBytesPerSecond once logged in, the Unregistered* pair before)
    // flags the connection as failed and is dropped with every later one; otherwise it goes to the manager's
    // input map.
    int onRead(Packet* packet) override;
    // Connection objects alive (their descriptors stay allocated until the object goes). Any thread.
    static uint32_t liveCount() { return ms_live.load(std::memory_order_relaxed); }

    // Main thread: the player key the connection registers under ((area id << 32) | player id).
    void setKey(uint32_t aid, uint32_t pid);
    uint32_t getClientAid() const { return static_cast<uint32_t>(getKey() >> 32); }
    uint32_t getPid() const { return static_cast<uint32_t>(getKey()); }
    uint64_t getKey() const { return m_key.load(std::memory_order_relaxed); }
    // Main thread: renames under m_changeNameLock.
    void rename(const std::string& name);

    // Sends MSG_LOGOUT for this connection to the link of m_baseAid (nothing when not logged in); without a
    // connected link the logout is kept until that link registers again.
    void sendLogout(bool softLeave);
    // Whether a keystone link can still carry a logout (connected, no network error met).
    static bool takesLogout(const Socket* link);
    // A new MSG_LOGOUT (next gateway packet id, one creation reference).
    static Packet* makeLogout(uint64_t key, bool gameLogin, bool softLeave);

    bool isLoginIn() const { return m_isLoginIn; }
    // Main thread: admits the connection under its current key, or ends its admission.
    void setLoginIn(bool v) {
        m_isLoginIn = v;
        m_admittedKey.store(v ? getKey() : 0, std::memory_order_release);
    }
    bool isQueue() const { return m_isQueue; }
    void setQueue(bool v) { m_isQueue = v; }
    bool isGameLogin() const { return m_isGameLogin; }
    void setGameLogin(bool v) { m_isGameLogin = v; }
    uint32_t getBaseAid() const { return m_baseAid; }
    void setBaseAid(uint32_t aid) { m_baseAid = aid; }
    uint32_t getRecvPackNum() const { return m_recvPackNum; }
    void setRecvPackNum(uint32_t n) { m_recvPackNum = n; }
    // A sequence error was seen: every later packet of the connection is dropped.
    bool isSeqBroken() const { return m_seqBroken; }
    void setSeqBroken() { m_seqBroken = true; }
    // Listener I/O thread, once: the connection holds a place of its peer address (AddressCounts::clients),
    // given back when it goes.
    void holdAddressPlace(uint32_t addr) {
        m_placeAddr = addr;
        m_holdsPlace = true;
    }
    // The keystone that served the player no longer has it (started again, or it gave the player up): nothing
    // more of this connection goes to keystone, not even its logout. Set on the main thread, read by the
    // sending thread.
    bool isKeystoneGone() const { return m_keystoneGone.load(std::memory_order_acquire); }
    void setKeystoneGone() { m_keystoneGone.store(true, std::memory_order_release); }
    // The client was told its session ended because its keystone is away (its logout waits for keystone's
    // return as any logout while the link is down). Set on the main thread, read by the sending thread.
    bool isKeystoneAwayTold() const { return m_keystoneAwayTold.load(std::memory_order_acquire); }
    void setKeystoneAwayTold() { m_keystoneAwayTold.store(true, std::memory_order_release); }

    // The backlog of received, unhandled packets (one reference each) and its byte count; main thread.
    PacketList& getHandlePacketList() { return m_handlePacketList; }
    void addHandlePacketList(PacketList& packets);
    Packet* popHandlePacket();
    uint64_t getBacklogBytes() const { return m_backlogBytes; }
    ClientSocketMgr* getClientSocketMgr() const { return m_clientMgr; }


    // Why the register is answered with result 4, a static text for the result's line: the client sees 4 for a
    // wrong digest and for every refused ticket alike, the log names the real reason.
    void setRefusal(const char* why) { m_refusal.store(why); }

private:
    // One line per second for all connections cut by the rate bound, with the count of the others.
    static void logRateCut(const ClientSocket* s, bool loggedIn, uint64_t bytes);

    ClientSocketMgr* m_clientMgr;
    std::atomic<bool> m_isLoginIn{false};  // written by the main thread
    bool m_isQueue = false;
    bool m_isGameLogin = false;
    // Written by the main thread, read by the rate bound on the I/O thread: each key is one word, so a
    // reader never sees half of one key and half of another, and the admission carries its own key (0: not
    // admitted), so a key changed after the admission (a kicked connection registering again) is never
    // mistaken for the admitted one.
    std::atomic<uint64_t> m_key{0};
    std::atomic<uint64_t> m_admittedKey{0};
    uint32_t m_baseAid = 0;
    PacketList m_handlePacketList;
    uint64_t m_backlogBytes = 0;
    std::atomic<bool> m_isShutdowned{false};
    uint32_t m_recvPackNum = 0;
    bool m_seqBroken = false;
    uint32_t m_placeAddr = 0;  // with m_holdsPlace: written before the connection is shared
    bool m_holdsPlace = false;
    std::atomic<bool> m_keystoneGone{false};
    std::atomic<bool> m_keystoneAwayTold{false};
    std::atomic<const char*> m_refusal{nullptr};  // set by the main thread before the result is queued
    Mutex m_changeNameLock;
    RateBound m_rate;        // the socket's I/O thread only
    bool m_rateCut = false;  // the socket's I/O thread only: the bound was passed, nothing more is taken
    uint64_t m_stalledSeenUs;  // the socket's I/O thread only: ReadStalls total already forgiven
    uint64_t m_admittedSeen = 0;  // the socket's I/O thread only: the admission its last packet came under

    static std::atomic<uint32_t> ms_live;
};

class ClientSocketMgr : public ThreadSocketMgr {
public:
    // Period of the pass over the deadline watch, ms.
    static const uint64_t AUTH_PASS_PERIOD_MS = 200;
    typedef std::list<ClientSocket*> DelayList;
    typedef std::set<uint64_t> KeySet;
    // An immutable copy of the key set, shared by readers until the set changes.
    typedef std::shared_ptr<const std::vector<uint64_t>> KeySnapshot;

    ClientSocketMgr(ProxyCrossData* crossData, PacketHandle* handle);
    ~ClientSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "P2CSocketMgr"; }

    static uint64_t makeKey(uint32_t aid, uint32_t pid) { return (static_cast<uint64_t>(aid) << 32) | pid; }

    // Listener I/O thread: a new connection (one creation reference) with the next socket id.
    ClientSocket* createThreadSocket(int fd);

    // Any thread: the bound connection or null; with needRef a reference is added under the lock.
    ClientSocket* getClientSocketById(uint64_t key, bool needRef);
    ClientSocket* getClientSocketById(uint32_t aid, uint32_t pid, bool needRef) {
        return getClientSocketById(makeKey(aid, pid), needRef);
    }
    // Main thread.
    void bindAidPid2Client(uint32_t aid, uint32_t pid, uint32_t baseAid, ClientSocket* socket);
    void removeClientSocket(ClientSocket* socket);
    void getUids(KeySet& keys);
    // Any thread: the current key set as a shared copy (rebuilt only after the set changed).
    KeySnapshot getKeySnapshot();
    size_t getClientSocketSize();

    // Main thread (start-up and reload).
    void setCaps(uint32_t maxOnline, uint32_t maxWait);
    uint32_t getMaxPlayerNum() const { return m_maxPlayerNum; }
    uint32_t getMaxWaitPlayerNum() const { return m_maxWaitPlayerNum; }
    uint32_t getCurPlayerNum() const { return m_curPlayerNum; }
    void incPlayerNum();
    void decPlayerNum();
    DelayList& getDelayList() { return m_delayList; }
    // Main thread: keeps a logout whose keystone link is down; sends what was kept for an aid on its link
    // (called once the link has registered again, before any client packet can take it).
    KeptLogouts::Result keepLogout(uint32_t baseAid, const KeptLogouts::Entry& entry);
    void sendKeptLogouts(uint32_t aid, KeystoneClientSocket* link);
    // Main thread: keystone `aid` answered with a new identity and has none of the players it served (it was
    // started again, or gave them up). The logouts kept for it are dropped, and every admitted connection it
    // served is told its game session ended (CLIENT_INIT_DATA_ERROR, closed once sent) so that its client
    // logs in again. Answers how many.
    size_t closeClientsOfPlayersGone(uint32_t aid);
    // Main thread: keystone `aid` has been away `awaySeconds`: every admitted connection it served that was
    // not told yet is told its game session ended (CLIENT_INIT_DATA_ERROR, closed once sent), as the clients
    // of a scene server gone are, so that it stops playing into the void and logs in again. Answers how many.
    size_t tellClientsKeystoneAway(uint32_t aid, time_t awaySeconds);
    void addDelaySocket(uint32_t baseAid, ClientSocket* socket);
    void removeDelaySocket(ClientSocket* socket);
    // 1-based place on the waiting list, 0 when not there.
    size_t delayPosition(const ClientSocket* socket) const;
    ProxyCrossData* getProxyCrossData() const { return m_proxyCrossData; }
    ClientPacketHandle* getClientPacketHandle() const;

    // Deadline of unregistered connections: each connection is enqueued with a reference once it is accepted
    // and registered (onConnect, listener thread; never before, or the pass would take a connection still
    // being accepted for a closed one); the main thread closes those that neither registered nor waited in
    // time, probing or not (checkAuthDeadlines), and drops every remaining reference at exit
    // (releaseAuthWatch).
    void watchNewConnection(ClientSocket* socket);
    void checkAuthDeadlines(uint64_t nowMs);
    void releaseAuthWatch();
    // Shuts down every watched connection that is neither bound nor waiting (the gateway is stopping).
    void shutdownUnregistered();

private:
    // The admitted connections keystone `aid` serves (untoldOnly: those not yet told it is away); main
    // thread.
    std::vector<ClientSocket*> servedBy(uint32_t aid, bool untoldOnly);

    struct AuthWatch {
        ClientSocket* socket;
        uint64_t deadlineMs;
    };

    ProxyCrossData* m_proxyCrossData;
    RWLock m_aidPid2ClientLock;
    std::unordered_map<uint64_t, ClientSocket*, CrossData::hashUINT64> m_aidPid2ClientSocket;  // the lock
    KeySet m_keySet;                                                                            // the lock
    Mutex m_snapshotMutex;
    KeySnapshot m_snapshot;             // guarded by m_snapshotMutex
    std::atomic<bool> m_snapshotDirty{true};
    uint32_t m_maxPlayerNum = 3000;
    uint32_t m_maxWaitPlayerNum = 3000;
    uint32_t m_curPlayerNum = 0;
    DelayList m_delayList;
    KeptLogouts m_keptLogouts;  // main thread
    size_t m_keptBound = 0;     // the largest online + waiting caps set so far
    uint64_t m_ClientSocketIdCurrent = 1000;  // listener I/O thread only
    Mutex m_authMutex;
    std::deque<AuthWatch> m_authWatch;  // guarded by m_authMutex
    uint64_t m_nextAuthPassMs = 0;      // main thread
};

// The client listener: admits by address (AllowIP, then Harbor.MaxConnectionsPerAddress, both refused with
// CLIENT_IP_LIMIT) and makes ClientSocket connections (listener I/O thread); at the connection cap it refuses
// without a word (counted, see net/ListenSocket.h).
class ClientListenSocket : public ListenSocket {
public:
    ClientListenSocket(ClientSocketMgr* mgr, unsigned short port, const std::string& address);
    void Release() override;
    bool isUseSmallHeader() const override { return true; }
    bool isP2CSocket() const override { return true; }
    Socket* createSocket(int fd) override;
    bool checkSocket(int fd, const sockaddr_in* addr) override;
    const char* allowSetting() const override { return "AllowIP or Harbor.MaxConnectionsPerAddress"; }
    // Harbor.MaxClientConnections against the live client connections.
    uint32_t connectionCap() const override;
    uint32_t liveConnections() const override;

private:
    ClientSocketMgr* m_mgr;
};
