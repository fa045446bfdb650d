#include "PB_Lua/ByteBufferWriter.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "PB_Lua/PBBase.h"
#include "util/BinBufFixed.h"
#include "util/LogService.h"

namespace {

int varint_len(uint64_t v) {
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Bytes of the sign-and-magnitude form of v, or of its unsigned form when signBit is off.
int varint_len_ex(int64_t v, bool signBit) {
    if (!signBit) return varint_len(static_cast<uint64_t>(v));
    uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return varint_len((mag << 1) | 1);
}

}  // namespace

BinByteBufWriter::BinByteBufWriter()
    : m_bEnableTraceBin(false),
      iLastX(0),
      iLastY(0),
      m_pBinBuf(nullptr),
      iWritePos(0),
      iWritePosFrom(0),
      m_bPBC(false),
      m_iMaxSize(0) {}

void BinByteBufWriter::Init(CBinBuf* buf, Int32 start) {
    m_pBinBuf = buf;
    iWritePos = start;
    iWritePosFrom = start;
}

void BinByteBufWriter::trace(const char* what) {
    if (m_bEnableTraceBin) printf("\n write %s at %d", what, iWritePos - iWritePosFrom);
}

bool BinByteBufWriter::fits(int64_t n) const {
    if (m_iMaxSize <= 0) return static_cast<int64_t>(iWritePos) + n <= INT_MAX;
    return static_cast<int64_t>(iWritePos) + n <= m_iMaxSize;
}

bool BinByteBufWriter::ReAllocBuf(Int32 newSize) {
    IF_NOT(m_pBinBuf) return false;
    if (m_iMaxSize > 0 && newSize > m_iMaxSize) return false;
    if (newSize <= m_pBinBuf->GetBufSize()) return true;
    return m_pBinBuf->ReSize(newSize);
}

bool BinByteBufWriter::writeRaw(const void* bytes, int n) {
    if (!fits(n)) return false;
    IF_NOT(ReAllocBuf(iWritePos + n)) return false;
    IF_NOT(m_pBinBuf->SetBytes(iWritePos, static_cast<const unsigned char*>(bytes), n)) return false;
    iWritePos += n;
    return true;
}

bool BinByteBufWriter::advance(int r) {
    if (r <= 0) return false;
    iWritePos += r;
    return true;
}

byte BinByteBufWriter::GetByte(Int32 pos) {
    if (!m_pBinBuf) return 0;
    return m_pBinBuf->GetByte(pos);
}

bool BinByteBufWriter::SetByte(Int32 pos, byte b) {
    IF_NOT(m_pBinBuf && pos>=0 && pos<m_pBinBuf->GetBufSize()) return false;
    return m_pBinBuf->SetByte(pos, b);
}

bool BinByteBufWriter::WriteBytes(byte* bytes, Int32 len) {
    IF_NOT(len>=0) return false;
    if (len == 0) return true;
    return writeRaw(bytes, len);
}

bool BinByteBufWriter::WriteByte(byte v) {
    trace("byte");
    return writeRaw(&v, 1);
}

bool BinByteBufWriter::WriteSByte(sbyte v) {
    trace("sbyte");
    return writeRaw(&v, 1);
}

bool BinByteBufWriter::WriteBool(bool v) { return WriteByte(v ? 1 : 0); }

bool BinByteBufWriter::WriteInt16(Int16 v, bool signBit) {
    trace("int16");
    if (!m_bPBC) return writeRaw(&v, 2);
    int n = signBit ? varint_len_ex(v, true) : varint_len(static_cast<uint32_t>(static_cast<Int32>(v)));
    if (!fits(n)) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode32_ex(v, *m_pBinBuf, iWritePos, signBit));
}

bool BinByteBufWriter::WriteUInt16(UInt16 v) {
    trace("uint16");
    if (!m_bPBC) return writeRaw(&v, 2);
    if (!fits(varint_len(v))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode32_ex(v, *m_pBinBuf, iWritePos, false));
}

bool BinByteBufWriter::WriteInt32(Int32 v, bool signBit) {
    trace("int32");
    if (!m_bPBC) return writeRaw(&v, 4);
    // Without the sign option the 32-bit pattern goes out unsigned (a negative value takes 5 bytes).
    int n = signBit ? varint_len_ex(v, true) : varint_len(static_cast<uint32_t>(v));
    if (!fits(n)) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode32_ex(v, *m_pBinBuf, iWritePos, signBit));
}

bool BinByteBufWriter::WriteUInt32(UInt32 v) {
    trace("uint32");
    if (!m_bPBC) return writeRaw(&v, 4);
    if (!fits(varint_len(v))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode32(v, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::WriteInt64(Int64 v, bool signBit) {
    trace("int64");
    if (!m_bPBC) return writeRaw(&v, 8);
    if (!fits(varint_len_ex(v, signBit))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode64_ex(*m_pBinBuf, v, iWritePos, signBit));
}

bool BinByteBufWriter::WriteUInt64(UInt64 v) {
    trace("uint64");
    if (!m_bPBC) return writeRaw(&v, 8);
    if (!fits(varint_len(v))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode64(v, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::nonpbc_WriteFloat(float v) { return writeRaw(&v, 4); }

bool BinByteBufWriter::WriteFloat(float v) {
    trace("float");
    if (m_bEnableTraceBin) printf(" value %f", static_cast<double>(v));
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    if (!fits(4)) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode_float(v, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::WriteFloatAsInt(float v, int rate) {
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    float scaled = v * static_cast<float>(rate);
    // Rounded to nearest: truncating would turn 1.06 (1.05999994f, x100 = 105.99999) into 105, and every further
    // decode and encode of the value would lose another step.
    double rounded = std::floor(static_cast<double>(scaled) + 0.5);
    // Checked before converting: NaN and values past 32 bits have no defined integer form.
    if (!(rounded >= 0 && rounded < 4294967296.0)) return false;
    uint32_t u = static_cast<uint32_t>(rounded);
    if (!fits(varint_len(u))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode32(u, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::WriteFloat1000(float v) { return WriteFloatAsInt(v, 1000); }
bool BinByteBufWriter::WriteFloat100(float v) { return WriteFloatAsInt(v, 100); }
bool BinByteBufWriter::WriteFloat10(float v) { return WriteFloatAsInt(v, 10); }

bool BinByteBufWriter::WriteCoord(float v) {
    trace("coord");
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    float scaled = v * static_cast<float>(PBBase::PB_COORD_RATE);
    // Values without a wire form are left to pbc_encode_coord, which refuses them without writing.
    if (scaled >= 0 && scaled < 4294967296.0f && !fits(varint_len(static_cast<uint32_t>(scaled)))) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode_coord(v, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::WritePath(float v, Int32 index) {
    trace("path");
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    IF_NOT(m_pBinBuf) return false;
    // An element takes at most 10 bytes; near the size limit it is encoded into a scratch buffer first (with
    // copies of the path state) to learn its exact size.
    if (!fits(PBBase::PB_MAX_VARINT_BYTES)) {
        unsigned char scratch[PBBase::PB_MAX_VARINT_BYTES];
        CBinBufFixed tmp;
        tmp.InitFixBuf(scratch, sizeof(scratch), false);
        tmp.SetWritable(true);
        int lastX = iLastX, lastY = iLastY;
        int n = PBBase::pbc_encode_path(v, index, tmp, 0, lastX, lastY);
        if (n <= 0 || !fits(n)) return false;
    }
    return advance(PBBase::pbc_encode_path(v, index, *m_pBinBuf, iWritePos, iLastX, iLastY));
}

bool BinByteBufWriter::WriteString(const char* text, int len) {
    trace("string");
    IF_NOT(len>=0 && (text || len==0)) return false;
    if (len > PBBase::PB_MAX_STRING_LEN) return false;
    if (!fits(static_cast<int64_t>(varint_len(static_cast<uint32_t>(len))) + len)) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode_string(*m_pBinBuf, iWritePos, reinterpret_cast<const unsigned char*>(text), len));
}

bool BinByteBufWriter::WriteBlob(unsigned char* bytes, int len) {
    return WriteString(reinterpret_cast<const char*>(bytes), len);
}

bool BinByteBufWriter::nonPBCWriteUShort(unsigned short v) { return writeRaw(&v, 2); }

bool BinByteBufWriter::nonPBCSetShort(int pos, short v) {
    IF_NOT(m_pBinBuf && pos>=0 && static_cast<int64_t>(pos)+2<=iWritePos) return false;
    return m_pBinBuf->SetBytes(pos, reinterpret_cast<const unsigned char*>(&v), 2);
}

Int32 BinByteBufWriter::GetBufLeft() {
    if (!m_pBinBuf) return INT_MAX;
    Int32 end = m_pBinBuf->GetBufSize();
    if (m_iMaxSize > 0 && m_iMaxSize < end) end = m_iMaxSize;
    return end - iWritePos;
}
