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
#include "util/LogService.h"
#include "util/TimeUtil.h"
#include "util/Loger.h"

namespace {
// A rename that keeps failing (for instance a file removed from outside) gives up after this many indexes.
const uint32_t MAX_BACKUP_RENAME_TRIES = 100;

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
                     : static_cast<size_t>(g_GlobalVars.LOG_BUF_SIZE > 0 ? g_GlobalVars.LOG_BUF_SIZE : 0)) {}

CLogFile::~CLogFile() {
    Close();
}

bool CLogFile::Open(const char* pszFilePath, bool bTrunctate, const char* pszBackupPostfix, int iBackupSize) {
    Close();
    if (!pszFilePath) return false;
    AutoLock lock(m_mutexOutput);
    m_strBackupPostFix = pszBackupPostfix ? pszBackupPostfix : "";
    if (iBackupSize != 0) m_iBackupSize = iBackupSize;
    m_uBackupIndex = 1;
    m_strFilePath = pszFilePath;
    FixLogPath(m_strFilePath);
    m_fp = fopen(m_strFilePath.c_str(), bTrunctate ? "we" : "ae");
    if (!m_fp) return false;
    struct stat st;
    m_i64FileLength = (fstat(fileno(m_fp), &st) == 0) ? static_cast<int64_t>(st.st_size) : 0;
    return true;
}

void CLogFile::Close() {
    AutoLock lock(m_mutexOutput);
    if (m_fp) {
        // Text still buffered belongs to the file: write it before closing.
        writeBufferLocked();
        fclose(m_fp);
        m_fp = nullptr;
    }
    m_oss.str(std::string());
    m_i64FileLength = 0;
}

void CLogFile::writeBufferLocked() {
    const std::string pending = m_oss.str();
    m_oss.str(std::string());
    if (pending.empty() || !m_fp) return;
    // Short writes continue and EINTR retries; another error loses the rest (logging never stops the
    // program). The length counts what reached the file.
    size_t done = 0;
    while (done < pending.size()) {
        size_t n = fwrite(pending.data() + done, 1, pending.size() - done, m_fp);
        done += n;
        if (n == 0) {
            if (!ferror(m_fp) || errno != EINTR) break;
            clearerr(m_fp);
        }
    }
    while (fflush(m_fp) != 0 && errno == EINTR) clearerr(m_fp);
    m_i64FileLength += static_cast<int64_t>(done);
}

void CLogFile::backupLocked() {
    fclose(m_fp);
    m_fp = nullptr;
    char name[4096];
    for (uint32_t tries = 0; tries < MAX_BACKUP_RENAME_TRIES; ++tries) {
        snprintf(name, sizeof(name), "%s.%u.%s", m_strFilePath.c_str(), m_uBackupIndex,
                 m_strBackupPostFix.c_str());
        if (rename(m_strFilePath.c_str(), name) == 0 || errno == ENOENT) break;
        ++m_uBackupIndex;
    }
    m_fp = fopen(m_strFilePath.c_str(), "we");
    m_i64FileLength = 0;
}

bool CLogFile::WriteString(const char* text, bool bDTHdr) {
    if (m_bCombineLog && !g_GlobalVars.bShouldSperateLogFiles) {
        log_service::instance()->writeLine(INFO, text);
        return false;
    }
    if (!text) return false;
    AutoLock lock(m_mutexOutput);
    if (!m_fp) {
        PrintDebugMsg("WriteString failed !m_fp (%s).", m_strFilePath.c_str());
        return false;
    }
    if (bDTHdr) {
        tm lt;
        int ms;
        GetLocalTimeMs(lt, ms);
        char head[128];
        snprintf(head, sizeof(head), "[%u] [%02d%02d %02d%02d%02d.%03d]     ",
                 static_cast<unsigned>(gettid()), lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                 ms);
        m_oss << head;
    }
    m_oss << text << '\n';
    if (static_cast<size_t>(m_oss.tellp()) >= m_iBufSize) writeBufferLocked();
    if (m_iBackupSize > 0 && m_i64FileLength >= m_iBackupSize) backupLocked();
    return true;
}

void CLogFile::WriteTxt(const char* fmt, ...) {
    char buf[32768];
    va_list args;
    va_start(args, fmt);
    if (vsnprintf(buf, sizeof(buf), fmt, args) < 0) buf[0] = '\0';
    va_end(args);
    WriteString(buf, true);
}

// --- thread log files ----------------------------------------------------------------

CLogFile* CreateThreadLogFile(const char* pszName) {
    CLogFile* file = new CLogFile(true, 0, 0);
    tm lt;
    int ms;
    GetLocalTimeMs(lt, ms);
    const bool isMain = static_cast<uint32_t>(gettid()) == g_uAppTid;
    char name[2048];
    snprintf(name, sizeof(name), "%s_%04d%02d%02d%02d%02d%02d%03d_pid_%u_%s%s%s_%u",
             pszName ? pszName : "THREAD_LOG", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
             lt.tm_min, lt.tm_sec, ms, static_cast<unsigned>(getpid()), getExeName(), isMain ? "_App_" : "_",
             getThreadName(), static_cast<unsigned>(gettid()));
    std::string folder = Loger::LogFolder();
    Loger::created_dir("", folder.c_str());
    Loger::created_dir(folder.c_str(), "thread_log");
    std::string path = folder + "thread_log/" + name;
    bool bOpened = file->Open(path.c_str(), false, ".log", 0);
    MY_ASSERT(bOpened);
    return file;
}

CLogFile* GetAppDefaultLog() {
    static CLogFile* s_appLog = CreateThreadLogFile(nullptr);
    return s_appLog;
}

CThreadLogFileMgr* CThreadLogFileMgr::GetThreadLogFileMgr() {
    static CThreadLogFileMgr s_mgr;
    return &s_mgr;
}

CThreadLogFileMgr::CThreadLogFileMgr() : m_TlsVecThreadLogFile(tls_create()) {}

CThreadLogFileMgr::~CThreadLogFileMgr() {
    OnAppExit();
    pthread_key_delete(m_TlsVecThreadLogFile);
}

void CThreadLogFileMgr::OnAppExit() {
    AutoLock lock(m_mutexVecFile);
    for (VEC_FILE* v : m_vecVecFile) delete v;
    m_vecVecFile.clear();
    for (CLogFile* f : m_vecFile) delete f;
    m_vecFile.clear();
    // Threads that log again start with a fresh vector rather than a freed one.
    pthread_key_delete(m_TlsVecThreadLogFile);
    m_TlsVecThreadLogFile = tls_create();
}

CLogFile* CThreadLogFileMgr::GetThreadLogFile(int idThreadLog, const char* pszName) {
    // The condition text is part of the log format.
    // clang-format off
    MY_ASSERT(idThreadLog<10000);
    // clang-format on
    MY_ASSERT(idThreadLog >= 0);
    if (static_cast<uint32_t>(gettid()) == g_uAppTid && idThreadLog == THREAD_LOG_DEFAULT && !pszName)
        return GetAppDefaultLog();

    VEC_FILE* vec = static_cast<VEC_FILE*>(pthread_getspecific(m_TlsVecThreadLogFile));
    if (!vec) {
        vec = new VEC_FILE();
        pthread_setspecific(m_TlsVecThreadLogFile, vec);
        AutoLock lock(m_mutexVecFile);
        m_vecVecFile.push_back(vec);
    }
    size_t id = static_cast<size_t>(idThreadLog);
    if (id >= vec->size()) vec->resize(id + 1);
    if (!(*vec)[id]) {
        CLogFile* file = CreateThreadLogFile(pszName);
        AutoLock lock(m_mutexVecFile);
        m_vecFile.push_back(file);
        (*vec)[id] = file;
    }
    return (*vec)[id];
}

// --- script log files ----------------------------------------------------------------

Mutex& CScriptLogFiles::mutex() {
    static Mutex* s_mutex = new Mutex();
    return *s_mutex;
}

std::set<CLogFile*>& CScriptLogFiles::table() {
    static std::set<CLogFile*>* s_table = new std::set<CLogFile*>();
    return *s_table;
}

CLogFile* CScriptLogFiles::Create(const char* name, int iLogBufSize, int iBackupSize) {
    if (!name || !Loger::IsPlainName(name)) return nullptr;
    std::unique_ptr<CLogFile> file(new CLogFile(false, iLogBufSize, iBackupSize));
    const std::string path = Loger::LogFolder() + name + ".log";
    if (!file->Open(path.c_str(), false, ".log", 0)) return nullptr;
    AutoLock lock(mutex());
    table().insert(file.get());
    return file.release();
}

bool CScriptLogFiles::Write(CLogFile* handle, const char* text) {
    AutoLock lock(mutex());
    if (!handle || table().count(handle) == 0) return false;
    return handle->WriteString(text, true);
}

bool CScriptLogFiles::Close(CLogFile* handle) {
    AutoLock lock(mutex());
    if (!handle || table().erase(handle) == 0) return false;
    delete handle;
    return true;
}

bool CScriptLogFiles::IsOpen(CLogFile* handle) {
    AutoLock lock(mutex());
    return handle && table().count(handle) != 0;
}
