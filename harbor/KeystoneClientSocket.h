// KeystoneClientSocket and KeystoneClientSocketMgr: the gateway's outgoing links to central game servers (its
// own keystone and, on a cross-server gateway, every game keystone of PKServers) and the reconnect machinery.
// A link is created unconnected with one creation reference, sends P2B_REGISTER from onConnect and is bound
// under its area id when its register answer is accepted. Once its connect started, the creation reference is
// the frame's (net/Socket.h); the manager's map holds none (a link leaves it in onDisconnect), a ReconnectClock
// holds its own on the lost link. A lost link object is never reused: the task builds a new link from its
// settings. The manager's map is main-thread data; the reconnect registry is shared
// with the epoll thread (failed non-blocking connects) under unique_reconn_mutex.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "net/PeerProof.h"
#include "net/PeerRetry.h"
#include "net/Socket.h"
#include "util/Clock.h"
#include "util/ThreadSocketMgr.h"

class KeystoneClientSocketMgr;
class ProxyCrossData;

class KeystoneClientSocket : public ThreadSocket {
public:
    // Requires: mgr not null. aid 0 for a cross-server link until its register answer.
    KeystoneClientSocket(KeystoneClientSocketMgr* mgr, const std::string& name, uint32_t harborType, uint32_t aid);
    ~KeystoneClientSocket() override;

    void Release() override;
    // Registers at once, or (with the cluster secret) once keystone's challenge came.
    void onConnect() override;
    void onDisconnect() override;
    void onNoBlockConnectFail() override;
    // Main thread: keystone's challenge; the registration goes when it was waiting for it.
    void onChallenge(Packet* challenge);
    peerproof::Exchange& proof() { return m_proof; }

    // Schedules one reconnect task for this link's target (see the registry rules); *added tells whether a
    // task was handed to the timer table. firstWaitMs (own link, after a refused registration): the wait
    // before its first try, the later ones at the reconnect pace.
    void createReconnectTask(bool immediately, bool* added, unsigned firstWaitMs = 0);

    bool IsKeystoneSelf() const;
    void setAid(uint32_t aid);
    bool isNormalGameServer() const { return m_harborType == 0; }
    uint32_t getAid() const { return m_aid; }
    uint32_t getHarborType() const { return m_harborType; }
    void setHarborType(uint32_t t) { m_harborType = t; }
    uint32_t getProxyClientPort() const { return m_proxyClientPort; }
    void setProxyClientPort(uint32_t p) { m_proxyClientPort = p; }
    uint32_t getPkGroup() const { return m_pkGroup; }
    void setPkGroup(uint32_t g) { m_pkGroup = g; }
    bool isLoginIn() const { return m_isLoginIn; }
    void setLoginIn(bool v) { m_isLoginIn = v; }
    void setDontAutoReconnect() { m_bDontAutoReconnect = true; }
    bool isDontAutoReconnect() const { return m_bDontAutoReconnect; }
    // The area id this link was made for: the own aid for the own link, the configured aid of a PKServers
    // entry for a cross-server link. Its register answer must name exactly this aid.
    uint32_t getExpectedAid() const { return m_expectedAid; }
    void setExpectedAid(uint32_t aid) { m_expectedAid = aid; }
    // The configured port, kept for the reconnect key even when the host never resolved.
    void setConfiguredPort(unsigned short port) { m_configuredPort = port; }
    unsigned short getConfiguredPort() const { return m_configuredPort; }
    // "host:port" of the target, the reconnect registry's key.
    std::string reconnectKey() const;
    KeystoneClientSocketMgr* getKeystoneSocketMgr() const { return m_mgr; }

    class ReconnectClock : public Clock {
    public:
        ReconnectClock(KeystoneClientSocket* oldSocket, const std::string& name, unsigned periodMs, int repeat,
                       bool immediately);
        ~ReconnectClock() override;
        void run() override;
        KeystoneClientSocket* getOldSocket() const { return m_oldSocket; }
        // The first try comes after waitMs instead of one period.
        void firstWait(unsigned waitMs) { m_timeSpan = waitMs; }

    private:
        KeystoneClientSocket* m_oldSocket;  // one reference held
        unsigned m_periodMs;                // the reconnect pace, after a first wait of its own
    };

private:
    void sendRegister();

    KeystoneClientSocketMgr* m_mgr;
    peerproof::Exchange m_proof;
    uint32_t m_pkGroup = 0;
    bool m_isLoginIn = false;
    uint32_t m_aid;
    uint32_t m_harborType;
    uint32_t m_proxyClientPort = 0;
    bool m_bDontAutoReconnect = false;
    uint32_t m_expectedAid;
    unsigned short m_configuredPort = 0;
};

class KeystoneClientSocketMgr : public ThreadSocketMgr {
public:
    typedef std::unordered_map<uint32_t, KeystoneClientSocket*> Aid2Keystone;

    KeystoneClientSocketMgr(ProxyCrossData* crossData, PacketHandle* handle);
    // Releases the queued input here: the last reference of a link may be that input's, and the link's
    // destructor still needs this manager whole (the base class's destructor would come too late).
    ~KeystoneClientSocketMgr() override;
    const char* GetThreadSocketMgrName() override { return "P2BSocketMgr"; }

    // A new unconnected link holding one (the creator's) reference.
    KeystoneClientSocket* createThreadSocket(const std::string& name, uint32_t harborType, uint32_t aid);
    void bindSocket(uint32_t aid, KeystoneClientSocket* link);
    void bindAid2Keystone(uint32_t aid, KeystoneClientSocket* link);
    void removeSocket(KeystoneClientSocket* link);
    // Removes the link's entries only where they name this very link.
    void removeKeystone(KeystoneClientSocket* link);
    KeystoneClientSocket* getKeystoneByAid(uint32_t aid) const;
    KeystoneClientSocket* getMySelfKeystone() const { return m_pKeystoneClientSocketSelf; }
    // Since when (the main loop's clock, ms) the own keystone's registered link is gone; 0 while it is there
    // (and before its first registration).
    uint64_t ownLinkGoneSinceMs() const { return m_ownLinkGoneSinceMs; }
    const Aid2Keystone& getKeystones() const { return m_aid2Keystones; }
    void getBaseAidAll(std::set<uint32_t>& aids) const;
    ProxyCrossData* getProxyCrossData() const { return m_proxyCrossData; }

    // Cross-server links created but not yet bound (connecting or awaiting their answer), by expected aid.
    // A target listed here or bound is never dialled a second time. Any thread (a failed non-blocking connect
    // and a link's destruction may happen on the epoll thread); under unique_reconn_mutex.
    void addPending(uint32_t aid, KeystoneClientSocket* link);
    void removePending(KeystoneClientSocket* link);
    bool isPending(uint32_t aid) const;

    // The reconnect registry (any thread, under unique_reconn_mutex).
    static bool reconnectPending(const std::string& key);

    // The registrations of the own keystone link (main thread: that link connects blocking): refused ones
    // wait longer each time (reset on success).
    peerretry::Refusals& refusals() { return m_refusals; }

private:
    ProxyCrossData* m_proxyCrossData;
    Aid2Keystone m_aid2Keystones;
    KeystoneClientSocket* m_pKeystoneClientSocketSelf = nullptr;
    uint64_t m_ownLinkGoneSinceMs = 0;
    std::unordered_map<uint32_t, KeystoneClientSocket*> m_pending;  // guarded by unique_reconn_mutex
    peerretry::Refusals m_refusals{"keystone", "Keystone.ProxyAllowIPs"};
};
