// UnprovenSlots: the connections of one peer listener that have not proven themselves yet (not registered),
// counted in all and per peer address, so that a stranger holds at most a few of them and each at most a
// registration's bytes (Socket::setUnproven). The listener takes a slot at accept; the socket gives it back
// once, when it is proven or closed. Shared between the listener and its sockets (either may go first); any
// thread.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "thread/Mutex.h"

// Defaults of the top-level settings `PeerUnprovenLimit` and `PeerUnprovenPerAddress`: unproven connections
// one listener keeps, in all and from one address. They fit a cluster's own peers connecting at once (16 scene
// servers and keystone on vault's port from one host).
const uint32_t UNPROVEN_LIMIT_DEFAULT = 128;
const uint32_t UNPROVEN_PER_ADDRESS_DEFAULT = 32;

class UnprovenSlots {
public:
    // The process-wide bounds, set by the configuration read (0 is taken as the default).
    static void setBounds(uint32_t total, uint32_t perAddress);
    static uint32_t totalBound();
    static uint32_t perAddressBound();

    // Takes a slot for a connection from `address` (IPv4, network order); false at either bound.
    bool take(uint32_t address);
    void give(uint32_t address);
    uint32_t total() const;
    uint32_t from(uint32_t address) const;

private:
    mutable Mutex m_mutex;
    uint32_t m_total = 0;
    std::unordered_map<uint32_t, uint32_t> m_perAddress;
};
