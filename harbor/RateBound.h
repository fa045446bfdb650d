// RateBound: what one client connection may send, as two allowances (packets, bytes) that refill at their
// rate per second and hold at most BURST_SECONDS of it; a fresh bound starts full, and rates that grow (a
// client admitted) add the larger burst at once. A stall of the reading side (forgive) adds what the rates
// allow for its length on top, for STALL_GRACE_US: what a client sent at its rate meanwhile arrives at once.
// Only bytes that were already waiting when the reading went on are forgiven, so a client that sent nothing
// meanwhile gains nothing, and one that goes on sending after the stall gains no more than it had sent.
// Plain data of one thread (the connection's I/O thread); the clock is the caller's, monotonic, in
// microseconds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

class RateBound {
public:
    static constexpr double BURST_SECONDS = 2.0;
    // How long a stall's allowance lasts, and the longest stall forgiven.
    static constexpr uint64_t STALL_GRACE_US = 1000000;
    static constexpr uint64_t STALL_FORGIVEN_MAX_US = 60000000;

    // The reading stood still for `stallUs` up to `nowUs`, and `waitingBytes` of the client were waiting to
    // be read then: the packets and bytes the rates allow for the stall, the bytes no more than were waiting,
    // are added to the allowances until STALL_GRACE_US after `nowUs`.
    void forgive(uint64_t stallUs, uint64_t waitingBytes, uint64_t nowUs, uint32_t packetsPerSecond,
                 uint32_t bytesPerSecond) {
        const double seconds = static_cast<double>(std::min(stallUs, STALL_FORGIVEN_MAX_US)) / 1e6;
        m_stallPackets += seconds * packetsPerSecond;
        m_stallBytes += std::min(seconds * bytesPerSecond, static_cast<double>(waitingBytes));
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
// with every login, and every burst fans out to everyone in view. Any thread (its own lock). Every cut is
// remembered for the same time, so the order of the cuts is the order in which they are forgotten: a cut
// forgets the expired ones from the front, and at MAX_KEPT accounts the oldest gives way to the newest, so
// a crowd of throwaway accounts can neither stop the newest cuts from being kept nor make a cut scan them.
class RateCuts {
public:
    static constexpr uint64_t MEMORY_US = 60000000;
    static constexpr size_t MAX_KEPT = 65536;

    void note(uint64_t key, uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_order.empty() && (m_order.front().second <= nowUs || m_until.size() >= MAX_KEPT ||
                                    stale(m_order.front()))) {
            forget(m_order.front());
            m_order.pop_front();
        }
        m_until[key] = nowUs + MEMORY_US;
        m_order.emplace_back(key, nowUs + MEMORY_US);
        // A key cut again leaves its older entry behind in the order: past twice the accounts kept, such
        // entries are dropped all at once (rarely, so each note pays little for it on average).
        if (m_order.size() > 2 * MAX_KEPT) {
            std::deque<Entry> live;
            for (const Entry& e : m_order)
                if (!stale(e)) live.push_back(e);
            m_order.swap(live);
        }
    }
    bool recent(uint64_t key, uint64_t nowUs) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_until.find(key);
        if (it == m_until.end()) return false;
        if (it->second > nowUs) return true;
        m_until.erase(it);
        return false;
    }
    size_t kept() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_until.size();
    }

private:
    using Entry = std::pair<uint64_t, uint64_t>;  // account key, end of its memory when it was noted

    // An entry of the order whose key was cut again later (or already forgotten) holds nothing of its own.
    bool stale(const Entry& e) const {
        auto it = m_until.find(e.first);
        return it == m_until.end() || it->second != e.second;
    }
    void forget(const Entry& e) {
        auto it = m_until.find(e.first);
        if (it != m_until.end() && it->second == e.second) m_until.erase(it);
    }

    std::mutex m_mutex;
    std::unordered_map<uint64_t, uint64_t> m_until;  // account key -> end of its memory
    std::deque<Entry> m_order;                       // every note, oldest first
};
