// What one peer address may hold and do at the client port, whatever the number of its connections.
// AddressCounts: client connections per IPv4 address (the listener's I/O thread takes a place as it accepts,
// the connection gives it back when it goes, from any thread; one mutex guards the map).
// AddressBuckets: a token bucket per address for one kind of request (main thread only); buckets idle for a
// minute and full again are forgotten.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class AddressCounts {
public:
    // Takes a place for `addr` when it holds fewer than `bound` (0: no bound); false, taking nothing,
    // otherwise.
    bool take(uint32_t addr, uint32_t bound);
    // Gives back a place taken for `addr`.
    void give(uint32_t addr);
    uint32_t count(uint32_t addr);

    // The gateway's client connections (never destroyed: connections may go while the process ends).
    static AddressCounts& clients();

private:
    std::mutex m_mutex;
    std::unordered_map<uint32_t, uint32_t> m_counts;  // guarded by m_mutex; no entry holds 0
};

class AddressBuckets {
public:
    // One request of `ip` at `nowMs`: true while its bucket (at most `burst`, refilled at `perSecond`) holds
    // one.
    bool allow(const std::string& ip, uint64_t nowMs, double burst, double perSecond);

private:
    struct Bucket {
        double tokens;
        uint64_t lastMs;
    };
    std::unordered_map<std::string, Bucket> m_buckets;
    uint64_t m_nextSweepMs = 0;
};
