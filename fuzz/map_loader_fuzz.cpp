// Scene map loader on arbitrary file bytes: the input is written to a scratch file and loaded. Oracle: no
// crash or sanitizer report (nothing is read past the file), a load succeeds only for a correct header whose
// cells all lie in the file, and every walk level then reads back as its cell's low nibble.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aoi/aoi_scene_data.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"

namespace {

uint32_t u32At(const uint8_t* data, size_t off) {
    uint32_t v;
    std::memcpy(&v, data + off, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScratchFile file("map_loader_fuzz", data, size);
    if (!file.ok()) return 0;
    aoi_scene_data map;
    const bool ok = map.load(42, file.path());
    CHECK(ok == map.isLoaded());
    if (!ok) return 0;
    CHECK(size >= 36);
    const uint32_t w = u32At(data, 16), h = u32At(data, 20);
    CHECK(u32At(data, 0) == AOI_SCENE_TOKEN && u32At(data, 8) == AOI_SCENE_VERSION);
    CHECK(w < MAX_SCENE_SIZE && h < MAX_SCENE_SIZE);
    CHECK(size >= (static_cast<uint64_t>(w) * h + 9) * 4);
    CHECK(map.getMapWidth() == w && map.getMapHeight() == h && map.getId() == 42);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t level = map.get_shield_level(int64_t(x), int64_t(y));
            CHECK(level == (data[36 + 4 * (x + y * w)] & 0x0F));
            CHECK(map.get_shield_level(int64_t(map.get_idx(x, y))) == level);
        }
    }
    CHECK(map.get_shield_level(int64_t(w), int64_t(0)) == AOI_LEVEL_OUTSIDE);
    CHECK(map.get_shield_level(int64_t(w) * h) == AOI_LEVEL_OUTSIDE);
    return 0;
}
