// Worker threads of vault: a Runner runs one worker's loop over its own input queue (a ClientSocketMgr made on
// the worker's stack). Producers reach a worker only through pushInputMessage, which wakes it: the loop sleeps
// on its condition until work is queued or it is asked to stop. Runners are created by the pool start and
// deleted by their Thread when the thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "thread/Cond.h"
#include "thread/Mutex.h"
#include "thread/Thread.h"
#include "util/PacketHandle.h"

class VaultCrossData;
class ClientSocketMgr;
class Socket;
class Packet;

// A worker's packet handle: counts each handled packet off the process-wide in-flight count.
class WorkerPacketHandle : public PacketHandle {
public:
    void handle(Socket* s, Packet* packet) override;
    // Releases every packet (and socket entry reference) still waiting in the handle's own queue.
    void dropQueued();

    // Packets queued to any worker and not yet handled (pushInputMessage adds, handle subtracts).
    static std::atomic<int64_t> s_inFlight;
};

class Runner : public Runnable {
public:
    Runner(uint16_t idx, const char* name, VaultCrossData* data) : idx(idx), name(name), data(data) {}
    ~Runner() override {}

    const char* GetClassName() override { return "DBRunner"; }
    void run() override;
    virtual void ThreadLoop5Minutes(uint64_t) {}
    virtual void beforeHandlePacketList() {}
    virtual void beforeLoop() {}

    PacketHandle* getPacketHandle() { return packetHandle; }
    void setPacketHandle(PacketHandle* h) { packetHandle = h; }
    // Takes over the packet reference on success; false (packet untouched) when the worker no longer takes
    // input.
    bool pushInputMessage(Socket* s, Packet* packet);
    // The requests of one main-loop tick, in order, under one lock with one wake-up. Takes over the packet
    // references on success; false (batch untouched) when the worker no longer takes input.
    bool pushInputBatch(const std::vector<std::pair<Socket*, Packet*>>& batch);
    // Packets waiting in this worker's queue for socket s.
    size_t queuedFor(Socket* s);
    // Cuts the current wait short (the exit flag is read after it).
    void wake() { m_workCond.broadcast(); }

protected:
    uint16_t idx;
    const char* name;
    VaultCrossData* data;
    PacketHandle* packetHandle = nullptr;

private:
    bool hasInput();

    Mutex m_queueLock;                    // guards m_inputMgr
    ClientSocketMgr* m_inputMgr = nullptr;  // the worker's stack; null before and after the loop
    Cond m_workCond;
};

class LuaRunner : public Runner {
public:
    LuaRunner(uint16_t idx, VaultCrossData* data) : Runner(idx, "LuaRunner", data) {}
    const char* GetClassName() override { return "DBLuaRunner"; }
    void run() override;
    void ThreadLoop5Minutes(uint64_t nowUs) override;
    void beforeLoop() override;
};

class RegionRunner : public Runner {
public:
    RegionRunner(uint16_t idx, VaultCrossData* data) : Runner(idx, "RegionRunner", data) {}
    const char* GetClassName() override { return "DBRegionRunner"; }
    void run() override;
};
