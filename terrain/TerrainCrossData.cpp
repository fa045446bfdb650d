// The scene server's shared state; see TerrainCrossData.h.
#include "TerrainCrossData.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "DebugMacros.h"
#include "HeldForWorld.h"
#include "PB_Lua/PB_Lua.h"
#include "TerrainLuaEngine.h"
#include "TerrainAoi.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

// One instance for the process, built on the first call; every other part of the scene server
// reaches the shared state through it.
TerrainCrossData& TerrainCrossData::getInstance() {
    static TerrainCrossData instance;
    return instance;
}

TerrainCrossData::TerrainCrossData() {}

// The destructor repeats the exit step. When OnAppExit already ran, it finds the engine reset and
// does nothing.
TerrainCrossData::~TerrainCrossData() {
    OnAppExit();
}

// The scripts hear shutdown_world before their state is closed. The engine is then reset, so a
// later call returns at the null check.
void TerrainCrossData::OnAppExit() {
    if (!m_pLuaEngine) return;
    m_pLuaEngine->call_shutdown_world();
    m_pLuaEngine->close();
    m_pLuaEngine.reset();
}

// Packs a map-id segment into one 64-bit key. "10-20" gives uFrom 10 and uTo 20, and "7" gives 7
// for both. A text that starts with '-' has no range and is read as one number. Null gives 0.
uint64_t TerrainCrossData::parseSegment(const char* text) {
    _ID_SEGMENT seg;
    seg.u64 = 0;
    if (text == nullptr) return 0;
    const char* dash = strchr(text, '-');
    if (dash != nullptr && dash != text) {
        seg.s.uFrom = static_cast<uint32_t>(atoi(text));
        seg.s.uTo = static_cast<uint32_t>(atoi(dash + 1));
    } else {
        seg.s.uFrom = seg.s.uTo = static_cast<uint32_t>(atoi(text));
    }
    return seg.u64;
}

// Only the Terrains entry whose key reads as this scene server's id counts, so "3" matches
// terrainId 3. Each of its entries maps its MapId segment to its Shared value, which is 0 when
// Shared is absent. A segment named twice keeps the last value read.
void TerrainCrossData::readSupportMaps(lua_bind::table& terrains, uint16_t terrainId, SupportMap& out) {
    ConfigFile& config = ConfigFile::getInstance();
    std::map<std::string, lua_bind::table> servers;
    config.getMapTables(terrains, servers);
    for (auto& server : servers) {
        if (atoi(server.first.c_str()) != static_cast<int>(terrainId)) continue;
        std::map<std::string, lua_bind::table> entries;
        config.getMapTables(server.second, entries);
        for (auto& entry : entries) {
            const uint64_t seg = parseSegment(table_get<char*>(entry.second, "MapId"));
            const char* shared = table_get<char*>(entry.second, "Shared");
            out[seg] = shared != nullptr ? atoi(shared) : 0;
        }
    }
}

// The configured wait is used while it stays below keystone's. With SaveWaitSeconds 30 and
// keystone's wait at 0 or 59, the answer is 30. With keystone's wait at 20, the answer is 19. With
// keystone's wait at 1, it stays 1, never 0.
int TerrainCrossData::getSaveWaitSeconds() const {
    if (m_keystoneAnswerWait == 0 || static_cast<uint32_t>(m_saveWaitSeconds) < m_keystoneAnswerWait)
        return m_saveWaitSeconds;
    return m_keystoneAnswerWait > 1 ? static_cast<int>(m_keystoneAnswerWait) - 1 : 1;
}

// Logs only when keystone's wait changed, is not 0, and is not above the configured save wait.
// Repeating the same value stays silent.
void TerrainCrossData::takeKeystoneAnswerWait(uint32_t seconds) {
    const bool changed = seconds != m_keystoneAnswerWait;
    m_keystoneAnswerWait = seconds;
    if (changed && seconds != 0 && static_cast<uint32_t>(m_saveWaitSeconds) >= seconds)
        SL_ERRO("settings disagree: Terrain.SaveWaitSeconds=" << m_saveWaitSeconds
                                                              << " is not below keystone's answer wait of " << seconds
                                                              << " s; logout saves are awaited "
                                                              << getSaveWaitSeconds() << " s");
}

bool TerrainCrossData::init(bool bReload) {
    if (!CrossData::init(bReload)) return false;
    // A reload still runs the base init, but it skips everything below once the engine exists.
    if (m_pLuaEngine) return true;  // reloads keep the start-up maps, directories and pattern

    // Settings are read under the configuration lock and checked after it: an exit must not find it held.
    std::string scriptDir, baseScript, path;
    int answerWait = 0;
    int heldMax = 0;
    {
        DECL_CONFIG();
        // These checks run first so that a wrong port or a missing text ends the start before any
        // script or map loads.
        start_setting::port(Config, "Keystone", "MapPort");
        start_setting::textOr(Config, "Keystone", "Host", "localhost", "keystone's address");
        start_setting::port(Config, "Vault", "Port");
        start_setting::textOr(Config, "Vault", "Host", "localhost", "vault's address");
        start_setting::text(Config, nullptr, "ScriptDir", "the script root, ending with \"/\"");
        start_setting::textOr(Config, "Terrain", "ScriptDir", "terrain",
                              "the folder of terrain's scripts below ScriptDir");
        start_setting::text(Config, nullptr, "MapDataScenePath",
                            "the map files' path with one %u for the map id");
        scriptDir = Config.getStringDefault("Terrain", "ScriptDir", "terrain");
        baseScript = Config.getStringDefault("ScriptDir", "");
        lua_bind::table terrains = Config.get<lua_bind::table>("Terrains");
        readSupportMaps(terrains, m_terrainId, m_supportMaps);
        path = Config.getStringDefault("MapDataScenePath", "");
        m_saveWaitSeconds = Config.getIntDefault("Terrain", "SaveWaitSeconds", 30);
        answerWait = Config.getIntDefault("Keystone", "SceneAnswerWaitSeconds", 59);
        // The bound falls back to HeldForWorld's default unless the key is present. A key that is
        // present must be an integer from 1 to INT_MAX.
        heldMax = static_cast<int>(HeldForWorld::DEFAULT_MAX_BYTES);
        // Set at all: a bound of 0 or less would end every start at keystone's first message.
        if (Config.lookup("Keystone", "BeforeWorldMaxBytes").type > 0)
            heldMax = start_setting::integer(Config, "Keystone", "BeforeWorldMaxBytes", 1, INT_MAX,
                                             "a byte count above 0");
    }
    // Read as an int under the lock and widened only after it. It is at least 1 here.
    m_heldBeforeWorldMaxBytes = static_cast<size_t>(heldMax);
    // A save wait at or past keystone's answer wait: keystone takes a scene server that waits for vault for a
    // silent one, logs the missing answer at ERROR and asks again before the "not done" ever reaches it.
    if (m_saveWaitSeconds < 1 || m_saveWaitSeconds >= answerWait)
        start_setting::failWith("settings disagree: Terrain.SaveWaitSeconds=" + std::to_string(m_saveWaitSeconds) +
                                " must be at least 1 and below Keystone.SceneAnswerWaitSeconds=" +
                                std::to_string(answerWait) +
                                " (keystone asks a scene server that has not answered a logout again after that)");
    SL_INFO("SaveWaitSeconds=" << m_saveWaitSeconds << " SceneAnswerWaitSeconds=" << answerWait);
    // IF_NOT runs its block when the condition is false. CRITICAL_EXIT then ends the start.
    IF_NOT(!scriptDir.empty()) {
        CRITICAL_EXIT("critial error countered.process exiting.terrain ScriptDir can't be empty!");
    }
    SL_INFO("Lua script dir:" << scriptDir);
    IF_NOT(!baseScript.empty()) {
        CRITICAL_EXIT("critial error countered.process exiting.terrain ScriptDir can't be empty!");
    }
    // The protobuf definitions are looked up under the base script root. The debug flag is passed
    // as 1 or 0.
    SetPBFolder((baseScript + "include/protobuf").c_str(), g_GlobalVars.bDebugging ? 1 : 0);

    m_pLuaEngine.reset(new TerrainLuaEngine(scriptDir));
    // The engine must initialise Lua before any script is loaded. A non-zero answer ends the
    // start.
    IF_NOT(m_pLuaEngine->init_lua() == 0) {
        CRITICAL_EXIT("init_lua failed.");
    }
    // A tree that lacks an entry point counts as a failed load: a scene server without its handlers would
    // accept players it cannot serve.
    IF_NOT(m_pLuaEngine->load_scripts() == 0 && m_pLuaEngine->isInterfaceComplete()) {
        CRITICAL_EXIT("critial error countered.process exiting.map server failed to load scripts");
    }
    // The engine gets this shared state only after its scripts have loaded.
    m_pLuaEngine->setCrossData(this);
    SL_INFO("TerrainId=" << m_terrainId);

    SL_INFO("MapDataScenePath=" << path << " m_supportMaps cnt:" << m_supportMaps.size());
    IF_NOT(!path.empty()) {
        CRITICAL_EXIT("critial error countered.process exiting.terrain MapDataScenePath can't be empty!");
    }
    // The map-file pattern goes to the area-of-interest manager last, after every other setting
    // passed. If the manager refuses it, the start ends here.
    IF_NOT(terrainAoiInit(path)) {
        CRITICAL_EXIT(
            "critial error countered.process exiting.terrain MapDataScenePath is not a valid pattern!");
    }
    return true;
}
