// Value encodings of the compact (varint) wire mode, shared by ByteBuffer's PBC mode and the message codec.
// Stateless functions over a CBinBuf at an explicit position; no cursor is kept (path state belongs to the caller).
// Encoders grow the buffer to exactly pos + bytes written and answer the bytes written; decoders answer the bytes
// consumed; both answer a negative code on failure (PB_ERRCODE, or -1/-2/-3 where noted) and clear their outputs
// first. Any thread may call them on a buffer it owns. Decoded strings point into the buffer, valid until it grows.
//
// Byte forms (multi-byte fixed forms little-endian; varint = base 128, low group first, bit 7 on all but the last):
//
//   form                 bytes     content
//   -------------------  --------  ---------------------------------------------------------------------------
//   unsigned varint 32   1-5       value; 1 byte < 2^7, 2 < 2^14, 3 < 2^21, 4 < 2^28, else 5
//   unsigned varint 64   1-10      values below 2^32 exactly as the 32-bit form; at most 10 bytes, the 10th
//                                  byte holds bit 63 only (0 or 1)
//   sign-and-magnitude   1-10      unsigned varint of magnitude*2 + sign (sign 1 = negative): +1 02, -1 03, 0 00
//   float                4         IEEE-754 single precision, raw
//   coordinate           1-5       unsigned varint 32 of value*10 (single precision, truncated toward zero)
//   path point k         1-10      k = 1, 2: unsigned varint of value*10; k >= 3: sign-and-magnitude of the
//                                  difference to element k-2 (odd k are x, even k are y), all in units of 0.1
//   string, blob         n+1..n+5  unsigned varint 32 of the byte count n, then the n bytes (no terminator)
//
// Example path 12.5, 45.5, 13.0, 45.0 -> 7D | C7 03 | 0A | 0B.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "util/pb_errcode.h"
#include "util/BinBuf.h"

namespace PBBase {

const int PB_COORD_RATE = 10;
const int PB_MAX_STRING_LEN = 1024 * 1024 * 64;
const bool PB_ENABLE_COORD_PATH_TRANSFER_OPT = true;
enum ePB_SIGN_BIT_TRANSFER_METHOD {
    PB_NEGATIVE_BIT_TRANSFER_FIRST_BYTE = 0,
    PB_NEGATIVE_BIT_TRANSFER_0_BIT = 1,
};
const ePB_SIGN_BIT_TRANSFER_METHOD PB_SIGN_BIT_TRANSFER_METHOD = PB_NEGATIVE_BIT_TRANSFER_0_BIT;
const bool PB_FLOAT_TRANS_AS_INT = false;

// Longest varint this codec writes or accepts.
const int PB_MAX_VARINT_BYTES = 10;

// ---- encoders --------------------------------------------------------------------------------------------
// The varint encoders and the varint reader run once per field; they are inline (end of this header).
// 1-5 bytes; -100 when the buffer cannot grow, -101 when a byte cannot be stored.
inline int pbc_encode32(uint32_t value, CBinBuf& buf, int pos);
// 1-10 bytes; -100 / -101 as above.
inline int pbc_encode64(uint64_t value, CBinBuf& buf, int pos);
// Varint of number*2 + negative. A negative number answers -102 (logged). Every magnitude up to 2^63-1 is
// encoded exactly (at most 10 bytes) and decodes back unchanged.
inline int pbc_encode_i64_with_sign_bit(int64_t number, bool negative, CBinBuf& buf, int pos);
// With the flag: sign-and-magnitude of (|value|, value < 0), INT32_MIN answering -102. Without: the 32 bits as
// an unsigned varint (a negative value takes 5 bytes).
inline int pbc_encode32_ex(int32_t value, CBinBuf& buf, int pos, bool signBitNeeded);
// With the flag: sign-and-magnitude of (|value|, value < 0), INT64_MIN answering -102. Without: the 64-bit
// pattern as an unsigned varint (a negative value takes 10 bytes).
inline int pbc_encode64_ex(CBinBuf& buf, int64_t value, int pos, bool signBitNeeded);
// Length varint then the bytes. len above PB_MAX_STRING_LEN (or negative) answers -103 before anything is
// written; -100 when the buffer cannot grow or take the bytes.
int pbc_encode_string(CBinBuf& buf, int pos, const unsigned char* bytes, int len);
// 4 raw bytes; -1 (logged) when they cannot be stored.
int pbc_encode_float(float value, CBinBuf& buf, int pos);
// value*10 as an unsigned varint 32. A negative value answers -102, NaN or value*10 >= 2^32 answers -1
// (both logged); nothing is written then.
int pbc_encode_coord(float value, CBinBuf& buf, int pos);
// Path element number index (from 1). index < 1, a negative or NaN value, or value*10 >= 2^31 answers -1
// (logged). lastX/lastY change only when the element was written.
int pbc_encode_path(float value, int index, CBinBuf& buf, int pos, int& lastX, int& lastY);

// ---- decoders --------------------------------------------------------------------------------------------
// The one varint reader; out is 0 unless it succeeds. pos < 0 or no byte at pos: -106.
// Unsigned: running out while bytes 2-4 are needed: -2; bytes 5-10: -3.
// Signed (sign-and-magnitude): out = raw >> 1, negated when bit 0 is set; running out: -106.
// Both: a varint longer than 10 bytes, or a 10th byte above 1 (more than 64 bits), answers -106 (logged).
inline int pbc_decode_int64(CBinBuf& buf, int pos, int64_t& out, bool signBitNeeded);
inline int pbc_decode_i64_with_sign_bit(CBinBuf& buf, int pos, int64_t& out);
inline int pbc_decode_i64_no_sign_bit(CBinBuf& buf, int pos, int64_t& out);
// text/len are "" / 0 unless a non-empty string is read; text then points into the buffer (no terminator).
// Varint failures pass through; length above PB_MAX_STRING_LEN: -103; fewer bytes left than the length: -105.
int pbc_decode_string(CBinBuf& buf, int pos, const char*& text, int& len);
// 4 raw bytes; -1 (logged) when fewer remain.
int pbc_decode_float(CBinBuf& buf, int pos, float& out);
// Unsigned varint / 10.
int pbc_decode_coord(CBinBuf& buf, int pos, float& out);
// Inverse of pbc_encode_path with the reader's own lastX/lastY. index < 1: -1 (logged). A value outside
// 0..2^31-1 (in units of 0.1; sums computed in 64 bits) answers -1 (logged) and leaves lastX/lastY unchanged.
int pbc_decode_path(CBinBuf& buf, int pos, int index, float& out, int& lastX, int& lastY);

// ---- text helpers ----------------------------------------------------------------------------------------
// Formats (at most 1021 characters) and appends to target.
void StringAppend(std::string& target, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats (at most 2045 characters) and appends to *target; a null target drops the text.
void PBC_SET_ERR(std::string* target, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

enum BT_TYPE { BT_NORMAL = 0, BT_BYTE = 1, BT_HEX = 2 };
// Replaces out with the bytes rendered "%-3u" (BT_NORMAL and unknown types), "(byte)%-3u" (BT_BYTE) or "%-3x"
// (BT_HEX), joined by ","; with lineLen > 0 a "\n" precedes the comma before every byte whose index is a
// non-zero multiple of lineLen. Answers 1.
int ByteArrayToTxt(int type, const char* bytes, int len, std::string& out, int lineLen);

// ---- inline varint paths ---------------------------------------------------------------------------------
// The inline functions handle the common case (a store published by the buffer, with room, writable) through a
// raw pointer and hand everything else to the complete routine of the same name in detail, which does the
// growth, the checks and the reports; both give the same bytes and results.
namespace detail {

int put_varint(CBinBuf& buf, int pos, uint64_t v);
int pbc_encode_i64_with_sign_bit(int64_t number, bool negative, CBinBuf& buf, int pos);
int pbc_decode_int64(CBinBuf& buf, int pos, int64_t& out, bool signBitNeeded);

// Bytes of the varint of v: ceil(bits / 7), as (bits * 9 + 64) / 64 for 1..64 bits, without a division.
inline int varint_size(uint64_t v) { return ((64 - __builtin_clzll(v | 1)) * 9 + 64) / 64; }

inline int put_varint_inline(CBinBuf& buf, int pos, uint64_t v) {
    unsigned char* base = nullptr;
    int size = 0;
    // Room for the longest form: the bytes go out without a count taken first. A negative pos reads as a
    // huge position here and fails the same test.
    if (__builtin_expect(!buf.IsWritable() || !buf.PeekStore(base, size) || !base ||
                             static_cast<int64_t>(static_cast<uint32_t>(pos)) + PB_MAX_VARINT_BYTES > size,
                         0)) {
        return put_varint(buf, pos, v);
    }
    unsigned char* p = base + pos;
    if (v < 0x80) {
        p[0] = static_cast<unsigned char>(v);
        return 1;
    }
    if (v < 0x4000) {
        p[0] = static_cast<unsigned char>(v | 0x80);
        p[1] = static_cast<unsigned char>(v >> 7);
        return 2;
    }
    // Three bytes or more: the 7-bit groups are spread over the bytes of a word with masks and go out in a few
    // stores, overlapping rather than looping, none past the last byte (word stores: the host is little-endian,
    // like the wire form).
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word stores assume a little-endian host");
    int n = varint_size(v);
    uint64_t x = v & 0x00FFFFFFFFFFFFFFULL;
    x = (x & 0x000000000FFFFFFFULL) | ((x & 0x00FFFFFFF0000000ULL) << 4);
    x = (x & 0x00003FFF00003FFFULL) | ((x & 0x0FFFC0000FFFC000ULL) << 2);
    x = (x & 0x007F007F007F007FULL) | ((x & 0x3F803F803F803F80ULL) << 1);
    if (n <= 8) {
        x |= 0x8080808080808080ULL >> (8 * (9 - n));
        if (n == 3) {
            uint16_t head = static_cast<uint16_t>(x);
            std::memcpy(p, &head, sizeof(head));
            p[2] = static_cast<unsigned char>(x >> 16);
        } else {
            uint32_t head = static_cast<uint32_t>(x);
            uint32_t tail = static_cast<uint32_t>(x >> (8 * (n - 4)));
            std::memcpy(p, &head, sizeof(head));
            std::memcpy(p + n - 4, &tail, sizeof(tail));
        }
        return n;
    }
    x |= 0x8080808080808080ULL;
    std::memcpy(p, &x, sizeof(x));
    unsigned char group8 = static_cast<unsigned char>((v >> 56) & 0x7F);
    if (n == 9) {
        p[8] = group8;
    } else {
        p[8] = static_cast<unsigned char>(group8 | 0x80);
        p[9] = 1;
    }
    return n;
}

enum VarintStatus { VARINT_OK, VARINT_SHORT, VARINT_MALFORMED };

// Reads one varint of at most 10 bytes from p[0..avail). On VARINT_SHORT n is the 1-based number of the byte
// that was missing; a 10th byte above 1 (bits past 63, or bit 7 set) is VARINT_MALFORMED, so no shift ever
// exceeds 63.
inline VarintStatus get_varint(const unsigned char* p, int avail, uint64_t& value, int& n) {
    uint64_t v = 0;
    if (avail >= PB_MAX_VARINT_BYTES) {
        // Room for the longest form: no bounds test per byte (the loop unrolls).
        for (int i = 0; i < PB_MAX_VARINT_BYTES; ++i) {
            uint64_t b = p[i];
            v |= (b & 0x7F) << (7 * i);
            if (b < 0x80) {
                if (i == PB_MAX_VARINT_BYTES - 1 && b > 1) return VARINT_MALFORMED;
                value = v;
                n = i + 1;
                return VARINT_OK;
            }
        }
        return VARINT_MALFORMED;
    }
    for (int i = 0; i < avail; ++i) {
        uint64_t b = p[i];
        v |= (b & 0x7F) << (7 * i);
        if (b < 0x80) {
            value = v;
            n = i + 1;
            return VARINT_OK;
        }
    }
    n = avail + 1;
    return VARINT_SHORT;
}

// raw >> 1, negated when bit 0 is set; without a branch, as signs arrive in no predictable order.
// The magnitude is below 2^63, so the negation cannot overflow.
inline int64_t sign_and_magnitude(uint64_t raw) {
    int64_t magnitude = static_cast<int64_t>(raw >> 1);
    int64_t mask = -static_cast<int64_t>(raw & 1);
    return (magnitude ^ mask) - mask;
}

}  // namespace detail

inline int pbc_encode32(uint32_t value, CBinBuf& buf, int pos) { return detail::put_varint_inline(buf, pos, value); }

inline int pbc_encode64(uint64_t value, CBinBuf& buf, int pos) { return detail::put_varint_inline(buf, pos, value); }

inline int pbc_encode_i64_with_sign_bit(int64_t number, bool negative, CBinBuf& buf, int pos) {
    if (number < 0) return detail::pbc_encode_i64_with_sign_bit(number, negative, buf, pos);
    // Computed unsigned: every non-negative magnitude fits in 63 bits, so the shift loses nothing.
    return pbc_encode64((static_cast<uint64_t>(number) << 1) | (negative ? 1u : 0u), buf, pos);
}

inline int pbc_encode32_ex(int32_t value, CBinBuf& buf, int pos, bool signBitNeeded) {
    if (!signBitNeeded) return pbc_encode32(static_cast<uint32_t>(value), buf, pos);
    // The magnitude is a 32-bit value: INT32_MIN has none and is refused as a negative magnitude.
    int32_t magnitude = value == INT32_MIN ? INT32_MIN : (value < 0 ? -value : value);
    return pbc_encode_i64_with_sign_bit(magnitude, value < 0, buf, pos);
}

inline int pbc_encode64_ex(CBinBuf& buf, int64_t value, int pos, bool signBitNeeded) {
    if (!signBitNeeded) return pbc_encode64(static_cast<uint64_t>(value), buf, pos);
    int64_t magnitude = value == INT64_MIN ? INT64_MIN : (value < 0 ? -value : value);
    return pbc_encode_i64_with_sign_bit(magnitude, value < 0, buf, pos);
}

inline int pbc_decode_int64(CBinBuf& buf, int pos, int64_t& out, bool signBitNeeded) {
    unsigned char* base = nullptr;
    int size = 0;
    if (buf.PeekStore(base, size) && base && pos >= 0 && pos < size) {
        const unsigned char* p = base + pos;
        uint64_t raw = 0;
        int n = 0;
        if (detail::get_varint(p, size - pos, raw, n) == detail::VARINT_OK) {
            out = signBitNeeded ? detail::sign_and_magnitude(raw) : static_cast<int64_t>(raw);
            return n;
        }
    }
    return detail::pbc_decode_int64(buf, pos, out, signBitNeeded);
}

inline int pbc_decode_i64_with_sign_bit(CBinBuf& buf, int pos, int64_t& out) {
    return pbc_decode_int64(buf, pos, out, true);
}

inline int pbc_decode_i64_no_sign_bit(CBinBuf& buf, int pos, int64_t& out) {
    return pbc_decode_int64(buf, pos, out, false);
}

}  // namespace PBBase
