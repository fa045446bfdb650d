// ProxyPacketHandle: gateway registration and the routing of everything a gateway sends (client messages to
// the scripts or the player's scene server, cross-server opcodes, player counts, logout notices, reload
// answers for tools), the player-leave report to the state machine, and the push toward a gateway that
// hands administration traffic (packet ids 1-1000) back to its tool. Main thread only.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "util/PacketHandle.h"

class ProxySocket;
class ProxySocketMgr;

// Packet ids below this are administration-tool indexes.
const uint32_t COMMANDER_PACKID_MAX = 1000;

class ProxyPacketHandle : public PacketHandle {
public:
    static ProxyPacketHandle* getInstance();
    // A refused identity quiet this long ends its refusal episode; this many identities are remembered.
    static constexpr time_t REFUSAL_EPISODE_GAP_S = 600;
    static constexpr size_t REFUSED_KEPT = 256;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    using PacketHandle::pushOutputPacket;
    // The push toward a gateway: a packet id of 1-1000 goes to that tool while it is connected (except the
    // gateway's own notices 2002 and 2003). Takes over the reference.
    void pushOutputPacket(ProxySocket* s, Packet* packet);
    int handleProxyRegisterPacket(ProxySocket* s, Packet* packet);
    static const char* identityRefusal(uint16_t harborType, uint32_t fromAid);
    int handleDisconnectPacket(ProxySocket* s, Packet* packet);
    void HandlePlayerLeave(uint64_t gpid, bool softLeave, bool isGameLogin, uint32_t packetId);
    int handleServerAlivePacket(ProxySocket* s, Packet* packet);
    int handlePkServerLoginPacket(ProxySocket* s, Packet* packet);
    ProxySocketMgr* getProxySocketMgr();
    // Once a second: when the own gateway has been gone for the logout time-out, its online players are
    // taken as having left when it went (logged out now unless they came back), and the identity this
    // keystone answers gateways with changes, so that a gateway coming back closes the clients of those
    // players and they log in again. While it stays gone, a player made online later is taken so too.
    void checkOwnGatewayAbsence(time_t now);
    // Client messages and the accepted cross-server opcodes (also a kept login, handed on later). mayHold
    // false: a login is not kept again while a logout is under way (it was kept past its limit already) but
    // goes to the scripts, which refuse it.
    void handleClientPacket(ProxySocket* s, Packet* packet, bool mayHold = true);

private:
    ProxyPacketHandle() = default;
    // The cross-server opcodes 34-40: false when this kind of keystone must not take the opcode.
    bool acceptCrossServer(Packet* packet);
    // The own gateway registered with start identity `identity` (0: it sent none). A new identity after a
    // known one means its process was started again: its online players lost their clients at `lostAt`.
    void takeOwnGatewayIdentity(uint64_t identity, time_t lostAt);
    // Every online player is taken as having left at `lostAt` (a leave without soft leave).
    void leaveOnlinePlayers(time_t lostAt);
    // The answer that refuses `s` because the world's gateway link is held by the gateway at `holder`
    // (address:port): aid 0, which no gateway binds, and the holder in the trailing field after the proof.
    static Packet* heldLinkRefusal(ProxySocket* s, uint16_t ownType, const std::string& holder);
    // A refused gateway reconnects and registers again for as long as it runs: its refusal is logged once
    // per episode. True when this refusal opens one (the identity was not refused within
    // REFUSAL_EPISODE_GAP_S); the refusals of an episode are counted, and the next episode's line says how
    // many the last one had.
    bool refusalOpensEpisode(uint16_t harborType, uint32_t fromAid, const std::string& peerIp, time_t now,
                             uint64_t& lastEpisodeRefusals);

    int32_t m_clientPort = -1;
    uint64_t m_ownGatewayIdentity = 0;  // the own gateway's last start identity, 0 while unknown
    // What this keystone answers gateways as its identity: its start identity until it gives players up.
    uint64_t m_answeredIdentity = 0;
    bool m_gatewayPlayersGivenUp = false;  // since the own gateway's last registration
    struct Refused {
        time_t lastSeen;
        uint64_t count;  // refusals in the episode
    };
    // Identities refused lately (harborType, area id, peer address); at most REFUSED_KEPT.
    std::map<std::tuple<uint16_t, uint32_t, std::string>, Refused> m_refused;
};

#define sProxyPacketHandle ProxyPacketHandle::getInstance()
