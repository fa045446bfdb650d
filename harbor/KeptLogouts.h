// KeptLogouts: the logouts that could not reach their keystone because its link was down, kept per keystone
// aid until that link has registered again (then they are taken in the order they were kept and sent).
// Main thread only. One entry per player key: the first kept logout is the one keystone acts on, a later one
// for the same player would find it no longer online. Each aid holds at most the bound given to keep();
// nothing is kept across the gateway's exit (keystone then sees the link itself drop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

class KeptLogouts {
public:
    struct Entry {
        uint64_t key;  // the player key (uid of MSG_LOGOUT)
        bool gameLogin;
        bool softLeave;
    };

    enum Result {
        KEPT,          // kept, to be sent once the link is back
        ALREADY_KEPT,  // the player's first logout is kept already
        DROPPED,       // the aid holds `bound` logouts already: this one is lost
    };

    Result keep(uint32_t aid, const Entry& entry, size_t bound);
    // Removes and answers the logouts kept for an aid, oldest first.
    std::vector<Entry> take(uint32_t aid);
    size_t size(uint32_t aid) const;

private:
    struct PerAid {
        std::vector<Entry> entries;
        std::unordered_set<uint64_t> keys;
    };
    std::map<uint32_t, PerAid> m_byAid;
};
