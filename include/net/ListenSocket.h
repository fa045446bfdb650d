// ListenSocket: a Socket that listens on a TCP port and, when readable, accepts every pending connection: an
// admission hook (checkSocket) decides, a second hook (createSocket) builds the connection, which is then
// registered; a refused peer gets one CLIENT_IP_LIMIT packet carrying its dotted address, then its descriptor
// is closed. The accept loop runs on the listener's I/O thread (client threads when isP2CSocket()) and on the
// epoll thread after an error or hang-up event; the two never accept at the same time.
// Registration: a listener that listens after construction is queued with the socket manager and put in the
// epoll set by the main loop at its next tick (SocketMgr::registerPendingListeners), when every constructor
// of a derived listener has run; registering from the constructor would let other threads run the hooks of a
// derived listener before its own constructor has run. So a program builds its listener on the main thread,
// checks isAccept() and is done; registerListener() registers at once for callers that cannot wait for the
// main loop (on the constructing thread, after construction). Ownership (net/Socket.h): the creation
// reference of a listener that listens belongs to the frame from construction on; one that does not listen
// stays the creator's, who releases it.
//
// Accepting never stops for good: the loop takes connections until the backlog is empty, so the next one
// makes a new readable edge. An accept that fails for want of descriptors (EMFILE, ENFILE) uses the process's
// spare descriptor: it is closed, one pending connection is accepted and closed at once (reset), and the
// spare is opened again, so the backlog drains while descriptors are short. A shortage the spare cannot
// bridge (it could not be opened again; ENOBUFS, ENOMEM) ends the pass and the main loop runs it again after
// ACCEPT_RETRY_MS (SocketMgr::retryAcceptLater). Each shortage episode writes two lines: the first failure
// ("Accept error: ") and, at the next accept that works, the counts. A listener with a connection cap
// (connectionCap) closes what it accepts at the cap the same way and counts it in one line per
// CAP_REFUSAL_LOG_MS.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/Socket.h"
#include "net/UnprovenSlots.h"
#include "thread/Mutex.h"

// Backlog of every listener.
const int LISTEN_BACKLOG = 1024;
// Delay before a pass that ended at a shortage runs again.
const uint64_t ACCEPT_RETRY_MS = 100;
// Connections one pass takes before the I/O thread serves its other sockets (and then this one again).
const int ACCEPT_PASS_BUDGET = 256;
// Interval of the line counting peers refused at a connection cap.
const uint64_t CAP_REFUSAL_LOG_MS = 10000;

class ListenSocket : public Socket {
public:
    // address: "" or "0.0.0.0" for all interfaces, else a dotted address or a host name to resolve.
    ListenSocket(unsigned short port, const std::string& address);

    // Registers the listening socket now (readable, writable, edge-triggered; one reference for the fd
    // table). Requires: construction is complete. False, with isAccept() cleared, when it is not listening
    // or the registration failed (the creation reference is then the caller's again); calling it again after
    // success changes nothing and answers true.
    bool registerListener();
    // Why construction left it not listening: the errno of the failed bind or listen (EADDRNOTAVAIL for an
    // address that does not resolve); 0 when it listens.
    int listenError() const { return m_listenError; }

    void Release() override;
    // The accept loop: 0 on the I/O thread, 1 or 2 on the epoll thread (an error or hang-up event). A pass
    // that ends at ACCEPT_PASS_BUDGET leaves the rest to the listener's I/O thread. Answers the connections
    // accepted (0 after an accept error).
    int readCallback(unsigned int events) override;

    // Builds the connection for an accepted descriptor, reference count 1, not registered. Base: a plain
    // Socket with the default receive buffer, marked with this listener's port.
    virtual Socket* createSocket(int fd);
    // Admission of an accepted descriptor and its peer address. Base: true.
    virtual bool checkSocket(int fd, const sockaddr_in* addr);
    // The setting whose list refused a peer, named in the refusal line. Base: the top-level `AllowIP`.
    virtual const char* allowSetting() const { return "AllowIP"; }
    // The most connections the listener keeps (0: no cap) and how many of them live now; at the cap a peer
    // is accepted and reset at once, before checkSocket, and only counted. Base: no cap. Any thread.
    virtual uint32_t connectionCap() const { return 0; }
    virtual uint32_t liveConnections() const { return 0; }
    // A peer port: the bytes a connection may send before it has proven itself (its largest legal
    // registration, header included; Socket::setUnproven), 0 for none (client ports, whose connections have
    // bounds of their own). With it the listener keeps at most UnprovenSlots' bounds of such connections, in
    // all and per address: at a bound a newcomer takes the place of the oldest one past its grace
    // (UnprovenSlots), or is reset at accept when there is none; each with one limited line. Any thread.
    virtual uint32_t unprovenBytes() const { return 0; }
    // Whether the listener counts its unproven connections against UnprovenSlots' bounds (base: yes). A port
    // whose idle connections must never keep the right one out bounds their buffers only.
    virtual bool countsUnproven() const { return true; }
    // The listener's unproven connections (test support).
    const UnprovenSlots& unprovenSlots() const { return *m_unprovenSlots; }

    // Writes the line counting the peers refused at the cap since the last one, when there are any and
    // CAP_REFUSAL_LOG_MS passed since the last line. The accept loop calls it; a program calls it from its
    // main loop too, so the count of a burst's end is written. Any thread.
    void reportCapRefusals(uint64_t nowMs);
    // Peers refused at the cap so far.
    uint64_t getCapRefusals() const { return m_capRefusedTotal.load(std::memory_order_relaxed); }
    // A shortage episode is open (its end not seen yet).
    bool isAcceptShort();

    // The process's spare descriptor, opened by the first listener. Test support: whether it is open, and
    // closing it (the next shortage opens it again before it uses it).
    static bool hasSpareDescriptor();
    static void closeSpareDescriptor();

protected:
    // Answers the refused peer with the CLIENT_IP_LIMIT packet and closes its descriptor.
    void refusePeer(int fd, const sockaddr_in& addr);

    sockaddr_in m_tempAddress;  // guarded by m_acceptMutex
    bool m_registered;          // owner's thread
    Mutex m_acceptMutex;        // one accept loop at a time (I/O thread or epoll thread)

private:
    friend class SocketMgr;
    // Under m_acceptMutex. A failed accept of a shortage: opens the episode (its one line) and counts it.
    void noteShortage(int err);
    // The episode's closing line, at the first accept that worked.
    void endShortage();
    // Frees the spare, accepts and resets one pending connection, opens the spare again; answers 0 when
    // one was shed, else the accept's errno (EAGAIN: nothing pending; -1: no spare).
    int shedOnePending(int listenFd);
    // A peer accepted at the cap: reset and counted.
    void refuseAtCap(int fd);
    // A peer accepted past the unproven bounds with no connection past its grace to make room: reset, with
    // one limited line.
    void refuseUnproven(int fd, const sockaddr_in& addr);
    // One limited line for a connection closed to make room for a newcomer from `addr`.
    void noteEviction(const UnprovenEviction& evicted, const sockaddr_in& addr);

    int m_listenError = 0;                  // set by the constructor only
    bool m_short = false;                   // under m_acceptMutex: a shortage episode is open
    int m_shortErr = 0;                     // under m_acceptMutex: errno that opened it
    uint64_t m_shortFailures = 0;           // under m_acceptMutex: failed accepts in the episode
    uint64_t m_shed = 0;                    // under m_acceptMutex: pending connections reset in the episode
    std::atomic<uint64_t> m_capRefused{0};  // refused at the cap since the last line
    std::atomic<uint64_t> m_capRefusedTotal{0};  // refused at the cap so far
    std::atomic<uint64_t> m_nextCapLogMs{0};     // earliest time of the next cap line
    std::atomic<bool> m_retryArmed{false};       // queued with SocketMgr::retryAcceptLater
    std::shared_ptr<UnprovenSlots> m_unprovenSlots;  // shared with the connections that hold a slot
};
