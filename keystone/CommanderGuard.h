// CommanderGuard: slows wrong administration tokens down per peer address, across connections. The first
// FREE_FAILURES wrong tokens of an address are checked at once; after that each check waits for the address's
// next slot, the wait doubling with every further failure up to MAX_DELAY_MS. A right token, or QUIET_MS
// without a failure, forgets the address. The registrations waiting for an address's slot are bounded per
// address in count and in the token bytes they keep. Pure bookkeeping over caller-given times
// (milliseconds); main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class CommanderGuard {
public:
    static constexpr uint32_t FREE_FAILURES = 3;
    static constexpr uint64_t FIRST_DELAY_MS = 1000;
    static constexpr uint64_t MAX_DELAY_MS = 60000;
    static constexpr uint64_t QUIET_MS = 10 * 60 * 1000;
    // Addresses kept at most; past it the one quiet longest is forgotten first.
    static constexpr size_t MAX_ADDRESSES = 4096;

    // When a token from `ip` may be checked: `now` or later.
    uint64_t checkAt(const std::string& ip, uint64_t now) const;
    // A wrong token from `ip` checked at `now`; answers the wait before the address's next check (0: none).
    uint64_t failed(const std::string& ip, uint64_t now);
    // A right token: the address starts afresh.
    void succeeded(const std::string& ip) { m_peers.erase(ip); }
    // Forgets the addresses quiet for QUIET_MS.
    void forgetQuiet(uint64_t now);
    size_t size() const { return m_peers.size(); }

    // Registrations waiting for their address's slot: at most MAX_WAITING per address, and past the first
    // one at most MAX_WAITING_BYTES of token text together.
    static constexpr uint32_t MAX_WAITING = 4;
    static constexpr size_t MAX_WAITING_BYTES = 16 * 1024;
    // One more waiting registration keeping `bytes` from `ip`: false (nothing recorded) past a bound.
    bool addWaiting(const std::string& ip, size_t bytes);
    // A waiting registration of `bytes` from `ip` was served or dropped.
    void removeWaiting(const std::string& ip, size_t bytes);
    uint32_t waiting(const std::string& ip) const;

private:
    struct Peer {
        uint32_t failures = 0;
        uint64_t lastFailure = 0;
        uint64_t nextCheck = 0;
    };
    std::unordered_map<std::string, Peer> m_peers;
    struct Waiting {
        uint32_t count = 0;
        size_t bytes = 0;
    };
    // Only addresses with a registration waiting: as many as the connections that wait.
    std::unordered_map<std::string, Waiting> m_waiting;
};
