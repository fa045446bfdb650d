#include "util/Loger.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "util/AppName.h"
#include "util/GlobalVars.h"
#include "util/LogFile.h"
#include "util/LogFostream.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/TimeUtil.h"

namespace {

const mode_t LOG_DIR_MODE = 0750;
const mode_t LOG_FILE_MODE = 0644;
const char DEFAULT_LOG_FOLDER[] = "./log/";
const size_t MAX_LOG_PATH = 1021;

// Copies src into a fixed field; false (and the field emptied) when it does not fit.
template <size_t N>
bool copyField(char (&dst)[N], const std::string& src) {
    if (src.size() >= N) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

CLogggerVars& luaErrorVars() {
    static CLogggerVars* s_vars = [] {
        CLogggerVars* v = new CLogggerVars();
        v->m_filePathT[0] = '\0';
        v->m_filePath[0] = '\0';
        v->m_fileSize = 0;
        v->m_fileNum = 0;
        return v;
    }();
    return *s_vars;
}

// What the free-form files could not take, of every name together.
struct FreeFormLoss {
    Mutex mutex;
    LogLoss loss;                      // guarded by mutex
    std::string last;                  // the last file that lost a line; guarded by mutex
    int64_t lastReportS = -1;          // monotonic seconds of the last report (-1: none); guarded by mutex
    std::atomic<bool> pending{false};  // loss is not empty: written under mutex, read without it
};
FreeFormLoss& freeFormLoss() {
    static FreeFormLoss* s_loss = new FreeFormLoss();
    return *s_loss;
}
std::string freeFormWhere(const std::string& last) {
    return "free-form log files (the last " + last + ")";
}

// What the script error log and the free-form files lost and never reported goes to standard error at exit.
void reportLostAtExit() {
    FreeFormLoss& f = freeFormLoss();
    {
        AutoLock lock(f.mutex);
        f.loss.printOnStderr(freeFormWhere(f.last));
    }
    CLogggerVars& v = luaErrorVars();
    AutoLock lock(v.m_mutex);
    v.m_lost.printOnStderr(v.m_filePath);
}
struct LostAtExitReport {
    LostAtExitReport() { atexit(reportLostAtExit); }
} g_lostAtExitReport;

}  // namespace

// --- free-form files -----------------------------------------------------------------

namespace {
// <LogDir><subDir>/<fileName> through the log-path fix, creating the sub-directory; false
// when a name is not one plain path component (names come from scripts).
bool resolveScriptLogPath(const char* fileName, const char* subDir, std::string& path) {
    const std::string sub = subDir ? subDir : "";
    if (!fileName || !Loger::IsPlainName(fileName)) return false;
    if (!sub.empty() && !Loger::IsPlainName(sub)) return false;
    const std::string folder = Loger::LogFolder();
    if (!sub.empty()) Loger::created_dir(folder.c_str(), sub.c_str());
    path = folder + sub + "/" + fileName;
    FixLogPath(path);
    return true;
}
}  // namespace

bool Loger::IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // "\" counts as a separator too: the log-path fix turns it into "/".
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string Loger::LogFolder() {
    const std::string& folder = g_GlobalVars.strLogFolder;
    return folder.empty() ? std::string(DEFAULT_LOG_FOLDER) : folder;
}

void Loger::created_dir(const char* baseDir, const char* subDir) {
    if (!subDir || !*subDir) return;
    std::string dir = std::string(baseDir ? baseDir : "") + subDir + "/";
    mkdir(dir.c_str(), LOG_DIR_MODE);
}

namespace {
// Counts what one line to `path` lost (`whole`: it went through; else `done` of `line` was written, `err` the
// failure's errno) and a failed close of its file (`closeErr`, 0: none). Once a line went through whole,
// answers the report of what was lost before, else "".
std::string noteFreeFormLine(const std::string& path, bool whole, const std::string& line, size_t done,
                             int err, int closeErr) {
    FreeFormLoss& f = freeFormLoss();
    // Every thread writes these files: a line that went through with nothing to report takes no lock.
    if (whole && closeErr == 0 && !f.pending.load(std::memory_order_acquire)) return "";
    AutoLock lock(f.mutex);
    if (!whole) {
        f.loss.countLost(line.data() + done, line.size() - done, err);
        f.last = path;
    }
    if (closeErr != 0) {
        f.loss.countFailedClose(closeErr);
        f.last = path;
    }
    f.pending.store(!f.loss.empty(), std::memory_order_release);
    if (!whole || f.loss.empty()) return "";
    // One file that keeps failing beside others that work would make a report of every line it loses: at most
    // one per window of the log limits, the count going on meanwhile.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const int64_t now = static_cast<int64_t>(ts.tv_sec);
    const int64_t window = static_cast<int64_t>(LogLimiter::limitSeconds());
    if (f.lastReportS >= 0 && now - f.lastReportS < window) return "";
    f.lastReportS = now;
    const std::string report = f.loss.text(freeFormWhere(f.last));
    f.loss.clear();
    f.pending.store(false, std::memory_order_release);
    return report;
}
}  // namespace

int Loger::log(const char* message, const char* fileName, bool append, const char* subDir) {
    std::string path;
    if (!resolveScriptLogPath(fileName, subDir, path)) return -1;

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC),
                    LOG_FILE_MODE);
    const int openErr = errno;
    tm lt;
    int ms;
    GetLocalTimeMs(lt, ms);
    char head[128];
    int n = snprintf(head, sizeof(head), "[%5u:%5u][%02d%02d %02d%02d%02d'%03d] ",
                     static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()), lt.tm_mon + 1,
                     lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
    std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
    line += message ? message : "";
    line += "\r\n";
    size_t done = 0;
    const bool ok = fd >= 0 && WriteAllFd(fd, line.data(), line.size(), &done);
    const int err = fd < 0 ? openErr : ok ? 0 : errno;
    // Closed before the shared count is looked at, so that no thread waits on another's close. EINTR is no
    // failure: Linux has closed the descriptor.
    int closeErr = 0;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) closeErr = errno;
    const std::string report = noteFreeFormLine(path, fd >= 0 && ok, line, done, err, closeErr);
    // The main log is where ERROR lines are looked for; a free-form file's text is the script's own.
    if (!report.empty()) log_service::instance()->writeLine(ERRO, report.c_str());
    return fd >= 0 ? 0 : -1;
}

int Loger::readlog(std::string& out, const char* fileName, const char* subDir) {
    // Reads the file where log() writes it, so a script reads back what it wrote.
    std::string path;
    if (!resolveScriptLogPath(fileName, subDir, path)) return -1;
    if (path.size() > MAX_LOG_PATH) return -1;

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        content.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    out.swap(content);
    return 0;
}

// --- thread and application notes ------------------------------------------------------

int Loger::WriteThreadLogSimple(const char* text) {
    if (!g_GlobalVars.bShouldSperateLogFiles) {
        log_service::instance()->writeLine(INFO, text);
        return 0;
    }
    CThreadLogFileMgr::GetThreadLogFileMgr()
        ->GetThreadLogFile(THREAD_LOG_DEFAULT, nullptr)
        ->WriteString(text, true);
    return 0;
}

namespace {
int writeThreadLogV(const char* fmt, va_list args) {
    char buf[16384];
    if (vsnprintf(buf, sizeof(buf) - 2, fmt, args) < 0) buf[0] = '\0';
    return Loger::WriteThreadLogSimple(buf);
}
}  // namespace

int Loger::WriteThreadLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = writeThreadLogV(fmt, args);
    va_end(args);
    return r;
}

int Loger::WriteAppLog(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int r = writeThreadLogV(fmt, args);
    va_end(args);
    return r;
}

// --- script error log --------------------------------------------------------------------

void LuaErrorLoger::init(const char* filePath, int fileSize, int fileNum) {
    CLogggerVars& v = luaErrorVars();
    AutoLock lock(v.m_mutex);
    const std::string path = filePath ? filePath : "";
    size_t p = path.rfind('/');
    std::string dir = (p == std::string::npos) ? "." : path.substr(0, p);
    std::string name = (p == std::string::npos) ? path : path.substr(p);  // keeps its leading "/"
    Loger::created_dir("", dir.c_str());
    Loger::created_dir((dir + "/").c_str(), "lua_error");
    const std::string base = dir + "/lua_error/" + name;
    // A path too long for the fields leaves the script error log off rather than cut.
    if (!copyField(v.m_filePathT, base) || !copyField(v.m_filePath, base + ".1")) {
        v.m_filePathT[0] = '\0';
        v.m_filePath[0] = '\0';
    }
    v.m_fileSize =
        static_cast<long>(ClampLogFileSizeBytes(fileSize < 0 ? 0 : static_cast<uint64_t>(fileSize)));
    v.m_fileNum = static_cast<int>(ClampLogFileNum(fileNum < 0 ? 0 : static_cast<uint64_t>(fileNum)));
}

std::string LuaErrorLoger::activeFilePath() {
    CLogggerVars& v = luaErrorVars();
    AutoLock lock(v.m_mutex);
    return v.m_filePath;
}

void LuaErrorLoger::log(const char* line) {
    CLogggerVars& v = luaErrorVars();
    AutoLock lock(v.m_mutex);
    if (!v.m_filePath[0]) return;
    int fd = ::open(v.m_filePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
    const int openErr = errno;
    tm lt;
    int ms;
    GetLocalTimeMs(lt, ms);
    // A script error may quote what a client sent: one report stays one line (the line buffer bounds it).
    std::string text = line ? line : "";
    guardLogLine(text, 0, text.size());
    int n = snprintf(v.m_buf, sizeof(v.m_buf), "[%5u][%02d%02d %02d%02d%02d'%03d] %s\n",
                     static_cast<unsigned>(gettid()), lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                     lt.tm_sec, ms, text.c_str());
    const size_t len = n <= 0                                     ? 0
                       : static_cast<size_t>(n) < sizeof(v.m_buf) ? static_cast<size_t>(n)
                                                                  : sizeof(v.m_buf) - 1;
    if (fd < 0) {
        v.m_lost.countLost(v.m_buf, len, openErr);
        return;
    }
    // What was lost before goes first, once the file takes writes again.
    size_t done = 0;
    if (!v.m_lost.writeTo(fd)) {
        v.m_lost.countLost(v.m_buf, len, errno);
    } else if (!WriteAllFd(fd, v.m_buf, len, &done)) {
        v.m_lost.countLost(v.m_buf + done, len - done, errno);
        if (done > 0 && v.m_buf[done - 1] != '\n') v.m_lost.setMidLine();
    }
    struct stat st;
    off_t size = (fstat(fd, &st) == 0) ? st.st_size : 0;
    CloseLogFd(fd, v.m_lost);
    if (size < v.m_fileSize) return;

    // The file that reached the limit leaves ".1" at once; the next line creates a new one.
    const std::string base = v.m_filePathT;
    v.old_nmae.Format("%s.%d", base.c_str(), v.m_fileNum);
    unlink(v.old_nmae);
    for (int i = v.m_fileNum - 1; i >= 1; --i) {
        v.old_nmae.Format("%s.%d", base.c_str(), i);
        v.new_nmae.Format("%s.%d", base.c_str(), i + 1);
        rename(v.old_nmae, v.new_nmae);
    }
}
