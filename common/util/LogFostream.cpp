#include "util/LogFostream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

uint64_t ClampLogFileSizeBytes(uint64_t sizeMiB) {
    if (sizeMiB == 0 || sizeMiB > LOG_FILE_SIZE_MAX_MB) sizeMiB = LOG_FILE_SIZE_MAX_MB;
    return sizeMiB << 20;
}

size_t ClampLogFileNum(uint64_t count) {
    if (count == 0 || count > LOG_FILE_NUM_MAX) return LOG_FILE_NUM_DEFAULT;
    return static_cast<size_t>(count);
}

bool WriteAllFd(int fd, const char* data, size_t len, size_t* written) {
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written) *written = done;
    return ok;
}

log_fostream::log_fostream(const std::string& path, size_t fsizeMiB, size_t fcount)
    : m_logfd(-1),
      m_path(path),
      m_fsize(ClampLogFileSizeBytes(fsizeMiB)),
      m_fcount(ClampLogFileNum(fcount)),
      m_logBufSize(0),
      m_wPos(0),
      m_written(0) {}

log_fostream::~log_fostream() {
    reportAtExit();
    closeActive();
    m_lost.printOnStderr(m_path + ".1");  // a close that failed just now
}

void log_fostream::reportAtExit() {
    bufToFile();
    if (m_lost.empty()) return;
    // The last chance to say so: in the file when it takes writes again, else on standard error.
    if (m_logfd < 0) openActive();
    if (m_logfd < 0 || !reportLost()) m_lost.printOnStderr(m_path + ".1");
}

void log_fostream::setBufSize(size_t sizeMiB) {
    bufToFile();
    m_logBuf.reset();
    m_logBufSize = 0;
    if (sizeMiB == 0) return;
    // An unsatisfiable size leaves the file unbuffered rather than stopping the program.
    if (sizeMiB > (SIZE_MAX >> 20)) return;
    size_t bytes = sizeMiB << 20;
    m_logBuf.reset(new (std::nothrow) char[bytes]);
    if (m_logBuf) m_logBufSize = bytes;
}

bool log_fostream::openActive() {
    std::string active = m_path + ".1";
    m_logfd = ::open(active.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // What the file already holds counts: a restarted program goes on filling it to the limit, not past it.
    struct stat st;
    m_written = m_logfd >= 0 && fstat(m_logfd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return m_logfd >= 0;
}

void log_fostream::closeActive() {
    CloseLogFd(m_logfd, m_lost);
    m_logfd = -1;
}

bool log_fostream::init() {
    closeActive();
    return openActive();
}

v_log_ostream& log_fostream::operator<<(const std::string& line) {
    write(line.data(), line.size());
    return *this;
}

void log_fostream::write(const char* data, size_t len) {
    if (!m_logBuf) {
        toFile(data, len);
        return;
    }
    if (len > m_logBufSize - m_wPos) bufToFile();
    if (len > m_logBufSize) {
        toFile(data, len);  // longer than the whole buffer: straight to the file
        return;
    }
    memcpy(m_logBuf.get() + m_wPos, data, len);
    m_wPos += len;
}

void log_fostream::toFile(const char* data, size_t len) {
    // An active file that failed earlier is opened again; it rolls over only when it is full.
    if (m_logfd < 0) openActive();
    if (m_logfd >= 0 && m_written >= m_fsize) rollOver();
    if (m_logfd < 0 || !reportLost()) {
        m_lost.countLost(data, len, errno);
        return;
    }
    size_t done = 0;
    const bool ok = WriteAllFd(m_logfd, data, len, &done);
    m_written += done;
    if (ok) return;
    m_lost.countLost(data + done, len - done, errno);
    if (done > 0 && data[done - 1] != '\n') m_lost.setMidLine();
    // A descriptor that failed is opened again at the next line, so a file replaced or a disk freed
    // meanwhile is written again.
    closeActive();
}

bool log_fostream::reportLost() {
    if (m_lost.writeTo(m_logfd, &m_written)) return true;
    const int err = errno;  // the write's, for the count
    closeActive();
    errno = err;
    return false;
}

void log_fostream::bufToFile() {
    if (m_wPos == 0) return;
    toFile(m_logBuf.get(), m_wPos);
    m_wPos = 0;
}

void log_fostream::rollOver() {
    closeActive();
    const size_t n = m_fcount;
    ::unlink((m_path + "." + std::to_string(n)).c_str());
    for (size_t i = n; i >= 2; --i) {
        std::string from = m_path + "." + std::to_string(i - 1);
        std::string to = m_path + "." + std::to_string(i);
        ::rename(from.c_str(), to.c_str());  // missing files are skipped
    }
    openActive();
    // Still full: it could not be moved away (its folder refuses). Tried again after another limit's worth,
    // not at every line.
    if (m_written >= m_fsize) m_written = 0;
}
