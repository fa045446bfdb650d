// Test frame of the network threads: the process-wide socket manager configured from
// fixtures/net/netthreads.lua (one client and two internal I/O threads), the epoll thread, a notification
// socket that wakes it, socket managers with recording packet handles, and a main-loop step (pump) that does
// what the program's main loop does between network passes. Everything runs over 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/CrossData.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "thread/Thread.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/NetRunnable.h"
#include "util/PacketHandle.h"
#include "util/ThreadSocketMgr.h"

namespace netenv {

// Shared state with the frame settings the tests need, set without a configuration file.
class TestCrossData : public CrossData {
public:
    explicit TestCrossData(int epollTimeoutMs) {
        m_epollTimeOut = epollTimeoutMs;
        m_isImmediately = true;
    }
};

inline void useConfig() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    ASSERT_TRUE(ConfigFile::getInstance().SetSource(CLUSTER_TEST_FIXTURES "/net/netthreads.lua", nullptr));
}

// A handle that hands every packet to a callback on the handling thread.
class FnHandle : public PacketHandle {
public:
    std::function<void(Socket*, Packet*)> onPacket;
    std::atomic<int> monitorPackets{0};

    int handlePacket(Socket* s, Packet* p) override {
        if (onPacket) onPacket(s, p);
        return 0;
    }
    int handleMonitorPacket(Socket*, Packet*) override {
        ++monitorPackets;
        return 0;
    }
};

// A manager with its handle, created together as the programs do.
struct Peer {
    FnHandle handle;
    ThreadSocketMgr mgr;
    explicit Peer(CrossData* cd) : mgr(cd, &handle) {}
};

// A listener whose connections go to one manager; remembers them and may shrink their receive buffer.
class MgrListener : public ListenSocket {
public:
    MgrListener(ThreadSocketMgr* mgr, int rcvBuf = 0)
        : ListenSocket(0, "127.0.0.1"), m_mgr(mgr), m_rcvBuf(rcvBuf) {}
    Socket* createSocket(int fd) override {
        if (m_rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_rcvBuf, sizeof m_rcvBuf);
        ThreadSocket* s = new ThreadSocket(m_mgr, fd, 0);
        s->setCreatorPort(static_cast<int>(getCreatorPort()));
        ++accepted;
        return s;
    }
    unsigned short boundPort() {
        sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(getFd(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    std::atomic<int> accepted{0};

private:
    ThreadSocketMgr* m_mgr;
    int m_rcvBuf;
};

// The running network of one test: I/O threads, the epoll thread and the notification socket. Stopping it
// stops the threads and closes every registered socket, as the program's exit does.
class Network {
public:
    explicit Network(int epollTimeoutMs = 1000) : crossData(epollTimeoutMs) {
        useConfig();
        SocketMgr& mgr = SocketMgr::getInstance();
        mgr.startIONetThreads(&crossData);
        m_notify = new Socket(INVALID_FD, 1024);
        m_notify->setName("sckNotify");
        m_notify->setIgonreHandleEvent(true);
        mgr.addSocket(m_notify);
        m_netRunnable = new NetRunnable(&crossData);
    }
    void addMgr(ThreadSocketMgr* m) { m_netRunnable->addThreadSocketMgr(m); }
    void start() { m_epollThread.start(m_netRunnable, "NetThread"); }
    ~Network() { stop(); }
    void stop() {
        if (m_stopped) return;
        m_stopped = true;
        // Asked to stop, then woken: a long epoll time-out does not stretch the teardown.
        m_netRunnable->setExit();
        wake();
        m_epollThread.exitJoin();
        SocketMgr::getInstance().exitIONetThreads();
        SocketMgr::getInstance().removeSocket(m_notify);
        m_notify->releaseRef();
        SocketMgr::getInstance().closeAll();
    }

    // One main-loop step: the cached clocks, each handle's batch in order with a wake-up of the epoll thread
    // when output was queued, the keep-alive sweep, then a short sleep that a reading I/O thread cuts short.
    void pump(std::initializer_list<PacketHandle*> handles, long sleepMs = 1) {
        crossData.setNotSleep(false);
        const uint64_t nowMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
        // Only the sweep reads the millisecond clock; the whole-second one stays, so nothing turns idle.
        g_GlobalVars.UNIX_MS_TIME = nowMs;
        for (PacketHandle* h : handles) {
            h->handlePacketList();
            if (PacketHandle::takeOutPacketNum() > 0) wake();
        }
        SocketMgr::getInstance().checkSocketAvailability(1000, 300);
        if (!crossData.isNotSleep()) crossData.getMainThreadCond().tryWait(sleepMs);
    }
    // Re-arms the notification socket so that the epoll thread returns and releases the I/O threads.
    void wake() { SocketMgr::getInstance().modifySocket(m_notify, EPOLLIN | EPOLLOUT); }

    // Pumps until `done` answers true or `limitMs` passed; answers `done()`.
    bool pumpUntil(std::initializer_list<PacketHandle*> handles, const std::function<bool()>& done,
                   long limitMs = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump(handles);
        }
        return true;
    }

    TestCrossData crossData;

private:
    Socket* m_notify;
    NetRunnable* m_netRunnable;
    Thread m_epollThread;
    bool m_stopped = false;
};

// A running network with a client-side and a server-side manager (both reporting statistics) and a listener
// on 127.0.0.1 whose connections go to the server side (with a shrunk receive buffer when rcvBuf > 0).
struct TwoPeers {
    Network net;
    Peer client;
    Peer server;
    MgrListener* listener;
    bool listening;

    explicit TwoPeers(int epollTimeoutMs, int rcvBuf = 0)
        : net(epollTimeoutMs), client(&net.crossData), server(&net.crossData) {
        net.addMgr(&client.mgr);
        net.addMgr(&server.mgr);
        net.start();
        listener = new MgrListener(&server.mgr, rcvBuf);
        listening = listener->registerListener();
    }
    // The threads stop (and the registered sockets close) before the managers go.
    ~TwoPeers() { net.stop(); }
    // A new client-side link connected to the listener, or null.
    ThreadSocket* connect() {
        ThreadSocket* s = new ThreadSocket(&client.mgr, INVALID_FD, 0);
        if (s->connect("127.0.0.1", listener->boundPort())) return s;
        s->releaseRef();
        return nullptr;
    }
    void pump() { net.pump({&client.handle, &server.handle}); }
    bool pumpUntil(const std::function<bool()>& done, long limitMs = 60000) {
        return net.pumpUntil({&client.handle, &server.handle}, done, limitMs);
    }
};

// A packet with `body` bytes of body, Lua opcode 1001 and the given id.
inline Packet* makePacket(uint32_t id, const void* body, size_t n, uint16_t opcode = 0,
                          uint16_t luaOp = 1001) {
    Packet* p = new Packet(id, opcode, luaOp, n);
    if (n > 0) p->Append(body, n);
    p->updateMsgSize();
    return p;
}

}  // namespace netenv
