// RateBound: what one client connection may send, as two allowances (packets, bytes) that refill at their
// rate per second and hold at most BURST_SECONDS of it; a fresh bound starts full, and rates that grow (a
// client admitted) add the larger burst at once. A stall of the reading side (forgive) adds what the rates
// allow for its length on top, for STALL_GRACE_US: what a client sent at its rate meanwhile arrives at once.
// Plain data of one thread (the connection's I/O thread); the clock is the caller's, monotonic, in
// microseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <unordered_map>

class RateBound {
public:
    static constexpr double BURST_SECONDS = 2.0;
    // How long a stall's allowance lasts, and the longest stall forgiven.
    static constexpr uint64_t STALL_GRACE_US = 1000000;
    static constexpr uint64_t STALL_FORGIVEN_MAX_US = 60000000;

    // The reading stood still for `stallUs` up to `nowUs`: the packets and bytes the rates allow for it are
    // added to the allowances until STALL_GRACE_US after `nowUs`.
    void forgive(uint64_t stallUs, uint64_t nowUs, uint32_t packetsPerSecond, uint32_t bytesPerSecond) {
        const double seconds = static_cast<double>(std::min(stallUs, STALL_FORGIVEN_MAX_US)) / 1e6;
        m_stallPackets += seconds * packetsPerSecond;
        m_stallBytes += seconds * bytesPerSecond;
        m_stallUntilUs = nowUs + STALL_GRACE_US;
    }

    // Empties both allowances at `nowUs` under the given rates: from here on the client gets what the rates
    // refill, without a burst.
    void withoutBurst(uint64_t nowUs, uint32_t packetsPerSecond, uint32_t bytesPerSecond) {
        settle(nowUs, packetsPerSecond, bytesPerSecond);
        m_packets = 0;
        m_bytes = 0;
    }

    // Takes one packet of `bytes` at `nowUs` under the given rates (both above 0). False, taking nothing,
    // when either allowance is short. A packet larger than the whole byte allowance passes once it is full
    // and leaves a debt that the rate pays off.
    bool take(uint64_t bytes, uint64_t nowUs, uint32_t packetsPerSecond, uint32_t bytesPerSecond) {
        settle(nowUs, packetsPerSecond, bytesPerSecond);
        if (nowUs > m_stallUntilUs) m_stallPackets = m_stallBytes = 0;
        const double size = static_cast<double>(bytes);
        if (m_stallPackets >= 1.0 && m_stallBytes >= size) {
            m_stallPackets -= 1.0;
            m_stallBytes -= size;
            return true;
        }
        if (m_packets < 1.0 || m_bytes < std::min(size, m_byteCap)) return false;
        m_packets -= 1.0;
        m_bytes -= size;
        return true;
    }

private:
    // The caps of the given rates and the refill up to `nowUs`.
    void settle(uint64_t nowUs, uint32_t packetsPerSecond, uint32_t bytesPerSecond) {
        const double packetCap = packetsPerSecond * BURST_SECONDS;
        const double byteCap = bytesPerSecond * BURST_SECONDS;
        if (!m_started) {
            m_started = true;
            m_lastUs = nowUs;
        }
        if (packetCap != m_packetCap || byteCap != m_byteCap) {
            m_packets = std::min(packetCap, m_packets + std::max(0.0, packetCap - m_packetCap));
            m_bytes = std::min(byteCap, m_bytes + std::max(0.0, byteCap - m_byteCap));
            m_packetCap = packetCap;
            m_byteCap = byteCap;
        }
        if (nowUs > m_lastUs) {
            const double seconds = static_cast<double>(nowUs - m_lastUs) / 1e6;
            m_lastUs = nowUs;
            m_packets = std::min(packetCap, m_packets + seconds * packetsPerSecond);
            m_bytes = std::min(byteCap, m_bytes + seconds * bytesPerSecond);
        }
    }

    bool m_started = false;
    double m_packets = 0;
    double m_bytes = 0;
    double m_packetCap = 0;
    double m_byteCap = 0;
    uint64_t m_lastUs = 0;
    double m_stallPackets = 0;  // a stall's allowance, until m_stallUntilUs
    double m_stallBytes = 0;
    uint64_t m_stallUntilUs = 0;
};

// RateCuts: the accounts the rate bound cut lately. A client that logs in again within MEMORY_US of its cut
// starts without a burst: a client that reconnects each time it is cut would otherwise send a fresh burst
// with every login, and every burst fans out to everyone in view. Any thread (its own lock); at most MAX_KEPT
// accounts, later cuts beyond it are not kept.
class RateCuts {
public:
    static constexpr uint64_t MEMORY_US = 60000000;
    static constexpr size_t MAX_KEPT = 65536;

    void note(uint64_t key, uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_until.size() >= MAX_KEPT) {
            for (auto it = m_until.begin(); it != m_until.end();)
                it = it->second <= nowUs ? m_until.erase(it) : std::next(it);
            if (m_until.size() >= MAX_KEPT) return;
        }
        m_until[key] = nowUs + MEMORY_US;
    }
    bool recent(uint64_t key, uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_until.find(key);
        if (it == m_until.end()) return false;
        if (it->second > nowUs) return true;
        m_until.erase(it);
        return false;
    }

private:
    std::mutex m_mutex;
    std::unordered_map<uint64_t, uint64_t> m_until;  // account key -> end of its memory
};
