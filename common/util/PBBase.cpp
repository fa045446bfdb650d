// Value encodings of the compact wire mode; byte forms in util/PBBase.h.
#include "util/PBBase.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/LogService.h"

namespace PBBase {

namespace detail {

// Writes the varint of v at pos, growing buf to exactly pos + its size when needed.
int put_varint(CBinBuf& buf, int pos, uint64_t v) {
    int n = varint_size(v);
    unsigned char* base = buf.GetBinBuffer();
    // The buffer is grown only when the varint would run past its current size. Otherwise bytes
    // are stored in place.
    if (!base || pos < 0 || static_cast<int64_t>(pos) + n > buf.GetBufSize()) {
        IF_NOT(pos >= 0 && buf.AcquireBufForWrite(static_cast<unsigned>(pos), static_cast<unsigned>(n))) {
            return PBERR_ACQ_BUF_FOR_WRITE;
        }
        base = buf.GetBinBuffer();
    }
    // The last byte goes first through SetByte, which refuses a buffer that may not be written; nothing is
    // stored before that check, and the room for the other bytes is known.
    IF_NOT(buf.SetByte(pos + n - 1, static_cast<unsigned char>(v >> (7 * (n - 1))))) return PBERR_WRITE_BYTE;
    unsigned char* p = base + pos;
    // Each byte except the last carries seven bits with the continuation bit set. For example, 300
    // gives n = 2: SetByte stores 300 >> 7 = 2 at pos + 1, and the loop stores 0xAC at pos.
    while (v >= 0x80) {
        *p++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    return n;
}

int pbc_encode_i64_with_sign_bit(int64_t number, bool negative, CBinBuf& buf, int pos) {
    // The magnitude must not be negative, because the sign travels only in the negative flag.
    IF_NOT(number>=0) return PBERR_POSITIVE_NEEDED;
    // Computed unsigned: every non-negative magnitude fits in 63 bits, so the shift loses nothing.
    uint64_t raw = (static_cast<uint64_t>(number) << 1) | (negative ? 1u : 0u);
    return pbc_encode64(raw, buf, pos);
}

int pbc_decode_int64(CBinBuf& buf, int pos, int64_t& out, bool signBitNeeded) {
    out = 0;
    const unsigned char* p = buf.GetBinBuffer();
    int size = buf.GetBufSize();
    // A negative pos, a missing buffer or a pos at or past the end all report that no data is
    // left.
    if (pos < 0 || !p || pos >= size) return PBERR_NO_MORE_DATA;
    p += pos;
    int avail = size - pos;
    // A byte below 0x80 is a whole one-byte varint, so the general reader is skipped.
    if (p[0] < 0x80) {
        out = signBitNeeded ? sign_and_magnitude(p[0]) : p[0];
        return 1;
    }
    uint64_t raw = 0;
    int n = 0;
    switch (get_varint(p, avail, raw, n)) {
        case VARINT_OK:
            break;
        case VARINT_SHORT:
            if (signBitNeeded) return PBERR_NO_MORE_DATA;
            // Without the sign form, a truncated varint reports -2 when at most four bytes were
            // seen and -3 beyond that.
            return n <= 4 ? -2 : -3;
        case VARINT_MALFORMED:
            ReportIfNot("varint of at most 10 bytes and 64 bits", __FILE__, __LINE__, __FUNCTION__);
            return PBERR_NO_MORE_DATA;
    }
    if (!signBitNeeded) {
        out = static_cast<int64_t>(raw);
    } else {
        out = sign_and_magnitude(raw);
    }
    return n;
}

}  // namespace detail

int pbc_encode_string(CBinBuf& buf, int pos, const unsigned char* bytes, int len) {
    // The length is checked before anything is written, so a refused string leaves buf untouched.
    if (len < 0 || len > PB_MAX_STRING_LEN) return PBERR_STRING_TOO_LONG;
    int head = pbc_encode32(static_cast<uint32_t>(len), buf, pos);
    if (head < 0) return head;
    // An empty string is only its zero header and needs no byte pointer.
    if (len == 0) return head;
    IF_NOT(bytes && buf.AcquireBufForWrite(static_cast<unsigned>(pos + head), static_cast<unsigned>(len)) &&
           buf.SetBytes(pos + head, bytes, len)) {
        return PBERR_ACQ_BUF_FOR_WRITE;
    }
    // The bytes follow the header directly. For example, 3 bytes after a one-byte header return 4.
    return head + len;
}

int pbc_encode_float(float value, CBinBuf& buf, int pos) {
    unsigned char tmp[sizeof(float)];
    std::memcpy(tmp, &value, sizeof(float));  // hosts are little-endian, the wire form too
    IF_NOT(pos >= 0 && buf.AcquireBufForWrite(static_cast<unsigned>(pos), sizeof(float)) &&
           buf.SetBytes(pos, tmp, sizeof(float))) {
        return -1;
    }
    return sizeof(float);
}

int pbc_encode_coord(float value, CBinBuf& buf, int pos) {
    float fCoord = value;
    // Written as !(x<0), this test lets NaN through; the range check below then refuses it, since
    // NaN fails scaled>=0.
    IF_NOT(!(fCoord<0)) return PBERR_POSITIVE_NEEDED;
    float scaled = fCoord * static_cast<float>(PB_COORD_RATE);
    // Checked before converting: NaN and anything past 32 bits have no integer form on the wire.
    IF_NOT(scaled>=0 && scaled<4294967296.0f) return -1;
    // The scaled value is truncated toward zero before encoding.
    return pbc_encode32(static_cast<uint32_t>(scaled), buf, pos);
}

int pbc_encode_path(float value, int index, CBinBuf& buf, int pos, int& lastX, int& lastY) {
    int iArrayIdx = index;
    float fCoord = value;
    // Indexes 1 and 2 carry the absolute x and y. From 3 on, odd indexes carry x deltas against
    // lastX and even ones carry y deltas against lastY.
    IF_NOT(iArrayIdx>=1) return -1;
    IF_NOT(fCoord>=0) return -1;
    float scaled = fCoord * static_cast<float>(PB_COORD_RATE);
    // Below 2^31 the value fits in int32, which the delta base needs.
    IF_NOT(scaled<2147483648.0f) return -1;
    int32_t v = static_cast<int32_t>(scaled);
    if (index <= 2) {
        int r = pbc_encode64(static_cast<uint64_t>(v), buf, pos);
        // lastX and lastY move only after a successful write, so a failed write leaves the delta
        // base unchanged.
        if (r > 0) (index == 1 ? lastX : lastY) = v;
        return r;
    }
    int& last = (index & 1) ? lastX : lastY;
    // The delta is taken in 64 bits. For example, v = 100 with last = 250 gives d = -150, written
    // as magnitude 150 with the sign bit set.
    int64_t d = static_cast<int64_t>(v) - last;
    int r = pbc_encode_i64_with_sign_bit(d < 0 ? -d : d, d < 0, buf, pos);
    if (r > 0) last = v;
    return r;
}

int pbc_decode_string(CBinBuf& buf, int pos, const char*& text, int& len) {
    text = "";
    len = 0;
    int64_t declared = 0;
    int head = pbc_decode_int64(buf, pos, declared, false);
    if (head < 0) return head;
    // A declared length of 2^63 or more reads negative, becomes a huge count here, and is refused
    // below as too long.
    uint64_t count = static_cast<uint64_t>(declared);
    if (count == 0) return head;
    if (count > static_cast<uint64_t>(PB_MAX_STRING_LEN)) return PBERR_STRING_TOO_LONG;
    // The room is computed in 64 bits, so pos + head cannot overflow.
    int64_t left = static_cast<int64_t>(buf.GetBufSize()) - pos - head;
    if (left < static_cast<int64_t>(count)) return PBERR_BUF_NOT_ENOUGH;
    // text points into buf itself: it is valid only while buf keeps this storage, and it need not
    // be followed by a NUL.
    text = reinterpret_cast<const char*>(buf.GetBinBuffer() + pos + head);
    len = static_cast<int>(count);
    return head + len;
}

int pbc_decode_float(CBinBuf& buf, int pos, float& out) {
    out = 0;
    const unsigned char* p = buf.GetBinBuffer();
    int64_t size = buf.GetBufSize();
    // All four bytes must lie inside the buffer before the copy.
    IF_NOT(p && pos >= 0 && pos + static_cast<int64_t>(sizeof(float)) <= size) return -1;
    std::memcpy(&out, p + pos, sizeof(float));
    return sizeof(float);
}

int pbc_decode_coord(CBinBuf& buf, int pos, float& out) {
    out = 0;
    int64_t v = 0;
    int r = pbc_decode_int64(buf, pos, v, false);
    if (r < 0) return r;
    // The cast goes through uint64_t, so a varint above 2^63 stays a large positive value before
    // scaling.
    out = static_cast<float>(static_cast<uint64_t>(v)) / static_cast<float>(PB_COORD_RATE);
    return r;
}

int pbc_decode_path(CBinBuf& buf, int pos, int index, float& out, int& lastX, int& lastY) {
    out = 0;
    int iArrayIdx = index;
    IF_NOT(iArrayIdx>=1) return -1;
    int64_t read = 0;
    // Only delta entries, index 3 on, carry the sign form.
    int r = pbc_decode_int64(buf, pos, read, index > 2);
    if (r < 0) return r;
    int& last = (index & 1) ? lastX : lastY;
    int64_t val = 0;
    if (index <= 2) {
        // An unsigned varint at or above 2^63 reads negative here and is refused below.
        val = read;
    } else {
        // |delta| beyond 2^32 cannot land in 0..2^31-1 from an int32 start; refusing it first keeps the sum exact.
        const int64_t kMaxDelta = int64_t(1) << 32;
        val = (read > kMaxDelta || read < -kMaxDelta) ? -1 : static_cast<int64_t>(last) + read;
    }
    // A decoded coordinate must lie in 0..INT32_MAX. A refused one leaves last and out at their
    // earlier values.
    IF_NOT(val>=0 && val<=INT32_MAX) return -1;
    last = static_cast<int>(val);
    out = static_cast<float>(val) / static_cast<float>(PB_COORD_RATE);
    return r;
}

void StringAppend(std::string& target, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf gets 1022 bytes, so at most 1021 characters are appended and longer results are
    // cut. A result of 0 or an error appends nothing.
    int n = vsnprintf(text, 1022, fmt, ap);
    va_end(ap);
    if (n > 0) target.append(text, n < 1021 ? n : 1021);
}

void PBC_SET_ERR(std::string* target, const char* fmt, ...) {
    if (!target) return;
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    // This follows the same scheme as StringAppend with a 2048-byte buffer, and a null target is
    // ignored.
    int n = vsnprintf(text, 2046, fmt, ap);
    va_end(ap);
    if (n > 0) target->append(text, n < 2045 ? n : 2045);
}

int ByteArrayToTxt(int type, const char* bytes, int len, std::string& out, int lineLen) {
    out.clear();
    // Each byte is printed left-aligned in three columns: decimal by default, hex for BT_HEX, and
    // prefixed by (byte) for BT_BYTE.
    const char* fmt = type == BT_BYTE ? "(byte)%-3u" : (type == BT_HEX ? "%-3x" : "%-3u");
    char one[32];
    for (int i = 0; i < len; ++i) {
        if (i > 0) {
            // The newline goes before the comma that begins a new line. With lineLen 2, bytes
            // 1,2,3 give "1  ,2  \n,3  ".
            if (lineLen > 0 && i % lineLen == 0) out += '\n';
            out += ',';
        }
        int n = snprintf(one, sizeof(one), fmt, static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        out.append(one, n);
    }
    // The result is 1 on every input, including len 0, which leaves out empty.
    return 1;
}

}  // namespace PBBase
