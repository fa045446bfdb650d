// BinByteBufReader: IBinReader over a CBinBuf (not owned, not changed while the reader is in use) with an
// absolute cursor. Compact mode reads integers as varints through PBBase (keeping the low bits of the target
// width, no range check); fixed-width mode reads raw little-endian bytes. Strings and blobs always carry a
// varint length and point into the buffer. A plain value made on the caller's stack for one decode call;
// short buffers and bad arguments are logged through IF_NOT, except where a read fails quietly by design (see
// the .cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "PB_Lua/IBinaryReadWrite.h"
#include "util/BinBuf.h"
#include "util/PBBase.h"

// Final, with the per-value operations' common cases inline: a caller holding the concrete type (the message
// decoder) gets them without a virtual call.
class BinByteBufReader final : public IBinReader {
public:
    BinByteBufReader();

    // Requires: buf outlives the reader. start is both the cursor and GetReadFrom().
    void Init(CBinBuf* buf, Int32 start);

    bool SeekReadPos(Int32 offset) override;
    byte GetByte(Int32 pos) override {
        if (pos >= 0 && pos < m_iMemSize) return m_pMem[pos];
        return getByteSlow(pos);
    }
    bool ReadBytes(byte* dst, Int32 len) override;
    bool SkipBytes(Int32 len) override {
        if (len >= 0 && len <= GetDataLeft()) {
            iReadPos += len;
            return true;
        }
        return skipFail(len);
    }
    Int32 GetReadPos() override { return iReadPos; }
    Int32 GetDataLeft() override {
        Int32 left = m_iMemSize - iReadPos;
        return left < 0 ? 0 : left;
    }
    bool ReadString(const char*& text, int& len) override {
        // A length of at most PB_MAX_STRING_LEN whose bytes are all there: answered here.
        uint64_t count = 0;
        const Int32 from = iReadPos;
        if (!m_bEnableTraceBin && fastVarint(count)) {
            if (count <= static_cast<uint64_t>(GetDataLeft()) && count <= PBBase::PB_MAX_STRING_LEN) {
                text = reinterpret_cast<const char*>(m_pMem + iReadPos);
                len = static_cast<int>(count);
                iReadPos += len;
                return true;
            }
            iReadPos = from;
        }
        return readStringSlow(text, len);
    }
    bool ReadBlob(const char*& bytes, int& len) override { return ReadString(bytes, len); }
    bool ReadBool(bool& v) override {
        byte b = 0;
        v = false;
        if (!ReadByte(b)) return false;
        v = b != 0;
        return true;
    }
    bool ReadByte(byte& v) override {
        if (!m_bEnableTraceBin && GetDataLeft() > 0) {
            v = m_pMem[iReadPos++];
            return true;
        }
        return readByteSlow(v);
    }
    bool ReadSByte(sbyte& v) override;
    bool ReadInt16(Int16& v, bool signBit) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readInt16Slow(v, signBit);
        v = static_cast<Int16>(static_cast<uint16_t>(signBit ? signAndMagnitude(raw) : static_cast<Int64>(raw)));
        return true;
    }
    bool ReadUInt16(UInt16& v) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readUInt16Slow(v);
        v = static_cast<UInt16>(raw);
        return true;
    }
    bool ReadInt32(Int32& v, bool signBit) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readInt32Slow(v, signBit);
        v = static_cast<Int32>(signBit ? signAndMagnitude(raw) : static_cast<Int64>(raw));
        return true;
    }
    bool ReadUInt32(UInt32& v) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readUInt32Slow(v);
        v = static_cast<UInt32>(raw);
        return true;
    }
    bool ReadInt64(Int64& v, bool signBit) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readInt64Slow(v, signBit);
        v = signBit ? signAndMagnitude(raw) : static_cast<Int64>(raw);
        return true;
    }
    bool ReadUInt64(UInt64& v) override {
        uint64_t raw = 0;
        if (!shortVarint(raw)) return readUInt64Slow(v);
        v = raw;
        return true;
    }
    bool ReadFloat(float& v) override {
        if (!m_bEnableTraceBin && iReadPos >= 0 && m_iMemSize - iReadPos >= 4) {
            std::memcpy(&v, m_pMem + iReadPos, 4);
            iReadPos += 4;
            return true;
        }
        return readFloatSlow(v);
    }
    bool ReadFloat1000(float& v) override;
    bool ReadFloat100(float& v) override;
    bool ReadFloat10(float& v) override;
    bool ReadCoord(float& v) override;
    bool ReadPath(float& v, Int32 index) override;
    bool nonPBCReadUShort(unsigned short& v) override {
        if (GetDataLeft() >= 2) {
            std::memcpy(&v, m_pMem + iReadPos, 2);
            iReadPos += 2;
            return true;
        }
        return readUShortSlow(v);
    }
    void SetPBC(bool bPBC) override { m_bPBC = bPBC; }
    Int32 GetReadFrom() override { return iReadPosFrom; }
    void enableTraceBin(bool bEnable) override { m_bEnableTraceBin = bEnable; }

    // Four raw float bytes whatever the mode.
    bool nonpbc_ReadFloat(float& v);
    // Unsigned varint divided by rate (compact mode); raw float bytes otherwise.
    bool ReadFloatAsInt(float& v, int rate);

private:
    // Varints of up to nine bytes (below 2^63: every form reads them alike) in compact mode without
    // tracing: read here. false leaves the cursor where it was for the full path (ten-byte varints,
    // failures and their reports, tracing).
    bool shortVarint(uint64_t& raw) { return m_bPBC && !m_bEnableTraceBin && fastVarint(raw); }
    bool fastVarint(uint64_t& raw) {
        if (iReadPos < 0 || iReadPos >= m_iMemSize) return false;
        const unsigned char* p = m_pMem + iReadPos;
        if (p[0] < 0x80) {
            raw = p[0];
            iReadPos += 1;
            return true;
        }
        const int avail = m_iMemSize - iReadPos;
        const int most = avail < 9 ? avail : 9;
        uint64_t v = p[0] & 0x7Fu;
        for (int i = 1; i < most; ++i) {
            const uint64_t b = p[i];
            v |= (b & 0x7Fu) << (7 * i);
            if (b < 0x80) {
                raw = v;
                iReadPos += i + 1;
                return true;
            }
        }
        return false;
    }
    // raw >> 1, negated when bit 0 is set (raw below 2^63 here).
    static Int64 signAndMagnitude(uint64_t raw) {
        const Int64 magnitude = static_cast<Int64>(raw >> 1);
        return (raw & 1) ? -magnitude : magnitude;
    }
    bool readInt16Slow(Int16& v, bool signBit);
    bool readUInt16Slow(UInt16& v);
    bool readInt32Slow(Int32& v, bool signBit);
    bool readInt64Slow(Int64& v, bool signBit);
    bool readUInt64Slow(UInt64& v);
    byte getByteSlow(Int32 pos);
    bool skipFail(Int32 len);
    bool readByteSlow(byte& v);
    bool readUInt32Slow(UInt32& v);
    bool readUShortSlow(unsigned short& v);
    bool readFloatSlow(float& v);
    bool readStringSlow(const char*& text, int& len);
    // Varint of any width through PBBase; false (quietly) when it fails.
    bool readVarint(Int64& v, bool signBit);
    // Copies n raw bytes (n <= 8) at the cursor and advances; false (quietly) when fewer are left.
    bool readRaw(void* out, int n);
    void trace(const char* what);

    bool m_bEnableTraceBin;
    CBinBuf* m_pBinBuf;
    Int32 iReadPos;
    Int32 iReadPosFrom;
    Int32 iLastX;
    Int32 iLastY;
    bool m_bPBC;
    // The buffer's memory and size, taken at Init: a reader never changes them.
    const unsigned char* m_pMem;
    Int32 m_iMemSize;
};
