// Plain log files beside the rolling logs: the script error log below "lua_error/"
// (LuaErrorLoger), free-form files that scripts and the transport write by name below the
// log folder (Loger::log/readlog), and the thread and application notes (WriteThreadLog).
// Names and sub-directories reaching log/readlog come from scripts: each must be one plain
// path component (no "/", no "..", no NUL), else the call answers -1. Any thread may call.
// A line that cannot be written is counted: the free-form files' count goes to the main log at ERROR once one
// of them takes a line again (at most once per window of the log limits), the script error log's into that
// file; at exit, what was never reported goes to standard error.
#pragma once

#include <string>

#include "thread/Mutex.h"
#include "util/LogLoss.h"
#include "util/MyString.h"

class Loger {
public:
    // One line "[pid:tid][MMDD hhmmss'mmm] <message>\r\n" to <LogDir><subDir>/<fileName>; 0 or -1.
    static int log(const char* message, const char* fileName, bool append = true, const char* subDir = "");
    // Reads <LogDir>[<subDir>/]<fileName> into `out`; 0, or -1 (then `out` is unchanged).
    static int readlog(std::string& out, const char* fileName, const char* subDir = "");
    // Creates base + subDir + "/" (0750) when subDir is not empty; errors are ignored.
    static void created_dir(const char* baseDir, const char* subDir);

    // To the thread's default log file, or the main log at INFO when per-thread files are off.
    static int WriteThreadLogSimple(const char* text);
    static int WriteThreadLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static int WriteAppLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // True when `name` is one plain path component that may be opened below the log folder:
    // not empty, not "." or "..", no "/", "\\" or NUL.
    static bool IsPlainName(const std::string& name);
    // The configured log folder (LogDir), "./log/" until the frame sets it.
    static std::string LogFolder();
};

#define WRITE_THREAD_LOG Loger::WriteThreadLog
#define WRITE_THREAD_LOG_SIMPLE Loger::WriteThreadLogSimple

// State of the script error log.
struct CLogggerVars {
    char m_filePathT[1024];
    char m_filePath[1024];
    long m_fileSize;
    int m_fileNum;
    Mutex m_mutex;
    char m_buf[65535];
    CMyString old_nmae;
    CMyString new_nmae;
    LogLoss m_lost;  // lines that could not be written since the last report; guarded by m_mutex
};

class LuaErrorLoger {
public:
    // Directory of filePath + "lua_error/" + its name; sizes as the rolling logs (MiB, clamped).
    static void init(const char* filePath, int fileSize, int fileNum);
    static void log(const char* line);
    // The active file ("" before init or when the path did not fit).
    static std::string activeFilePath();
};
