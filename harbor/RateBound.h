// RateBound: what one client connection may send, as two allowances (packets, bytes) that refill at their
// rate per second and hold at most BURST_SECONDS of it; a fresh bound starts full, and rates that grow (a
// client admitted) add the larger burst at once. Plain data of one thread (the connection's I/O thread); the
// clock is the caller's, monotonic, in microseconds.
#pragma once

#include <algorithm>
#include <cstdint>

class RateBound {
public:
    static constexpr double BURST_SECONDS = 2.0;

    // Takes one packet of `bytes` at `nowUs` under the given rates (both above 0). False, taking nothing,
    // when either allowance is short. A packet larger than the whole byte allowance passes once it is full
    // and leaves a debt that the rate pays off.
    bool take(uint64_t bytes, uint64_t nowUs, uint32_t packetsPerSecond, uint32_t bytesPerSecond) {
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
        const double size = static_cast<double>(bytes);
        if (m_packets < 1.0 || m_bytes < std::min(size, byteCap)) return false;
        m_packets -= 1.0;
        m_bytes -= size;
        return true;
    }

private:
    bool m_started = false;
    double m_packets = 0;
    double m_bytes = 0;
    double m_packetCap = 0;
    double m_byteCap = 0;
    uint64_t m_lastUs = 0;
};
