// CBinBufAlloc: a binary buffer over a heap block that it owns and frees at destruction.
// InitAlloc takes 1 to 268435455 bytes; growth reallocates, so earlier store pointers go stale.
#pragma once

#include "util/BinBuf.h"

class CBinBufAlloc : public CBinBuf {
public:
    CBinBufAlloc() : m_pBufferAlloc(m_pBlock), m_iBufSize(m_iBlockSize) { PublishBlock(); }
    ~CBinBufAlloc() override;

    // Replaces the block by iBufSize zero bytes. A size of 256 MiB or more, or a failed allocation, leaves
    // the buffer empty (the old block is already freed); a size of 0 or less changes nothing.
    void InitAlloc(int iBufSize);

    bool AppendSize(int iBufSizeAdd) override;
    unsigned char* GetBinBuffer() final { return m_pBufferAlloc; }
    int GetBufSize() final { return m_iBufSize; }

private:
    void freeBlock();

    // The block and its size live in the base, where the codec's per-value paths read them.
    unsigned char*& m_pBufferAlloc;
    int& m_iBufSize;
};
