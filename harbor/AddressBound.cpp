#include "AddressBound.h"

#include <algorithm>
#include <iterator>

namespace {
// Buckets idle this long are forgotten once they are full again, ms.
const uint64_t BUCKET_IDLE_MS = 60000;
}  // namespace

bool AddressCounts::take(uint32_t addr, uint32_t bound) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint32_t& n = m_counts[addr];
    if (bound != 0 && n >= bound) {
        if (n == 0) m_counts.erase(addr);
        return false;
    }
    ++n;
    return true;
}

void AddressCounts::give(uint32_t addr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(addr);
    if (it == m_counts.end()) return;
    if (--it->second == 0) m_counts.erase(it);
}

uint32_t AddressCounts::count(uint32_t addr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(addr);
    return it == m_counts.end() ? 0 : it->second;
}

AddressCounts& AddressCounts::clients() {
    static AddressCounts* s_counts = new AddressCounts();
    return *s_counts;
}

bool AddressBuckets::allow(const std::string& ip, uint64_t nowMs, double burst, double perSecond) {
    if (nowMs >= m_nextSweepMs) {
        m_nextSweepMs = nowMs + BUCKET_IDLE_MS;
        // A forgotten bucket comes back full: one that the rate has not refilled yet is kept, or a slow rate
        // with a large burst would hand out a whole burst after every minute of silence.
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            const Bucket& b = it->second;
            const uint64_t idleMs = nowMs > b.lastMs ? nowMs - b.lastMs : 0;
            const bool full = b.tokens + static_cast<double>(idleMs) * perSecond / 1000.0 >= burst;
            it = idleMs > BUCKET_IDLE_MS && full ? m_buckets.erase(it) : std::next(it);
        }
    }
    auto ins = m_buckets.emplace(ip, Bucket{burst, nowMs});
    Bucket& b = ins.first->second;
    if (!ins.second) {
        if (nowMs > b.lastMs)
            b.tokens = std::min(burst, b.tokens + static_cast<double>(nowMs - b.lastMs) * perSecond / 1000.0);
        b.lastMs = std::max(b.lastMs, nowMs);
    }
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
}
