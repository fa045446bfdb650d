// TerrainCrossData: the scene server's shared state: the scene script engine, the table of maps this scene
// server serves (segment -> player capacity), its id and the application. One per process (getInstance).
// Main thread only, except the frame settings of the CrossData base, which any thread may read.
// The engine is owned here and closed once, by OnAppExit or the destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/CrossData.h"

class Terrain;
class TerrainLuaEngine;
namespace lua_bind {
class table;
}

// A map-id range: low 32 bits the first map id, high 32 bits the last (both included).
union _ID_SEGMENT {
    uint64_t u64;
    struct {
        uint32_t uFrom;
        uint32_t uTo;
    } s;
};

// Segment value -> player capacity ("Shared"), in ascending segment order.
typedef std::map<uint64_t, int32_t> SupportMap;

class TerrainCrossData : public CrossData {
public:
    static TerrainCrossData& getInstance();
    ~TerrainCrossData() override;

    // The frame settings, then (first call only) the script directories, the engine, the served maps and the
    // map-file pattern. A missing setting or a failed script load ends the process (non-zero exit).
    bool init(bool bReload) override;

    TerrainLuaEngine* getLuaEngine() const { return m_pLuaEngine.get(); }
    uint16_t getTerrainId() const { return m_terrainId; }
    void setTerrainId(uint16_t id) { m_terrainId = id; }
    Terrain* getTerrain() const { return mp_app; }
    const SupportMap& getSupportMaps() const { return m_supportMaps; }
    // Seconds a logout's save is awaited before keystone hears "not done" (`Terrain.SaveWaitSeconds`, read at
    // start); below keystone's answer wait: the one keystone told at registration, or before that (and from a
    // keystone that tells none) the own `Keystone.SceneAnswerWaitSeconds`, which the start checks.
    int getSaveWaitSeconds() const;
    // keystone's answer wait, told at registration: a save wait at or past it is cut below it (ERROR line).
    void takeKeystoneAnswerWait(uint32_t seconds);
    // The bound of what keystone's messages before the script world may hold (`Keystone.BeforeWorldMaxBytes`,
    // read at start).
    size_t getHeldBeforeWorldMaxBytes() const { return m_heldBeforeWorldMaxBytes; }

    void OnAppInit(Terrain* app) { mp_app = app; }
    // Shuts the script world down and closes the engine; nothing when there is none.
    void OnAppExit();

    // Reads the served-map table of scene server `terrainId` from the configuration table `terrains` into
    // `out` (keys compared as decimal prefixes, entries in the text order of their list keys).
    static void readSupportMaps(lua_bind::table& terrains, uint16_t terrainId, SupportMap& out);
    // "A" or "A-B" (a "-" at position 0 belongs to the number) as a segment.
    static uint64_t parseSegment(const char* text);

private:
    TerrainCrossData();

    std::unique_ptr<TerrainLuaEngine> m_pLuaEngine;
    SupportMap m_supportMaps;
    uint16_t m_terrainId = 0;
    int m_saveWaitSeconds = 30;
    uint32_t m_keystoneAnswerWait = 0;  // 0: not told
    size_t m_heldBeforeWorldMaxBytes = 0;
    Terrain* mp_app = nullptr;
};
