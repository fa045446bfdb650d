// What a log sink could not write since its last report: the lines lost to failed opens and writes, the
// closes that failed (what was written before one may not have reached the disk), and when. Logging never
// stops the program, so nothing else is done about it; a sink keeps one record under its own lock, writes the
// report (one line shaped like an ERROR line of the main log) before its next line once writing works again,
// and prints it to standard error at exit when it never could. Not thread-safe on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

class LogLoss {
public:
    // Counts `len` bytes that could not be written (`err`: the errno); a text that does not end its line
    // counts as one line more.
    void countLost(const char* data, size_t len, int err);
    // Counts one whole line that could not be written.
    void countLostLine(size_t len, int err);
    // A close that failed with `err`.
    void countFailedClose(int err);
    // The file ends inside a line that was cut short: the report starts a line of its own.
    void setMidLine() { m_midLine = true; }

    bool empty() const { return m_bytes == 0 && m_closes == 0; }
    uint64_t lines() const { return m_lines; }
    uint64_t failedCloses() const { return m_closes; }
    void clear() { *this = LogLoss(); }

    // "log lines lost: ..." without a head; `where` names the file when the report is written elsewhere.
    std::string text(const std::string& where = "") const;
    // The report as one ERROR line with the main log's head, ending in a line feed (and starting with one
    // when the file ends inside a line).
    std::string line(const std::string& where = "") const;

    // Writes the report to `fd`; true (and the record cleared) when all of it was written. `written`, when
    // given, grows by the bytes that reached the file. A report cut short leaves the file inside a line.
    bool writeTo(int fd, uint64_t* written = nullptr);
    // The report on standard error, naming `where`, when there is one (at exit, or once a file is closed for
    // good); the record is cleared.
    void printOnStderr(const std::string& where);

private:
    void noteNow();

    uint64_t m_lines = 0;
    uint64_t m_bytes = 0;
    uint64_t m_closes = 0;
    time_t m_first = 0;
    time_t m_last = 0;
    int m_err = 0;       // of the last lost write or open
    int m_closeErr = 0;  // of the last failed close
    bool m_midLine = false;
};

// close(2) of a log file (-1: none); a failure is counted in `loss` and answers false. EINTR is not one:
// Linux has closed the descriptor.
bool CloseLogFd(int fd, LogLoss& loss);
// fclose(3) of a log file (null: none), the same.
bool CloseLogFile(FILE* fp, LogLoss& loss);
