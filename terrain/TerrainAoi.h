// The scene server's door to the area-of-interest manager for the application (start-up and exit), so that
// the application files do not depend on the manager's headers. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Hands the map-file pattern to the manager; false when the manager refuses it.
bool terrainAoiInit(const std::string& pattern);
// Frees every scene and every loaded map.
void terrainAoiExit();
// True when a scene for the space exists.
bool terrainAoiHasScene(uint32_t spaceId);
// Objects made by createAOIObj and not yet released (a check for tests and fuzz targets).
size_t terrainAoiLiveObjects();
// The space ids of every live scene.
std::vector<uint32_t> terrainAoiSceneIds();
