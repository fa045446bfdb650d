// Builds scene map files for tests and benchmarks: valid ones from walk levels, and broken ones (wrong token
// or version, cut short, trailing bytes, any header size).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "aoi/aoi_scene_data.h"

// A scene map file. Levels are given row by row, rows[y][x] a digit '0'..'9' or a letter 'a'..'f' for 10..15.
struct MapFile {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> levels;  // index x + y * width
    uint32_t token = AOI_SCENE_TOKEN;
    uint32_t version = AOI_SCENE_VERSION;
    uint32_t fileId = 777;  // the id written in the file (the loader replaces it)
    size_t dropBytes = 0;   // cut this many bytes off the end
    std::string trailing;   // bytes after the cells

    static MapFile uniform(uint32_t w, uint32_t h, uint8_t level) {
        MapFile m;
        m.width = w;
        m.height = h;
        m.levels.assign(static_cast<size_t>(w) * h, level);
        return m;
    }
    static MapFile rows(const std::vector<std::string>& rows) {
        MapFile m;
        m.height = static_cast<uint32_t>(rows.size());
        m.width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
        for (const std::string& r : rows)
            for (char c : r) m.levels.push_back(static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10));
        return m;
    }
    uint8_t& at(uint32_t x, uint32_t y) { return levels[x + y * width]; }

    std::string bytes() const {
        std::string out;
        auto u32 = [&out](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        u32(token);
        u32(1700000000);
        u32(version);
        u32(fileId);
        u32(width);
        u32(height);
        u32(0);
        u32(0);
        u32(0);
        for (size_t i = 0; i < levels.size(); ++i) {
            // Walk level in the low nibble, a cover value in the high one, a height and a reserve byte.
            out.push_back(static_cast<char>((levels[i] & 0x0F) | 0x50));
            out.push_back(static_cast<char>(i & 0xFF));
            out.push_back(static_cast<char>(0x12));
            out.push_back(static_cast<char>(0x7E));
        }
        out += trailing;
        out.resize(out.size() > dropBytes ? out.size() - dropBytes : 0);
        return out;
    }
    bool write(const std::string& path) const {
        const std::string b = bytes();
        FILE* fp = fopen(path.c_str(), "wb");
        if (!fp) return false;
        const bool ok = fwrite(b.data(), 1, b.size(), fp) == b.size();
        return fclose(fp) == 0 && ok;
    }
};
