#include "util/LogFostream.h"

#include <errno.h>
#include <fcntl.h>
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
    bufToFile();
    if (m_lost.bytes != 0) {
        // The last chance to say so: in the file when it takes writes again, else on standard error.
        if (m_logfd < 0) openActive();
        if (m_logfd < 0 || !reportLost())
            fprintf(stderr, "log lines lost: %llu lines could not be written to %s.1\n",
                    static_cast<unsigned long long>(m_lost.lines), m_path.c_str());
    }
    closeActive();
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
    m_written = 0;
    return m_logfd >= 0;
}

void log_fostream::closeActive() {
    if (m_logfd >= 0) ::close(m_logfd);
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
    if (m_logfd >= 0) {
        if (m_written >= m_fsize) rollOver();
    } else {
        // The active file failed to reopen earlier: retry the open only, without rotating again.
        openActive();
    }
    if (m_logfd < 0 || !reportLost()) {
        countLost(data, len, errno);
        return;
    }
    size_t done = 0;
    const bool ok = WriteAllFd(m_logfd, data, len, &done);
    m_written += done;
    if (ok) return;
    const int err = errno;
    countLost(data + done, len - done, err);
    if (done > 0) m_lost.midLine = data[done - 1] != '\n';
    // A descriptor that failed is opened again at the next line, so a file replaced or a disk freed
    // meanwhile is written again.
    closeActive();
}

void log_fostream::countLost(const char* data, size_t len, int err) {
    if (len == 0) return;
    const time_t now = time(nullptr);
    if (m_lost.bytes == 0) m_lost.first = now;
    m_lost.last = now;
    m_lost.err = err;
    m_lost.bytes += len;
    m_lost.lines += static_cast<uint64_t>(std::count(data, data + len, '\n'));
    if (data[len - 1] != '\n') ++m_lost.lines;  // a cut line counts as lost
}

bool log_fostream::reportLost() {
    if (m_lost.bytes == 0) return true;
    auto stamp = [](time_t t, char* out, size_t size) {
        tm lt;
        localtime_r(&t, &lt);
        strftime(out, size, "%m%d %H%M%S", &lt);
    };
    char now[32], from[32], to[32], reason[128];
    stamp(time(nullptr), now, sizeof(now));
    stamp(m_lost.first, from, sizeof(from));
    stamp(m_lost.last, to, sizeof(to));
    // Shaped like a service line, so whoever reads the file for ERROR lines finds it.
    char line[512];
    const int n =
        snprintf(line, sizeof(line),
                 "%s[%5u][%s'000]  log lines lost: %llu lines (%llu bytes) could not be written "
                 "between %s and %s (%s)\n",
                 m_lost.midLine ? "\n[ERROR]" : "[ERROR]", static_cast<unsigned>(gettid()), now,
                 static_cast<unsigned long long>(m_lost.lines), static_cast<unsigned long long>(m_lost.bytes),
                 from, to, strerror_r(m_lost.err, reason, sizeof(reason)));
    const size_t len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0;
    size_t done = 0;
    const bool ok = WriteAllFd(m_logfd, line, len, &done);
    m_written += done;
    if (!ok) {
        m_lost.midLine = m_lost.midLine || done > 0;
        closeActive();
        return false;
    }
    m_lost = Lost();
    return true;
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
}
