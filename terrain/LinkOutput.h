// LinkOutput: what the scene server sends on one server link (to keystone or to vault). While the link is
// accepted, packets go straight to its socket; while it is down or not yet accepted they wait in one queue
// that survives reconnects, bounded by bytes (a packet beyond the bound is dropped with an ERRO line, never
// silently), and are sent in order right after the next accepted registration. A lost socket's whole unsent
// output (the packet it was sending, restarted, and everything behind it) is taken back into the front of the
// same queue, except its registration: the next socket registers for itself. RegisterRetryClock re-sends a
// refused registration with back-off. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/Clock.h"

class Packet;
class PacketHandle;
class Socket;

class LinkOutput {
public:
    // Default bound of the waiting queue (bytes); Keystone.PendingOutputMaxBytes and
    // Vault.PendingOutputMaxBytes set it per link.
    static const size_t DEFAULT_MAX_PENDING_BYTES = 64u * 1024 * 1024;

    // registerOpcode: the opcode of the link's registration message, never carried over to the next socket.
    LinkOutput(const char* linkName, PacketHandle* handle, uint16_t registerOpcode);
    ~LinkOutput();
    LinkOutput(const LinkOutput&) = delete;
    LinkOutput& operator=(const LinkOutput&) = delete;

    void setMaxPendingBytes(size_t bytes) { m_maxBytes = bytes; }
    // Takes over the packet reference: sent when the link is accepted, else queued (or dropped with a log
    // line when the queue is full: answers false then). Null: nothing.
    bool send(Packet* packet);
    // The link's current socket (null while down) and whether its registration was accepted.
    void setSocket(Socket* socket, bool accepted);
    // The registration of the current socket was accepted: queued packets go out in order.
    void onAccepted();
    // The socket is lost: its unsent output joins the front of the waiting queue, in order (the bound applies
    // to the whole queue in that order). Call it once the socket is closed (onDisconnect).
    void onLost(Socket* lost);
    // Releases every waiting packet (exit); a non-empty queue is logged with what it held.
    void clear();
    // Releases every waiting packet unsent (they were meant for a peer that is gone); answers how many.
    size_t discard();
    // Whether a packet of that uid and packet id waits unsent (the link is down, or took it back when it was
    // lost); with take, it is also released unsent, so it never goes out later. Without take it costs a
    // look-up, not a scan: every waiting logout asks it each tick while the link is down.
    bool waiting(uint64_t uid, uint32_t packetId, bool take);

    // The current socket's registration was refused: re-send it (resend) after the back-off delay.
    void scheduleRegisterRetry(Socket* socket, unsigned baseMs, void (*resend)(Socket*));
    void resetRegisterRetry() { m_refusals = 0; }

    size_t pendingCount() const { return m_pending.size(); }
    size_t pendingBytes() const { return m_bytes; }
    // Whether that many bytes more fit the waiting queue's bound.
    bool fits(size_t bytes) const { return m_bytes + bytes <= m_maxBytes; }
    bool isAccepted() const { return m_socket != nullptr && m_accepted; }

private:
    // Appends the packet when it fits the bound; else drops it (logged: the first drops, then every
    // thousandth). Answers whether it was kept.
    bool queue(Packet* packet);
    // Forgets one queued packet in the index of waiting keys.
    void unindex(const Packet* packet);

    // A queued packet's key: its uid and packet id.
    using Key = std::pair<uint64_t, uint32_t>;
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
        }
    };

    std::string m_name;
    PacketHandle* m_handle;  // not owned
    uint16_t m_registerOpcode;
    Socket* m_socket = nullptr;
    bool m_accepted = false;
    std::deque<Packet*> m_pending;  // one reference each
    std::unordered_map<Key, uint32_t, KeyHash> m_keys;  // queued packets per key
    size_t m_bytes = 0;
    size_t m_maxBytes = DEFAULT_MAX_PENDING_BYTES;
    uint64_t m_dropped = 0;
    unsigned m_refusals = 0;
};

// Re-sends a registration on a socket whose registration was refused, after a delay that doubles per refusal
// (from Reconnect.TimeSpan up to MAX_DELAY_MS). The link keeps one key; the clock fires once.
class RegisterRetryClock : public Clock {
public:
    static const unsigned MAX_DELAY_MS = 30000;
    typedef void (*ResendFn)(Socket* socket);

    // Holds one reference on the socket until it runs or is dropped.
    RegisterRetryClock(Socket* socket, unsigned delayMs, ResendFn resend);
    ~RegisterRetryClock() override;
    void run() override;

    // The delay after `refusals` refusals in a row (1 = the first).
    static unsigned delayFor(unsigned baseMs, unsigned refusals);

private:
    Socket* m_socket;
    ResendFn m_resend;
};
