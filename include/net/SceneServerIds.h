// Scene-server ids as the programs admit them at registration.
#pragma once

#include <cstdint>

// Scene-server ids run from 1 up to this (exclusive): keystone keeps a player counter per id, and an id
// without one cannot be placed.
const uint16_t SCENE_SERVER_ID_LIMIT = 128;
