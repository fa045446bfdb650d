// CBinBuf: one view of a run of bytes that may grow, over three backing stores (owned heap block, caller's
// fixed memory, caller's byte vector). The buffer keeps no position: every access names the one it works at.
// Sizes and positions are signed 32-bit; no store exceeds 2147483647 bytes and one growth step stays below
// 256 MiB. Failures are reported through IF_NOT and answered with false or 0, leaving the store unchanged. A
// pointer from GetBinBuffer() is valid only until the next growth. No locking: one owner thread at a time.
#pragma once

#include <climits>
#include <cstddef>
#include <vector>

#include "util/BlockPool.h"

// Byte storage of buffers and packets; its blocks are recycled (util/BlockPool.h).
typedef std::vector<unsigned char, BlockPoolAllocator<unsigned char>> VEC_BYTE;

class CBinBuf {
public:
    // One growth step (AppendSize) and an owned block are below this many bytes.
    static constexpr int MAX_GROW_SIZE = 1024 * 1024 * 256;

    CBinBuf() : m_bWritable(false) {}
    virtual ~CBinBuf() {}
    CBinBuf(const CBinBuf&) = delete;
    CBinBuf& operator=(const CBinBuf&) = delete;

    // Grows the store by iBufSizeAdd zero bytes.
    virtual bool AppendSize(int iBufSizeAdd) = 0;
    // First byte of the store, null when there is none.
    virtual unsigned char* GetBinBuffer() = 0;
    virtual int GetBufSize() = 0;

    void SetWritable(bool bWritable) { m_bWritable = bWritable; }
    bool IsWritable() const { return m_bWritable; }
    // What GetBinBuffer and GetBufSize answer, without a virtual call, for per-value hot paths; false when the
    // kind has not published its store (callers then ask the virtual operations).
    bool PeekStore(unsigned char*& pBuf, int& iBufSize) const;
    void ZeroBinBuf();
    // Grows to iBufSizeNew bytes; never shrinks.
    bool ReSize(int iBufSizeNew);
    // Makes room for uBufSizeWanted bytes at uCurrent (uCurrent must not lie past the end).
    bool AcquireBufForWrite(unsigned uCurrent, unsigned uBufSizeWanted);
    unsigned char GetByte(int iPos);
    // Requires: writable is checked; iPos inside the store (callers make room first), else the process stops.
    bool SetByte(int iPos, unsigned char byte);
    bool SetBytes(int iPos, const unsigned char* pbData, int iLen);
    // As SetBytes, but a bad range fails without a report.
    bool SetBytesNoAssert(int iPos, unsigned char* pbData, int iLen);
    // Copies out iLen bytes from iPos; reports a bad range despite its name.
    bool GetBytesNoAssert(int iPos, unsigned char* pbData, int iLen);

protected:
    // A kind publishes its store once, at construction. A kind whose store only it changes (a block) keeps the
    // block pointer and size in m_pBlock/m_iBlockSize below, its own members naming them, so the peek reads
    // them with no indirection; the vector kind points at its vector pointer, as the vector's owner may resize
    // it. Either way the peek sees the current store. Such a kind makes GetBinBuffer and GetBufSize final, so
    // that the two ways of asking cannot disagree.
    void PublishBlock() { m_bBlock = true; }
    void PublishStore(VEC_BYTE* const* ppVec) { m_ppVec = ppVec; }

    bool m_bWritable;
    unsigned char* m_pBlock = nullptr;
    int m_iBlockSize = 0;

private:
    bool m_bBlock = false;
    VEC_BYTE* const* m_ppVec = nullptr;
};

inline bool CBinBuf::PeekStore(unsigned char*& pBuf, int& iBufSize) const {
    // Laid out first: the encoders' buffers (the codec's, the byte buffer's scratch) are blocks.
    if (__builtin_expect(m_bBlock, true)) {
        pBuf = m_pBlock;
        iBufSize = m_iBlockSize;
        return true;
    }
    if (!m_ppVec) return false;
    VEC_BYTE* pVec = *m_ppVec;
    if (pVec == nullptr || pVec->empty()) {
        pBuf = nullptr;
        iBufSize = 0;
        return true;
    }
    pBuf = pVec->data();
    // A vector grown past the range by its owner is seen only up to INT_MAX bytes.
    iBufSize = pVec->size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(pVec->size());
    return true;
}
