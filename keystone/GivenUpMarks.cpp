/*
 * Keeps marks keyed by (character, scene server), plus an account index so covers() can search by
 * gpid. Each mark records its last fence id and the link that fence went out on. forget() removes
 * a mark together with its one index entry. Fence ids come from a single counter shared by all
 * marks.
 */
#include "GivenUpMarks.h"

#include <cassert>

void GivenUpMarks::logoutSent(uint64_t gcid, uint16_t terrainId, uint64_t gpid, bool playsOn) {
    // emplace never overwrites, so an existing mark keeps its gpid and fence and only its logout
    // flags are refreshed. The index gets an entry only for a new mark.
    auto found = m_marks.emplace(std::make_pair(gcid, terrainId), Mark());
    Mark& mark = found.first->second;
    if (found.second) {
        mark.gpid = gpid;
        m_byAccount.emplace(gpid, gcid);
    }
    mark.owesLogout = true;
    mark.playsOn = playsOn;
}

uint32_t GivenUpMarks::fenceSent(uint64_t gcid, uint16_t terrainId, uint64_t link) {
    auto it = m_marks.find({gcid, terrainId});
    assert(it != m_marks.end());
    // The counter skips 0 on wrap-around, because 0 means no fence has gone out. For example,
    // after 0xFFFFFFFF it wraps to 0 and moves on to 1.
    if (++m_fences == 0) ++m_fences;
    it->second.fence = m_fences;
    it->second.fenceLink = link;
    return m_fences;
}

bool GivenUpMarks::echoed(uint64_t gcid, uint16_t terrainId, uint32_t fence) {
    auto it = m_marks.find({gcid, terrainId});
    // An echo of an older fence id does not match the mark's current one and leaves the mark in
    // place.
    if (it == m_marks.end() || it->second.fence != fence) return false;
    forget(it);
    return true;
}

void GivenUpMarks::entrySent(uint64_t gcid, uint16_t terrainId) {
    auto it = m_marks.find({gcid, terrainId});
    if (it != m_marks.end()) it->second.owesLogout = false;
}

std::vector<GivenUpMarks::Refence> GivenUpMarks::linkBack(uint16_t terrainId, uint64_t link) const {
    std::vector<Refence> out;
    for (const auto& entry : m_marks) {
        const Mark& mark = entry.second;
        // A mark never fenced has fenceLink 0, so it is listed for any link other than 0.
        if (entry.first.second != terrainId || mark.fenceLink == link) continue;
        Refence r;
        r.gcid = entry.first.first;
        r.gpid = mark.gpid;
        r.logout = mark.owesLogout;
        r.playsOn = mark.playsOn;
        out.push_back(r);
    }
    return out;
}

void GivenUpMarks::newProcess(uint16_t terrainId) {
    for (auto it = m_marks.begin(); it != m_marks.end();)
        it = it->first.second == terrainId ? forget(it) : std::next(it);
}

bool GivenUpMarks::covers(uint64_t gpid, uint16_t terrainId) const {
    auto range = m_byAccount.equal_range(gpid);
    for (auto it = range.first; it != range.second; ++it)
        if (m_marks.count({it->second, terrainId}) != 0) return true;
    return false;
}

GivenUpMarks::Marks::iterator GivenUpMarks::forget(Marks::iterator it) {
    auto range = m_byAccount.equal_range(it->second.gpid);
    for (auto byAccount = range.first; byAccount != range.second; ++byAccount) {
        // An account may have several marks, so only the entry of this mark's character is erased.
        if (byAccount->second != it->first.first) continue;
        m_byAccount.erase(byAccount);
        break;
    }
    return m_marks.erase(it);
}
