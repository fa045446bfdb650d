/*
 * CLogFile keeps text in an in-memory stream, writes it to the descriptor once the stream reaches
 * the buffer size, and renames the file aside once its length reaches the backup size. Failed
 * writes go into m_lost and are reported in the file at the next successful write, or on standard
 * error when that never comes. A registry of all living files lets an exit handler flush each one.
 * Threads get their own files per id through a thread-local vector, while the main thread's
 * default id shares one application log. Script files are handles that must be found in a set
 * before any use.
 */
#include "util/LogFile.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>

#include "thread/Thread.h"
#include "util/AppName.h"
#include "util/GlobalVars.h"
#include "util/LogFostream.h"
#include "util/LogService.h"
#include "util/TimeUtil.h"
#include "util/Loger.h"

namespace {
// A rename that keeps failing (for instance a file removed from outside) gives up after this many indexes.
const uint32_t MAX_BACKUP_RENAME_TRIES = 100;

// Every living file, for the report at exit: the main thread's default log and script files left open are
// never destroyed. Never destroyed itself, since files may go after it at exit.
struct LiveFiles {
    // Guards the set below; the registry is shared by all threads that create or destroy files.
    Mutex mutex;
    std::set<CLogFile*> files;  // guarded by mutex
};
LiveFiles& liveFiles() {
    // Allocated and never freed, so the exit handler and destructors running late in exit still
    // find it.
    static LiveFiles* s_live = new LiveFiles();
    return *s_live;
}
void reportLiveFilesAtExit() {
    LiveFiles& live = liveFiles();
    AutoLock lock(live.mutex);
    // Each still-living file flushes its buffer and records any lost text before the process ends.
    for (CLogFile* f : live.files) f->ReportLostAtExit();
}
struct LiveFilesExitReport {
    // Registered during static initialisation of this file, so the report runs at any normal exit.
    LiveFilesExitReport() { atexit(reportLiveFilesAtExit); }
} g_liveFilesExitReport;

}  // namespace

// --- CLogFile ------------------------------------------------------------------------

CLogFile::CLogFile(bool bCombineLog, int iLogBufSize, int iBackupSize)
    : m_fp(nullptr),
      m_i64FileLength(0),
      m_iBackupSize(iBackupSize != 0 ? iBackupSize : g_GlobalVars.LOG_FILE_SIZE),
      m_uBackupIndex(1),
      m_bCombineLog(bCombineLog),
      m_iBufSize(iLogBufSize > 0
                     ? static_cast<size_t>(iLogBufSize)
                     : static_cast<size_t>(g_GlobalVars.LOG_BUF_SIZE > 0 ? g_GlobalVars.LOG_BUF_SIZE : 0)),
      m_bKeepOpen(false) {
    // A backup size of 0 falls back to the global LOG_FILE_SIZE. A buffer size of 0 or less falls
    // back to LOG_BUF_SIZE, or to 0 when that is not positive; with 0 every line is written at
    // once, since tellp is never below 0.
    AutoLock lock(liveFiles().mutex);
    liveFiles().files.insert(this);
}

CLogFile::~CLogFile() {
    // Closing first flushes pending text and losses while the file is still registered.
    Close();
    AutoLock lock(liveFiles().mutex);
    liveFiles().files.erase(this);
}

bool CLogFile::Open(const char* pszFilePath, bool bTrunctate, const char* pszBackupPostfix, int iBackupSize) {
    // Called before taking the lock, because Close takes the same mutex; any earlier file is
    // flushed and closed first.
    Close();
    if (!pszFilePath) return false;
    AutoLock lock(m_mutexOutput);
    m_strBackupPostFix = pszBackupPostfix ? pszBackupPostfix : "";
    // 0 keeps the size chosen at construction.
    if (iBackupSize != 0) m_iBackupSize = iBackupSize;
    m_uBackupIndex = 1;
    m_strFilePath = pszFilePath;
    FixLogPath(m_strFilePath);
    // "w" truncates and "a" appends; "e" sets close-on-exec so child processes do not inherit the
    // descriptor.
    m_fp = fopen(m_strFilePath.c_str(), bTrunctate ? "we" : "ae");
    if (!m_fp) return false;
    struct stat st;
    // Existing content counts toward the backup size; a failed fstat counts as 0.
    m_i64FileLength = (fstat(fileno(m_fp), &st) == 0) ? static_cast<int64_t>(st.st_size) : 0;
    // Allows reopenLocked to open the file again after a failure, until Close clears it.
    m_bKeepOpen = true;
    return true;
}

void CLogFile::Close() {
    AutoLock lock(m_mutexOutput);
    // Text still buffered belongs to the file, and so does the count of what it lost: written before closing.
    writeBufferLocked();
    // A file closed after a failed write is opened once more, just to record the loss count in it.
    if (!m_lost.empty() && !m_fp) reopenLocked();
    if (m_fp) reportLostLocked();
    closeFileLocked();
    // Cleared only after the final writes, so later writes do not reopen a closed file.
    m_bKeepOpen = false;
    m_oss.str(std::string());
    m_i64FileLength = 0;
    // Whatever could not be reported in the file is left to m_lost to print on standard error.
    m_lost.printOnStderr(m_strFilePath);
}

void CLogFile::ReportLostAtExit() {
    AutoLock lock(m_mutexOutput);
    writeBufferLocked();
    // With nothing lost, a closed file is not reopened at exit.
    if (m_lost.empty()) return;
    if (!m_fp) reopenLocked();
    if (!m_fp || !reportLostLocked()) m_lost.printOnStderr(m_strFilePath);
}

void CLogFile::writeBufferLocked() {
    // The stream is emptied before the write, so text that fails is counted lost once rather than
    // written again later.
    const std::string pending = m_oss.str();
    m_oss.str(std::string());
    if (!pending.empty()) writeLocked(pending.data(), pending.size());
}

void CLogFile::writeLocked(const char* data, size_t len) {
    // Reopens only while the file is meant to stay open.
    if (!m_fp) reopenLocked();
    // An earlier loss is reported ahead of the new text, so the note sits where the gap is. If
    // that fails, the new text is counted as lost too.
    if (!m_fp || !reportLostLocked()) {
        m_lost.countLost(data, len, errno);
        return;
    }
    // The file is written through its descriptor, never through the stdio buffer (m_oss is the buffer), so
    // a failure shows at once, with how much got through.
    size_t done = 0;
    const bool ok = WriteAllFd(fileno(m_fp), data, len, &done);
    // Bytes that got through count toward the length even when the write fails part-way.
    m_i64FileLength += static_cast<int64_t>(done);
    if (ok) return;
    m_lost.countLost(data + done, len - done, errno);
    // Marks that the file now ends inside a line, so the loss report can note it.
    if (done > 0 && data[done - 1] != '\n') m_lost.setMidLine();
    // Opened again at the next write, so a file replaced or a disk freed meanwhile is written again.
    closeFileLocked();
}

bool CLogFile::reportLostLocked() {
    uint64_t done = 0;
    const bool ok = m_lost.writeTo(fileno(m_fp), &done);
    m_i64FileLength += static_cast<int64_t>(done);
    if (ok) return true;
    // Saved because closeFileLocked may change errno; the caller counts the loss with the write's
    // error.
    const int err = errno;  // the write's, for the count
    closeFileLocked();
    errno = err;
    return false;
}

void CLogFile::reopenLocked() {
    // After Close or before Open nothing is reopened, and the caller then counts the data as lost.
    if (!m_bKeepOpen) return;
    m_fp = fopen(m_strFilePath.c_str(), "ae");
    if (!m_fp) return;
    struct stat st;
    m_i64FileLength = (fstat(fileno(m_fp), &st) == 0) ? static_cast<int64_t>(st.st_size) : 0;
}

void CLogFile::closeFileLocked() {
    CloseLogFile(m_fp, m_lost);
    m_fp = nullptr;
}

void CLogFile::backupLocked() {
    closeFileLocked();
    char name[4096];
    // A rename that fails for any reason other than a missing source moves on to the next index,
    // up to 100 tries.
    for (uint32_t tries = 0; tries < MAX_BACKUP_RENAME_TRIES; ++tries) {
        snprintf(name, sizeof(name), "%s.%u.%s", m_strFilePath.c_str(), m_uBackupIndex,
                 m_strBackupPostFix.c_str());
        // ENOENT means there was no file to move, so it counts as done.
        if (rename(m_strFilePath.c_str(), name) == 0 || errno == ENOENT) break;
        ++m_uBackupIndex;
    }
    // A file that cannot be opened now is opened again (appending) at the next write.
    m_fp = fopen(m_strFilePath.c_str(), "we");
    m_i64FileLength = 0;
}

bool CLogFile::WriteString(const char* text, bool bDTHdr) {
    // Combined files hand the line to the log service instead, unless separate files are asked
    // for; the result is then false even though the line was passed on.
    if (m_bCombineLog && !g_GlobalVars.bShouldSperateLogFiles) {
        log_service::instance()->writeLine(INFO, text);
        return false;
    }
    if (!text) return false;
    AutoLock lock(m_mutexOutput);
    // Fails only when the file was never opened or was closed. An open file that failed earlier
    // still buffers and reopens at the next flush.
    if (!m_fp && !m_bKeepOpen) {
        PrintDebugMsg("WriteString failed !m_fp (%s).", m_strFilePath.c_str());
        return false;
    }
    if (bDTHdr) {
        tm lt;
        int ms;
        GetLocalTimeMs(lt, ms);
        char head[128];
        // Header holds the thread id, then month, day, hour, minute, second and milliseconds.
        snprintf(head, sizeof(head), "[%u] [%02d%02d %02d%02d%02d.%03d]     ",
                 static_cast<unsigned>(gettid()), lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                 ms);
        m_oss << head;
    }
    m_oss << text << '\n';
    // The flush comes before the size check, since only written bytes count toward the length.
    if (static_cast<size_t>(m_oss.tellp()) >= m_iBufSize) writeBufferLocked();
    // Rotation is checked after the flush and only while a file is open, so a file can run past
    // the limit by up to one flush.
    if (m_fp && m_iBackupSize > 0 && m_i64FileLength >= m_iBackupSize) backupLocked();
    return true;
}

void CLogFile::WriteTxt(const char* fmt, ...) {
    char buf[32768];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut at 32767 characters; a formatting error still writes the header with an
    // empty line.
    if (vsnprintf(buf, sizeof(buf), fmt, args) < 0) buf[0] = '\0';
    va_end(args);
    WriteString(buf, true);
}

// --- thread log files ----------------------------------------------------------------

CLogFile* CreateThreadLogFile(const char* pszName) {
    // Combined, so its lines go to the log service unless separate files are asked for; both sizes
    // take the global defaults.
    CLogFile* file = new CLogFile(true, 0, 0);
    tm lt;
    int ms;
    GetLocalTimeMs(lt, ms);
    // Only the thread whose id was recorded at start-up gets the "_App_" marker in its name.
    const bool isMain = static_cast<uint32_t>(gettid()) == g_uAppTid;
    char name[2048];
    snprintf(name, sizeof(name), "%s_%04d%02d%02d%02d%02d%02d%03d_pid_%u_%s%s%s_%u",
             pszName ? pszName : "THREAD_LOG", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
             lt.tm_min, lt.tm_sec, ms, static_cast<unsigned>(getpid()), getExeName(), isMain ? "_App_" : "_",
             getThreadName(), static_cast<unsigned>(gettid()));
    std::string folder = Loger::LogFolder();
    // The log folder is created first and then the thread_log folder inside it.
    Loger::created_dir("", folder.c_str());
    Loger::created_dir(folder.c_str(), "thread_log");
    std::string path = folder + "thread_log/" + name;
    // Appends to the file; ".log" is the postfix used for backups, not part of the active name.
    bool bOpened = file->Open(path.c_str(), false, ".log", 0);
    MY_ASSERT(bOpened);
    return file;
}

CLogFile* GetAppDefaultLog() {
    // Created on first use and never deleted; it stays in the live-file registry and is flushed at
    // exit.
    static CLogFile* s_appLog = CreateThreadLogFile(nullptr);
    return s_appLog;
}

CThreadLogFileMgr* CThreadLogFileMgr::GetThreadLogFileMgr() {
    static CThreadLogFileMgr s_mgr;
    return &s_mgr;
}

// One thread-local slot per manager holds that thread's vector of files.
CThreadLogFileMgr::CThreadLogFileMgr() : m_TlsVecThreadLogFile(tls_create()) {}

CThreadLogFileMgr::~CThreadLogFileMgr() {
    // OnAppExit recreates the key, so the key deleted here is the fresh one.
    OnAppExit();
    pthread_key_delete(m_TlsVecThreadLogFile);
}

void CThreadLogFileMgr::OnAppExit() {
    AutoLock lock(m_mutexVecFile);
    // Vectors are freed before the files they point to; each file was registered once, when
    // created.
    for (VEC_FILE* v : m_vecVecFile) delete v;
    m_vecVecFile.clear();
    for (CLogFile* f : m_vecFile) delete f;
    m_vecFile.clear();
    // Threads that log again start with a fresh vector rather than a freed one.
    pthread_key_delete(m_TlsVecThreadLogFile);
    // A new key makes every thread's old slot read as empty, so none of them reaches a freed
    // vector.
    m_TlsVecThreadLogFile = tls_create();
}

CLogFile* CThreadLogFileMgr::GetThreadLogFile(int idThreadLog, const char* pszName) {
    // The condition text is part of the log format.
    // clang-format off
    MY_ASSERT(idThreadLog<10000);
    // clang-format on
    MY_ASSERT(idThreadLog >= 0);
    // The main thread's default log with no name is shared and is never put in the per-thread
    // vector.
    if (static_cast<uint32_t>(gettid()) == g_uAppTid && idThreadLog == THREAD_LOG_DEFAULT && !pszName)
        return GetAppDefaultLog();

    VEC_FILE* vec = static_cast<VEC_FILE*>(pthread_getspecific(m_TlsVecThreadLogFile));
    if (!vec) {
        // Created on the thread's first request and registered so OnAppExit can free it.
        vec = new VEC_FILE();
        pthread_setspecific(m_TlsVecThreadLogFile, vec);
        AutoLock lock(m_mutexVecFile);
        m_vecVecFile.push_back(vec);
    }
    size_t id = static_cast<size_t>(idThreadLog);
    // Grows to cover the id: id 5 on an empty vector gives 6 slots, with slots 0 to 4 still null.
    if (id >= vec->size()) vec->resize(id + 1);
    if (!(*vec)[id]) {
        // The name is used only when the file is created; later calls for the same id return that
        // file whatever name they pass.
        CLogFile* file = CreateThreadLogFile(pszName);
        AutoLock lock(m_mutexVecFile);
        // Registered under the lock so OnAppExit deletes it.
        m_vecFile.push_back(file);
        (*vec)[id] = file;
    }
    return (*vec)[id];
}

// --- script log files ----------------------------------------------------------------

Mutex& CScriptLogFiles::mutex() {
    // Allocated and never freed, so it stays usable during exit.
    static Mutex* s_mutex = new Mutex();
    return *s_mutex;
}

std::set<CLogFile*>& CScriptLogFiles::table() {
    // Holds every handle still open; only pointers found here are used.
    static std::set<CLogFile*>* s_table = new std::set<CLogFile*>();
    return *s_table;
}

CLogFile* CScriptLogFiles::Create(const char* name, int iLogBufSize, int iBackupSize) {
    // Rejects any name that Loger::IsPlainName refuses, before any path is built.
    if (!name || !Loger::IsPlainName(name)) return nullptr;
    std::unique_ptr<CLogFile> file(new CLogFile(false, iLogBufSize, iBackupSize));
    const std::string path = Loger::LogFolder() + name + ".log";
    // If opening fails the unique_ptr deletes the file, which also removes it from the live
    // registry.
    if (!file->Open(path.c_str(), false, ".log", 0)) return nullptr;
    AutoLock lock(mutex());
    // Ownership passes to the table, and the caller keeps only the pointer as a handle.
    table().insert(file.get());
    return file.release();
}

bool CScriptLogFiles::Write(CLogFile* handle, const char* text) {
    AutoLock lock(mutex());
    // A closed or unknown pointer returns false without being dereferenced. The lock stays held
    // through the write, so Close cannot delete the file meanwhile.
    if (!handle || table().count(handle) == 0) return false;
    return handle->WriteString(text, true);
}

bool CScriptLogFiles::Close(CLogFile* handle) {
    AutoLock lock(mutex());
    // Erasing first makes a second Close of the same handle return false instead of deleting
    // twice.
    if (!handle || table().erase(handle) == 0) return false;
    delete handle;
    return true;
}

bool CScriptLogFiles::IsOpen(CLogFile* handle) {
    AutoLock lock(mutex());
    return handle && table().count(handle) != 0;
}
