/*
 * Backs CBinBuf with a heap block obtained from calloc and realloc. m_pBufferAlloc and m_iBufSize
 * are changed together, and freeBlock resets both, so a null block always has size 0. The
 * destructor releases the block.
 */
#include "util/BinBufAlloc.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/LogService.h"

// The condition texts of the reports below are part of the log format; keep them unspaced.
// clang-format off

CBinBufAlloc::~CBinBufAlloc() { freeBlock(); }

void CBinBufAlloc::freeBlock() {
    free(m_pBufferAlloc);
    m_pBufferAlloc = nullptr;
    m_iBufSize = 0;
}

void CBinBufAlloc::InitAlloc(int iBufSize) {
    IF_NOT(iBufSize>0) {
        return;
    }
    // The old block is freed before the upper-limit check, so an oversized request leaves the
    // buffer empty rather than unchanged.
    freeBlock();
    IF_NOT(iBufSize<1024*1024*256) {
        return;
    }
    m_pBufferAlloc = static_cast<unsigned char*>(calloc(static_cast<size_t>(iBufSize), 1));
    IF_NOT(m_pBufferAlloc) {
        return;
    }
    m_iBufSize = iBufSize;
}

bool CBinBufAlloc::AppendSize(int iBufSizeAdd) {
    if (iBufSizeAdd == 0) return true;
    IF_NOT(iBufSizeAdd<1024*1024*256) {
        return false;
    }
    IF_NOT(iBufSizeAdd>=0) {
        return false;
    }
    IF_NOT(m_iBufSize>=0) {
        return false;
    }
    if (m_pBufferAlloc != nullptr) {
        // A total past the 32-bit size range is refused like a failed reallocation.
        int64_t iSizeNew = static_cast<int64_t>(m_iBufSize) + iBufSizeAdd;
        void* pvNew = iSizeNew <= INT_MAX ? realloc(m_pBufferAlloc, static_cast<size_t>(iSizeNew)) : nullptr;
        IF_NOT(pvNew) {
            return false;
        }
        m_pBufferAlloc = static_cast<unsigned char*>(pvNew);
        // The grown tail is zeroed to match calloc'd memory. Growing 16 bytes by 8 zeroes bytes 16
        // to 23 and sets the size to 24.
        memset(m_pBufferAlloc + m_iBufSize, 0, static_cast<size_t>(iBufSizeAdd));
        m_iBufSize = static_cast<int>(iSizeNew);
        return true;
    }
    // A null block that claims a nonzero size is inconsistent and is refused instead of being
    // reallocated.
    IF_NOT(m_iBufSize==0) {
        return false;
    }
    m_pBufferAlloc = static_cast<unsigned char*>(calloc(static_cast<size_t>(iBufSizeAdd), 1));
    IF_NOT(m_pBufferAlloc) {
        return false;
    }
    m_iBufSize = iBufSizeAdd;
    return true;
}
