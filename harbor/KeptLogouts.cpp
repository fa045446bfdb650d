/*
 * Keeps logouts per aid in arrival order, with a key set that turns away a second entry for the
 * same player. take hands back the whole vector and forgets the aid, and size counts without
 * creating a record.
 */
#include "KeptLogouts.h"

KeptLogouts::Result KeptLogouts::keep(uint32_t aid, const Entry& entry, size_t bound) {
    PerAid& per = m_byAid[aid];
    if (per.keys.count(entry.key) != 0) return ALREADY_KEPT;
    if (per.entries.size() >= bound) {
        // operator[] created a record for a new aid; a bound of 0 would leave it empty, so it is
        // removed again.
        if (per.entries.empty()) m_byAid.erase(aid);
        return DROPPED;
    }
    per.entries.push_back(entry);
    per.keys.insert(entry.key);
    return KEPT;
}

std::vector<KeptLogouts::Entry> KeptLogouts::take(uint32_t aid) {
    std::vector<Entry> out;
    auto it = m_byAid.find(aid);
    if (it == m_byAid.end()) return out;
    out.swap(it->second.entries);
    m_byAid.erase(it);
    return out;
}

size_t KeptLogouts::size(uint32_t aid) const {
    auto it = m_byAid.find(aid);
    return it == m_byAid.end() ? 0 : it->second.entries.size();
}
