// KeystonePacketHandle: the packet handle of the gateway's keystone links (main thread). It accepts register
// answers (opening the client listener on the first one of the own link), builds a cross-server gateway's
// links from PKServers, obeys the keystone's commands on single clients (only from the link that serves the
// client), answers reload requests, hands to-client packets to the two forwarder threads, relays cross-server
// traffic and returns latency-probe answers. It owns the forwarder threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "LogLimiter.h"
#include "thread/Cond.h"
#include "thread/Thread.h"
#include "util/PacketHandle.h"

class Proxy;
class KeystoneClientSocket;
class KeystoneClientSocketMgr;
class ForwardPacketToClientRunnable;

class KeystonePacketHandle : public PacketHandle {
public:
    static KeystonePacketHandle& getInstance();
    ~KeystonePacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;

    void connectPkKeystone();
    void startThreads();
    void exitThreads();

    KeystoneClientSocketMgr* getKeystoneClientSocketMgr();
    void setProxy(Proxy* proxy) { m_proxy = proxy; }
    // The announced address and port (fixed once the own link was first connected).
    std::string getHarborExternalIp() const;
    uint32_t getHarborExternalPort() const;
    std::map<uint32_t, std::string> getMapAid2IpPort() const { return m_MapAid2IpPort; }
    std::map<std::string, uint32_t> getHostPort2Aid() const { return m_hostPort2Aid; }
    Cond& getCond() { return m_cond; }
    // The forwarder of an index (1 to all, 2 listed players); null before startThreads.
    ForwardPacketToClientRunnable* getForwarder(int idx) const;

private:
    KeystonePacketHandle() = default;
    int handleRegisterPacketRsp(KeystoneClientSocket* link, Packet* packet);
    int handleForwardPacket(KeystoneClientSocket* link, Packet* packet);
    void forwardToClient(KeystoneClientSocket* link, Packet* packet);
    void forwardToMyBase(KeystoneClientSocket* link, Packet* packet);
    void forwardToGameBase(KeystoneClientSocket* link, Packet* packet);
    void forwardToGameBases(KeystoneClientSocket* link, Packet* packet);
    // A command on one client is obeyed only from the link that serves that client.
    bool commandFromServingLink(KeystoneClientSocket* link, uint64_t key, const char* what);
    void answerByte(KeystoneClientSocket* link, uint16_t opcode, uint32_t packetId, uint8_t value);
    // Records the identity keystone `aid` answered the registration with; true when it differs from a known
    // earlier one (that keystone was started again, or gave up its players while this gateway was away). 0
    // (none sent) decides nothing.
    bool keystoneIdentityChanged(uint32_t aid, uint64_t identity);

    Cond m_cond;
    Thread m_forwardThread;
    Thread m_forwardWorldThread;
    ForwardPacketToClientRunnable* m_forwarders[3] = {nullptr, nullptr, nullptr};  // owned by the threads
    Proxy* m_proxy = nullptr;
    // The identity each keystone (by aid) last answered the registration with, 0 unknown; main thread.
    std::map<uint32_t, uint64_t> m_keystoneIdentity;
    std::map<uint32_t, std::string> m_MapAid2IpPort;
    std::map<std::string, uint32_t> m_hostPort2Aid;
    bool m_bProxyListened = false;
    bool m_bConnectPkKeystoneCalled = false;
    LogLimiter m_commandLog{"command"};
};
