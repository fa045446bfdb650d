// UnprovenSlots: the connections of one peer listener that have not proven themselves yet (not registered),
// counted in all and per peer address, so that a stranger holds at most a few of them and each at most a
// registration's bytes (Socket::setUnproven). The listener takes a slot at accept; the socket gives it back
// once, when it is proven or closed. Shared between the listener and its sockets (either may go first); any
// thread.
// At a bound the newcomer gets the slot of the oldest connection that has had UNPROVEN_GRACE_MS to prove
// itself (of its own address at the per-address bound, of any address at the total one): a real peer proves
// itself within milliseconds, so a slot held longer is a stranger's, and a stranger reopening what was closed
// never takes a young connection's slot while an older one past its grace is there. When none is past its
// grace, a newcomer from an address that holds no slot takes the oldest slot of the address holding the most
// (two or more), so that a stranger keeping its connections young by reopening them itself cannot keep a peer
// from a fresh address out either.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "thread/Mutex.h"

// Defaults of the top-level settings `PeerUnprovenLimit` and `PeerUnprovenPerAddress`: unproven connections
// one listener keeps, in all and from one address. They fit a cluster's own peers connecting at once (16
// scene servers and keystone on vault's port from one host).
const uint32_t UNPROVEN_LIMIT_DEFAULT = 128;
const uint32_t UNPROVEN_PER_ADDRESS_DEFAULT = 32;
// How long a connection may hold its slot without proving itself before a newcomer at a bound may take it.
const uint64_t UNPROVEN_GRACE_MS = 2000;

// The connection a newcomer took the slot of (take's answer).
struct UnprovenEviction {
    bool happened = false;
    uint32_t address = 0;  // its peer address (IPv4, network order)
    uint64_t ageMs = 0;    // how long it held the slot
};

class UnprovenSlots {
public:
    // Ends the connection `holder` (given at hold) whose slot went to a newcomer: at once, without waiting
    // for the slot to come back (it is gone already). Runs under the slots' lock, on the accepting thread: it
    // must not call back into them, and the holder is alive while its slot is listed.
    using Evict = void (*)(void* holder);

    explicit UnprovenSlots(Evict evict = nullptr) : m_evict(evict) {}

    // The process-wide bounds, set by the configuration read (0 is taken as the default).
    static void setBounds(uint32_t total, uint32_t perAddress);
    static uint32_t totalBound();
    static uint32_t perAddressBound();

    // Takes a slot for a connection from `address` (IPv4, network order) at `nowMs` (a monotonic clock),
    // evicting the oldest connection past its grace when a bound is reached (told in `evicted`). Answers the
    // slot's ticket, 0 when a bound is reached and no connection may be evicted.
    uint64_t take(uint32_t address, uint64_t nowMs, UnprovenEviction* evicted = nullptr);
    // Names the connection that holds the slot; until then the slot is never evicted.
    void hold(uint64_t ticket, void* holder);
    // Gives the slot back; nothing when it was given or evicted already.
    void give(uint64_t ticket);
    uint32_t total() const;
    uint32_t from(uint32_t address) const;

private:
    struct Slot {
        uint32_t address;
        uint64_t takenMs;
        void* holder;
    };
    using Slots = std::map<uint64_t, Slot>;  // by ticket: the oldest first

    // Under m_mutex. The slot a newcomer from `address` may take (end(): none).
    Slots::iterator victimFor(uint32_t address, uint64_t nowMs);
    // Under m_mutex. Forgets a listed slot.
    void drop(Slots::iterator it);

    const Evict m_evict;
    mutable Mutex m_mutex;
    Slots m_slots;                                        // under m_mutex
    std::unordered_map<uint32_t, uint32_t> m_perAddress;  // under m_mutex
    uint64_t m_nextTicket = 1;                            // under m_mutex
};
