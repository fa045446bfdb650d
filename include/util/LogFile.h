// Buffered log files with a size-triggered backup (CLogFile) and the per-thread log files
// below "<LogDir>thread_log/" (CThreadLogFileMgr). A thread log file belongs to its thread;
// its buffer and backup are guarded by the file's own mutex. The registry owns every file it
// created until OnAppExit. An unopenable thread log file stops the process (MY_ASSERT). A write or a
// backup's reopen that fails loses its text, counted; the file is opened again (appending) at the next
// write and the count written into it first, or printed on standard error at close or exit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <set>

#include "SafeVec.h"
#include "thread/Mutex.h"
#include "util/LogLoss.h"

class ILogFile {
public:
    virtual ~ILogFile() {}
    virtual bool WriteString(const char* text, bool bDTHdr) = 0;
    virtual void WriteTxt(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class CLogFile : public ILogFile {
public:
    // Sizes in bytes; 0 takes Log.BufSize / Log.FileSize (g_GlobalVars) as bytes.
    CLogFile(bool bCombineLog, int iLogBufSize, int iBackupSize);
    ~CLogFile() override;

    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Closes any open file, then opens pszFilePath (truncated or appending).
    bool Open(const char* pszFilePath, bool bTrunctate = false, const char* pszBackupPostfix = ".log",
              int iBackupSize = 0);
    // Writes out pending text, then closes.
    void Close();
    // At exit, for a file still open: writes out pending text and reports what was lost, in the file or on
    // standard error.
    void ReportLostAtExit();
    bool IsOpen() const { return m_fp != nullptr; }

    bool WriteString(const char* text, bool bDTHdr) override;
    void WriteTxt(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));

    const std::string& GetFilePath() const { return m_strFilePath; }
    int64_t GetFileLength() const { return m_i64FileLength; }

private:
    void writeBufferLocked();
    void writeLocked(const char* data, size_t len);
    bool reportLostLocked();
    void reopenLocked();
    void closeFileLocked();
    void backupLocked();

    std::string m_strFilePath;
    FILE* m_fp;
    int64_t m_i64FileLength;
    std::string m_strBackupPostFix;
    int32_t m_iBackupSize;
    uint32_t m_uBackupIndex;
    bool m_bCombineLog;
    size_t m_iBufSize;
    Mutex m_mutexOutput;
    std::ostringstream m_oss;  // guarded by m_mutexOutput
    LogLoss m_lost;            // guarded by m_mutexOutput
    // From a successful Open to Close: a file lost meanwhile is opened again. Guarded by m_mutexOutput.
    bool m_bKeepOpen;
};

enum THREAD_LOG_ID { THREAD_LOG_DEFAULT = 0, THREAD_LOG_STAT = 1, THREAD_LOG_ERROR = 2 };

typedef CSafeVec<CLogFile*> VEC_FILE;
typedef CSafeVec<VEC_FILE*> VEC_VEC_FILE;

class CThreadLogFileMgr {
public:
    static CThreadLogFileMgr* GetThreadLogFileMgr();

    CThreadLogFileMgr();
    ~CThreadLogFileMgr();

    // The calling thread's file for idThreadLog (0..9999), created on first use.
    CLogFile* GetThreadLogFile(int idThreadLog, const char* pszName);
    // Frees every thread's vector and closes and deletes every file.
    void OnAppExit();

private:
    VEC_FILE m_vecFile;         // guarded by m_mutexVecFile
    VEC_VEC_FILE m_vecVecFile;  // guarded by m_mutexVecFile
    Mutex m_mutexVecFile;
    std::atomic<pthread_key_t> m_TlsVecThreadLogFile;
};

// A new, opened thread log file "<LogDir>thread_log/<name>_<time>_pid_<pid>_<app>..."
CLogFile* CreateThreadLogFile(const char* pszName);
// The main thread's default log file, created on first use, open until exit.
CLogFile* GetAppDefaultLog();

// The log files that scripts create and write by handle. Script handles are addresses handed
// to scripts, so every use is checked against this table of open files: a stale or repeated
// close answers false instead of freeing twice. Names are one plain path component
// opened as <LogDir><name>.log. Any thread; writes and closes are serialised by the table.
class CScriptLogFiles {
public:
    // A new open file (bCombineLog false, sizes in bytes as CLogFile), or null when the name is
    // refused or the file cannot be opened.
    static CLogFile* Create(const char* name, int iLogBufSize, int iBackupSize);
    // WriteString(text, true) when the handle is open; false otherwise.
    static bool Write(CLogFile* handle, const char* text);
    // Closes and deletes an open handle; false for an unknown one.
    static bool Close(CLogFile* handle);
    static bool IsOpen(CLogFile* handle);

private:
    static Mutex& mutex();
    static std::set<CLogFile*>& table();  // guarded by mutex()
};
