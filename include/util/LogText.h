// Outside bytes in log lines. Bytes that came from a client, a peer or a statement built from their values
// are written escaped (control characters, DEL and the backslash as \n, \r, \t, \\ or \xNN; other bytes as
// they are) and cut to a bound; a cut ends in "...(cut, N bytes)" with the original length, so no line can be
// forged and no line can be made long. Any thread; no state.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

// Bound of one outside value (a nick, a name, client bytes) in a log line, in bytes before escaping.
enum : size_t { LOG_OUTSIDE_MAX = 256 };
// Bound of one SQL statement (or a database error text) in a log line, in bytes before escaping.
enum : size_t { LOG_STATEMENT_MAX = 1024 };
// Bound of one line a script writes through the script library's log functions.
enum : size_t { LOG_SCRIPT_LINE_MAX = 4096 };
// Last-resort bound of one whole line of the main log (the log service cuts there): a formatted report
// (MAX_LOG_BUF) with its head fits.
enum : size_t { LOG_LINE_MAX = 33 * 1024 };

// A view of outside bytes to stream into a log line: `os << logOutside(bytes, n)`. Owns nothing.
struct LogOutside {
    const char* data;
    size_t len;
    size_t max;
};

inline LogOutside logOutside(const void* data, size_t len, size_t max = LOG_OUTSIDE_MAX) {
    return LogOutside{data != nullptr ? static_cast<const char*>(data) : "", data != nullptr ? len : 0, max};
}
inline LogOutside logOutside(const std::string& text, size_t max = LOG_OUTSIDE_MAX) {
    return LogOutside{text.data(), text.size(), max};
}
LogOutside logOutside(const char* text, size_t max = LOG_OUTSIDE_MAX);

std::ostream& operator<<(std::ostream& os, const LogOutside& v);

// Appends the escaped form of at most `max` of the `len` bytes, then the cut mark when some were left out.
void appendEscaped(std::string& out, const char* data, size_t len, size_t max);

// The log service's guard for one finished line (without its line end): every control character from `from`
// on except the tab becomes an escape, and a line longer than `max` is cut with the cut mark. Answers whether
// the line changed. A line without control characters and within the bound is left as it is.
bool guardLogLine(std::string& line, size_t from, size_t max);
