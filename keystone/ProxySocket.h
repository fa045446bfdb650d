// Gateway links: the listener, one ProxySocket per accepted gateway connection and ProxySocketMgr with the
// registration indexes (all links by area id, cross-server links by area id and by proxy type, the own
// gateway). Indexes hold plain pointers: a link leaves every index in onDisconnect, before the frame drops
// its references. Main thread only, except createSocket (the listener's I/O thread).
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "KeystoneListenSocket.h"
#include "net/PeerProof.h"
#include "net/Socket.h"
#include "util/ThreadSocketMgr.h"

class ProxySocketMgr;
class KeystoneCrossData;

class ProxySocket : public ThreadSocket {
public:
    ProxySocket(ProxySocketMgr* mgr, int fd);
    void Release() override;
    // Challenges the gateway (with the cluster secret set) before it may register.
    void onConnect() override;
    void onDisconnect() override;
    // Also closes a connection that has not registered within the registration deadline.
    void checkOverTime(long seconds) override;

    uint32_t getAid() const { return m_uAid; }
    void setAid(uint32_t aid) { m_uAid = aid; }
    uint32_t getProxyType() const { return m_uProxyType; }
    void setProxyType(uint32_t t) { m_uProxyType = t; }
    const std::string& getHarborExternalIp() const { return m_strHarborExternalIp; }
    uint32_t getHarborExternalPort() const { return m_uHarborExternalPort; }
    void setHarborExternalIp(const std::string& ip, uint32_t port) {
        m_strHarborExternalIp = ip;
        m_uHarborExternalPort = port;
    }
    uint32_t getCachePlayerNum() const { return m_cachePlayerNum; }
    void setCachePlayerNum(uint32_t n) { m_cachePlayerNum = n; }
    bool isRegistered() const { return m_registered; }
    void setRegistered(bool b) { m_registered = b; }
    ProxySocketMgr* getProxySocketMgr() const;
    peerproof::Exchange& proof() { return m_proof.exchange(); }
    // With the cluster secret: a fresh challenge, on accept and after a refusal that keeps the link open.
    void sendChallenge();
    // The B2P_REGISTER_RSP pushed next is a refusal: the link is shut down once it is sent.
    void closeAfterAnswer() { m_closeAfterAnswer.store(true, std::memory_order_release); }
    bool afterSendPacket(Packet* packet) override;

private:
    peerproof::ListenerExchange m_proof;  // its first challenge goes out in onConnect
    uint32_t m_cachePlayerNum = 0;
    uint32_t m_uAid = 0;
    uint32_t m_uProxyType = 0;
    std::string m_strHarborExternalIp;
    uint32_t m_uHarborExternalPort = 0;
    bool m_registered = false;
    const time_t m_createdAt = time(nullptr);
    std::atomic<bool> m_closeAfterAnswer{false};  // set on the main thread, read on the I/O thread
};

class ProxyListenSocket : public KeystoneListenSocket {
public:
    ProxyListenSocket(ProxySocketMgr* mgr, unsigned short port, const std::string& address)
        : KeystoneListenSocket(LISTENER_PROXY, port, address), m_mgr(mgr) {}
    Socket* createSocket(int fd) override;
    uint32_t unprovenBytes() const override {
        return peerproof::registrationMaxPacket(peerproof::GATEWAY_TO_KEYSTONE);
    }

private:
    ProxySocketMgr* m_mgr;
};

typedef std::map<uint32_t, ProxySocket*> MAP_UINT_2_PROXYSOCKET;

class ProxySocketMgr : public ThreadSocketMgr {
public:
    ProxySocketMgr(KeystoneCrossData* crossData, PacketHandle* handle);
    const char* GetThreadSocketMgrName() override { return "B2PSocketMgr"; }

    ProxySocket* createThreadSocket(int fd);
    ProxySocket* getProxySocket() const { return m_proxySocket; }
    void setProxySocket(ProxySocket* s);
    ProxySocket* getProxySocketByAid(uint32_t aid) const;
    ProxySocket* getProxySocketByType(uint32_t type) const;
    void addProxySocket(ProxySocket* s, const std::string& externalIp, uint32_t externalPort);
    void addPkProxySocket(ProxySocket* s);
    // Takes `s` out of every index; entries of other links under the same area id or type stay.
    void clearProxySocket(ProxySocket* s);
    KeystoneCrossData* getKeystoneCrossData() const { return m_keystoneCrossData; }
    // When the own gateway's link was last lost (0: not since the last take); take forgets it.
    time_t ownLinkLostAt() const { return m_ownLinkLostAt; }
    time_t takeOwnLinkLostAt();

private:
    KeystoneCrossData* m_keystoneCrossData;
    MAP_UINT_2_PROXYSOCKET m_mapAid2ProxySocket;
    MAP_UINT_2_PROXYSOCKET m_mapAid2PkProxySocket;
    MAP_UINT_2_PROXYSOCKET m_mapProxyType2PkProxySocket;
    ProxySocket* m_proxySocket = nullptr;
    time_t m_ownLinkLostAt = 0;
};
