#include "net/UnprovenSlots.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_total{UNPROVEN_LIMIT_DEFAULT};
std::atomic<uint32_t> g_perAddress{UNPROVEN_PER_ADDRESS_DEFAULT};
}  // namespace

void UnprovenSlots::setBounds(uint32_t total, uint32_t perAddress) {
    g_total.store(total != 0 ? total : UNPROVEN_LIMIT_DEFAULT);
    g_perAddress.store(perAddress != 0 ? perAddress : UNPROVEN_PER_ADDRESS_DEFAULT);
}

uint32_t UnprovenSlots::totalBound() {
    return g_total.load();
}

uint32_t UnprovenSlots::perAddressBound() {
    return g_perAddress.load();
}

bool UnprovenSlots::take(uint32_t address) {
    AutoLock lock(m_mutex);
    if (m_total >= totalBound()) return false;
    uint32_t& mine = m_perAddress[address];
    if (mine >= perAddressBound()) return false;
    ++mine;
    ++m_total;
    return true;
}

void UnprovenSlots::give(uint32_t address) {
    AutoLock lock(m_mutex);
    auto it = m_perAddress.find(address);
    if (it == m_perAddress.end() || it->second == 0 || m_total == 0) return;
    --m_total;
    if (--it->second == 0) m_perAddress.erase(it);
}

uint32_t UnprovenSlots::total() const {
    AutoLock lock(m_mutex);
    return m_total;
}

uint32_t UnprovenSlots::from(uint32_t address) const {
    AutoLock lock(m_mutex);
    auto it = m_perAddress.find(address);
    return it == m_perAddress.end() ? 0 : it->second;
}
