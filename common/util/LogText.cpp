/*
 * Keeps text from outside on one bounded log line by escaping control bytes and cutting overlong
 * text with a mark that gives the original length. appendEscaped, which LogOutside and operator<<
 * go through, escapes controls, DEL and the backslash in at most max input bytes. guardLogLine
 * rewrites a finished line in place, escaping only bytes below 0x20 other than tab, and caps the
 * output at max.
 */
#include "util/LogText.h"

#include <cstring>

namespace {

const char HEX[] = "0123456789abcdef";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Appends the escape of one control character (or the backslash).
void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            out += "\\x";
            // Any other control byte becomes "\x" plus two lowercase hex digits, e.g. 0x07 gives
            // "\x07".
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
    }
}

void appendCutMark(std::string& out, size_t originalLen) {
    out += "...(cut, ";
    out += std::to_string(originalLen);
    out += " bytes)";
}

}  // namespace

LogOutside logOutside(const char* text, size_t max) {
    return text != nullptr ? LogOutside{text, strlen(text), max} : LogOutside{"", 0, max};
}

void appendEscaped(std::string& out, const char* data, size_t len, size_t max) {
    // max limits input bytes, not output: with len 10 and max 4, four bytes are copied and then
    // "...(cut, 10 bytes)" follows. Escapes can make the output longer than max.
    const size_t n = len < max ? len : max;
    out.reserve(out.size() + n + 16);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (isControl(c) || c == '\\')
            appendEscape(out, c);
        else
            out += static_cast<char>(c);
    }
    if (n < len) appendCutMark(out, len);
}

std::ostream& operator<<(std::ostream& os, const LogOutside& v) {
    std::string text;
    appendEscaped(text, v.data, v.len, v.max);
    return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool guardLogLine(std::string& line, size_t from, size_t max) {
    if (from > line.size()) from = line.size();
    size_t first = from;
    while (first < line.size()) {
        const unsigned char c = static_cast<unsigned char>(line[first]);
        if (c < 0x20 && c != '\t') break;
        ++first;
    }
    // With no control byte and nothing too long, the line is left alone and false is returned.
    if (first == line.size() && line.size() <= max) return false;
    const size_t originalLen = line.size();
    // The clean prefix found above is copied in one step, up to max.
    std::string out(line, 0, first < max ? first : max);
    size_t i = out.size();
    // The loop stops once the output reaches max, and an escape can go up to 3 characters past it.
    for (; i < line.size() && out.size() < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 && c != '\t')
            appendEscape(out, c);
        else
            out += static_cast<char>(c);
    }
    if (i < line.size()) {
        // The overshoot is trimmed only when input was cut, and this can split an escape.
        if (out.size() > max) out.resize(max);
        appendCutMark(out, originalLen);
    }
    line.swap(out);
    return true;
}
