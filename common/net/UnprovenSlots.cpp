#include "net/UnprovenSlots.h"

#include <algorithm>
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

UnprovenSlots::Slots::iterator UnprovenSlots::victimFor(uint32_t address, uint64_t nowMs) {
    const uint32_t total = static_cast<uint32_t>(m_slots.size());
    auto mine = m_perAddress.find(address);
    const uint32_t fromIt = mine == m_perAddress.end() ? 0 : mine->second;
    // One eviction must make room: bounds lowered by a reload below what is held are not caught up here.
    if (fromIt > perAddressBound() || total > totalBound()) return m_slots.end();
    const bool ownAddress = fromIt == perAddressBound();
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        // Oldest first: once one is too young, every later one is too.
        if (nowMs < it->second.takenMs + UNPROVEN_GRACE_MS) break;
        if (it->second.holder == nullptr) continue;
        if (ownAddress && it->second.address != address) continue;
        return it;
    }
    // None past its grace: a stranger that closes and reopens its own connections keeps them all young. A
    // newcomer from an address that holds none then takes the oldest place of the address holding the most,
    // when that holds two or more: a peer's one young connection is never the one taken.
    if (fromIt != 0) return m_slots.end();
    uint32_t most = 0;
    for (const auto& count : m_perAddress) most = std::max(most, count.second);
    if (most < 2) return m_slots.end();
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        if (it->second.holder == nullptr) continue;
        auto count = m_perAddress.find(it->second.address);
        if (count != m_perAddress.end() && count->second == most) return it;
    }
    return m_slots.end();
}

void UnprovenSlots::drop(Slots::iterator it) {
    auto count = m_perAddress.find(it->second.address);
    if (count != m_perAddress.end() && --count->second == 0) m_perAddress.erase(count);
    m_slots.erase(it);
}

uint64_t UnprovenSlots::take(uint32_t address, uint64_t nowMs, UnprovenEviction* evicted) {
    AutoLock lock(m_mutex);
    auto mine = m_perAddress.find(address);
    const bool full = m_slots.size() >= totalBound() ||
                      (mine != m_perAddress.end() && mine->second >= perAddressBound());
    if (full) {
        auto victim = victimFor(address, nowMs);
        if (victim == m_slots.end() || m_evict == nullptr) return 0;
        if (evicted != nullptr) {
            evicted->happened = true;
            evicted->address = victim->second.address;
            evicted->ageMs = nowMs - victim->second.takenMs;
        }
        void* holder = victim->second.holder;
        drop(victim);
        m_evict(holder);
    }
    const uint64_t ticket = m_nextTicket++;
    m_slots.emplace(ticket, Slot{address, nowMs, nullptr});
    ++m_perAddress[address];
    return ticket;
}

void UnprovenSlots::hold(uint64_t ticket, void* holder) {
    AutoLock lock(m_mutex);
    auto it = m_slots.find(ticket);
    if (it != m_slots.end()) it->second.holder = holder;
}

void UnprovenSlots::give(uint64_t ticket) {
    AutoLock lock(m_mutex);
    auto it = m_slots.find(ticket);
    if (it != m_slots.end()) drop(it);
}

uint32_t UnprovenSlots::total() const {
    AutoLock lock(m_mutex);
    return static_cast<uint32_t>(m_slots.size());
}

uint32_t UnprovenSlots::from(uint32_t address) const {
    AutoLock lock(m_mutex);
    auto it = m_perAddress.find(address);
    return it == m_perAddress.end() ? 0 : it->second;
}
