// SpaceMgr: the process-wide table of spaces (running copies of a scene on one scene server): space ids,
// lines and instances, placement of new spaces on the least-loaded scene server with capacity, creation
// and drop notices to scene servers, and the player counts per space and per scene server. Main thread
// only. Owns every Space; a Space* held elsewhere stays valid until DelScene or OnAppExit.
//
// Space ids: 0 never; 1-999 lines (lowest free); 1000 never; 1001-8191 instances by the reuse scan only;
// from 8192 instances appended at the end of the table (reused from 1001 on once it holds 300,000 slots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>


class Player;

const uint32_t SPACE_LINE_ID_MAX = 999;
const uint32_t SPACE_INSTANCE_REUSE_FIRST = 1000;  // the scan cursor starts here and answers from 1001
const size_t SPACE_TABLE_INITIAL = 8192;
const size_t SPACE_TABLE_REUSE_AT = 300000;
const size_t TERRAIN_COUNTER_SLOTS = 128;
// Count answered for a scene-server id without a counter: such a server is chosen last.
const int32_t TERRAIN_COUNT_UNKNOWN = 9999999;

class Space {
public:
    Space();
    ~Space();
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    uint32_t m_spaceId = 0;
    uint16_t m_terrainId = 0;
    uint32_t m_mapId = 0;
    uint32_t m_lineId = 0;
    bool m_isInstanceMap = false;
    bool m_isKeepInstanceMap = false;
    int32_t m_playerCount = 0;
    int32_t m_playerCountMax = 0;
    int32_t m_playerCountBusy = 0;
    bool m_isDeleted = false;
};

typedef std::map<uint32_t, Space*> LineSpaces;
typedef std::unordered_map<uint32_t, LineSpaces*> MapSpaceList;
// A deque: growing by one slot never moves the table (no reallocation spike on a placement).
typedef std::deque<Space*> VecSpace;

class SpaceMgr {
public:
    static SpaceMgr* getInstance();
    virtual ~SpaceMgr();

    Space* GetSpace(uint32_t spaceId) const;
    Space* GetSpace(uint32_t mapId, uint32_t lineId) const;
    LineSpaces& GetSpaces(uint32_t mapId);
    const VecSpace& GetSpaces() const { return m_vecSpaces; }
    int32_t getTerrainPlayerCount(uint16_t terrainId) const;
    uint16_t ChooseServerId(uint32_t mapId, uint16_t expectServerId, uint64_t& capacity, bool bMustSuccess);
    // The space chosen or created, or null when no registered scene server runs the map.
    Space* CreateSpace(uint32_t mapId, uint32_t lineId, bool isInstanceMap, uint16_t expectServerId);
    Space* _CreateSpace(uint32_t mapId, uint32_t lineId, uint16_t terrainId, bool isInstanceMap, size_t capacity);
    uint32_t _newSpaceId(bool isInstanceMap);
    Space* _newSpace(uint32_t mapId, uint32_t& lineId, uint16_t terrainId, bool isInstanceMap, size_t capacity);
    void DelScene(Space*& space);
    void OnPlayerEnter(Player* player, Space* space);
    void OnPlayerLeave(Player* player, Space* space);
    void printPlayerCounterDetail();
    void OnAppExit();
    static bool CompSpace(const Space* a, const Space* b);

private:
    SpaceMgr();

    MapSpaceList m_mapSpaces;
    VecSpace m_vecSpaces;
    std::vector<int32_t> m_vecPlayerNums;
    size_t m_last_reuse_id = 0;
    // Lowest line id that may be free (every id below it is taken): keeps the line scan short.
    uint32_t m_firstFreeLineHint = 1;
    // The free reusable instance ids (1001 up to the table end; 1001-8191 start free), so the reuse scan
    // finds the next free id after its cursor without walking the taken ones.
    std::set<uint32_t> m_freeReuseIds;
};

#define sSpaceMgr SpaceMgr::getInstance()
