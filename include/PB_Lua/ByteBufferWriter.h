// BinByteBufWriter: IBinWriter over a CBinBuf (not owned) with an absolute cursor. Compact mode writes
// integers as the varints of PBBase, fixed-width mode as raw little-endian bytes; the buffer grows to exactly
// the bytes each value needs. An optional size limit (SetMaxSize) refuses any write that would end past it,
// before a byte is stored or the buffer grows, so one message can never make the buffer grow beyond the
// limit. A plain value made on the caller's stack for one encode call; after a failed write the caller
// abandons the message.
#pragma once

#include <climits>
#include <cstring>

#include "PB_Lua/IBinaryReadWrite.h"
#include "util/PBBase.h"
#include "util/BinBuf.h"

// Final, with the per-value operations inline: a caller holding the concrete type (the message encoder)
// gets them without a virtual call.
class BinByteBufWriter final : public IBinWriter {
public:
    BinByteBufWriter();

    // Requires: buf outlives the writer. start is both the cursor and GetWriteFrom().
    void Init(CBinBuf* buf, Int32 start);
    // Writes that would end past maxSize (absolute position) fail; 0 = no limit.
    void SetMaxSize(Int32 maxSize) { m_iMaxSize = maxSize; }

    byte GetByte(Int32 pos) override;
    bool SetByte(Int32 pos, byte b) override {
        if (m_bDirect && pos >= 0 && pos < m_iMemSize) {
            m_pMem[pos] = b;
            return true;
        }
        return setByteSlow(pos, b);
    }
    bool WriteBytes(byte* bytes, Int32 len) override;
    Int32 GetWritePos() override { return iWritePos; }
    bool WriteBool(bool v) override { return WriteByte(v ? 1 : 0); }
    bool WriteString(const char* text, int len) override;
    bool WriteBlob(unsigned char* bytes, int len) override;
    bool WriteByte(byte v) override {
        trace("byte");
        return writeRaw(&v, 1);
    }
    bool WriteSByte(sbyte v) override {
        trace("sbyte");
        return writeRaw(&v, 1);
    }
    bool WriteInt16(Int16 v, bool signBit) override;
    bool WriteUInt16(UInt16 v) override;
    bool WriteInt32(Int32 v, bool signBit) override;
    bool WriteUInt32(UInt32 v) override {
        trace("uint32");
        if (!m_bPBC) return writeRaw(&v, 4);
        return writeVarint(v);
    }
    bool WriteInt64(Int64 v, bool signBit) override;
    bool WriteUInt64(UInt64 v) override;
    bool WriteFloat(float v) override;
    bool WriteFloat1000(float v) override;
    bool WriteFloat100(float v) override;
    bool WriteFloat10(float v) override;
    bool WriteCoord(float v) override;
    bool WritePath(float v, Int32 index) override;
    bool nonPBCWriteUShort(unsigned short v) override { return writeRaw(&v, 2); }
    bool nonPBCSetShort(int pos, short v) override {
        if (m_bDirect && pos >= 0 && static_cast<int64_t>(pos) + 2 <= iWritePos && pos + 2 <= m_iMemSize) {
            std::memcpy(m_pMem + pos, &v, 2);
            return true;
        }
        return setShortSlow(pos, v);
    }
    // Room before the buffer's end (or before the size limit when it is nearer); INT_MAX without a buffer.
    Int32 GetBufLeft() override;
    void SetPBC(bool bPBC) override { m_bPBC = bPBC; }
    Int32 GetWriteFrom() override { return iWritePosFrom; }
    void enableTraceBin(bool bEnable) override { m_bEnableTraceBin = bEnable; }

    // Direct stores for callers that write many small values (the message encoder): where n bytes at the
    // cursor go when they fit in the known memory and the size limit (compact mode, no tracing), else null,
    // and the caller takes the checked calls above. Commit(k) then moves the cursor past the k <= n bytes
    // the caller stored.
    __attribute__((always_inline)) unsigned char* Reserve(int n) {
        return m_bPBC && !m_bEnableTraceBin && room(n) && fits(n) ? m_pMem + iWritePos : nullptr;
    }
    void Commit(int n) { iWritePos += n; }
    // The varint of raw at p (room for PB_MAX_VARINT_BYTES); answers its length.
    static int PutVarint(unsigned char* p, uint64_t raw) {
        unsigned char* const start = p;
        while (raw >= 0x80) {
            *p++ = static_cast<unsigned char>(raw | 0x80);
            raw >>= 7;
        }
        *p++ = static_cast<unsigned char>(raw);
        return static_cast<int>(p - start);
    }
    // The carrier of the sign-and-magnitude form: magnitude * 2 + (negative ? 1 : 0). Requires: v > INT64_MIN.
    static uint64_t SignMagnitude(int64_t v) {
        const uint64_t mag = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
        return (mag << 1) | (v < 0 ? 1u : 0u);
    }

    // Grows the buffer to at least newSize; never shrinks.
    bool ReAllocBuf(Int32 newSize);
    bool nonpbc_WriteFloat(float v);
    // value*rate in single precision, rounded to nearest, as an unsigned varint 32 (compact mode). NaN and
    // scaled values outside 0..2^32-1 are refused rather than wrapped.
    bool WriteFloatAsInt(float v, int rate);

private:
    // True when n more bytes at the cursor stay within the size limit.
    bool fits(int64_t n) const {
        if (m_iMaxSize <= 0) return static_cast<int64_t>(iWritePos) + n <= INT_MAX;
        return static_cast<int64_t>(iWritePos) + n <= m_iMaxSize;
    }
    // True when n bytes at the cursor can be stored straight into the known-writable memory.
    bool room(int n) const { return m_bDirect && static_cast<int64_t>(iWritePos) + n <= m_iMemSize; }
    // Stores n raw bytes at the cursor, growing the buffer when needed.
    bool writeRaw(const void* bytes, int n) {
        if (room(n) && fits(n)) {
            std::memcpy(m_pMem + iWritePos, bytes, static_cast<size_t>(n));
            iWritePos += n;
            return true;
        }
        return writeRawSlow(bytes, n);
    }
    bool writeRawSlow(const void* bytes, int n);
    // The unsigned varint of raw (also the carrier of the sign-and-magnitude form).
    bool writeVarint(uint64_t raw) {
        if (room(PBBase::PB_MAX_VARINT_BYTES) && fits(PBBase::PB_MAX_VARINT_BYTES)) {
            iWritePos += PutVarint(m_pMem + iWritePos, raw);
            return true;
        }
        return writeVarintSlow(raw);
    }
    bool writeVarintSlow(uint64_t raw);
    bool setByteSlow(Int32 pos, byte b);
    bool setShortSlow(int pos, short v);
    // Advances past a PBBase encoder's result; false for a failure code.
    bool advance(int r);
    // After a store through the buffer's own checks: the memory is writable; caches where it is.
    void refresh();
    void trace(const char* what) {
        if (m_bEnableTraceBin) traceOut(what);
    }
    void traceOut(const char* what);

    bool m_bEnableTraceBin;
    Int32 iLastX;
    Int32 iLastY;
    CBinBuf* m_pBinBuf;
    Int32 iWritePos;
    Int32 iWritePosFrom;
    bool m_bPBC;
    Int32 m_iMaxSize;
    // Direct stores: set once a checked store succeeded, refreshed after every store that may have grown the
    // buffer. Small values then cost a bounds test and a byte store instead of the buffer's checked calls.
    bool m_bDirect;
    unsigned char* m_pMem;
    Int32 m_iMemSize;
};
