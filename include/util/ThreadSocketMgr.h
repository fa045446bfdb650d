// ThreadSocketMgr: the meeting point of one kind of peer. The I/O threads append every framed packet of its
// sockets to the producer-side input map (pushInputMessage, or pushInputMessages for the packets of one
// framing pass; both under m_inputQueueMutex); the bound PacketHandle swaps the whole map in with one
// pointer exchange and handles it on its own thread. An entry holds one reference on its socket and one on
// each queued packet. The manager also carries the traffic statistics of its sockets; the epoll thread runs
// their report (OnTimer). Manager and handle are bound for life; neither owns the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "analyst/NetStatic.h"
#include "net/CrossData.h"
#include "net/Socket.h"
#include "thread/Cond.h"
#include "thread/Mutex.h"

class PacketHandle;

class ThreadSocketMgr : public IOpCode2Name, public PacketInput {
public:
    // Binds `handle` to this manager (not owned; must outlive it, as must pCrossData).
    ThreadSocketMgr(CrossData* pCrossData, PacketHandle* handle);
    ~ThreadSocketMgr() override;
    ThreadSocketMgr(const ThreadSocketMgr&) = delete;
    ThreadSocketMgr& operator=(const ThreadSocketMgr&) = delete;

    const std::string& getLuaOpCodeName(unsigned short luaOpCode) override;
    const char* GetThreadSocketMgrName() override { return ""; }

    // I/O threads: takes over the packet reference; the first packet of a socket in a batch takes a socket
    // reference for the map entry.
    void pushInputMessage(Socket* s, Packet* packet);
    // I/O threads: the packets of one framing pass, in order, under one lock acquisition (one signal);
    // otherwise as count calls of pushInputMessage. Takes over one reference per packet.
    void pushInputMessages(Socket* s, Packet* const* packets, size_t count) override;
    ThreadSocketMgr* inputOwner() override { return this; }
    // Any thread: packets waiting in the input map for `s` (0 when none).
    size_t getInputMessageSize(Socket* s);
    // Releases what an input map still holds at its owner's destruction: every packet and every entry's
    // socket reference (the map's own, net/Socket.h), then empties it.
    static void destroyInputMap(MessageQueue* queue, const char* from);
    // Epoll thread, once per statistics period: the traffic report (names the statistics on the first call).
    void OnTimer(uint64_t nowUS);

    MessageQueue*& getInputQueue() { return m_inputQueue; }
    Mutex& getInputQueueMutex() { return m_inputQueueMutex; }
    uint32_t* getInputPacketNum() { return &m_inputPacketNum; }
    CrossData* getCrossData() { return m_pCrossData; }
    PacketHandle* getBindingPacketHandle() { return m_pPacketHandle; }
    CNetStatic& GetNetStatic() { return m_NetStaticSocketMgr; }
    // Signalled on every arrival when bUseCondSelf is set (a worker handling its own queue waits on it).
    Cond& getCondPacket() { return m_condPacket; }

protected:
    CNetStatic m_NetStaticSocketMgr;
    bool m_bInitNeeded;  // epoll thread only
    Mutex m_inputQueueMutex;
    MessageQueue* m_inputQueue;  // guarded by m_inputQueueMutex (the pointer changes only in the swap)
    CrossData* m_pCrossData;
    PacketHandle* m_pPacketHandle;
    uint32_t m_inputPacketNum;  // guarded by m_inputQueueMutex
    Cond m_condPacket;
};
