// ForwardPacketToClientRunnable: the body of a forwarder thread (index 1: to all players, index 2: to listed
// players). The main thread appends to-client packets (addPacket); the thread swaps the list in, strips the
// routing prefix, builds one client packet and queues it, one reference per target, on every target client.
// The thread waits on its own condition with a predicate (pending packets or exit), so no wake-up is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/CrossData.h"
#include "thread/Cond.h"
#include "thread/Mutex.h"
#include "thread/Thread.h"

class KeystonePacketHandle;
class ClientSocketMgr;
class Packet;

class ForwardPacketToClientRunnable : public Runnable {
public:
    ForwardPacketToClientRunnable(int idx, ClientSocketMgr* clients);
    ~ForwardPacketToClientRunnable() override;

    const char* GetClassName() override { return "ProxyForwardPacketToClientRunnable"; }
    void run() override;

    // Main thread: takes over the caller's packet reference and wakes the thread.
    void addPacket(Packet* packet);
    // Asks the thread to end and wakes it.
    void requestExit();
    bool swapPacketList();
    // One received to-client packet (read position at the body); releases nothing. Public for tests and
    // benchmarks: the delivery of one packet without the thread.
    void doForwardToClient(Packet* packet);
    int getIdx() const { return m_idx; }

    // The client packet for a to-client body: header fields of `from`, the bytes at clientOff.. of its body.
    static Packet* buildClientPacket(Packet* from, size_t clientOff);

private:
    void deliver(Packet* q, uint64_t key, bool toAll);

    int m_idx;
    ClientSocketMgr* m_clients;
    Mutex m_mutex;
    std::unique_ptr<PacketList> m_packetPushList;  // guarded by m_mutex
    std::unique_ptr<PacketList> m_packetList;      // the thread only
    std::atomic<size_t> m_pending{0};
    Cond m_condForward;
    std::string m_sendData;
    uint64_t m_nextStatUs = 0;
};
