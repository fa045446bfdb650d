// PacketHandle: the consumer side of a ThreadSocketMgr. On its own thread (the main thread, or a
// database-server worker) handlePacketList() swaps the manager's input map in and hands every packet to
// handle(), socket by socket and in arrival order per socket, then drops each entry's socket reference.
// Output goes the other way: pushOutputPacket queues a packet on the socket and the socket on its I/O
// thread's write list; any thread may call it. ms_outPacketNum counts queued output that no I/O thread was
// woken for, process-wide, for the main loop, which resets it and wakes the epoll thread. The programs derive
// and implement handlePacket and handleMonitorPacket.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/CrossData.h"

class ThreadSocketMgr;
class Socket;
class Packet;
class Cond;

class PacketHandle {
public:
    PacketHandle();
    virtual ~PacketHandle();
    PacketHandle(const PacketHandle&) = delete;
    PacketHandle& operator=(const PacketHandle&) = delete;

    // Dispatches one batch (the handle's thread).
    virtual void handlePacketList();
    // One packet: skips it (released) when it comes from a disconnected client link, times the handler,
    // records the statistics, releases the packet.
    virtual void handle(Socket* s, Packet* packet);
    // Takes over the packet reference. Null packet: nothing; null socket: the packet is released.
    virtual void pushOutputPacket(Socket* s, Packet* packet);
    // Takes over every packet reference of the list and leaves the list as it was (the caller clears it
    // without releasing). Null socket or list: nothing, the packets stay with the caller.
    virtual void pushOutputPacketList(Socket* s, PacketList* list);
    // The program's dispatcher, and the handler of the latency probe MSG_DO_MONITOR (49). Results unused.
    virtual int handlePacket(Socket* s, Packet* packet) = 0;
    virtual int handleMonitorPacket(Socket* s, Packet* packet) = 0;

    void bindThreadSocketMgr(ThreadSocketMgr* mgr) { m_pThreadSocketMgr = mgr; }
    // The bound manager; none is a programming error and stops the process.
    ThreadSocketMgr* getBindingThreadSocketMgr();
    Cond& getCondPacket();
    // Takes the manager's input map when the handle's own is empty, and gives the taken packets' bytes back
    // to their sockets' input bound (reads paused there resume). An override of handlePacketList swaps
    // through it.
    void swapQueue();

    uint32_t getTotalHandlePackets() const {
        return m_onetimeTotalHandlePackets.load(std::memory_order_relaxed);
    }
    void setTotalHandlePackets(uint32_t n) {
        m_onetimeTotalHandlePackets.store(n, std::memory_order_relaxed);
    }
    static uint32_t getOutPacketNum() { return ms_outPacketNum.load(std::memory_order_acquire); }
    static void setOutPacketNum(uint32_t n) { ms_outPacketNum.store(n, std::memory_order_release); }
    // The count before the reset; the main loop uses it to decide whether to wake the epoll thread.
    static uint32_t takeOutPacketNum() { return ms_outPacketNum.exchange(0, std::memory_order_acq_rel); }

    // Packets queued for output since the main loop last looked (any thread adds).
    static std::atomic<uint32_t> ms_outPacketNum;

protected:
    MessageQueue* m_pInputQueue;  // the handle's thread only
    ThreadSocketMgr* m_pThreadSocketMgr;
    std::atomic<uint32_t> m_onetimeTotalHandlePackets;
    uint32_t m_inputPacketNum;  // the handle's thread only
};
