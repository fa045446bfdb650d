// The rolling log file behind a logging service. The active file is <path>.1; when its
// size reaches the limit it becomes .2, .2 becomes .3 ... and the oldest (.N) is removed.
// Called only under the owning service's output mutex. Writes loop over short writes and
// EINTR; another error (a full disk) loses the text, since logging never stops the program, but
// the lines lost (and failed closes) are counted and, once a write works again, one line says how many
// and when; at exit, standard error does when the file never took writes again. The size limit counts
// what the active file held when it was opened, so it holds across restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "util/LogLoss.h"
#include "util/LogService.h"

// Clamps shared by every size-rolled log: 0 or above the maximum takes the fallback.
enum {
    LOG_FILE_SIZE_MAX_MB = 300,  // file size in MiB; 0 or above means 300
    LOG_FILE_NUM_MAX = 200,      // files kept; 0 or above means LOG_FILE_NUM_DEFAULT
    LOG_FILE_NUM_DEFAULT = 60,
};
uint64_t ClampLogFileSizeBytes(uint64_t sizeMiB);
size_t ClampLogFileNum(uint64_t count);

class log_fostream : public v_log_ostream {
public:
    // Size in MiB and files kept, both clamped; no buffer, no file until init().
    log_fostream(const std::string& path, size_t fsizeMiB, size_t fcount);
    ~log_fostream() override;

    log_fostream(const log_fostream&) = delete;
    log_fostream& operator=(const log_fostream&) = delete;

    v_log_ostream& operator<<(const std::string& line) override;
    void write(const char* data, size_t len);
    void destroy() override { delete this; }
    void forceToFile() override { bufToFile(); }
    size_t getBufLogSize() override { return m_wPos; }

    // Writes out and replaces the buffer: size MiB, 0 = unbuffered.
    void setBufSize(size_t sizeMiB);
    // Opens <path>.1 for appending (0644); true on success.
    bool init();

    uint64_t fileSizeLimit() const { return m_fsize; }
    size_t fileCount() const { return m_fcount; }
    // Lines lost since the last report (0 once it is written).
    uint64_t lostLines() const { return m_lost.lines(); }
    // The last word, at exit or when the service replaces this file: writes out the buffer, then reports
    // what was lost, in the file when it takes writes again, else on standard error.
    void reportAtExit();

private:
    void toFile(const char* data, size_t len);
    bool reportLost();
    void bufToFile();
    void rollOver();
    bool openActive();
    void closeActive();

    int m_logfd;  // -1 when closed
    std::string m_path;
    uint64_t m_fsize;
    size_t m_fcount;
    std::unique_ptr<char[]> m_logBuf;
    size_t m_logBufSize;
    size_t m_wPos;
    // Bytes in the active file: its size when opened plus what was written through this descriptor since,
    // without a system call per line.
    uint64_t m_written;
    LogLoss m_lost;  // what could not be written since the last report
};

// write(2) of all `len` bytes, retrying short writes and EINTR; false on another error. `written`,
// when given, receives how many bytes reached the descriptor.
bool WriteAllFd(int fd, const char* data, size_t len, size_t* written = nullptr);
