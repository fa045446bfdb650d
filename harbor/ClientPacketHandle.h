// ClientPacketHandle: the packet handle of every client connection (main thread). Each tick it handles the
// packets the client I/O threads framed: a per-connection budget per tick, a backlog for bursts (bounded by
// count and by bytes: a connection over either is closed), the sequence check, the re-stamping with gateway
// packet ids, and the dispatch by client opcode: game messages to the player's keystone (after the optional
// script filter), register, queue query, ping, role leave, and the latency probe. Replies go out through
// pushOutputPacket (any thread), which the frame sends with the 7-byte client header; the frame's client output
// bound disconnects a client whose output piles up.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "AddressBound.h"
#include "LogLimiter.h"
#include "util/PacketHandle.h"

class ClientSocket;
class ClientSocketMgr;

class ClientPacketHandle : public PacketHandle {
public:
    enum RetCode {
        RET_SUCCESS = 0,
        RET_NOTFOUNDKEYSTONE = 1,
        RET_MAXPLAYERNUM = 2,
        RET_PARAM_ERROR = 3,
        RET_MD5ERROR = 4,
        RET_MAX_DELAY_PLAYER_NUM = 5,
    };
    typedef std::list<ClientSocket*> DelayList;

    static ClientPacketHandle& getInstance();
    ~ClientPacketHandle() override;

    void handlePacketList() override;
    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;

    int handleRegisterPacket(ClientSocket* socket, Packet* packet);
    int handleCheckQueue(ClientSocket* socket, Packet* packet);
    void handleLogout(ClientSocket* socket);
    // Main thread: admits up to `most` waiting connections in their order, none while the gateway stops or
    // its own keystone link is gone. Answers how many.
    size_t admitWaiting(size_t most);
    int handleForwardPacket(ClientSocket* socket, Packet* packet);
    int handleKeepAlivePacket(ClientSocket* socket, Packet* packet);
    int handleRoleLeave(ClientSocket* socket, Packet* packet);

    void setPacketIdTime(uint32_t packetId, uint16_t luaOpcode);
    uint64_t getPacketIdTime(uint32_t packetId, uint64_t& start);
    ClientSocketMgr* getClientSocketMgr();

    // The register digest: MD5 of salt|-|aid|-|pid|-|ticket (ids as signed decimal; the ticket empty for a
    // client that sends none), 32 lowercase hex characters.
    static std::string registerDigest(const std::string& salt, uint32_t aid, uint32_t pid,
                                      const std::string& ticket = "");
    // The probe digest: MD5 of prefix|-|pid|-|suffix.
    static std::string monitorDigest(const std::string& prefix, uint32_t pid, const std::string& suffix);
    // Equality in time independent of where the texts differ.
    static bool constantTimeEquals(const std::string& a, const std::string& b);

    // Drops every backlog entry's socket reference (exit, before the frame closes its sockets).
    void releaseDelaySockets();

    static std::atomic<uint64_t> MS_TO_CLIENT_PACKET_NUM;

private:
    ClientPacketHandle() = default;
    // The packets of one connection within its budget, in order; answers how many were handled.
    uint32_t handleSocketPackets(ClientSocket* socket, PacketList& packets, uint32_t budget);
    // A backlog over its count or byte bound: logged, the connection closed. Answers whether it was.
    bool closeIfOverBound(ClientSocket* socket);
    void replyByte(ClientSocket* socket, uint16_t opcode, uint32_t packetId, uint8_t value);

    DelayList m_delayMessageSockets;
    std::map<uint32_t, uint64_t> m_packet_id_time;
    std::map<uint32_t, uint16_t> m_packet_id_lua_opcode;
    uint64_t m_nextPurgeMs = 0;
    size_t m_maxTraceSize = 0;
    AddressBuckets m_registerBuckets;  // register requests per peer address
    AddressBuckets m_monitorBuckets;   // latency probes per peer address
    LogLimiter m_seqLog{"sequence"};
    LogLimiter m_registerLog{"register"};
    LogLimiter m_forwardLog{"forward"};
    LogLimiter m_monitorLog{"monitor"};
    LogLimiter m_boundLog{"bound"};
};
