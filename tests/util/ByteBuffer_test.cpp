/*
 * Tests the byte buffer's two encodings. Raw mode writes fixed-width little-endian fields. PBC
 * mode turns integers and scaled floats into varints, and leaves bytes, bools and plain floats
 * raw. Table-driven cases write a value, compare the exact bytes through a TestBuffer that copies
 * the storage, then read the value back and check that the read position lands on the write
 * position. Other tests cover failed reads that answer zero without moving the read position,
 * refused writes that leave the storage untouched, the append size cap, mode switching with clear,
 * and failures that raise a script error when a Lua state is attached.
 */
#include "util/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "support/hex.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Test access to the storage.
struct TestBuffer : public ByteBuffer {
    // Copies the whole storage from its first byte to its end, whatever the read and write
    // positions are, so tests see exactly what was written.
    Bytes bytes() const { return Bytes(m_storage.begin(), m_storage.end()); }
};

using testsupport::Hex;

// Concatenates the parts in order; used below to build a one-byte length prefix followed by text.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// Each case writes in one mode, compares the bytes, then reads them back in the same mode.
TEST(ByteBuffer, FieldEncodingsTableBothDirections) {
    // pbc selects the mode passed to setOpt, write must return true, bytes is the exact expected
    // encoding, and readBack runs on the same buffer straight after the write.
    struct Case {
        const char* name;
        bool pbc;
        std::function<bool(ByteBuffer&)> write;
        Bytes bytes;
        std::function<void(ByteBuffer&)> readBack;
    } cases[] = {
        {"raw uint 1", false, [](ByteBuffer& b) { return b.writeUInt(1); }, {0x01, 0x00, 0x00, 0x00},
         [](ByteBuffer& b) { EXPECT_EQ(1u, b.readUInt()); }},
        {"pbc uint 1", true, [](ByteBuffer& b) { return b.writeUInt(1); }, {0x01},
         [](ByteBuffer& b) { EXPECT_EQ(1u, b.readUInt()); }},
        {"pbc uint 300", true, [](ByteBuffer& b) { return b.writeUInt(300); }, {0xAC, 0x02},
         [](ByteBuffer& b) { EXPECT_EQ(300u, b.readUInt()); }},
        {"pbc int -1", true, [](ByteBuffer& b) { return b.writeInt(-1); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         [](ByteBuffer& b) { EXPECT_EQ(-1, b.readInt()); }},
        {"pbc short -2 as ushort", true, [](ByteBuffer& b) { return b.writeShort(-2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         [](ByteBuffer& b) {
             // -2 is written as a sign-extended 64-bit varint, so the same bytes are read twice
             // from the saved position: once as a signed short giving -2, then as an unsigned
             // short giving its low 16 bits, 65534.
             int rpos = b.getRpos();
             EXPECT_EQ(-2, b.readShort());
             b.setRpos(rpos);
             EXPECT_EQ(65534, b.readUShort());
         }},
        {"raw short -2", false, [](ByteBuffer& b) { return b.writeShort(-2); }, {0xFE, 0xFF},
         [](ByteBuffer& b) { EXPECT_EQ(-2, b.readShort()); }},
        {"raw int64", false, [](ByteBuffer& b) { return b.writeInt64(-2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [](ByteBuffer& b) { EXPECT_EQ(-2, b.readInt64()); }},
        {"pbc uint64 2^32", true, [](ByteBuffer& b) { return b.writeUInt64(uint64_t(1) << 32); },
         {0x80, 0x80, 0x80, 0x80, 0x10}, [](ByteBuffer& b) { EXPECT_EQ(4294967296.0, b.readULong()); }},
        {"pbc byte is raw", true, [](ByteBuffer& b) { return b.writeByte(200) && b.writeBool(true); }, {0xC8, 0x01},
         [](ByteBuffer& b) {
             // Single bytes stay raw in PBC mode: 200 is the one byte 0xC8, not a two-byte varint.
             EXPECT_EQ(200, b.readByte());
             EXPECT_TRUE(b.readBool());
         }},
        {"pbc float1000 1.5", true, [](ByteBuffer& b) { return b.writeFloat1000(1.5f); }, {0xDC, 0x0B},
         [](ByteBuffer& b) { EXPECT_FLOAT_EQ(1.5f, b.readFloat1000()); }},
        {"pbc float10 7000 keeps 16 bits", true, [](ByteBuffer& b) { return b.writeFloat10(7000.0f); },
         {0xF0, 0x22}, [](ByteBuffer& b) { EXPECT_FLOAT_EQ(446.4f, b.readFloat10()); }},
        {"raw float100", false, [](ByteBuffer& b) { return b.writeFloat100(1.0f); }, {0x00, 0x00, 0x80, 0x3F},
         [](ByteBuffer& b) { EXPECT_EQ(1.0f, b.readFloat100()); }},
        {"pbc float is raw", true, [](ByteBuffer& b) { return b.writeFloat(1.0f); }, {0x00, 0x00, 0x80, 0x3F},
         [](ByteBuffer& b) { EXPECT_EQ(1.0f, b.readFloat()); }},
        {"pbc coord 12.34", true, [](ByteBuffer& b) { return b.writeCoord(12.34f); }, {0x7B},
         [](ByteBuffer& b) { EXPECT_FLOAT_EQ(12.3f, b.readCoord()); }},
        {"pbc path (1,2) (1.5,1)", true,
         [](ByteBuffer& b) {
             // Path points are stored in tenths: point 1 at 1.0 gives 0x0A and point 2 at 2.0
             // gives 0x14. Points 3 and 4 are encoded relative to the writer's earlier points,
             // which is why the same 1.0 comes out differently at index 4.
             return b.writePath(1, 1) && b.writePath(2, 2) && b.writePath(1.5f, 3) && b.writePath(1, 4);
         },
         {0x0A, 0x14, 0x0A, 0x15},
         [](ByteBuffer& b) {
             EXPECT_FLOAT_EQ(1.0f, b.readPath(1));
             EXPECT_FLOAT_EQ(2.0f, b.readPath(2));
             EXPECT_FLOAT_EQ(1.5f, b.readPath(3));
             EXPECT_FLOAT_EQ(1.0f, b.readPath(4));
         }},
        {"sign bit in raw mode too", false,
         [](ByteBuffer& b) { return b.pbcWriteInt64WithSignBit(-1) && b.writeIntWithSignBit(64); },
         {0x03, 0x80, 0x01},
         [](ByteBuffer& b) {
             // The sign goes in the low bit and the magnitude is shifted left by one: -1 becomes
             // (1<<1)|1 = 3, and 64 becomes 128, the varint 0x80 0x01. Both methods use this form
             // even though the buffer is in raw mode.
             EXPECT_EQ(-1, b.pbcReadInt64WithSignBit());
             EXPECT_EQ(64.0, b.readInt64WithSignBit());
         }},
        {"pbc uint64 in raw mode", false, [](ByteBuffer& b) { return b.pbcWriteUInt64(300); }, {0xAC, 0x02},
         [](ByteBuffer& b) { EXPECT_EQ(300u, b.pbcReadUInt64()); }},
        {"empty string", false, [](ByteBuffer& b) { return b.writeString(""); }, {0x00},
         [](ByteBuffer& b) {
             // s starts non-empty to show that the read replaces it; only the zero length byte is
             // consumed.
             std::string s = "x";
             EXPECT_STREQ("", b.readString(&s));
             EXPECT_EQ(1, b.getRpos());
         }},
        {"nil string", true, [](ByteBuffer& b) { return b.writeString(nullptr); },
         Cat({{16}, Bytes((const uint8_t*)"error nil string", (const uint8_t*)"error nil string" + 16)}),
         [](ByteBuffer& b) {
             // Writing a null string stores the 16-character text with length prefix 16, and it
             // reads back as ordinary text.
             std::string s;
             EXPECT_EQ("error nil string", std::string(b.readString(&s)));
         }},
        {"json view with zero bytes", false,
         [](ByteBuffer& b) {
             // The view carries an explicit length of 3, so the embedded zero byte is written and
             // read back rather than ending the text.
             JsonString js("a\0b", 3);
             return b.writeJsonString(&js);
         },
         {0x03, 'a', 0x00, 'b'},
         [](ByteBuffer& b) {
             JsonString js;
             // After filling the view, the read answers that same view.
             ASSERT_EQ(&js, b.readJsonString(&js));
             EXPECT_EQ(std::string("a\0b", 3), std::string(js.str, js.len));
         }},
    };
    // A fresh buffer per case keeps path state and positions from carrying over between cases;
    // comparing as hex gives a readable diff.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBuffer b;
        b.setOpt(c.pbc, false);
        ASSERT_TRUE(c.write(b));
        EXPECT_EQ(Hex(c.bytes), Hex(b.bytes()));
        EXPECT_EQ(static_cast<int>(c.bytes.size()), b.getWpos());
        c.readBack(b);
        // The read-back must consume exactly the bytes that were written.
        EXPECT_EQ(b.getWpos(), b.getRpos());
    }
}

// Each case holds too few or malformed bytes. The read must answer zero, an empty string or an
// emptied view, and leave the read position where it was.
TEST(ByteBuffer, ReadFailuresAnswerZeroAndKeepThePosition) {
    struct Case {
        const char* name;
        bool pbc;
        Bytes bytes;
        std::function<void(ByteBuffer&)> read;
    } cases[] = {
        {"raw int with 3 bytes", false, {1, 2, 3}, [](ByteBuffer& b) { EXPECT_EQ(0, b.readInt()); }},
        {"raw float with 2 bytes", false, {1, 2}, [](ByteBuffer& b) { EXPECT_EQ(0.0f, b.readFloat()); }},
        {"pbc cut varint", true, {0x80, 0x80}, [](ByteBuffer& b) { EXPECT_EQ(0u, b.readUInt()); }},
        {"pbc overlong varint", true, Bytes(11, 0x80), [](ByteBuffer& b) { EXPECT_EQ(0u, b.readUInt64()); }},
        {"pbc empty", true, {}, [](ByteBuffer& b) { EXPECT_EQ(0.0f, b.readCoord()); }},
        {"sign bit cut", false, {0x80}, [](ByteBuffer& b) { EXPECT_EQ(0, b.pbcReadInt64WithSignBit()); }},
        {"path index 0", true, {0x01}, [](ByteBuffer& b) { EXPECT_EQ(0.0f, b.readPath(0)); }},
        {"path below zero", true, {0x03}, [](ByteBuffer& b) { EXPECT_EQ(0.0f, b.readPath(3)); }},
        {"string past the end", false, {0x05, 'a'}, [](ByteBuffer& b) {
             // Length 5 with only one byte after it: the read answers an empty string both with a
             // destination and without one.
             std::string s = "old";
             EXPECT_STREQ("", b.readString(&s));
             EXPECT_STREQ("", b.readString(nullptr));
         }},
        {"json past the end", false, {0x05, 'a'}, [](ByteBuffer& b) {
             // The view's length is reset to 0 and the same view is returned; without a view, null
             // comes back.
             JsonString js("x", 1);
             EXPECT_EQ(&js, b.readJsonString(&js));
             EXPECT_EQ(0u, js.len);
             EXPECT_EQ(nullptr, b.readJsonString(nullptr));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer b;
        b.setOpt(c.pbc, false);
        // Append refuses zero-length data, so the empty case skips it and leaves the buffer empty.
        if (!c.bytes.empty()) b.Append(c.bytes.data(), c.bytes.size());
        int rpos = b.getRpos();
        c.read(b);
        EXPECT_EQ(rpos, b.getRpos());
    }
}

// Each case runs after one byte 7 has been written in PBC mode. A refused write must return false,
// keep that byte as the only content and leave the write position at 1.
TEST(ByteBuffer, RefusedWritesLeaveTheBufferUnchanged) {
    struct Case {
        const char* name;
        std::function<bool(ByteBuffer&)> write;
    } cases[] = {
        {"negative coord", [](ByteBuffer& b) { return b.writeCoord(-1.0f); }},
        {"NaN coord", [](ByteBuffer& b) { return b.writeCoord(std::nanf("")); }},
        {"negative scaled float", [](ByteBuffer& b) { return b.writeFloat1000(-1.5f); }},
        {"infinite scaled float", [](ByteBuffer& b) { return b.writeFloat100(INFINITY); }},
        {"scaled float past int32", [](ByteBuffer& b) { return b.writeFloat1000(3e6f); }},
        {"negative path", [](ByteBuffer& b) { return b.writePath(-0.1f, 1); }},
        {"path index 0", [](ByteBuffer& b) { return b.writePath(1.0f, 0); }},
        {"INT64_MIN with sign bit", [](ByteBuffer& b) { return b.pbcWriteInt64WithSignBit(INT64_MIN); }},
        {"string past the end of the storage", [](ByteBuffer& b) {
             // A write position past the one-byte storage makes the string write refused; the
             // position is then put back to 1 so the shared checks still apply.
             b.setWpos(10);
             bool ok = b.writeString("abc");
             b.setWpos(1);
             return ok;
         }},
        {"null json view", [](ByteBuffer& b) { return b.writeJsonString(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBuffer b;
        b.setOpt(true, false);
        b.writeByte(7);
        EXPECT_FALSE(c.write(b));
        EXPECT_EQ(Hex({7}), Hex(b.bytes()));
        EXPECT_EQ(1, b.getWpos());
    }
    // A refused path point does not move the writer's state: the next delta is still against x = 10.
    TestBuffer p;
    p.setOpt(true, false);
    ASSERT_TRUE(p.writePath(1.0f, 1));
    ASSERT_TRUE(p.writePath(1.0f, 2));
    // NaN is refused, and the following point 3 still comes out as 0x0A, the same as if the
    // refused call had never happened.
    EXPECT_FALSE(p.writePath(NAN, 3));
    ASSERT_TRUE(p.writePath(1.5f, 3));
    EXPECT_EQ(Hex({0x0A, 0x0A, 0x0A}), Hex(p.bytes()));
}

// Append refuses zero length. As the sizes show, resize grows the storage but never shrinks it
// below its current size.
TEST(ByteBuffer, RawAccess) {
    ByteBuffer b;
    EXPECT_FALSE(b.Append("x", 0));
    EXPECT_EQ(0u, b.size());
    b.Append("\x01\x02\x03", 3);
    b.resize(2);
    EXPECT_EQ(3u, b.size());
    b.resize(5);
    EXPECT_EQ(5u, b.size());

    // A short read fails without moving the position; the destination is zeroed.
    b.setRpos(2);
    uint8_t dest[8];
    std::memset(dest, 0xAA, sizeof(dest));
    EXPECT_FALSE(b.read(dest, 8));
    EXPECT_EQ(Bytes(8, 0), Bytes(dest, dest + 8));
    EXPECT_EQ(2, b.getRpos());
    // Three bytes remain from position 2: the last appended byte, 3, followed by the two bytes
    // added by resize(5).
    EXPECT_TRUE(b.read(dest, 3));
    EXPECT_EQ(3, dest[0]);
    EXPECT_EQ(5, b.getRpos());
    // At the end of the storage, a one-byte pointer read answers null.
    EXPECT_EQ(nullptr, b.Read(1));

    ByteBuffer n;
    n.setOpt(true, false);
    // nopbc_Write stores the fixed-width two bytes even in PBC mode. nopbc_Read reads them back
    // the same way, which leaves nothing for the one-byte read.
    n.nopbc_Write(static_cast<uint16_t>(0x0102));
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    EXPECT_TRUE(n.nopbc_Read(u16));
    EXPECT_EQ(0x0102, u16);
    EXPECT_FALSE(n.nopbc_Read(u8));
}

TEST(ByteBuffer, AppendRefusedAtTheSizeCap) {
    TestBuffer b;
    // The storage is filled to two below the cap and the write position is set to its end: one
    // byte fits and reaches cap minus one, then a further byte or a four-byte int is refused.
    b.resize(ByteBuffer::MAX_APPEND_STORAGE - 2);
    b.setWpos(static_cast<int>(ByteBuffer::MAX_APPEND_STORAGE - 2));
    EXPECT_TRUE(b.Append("a", 1));
    EXPECT_FALSE(b.Append("b", 1));
    EXPECT_FALSE(b.writeInt(1));
    EXPECT_EQ(ByteBuffer::MAX_APPEND_STORAGE - 1, b.size());
    // Strings are bounded by the codec only.
    EXPECT_TRUE(b.writeString("xyz"));
    // One length byte plus three characters: (cap − 1) + 4 = cap + 3.
    EXPECT_EQ(ByteBuffer::MAX_APPEND_STORAGE + 3, b.size());
}

TEST(ByteBuffer, ModeSwitchAndClear) {
    TestBuffer b;
    // Raw 300 is 2C 01 00 00. In PBC mode 300 is the varint AC 02: the low seven bits 0x2C with
    // the continue bit set, then 2. Path point 1 at 5.0 is 50, or 0x32. The reads below switch
    // mode between fields to match how each field was written.
    b.writeUInt(300);
    b.setOpt(true, false);
    b.writeUInt(300);
    b.writePath(5.0f, 1);
    EXPECT_EQ(Hex({0x2C, 0x01, 0x00, 0x00, 0xAC, 0x02, 0x32}), Hex(b.bytes()));
    b.setOpt(false, false);
    EXPECT_EQ(300u, b.readUInt());
    b.setOpt(true, false);
    EXPECT_EQ(300u, b.readUInt());

    // clear empties the storage and resets both positions; the checks below show it also resets
    // the mode and the path state.
    b.clear(false, false);
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(0, b.getRpos());
    EXPECT_EQ(0, b.getWpos());
    EXPECT_FALSE(b.isPBC());
    // The path state starts over: element 3 is a delta against 0.
    b.setOpt(true, false);
    b.writePath(1.0f, 3);
    EXPECT_EQ(Hex({0x14}), Hex(b.bytes()));
}

namespace {
// Runs inside lua_cpcall with the buffer as argument 1. With the state attached, the failing
// readInt raises a Lua error and does not return. The reset and the fallback error below are
// reached only if nothing was raised, and the fallback message would then fail the prefix check.
int ReadIntInScriptCall(lua_State* L) {
    ByteBuffer* b = static_cast<ByteBuffer*>(lua_touserdata(L, 1));
    b->SetLuaState(L);
    b->readInt();
    b->SetLuaState(nullptr);
    lua_pushstring(L, "not raised");
    return lua_error(L);
}
}  // namespace

TEST(ByteBuffer, FailureDuringScriptCallRaisesScriptError) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(nullptr, L);
    ByteBuffer b;
    b.Append("\x01\x02\x03", 3);
    // lua_cpcall answers nonzero when the called function raised an error, and leaves the message
    // on top of the stack.
    ASSERT_NE(0, lua_cpcall(L, ReadIntInScriptCall, &b));
    std::string msg = lua_tostring(L, -1);
    EXPECT_EQ(0u, msg.find("readInt error,luaopCode:0(")) << msg;
    EXPECT_EQ(0, b.getRpos());
    lua_close(L);
    // Outside a script call the same read answers 0.
    b.SetLuaState(nullptr);
    EXPECT_EQ(0, b.readInt());
}
