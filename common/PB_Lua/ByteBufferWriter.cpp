/*
 * Writes values in order into a CBinBuf at a write position that each successful write advances.
 * When the buffer exposes its memory (at Init, or after refresh), small writes go straight into it
 * once the fits and room checks pass; otherwise the PBBase encoders or CBinBuf calls write,
 * possibly growing the buffer, after which refresh re-reads the memory pointer and size. m_bPBC
 * selects fixed-width raw values in machine byte order or varint and scaled encodings. m_iMaxSize,
 * when positive, caps the size that growth may reach.
 */
#include "PB_Lua/ByteBufferWriter.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/BinBufFixed.h"
#include "util/LogService.h"
#include "util/PBBase.h"

namespace {

// Counts 7-bit groups: 0 and 127 take 1 byte, 300 takes 2, and UINT64_MAX takes 10.
int varint_len(uint64_t v) {
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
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
      m_iMaxSize(0),
      m_bDirect(false),
      m_pMem(nullptr),
      m_iMemSize(0) {}

// Rebinding resets both positions and drops any earlier memory view; iLastX and iLastY are kept.
void BinByteBufWriter::Init(CBinBuf* buf, Int32 start) {
    m_pBinBuf = buf;
    iWritePos = start;
    iWritePosFrom = start;
    m_bDirect = false;
    m_pMem = nullptr;
    m_iMemSize = 0;
    // A writable buffer that publishes its store is written directly from the first value on.
    unsigned char* mem = nullptr;
    int size = 0;
    // Without a published store m_bDirect stays false, so the first encoder write goes through
    // advance, which calls refresh.
    if (buf && buf->IsWritable() && buf->PeekStore(mem, size) && mem) {
        m_pMem = mem;
        m_iMemSize = size;
        m_bDirect = true;
    }
}

// m_pBinBuf must be non-null; callers reach this only after a write through it succeeded. A resize
// may move the store, so the pointer is re-read rather than kept.
void BinByteBufWriter::refresh() {
    m_pMem = m_pBinBuf->GetBinBuffer();
    m_iMemSize = m_pBinBuf->GetBufSize();
    m_bDirect = m_pMem != nullptr;
}

void BinByteBufWriter::traceOut(const char* what) {
    printf("\n write %s at %d", what, iWritePos - iWritePosFrom);
}

bool BinByteBufWriter::ReAllocBuf(Int32 newSize) {
    IF_NOT(m_pBinBuf) return false;
    // An m_iMaxSize of 0 means no cap; a size already covered succeeds without resizing, so the
    // buffer is never shrunk here.
    if (m_iMaxSize > 0 && newSize > m_iMaxSize) return false;
    if (newSize <= m_pBinBuf->GetBufSize()) return true;
    return m_pBinBuf->ReSize(newSize);
}

bool BinByteBufWriter::writeRawSlow(const void* bytes, int n) {
    if (!fits(n)) return false;
    if (room(n)) {
        std::memcpy(m_pMem + iWritePos, bytes, static_cast<size_t>(n));
        iWritePos += n;
        return true;
    }
    // Grows to exactly the end of this write, sets the bytes through the buffer, then re-reads its
    // memory, which the resize may have moved.
    IF_NOT(ReAllocBuf(iWritePos + n)) return false;
    IF_NOT(m_pBinBuf->SetBytes(iWritePos, static_cast<const unsigned char*>(bytes), n)) return false;
    iWritePos += n;
    refresh();
    return true;
}

bool BinByteBufWriter::advance(int r) {
    // r is the encoder's byte count; zero or negative leaves the position where it was.
    if (r <= 0) return false;
    iWritePos += r;
    // Stores within the known memory leave it where it was; only a growth (or the first store) moves it.
    if (!m_bDirect || iWritePos > m_iMemSize) refresh();
    return true;
}

bool BinByteBufWriter::writeVarintSlow(uint64_t raw) {
    const int n = varint_len(raw);
    if (!fits(n)) return false;
    if (room(n)) {
        unsigned char* p = m_pMem + iWritePos;
        // The low 7-bit groups come first, each but the last with 0x80 set: 300 is written as 0xAC
        // 0x02.
        while (raw >= 0x80) {
            *p++ = static_cast<unsigned char>(raw | 0x80);
            raw >>= 7;
        }
        *p = static_cast<unsigned char>(raw);
        iWritePos += n;
        return true;
    }
    IF_NOT(m_pBinBuf) return false;
    // The 64-bit form writes values below 2^32 exactly as the 32-bit one.
    return advance(PBBase::pbc_encode64(raw, *m_pBinBuf, iWritePos));
}

byte BinByteBufWriter::GetByte(Int32 pos) {
    // Cached memory is read only inside its known size; other positions are asked of the buffer,
    // and with no buffer the result is 0.
    if (m_bDirect && pos >= 0 && pos < m_iMemSize) return m_pMem[pos];
    if (!m_pBinBuf) return 0;
    return m_pBinBuf->GetByte(pos);
}

bool BinByteBufWriter::setByteSlow(Int32 pos, byte b) {
    // Only bytes inside the buffer's current size can be changed; this never extends it.
    IF_NOT(m_pBinBuf && pos >= 0 && pos < m_pBinBuf->GetBufSize()) return false;
    return m_pBinBuf->SetByte(pos, b);
}

bool BinByteBufWriter::WriteBytes(byte* bytes, Int32 len) {
    IF_NOT(len >= 0) return false;
    // A zero length succeeds without touching bytes, so a null pointer is accepted then.
    if (len == 0) return true;
    return writeRaw(bytes, len);
}

bool BinByteBufWriter::WriteInt16(Int16 v, bool signBit) {
    trace("int16");
    // In raw mode the 2 bytes go out in machine order. In PBC mode -1 without the sign option
    // becomes 4294967295, a 5-byte varint that the reader's 16-bit cut turns back into -1.
    if (!m_bPBC) return writeRaw(&v, 2);
    // Widened to 32 bits: without the sign option a negative value goes out as its 32-bit pattern.
    return writeVarint(signBit ? SignMagnitude(v) : static_cast<uint32_t>(static_cast<Int32>(v)));
}

bool BinByteBufWriter::WriteUInt16(UInt16 v) {
    trace("uint16");
    if (!m_bPBC) return writeRaw(&v, 2);
    return writeVarint(v);
}

bool BinByteBufWriter::WriteInt32(Int32 v, bool signBit) {
    trace("int32");
    if (!m_bPBC) return writeRaw(&v, 4);
    // Without the sign option the value's 32-bit pattern is sent, so every negative value takes 5
    // bytes.
    if (!signBit) return writeVarint(static_cast<uint32_t>(v));
    // The magnitude is a 32-bit value: INT32_MIN has none.
    IF_NOT(v != INT32_MIN) return false;
    return writeVarint(SignMagnitude(v));
}

bool BinByteBufWriter::WriteInt64(Int64 v, bool signBit) {
    trace("int64");
    if (!m_bPBC) return writeRaw(&v, 8);
    if (!signBit) return writeVarint(static_cast<uint64_t>(v));
    // As in WriteInt32, the smallest value has no magnitude of the same width and is refused.
    IF_NOT(v != INT64_MIN) return false;
    return writeVarint(SignMagnitude(v));
}

bool BinByteBufWriter::WriteUInt64(UInt64 v) {
    trace("uint64");
    if (!m_bPBC) return writeRaw(&v, 8);
    return writeVarint(v);
}

bool BinByteBufWriter::nonpbc_WriteFloat(float v) {
    return writeRaw(&v, 4);
}

bool BinByteBufWriter::WriteFloat(float v) {
    trace("float");
    if (m_bEnableTraceBin) printf(" value %f", static_cast<double>(v));
    // Only when direct room is short does the encoder run, and only after the size cap allows 4
    // more bytes.
    if (!m_bPBC || room(4)) return nonpbc_WriteFloat(v);  // the same 4 raw bytes
    if (!fits(4)) return false;
    IF_NOT(m_pBinBuf) return false;
    return advance(PBBase::pbc_encode_float(v, *m_pBinBuf, iWritePos));
}

bool BinByteBufWriter::WriteFloatAsInt(float v, int rate) {
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    float scaled = v * static_cast<float>(rate);
    // Rounded to nearest: truncating would turn 1.06 (1.05999994f, x100 = 105.99999) into 105, and every
    // further decode and encode of the value would lose another step.
    double rounded = std::floor(static_cast<double>(scaled) + 0.5);
    // Checked before converting: NaN and values past 32 bits have no defined integer form.
    if (!(rounded >= 0 && rounded < 4294967296.0)) return false;
    // Negative values fail: -0.5 at rate 10 rounds to -5. 0.0049 at rate 1000 scales to 4.9 and is
    // written as 5.
    return writeVarint(static_cast<uint32_t>(rounded));
}

bool BinByteBufWriter::WriteFloat1000(float v) {
    return WriteFloatAsInt(v, 1000);
}
bool BinByteBufWriter::WriteFloat100(float v) {
    return WriteFloatAsInt(v, 100);
}
bool BinByteBufWriter::WriteFloat10(float v) {
    return WriteFloatAsInt(v, 10);
}

bool BinByteBufWriter::WriteCoord(float v) {
    trace("coord");
    if (!m_bPBC) return nonpbc_WriteFloat(v);
    float scaled = v * static_cast<float>(PBBase::PB_COORD_RATE);
    // Values without a wire form are left to pbc_encode_coord, which refuses them without writing.
    if (scaled >= 0 && scaled < 4294967296.0f && !fits(varint_len(static_cast<uint32_t>(scaled))))
        return false;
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
        // Copies of iLastX and iLastY keep the trial encode from changing the real path state;
        // when 10 more bytes fit, the trial is skipped.
        if (n <= 0 || !fits(n)) return false;
    }
    return advance(PBBase::pbc_encode_path(v, index, *m_pBinBuf, iWritePos, iLastX, iLastY));
}

bool BinByteBufWriter::WriteString(const char* text, int len) {
    trace("string");
    IF_NOT(len >= 0 && (text || len == 0)) return false;
    // Lengths above PB_MAX_STRING_LEN are refused before any byte is written.
    if (len > PBBase::PB_MAX_STRING_LEN) return false;
    const int head = varint_len(static_cast<uint32_t>(len));
    // Prefix and body are summed in 64 bits; a 200-byte text needs a 2-byte prefix and 202 bytes
    // in all.
    if (!fits(static_cast<int64_t>(head) + len)) return false;
    if (room(head + len)) {
        // room covers prefix and body, so this varint lands in direct memory and the body is
        // copied right after it.
        writeVarint(static_cast<uint32_t>(len));
        if (len > 0) std::memcpy(m_pMem + iWritePos, text, static_cast<size_t>(len));
        iWritePos += len;
        return true;
    }
    IF_NOT(m_pBinBuf) return false;
    // Otherwise the encoder writes prefix and body and may grow the buffer, which advance then
    // re-reads.
    return advance(
        PBBase::pbc_encode_string(*m_pBinBuf, iWritePos, reinterpret_cast<const unsigned char*>(text), len));
}

bool BinByteBufWriter::WriteBlob(unsigned char* bytes, int len) {
    // Blobs share the string wire form: a varint length followed by the raw bytes.
    return WriteString(reinterpret_cast<const char*>(bytes), len);
}

bool BinByteBufWriter::setShortSlow(int pos, short v) {
    // Only two bytes already written, ending at or before the write position, can be rewritten;
    // they are copied raw in machine order whatever m_bPBC is.
    IF_NOT(m_pBinBuf && pos >= 0 && static_cast<int64_t>(pos) + 2 <= iWritePos) return false;
    if (m_bDirect && pos + 2 <= m_iMemSize) {
        std::memcpy(m_pMem + pos, &v, 2);
        return true;
    }
    return m_pBinBuf->SetBytes(pos, reinterpret_cast<const unsigned char*>(&v), 2);
}

// With no buffer INT_MAX is reported. The end is the smaller of the known size and a positive
// m_iMaxSize: memory 4096, cap 1024 and position 1000 leave 24.
Int32 BinByteBufWriter::GetBufLeft() {
    if (!m_pBinBuf) return INT_MAX;
    Int32 end = m_bDirect ? m_iMemSize : m_pBinBuf->GetBufSize();
    if (m_iMaxSize > 0 && m_iMaxSize < end) end = m_iMaxSize;
    return end - iWritePos;
}
