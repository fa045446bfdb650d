// Socket: one TCP connection of a server process (an outgoing link, an accepted connection, or a listener
// through ListenSocket). It owns its descriptor, a receive buffer, a double-buffered send queue and a
// reference count; the last releaseRef() calls Release(), which deletes the object. Threads: the socket's own
// I/O thread reads, frames and sends (readCallback(0), writeCallback()); the epoll thread flags errors
// (readCallback(1/2)) and completes non-blocking connects; any thread may push packets or take and drop
// references; the main thread connects, disconnects and sweeps. Every thread using a socket holds a
// reference. Descriptor rule: closeSocket()/disconnect() shut the connection down and set getFd() to
// INVALID_FD, but the descriptor number stays allocated until the last reference is released, so a running
// recv/send never reaches a reused number. Descriptor 0 is never a connection's: start-up keeps 0, 1 and 2
// open (App::ensureStdDescriptors), so the constructors read fd 0 as "make a new descriptor". Registration
// goes through SocketMgr (addSocket answers whether the socket is in the fd table and the epoll set).
//
// Who holds a reference, from creation to deletion (the one rule the frame and the programs follow):
// - The creation reference (count 1 after construction) is the creator's until the socket goes live:
//   connect() or noBlockConnect() answering true, a connection accepted by a listener (from the start), a
//   listener that listens (ListenSocket: at its registration). Then it passes to the frame. The frame drops
//   it once the socket is finished: after disconnect() (whoever calls it: the keep-alive sweep, closeAll at
//   exit, the program) at the end of the main thread's next sweep call, and after a failed non-blocking
//   connect right after onNoBlockConnectFail() returns. When connect()/noBlockConnect() answer false, or a
//   listener does not listen, the creator keeps it and releases it itself.
// - The fd table holds one while the socket is registered; the epoll thread one per event it handles; each
//   I/O-thread read or write list one per membership; each input-map entry one until the handle has handled
//   that socket's batch; a listener one across accept().
// - A program that keeps a pointer past onDisconnect() (a reconnect task, a resume table, a current-link
//   field) takes its own reference with applyRef() and releases it itself, also from onDisconnect(). A
//   program never releases the creation reference of a live socket: the frame does.
// So closeAll (exit) disconnects every registered socket and drops only the table's and the frame's
// references; sockets the program still holds stay valid until their holders release them.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/LinearBuffer.h"
#include "thread/Mutex.h"
#include "util/BlockPool.h"

class LogLimiter;
class Packet;
class ThreadSocketMgr;
class UnprovenSlots;

// "No descriptor": getFd() of a closed socket or one whose descriptor could not be created; given to the
// constructor (as is 0) it asks for a new descriptor.
const int INVALID_FD = -1;

enum SOCKET_TYPE { stUnknown = 0, stServerAccepted = 1, stClientConnected = 2, stListner = 3 };

// Which bounds apply to a socket's queues (setLinkKind). lkDefault: a client link when isP2CSocket(), else a
// server link.
enum SOCKET_LINK_KIND { lkDefault = 0, lkClient = 1, lkServer = 2 };

// Per-socket bounds of queued bytes, process-wide (CrossData::init reads them from section NetBuffer; 0 means
// no bound). Output is counted from push to sent; input from framing to handling.
//   inputMax: a socket whose packets waiting in its manager's input map reach it stops reading until the
//     handling thread drains them, then is read again (no edge is lost).
//   clientOutputMax: a client link whose pending output would pass it is disconnected (logged), the packet
//     dropped.
//   serverOutputSoft / serverOutputHard: a server link never drops a packet; past the soft bound it logs
//     (at most once per SOFT_BOUND_LOG_SECONDS), past the hard bound it is flagged as a network failure, so the
//     program's reconnect and resume rules take over.
struct SocketBounds {
    uint64_t inputMax;
    uint64_t clientOutputMax;
    uint64_t serverOutputSoft;
    uint64_t serverOutputHard;
};
// Defaults (bytes), generous: they stop runaway peers, not busy ones.
const uint64_t DEFAULT_INPUT_MAX_BYTES = 64ull << 20;
const uint64_t DEFAULT_CLIENT_OUTPUT_MAX_BYTES = 32ull << 20;
const uint64_t DEFAULT_SERVER_OUTPUT_SOFT_BYTES = 256ull << 20;
const uint64_t DEFAULT_SERVER_OUTPUT_HARD_BYTES = 2048ull << 20;
// Bytes one read call takes from a socket before the I/O thread serves the others and reads it again
// (Socket::setReadBudget changes it).
const size_t READ_BUDGET_BYTES = 1024 * 1024;
// What a queued input packet costs beyond its bytes (object, queue slot), counted against inputMax.
const uint64_t INPUT_PACKET_OVERHEAD = 160;
// Rate limit of the soft-bound and partial-packet warnings of one socket.
const time_t SOFT_BOUND_LOG_SECONDS = 10;

// Receive buffer of a socket constructed with size 0; it also bounds the packets the socket frames and sends.
const unsigned int DEFAULT_RECV_BUFFER_SIZE = 4 * 1024 * 1024;

// Client links carry a u32 sequence number (never 0) after each packet body; fixed for every program.
const int PROFILE_ENABLE_C2P_PKG_SEQ = 1;
// Bytes of that trailing sequence number.
const int CLIENT_PKG_SEQ_SIZE = 4;
// Bytes of the size field at the start of both headers.
const int PACKET_SIZE_FIELD_BYTES = 4;
// Most packets one sendmsg gathers: two iovecs (wire header, body) each within the system's IOV_MAX.
const size_t SEND_BATCH_PACKETS = 512;

// Cross-domain policy exchange answered on the first drain of a connection (no terminating NUL on the wire).
extern const char SWF_POLICY_REQUEST[];
extern const char SWF_POLICY_RESPONSE[];
const int SWF_POLICY_REQUEST_LEN = 22;
const int SWF_POLICY_RESPONSE_LEN = 109;

// The 16-byte table that client links scramble their stream with (shared with the game clients). A program
// may replace it once at start-up, before the I/O threads run (setEncyptKey); it is read-only afterwards.
const int ENCYPT_KEY_SIZE = 16;
extern unsigned char encypt_key[ENCYPT_KEY_SIZE];
void setEncyptKey(const unsigned char key[ENCYPT_KEY_SIZE]);
// In place: byte i ^= encypt_key[(i + counter) & 15]; then counter += len (u32, wrapping). Its own inverse.
void EncryptPkg(unsigned char* bytes, int len, unsigned int& counter);
inline void DecryptPkg(unsigned char* bytes, int len, unsigned int& counter) {
    EncryptPkg(bytes, len, counter);
}

class Socket {
public:
    // Every pointer in a queue carries one packet reference owned by the socket.
    typedef std::deque<Packet*, BlockPoolAllocator<Packet*>> PacketList;

    // fd 0 or INVALID_FD (any negative value) creates a new IPv4 stream descriptor; any other fd is taken
    // over. recvBufferSize 0 means DEFAULT_RECV_BUFFER_SIZE.
    Socket(int fd, unsigned int recvBufferSize);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // ---- hooks (slot order) ----
    // Frees the object; called exactly once, by the releaseRef() that drops the last reference.
    virtual void Release();
    // Client links (7-byte small header, trailing sequence number, descrambling): true in their classes.
    virtual bool isUseSmallHeader() const { return false; }
    virtual bool isP2CSocket() const { return false; }
    // Takes over the packet reference; answers how many packets it passed on. Base: releases it, answers 0.
    virtual int onRead(Packet* packet);
    // On the thread that completed the connection (connecting thread, listener's I/O thread, epoll thread).
    // The socket is registered; a connected or accepted one's creation reference is the frame's by now.
    virtual void onConnect() {}
    // Called by disconnect() after the connection was closed, only when it was connected; main thread. The
    // socket is out of the fd table; the frame still holds the creation reference until its next sweep call,
    // so the object stays valid through this hook and the rest of the current tick.
    virtual void onDisconnect();
    // 1: epoll reported EPOLLERR, 2: EPOLLHUP (both only flag); anything else drains and frames. Answers the
    // packets framed, 0 after an error, 1 after a policy answer.
    virtual int readCallback(unsigned int events);
    // Sends from the send queue, gathering the queued packets into one sendmsg (up to SEND_BATCH_PACKETS
    // each); answers the packets sent completely. The socket's I/O thread only.
    virtual int writeCallback();
    // Called after each packet was sent completely; true ends the current sending pass: the packets the
    // system already took in the same sendmsg are completed too (the packet in flight is finished), and no
    // further packet is started.
    virtual bool afterSendPacket(Packet* packet);
    // Main thread, from the keep-alive sweep (which holds a reference meanwhile) while the socket is idle;
    // typically shutdown() or disconnect(). Nothing changes hands.
    virtual void onOverTime() {}
    // Epoll thread, after a failed non-blocking connect left the fd table and the epoll set; its descriptor
    // is closed and its receive buffer freed already (getFd() is INVALID_FD; closeSocket() here is
    // harmless). The hook arranges any retry; right after it returns the frame drops the creation reference
    // it took over from noBlockConnect(), so a hook that keeps this object (a reconnect task) takes its own
    // reference first; what it keeps is the object and its queued output, nothing of the system's.
    virtual void onNoBlockConnectFail() {}
    // Flags the connection as failed (logged); the keep-alive sweep closes it. An override that wants the
    // connection closed must end in this base behaviour.
    virtual bool netErrorOccur(int errorCode, const char* reason);
    virtual bool usleep(int) { return true; }

    // ---- naming and identity ----
    void setName(const std::string& name);
    std::string getName() const;
    void setId(uint64_t id) { m_u64Id.store(id, std::memory_order_relaxed); }
    uint64_t getId() const { return m_u64Id.load(std::memory_order_relaxed); }
    uint32_t getSocketPid() const { return m_sckPid.load(std::memory_order_relaxed); }
    void setSocketPid(uint32_t pid) { m_sckPid.store(pid, std::memory_order_relaxed); }
    // Marks an accepted socket and records its listener's port.
    void setCreatorPort(int port);
    uint32_t getCreatorPort() const { return m_portCreator; }
    SOCKET_TYPE getSocketType() const { return m_st; }
    // ",sckpid=<pid>,name=<name>,socketid:<id>,fd=<fd>,pSocket=<address>": the suffix of every line about a
    // socket.
    std::string getIdentity() const;

    // ---- state accessors (any thread) ----
    int getFd() const { return m_fd.load(std::memory_order_acquire); }
    // The descriptor number the socket was made with, its fd-table slot: unlike getFd() it survives
    // closeSocket() (the number stays allocated until the last release). INVALID_FD when there is none.
    int getSlotFd() const { return m_ownedFd; }
    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    bool isAccept() const { return m_isAccept.load(std::memory_order_acquire); }
    bool isBlockConnect() const { return m_isBlockConnect.load(std::memory_order_acquire); }
    bool isNetErrorOccur() const { return m_isNetErrorOccur.load(std::memory_order_acquire); }
    bool isNetErrorChecked() const { return m_isNetErrorChecked.load(std::memory_order_acquire); }
    void setNetErrorChecked() { m_isNetErrorChecked.store(true, std::memory_order_release); }
    bool writeIsAgain() const { return m_writeIsAgain.load(std::memory_order_acquire); }
    bool isIgnoreHandleEvent() const { return m_isIgnoreHandleEvent.load(std::memory_order_acquire); }
    void setIgonreHandleEvent(bool ignore) { m_isIgnoreHandleEvent.store(ignore, std::memory_order_release); }
    uint32_t getRefCount() const { return m_refCount.load(std::memory_order_acquire); }
    // The pending-write-list flag, set and cleared by the I/O thread bodies (under their own mutex).
    uint32_t getIsInWriteQueue() const { return m_isInWriteQueue.load(std::memory_order_acquire); }
    void setIsInWriteQueue(unsigned int v) { m_isInWriteQueue.store(v, std::memory_order_release); }
    std::string getDstHost() const;
    // Dotted text and host-order port of m_addr.
    std::string getIP() const;
    unsigned short getPort() const;
    // Writes the descriptor's peer address as dotted text; false when the system cannot tell.
    bool getPeerIp(std::string& ip) const;
    static uint32_t getSocketNum() { return ms_socketNum.load(std::memory_order_relaxed); }

    // ---- bounds of the queues ----
    // Marks the link kind for the bounds; any thread, usually right after construction.
    void setLinkKind(SOCKET_LINK_KIND kind) { m_linkKind.store(kind, std::memory_order_release); }
    // True when the client bound applies.
    bool isClientLink() const;
    // Bytes pushed and not yet sent (both queues).
    uint64_t getOutputBytes() const { return m_outBytes.load(std::memory_order_acquire); }
    // Input queued for handling: the manager adds when a packet enters its input map, the handling thread
    // gives back once the packet was handled (which resumes paused reads below the bound).
    void addInputBytes(uint64_t bytes);
    void handledInput(uint64_t bytes);
    // What one queued input packet counts against the bound: its bytes plus INPUT_PACKET_OVERHEAD. Adding and
    // giving back use this one count, so the two sides always match.
    static uint64_t inputCost(const Packet* packet);
    uint64_t getInputBytes() const { return m_inBytes.load(std::memory_order_acquire); }
    bool isReadPaused() const { return m_readPaused.load(std::memory_order_acquire); }
    // The last read stopped at its budget with more possibly waiting; answers and clears the mark (the
    // socket's I/O thread queues it again).
    bool takeReadMore() { return m_readMore.exchange(false, std::memory_order_acq_rel); }
    // Queues the socket for reading on its I/O thread and wakes it (nothing once closed).
    void requestRead();
    static void setBounds(const SocketBounds& bounds);
    static void setReadBudget(size_t bytes) { ms_readBudget.store(bytes ? bytes : READ_BUDGET_BYTES); }
    static size_t getReadBudget() { return ms_readBudget.load(std::memory_order_relaxed); }
    static SocketBounds getBounds();

    // ---- connections that have not proven themselves ----
    // A peer listener, before the socket is registered: until markProven() the receive buffer and the queued
    // input stay within `bytes` (the largest legal registration of the port's links, header included), and
    // the socket holds the slot `ticket` of `slots` (given back at markProven() or when it is closed, or
    // taken by a newcomer once the socket has had its grace: evictUnproven). A packet longer than the bound
    // is not framed: reads stop until the socket is proven, so its sender holds `bytes` at most until the
    // registration deadline closes it.
    void setUnproven(uint32_t bytes, const std::shared_ptr<UnprovenSlots>& slots, uint64_t ticket);
    // UnprovenSlots::Evict for a socket (`socket`) whose slot went to a newcomer: shut down; the sweep closes
    // it. Touches only this class's own members: it may run while the socket is being destroyed (its
    // destructor waits in giveUnprovenSlot() for the slots' lock, held meanwhile).
    static void evictUnproven(void* socket);
    // Its registration was accepted: the bounds are lifted, the slot given back, stopped reads resumed. Any
    // thread (the handler's).
    void markProven();
    bool isUnproven() const { return m_unprovenBytes.load(std::memory_order_acquire) != 0; }
    // Where the lines of this connection's life go: client links, connections that have not proven themselves
    // and links whose end is ordinary have a limiter of their kind; null for the cluster's proven links
    // (written in full).
    LogLimiter* connectionLines() const;
    // A link this program dialled, from its making until its peer accepted its registration. A close
    // meanwhile is the peer refusing it, which the connector reports once per refusal episode
    // (net/PeerRetry.h): its own lines are INFO, not an ERROR each try. Any thread.
    void setAwaitingRegistration(bool awaiting) {
        m_awaitingRegistration.store(awaiting, std::memory_order_release);
    }
    bool isAwaitingRegistration() const { return m_awaitingRegistration.load(std::memory_order_acquire); }
    // A link whose far side ends it as a matter of course (an administration tool closes its connection after
    // its commands): once proven, the lines of its life go to `lines` (a limiter that outlives the socket),
    // and its failures are INFO. Any thread, before the socket is registered.
    void setOrdinaryEnd(LogLimiter* lines) { m_ordinaryEnd.store(lines, std::memory_order_release); }
    // A line about this connection failing: ERROR, or INFO while it awaits its registration's acceptance or
    // on a proven link whose end is ordinary (setOrdinaryEnd); limited as connectionLines() says.
    void logFailure(const std::string& line);

    // ---- references ----
    // Adds one; a count of 0 is a programming error and stops the process. Answers the new count.
    uint32_t applyRef();
    // Drops one; the release that reaches 0 calls Release() with no lock held.
    void releaseRef();

    // ---- connecting ----
    // Blocking connect (dotted IPv4 text used as is, other names resolved); true when connected and
    // registered. On failure the descriptor is closed: the caller releases this socket and retries with a new
    // one.
    bool connect(const std::string& host, unsigned short port);
    // Non-blocking connect: true when connected or in progress (the epoll thread decides later: onConnect()
    // or onNoBlockConnectFail()); the creation reference then belongs to the frame. False when the host did
    // not resolve or the connect failed at once: the socket is unregistered and closed, and the creator
    // keeps its reference.
    bool noBlockConnect(const std::string& host, unsigned short port);
    // Listener, for a socket it created: takes the peer address and completes the connection; false when it
    // could not be registered (then it is closed and not connected).
    bool accept(const sockaddr_in* addr);
    // Non-blocking mode, TCP_NODELAY, connected; registers when m_isBlockConnect is set; then onConnect().
    // False when the registration failed: the socket is then closed and onConnect() not called.
    bool _OnConnect();
    // Completion of a non-blocking connect (already registered); done once, by whichever thread sees it
    // first, which then queues a read (data that came with the completion) and a write when output waits.
    void onNoBlockConnect();

    // ---- closing ----
    // Unregisters; when connected or listening also closes and (if connected) calls onDisconnect(). A
    // creation reference the frame holds is dropped at the end of the next sweep call (see the rule above),
    // so the caller may use the object until its current work is done.
    void disconnect();
    // Shuts the connection down and clears getFd(); the descriptor itself is closed at the last release.
    void closeSocket();
    // Shuts both directions down without closing or unregistering; answers the system call's result.
    int shutdown();

    // ---- options ----
    bool nonBlocking();
    bool blocking();
    bool disableBuffering();
    int reuseAddr(bool on);

    // ---- activity ----
    void updateLastTime();
    // The cached clock at the last updateLastTime() (or the construction).
    time_t getLastUpdateTime() const { return m_lastUpdateTime.load(std::memory_order_relaxed); }
    // Main thread, from the keep-alive sweep: calls onOverTime() when the cached clock is at least `seconds`
    // past the last activity. A link kind with a deadline of its own (registration) checks it here too.
    virtual void checkOverTime(long seconds);
    // Re-arms the socket in the epoll set for readable and writable edges (wakes the epoll thread).
    void postEvent();

    // ---- receive path ----
    // Frames every complete packet in the receive buffer; answers the sum of the onRead answers. The onRead
    // calls of one pass sit between beginReadBatch and endReadBatch.
    int createPacket();

    // ---- send path ----
    // Take over one reference per packet (the list variant leaves the caller's list as it was).
    void pushOutPacket(Packet* packet);
    void pushOutPacketList(PacketList& list);
    // The list becomes a copy of the push queue, one packet reference taken for each copy (the caller
    // releases them, or hands them on with pushOutPacketList); the push queue is unchanged.
    void copyOutPacketList(PacketList& list);
    // Moves this lost link's unsent output to `successor`: the send queue (its front packet restarted from
    // byte 0, a latency probe losing the send time stamp it got here), then the push queue, in order,
    // appended to the successor's push queue with their references; this socket's queues are left empty and
    // the successor is queued for writing. Any thread (typically the main thread on a resume); the send
    // queue is taken under the lock its I/O thread holds while sending, so a send in progress ends first.
    // Requires: successor is held by the caller. A null successor or this socket itself: nothing happens.
    void moveOutPacketList(Socket* successor);
    // Puts the socket on its I/O thread's write list and wakes that thread; false (nothing done) once it is
    // closed or before the I/O threads exist.
    bool requestWrite();
    // Exchanges the queues when the send queue is empty and the push queue is not (under the send lock).
    void swapWriteQueue();
    // False only while an EAGAIN wait is younger than its deadline (the EAGAIN second + 1).
    bool isWriteAgainTimeOut() const;

    // A new IPv4 stream descriptor (or -1).
    static int createTCPFileDescriptor();
    // The system's text for an error number (thread-safe).
    static std::string errorText(int err);

    // The frame's hold of the creation reference (see the rule above). takeFrameRef() answers whether the
    // frame held it and clears the mark, so exactly one caller drops it.
    void setFrameRef() { m_frameRef.store(true, std::memory_order_release); }
    bool takeFrameRef() { return m_frameRef.exchange(false, std::memory_order_acq_rel); }
    bool hasFrameRef() const { return m_frameRef.load(std::memory_order_acquire); }

protected:
    friend class SocketMgr;
    // A failed non-blocking connect, out of the fd table, never read: closes the descriptor and frees the
    // receive buffer now (a send the program's output started ends first). Epoll thread.
    void dropFailedConnect();
    // True for the one caller that decides a non-blocking connect's outcome (completion or failure).
    bool claimConnectOutcome() { return !m_noBlockDone.exchange(true, std::memory_order_acq_rel); }
    // Registration in the process-wide fd table and epoll set; false when the socket could not be registered.
    bool registerInManager();
    void unregisterFromManager();
    // The descriptor for system calls: valid until destruction even after closeSocket().
    int ioFd() const { return m_ownedFd; }
    // IPv4 address of a dotted text or a host name (reentrant look-up); false when it does not resolve.
    static bool resolveHost(const std::string& host, in_addr& out);
    // Records host as the target and fills the address; false when the host does not resolve.
    bool setTarget(const std::string& host, unsigned short port);
    // Receive path pieces (common/net/SocketRecv.cpp).
    // One client packet of packSize bytes (complete in the buffer) as a 33-byte-header packet; null after
    // flagging the socket.
    Packet* frameClientPacket(uint32_t packSize);
    // Around the onRead calls of one framing pass (the socket's I/O thread): a class may hold the packets its
    // onRead took and pass them on together when the pass ends. Base: nothing.
    virtual void beginReadBatch() {}
    virtual void endReadBatch() {}
    // Trace, ranking, checks and the probe time stamp of a framed packet, then onRead; answers onRead's
    // answer.
    int deliverPacket(Packet* packet);
    void flagFromPeer(const char* reason);
    // The largest the receive buffer may grow to now: the unproven bound while there is one.
    int readLimit() const;
    // Marks reads stopped until the socket is proven; false (and unmarked) when it was proven meanwhile.
    bool holdForProof();
    // Gives the unproven slot back, once.
    void giveUnprovenSlot();
    // The queued input, plus `unframed` bytes read and not framed yet, reaches the input bound.
    bool inputOverBound(uint64_t unframed = 0) const;
    // The partial-packet warnings of this socket: true at most once per SOFT_BOUND_LOG_SECONDS.
    bool partialLogDue();
    // Marks reads paused at the input bound; false (and unmarked) when the input was drained meanwhile.
    bool pauseReads();
    // Send path pieces (common/net/SocketSend.cpp).
    struct SendBatch;
    // Checks and conversions of send-queue entry `index` before its first byte goes out: probe time stamp
    // (on a private copy when shared), size logs.
    void prepareQueuedPacket(size_t index, bool smallHeader);
    // Gathers wire headers and bodies of up to `maxPackets` queued packets from m_writeOffset on; stops
    // before a packet too long to send. Answers the packets gathered.
    size_t fillSendBatch(SendBatch& batch, bool smallHeader, size_t maxPackets);
    // The front packet was sent (or dropped): removes it, runs the hook, traces and counts it, and hands its
    // reference to the batch's sent list (released by releaseSent). Answers the hook's answer.
    bool completeFrontPacket(bool smallHeader, SendBatch& batch);
    // Drops the references of the packets the batch holds as sent.
    void releaseSent(SendBatch& batch);
    // writeCallback's sending, under m_sendMutex; answers the packets sent completely.
    int sendQueued(SendBatch& batch);
    void traceSentPacket(Packet* packet, bool afRet);
    void tracePush(Packet* packet, const char* what);
    void logWriteAgain(Packet* packet);
    // After `added` bytes of output were queued (total `after`): the server-link bounds. Any thread.
    void checkServerOutputBound(uint64_t after);
    // A client link that cannot take `bytes` more: flagged once and logged; true when refused.
    bool refuseClientOutput(uint64_t bytes);
    // The "aid:.. [PKG_SND_RCV]." line through PrintAndLogApp.
    static void logPkgInfo(Packet* packet, const char* tag);

    std::atomic<uint64_t> m_u64Id;
    LinearBuffer m_readBuffer;                     // the socket's I/O thread only
    std::unique_ptr<PacketList> m_writePushQueue;  // guarded by m_writeQueueMutex
    std::unique_ptr<PacketList> m_writeQueue;  // under m_sendMutex; exchanged under m_writeQueueMutex too
    Mutex m_writeQueueMutex;
    // Held by the I/O thread for a whole writeCallback and by moveOutPacketList: guards the send queue,
    // m_writeOffset and m_sendPrepared. Taken before m_writeQueueMutex, never the other way round.
    Mutex m_sendMutex;
    std::string m_name;     // guarded by m_nameMutex
    std::string m_errmsg;   // the socket's I/O thread only
    std::atomic<int> m_fd;  // INVALID_FD once closed (or never created)
    std::atomic<bool> m_isBlockConnect;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_isAccept;
    std::atomic<bool> m_isNetErrorOccur;
    std::atomic<bool> m_isNetErrorChecked;
    uint32_t m_writeOffset;  // under m_sendMutex: bytes of the front packet's storage sent
    std::atomic<bool> m_writeIsAgain;
    std::atomic<time_t> m_writeIsAgainTime;
    std::atomic<time_t> m_lastUpdateTime;
    bool m_isFirstRead;     // the socket's I/O thread only
    sockaddr_in m_addr;     // written before registration, then read-only
    std::string m_dstHost;  // guarded by m_nameMutex
    std::atomic<bool> m_isIgnoreHandleEvent;
    Mutex m_refMutex;  // serialises changes of m_refCount
    std::atomic<uint32_t> m_refCount;
    std::atomic<uint32_t> m_isInWriteQueue;
    uint32_t m_portCreator;  // written before registration
    SOCKET_TYPE m_st;        // written before registration
    std::atomic<uint32_t> m_sckPid;
    uint32_t m_uByteIndex;            // the socket's I/O thread only
    mutable Mutex m_nameMutex;        // guards m_name and m_dstHost (renamed while others log)
    int m_ownedFd;                    // closed by the destructor; INVALID_FD when none
    std::atomic<bool> m_fdReleased;   // m_ownedFd was closed early (dropFailedConnect)
    std::atomic<bool> m_noBlockDone;  // the outcome of a non-blocking connect was claimed
    size_t m_sendPrepared;  // under m_sendMutex: send-queue entries, from the front, prepared
    std::atomic<bool> m_frameRef;  // the frame holds the creation reference
    std::atomic<int> m_linkKind;     // SOCKET_LINK_KIND
    std::atomic<uint64_t> m_outBytes;  // output pushed and not yet sent or dropped
    std::atomic<bool> m_outOverBound;  // the output bound was reported (flagged) once
    std::atomic<time_t> m_lastBoundLog;  // whole second of the last soft-bound warning
    std::atomic<uint64_t> m_inBytes;     // input queued for handling (with INPUT_PACKET_OVERHEAD each)
    std::atomic<bool> m_readPaused;      // reads stopped at the input bound; cleared by whoever resumes
    std::atomic<bool> m_readMore;        // the last read used its budget before EAGAIN
    time_t m_lastPartialLog;             // the socket's I/O thread only
    std::atomic<uint32_t> m_unprovenBytes{0};     // the unproven bound; 0 once proven (or never bounded)
    std::atomic<bool> m_heldForProof{false};      // reads stopped at the unproven bound; cleared by the resumer
    bool m_waitsForProof = false;                 // the socket's I/O thread only: a packet passes the bound
    std::shared_ptr<UnprovenSlots> m_unprovenSlots;  // written before registration, then read-only
    uint64_t m_unprovenTicket = 0;                   // written before registration
    std::atomic<bool> m_holdsUnprovenSlot{false};
    std::atomic<bool> m_shutDown{false};             // shutdown() was asked: a held read ends the socket
    std::atomic<bool> m_awaitingRegistration{false};
    std::atomic<LogLimiter*> m_ordinaryEnd{nullptr};  // setOrdinaryEnd

    static std::atomic<size_t> ms_readBudget;
    static std::atomic<uint64_t> ms_inputMax;
    static std::atomic<uint64_t> ms_clientOutputMax;
    static std::atomic<uint64_t> ms_serverOutputSoft;
    static std::atomic<uint64_t> ms_serverOutputHard;

    static std::atomic<uint32_t> ms_socketNum;
};

// Where a ThreadSocket's framed packets go: the input map of its socket manager (util/ThreadSocketMgr.h
// implements it; the network layer only hands packets in). Called on the socket's I/O thread.
class PacketInput {
public:
    // The packets of one framing pass (or one packet), in order; takes over one reference per packet.
    virtual void pushInputMessages(Socket* s, Packet* const* packets, size_t count) = 0;
    // The socket manager that owns this input.
    virtual ThreadSocketMgr* inputOwner() = 0;

protected:
    ~PacketInput() = default;
};

// A connection whose framed packets go to a socket manager's input map (ThreadSocketMgr::pushInputMessage).
class ThreadSocket : public Socket {
public:
    // `input` is the socket manager (not owned; outlives the socket).
    ThreadSocket(PacketInput* input, int fd, uint32_t recvBufferSize);
    void Release() override;
    ~ThreadSocket() override;
    // Queues the packet in the manager's input map and answers 1. Inside a framing pass the packet waits in
    // the pass's list, and the whole list enters the map under one lock when the pass ends (same order).
    int onRead(Packet* packet) override;
    ThreadSocketMgr* getThreadSocketMgr() const { return m_pThreadSocketMgr; }

protected:
    void beginReadBatch() override;
    void endReadBatch() override;

    PacketInput* m_pInput;                // not owned
    ThreadSocketMgr* m_pThreadSocketMgr;  // not owned: the owner of m_pInput
    bool m_inReadBatch;                   // the socket's I/O thread only
    std::vector<Packet*> m_readBatch;     // the socket's I/O thread only; one reference per packet
};
