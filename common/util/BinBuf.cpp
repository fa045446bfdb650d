/*
 * Implements the bounds-checked byte operations of CBinBuf on top of whatever storage
 * GetBinBuffer, GetBufSize and AppendSize expose, so every storage kind shares these checks.
 * Writes are refused when m_bWritable is false. Growth always goes through ReSize and then
 * AppendSize, so the storage decides whether it can grow. A failed IF_NOT condition is reported by
 * its literal text before the method returns.
 */
#include "util/BinBuf.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "util/LogService.h"

// The condition texts of the reports below are part of the log format; keep them unspaced.
// clang-format off

void CBinBuf::ZeroBinBuf() {
    unsigned char* pBuf = GetBinBuffer();
    int iBufSize = GetBufSize();
    if (pBuf == nullptr || iBufSize <= 0) return;
    memset(pBuf, 0, static_cast<size_t>(iBufSize));
}

bool CBinBuf::ReSize(int iBufSizeNew) {
    IF_NOT(iBufSizeNew>0) {
        return false;
    }
    // ReSize only grows the buffer. With a size of 100, ReSize(60) gives iGrow -40 and returns
    // true while keeping all 100 bytes.
    int64_t iGrow = static_cast<int64_t>(iBufSizeNew) - GetBufSize();
    if (iGrow <= 0) return true;
    return AppendSize(static_cast<int>(iGrow));
}

// Makes sure uBufSizeWanted bytes fit from offset uCurrent. For example, with size 100, current 90
// and wanted 20, the need is 110, so ReSize(110) asks AppendSize for 10 more bytes.
bool CBinBuf::AcquireBufForWrite(unsigned uCurrent, unsigned uBufSizeWanted) {
    IF_NOT(uBufSizeWanted>0) {
        return false;
    }
    unsigned uBufSizeOld = static_cast<unsigned>(GetBufSize());
    IF_NOT(uCurrent<=uBufSizeOld) {
        return false;
    }
    // 64-bit sum: a 32-bit one could wrap below the current size and pass as room that is not there.
    uint64_t uBufSizeNeed = static_cast<uint64_t>(uCurrent) + uBufSizeWanted;
    if (uBufSizeOld >= uBufSizeNeed) return true;
    IF_NOT(uBufSizeNeed<=INT_MAX) {
        return false;
    }
    return ReSize(static_cast<int>(uBufSizeNeed));
}

unsigned char CBinBuf::GetByte(int iPos) {
    unsigned char* pBuf = GetBinBuffer();
    int iBufSize = GetBufSize();
    // An out-of-range read returns 0, which cannot be told apart from a stored zero byte.
    IF_NOT(pBuf&&(iBufSize>=0)&&(iPos>=0)&&(iPos<iBufSize)) {
        return 0;
    }
    return pBuf[iPos];
}

bool CBinBuf::SetByte(int iPos, unsigned char byte) {
    IF_NOT(m_bWritable) {
        return false;
    }
    unsigned char* pBuf = GetBinBuffer();
    int iBufSize = GetBufSize();
    MY_ASSERT(pBuf&&(iBufSize>=0)&&(iPos>=0)&&(iPos<iBufSize));
    pBuf[iPos] = byte;
    return true;
}

bool CBinBuf::SetBytes(int iPosIn, const unsigned char* pbData, int iLenIn) {
    IF_NOT(m_bWritable) {
        return false;
    }
    unsigned char* pBuf = GetBinBuffer();
    // 64-bit copies so that iPos+iLen cannot overflow inside the check.
    int64_t iPos = iPosIn, iLen = iLenIn, iBufSize = GetBufSize();
    IF_NOT(pbData&&pBuf&&(iPos>=0)&&(iLen>=0)&&((iPos+iLen)<=iBufSize)) {
        return false;
    }
    // memmove is used so that source and destination may overlap inside the same buffer.
    if (iLen > 0) memmove(pBuf + iPos, pbData, static_cast<size_t>(iLen));
    return true;
}

bool CBinBuf::SetBytesNoAssert(int iPosIn, unsigned char* pbData, int iLenIn) {
    IF_NOT(m_bWritable) {
        return false;
    }
    unsigned char* pBuf = GetBinBuffer();
    int64_t iPos = iPosIn, iLen = iLenIn, iBufSize = GetBufSize();
    // Same checks as SetBytes, but a bounds failure returns false without a report; only the
    // writability check still reports.
    if (!(pbData && pBuf && iPos >= 0 && iLen >= 0 && iPos + iLen <= iBufSize)) return false;
    if (iLen > 0) memmove(pBuf + iPos, pbData, static_cast<size_t>(iLen));
    return true;
}

bool CBinBuf::GetBytesNoAssert(int iPosIn, unsigned char* pbData, int iLenIn) {
    unsigned char* pBuf = GetBinBuffer();
    int64_t iPos = iPosIn, iLen = iLenIn, iBufSize = GetBufSize();
    IF_NOT(pbData&&pBuf&&(iPos>=0)&&(iLen>=0)&&((iPos+iLen)<=iBufSize)) {
        return false;
    }
    if (iLen > 0) memmove(pbData, pBuf + iPos, static_cast<size_t>(iLen));
    return true;
}
