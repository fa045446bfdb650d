/*
 * Keeps keystone's table of spaces (map lines and instances) that scene servers run, and the
 * player counts on them. Each space sits in a vector indexed by its space id and in its map's
 * LineSpaces, keyed by line id, or by space id for an instance. CreateSpace reuses a line with
 * room or makes a space on a scene server chosen by the terrain socket manager, which it tells
 * with B2M_NEW_MAP. OnPlayerEnter and OnPlayerLeave keep per-space and per-scene-server counts,
 * and an emptied instance is dropped with B2M_REMOVE_SPACE and DelScene. Ids come from a low line
 * range or from a growing, later reused instance range.
 */
#include "SpaceMgr.h"

#include <algorithm>
#include <cstdio>

#include "DebugMacros.h"
#include "OpCodes.h"
#include "Player.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "analyst/CounterStat.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {

// Keeps the low 32 bits of a 64-bit id, for log lines only.
uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

// Busy threshold of a capacity: 90 %, truncated.
int32_t busyOf(size_t capacity) { return static_cast<int32_t>(static_cast<double>(capacity) * 0.9); }

}  // namespace

// Each live Space is counted in the object stat; the destructor takes it off again.
Space::Space() { GetSpaceObjStat()->Incre(); }
Space::~Space() { GetSpaceObjStat()->Decre(); }

SpaceMgr* SpaceMgr::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static SpaceMgr* instance = new SpaceMgr();
    return instance;
}

// The table starts with SPACE_TABLE_INITIAL empty slots, and the ids above
// SPACE_INSTANCE_REUSE_FIRST within it start as free for instance reuse; m_vecPlayerNums is
// indexed by scene server id.
SpaceMgr::SpaceMgr() : m_vecSpaces(SPACE_TABLE_INITIAL, nullptr), m_vecPlayerNums(TERRAIN_COUNTER_SLOTS, 0) {
    for (uint32_t id = SPACE_INSTANCE_REUSE_FIRST + 1; id < SPACE_TABLE_INITIAL; ++id) m_freeReuseIds.insert(id);
}

// After OnAppExit has cleared both tables, a second call loops over nothing, so running it again
// here frees nothing twice.
SpaceMgr::~SpaceMgr() { OnAppExit(); }

Space* SpaceMgr::GetSpace(uint32_t spaceId) const {
    // An id past the table's end answers null instead of reading outside the vector.
    return spaceId < m_vecSpaces.size() ? m_vecSpaces[spaceId] : nullptr;
}

Space* SpaceMgr::GetSpace(uint32_t mapId, uint32_t lineId) const {
    // Only looks up: a map with no line table answers null and no entry is added, unlike
    // GetSpaces.
    auto it = m_mapSpaces.find(mapId);
    if (it == m_mapSpaces.end()) return nullptr;
    auto lit = it->second->find(lineId);
    return lit == it->second->end() ? nullptr : lit->second;
}

LineSpaces& SpaceMgr::GetSpaces(uint32_t mapId) {
    // Makes an empty line table on first use; SpaceMgr owns it and frees it in OnAppExit.
    LineSpaces*& lines = m_mapSpaces[mapId];
    if (lines == nullptr) lines = new LineSpaces();
    return *lines;
}

int32_t SpaceMgr::getTerrainPlayerCount(uint16_t terrainId) const {
    // Ids outside the counter slots are never counted by OnPlayerEnter, so they answer
    // TERRAIN_COUNT_UNKNOWN with an error line.
    if (terrainId >= TERRAIN_COUNTER_SLOTS) {
        SL_ERRO("error map_server_id=" << terrainId);
        return TERRAIN_COUNT_UNKNOWN;
    }
    return m_vecPlayerNums[terrainId];
}

uint16_t SpaceMgr::ChooseServerId(uint32_t mapId, uint16_t expectServerId, uint64_t& capacity, bool bMustSuccess) {
    return sTerrainPacketHandle->getTerrainSocketMgr()->ChooseServerId(mapId, expectServerId, capacity, bMustSuccess);
}

Space* SpaceMgr::CreateSpace(uint32_t mapId, uint32_t lineId, bool isInstanceMap, uint16_t expectServerId) {
    SL_LIMITED("CreateSpace", SL_INFO,
               "CreateSpace param: mapId=" << mapId << ", lineId=" << lineId << ", isInstanceMap="
                                           << isInstanceMap << ", expectServerId=" << expectServerId);
    TerrainSocketMgr* terrains = sTerrainPacketHandle->getTerrainSocketMgr();
    // A line is usable only while it is live and its scene server is registered.
    auto usable = [terrains](const Space* s) {
        return !s->m_isDeleted && terrains->getTerrainByTerrainId(s->m_terrainId) != nullptr;
    };
    if (!isInstanceMap) {
        if (lineId != 0) {
            Space* named = GetSpace(mapId, lineId);
            if (named != nullptr && usable(named) && named->m_playerCount < named->m_playerCountMax) {
                SL_INFO("choose expect line, spaceId=" << named->m_spaceId << ", mapId=" << mapId << ", lineId="
                                                       << lineId << ", playerCount=" << named->m_playerCount
                                                       << ", playerCountMax=" << named->m_playerCountMax);
                return named;
            }
        }
        auto mit = m_mapSpaces.find(mapId);
        if (mit != m_mapSpaces.end()) {
            Space* idle = nullptr;
            Space* expectIdle = nullptr;
            for (auto& entry : *mit->second) {
                Space* s = entry.second;
                // Instances sit in the table under their space ids; only lines count for the next line id.
                if (!s->m_isInstanceMap && s->m_lineId > lineId) lineId = s->m_lineId;
                // Instances, lines whose scene server is not registered, deleted ones and lines at
                // or past their busy threshold are never chosen; a candidate on the expected scene
                // server wins over any other.
                if (s->m_isInstanceMap || !usable(s) || s->m_playerCount >= s->m_playerCountBusy) continue;
                if (idle == nullptr || idle->m_playerCount < s->m_playerCountBusy) idle = s;
                if (expectServerId != 0 && s->m_terrainId == expectServerId &&
                    (expectIdle == nullptr || expectIdle->m_playerCount < s->m_playerCountBusy))
                    expectIdle = s;
            }
            Space* chosen = expectIdle != nullptr ? expectIdle : idle;
            if (chosen != nullptr) {
                SL_LIMITED("choose idle space", SL_INFO,
                           (expectIdle != nullptr ? "choose expect idle, spaceId=" : "choose idle, spaceId=")
                               << chosen->m_spaceId << ", mapId=" << mapId << ", lineId=" << chosen->m_lineId
                               << ", playerCount=" << chosen->m_playerCount << ", playerCountMax="
                               << chosen->m_playerCountMax << ", expectServerId=" << expectServerId);
                return chosen;
            }
            ++lineId;
        } else {
            lineId = 1;
        }
        // A new line may go on any scene server; only an instance keeps the expected one.
        expectServerId = 0;
        // Written before a scene server is chosen, so for every portal to a map no one runs too: limited.
        SL_LIMITED("create new line", SL_INFO, "create new lineId=" << lineId << " for sceneId=" << mapId);
    }
    uint64_t capacity = 0;
    uint16_t serverId = 0;
    // The expected scene server is tried first, then any; capacity comes back from the chooser and
    // becomes the new space's maximum.
    if (expectServerId != 0) serverId = ChooseServerId(mapId, expectServerId, capacity, false);
    if (serverId == 0) serverId = ChooseServerId(mapId, 0, capacity, false);
    if (serverId == 0) {
        // A client's portal may name any map: both lines are limited, together.
        static LogLimiter& s_noTerrainLog = *new LogLimiter("map without a scene server");
        if (s_noTerrainLog.allow()) {
            SL_ERRO("scene_id=" << mapId << ", no terrain supports"
                                << " max_player_num:" << capacity);
            printf("scene_id=%u, no terrain supports\n", mapId);
        }
        return nullptr;
    }
    Space* space = _CreateSpace(mapId, lineId, serverId, isInstanceMap, static_cast<size_t>(capacity));
    SL_INFO("spaceId=" << space->m_spaceId << ", mapId=" << mapId << ", lineId=" << space->m_lineId
                       << ", isInstanceMap=" << isInstanceMap << ", terrainId=" << serverId
                       << ", playerCountMax=" << space->m_playerCountMax);
    return space;
}

Space* SpaceMgr::_CreateSpace(uint32_t mapId, uint32_t lineId, uint16_t terrainId, bool isInstanceMap,
                              size_t capacity) {
    // The space is registered in the id table and its map's line table even when its scene server
    // is not connected; that case is only logged and the space is still returned.
    Space* space = _newSpace(mapId, lineId, terrainId, isInstanceMap, capacity);
    SL_STAT("Object(Space) _CreateSpace  vecSpacesSize=" << m_vecSpaces.size() << " mapSpacesSize="
                                                         << m_mapSpaces.size() << " mapId=" << mapId << " lineId="
                                                         << lineId << " expectServerId=" << terrainId
                                                         << " isInstanceMap=" << isInstanceMap
                                                         << " max_player_num=" << capacity);
    LineSpaces& lines = GetSpaces(mapId);
    // An instance is entered under its space id, which never equals a line id (1-999), so a line's entry
    // is never overwritten.
    lines[space->m_lineId] = space;
    SL_STAT("Object(lineSpaceCount) _CreateSpace   num=" << lines.size() << " lineId=" << space->m_lineId);
    TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
    if (terrain != nullptr) {
        // Body is three 4-byte ints, 12 bytes: space id, map id and line id.
        Packet* p = new Packet(0, B2M_NEW_MAP, 12);
        p->writeInt(static_cast<int32_t>(space->m_spaceId));
        p->writeInt(static_cast<int32_t>(mapId));
        p->writeInt(static_cast<int32_t>(space->m_lineId));
        sTerrainPacketHandle->pushOutputPacket(terrain, p);
    } else {
        SL_ERRO("terrain is disconnect! serverid=" << terrainId);
        printf("SpaceMgr::_CreateSpace terrain is disconnect! serverid=%u\n", terrainId);
    }
    return space;
}

uint32_t SpaceMgr::_newSpaceId(bool isInstanceMap) {
    if (!isInstanceMap) {
        // Line ids are searched from the hint up to SPACE_LINE_ID_MAX; the hint moves past the id
        // taken, and DelScene lowers it again when a lower line id is freed.
        for (uint32_t id = m_firstFreeLineHint; id <= SPACE_LINE_ID_MAX; ++id) {
            if (m_vecSpaces[id] == nullptr) {
                m_firstFreeLineHint = id + 1;
                return id;
            }
        }
        // With every line id taken, the code goes on to hand out an instance-range id.
        IF_NOT(false) {}
    }
    const size_t n = m_vecSpaces.size();
    // Below SPACE_TABLE_REUSE_AT the table just grows by one slot and its old size is the new id.
    if (n < SPACE_TABLE_REUSE_AT) {
        m_vecSpaces.push_back(nullptr);
        return static_cast<uint32_t>(n);
    }
    // A cursor of 0 (first reuse, or after a wrap) restarts the search just above
    // SPACE_INSTANCE_REUSE_FIRST.
    if (m_last_reuse_id == 0) {
        SL_INFO("reset last_reuse_id, next_id=" << n);
        m_last_reuse_id = SPACE_INSTANCE_REUSE_FIRST;
    }
    // The first free id after the cursor, in rising order; none left before the end: start over and grow.
    auto it = m_freeReuseIds.upper_bound(static_cast<uint32_t>(m_last_reuse_id));
    // The free id must also lie inside the table; when none above the cursor does, the cursor
    // wraps to 0 and the table grows by one, so the next call searches from the start again.
    if (it != m_freeReuseIds.end() && *it < n) {
        const uint32_t id = *it;
        m_freeReuseIds.erase(it);
        m_last_reuse_id = id;
        return id;
    }
    m_last_reuse_id = 0;
    m_vecSpaces.push_back(nullptr);
    return static_cast<uint32_t>(n);
}

Space* SpaceMgr::_newSpace(uint32_t mapId, uint32_t& lineId, uint16_t terrainId, bool isInstanceMap,
                           size_t capacity) {
    Space* space = new Space();
    // Takes the slot's id first; the asserts check that the slot exists and is empty before the
    // space is stored in it.
    space->m_spaceId = _newSpaceId(isInstanceMap);
    MY_ASSERT(m_vecSpaces.size() > space->m_spaceId);
    MY_ASSERT(nullptr == m_vecSpaces[space->m_spaceId]);
    m_vecSpaces[space->m_spaceId] = space;
    // lineId is written back by reference: an instance's line id is its space id, which the caller
    // logs and uses as its key in the line table.
    if (isInstanceMap) lineId = space->m_spaceId;
    space->m_terrainId = terrainId;
    space->m_mapId = mapId;
    space->m_lineId = lineId;
    space->m_playerCount = 0;
    space->m_playerCountMax = static_cast<int32_t>(capacity);
    space->m_playerCountBusy = busyOf(capacity);
    space->m_isInstanceMap = isInstanceMap;
    space->m_isKeepInstanceMap = false;
    space->m_isDeleted = false;
    return space;
}

// Takes the pointer by reference and sets it to null, so the caller is left holding no pointer to
// the freed space.
void SpaceMgr::DelScene(Space*& space) {
    MY_ASSERT(space != nullptr);
    MY_ASSERT(m_vecSpaces.size() > space->m_spaceId);
    const uint32_t id = space->m_spaceId;
    m_vecSpaces[id] = nullptr;
    // Freeing a line id below the hint lowers it, and an id above SPACE_INSTANCE_REUSE_FIRST goes
    // back to the reuse set for _newSpaceId.
    if (id <= SPACE_LINE_ID_MAX && id < m_firstFreeLineHint) m_firstFreeLineHint = id;
    if (id > SPACE_INSTANCE_REUSE_FIRST) m_freeReuseIds.insert(id);
    SL_STAT("Object(Space) DelScene vecSpacesSize=" << m_vecSpaces.size() << " lineId=" << space->m_lineId
                                                    << " mapId=" << space->m_mapId << " terrainId=" << space->m_terrainId);
    auto mit = m_mapSpaces.find(space->m_mapId);
    if (mit != m_mapSpaces.end()) {
        auto lit = mit->second->find(space->m_lineId);
        // The entry is erased only when it is this very space, so an entry under that key that
        // holds another space stays.
        if (lit != mit->second->end() && lit->second == space) mit->second->erase(lit);
    }
    space->m_isDeleted = true;
    space->m_spaceId = 0;
    space->m_terrainId = 0;
    delete space;
    space = nullptr;
}

void SpaceMgr::OnPlayerEnter(Player* player, Space* space) {
    if (player == nullptr || space == nullptr) return;
    // Counts change before the limiter check, so a limited log line never skips a count; scene
    // server ids outside the slots count for the space only.
    ++space->m_playerCount;
    if (space->m_terrainId < TERRAIN_COUNTER_SLOTS) ++m_vecPlayerNums[space->m_terrainId];
    // Any client makes these lines as often as it logs in or moves: limited, as one kind.
    static LogLimiter& s_enterLog = *new LogLimiter("player enters space", INFO);
    if (!s_enterLog.allow()) return;
    SL_STAT("OnPlayerEnter aid=" << player->getAid() << ", pid=" << low(player->getPlayerId()) << ", cid="
                                 << low(player->getCharacterId()) << ", spaceId=" << space->m_spaceId << ", sceneId="
                                 << space->m_mapId << ", lineId=" << space->m_lineId
                                 << ", Player num sub:" << space->m_playerCount);
    SL_INFO("OnPlayerEnter " << player->ids() << ", spaceId=" << space->m_spaceId
                             << ", count=" << space->m_playerCount);
    SL_STAT("Object(SpacePlayerCount) OnPlayerEnter " << space->m_playerCount << " " << player->ids());
}

void SpaceMgr::OnPlayerLeave(Player* player, Space* space) {
    if (space == nullptr) return;
    // Both counts stop at zero, so an extra leave cannot make them negative.
    if (space->m_playerCount > 0) --space->m_playerCount;
    if (space->m_terrainId < TERRAIN_COUNTER_SLOTS && m_vecPlayerNums[space->m_terrainId] > 0)
        --m_vecPlayerNums[space->m_terrainId];
    static LogLimiter& s_leaveLog = *new LogLimiter("player leaves space", INFO);
    if (s_leaveLog.allow()) {
        const std::string who = player != nullptr ? player->ids() : std::string();
        SL_STAT("Object(SpacePlayerCount) OnPlayerLeave " << space->m_playerCount << " " << who);
        SL_INFO("OnPlayerLeave " << who << ", spaceId=" << space->m_spaceId
                                 << ", count=" << space->m_playerCount);
    }
    // Worked out before the instance may be deleted below, as `space` is then null.
    const bool wasCurrent = player != nullptr && player->getSpace() == space;
    // An emptied instance that is not kept is removed only while its scene server is registered;
    // otherwise it stays in the table.
    if (space->m_playerCount == 0 && space->m_isInstanceMap && !space->m_isKeepInstanceMap) {
        TerrainSocket* terrain = sTerrainPacketHandle->getTerrainSocketMgr()->getTerrainByTerrainId(space->m_terrainId);
        if (terrain != nullptr) {
            SL_DEBUG("call terrain=" << space->m_terrainId << " to remove space_id=" << space->m_spaceId);
            Packet* p = new Packet(0, B2M_REMOVE_SPACE, 4);
            p->writeUInt(space->m_spaceId);
            sTerrainPacketHandle->pushOutputPacket(terrain, p);
            DelScene(space);
        }
    }
    // The player is detached only when this space was its current one.
    if (wasCurrent) player->setSpace(nullptr);
}

bool SpaceMgr::CompSpace(const Space* a, const Space* b) {
    // Orders by map, then scene server, then line, then space id, for the dump below.
    if (a->m_mapId != b->m_mapId) return a->m_mapId < b->m_mapId;
    if (a->m_terrainId != b->m_terrainId) return a->m_terrainId < b->m_terrainId;
    if (a->m_lineId != b->m_lineId) return a->m_lineId < b->m_lineId;
    return a->m_spaceId < b->m_spaceId;
}

void SpaceMgr::printPlayerCounterDetail() {
    SL_STAT("printPlayerCounterDetail begin.");
    std::vector<Space*> live;
    for (Space* s : m_vecSpaces)
        if (s != nullptr) live.push_back(s);
    std::sort(live.begin(), live.end(), CompSpace);
    char line[1024];
    for (size_t i = 0; i < live.size(); ++i) {
        const Space* s = live[i];
        // Writes at most 1022 bytes into the 1024-byte buffer.
        snprintf(line, 1022,
                 "printPlayerCounterDetail [%-4d] spaceId:%d terrainId:%d line:%-4d mapId:%-8d isInstanceMap:%d "
                 "isDeleted:%d playerCount:%-4d.",
                 static_cast<int>(i), static_cast<int>(s->m_spaceId), s->m_terrainId, static_cast<int>(s->m_lineId),
                 static_cast<int>(s->m_mapId), s->m_isInstanceMap ? 1 : 0, s->m_isDeleted ? 1 : 0, s->m_playerCount);
        SL_STAT(line);
    }
    SL_STAT("printPlayerCounterDetail end.");
}

// Frees spaces directly, without DelScene, so no scene server is sent anything; afterwards the
// table is empty and GetSpace answers null for every id.
void SpaceMgr::OnAppExit() {
    for (size_t id = 1; id < m_vecSpaces.size(); ++id) {
        Space* s = m_vecSpaces[id];
        if (s == nullptr) continue;
        // Players still counted at the exit are those of a stop with players online: a record, no fault.
        if (s->m_playerCount > 0)
            SL_INFO("scene_id=" << s->m_mapId << ", line_id=" << s->m_lineId << ", player_num=" << s->m_playerCount);
        delete s;
    }
    m_vecSpaces.clear();
    for (auto& entry : m_mapSpaces) delete entry.second;
    m_mapSpaces.clear();
}
