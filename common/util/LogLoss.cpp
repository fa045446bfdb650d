/*
 * Counts what could not be written to a log (bytes, lines, failed closes, the last errno of each
 * kind, and the time of the first and last loss) and turns that count into a report. The count
 * methods each stamp the time through noteNow. text builds the sentence, line wraps it in a head
 * like a main-log ERROR line, and writeTo writes that line to a descriptor and clears the count
 * only when the whole line went through, while printOnStderr always clears. CloseLogFd and
 * CloseLogFile add a failed close to the count and treat EINTR as a finished close.
 */
#include "util/LogLoss.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "util/LogFostream.h"

namespace {

// Local time as "MMDD hhmmss", the same shape the line heads use.
std::string stamp(time_t t) {
    tm lt;
    localtime_r(&t, &lt);
    char out[32];
    strftime(out, sizeof(out), "%m%d %H%M%S", &lt);
    return out;
}

std::string reason(int err) {
    char buf[128];
    // The result is assigned straight to a string, so this relies on the GNU strerror_r, which
    // returns the message pointer, either buf or a fixed string.
    return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

void LogLoss::noteNow() {
    const time_t now = time(nullptr);
    // empty() is asked before any counter grows, so m_first is the time of the first loss since
    // the last clear.
    if (empty()) m_first = now;
    m_last = now;
}

void LogLoss::countLost(const char* data, size_t len, int err) {
    if (len == 0) return;
    noteNow();
    m_err = err;
    m_bytes += len;
    m_lines += static_cast<uint64_t>(std::count(data, data + len, '\n'));
    // For "ab\ncd", one newline is counted and the unterminated "cd" adds one more, giving 2
    // lines.
    if (data[len - 1] != '\n') ++m_lines;  // a cut line counts as lost
}

void LogLoss::countLostLine(size_t len, int err) {
    noteNow();
    m_err = err;
    // A zero-length line still adds one byte, so m_bytes becomes nonzero and text reports it.
    m_bytes += len != 0 ? len : 1;
    ++m_lines;
}

void LogLoss::countFailedClose(int err) {
    noteNow();
    m_closeErr = err;
    ++m_closes;
}

std::string LogLoss::text(const std::string& where) const {
    const std::string to = where.empty() ? "" : " to " + where;
    const std::string span = " between " + stamp(m_first) + " and " + stamp(m_last);
    std::string out = "log lines lost: ";
    if (m_bytes != 0)
        out += std::to_string(m_lines) + " lines (" + std::to_string(m_bytes) +
               " bytes) could not be written" + to + span + " (" + reason(m_err) + ")";
    if (m_closes != 0) {
        // The lines written before a failed close may be gone too (a network file system reports late).
        out += m_bytes != 0 ? "; " : "";
        // When bytes were lost too, the destination and time span were already given in the first
        // clause and are not repeated here.
        out += "closing the file" + (m_bytes != 0 ? std::string() : to) + " failed " +
               (m_closes == 1 ? std::string("once") : std::to_string(m_closes) + " times") +
               (m_bytes != 0 ? std::string() : span) + " (" + reason(m_closeErr) +
               "), so lines written before may be lost too";
    }
    return out;
}

std::string LogLoss::line(const std::string& where) const {
    // Shaped like a main-log line, so whoever reads a file for ERROR lines finds it.
    char head[64];
    snprintf(head, sizeof(head), "[ERROR][%5u][%s'000]  ", static_cast<unsigned>(gettid()),
             stamp(time(nullptr)).c_str());
    // After a partial earlier write, the leading newline keeps this report from joining the cut
    // line.
    return (m_midLine ? "\n" : "") + std::string(head) + text(where) + "\n";
}

bool LogLoss::writeTo(int fd, uint64_t* written) {
    if (empty()) return true;
    const std::string report = line();
    size_t done = 0;
    const bool ok = WriteAllFd(fd, report.data(), report.size(), &done);
    if (written) *written += done;
    if (!ok) {
        // The count is kept for the next try, which then starts on a fresh line.
        if (done > 0) m_midLine = true;
        return false;
    }
    clear();
    return true;
}

void LogLoss::printOnStderr(const std::string& where) {
    if (empty()) return;
    fprintf(stderr, "%s\n", text(where).c_str());
    clear();
}

bool CloseLogFd(int fd, LogLoss& loss) {
    // A negative descriptor means nothing was open, so it counts as success.
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return true;
    loss.countFailedClose(errno);
    return false;
}

bool CloseLogFile(FILE* fp, LogLoss& loss) {
    if (fp == nullptr || fclose(fp) == 0 || errno == EINTR) return true;
    loss.countFailedClose(errno);
    return false;
}
