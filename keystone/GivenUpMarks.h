// GivenUpMarks: copies that entries keystone gave up made, or may have made, on scene servers. What such a copy
// says to its account's clients is not the player's (who plays elsewhere, or not at all), so it is dropped
// from the give-up until the scene server has handled the given-up logout: the fence (a probe sent after that
// logout, which a scene server echoes in order) ends the mark. A link that drops takes what was queued on it,
// so the same process back is sent the logout again (unless a later entry of that character that goes again
// itself went there since: it replaces the copy, and a logout after it would end the later one) and a new
// fence. A new process holds no copy of the last one. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

class GivenUpMarks {
public:
    // The given-up logout of character gcid (account gpid) goes to scene server terrainId; `playsOn` as that
    // logout says it. Marks the copy there, if it is not marked already. Its fence follows on the same link.
    void logoutSent(uint64_t gcid, uint16_t terrainId, uint64_t gpid, bool playsOn);
    // The fence of that mark goes out on `link` (its registration): answers its packet id (never 0). Requires:
    // a mark there.
    uint32_t fenceSent(uint64_t gcid, uint16_t terrainId, uint64_t link);
    // The echo of fence `fence` for gcid came from terrainId: answers whether it ended a mark. The echo of a
    // fence that was sent again later ends nothing.
    bool echoed(uint64_t gcid, uint16_t terrainId, uint32_t fence);
    // An entry of gcid that goes again when its link is lost went to terrainId: its login replaces a copy there
    // by itself, so the logout is owed no more (the mark stays until its fence is echoed).
    void entrySent(uint64_t gcid, uint16_t terrainId);

    // What terrainId, registered again as the same process on `link`, is sent for a mark, in this order and
    // before anything else for that character: the given-up logout again (`logout`, with `playsOn`), then a
    // new fence. Marks fenced on `link` already (told again on it just now) are not listed.
    struct Refence {
        uint64_t gcid = 0;
        uint64_t gpid = 0;
        bool logout = false;
        bool playsOn = false;
    };
    std::vector<Refence> linkBack(uint16_t terrainId, uint64_t link) const;
    // terrainId started anew: it holds no copy of the last process, and its marks are forgotten.
    void newProcess(uint16_t terrainId);

    // Whether terrainId may still hold a marked copy of a character of account gpid.
    bool covers(uint64_t gpid, uint16_t terrainId) const;
    bool empty() const { return m_marks.empty(); }

private:
    struct Mark {
        uint64_t gpid = 0;
        uint32_t fence = 0;      // the last fence's packet id (0: none out yet)
        uint64_t fenceLink = 0;  // ... and the link it went out on, with the given-up logout before it
        bool owesLogout = true;  // no later entry went there since: a link lost, the logout goes again
        bool playsOn = false;
    };
    typedef std::map<std::pair<uint64_t, uint16_t>, Mark> Marks;  // by (gcid, scene server)
    Marks::iterator forget(Marks::iterator it);

    Marks m_marks;
    std::unordered_multimap<uint64_t, uint64_t> m_byAccount;  // gpid -> gcid, one per mark
    uint32_t m_fences = 0;
};
