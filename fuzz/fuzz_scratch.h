// A scratch file for fuzz targets whose code under test reads a path: one name per process, written from the
// input bytes and removed again when the holder goes out of scope. Logging is silenced on first use.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "util/LogService.h"

class ScratchFile {
public:
    // `tag` names the target; ok() is false when the file could not be written.
    ScratchFile(const char* tag, const void* data, size_t size) : m_path(pathFor(tag)) {
        FILE* f = fopen(m_path.c_str(), "wb");
        if (!f) return;
        m_ok = (size == 0 || fwrite(data, 1, size, f) == size);
        m_ok = (fclose(f) == 0) && m_ok;
    }
    ~ScratchFile() { unlink(m_path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool ok() const { return m_ok; }
    const char* path() const { return m_path.c_str(); }

private:
    static std::string pathFor(const char* tag) {
        static const bool silenced = [] {
            log_service::instance()->set_level(NONE);
            return true;
        }();
        (void)silenced;
        return "/tmp/" + std::string(tag) + "_" + std::to_string(getpid()) + ".bin";
    }
    std::string m_path;
    bool m_ok = false;
};
