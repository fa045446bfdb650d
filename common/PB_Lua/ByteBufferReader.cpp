/*
 * Reads values in order from a CBinBuf, keeping a read position that each successful read advances
 * by the bytes it consumed. Init binds the buffer and start offset and caches its memory and size,
 * which the raw copies and the one-byte varint path read directly; longer varints, floats,
 * coordinates, path elements and strings are decoded by PBBase routines that return the byte count
 * consumed. m_bPBC selects between fixed-width raw integers in machine byte order and varint or
 * scaled encodings. Each read zeroes its output first and leaves it zero on failure.
 */
#include "PB_Lua/ByteBufferReader.h"

#include <cstdio>
#include <cstring>

#include "util/LogService.h"
#include "util/PBBase.h"

BinByteBufReader::BinByteBufReader()
    : m_bEnableTraceBin(false),
      m_pBinBuf(nullptr),
      iReadPos(0),
      iReadPosFrom(0),
      iLastX(0),
      iLastY(0),
      m_bPBC(false),
      m_pMem(nullptr),
      m_iMemSize(0) {}

// Init may be called again to rebind; it resets both positions but leaves iLastX and iLastY as
// they were. With a null buffer or no memory, m_iMemSize is 0, so the direct paths see no data.
void BinByteBufReader::Init(CBinBuf* buf, Int32 start) {
    m_pBinBuf = buf;
    iReadPos = start;
    iReadPosFrom = start;
    m_pMem = buf ? buf->GetBinBuffer() : nullptr;
    m_iMemSize = m_pMem ? buf->GetBufSize() : 0;
}

void BinByteBufReader::trace(const char* what) {
    // Offsets printed are relative to the start given to Init, not absolute buffer positions.
    if (m_bEnableTraceBin) printf("\n read %s at %d", what, iReadPos - iReadPosFrom);
}

byte BinByteBufReader::getByteSlow(Int32 pos) {
    IF_NOT(m_pBinBuf) return 0;
    return m_pBinBuf->GetByte(pos);
}

bool BinByteBufReader::SeekReadPos(Int32 offset) {
    IF_NOT(m_pBinBuf) return false;
    // The sum is formed in 64 bits so a large offset cannot wrap an Int32; the target must lie in
    // [0, m_iMemSize), so seeking to exactly the end fails.
    int64_t to = static_cast<int64_t>(iReadPos) + offset;
    IF_NOT(to >= 0 && to < m_iMemSize) return false;
    iReadPos = static_cast<Int32>(to);
    return true;
}

bool BinByteBufReader::ReadBytes(byte* dst, Int32 len) {
    // A length of 0 fails here, unlike skipFail, which accepts 0.
    IF_NOT(dst && len > 0 && len <= GetDataLeft()) return false;
    std::memcpy(dst, m_pMem + iReadPos, static_cast<size_t>(len));
    iReadPos += len;
    return true;
}

bool BinByteBufReader::skipFail(Int32 len) {
    IF_NOT(len >= 0 && len <= GetDataLeft()) return false;
    iReadPos += len;
    return true;
}

// Bytes are copied exactly as stored, so multi-byte values come out in the machine's byte order;
// on a shortfall the position does not move.
bool BinByteBufReader::readRaw(void* out, int n) {
    if (GetDataLeft() < n) return false;
    std::memcpy(out, m_pMem + iReadPos, static_cast<size_t>(n));
    iReadPos += n;
    return true;
}

bool BinByteBufReader::readVarint(Int64& v, bool signBit) {
    v = 0;
    if (!m_pBinBuf) return false;
    // One-byte values (the common case) are read here; longer ones go through the shared varint reader.
    if (iReadPos >= 0 && iReadPos < m_iMemSize && m_pMem[iReadPos] < 0x80) {
        const unsigned b = m_pMem[iReadPos++];
        // A byte below 0x80 is a complete varint. With signBit the low bit is the sign and the
        // rest the magnitude: 0x05 gives -2 and 0x04 gives 2; without it 0x05 gives 5.
        v = signBit ? ((b & 1) ? -static_cast<Int64>(b >> 1) : static_cast<Int64>(b >> 1))
                    : static_cast<Int64>(b);
        return true;
    }
    // r is the byte count consumed; zero or negative means a failed decode, and the position is
    // left unmoved.
    int r = PBBase::pbc_decode_int64(*m_pBinBuf, iReadPos, v, signBit);
    if (r <= 0) {
        v = 0;
        return false;
    }
    iReadPos += r;
    return true;
}

bool BinByteBufReader::readByteSlow(byte& v) {
    v = 0;
    trace("byte");
    IF_NOT(GetDataLeft() > 0) return false;
    return readRaw(&v, 1);
}

bool BinByteBufReader::ReadSByte(sbyte& v) {
    v = 0;
    trace("sbyte");
    IF_NOT(GetDataLeft() > 0) return false;
    return readRaw(&v, 1);
}


bool BinByteBufReader::readInt16Slow(Int16& v, bool signBit) {
    v = 0;
    trace("int16");
    if (GetDataLeft() <= 0) return false;  // quiet: the decoder reports it
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 2)) return false;
        return true;
    }
    Int64 w = 0;
    IF_NOT(readVarint(w, signBit)) return false;
    // In PBC mode the varint is cut to its low 16 bits: 70000 becomes 4464, and 4294967295 (what
    // WriteInt16 sends for -1 without the sign option) becomes -1 again.
    v = static_cast<Int16>(static_cast<uint16_t>(w));
    return true;
}

bool BinByteBufReader::readUInt16Slow(UInt16& v) {
    v = 0;
    trace("uint16");
    IF_NOT(GetDataLeft() > 0) return false;
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 2)) return false;
        return true;
    }
    Int64 w = 0;
    IF_NOT(readVarint(w, false)) return false;
    v = static_cast<UInt16>(w);
    return true;
}

bool BinByteBufReader::readInt32Slow(Int32& v, bool signBit) {
    v = 0;
    trace("int32");
    IF_NOT(GetDataLeft() > 0) return false;
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 4)) return false;
        return true;
    }
    Int64 w = 0;
    IF_NOT(readVarint(w, signBit)) return false;
    // Likewise only the low 32 bits are kept; in raw mode 4 bytes are needed, so with 3 left the
    // GetDataLeft check passes and readRaw fails.
    v = static_cast<Int32>(static_cast<uint32_t>(w));
    return true;
}

bool BinByteBufReader::readUInt32Slow(UInt32& v) {
    v = 0;
    trace("uint32");
    IF_NOT(GetDataLeft() > 0) return false;
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 4)) return false;
        return true;
    }
    Int64 w = 0;
    IF_NOT(readVarint(w, false)) return false;
    v = static_cast<UInt32>(w);
    return true;
}

bool BinByteBufReader::readInt64Slow(Int64& v, bool signBit) {
    v = 0;
    trace("int64");
    if (GetDataLeft() <= 0) return false;  // quiet
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 8)) return false;
        return true;
    }
    IF_NOT(readVarint(v, signBit)) return false;
    return true;
}

bool BinByteBufReader::readUInt64Slow(UInt64& v) {
    v = 0;
    trace("uint64");
    if (GetDataLeft() <= 0) return false;  // quiet
    if (!m_bPBC) {
        IF_NOT(readRaw(&v, 8)) return false;
        return true;
    }
    Int64 w = 0;
    IF_NOT(readVarint(w, false)) return false;
    v = static_cast<UInt64>(w);
    return true;
}

bool BinByteBufReader::nonpbc_ReadFloat(float& v) {
    v = 0;
    IF_NOT(readRaw(&v, 4)) return false;
    return true;
}

bool BinByteBufReader::readFloatSlow(float& v) {
    v = 0;
    trace("float");
    IF_NOT(m_pBinBuf) return false;
    // Decoded by pbc_decode_float whatever m_bPBC is, unlike ReadFloatAsInt and ReadCoord, which
    // read 4 raw bytes outside PBC mode.
    int r = PBBase::pbc_decode_float(*m_pBinBuf, iReadPos, v);
    if (r <= 0) {
        v = 0;
        return false;
    }
    iReadPos += r;
    if (m_bEnableTraceBin) printf(" value %f", static_cast<double>(v));
    return true;
}

bool BinByteBufReader::ReadFloatAsInt(float& v, int rate) {
    v = 0;
    if (!m_bPBC) return nonpbc_ReadFloat(v);
    Int64 w = 0;
    IF_NOT(rate > 0 && readVarint(w, false)) return false;
    // The unsigned varint is divided by rate: 105 with rate 100 gives 1.05, undoing the writer's
    // scaling. A non-positive rate fails before anything is read.
    v = static_cast<float>(static_cast<UInt32>(w)) / static_cast<float>(rate);
    return true;
}

bool BinByteBufReader::ReadFloat1000(float& v) {
    return ReadFloatAsInt(v, 1000);
}
bool BinByteBufReader::ReadFloat100(float& v) {
    return ReadFloatAsInt(v, 100);
}
bool BinByteBufReader::ReadFloat10(float& v) {
    return ReadFloatAsInt(v, 10);
}

bool BinByteBufReader::ReadCoord(float& v) {
    v = 0;
    trace("coord");
    if (!m_bPBC) return nonpbc_ReadFloat(v);
    IF_NOT(m_pBinBuf) return false;
    int r = PBBase::pbc_decode_coord(*m_pBinBuf, iReadPos, v);
    if (r <= 0) {
        v = 0;
        return false;
    }
    iReadPos += r;
    return true;
}

bool BinByteBufReader::ReadPath(float& v, Int32 index) {
    v = 0;
    trace("path");
    if (!m_bPBC) return nonpbc_ReadFloat(v);
    IF_NOT(m_pBinBuf) return false;
    // iLastX and iLastY go to the decoder with each element; Init does not reset them, so a reader
    // rebound to another buffer keeps whatever values they hold.
    int r = PBBase::pbc_decode_path(*m_pBinBuf, iReadPos, index, v, iLastX, iLastY);
    if (r <= 0) {
        v = 0;
        return false;
    }
    iReadPos += r;
    return true;
}

bool BinByteBufReader::readStringSlow(const char*& text, int& len) {
    text = "";
    len = 0;
    trace("string");
    IF_NOT(m_pBinBuf) return false;
    // On failure text is set back to an empty literal and len to 0 rather than left at what the
    // decoder produced.
    int r = PBBase::pbc_decode_string(*m_pBinBuf, iReadPos, text, len);
    if (r <= 0) {
        text = "";
        len = 0;
        return false;
    }
    iReadPos += r;
    return true;
}

bool BinByteBufReader::readUShortSlow(unsigned short& v) {
    v = 0;
    Int32 left = GetDataLeft();
    if (left <= 0) return false;  // quiet: the caller reports a missing length
    // A single remaining byte is a truncated value and fails; the two bytes are read raw even in
    // PBC mode.
    IF_NOT(left >= 2) return false;
    return readRaw(&v, 2);
}
