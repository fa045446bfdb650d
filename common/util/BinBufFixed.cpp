#include "util/BinBufFixed.h"

#include <cstdint>
#include <cstring>

#include "util/LogService.h"

// The condition texts of the reports below are part of the log format; keep them unspaced.
// clang-format off

void CBinBufFixed::InitFixBuf(unsigned char* buffer, int iBufSize, bool bAutoZeroBuf) {
    IF_NOT(iBufSize>0) {
        return;
    }
    IF_NOT(buffer) {
        return;
    }
    m_pBufferUser = buffer;
    m_iBufSize = iBufSize;
    if (bAutoZeroBuf) memset(m_pBufferUser, 0, static_cast<size_t>(m_iBufSize));
}

bool CBinBufFixed::AppendSize(int iBufSizeAdd) {
    if (iBufSizeAdd == 0) return true;
    IF_NOT(m_pBufferUser) {
        return false;
    }
    IF_NOT(iBufSizeAdd<1024*1024*256) {
        return false;
    }
    IF_NOT(iBufSizeAdd>=0) {
        return false;
    }
    IF_NOT(m_iBufSize>=0) {
        return false;
    }
    int64_t iSizeNew = static_cast<int64_t>(m_iBufSize) + iBufSizeAdd;
    IF_NOT(iSizeNew<1024*1024*256) {
        return false;
    }
    // Caller's memory never grows: any other growth fails quietly (callers probe with AcquireBufForWrite).
    return false;
}
