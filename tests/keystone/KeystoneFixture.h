// Shared set-up of keystone's class tests: a configuration with the frame settings, the shared state read
// from it (without the script engine), and registered scene servers on closed sockets, so packets pushed to
// them stay in their queues.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "KeystoneCrossData.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "util/ConfigFile.h"

namespace keystone_test {

// The scene-server manager bound to the scene-server handle (one per process).
inline TerrainSocketMgr* terrains() {
    static TerrainSocketMgr* mgr = new TerrainSocketMgr(sKeystoneCrossData, sTerrainPacketHandle);
    return mgr;
}

// Loads `settings` (Lua text) as the main configuration and reads the frame settings from it.
inline void loadSettings(const std::string& settings) {
    char path[] = "/tmp/keystone-unit-XXXXXX";
    const int fd = mkstemp(path);
    const std::string text =
        "ARENA_ID = 7\nScriptDir = \"" + std::string(CLUSTER_TEST_FIXTURES) + "/keystone/\"\n" + settings;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) perror("write");
    close(fd);
    objConfigFile.SetSource(path, nullptr);
    unlink(path);
    sKeystoneCrossData->CrossData::init(false);
    terrains();
}

// Registers scene server `id` with map capacities; the connection's descriptor is closed at once.
inline TerrainSocket* addTerrain(uint16_t id, const std::map<uint32_t, uint64_t>& maps) {
    TerrainSocket* s = terrains()->createThreadSocket(INVALID_FD);
    s->closeSocket();
    ChooseInfo& info = terrains()->chooseInfoOf(id);
    info.clear();
    for (auto& m : maps) info[m.first] = m.second;
    s->setTerrainId(id);
    s->setLoginIn(true);
    s->updateShardInfos(&info);
    terrains()->bindTerrainId2Terrain(id, s);
    return s;
}

inline void dropTerrain(TerrainSocket* s) {
    terrains()->removeTerrain(s->getTerrainId(), s);
    s->releaseRef();
}

}  // namespace keystone_test
