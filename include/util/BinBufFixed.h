// CBinBufFixed: a binary buffer over the caller's memory, which it never frees and never grows.
// The memory must outlive the buffer. Asking it to grow fails (AppendSize(0) alone succeeds).
#pragma once

#include "util/BinBuf.h"

class CBinBufFixed : public CBinBuf {
public:
    CBinBufFixed() : m_pBufferUser(m_pBlock), m_iBufSize(m_iBlockSize) { PublishBlock(); }

    // Attaches iBufSize bytes at buffer (optionally zero-filled); a null buffer or a size of 0 or less
    // changes nothing.
    void InitFixBuf(unsigned char* buffer, int iBufSize, bool bAutoZeroBuf);

    bool AppendSize(int iBufSizeAdd) override;
    unsigned char* GetBinBuffer() final { return m_pBufferUser; }
    int GetBufSize() final { return m_iBufSize; }

private:
    // The memory and its size live in the base, where the codec's per-value paths read them.
    unsigned char*& m_pBufferUser;
    int& m_iBufSize;
};
