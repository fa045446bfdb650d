// CMyString: a fixed-size text builder for log paths and lines. At most 3070 characters,
// always terminated; what does not fit is cut. Not shared between threads.
#pragma once

#include <cstdarg>

class CMyString {
public:
    enum { BUF_SIZE = 3072, MAX_LEN = BUF_SIZE - 2 };

    CMyString() { clear(); }
    explicit CMyString(const char* text) { *this = text; }

    void clear();

    CMyString& operator<<(const char* text);
    CMyString& operator+=(const char* text) { return *this << text; }
    CMyString& operator=(const char* text);
    CMyString& operator<<(long value);

    // printf-style append; a text that does not fit keeps what fits, a failed format appends nothing.
    CMyString& Append(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    CMyString& AppendV(const char* fmt, va_list args);
    // clear(), then Append; answers the text.
    const char* Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    operator const char*() const { return m_szTxt; }
    const char* c_str() const { return m_szTxt; }
    int length() const { return m_iLen; }
    int room() const { return m_iBufLeft; }

private:
    char m_szTxt[BUF_SIZE];
    int m_iLen;
    int m_iBufLeft;
};

// Append " [name]=[value] " for a structure member or a variable.
#define APPEND_MEMBER(str, tagStruct, member) \
    ((str) << " [" << #member << "]=[" << static_cast<long>((tagStruct).member) << "] ")
#define APPEND_VAR(str, var) ((str) << " [" << #var << "]=[" << static_cast<long>(var) << "] ")
