/*
 * Checks the varint codec in PBBase against fixed byte tables and edge cases: unsigned varints,
 * sign-in-low-bit varints, length-prefixed strings, raw floats, one-decimal coordinates and paths
 * stored as deltas from the previous point. Most tests write through VecBuf, a growable store over
 * a byte vector, then read the bytes back with the matching decoder, so each encoder and decoder
 * pair is checked in both directions. Failures come back as negative PBERR codes or -1. The tests
 * also check that a refused call writes no byte and leaves its output parameters zeroed or
 * unchanged. Fixed and allocated stores are used wherever the kind of store changes the outcome.
 */
#include "util/PBBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/BinBufAlloc.h"
#include "util/BinBufFixed.h"
#include "util/BinBufVecByte.h"
#include "support/hex.h"

using namespace PBBase;
using testsupport::Hex;
typedef VEC_BYTE Bytes;

namespace {

// A writable buffer over its own vector.
struct VecBuf {
    Bytes vec;
    CBinBufVecByte buf;
    explicit VecBuf(const Bytes& init = Bytes()) : vec(init) {
        // buf is bound to vec in the constructor body, after both members exist; vec is declared
        // first and filled in the initializer list, so the pointer handed to buf already refers to
        // the initial bytes.
        buf.InitVecByte(&vec, false);
        buf.SetWritable(true);
    }
};

// k2p32 is where the 32-bit encoder stops being comparable; k2p63 sets the top bit, which only the
// tenth byte can carry.
const uint64_t k2p32 = uint64_t(1) << 32;
const uint64_t k2p63 = uint64_t(1) << 63;

}  // namespace

// Each row is a value and its varint: 7 bits per byte, low group first, with the high bit set on
// every byte but the last. For 300 (binary 1 0010 1100), the low seven bits 0x2C gain the
// continuation bit and become 0xAC, and the remaining 2 is the final 0x02. The rows sit on both
// sides of each length step, 2^(7k) - 1 and 2^(7k).
TEST(PBBase, UnsignedVarintTableBothDirections) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {1u << 21, {0x80, 0x80, 0x80, 0x01}},
        {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {k2p32 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {k2p32, {0x80, 0x80, 0x80, 0x80, 0x10}},
        {k2p63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        VecBuf w;
        // The return value is the number of bytes written, and it is checked before the bytes
        // themselves.
        ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_encode64(c.value, w.buf, 0));
        EXPECT_EQ(Hex(c.bytes), Hex(w.vec));
        // The 32-bit encoder is tried only on values that fit in 32 bits, and it must produce the
        // same bytes.
        if (c.value < k2p32) {
            VecBuf w32;
            ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_encode32(static_cast<uint32_t>(c.value), w32.buf, 0));
            EXPECT_EQ(Hex(c.bytes), Hex(w32.vec));
        }
        VecBuf r(c.bytes);
        int64_t out = 99;
        // The decoder returns its value in an int64_t. Casting back to uint64_t restores values at
        // or above 2^63, such as UINT64_MAX.
        ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_decode_i64_no_sign_bit(r.buf, 0, out));
        EXPECT_EQ(c.value, static_cast<uint64_t>(out));
    }
}

// The magnitude is shifted left one bit and the sign goes into bit 0, so 5 becomes 0x0A and -5
// becomes 0x0B. Shifting 64 gives 128, which already needs two bytes. INT64_MIN has no positive
// magnitude and is left out of this table.
TEST(PBBase, SignAndMagnitudeTableBothDirections) {
    struct Case {
        int64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {1, {0x02}},
        {-1, {0x03}},
        {63, {0x7E}},
        {64, {0x80, 0x01}},
        {-64, {0x81, 0x01}},
        {5, {0x0A}},
        {-5, {0x0B}},
        {INT64_MAX, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {-INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        VecBuf w;
        // Negation is defined for every row because none of them is INT64_MIN.
        int64_t magnitude = c.value < 0 ? -c.value : c.value;
        ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_encode_i64_with_sign_bit(magnitude, c.value < 0, w.buf, 0));
        EXPECT_EQ(Hex(c.bytes), Hex(w.vec));
        VecBuf w64;
        // With true, the _ex encoder takes the signed value directly and must match the
        // magnitude-and-sign call byte for byte.
        ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_encode64_ex(w64.buf, c.value, 0, true));
        EXPECT_EQ(Hex(c.bytes), Hex(w64.vec));
        VecBuf r(c.bytes);
        int64_t out = 99;
        ASSERT_EQ(static_cast<int>(c.bytes.size()), pbc_decode_i64_with_sign_bit(r.buf, 0, out));
        EXPECT_EQ(c.value, out);
    }
    // Minus zero (raw 1) reads as 0.
    VecBuf mz(Bytes{0x01});
    int64_t out = 7;
    EXPECT_EQ(1, pbc_decode_i64_with_sign_bit(mz.buf, 0, out));
    EXPECT_EQ(0, out);
}

// With false, the _ex encoders write the two's-complement bits as an unsigned varint: -1 as 32
// bits is 0xFFFFFFFF, five bytes, and as 64 bits it takes ten. With true, -1 is magnitude 1 plus
// the sign bit, the single byte 0x03.
TEST(PBBase, ExtendedEncodersAndRefusedMagnitudes) {
    VecBuf a;
    EXPECT_EQ(5, pbc_encode32_ex(-1, a.buf, 0, false));
    EXPECT_EQ(Hex({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), Hex(a.vec));
    VecBuf b;
    EXPECT_EQ(10, pbc_encode64_ex(b.buf, -1, 0, false));
    VecBuf c;
    EXPECT_EQ(1, pbc_encode32_ex(-1, c.buf, 0, true));
    EXPECT_EQ(Hex({0x03}), Hex(c.vec));

    // No magnitude exists for the most negative values; nothing is written.
    VecBuf d;
    EXPECT_EQ(PBERR_POSITIVE_NEEDED, pbc_encode32_ex(INT32_MIN, d.buf, 0, true));
    EXPECT_EQ(PBERR_POSITIVE_NEEDED, pbc_encode64_ex(d.buf, INT64_MIN, 0, true));
    // A negative magnitude passed with sign false is refused with the same code, so the magnitude
    // argument must not be negative.
    EXPECT_EQ(PBERR_POSITIVE_NEEDED, pbc_encode_i64_with_sign_bit(-1, false, d.buf, 0));
    // All three refusals use one buffer and it stays empty, so each check fails before any byte is
    // stored.
    EXPECT_TRUE(d.vec.empty());
}

// Encoding inside the vector overwrites in place: 300 at position 1 replaces bytes 1 and 2. 16384
// at position 5 needs three bytes where only one remains, so the vector grows from 6 to exactly 8
// bytes.
TEST(PBBase, EncoderWritesAtPositionAndGrowsExactly) {
    VecBuf w(Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(2, pbc_encode32(300, w.buf, 1));
    EXPECT_EQ(Hex({1, 0xAC, 0x02, 4, 5, 6}), Hex(w.vec));
    EXPECT_EQ(3, pbc_encode32(16384, w.buf, 5));
    EXPECT_EQ(Hex({1, 0xAC, 0x02, 4, 5, 0x80, 0x80, 0x01}), Hex(w.vec));
    // A position past the end cannot be written.
    EXPECT_EQ(PBERR_ACQ_BUF_FOR_WRITE, pbc_encode32(1, w.buf, 10));
    // A negative position is refused with the same code as a position past the end, and neither
    // changes the size.
    EXPECT_EQ(PBERR_ACQ_BUF_FOR_WRITE, pbc_encode32(1, w.buf, -1));
    EXPECT_EQ(8u, w.vec.size());
}

// A CBinBufAlloc on which SetWritable was never called gives PBERR_WRITE_BYTE. pbc_encode_float
// reports that failure, and the fixed store's lack of room, as a plain -1.
TEST(PBBase, EncoderStoreFailures) {
    CBinBufAlloc readOnly;
    readOnly.InitAlloc(4);
    EXPECT_EQ(PBERR_WRITE_BYTE, pbc_encode32(5, readOnly, 0));
    EXPECT_EQ(PBERR_WRITE_BYTE, pbc_encode64(k2p32, readOnly, 0));
    EXPECT_EQ(-1, pbc_encode_float(1.0f, readOnly, 0));

    unsigned char mem[2];
    CBinBufFixed fixed;
    fixed.InitFixBuf(mem, sizeof(mem), true);
    fixed.SetWritable(true);
    // 16384 needs three bytes and the fixed store holds two; 16383 is the largest value that still
    // fits.
    EXPECT_EQ(PBERR_ACQ_BUF_FOR_WRITE, pbc_encode32(16384, fixed, 0));
    EXPECT_EQ(2, pbc_encode32(16383, fixed, 0));
    EXPECT_EQ(-1, pbc_encode_float(1.0f, fixed, 0));
}

// Whatever the room after pos (the store is written in place when there is room for the longest form, and
// grown otherwise), every kind of buffer gets the same bytes, keeps every byte outside the value and grows
// only to pos + length, and reads back; a read-only buffer with room is refused before a byte is stored.
TEST(PBBase, EncodersWithAnyRoomTouchOnlyTheirBytes) {
    // Both ends of every length: 2^s - 1 and 2^s for s = 0..63, and the largest value.
    std::vector<uint64_t> values{UINT64_MAX};
    for (int s = 0; s < 64; ++s) {
        values.push_back((uint64_t(1) << s) - 1);
        values.push_back(uint64_t(1) << s);
    }
    // The store is 24 fill bytes and room runs from 0 to 12, so pos moves from the end back to 12.
    // A ten-byte value therefore meets every case, from no room to two bytes spare.
    const int kStore = 24;
    const unsigned char kFill = 0xEE;
    for (uint64_t value : values) {
        VecBuf ref;
        int n = pbc_encode64(value, ref.buf, 0);
        ASSERT_EQ(static_cast<int>(ref.vec.size()), n);
        for (int room = 0; room <= 12; ++room) {
            SCOPED_TRACE(testing::Message() << value << " room " << room);
            // With room 0, pos equals the store size, so the whole value lies past the old end;
            // pos == size is accepted.
            int pos = kStore - room;
            Bytes expect(kStore, kFill);
            // The expected image grows to pos + n only when the value runs past 24 bytes, and the
            // copy then covers every added byte. For example, room 3 and n 5 give pos 21 and a
            // 26-byte image whose bytes 21 to 25 come from ref.
            expect.resize(std::max(kStore, pos + n), 0);
            std::copy(ref.vec.begin(), ref.vec.end(), expect.begin() + pos);

            VecBuf vec(Bytes(kStore, kFill));
            EXPECT_EQ(n, pbc_encode64(value, vec.buf, pos));
            EXPECT_EQ(Hex(expect), Hex(vec.vec));
            int64_t out = 0;
            // With false, pbc_decode_int64 reads the unsigned form back from the middle of the
            // store.
            EXPECT_EQ(n, pbc_decode_int64(vec.buf, pos, out, false));
            EXPECT_EQ(value, static_cast<uint64_t>(out));

            CBinBufAlloc alloc;
            alloc.InitAlloc(kStore);
            alloc.SetWritable(true);
            std::fill(alloc.GetBinBuffer(), alloc.GetBinBuffer() + kStore, kFill);
            EXPECT_EQ(n, pbc_encode64(value, alloc, pos));
            // The allocated store grows like the vector, so after the write its size must also be
            // max(24, pos + n).
            EXPECT_EQ(Hex(expect), Hex(Bytes(alloc.GetBinBuffer(), alloc.GetBinBuffer() + alloc.GetBufSize())));

            unsigned char mem[kStore];
            CBinBufFixed fixed;
            fixed.InitFixBuf(mem, kStore, false);
            fixed.SetWritable(true);
            std::fill(mem, mem + kStore, kFill);
            // The fixed store cannot grow. A value longer than the room is refused and all 24
            // bytes keep their fill.
            if (n <= room) {
                EXPECT_EQ(n, pbc_encode64(value, fixed, pos));
                EXPECT_EQ(Hex(expect), Hex(Bytes(mem, mem + kStore)));
            } else {
                EXPECT_EQ(PBERR_ACQ_BUF_FOR_WRITE, pbc_encode64(value, fixed, pos));
                EXPECT_EQ(Hex(Bytes(kStore, kFill)), Hex(Bytes(mem, mem + kStore)));
            }

            VecBuf readOnly(Bytes(kStore, kFill));
            readOnly.buf.SetWritable(false);
            if (n <= room) {
                // A read-only vector with enough room gives PBERR_WRITE_BYTE and keeps every byte;
                // without room, the outcome is not checked.
                EXPECT_EQ(PBERR_WRITE_BYTE, pbc_encode64(value, readOnly.buf, pos));
                EXPECT_EQ(Hex(Bytes(kStore, kFill)), Hex(readOnly.vec));
            }
        }
    }
}

// Each row is a truncated or overlong varint, with the expected result from the unsigned and from
// the signed decoder. The unsigned decoder gives -2 or -3 depending on where the bytes stop, while
// the signed one gives PBERR_NO_MORE_DATA for every row. Ten continuation bytes, an eleventh byte,
// or a tenth byte above 1 all give PBERR_NO_MORE_DATA.
TEST(PBBase, DecoderTruncationAndMalformedCodes) {
    struct Case {
        const char* name;
        Bytes bytes;
        int pos;
        int unsignedResult;
        int signedResult;
    } cases[] = {
        {"empty", {}, 0, PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"pos at end", {0x01}, 1, PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"negative pos", {0x01}, -1, PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"ends at byte 2", Bytes(1, 0x80), 0, -2, PBERR_NO_MORE_DATA},
        {"ends at byte 4", Bytes(3, 0x80), 0, -2, PBERR_NO_MORE_DATA},
        {"ends at byte 5", Bytes(4, 0x80), 0, -3, PBERR_NO_MORE_DATA},
        {"ends at byte 7", Bytes(6, 0x80), 0, -3, PBERR_NO_MORE_DATA},
        {"ends at byte 10", Bytes(9, 0x80), 0, -3, PBERR_NO_MORE_DATA},
        {"ten continuation bytes", Bytes(10, 0x80), 0, PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"eleven bytes", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0,
         PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"tenth byte past 64 bits", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 0,
         PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"twenty continuation bytes", Bytes(20, 0xFF), 0, PBERR_NO_MORE_DATA, PBERR_NO_MORE_DATA},
        {"after a complete value", Bytes{0x05, 0x80}, 1, -2, PBERR_NO_MORE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VecBuf r(c.bytes);
        // out starts at 77 and every row must leave it at 0, so a failed decode clears its output.
        int64_t out = 77;
        EXPECT_EQ(c.unsignedResult, pbc_decode_int64(r.buf, c.pos, out, false));
        EXPECT_EQ(0, out);
        out = 77;
        EXPECT_EQ(c.signedResult, pbc_decode_int64(r.buf, c.pos, out, true));
        EXPECT_EQ(0, out);
    }
}

// A string is a varint length followed by the raw bytes, and the return value counts both. So
// "abc" at position 1 takes 1 + 3 = 4 bytes, and the 0xEE before it is kept.
TEST(PBBase, Strings) {
    VecBuf e;
    EXPECT_EQ(1, pbc_encode_string(e.buf, 0, reinterpret_cast<const unsigned char*>(""), 0));
    EXPECT_EQ(Hex({0x00}), Hex(e.vec));
    const char* text = "x";
    int len = 9;
    // Decoding yields a pointer and a length; the empty string decodes to an empty C string with
    // length 0.
    EXPECT_EQ(1, pbc_decode_string(e.buf, 0, text, len));
    EXPECT_STREQ("", text);
    EXPECT_EQ(0, len);

    VecBuf w(Bytes{0xEE});
    EXPECT_EQ(4, pbc_encode_string(w.buf, 1, reinterpret_cast<const unsigned char*>("abc"), 3));
    EXPECT_EQ(Hex({0xEE, 0x03, 'a', 'b', 'c'}), Hex(w.vec));
    EXPECT_EQ(4, pbc_decode_string(w.buf, 1, text, len));
    EXPECT_EQ("abc", std::string(text, len));

    // Refused before any byte is written.
    VecBuf big;
    // A length above PB_MAX_STRING_LEN, or below zero, is refused, and big stays empty.
    EXPECT_EQ(PBERR_STRING_TOO_LONG,
              pbc_encode_string(big.buf, 0, reinterpret_cast<const unsigned char*>("a"), PB_MAX_STRING_LEN + 1));
    EXPECT_EQ(PBERR_STRING_TOO_LONG, pbc_encode_string(big.buf, 0, reinterpret_cast<const unsigned char*>("a"), -1));
    EXPECT_TRUE(big.vec.empty());

    // Each malformed prefix must return its code and reset text and len from "x" and 9 to an empty
    // string and 0. In the first row, 0x04 declares four bytes but only three follow.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
    } cases[] = {
        {"declared past the end", {0x04, 'a', 'b', 'c'}, PBERR_BUF_NOT_ENOUGH},
        {"declared above the limit", {0x81, 0x80, 0x80, 0x20}, PBERR_STRING_TOO_LONG},
        {"length 2^64-1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, PBERR_STRING_TOO_LONG},
        {"length varint cut", {0x80, 0x80}, -2},
        {"nothing", {}, PBERR_NO_MORE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VecBuf r(c.bytes);
        text = "x";
        len = 9;
        EXPECT_EQ(c.result, pbc_decode_string(r.buf, 0, text, len));
        EXPECT_STREQ("", text);
        EXPECT_EQ(0, len);
    }
}

// A float is four raw bytes; 1.0f appears low byte first. Reads at position 1, with three bytes
// left, and at -1 both return -1, and the first also sets out to 0.
TEST(PBBase, FloatRawBytes) {
    VecBuf w;
    EXPECT_EQ(4, pbc_encode_float(1.0f, w.buf, 0));
    EXPECT_EQ(Hex({0x00, 0x00, 0x80, 0x3F}), Hex(w.vec));
    float out = 5;
    EXPECT_EQ(4, pbc_decode_float(w.buf, 0, out));
    EXPECT_EQ(1.0f, out);
    EXPECT_EQ(-1, pbc_decode_float(w.buf, 1, out));
    EXPECT_EQ(0.0f, out);
    EXPECT_EQ(-1, pbc_decode_float(w.buf, -1, out));
}

// Coordinates are stored as tenths in an unsigned varint. 12.34 becomes 123 (0x7B) and reads back
// as 12.3. 1000.0 becomes 10000, which takes two bytes, and 0.05 becomes 0, so digits past the
// first decimal are dropped in these rows. -0.0 encodes as 0, while any value below zero gives
// PBERR_POSITIVE_NEEDED. NaN, infinity and 5e8 give -1, and every refused value leaves the buffer
// empty.
TEST(PBBase, Coordinates) {
    struct Case {
        float value;
        int result;
        Bytes bytes;
        float back;
    } cases[] = {
        {0.0f, 1, {0x00}, 0.0f},
        {0.05f, 1, {0x00}, 0.0f},
        {12.34f, 1, {0x7B}, 12.3f},
        {1000.0f, 2, {0x90, 0x4E}, 1000.0f},
        {-0.0f, 1, {0x00}, 0.0f},
        {-0.05f, PBERR_POSITIVE_NEEDED, {}, 0},
        {-12.0f, PBERR_POSITIVE_NEEDED, {}, 0},
        {-std::numeric_limits<float>::infinity(), PBERR_POSITIVE_NEEDED, {}, 0},
        {std::numeric_limits<float>::quiet_NaN(), -1, {}, 0},
        {std::numeric_limits<float>::infinity(), -1, {}, 0},
        {5e8f, -1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        VecBuf w;
        EXPECT_EQ(c.result, pbc_encode_coord(c.value, w.buf, 0));
        EXPECT_EQ(Hex(c.bytes), Hex(w.vec));
        // Only successful rows are decoded; EXPECT_FLOAT_EQ absorbs the rounding from turning
        // tenths back into a float.
        if (c.result > 0) {
            float out = -1;
            EXPECT_EQ(c.result, pbc_decode_coord(w.buf, 0, out));
            EXPECT_FLOAT_EQ(c.back, out);
        }
    }
}

// Index k is 1-based and alternates x and y. Fields 1 and 2 hold absolute tenths as unsigned
// varints, and later fields hold the signed change from lastX or lastY. Here 12.5 gives 125
// (0x7D), 45.5 gives 455 (0xC7 0x03), 13.0 is +5 from 125 (0x0A), and 45.0 is -5 from 455 (0x0B).
TEST(PBBase, PathExampleBothDirections) {
    const float values[] = {12.5f, 45.5f, 13.0f, 45.0f};
    VecBuf w;
    int lastX = 0, lastY = 0, pos = 0;
    for (int k = 1; k <= 4; ++k) {
        int r = pbc_encode_path(values[k - 1], k, w.buf, pos, lastX, lastY);
        ASSERT_GT(r, 0) << k;
        // pos advances by each return value, so the four fields lie back to back.
        pos += r;
    }
    EXPECT_EQ(Hex({0x7D, 0xC7, 0x03, 0x0A, 0x0B}), Hex(w.vec));
    EXPECT_EQ(130, lastX);
    EXPECT_EQ(450, lastY);

    // The decoder keeps its own running pair, rx and ry, and rebuilds each point from it just as
    // the encoder advanced lastX and lastY.
    int rx = 0, ry = 0;
    pos = 0;
    for (int k = 1; k <= 4; ++k) {
        float out = -1;
        int r = pbc_decode_path(w.buf, pos, k, out, rx, ry);
        ASSERT_GT(r, 0) << k;
        EXPECT_FLOAT_EQ(values[k - 1], out);
        pos += r;
    }
}

// Refused encodes return -1, write nothing, and keep lastX at 50 and lastY at 60. In the decode
// rows, index 3 is a delta on x from 50: 0x67 is magnitude 51 with the sign bit and would go below
// zero, while 0x65 is -50 and lands exactly on 0.
TEST(PBBase, PathRefusals) {
    int lastX = 50, lastY = 60;
    VecBuf w;
    EXPECT_EQ(-1, pbc_encode_path(1.0f, 0, w.buf, 0, lastX, lastY));
    EXPECT_EQ(-1, pbc_encode_path(-0.1f, 3, w.buf, 0, lastX, lastY));
    EXPECT_EQ(-1, pbc_encode_path(std::numeric_limits<float>::quiet_NaN(), 1, w.buf, 0, lastX, lastY));
    EXPECT_EQ(-1, pbc_encode_path(3e8f, 1, w.buf, 0, lastX, lastY));
    EXPECT_TRUE(w.vec.empty());
    EXPECT_EQ(50, lastX);
    EXPECT_EQ(60, lastY);

    struct Case {
        const char* name;
        Bytes bytes;
        int index;
        int result;
    } cases[] = {
        {"index 0", {0x00}, 0, -1},
        {"delta below zero", {0x67}, 3, -1},  // -51 from x 50
        {"delta to exactly zero", {0x65}, 3, 1},
        {"huge delta", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 4, -1},
        {"absolute above int32", {0x80, 0x80, 0x80, 0x80, 0x08}, 1, -1},
        {"absolute 2^64-1", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 2, -1},
        {"cut varint", {0x80}, 2, -2},
        {"cut signed varint", {0x80}, 3, PBERR_NO_MORE_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VecBuf r(c.bytes);
        int x = 50, y = 60;
        float out = 9;
        EXPECT_EQ(c.result, pbc_decode_path(r.buf, 0, c.index, out, x, y));
        // Only failures are checked for state: out becomes 0 and x and y keep their values, so a
        // refused field does not move the running position.
        if (c.result < 0) {
            EXPECT_EQ(0.0f, out);
            EXPECT_EQ(50, x);
            EXPECT_EQ(60, y);
        }
    }
}

// ByteArrayToTxt replaces out rather than appending. BT_HEX writes lowercase hex, each item padded
// to three characters and comma-separated, with a newline before the comma that follows every
// second item when the last argument is 2. BT_BYTE prefixes each item with (byte). The unlisted
// kind 7 prints 255 as unsigned decimal, and zero bytes yield an empty string.
TEST(PBBase, TextHelpers) {
    const char bytes[] = {1, 2, static_cast<char>(255)};
    std::string out = "old";
    EXPECT_EQ(1, ByteArrayToTxt(BT_HEX, bytes, 3, out, 2));
    EXPECT_EQ("1  ,2  \n,ff ", out);
    ByteArrayToTxt(BT_BYTE, bytes, 2, out, 0);
    EXPECT_EQ("(byte)1  ,(byte)2  ", out);
    ByteArrayToTxt(7, bytes, 3, out, 0);
    EXPECT_EQ("1  ,2  ,255", out);
    ByteArrayToTxt(BT_NORMAL, bytes, 0, out, 4);
    EXPECT_EQ("", out);

    std::string s = "a";
    StringAppend(s, "%s", std::string(5000, 'x').c_str());
    // The 5000-character argument is cut short, leaving s at 1022 characters including the leading
    // "a".
    EXPECT_EQ(1022u, s.size());
    std::string e = "b";
    PBC_SET_ERR(&e, "%d;", 12);
    PBC_SET_ERR(&e, "%s", std::string(5000, 'y').c_str());
    // PBC_SET_ERR appends: "b" plus "12;" is 4 characters, and the long argument adds 2045. The
    // call with a null target must return normally.
    EXPECT_EQ(4u + 2045u, e.size());
    PBC_SET_ERR(nullptr, "%d", 1);
}
