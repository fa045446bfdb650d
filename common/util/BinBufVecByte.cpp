#include "util/BinBufVecByte.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "util/LogService.h"

// The condition texts of the reports below are part of the log format; keep them unspaced.
// clang-format off

void CBinBufVecByte::InitVecByte(VEC_BYTE* pVecByte, bool bAutoZeroBuf) {
    m_pVecByte = pVecByte;
    if (bAutoZeroBuf && m_pVecByte != nullptr) std::fill(m_pVecByte->begin(), m_pVecByte->end(), 0);
}

bool CBinBufVecByte::AppendSize(int iBufSizeAdd) {
    if (iBufSizeAdd == 0) return true;
    IF_NOT(m_pVecByte) {
        return false;
    }
    IF_NOT(iBufSizeAdd<1024*1024*256) {
        return false;
    }
    IF_NOT(iBufSizeAdd>=0) {
        return false;
    }
    // Sizes are answered as int, so the vector may not grow past the 32-bit size range.
    uint64_t iSizeNew = static_cast<uint64_t>(m_pVecByte->size()) + static_cast<uint64_t>(iBufSizeAdd);
    IF_NOT(iSizeNew<=INT_MAX) {
        return false;
    }
    m_pVecByte->resize(static_cast<size_t>(iSizeNew), 0);
    return true;
}

// Both answers come from the published view, so the virtual and the peeked reads cannot disagree.
unsigned char* CBinBufVecByte::GetBinBuffer() {
    unsigned char* pBuf = nullptr;
    int iBufSize = 0;
    PeekStore(pBuf, iBufSize);
    return pBuf;
}

int CBinBufVecByte::GetBufSize() {
    unsigned char* pBuf = nullptr;
    int iBufSize = 0;
    PeekStore(pBuf, iBufSize);
    return iBufSize;
}
