/*
 * Tests the pair that writes values into a byte vector and reads them back. Out points a writer at
 * its own growing vector, and In points a reader at its own copy of given bytes. Most tests write
 * values and then read them back, or they feed hand-made bytes, checking the exact wire bytes, the
 * cursor and what each failure leaves behind. Compact mode (SetPBC(true)) writes varints.
 * Fixed-width mode writes raw little-endian integers, but its string lengths are still varints.
 * One test checks each reader answer against the shared PBBase decoders, on intact, short and
 * damaged input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "PB_Lua/ByteBufferReader.h"
#include "PB_Lua/ByteBufferWriter.h"
#include "util/BinBufAlloc.h"
#include "util/BinBufVecByte.h"
#include "util/PBBase.h"

namespace {

typedef VEC_BYTE Bytes;

// Writer side: buf is handed vec's address, so the writer appends to vec, which starts empty.
struct Out {
    Bytes vec;
    CBinBufVecByte buf;
    BinByteBufWriter w;
    explicit Out(bool pbc) {
        buf.InitVecByte(&vec, false);
        buf.SetWritable(true);
        w.Init(&buf, 0);
        w.SetPBC(pbc);
    }
};

struct In {
    Bytes vec;
    CBinBufVecByte buf;
    BinByteBufReader r;
    // Reader side: the bytes are copied into vec, so the reader never depends on the caller's
    // vector.
    In(const Bytes& b, bool pbc) : vec(b) {
        buf.InitVecByte(&vec, false);
        r.Init(&buf, 0);
        r.SetPBC(pbc);
    }
};

TEST(BinByteBuf, CompactWritesAndReadsBack) {
    Out o(true);
    ASSERT_TRUE(o.w.WriteFloat100(1.25f));
    ASSERT_TRUE(o.w.WriteFloat10(3.0f));
    ASSERT_TRUE(o.w.WriteFloat1000(0.5f));
    ASSERT_TRUE(o.w.WriteInt32(-1, false));
    ASSERT_TRUE(o.w.WriteInt32(-1, true));
    ASSERT_TRUE(o.w.WriteInt16(-2, true));
    ASSERT_TRUE(o.w.WriteUInt64(uint64_t(1) << 32));
    ASSERT_TRUE(o.w.WriteString("hi", 2));
    ASSERT_TRUE(o.w.WriteCoord(12.5f));
    ASSERT_TRUE(o.w.WritePath(12.5f, 1));
    ASSERT_TRUE(o.w.WritePath(45.5f, 2));
    ASSERT_TRUE(o.w.WritePath(13.0f, 3));
    // Worked bytes: 1.25 times 100 is 0x7D, 3.0 times 10 is 0x1E, and 0.5 times 1000 is 500, or F4
    // 03. An unsigned -1 is FF FF FF FF 0F. Signed values put the sign in the low bit: -1 gives 3
    // and -2 gives 5. 2^32 is 80 80 80 80 10, and a coordinate of 12.5 is 125. The path of 45.5 is
    // 455, or C7 03, while 13.0 at index 3 comes out as 0x0A, not 130.
    EXPECT_EQ((Bytes{0x7D, 0x1E, 0xF4, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03, 0x05, 0x80,
                     0x80, 0x80, 0x80, 0x10, 0x02, 'h',  'i',  0x7D, 0x7D, 0xC7, 0x03, 0x0A}),
              o.vec);
    // The write position equals the vector's size, so no gap or reserved space is left behind.
    EXPECT_EQ(static_cast<int>(o.vec.size()), o.w.GetWritePos());

    In in(o.vec, true);
    float f = 0;
    Int32 i32 = 0;
    Int16 i16 = 0;
    UInt64 u64 = 0;
    const char* s = nullptr;
    int len = 0;
    ASSERT_TRUE(in.r.ReadFloat100(f));
    EXPECT_FLOAT_EQ(1.25f, f);
    ASSERT_TRUE(in.r.ReadFloat10(f));
    EXPECT_FLOAT_EQ(3.0f, f);
    ASSERT_TRUE(in.r.ReadFloat1000(f));
    EXPECT_FLOAT_EQ(0.5f, f);
    ASSERT_TRUE(in.r.ReadInt32(i32, false));
    EXPECT_EQ(-1, i32);
    ASSERT_TRUE(in.r.ReadInt32(i32, true));
    EXPECT_EQ(-1, i32);
    ASSERT_TRUE(in.r.ReadInt16(i16, true));
    EXPECT_EQ(-2, i16);
    ASSERT_TRUE(in.r.ReadUInt64(u64));
    EXPECT_EQ(uint64_t(1) << 32, u64);
    ASSERT_TRUE(in.r.ReadString(s, len));
    EXPECT_EQ("hi", std::string(s, len));
    ASSERT_TRUE(in.r.ReadCoord(f));
    EXPECT_FLOAT_EQ(12.5f, f);
    int index = 0;
    for (float want : {12.5f, 45.5f, 13.0f}) {
        ASSERT_TRUE(in.r.ReadPath(f, ++index));
        EXPECT_FLOAT_EQ(want, f);
    }
    // Every written byte is consumed by the reads, none left over.
    EXPECT_EQ(0, in.r.GetDataLeft());
}

// F0 A2 04 is 0x70 + 0x22*128 + 4*16384 = 70000. An Int16 read keeps the low 16 bits, 70000 -
// 65536 = 4464, rather than refusing.
TEST(BinByteBuf, CompactReadKeepsLowBits) {
    In in({0xF0, 0xA2, 0x04}, true);  // varint 70000
    Int16 v = 0;
    ASSERT_TRUE(in.r.ReadInt16(v, false));
    EXPECT_EQ(4464, v);
}

// In fixed-width mode -2 is FE FF and 0x01020304 is 04 03 02 01. WriteFloat10 writes the float's
// own four bytes, unscaled, while the string length stays the varint byte 02.
TEST(BinByteBuf, FixedWidthModeUsesRawBytesButVarintStrings) {
    Out o(false);
    ASSERT_TRUE(o.w.WriteInt16(-2, true));
    ASSERT_TRUE(o.w.WriteUInt32(0x01020304));
    ASSERT_TRUE(o.w.WriteInt64(-1, false));
    ASSERT_TRUE(o.w.WriteFloat10(1.0f));
    ASSERT_TRUE(o.w.WriteString("ab", 2));
    Bytes want = {0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    float one = 1.0f;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&one);
    want.insert(want.end(), p, p + 4);
    want.insert(want.end(), {0x02, 'a', 'b'});
    EXPECT_EQ(want, o.vec);

    In in(o.vec, false);
    Int16 i16 = 0;
    UInt32 u32 = 0;
    Int64 i64 = 0;
    float f = 0;
    const char* s = nullptr;
    int len = 0;
    ASSERT_TRUE(in.r.ReadInt16(i16, true));
    ASSERT_TRUE(in.r.ReadUInt32(u32));
    ASSERT_TRUE(in.r.ReadInt64(i64, false));
    ASSERT_TRUE(in.r.ReadFloat10(f));
    ASSERT_TRUE(in.r.ReadString(s, len));
    EXPECT_EQ(-2, i16);
    EXPECT_EQ(0x01020304u, u32);
    EXPECT_EQ(-1, i64);
    EXPECT_EQ(1.0f, f);
    EXPECT_EQ("ab", std::string(s, len));
}

// A failed read zeroes its output and leaves the cursor where it was. Two bytes are too few for a
// float.
TEST(BinByteBuf, FailedReadsLeaveCursorAndZeroOutput) {
    In in({0x80, 0x80}, true);  // a varint that runs out
    Int32 v = 7;
    EXPECT_FALSE(in.r.ReadInt32(v, false));
    EXPECT_EQ(0, v);
    EXPECT_EQ(0, in.r.GetReadPos());
    float f = 1;
    EXPECT_FALSE(in.r.ReadFloat(f));
    EXPECT_EQ(0, f);
    unsigned short us = 9;
    ASSERT_TRUE(in.r.SkipBytes(1));
    EXPECT_FALSE(in.r.nonPBCReadUShort(us));  // one byte left
    EXPECT_EQ(0, us);
    EXPECT_EQ(1, in.r.GetReadPos());
}

// The reader answers varints, strings and floats inline; every answer (value, success, cursor) must be the
// one of the shared value decoders, whatever the width or the damage.
TEST(BinByteBuf, ReadsAgreeWithValueDecoders) {
    // The inputs cover every varint width up to and past 64 bits, truncation, padding, strings
    // that are empty, short or too long, and floats.
    const Bytes cases[] = {
        {0x05},
        {0x7F},
        {0x80, 0x01},
        {0xAC, 0x02, 0x99},
        {0xF0, 0xA2, 0x04},
        {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},              // nine bytes, 2^63 - 1
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},        // ten bytes, 2^63
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},        // ten bytes, 2^64 - 1
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},        // past 64 bits
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // eleven bytes
        {0x80, 0x80},                                                        // runs out
        {0x80, 0x00},                                                        // padded zero
        {0x00},                                                              // empty string
        {0x02, 'h', 'i'},
        {0x03, 'h', 'i'},                                                    // string past the end
        {0x80, 0x01, 'x'},                                                   // 128 bytes announced
        {0x80, 0x80, 0x80, 0x20},                                            // 64 MiB: too long
        {0x01, 0x02, 0x03},                                                  // float past the end
        {0x00, 0x00, 0xC0, 0x3F, 0x44},
    };
    for (const Bytes& c : cases) {
        // Each case is read from 0 and, when it has more than one byte, from 1, so offsets are
        // checked too.
        for (int start = 0; start <= 1 && start < static_cast<int>(c.size()); ++start) {
            SCOPED_TRACE(testing::Message() << "case of " << c.size() << " bytes from " << start);
            // ref serves only the reference decoders, which take an absolute offset and leave no
            // cursor.
            In ref(c, true);
            // A reader at start for each read.
            auto at = [&] {
                // Each read needs a fresh reader at start, because a success moves the cursor. The
                // In stays on the heap so the vec whose address buf holds never moves.
                auto in = std::make_unique<In>(c, true);
                EXPECT_TRUE(in->r.SkipBytes(start));
                return in;
            };
            for (bool sign : {false, true}) {
                int64_t want = 0;
                // n is the bytes used and is positive on success, so on failure the expected
                // cursor stays at start.
                const int n = PBBase::pbc_decode_int64(ref.buf, start, want, sign);
                const int end = start + (n > 0 ? n : 0);
                Int64 i64 = 7;
                auto in = at();
                EXPECT_EQ(n > 0, in->r.ReadInt64(i64, sign));
                EXPECT_EQ(n > 0 ? want : 0, i64);
                EXPECT_EQ(end, in->r.GetReadPos());
                Int32 i32 = 7;
                in = at();
                EXPECT_EQ(n > 0, in->r.ReadInt32(i32, sign));
                // A 32-bit read must give the low 32 bits of the 64-bit decode.
                EXPECT_EQ(n > 0 ? static_cast<Int32>(static_cast<uint32_t>(want)) : 0, i32);
                EXPECT_EQ(end, in->r.GetReadPos());
                if (!sign) {
                    UInt64 u64 = 7;
                    in = at();
                    EXPECT_EQ(n > 0, in->r.ReadUInt64(u64));
                    EXPECT_EQ(n > 0 ? static_cast<UInt64>(want) : 0, u64);
                    EXPECT_EQ(end, in->r.GetReadPos());
                }
            }
            const char* wantText = nullptr;
            int wantLen = -1;
            const int sn = PBBase::pbc_decode_string(ref.buf, start, wantText, wantLen);
            const char* text = nullptr;
            int len = -1;
            auto in = at();
            EXPECT_EQ(sn > 0, in->r.ReadString(text, len));
            EXPECT_EQ(wantLen, len);
            EXPECT_EQ(std::string(wantText, wantLen), std::string(text, len));
            EXPECT_EQ(start + (sn > 0 ? sn : 0), in->r.GetReadPos());
            float wantF = 1, f = 1;
            const int fn = PBBase::pbc_decode_float(ref.buf, start, wantF);
            in = at();
            EXPECT_EQ(fn > 0, in->r.ReadFloat(f));
            // Bits are compared, not float values, so the failure's zero and any odd pattern must
            // match exactly.
            EXPECT_EQ(0, std::memcmp(&wantF, &f, sizeof f));
            EXPECT_EQ(start + (fn > 0 ? fn : 0), in->r.GetReadPos());
        }
    }
}

// SeekReadPos moves relative to the cursor and refuses landing at or past the size. From 0, +3
// fails and +2 reaches 2; from there -3 would reach -1, while -2 returns to 0. GetByte past the
// end answers 0.
TEST(BinByteBuf, CursorMoves) {
    In in({1, 2, 3}, true);
    EXPECT_FALSE(in.r.SeekReadPos(3));  // exactly the size
    EXPECT_TRUE(in.r.SeekReadPos(2));
    EXPECT_FALSE(in.r.SeekReadPos(-3));
    EXPECT_TRUE(in.r.SeekReadPos(-2));
    EXPECT_FALSE(in.r.SkipBytes(4));
    EXPECT_FALSE(in.r.SkipBytes(-1));
    EXPECT_TRUE(in.r.SkipBytes(3));
    EXPECT_EQ(0, in.r.GetDataLeft());
    EXPECT_EQ(3, in.r.GetByte(2));
    EXPECT_EQ(0, in.r.GetByte(3));
}

// A two-byte placeholder is reserved and patched later. At p+1 the short would end at 4, past
// write position 3, so it is refused and nothing changes.
TEST(BinByteBuf, PlaceholderPatching) {
    Out o(true);
    ASSERT_TRUE(o.w.WriteByte(9));
    int p = o.w.GetWritePos();
    ASSERT_TRUE(o.w.nonPBCWriteUShort(0));
    EXPECT_FALSE(o.w.nonPBCSetShort(p + 1, 5));  // would pass the write position
    EXPECT_EQ((Bytes{9, 0, 0}), o.vec);
    ASSERT_TRUE(o.w.nonPBCSetShort(p, 0x0102));
    EXPECT_EQ((Bytes{9, 0x02, 0x01}), o.vec);
}

TEST(BinByteBuf, SizeLimitRefusesBeforeGrowing) {
    Out o(true);
    // Refused writes leave the vector as it was. Only the 2-byte 300 (AC 02) and 200 (C8 01) land.
    o.w.SetMaxSize(4);
    EXPECT_EQ(0, o.w.GetBufLeft());           // empty vector: no room yet
    ASSERT_TRUE(o.w.WriteUInt32(300));        // 2 bytes
    EXPECT_FALSE(o.w.WriteString("abc", 3));  // 4 bytes would end at 6
    EXPECT_FALSE(o.w.WriteUInt32(1u << 21));  // 4 bytes
    EXPECT_FALSE(o.w.WriteUInt32(1u << 14));  // 3 bytes
    EXPECT_TRUE(o.w.WriteUInt32(200));        // 2 bytes: ends exactly at the limit
    EXPECT_EQ(4u, o.vec.size());
    EXPECT_FALSE(o.w.WriteByte(1));
}

// With no buffer the writer reports INT_MAX room, while the reader has no data and fails.
TEST(BinByteBuf, WithoutBuffer) {
    BinByteBufWriter w;
    EXPECT_EQ(INT_MAX, w.GetBufLeft());
    BinByteBufReader r;
    EXPECT_EQ(0, r.GetDataLeft());
    byte b = 1;
    EXPECT_FALSE(r.ReadByte(b));
}

TEST(BinByteBuf, FloatAsIntRoundsToNearestAndRefusesValuesWithoutWireForm) {
    Out o(true);
    // 1.06f is 1.05999994: truncation would send 105 and lose a step on every further round trip.
    ASSERT_TRUE(o.w.WriteFloat100(1.06f));
    ASSERT_TRUE(o.w.WriteFloat1000(4.003f));
    // 4.003 times 1000 rounds to 4003, which is 0x23 + 0x1F*128, giving A3 1F.
    EXPECT_EQ((Bytes{106, 0xA3, 0x1F}), o.vec);
    In in(o.vec, true);
    float f = 0;
    ASSERT_TRUE(in.r.ReadFloat100(f));
    Out again(true);
    ASSERT_TRUE(again.w.WriteFloat100(f));
    EXPECT_EQ(Bytes{106}, again.vec);
    o.vec.clear();
    // Re-Init after the clear restarts the write position at 0, so the refusals below can be seen
    // to write nothing.
    o.w.Init(&o.buf, 0);
    // -0.5, 5e6 (5e9 once scaled) and NaN are each refused.
    EXPECT_FALSE(o.w.WriteFloat10(-0.5f));
    EXPECT_FALSE(o.w.WriteFloat1000(5e6f));
    EXPECT_FALSE(o.w.WriteFloat100(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(o.vec.empty());
}

}  // namespace
