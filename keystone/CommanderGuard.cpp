/*
 * Slows wrong administration tokens per peer address and bounds the registrations queued per
 * address, using times the caller passes in. m_peers holds the failure state: failed() records
 * each wrong token and sets the next allowed check, checkAt() reads it, and an address with no
 * failure for QUIET_MS is treated as new. m_waiting counts queued registrations and their token
 * bytes; each addWaiting that returns true must be matched by exactly one removeWaiting of the
 * same byte count.
 */
#include "CommanderGuard.h"

#include <algorithm>

uint64_t CommanderGuard::checkAt(const std::string& ip, uint64_t now) const {
    auto it = m_peers.find(ip);
    // The first failures below FREE_FAILURES never set nextCheck, so it stays 0 and this answers
    // `now`.
    if (it == m_peers.end() || now - it->second.lastFailure >= QUIET_MS) return now;
    return std::max(now, it->second.nextCheck);
}

uint64_t CommanderGuard::failed(const std::string& ip, uint64_t now) {
    auto it = m_peers.find(ip);
    if (it == m_peers.end()) {
        // A new address in a full table first removes the quiet addresses. If none were quiet, the
        // address whose last failure is oldest is evicted.
        if (m_peers.size() >= MAX_ADDRESSES) forgetQuiet(now);
        if (m_peers.size() >= MAX_ADDRESSES) {
            auto oldest = std::min_element(m_peers.begin(), m_peers.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
            m_peers.erase(oldest);
        }
        it = m_peers.emplace(ip, Peer()).first;
    }
    Peer& p = it->second;
    // A failure after a quiet stretch starts the count again. For the same reason, a fresh Peer
    // (lastFailure 0) is reset once `now` reaches QUIET_MS.
    if (now - p.lastFailure >= QUIET_MS) p = Peer();
    ++p.failures;
    p.lastFailure = now;
    if (p.failures < FREE_FAILURES) return 0;
    // With FREE_FAILURES 3, failures 1 and 2 wait 0. Failure 3 waits 1000 ms, failure 4 waits 2000
    // ms, and failure 9 (1000 << 6 = 64000) is capped at 60000. The 16-doubling cap keeps the
    // shift from growing without end.
    const uint32_t doublings = std::min<uint32_t>(p.failures - FREE_FAILURES, 16);
    const uint64_t delay = std::min(FIRST_DELAY_MS << doublings, MAX_DELAY_MS);
    p.nextCheck = now + delay;
    return delay;
}

void CommanderGuard::forgetQuiet(uint64_t now) {
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        if (now - it->second.lastFailure >= QUIET_MS)
            it = m_peers.erase(it);
        else
            ++it;
    }
}

bool CommanderGuard::addWaiting(const std::string& ip, size_t bytes) {
    Waiting& w = m_waiting[ip];
    // The first waiting registration is admitted whatever its size, because the byte bound only
    // applies when count > 0. A lone 20000-byte token is accepted; a second one is refused.
    if (w.count >= MAX_WAITING || (w.count > 0 && w.bytes + bytes > MAX_WAITING_BYTES)) {
        // operator[] created the entry above; a refused first entry is erased so it leaves nothing
        // behind.
        if (w.count == 0) m_waiting.erase(ip);
        return false;
    }
    ++w.count;
    w.bytes += bytes;
    return true;
}

void CommanderGuard::removeWaiting(const std::string& ip, size_t bytes) {
    auto it = m_waiting.find(ip);
    if (it == m_waiting.end()) return;
    // Clamped at zero so a mismatched byte count cannot wrap the total.
    it->second.bytes -= std::min(bytes, it->second.bytes);
    if (--it->second.count == 0) m_waiting.erase(it);
}

uint32_t CommanderGuard::waiting(const std::string& ip) const {
    auto it = m_waiting.find(ip);
    return it == m_waiting.end() ? 0 : it->second.count;
}
