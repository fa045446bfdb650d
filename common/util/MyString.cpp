/*
 * Builds text in the fixed array m_szTxt, where m_iLen counts the characters written and
 * m_iBufLeft the room left, so their sum stays MAX_LEN. Appends, plain or printf-style, are cut
 * silently at that bound and write a terminator after the text. Assignment and Format clear the
 * buffer first.
 */
#include "util/MyString.h"

#include <cstdio>
#include <cstring>

void CMyString::clear() {
    memset(m_szTxt, 0, sizeof(m_szTxt));
    m_iLen = 0;
    m_iBufLeft = MAX_LEN;
}

CMyString& CMyString::operator<<(const char* text) {
    if (!text || m_iBufLeft <= 0) return *this;
    // strnlen caps the copy at the room left. With 5 left, appending "abcdefgh" copies "abcde" and
    // sets m_iBufLeft to 0, after which every append returns at once.
    size_t n = strnlen(text, static_cast<size_t>(m_iBufLeft));
    memcpy(m_szTxt + m_iLen, text, n);
    m_iLen += static_cast<int>(n);
    m_iBufLeft -= static_cast<int>(n);
    m_szTxt[m_iLen] = '\0';
    return *this;
}

CMyString& CMyString::operator=(const char* text) {
    clear();
    return *this << text;
}

CMyString& CMyString::operator<<(long value) {
    return Append("%ld", value);
}

CMyString& CMyString::AppendV(const char* fmt, va_list args) {
    if (!fmt || m_iBufLeft <= 0) return *this;
    int r = vsnprintf(m_szTxt + m_iLen, static_cast<size_t>(m_iBufLeft), fmt, args);
    // An encoding error adds nothing, and the terminator puts the text back at its previous end.
    if (r < 0) {
        m_szTxt[m_iLen] = '\0';
        return *this;
    }
    // vsnprintf keeps room for its terminator: at most m_iBufLeft - 1 characters land.
    int added = r < m_iBufLeft ? r : m_iBufLeft - 1;
    m_iLen += added;
    m_iBufLeft -= added;
    m_szTxt[m_iLen] = '\0';
    return *this;
}

CMyString& CMyString::Append(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    AppendV(fmt, args);
    va_end(args);
    return *this;
}

const char* CMyString::Format(const char* fmt, ...) {
    clear();
    va_list args;
    va_start(args, fmt);
    AppendV(fmt, args);
    va_end(args);
    return m_szTxt;
}
