// The link to vault: DatabaseSocket (one current connection), its reconnect timer and DatabaseSocketMgr.
// Everything runs on the main thread.
// The current link holds one reference of the manager's (taken in setDatabaseSocket). A link that drops
// hands its unsent output to the next one (bounded by bytes); until then it is kept as the carrier. With the
// cluster secret a link sends nothing but its registration until vault proved the secret in its answer:
// output queued meanwhile is held (within the carry bound), and a carrier's output waits for the link to open.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "net/PeerProof.h"
#include "net/PeerRetry.h"
#include "net/Socket.h"
#include "thread/Mutex.h"
#include "util/Clock.h"
#include "util/ThreadSocketMgr.h"

class DatabaseSocketMgr;
class KeystoneCrossData;

class DatabaseSocket : public ThreadSocket {
public:
    DatabaseSocket(DatabaseSocketMgr* mgr, int fd, uint32_t id);
    ~DatabaseSocket() override;
    void Release() override;
    // Registers at once, or (with the cluster secret) once vault's challenge came.
    void onConnect() override;
    void onDisconnect() override;
    void onChallenge(Packet* challenge);
    peerproof::Exchange& proof() { return m_proof; }
    // Whether output goes out: from the connect without the secret, from the proven answer with it.
    bool isOpen() const { return m_open; }
    // Vault proved the secret: what was held goes out, after a carrier's output.
    void open();

    uint32_t getRegisterId() const { return m_id; }
    void setRegisterId(uint32_t id) { m_id = id; }
    bool isLoginIn() const { return m_isLoginIn; }
    void setLoginIn(bool b) { m_isLoginIn = b; }
    // vault answered the registration with a refusal (logged with its code): the disconnect waits for the
    // back-off timer instead of retrying, without the refusal episode's line.
    void setRefused();
    DatabaseSocketMgr* getDatabaseSocketMgr() const;

    // Queues a packet (takes over the reference).
    void queue(Packet* packet);
    // Moves the unsent output into `successor`, keeping at most maxBytes of the packets no send has started
    // (the rest, and this link's own registration, are dropped with a log line).
    void carryOutputTo(DatabaseSocket* successor, size_t maxBytes);
    // A link dropped before it opened: its held output goes behind what `carrier` holds.
    void handHeldTo(DatabaseSocket* carrier);

    // Builds a connection and connects it, blocking; null on failure (logged).
    static DatabaseSocket* connectNew(DatabaseSocketMgr* mgr, const std::string& host, unsigned short port,
                                      uint32_t id);

private:
    void sendRegister();
    // Keeps `packet` (its reference) until the link opens, or drops it when the held bytes would pass the
    // carry bound.
    void hold(Packet* packet);

    uint32_t m_id;
    bool m_isLoginIn = false;
    peerproof::Exchange m_proof;
    bool m_open = false;
    std::deque<Packet*> m_held;  // one reference each
    size_t m_heldBytes = 0;      // of m_held, at most Vault.CarryMaxBytes
};

// Retries the vault connect every period. runs = -1 retries for ever (start-up); otherwise the last failed
// run gives up on vault (exit flag and code). A refused registration starts one whose first period is the
// refusal's wait; the tries after a failed connect are Reconnect.TimeSpan apart.
class DatabaseReconnectClock : public Clock {
public:
    DatabaseReconnectClock(DatabaseSocketMgr* mgr, const std::string& host, unsigned short port, uint32_t id,
                           unsigned periodMs, int runs);
    void run() override;

private:
    DatabaseSocketMgr* m_mgr;
    std::string m_host;
    unsigned short m_port;
    uint32_t m_id;
    bool m_forever;
    int m_runs;
};

class DatabaseSocketMgr : public ThreadSocketMgr {
public:
    DatabaseSocketMgr(KeystoneCrossData* crossData, PacketHandle* handle);
    ~DatabaseSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "B2DSocketMgr"; }

    DatabaseSocket* createThreadSocket(int fd, uint32_t id);
    DatabaseSocket* createThreadSocket() { return createThreadSocket(INVALID_FD, 0); }
    DatabaseSocket* getDatabaseSocket() const { return m_databaseSocket; }
    // Makes `s` the current link (taking a reference) and hands it the output a dropped link left.
    void setDatabaseSocket(DatabaseSocket* s);
    // Hands the carrier's output to the current link `s` once it is open.
    void carryTo(DatabaseSocket* s);
    // Clears the current link; a dropped link with unsent output is kept to carry it over.
    void dropDatabaseSocket(DatabaseSocket* s);
    // Links dropped so far: what a link took with it (a request vault had not answered) may be lost.
    uint64_t linkLosses() const { return m_linkLosses; }
    KeystoneCrossData* getKeystoneCrossData() const { return m_keystoneCrossData; }

    const std::string& getHost() const { return m_host; }
    unsigned short getPort() const { return m_port; }
    void setTarget(const std::string& host, unsigned short port) {
        m_host = host;
        m_port = port;
    }
    // Starts the reconnect timer unless one is running. periodMs 0: Reconnect.TimeSpan.
    void startReconnectClock(uint32_t id, unsigned periodMs, int runs);
    // The timer ended (connected, given up).
    void clockDone() { m_clockKey = 0; }
    // The registrations of the vault link: refused ones wait longer each time (reset on success).
    peerretry::Refusals& refusals() { return m_refusals; }
    // Releases the current and the carrier link (process exit).
    void releaseLinks();

private:
    KeystoneCrossData* m_keystoneCrossData;
    DatabaseSocket* m_databaseSocket = nullptr;  // one reference held
    DatabaseSocket* m_carrier = nullptr;         // one reference held; dropped link with unsent output
    std::string m_host;
    unsigned short m_port = 0;
    Mutex m_clockMutex;                          // g_unique_databaseclock_mutex: guards m_clockKey
    unsigned m_clockKey = 0;
    peerretry::Refusals m_refusals{"vault", "Vault.AllowPeers"};
    uint64_t m_linkLosses = 0;
};
