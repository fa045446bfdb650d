// CBinBufVecByte: a binary buffer over the caller's byte vector (not owned; it must outlive the buffer).
// The store is the vector's contents; growth resizes the vector, so earlier store pointers go stale.
#pragma once

#include "util/BinBuf.h"

class CBinBufVecByte : public CBinBuf {
public:
    CBinBufVecByte() : m_pVecByte(nullptr) { PublishStore(&m_pVecByte); }

    // Attaches the vector (optionally zero-filling its current contents; its size stays).
    void InitVecByte(VEC_BYTE* pVecByte, bool bAutoZeroBuf);

    bool AppendSize(int iBufSizeAdd) override;
    // Null without a vector or when it is empty.
    unsigned char* GetBinBuffer() final;
    int GetBufSize() final;

private:
    VEC_BYTE* m_pVecByte;
};
