/*
 * Tests the encoder of Lua tables into the compact binary message format and, through the decoder,
 * the way back. A fixture evaluates a Lua expression, encodes it under a named schema into one
 * preallocated writable buffer, and copies out the bytes. It also decodes the bytes back into a
 * Lua table and compares the two with the script-side `deq`. Each test drives these helpers with
 * table-driven cases: golden byte vectors, numeric ranges, structural errors, length and size
 * limits, nesting depth, the direct and checked write paths, and the table text.
 */
#include <gtest/gtest.h>

#include <string>

#include "PB_Lua/pb_enc_dec.h"
#include "pb_test_util.h"
#include "util/BinBufAlloc.h"
#include "util/BinBufFixed.h"

using namespace pbtest;

namespace {

// Fixture shared by every encoder test: a Lua state with the test helpers, a growable encode
// buffer and an encoder built with no owner.
class CPBEncode : public ::testing::Test {
protected:
    // Schemas are loaded before the buffer is set up, because `Msg` looks messages up by name in
    // the loaded schemas.
    void SetUp() override {
        EnsureCodecSchemas();
        // The buffer is allocated at the same size as the module's encode buffer, so the
        // size-limit test can check that encoding never grows it.
        buf.InitAlloc(PB_ENCODE_BUF_SIZE);
        buf.SetWritable(true);
    }

    // Encodes the Lua expression as msg; checks the stack is unchanged.
    bool Enc(const char* msg, const std::string& expr, Bytes& out, std::string& err,
             std::string* text = nullptr) {
        // `lua.Push` leaves the evaluated expression on top, so `top` is both its stack index and
        // the depth Encode must leave behind. `len` starts at -1 so that a failure which never
        // sets it is caught by the zero check below.
        lua.Push(expr);
        int top = lua_gettop(lua.L);
        int len = -1;
        bool ok = enc.Encode(lua.L, top, len, err, text, Msg(msg), buf);
        EXPECT_EQ(top, lua_gettop(lua.L)) << expr;
        // Pops the pushed expression only after the depth check, so every call leaves the stack as
        // it found it.
        lua_pop(lua.L, 1);
        // Copies exactly `len` bytes from the start of the shared buffer on success and nothing on
        // failure. Earlier bytes left in the buffer are therefore never read as output.
        out.assign(buf.GetBinBuffer(), buf.GetBinBuffer() + (ok ? len : 0));
        if (!ok) {
            EXPECT_EQ(0, len);
        }
        return ok;
    }
    // Runs an encode that must fail and returns only the error text, so callers can match a
    // substring of it.
    std::string EncErr(const char* msg, const std::string& expr) {
        Bytes out;
        std::string err;
        EXPECT_FALSE(Enc(msg, expr, out, err)) << expr;
        return err;
    }
    // Decodes bytes and compares with the expression through deq.
    void ExpectDecodes(const char* msg, const Bytes& bytes, const std::string& expr) {
        // The fixed view wraps a mutable pointer, so the bytes are copied first and the caller's
        // vector is never touched by the decoder.
        CBinBufFixed view;
        Bytes copy = bytes;
        view.InitFixBuf(copy.data(), static_cast<int>(copy.size()), false);
        // Decode starts at position 0 and must push exactly one table, which is checked against
        // the saved depth before it is stored.
        PBDecode::CPBDecode dec(nullptr, lua.L);
        int top = lua_gettop(lua.L);
        int pos = 0;
        std::string err;
        ASSERT_TRUE(dec.Decode(lua.L, pos, err, nullptr, Msg(msg), view)) << err << " " << Hex(bytes);
        ASSERT_EQ(top + 1, lua_gettop(lua.L));
        // Stores the decoded table as the global `got`, so the Lua comparison and the failure dump
        // can both reach it by name.
        lua_setglobal(lua.L, "got");
        EXPECT_TRUE(lua.Bool("deq(got, " + expr + ")")) << lua.Str("dump(got)") << " vs " << expr;
    }

    // Each test gets a fresh Lua state, buffer and encoder, so no case sees another test's globals
    // or buffer contents.
    LuaState lua;
    CBinBufAlloc buf;
    PBEncode::CPBEncode enc{nullptr};
};

// Each case is checked in both directions: the table must encode to exactly these bytes, and these
// bytes must decode to a table equal to the expression. Either change alone fails the test.
TEST_F(CPBEncode, GoldenVectorsBothWays) {
    struct Case {
        const char* msg;
        const char* expr;
        Bytes bytes;
    } cases[] = {
        {"t.M", "{a=300}", B({0x03, 0x02, 0x02, 0x00, 0xAC, 0x02})},
        {"t.M", "{a=1, s='hi'}", B({0x03, 0x0A, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x68, 0x69})},
        {"t.Empty", "{}", B({0x00, 0x00})},
        {"t.OptM", "{}", B({0x03, 0x00})},
        {"t.Signed", "{plain=-1}", B({0x05, 0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"t.Signed", "{sole=-1}", B({0x05, 0x04, 0x01, 0x00, 0x03})},
        {"t.Signed", "{sole=1}", B({0x05, 0x04, 0x01, 0x00, 0x02})},
        {"t.Signed", "{bigsole=-5}", B({0x05, 0x10, 0x01, 0x00, 0x0B})},
        {"t.Signed", "{big=-1}",
         B({0x05, 0x08, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"t.Signed", "{plain=-2147483648}", B({0x05, 0x02, 0x05, 0x00, 0x80, 0x80, 0x80, 0x80, 0x08})},
        {"t.Lists", "{list={10, 20}}", B({0x07, 0x02, 0x03, 0x00, 0x02, 0x0A, 0x14})},
        {"t.Lists", "{list={}}", B({0x07, 0x02, 0x01, 0x00, 0x00})},
        {"t.Lists", "{hash={[7]=1}}", B({0x07, 0x04, 0x04, 0x00, 0x01, 0x00, 0x07, 0x01})},
        {"t.Lists", "{path={12.5, 45.5, 13.0, 45.0}}",
         B({0x07, 0x08, 0x06, 0x00, 0x04, 0x7D, 0xC7, 0x03, 0x0A, 0x0B})},
        {"t.Lists", "{names={'a', ''}}", B({0x07, 0x20, 0x04, 0x00, 0x02, 0x01, 0x61, 0x00})},
        {"t.Lists", "{nodes={[3]={v=1}}}",
         B({0x07, 0x40, 0x08, 0x00, 0x01, 0x00, 0x03, 0x03, 0x02, 0x01, 0x00, 0x01})},
        {"t.Node", "{v=1, next={v=2}}",
         B({0x03, 0x06, 0x01, 0x00, 0x01, 0x05, 0x00, 0x03, 0x02, 0x01, 0x00, 0x02})},
        {"t.Opt", "{flag=false}", B({0x11, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00})},
        {"t.Opt", "{f10=3}", B({0x11, 0x00, 0x80, 0x00, 0x01, 0x00, 0x1E})},
        {"t.Opt", "{f100=1.25}", B({0x11, 0x00, 0x40, 0x00, 0x01, 0x00, 0x7D})},
        {"t.Opt", "{c=12.5}", B({0x11, 0x00, 0x00, 0x01, 0x01, 0x00, 0x7D})},
        {"t.Opt", "{u64=4294967296}", B({0x11, 0x00, 0x01, 0x00, 0x05, 0x00, 0x80, 0x80, 0x80, 0x80, 0x10})},
    };
    // Compares hex strings rather than raw vectors so that a mismatch prints readable bytes.
    for (const Case& c : cases) {
        Bytes out;
        std::string err;
        EXPECT_TRUE(Enc(c.msg, c.expr, out, err)) << c.expr << ": " << err;
        EXPECT_EQ(Hex(c.bytes), Hex(out)) << c.msg << " " << c.expr;
        ExpectDecodes(c.msg, c.bytes, c.expr);
    }
}

// An empty table still writes the full bitmap for every field id, 27 bytes in all. Setting one
// field adds exactly three bytes on top of that fixed part.
TEST_F(CPBEncode, WideMessageWritesFullBitmap) {
    Bytes out;
    std::string err;
    ASSERT_TRUE(Enc("t.Wide", "{}", out, err)) << err;
    Bytes want(27, 0);
    want[0] = 0xC8;
    EXPECT_EQ(Hex(want), Hex(out));
    ASSERT_TRUE(Enc("t.Wide", "{b=1}", out, err)) << err;
    // 27 bytes of header and bitmap plus 3 for the single field `b`.
    ASSERT_EQ(27u + 3, out.size());
    EXPECT_EQ(0x01, out[1 + 200 / 8]);  // bit 0 of byte 25
}

// Schema kinds convert Lua values where the meaning is clear: a number given to a string field is
// written as its decimal digits, and a numeric string given to an integer field is parsed.
TEST_F(CPBEncode, NumberAndStringConversions) {
    Bytes out;
    std::string err;
    ASSERT_TRUE(Enc("t.OptM", "{s=12}", out, err)) << err;
    EXPECT_EQ(Hex(B({0x03, 0x08, 0x03, 0x00, 0x02, '1', '2'})), Hex(out));
    ASSERT_TRUE(Enc("t.OptM", "{a='7'}", out, err)) << err;
    EXPECT_EQ(Hex(B({0x03, 0x02, 0x01, 0x00, 0x07})), Hex(out));
    ASSERT_TRUE(Enc("t.OptM", "{a=7.9}", out, err)) << err;  // truncated toward zero
    EXPECT_EQ(Hex(B({0x03, 0x02, 0x01, 0x00, 0x07})), Hex(out));
}

// Walks each integer and float kind at its last accepted value and its first refused one. A null
// error means the table must encode; otherwise the error must contain the given text.
TEST_F(CPBEncode, RangeBoundaries) {
    struct Case {
        const char* expr;
        const char* err;  // null: encodes
    } cases[] = {
        {"{i8=127}", nullptr},
        {"{i8=-128}", nullptr},
        {"{i8=128}", "PBEncode Value error.int 8(128) overflow.msg_name:Opt field:Opt.i8."},
        {"{u8=255}", nullptr},
        {"{u8=256}", "PBEncode Value error.unsigned int 8(256)  overflow.msg_name:Opt field:Opt.u8."},
        {"{u8=-1}", "PBEncode Value error.unsigned int 8(-1)  overflow.msg_name:Opt field:Opt.u8."},
        {"{i16=-32768}", nullptr},
        {"{i16=32768}", "PBEncode Value error.int 16(32768) overflow.msg_name:Opt field:Opt.i16."},
        {"{u16=65536}", "PBEncode Value error.unsigned int 16(65536) overflow.msg_name:Opt field:Opt.u16."},
        {"{i32=-2147483648}", nullptr},
        {"{i32=2147483648}", "PBEncode Value error.int 32(2147483648) overflow.msg_name:Opt field:Opt.i32."},
        {"{u32=4294967295}", nullptr},
        {"{u32=4294967296}",
         "PBEncode Value error.unsigned int 32(4294967296) overflow.msg_name:Opt field:Opt.u32."},
        {"{i32=1e300}", "PBEncode Value error.int 32(1e+300) overflow.msg_name:Opt field:Opt.i32."},
        {"{i32=0/0}", "overflow.msg_name:Opt field:Opt.i32."},
        {"{i64=-2^63}", nullptr},
        {"{i64=2^63}",
         "PBEncode Value error.int 64(9.2233720368548e+18) overflow.msg_name:Opt field:Opt.i64."},
        {"{u64=2^64 - 2^11}", nullptr},
        {"{u64=2^64}",
         "PBEncode Value error.unsigned int 64(1.844674407371e+19) overflow.msg_name:Opt field:Opt.u64."},
        {"{u64=-1}", "PBEncode Value error.unsigned int 64(-1) overflow.msg_name:Opt field:Opt.u64."},
        {"{f=1e39}", "PBEncode Value error.float(1e+39) overflow.msg_name:Opt field:Opt.f."},
        {"{f=1/0}", nullptr},
        {"{f10=-1}",
         "PBEncode Value error.PBDT_FLOAT10 failed to write field data.msg_name:Opt field:Opt.f10."},
        {"{f1000=5e6}",
         "PBEncode Value error.PBDT_FLOAT1000 failed to write field data.msg_name:Opt field:Opt.f1000."},
        {"{c=-1}", "PBEncode Value error.coord failed to write field data.msg_name:Opt field:Opt.c."},
        {"{p=1}", "PBEncode Value error.path failed to write field data.msg_name:Opt field:Opt.p."},
        {"{i32='x'}", "PBEncode Value error.number wanted.msg_name:Opt field:Opt.i32."},
        {"{i32=true}", "PBEncode Value error.number wanted.msg_name:Opt field:Opt.i32."},
        {"{i32={}}",
         "PBEncode Value error.is_table error.table disallow.only called by std::string or int.msg_name:Opt "
         "field:Opt.i32."},
        {"{flag=1}", "PBEncode Value error.bool wanted.msg_name:Opt field:Opt.flag."},
        {"{str=true}", "PBEncode Value error.string wanted.msg_name:Opt field:Opt.str."},
        {"{bin=false}", "PBEncode Value error.blob wanted.msg_name:Opt field:Opt.bin."},
    };
    // A substring match lets the NaN case check only the message tail, leaving its printed value
    // unchecked.
    for (const Case& c : cases) {
        Bytes out;
        std::string err;
        bool ok = Enc("t.Opt", c.expr, out, err);
        if (!c.err) {
            EXPECT_TRUE(ok) << c.expr << ": " << err;
        } else {
            EXPECT_FALSE(ok) << c.expr;
            EXPECT_NE(std::string::npos, err.find(c.err)) << c.expr << ": " << err;
        }
    }
}

// Errors in the table's shape rather than its values: missing required fields, wrong Lua types for
// messages, arrays and int hashes, and keys that are not sequential or out of range.
TEST_F(CPBEncode, StructuralErrors) {
    struct Case {
        const char* msg;
        const char* expr;
        const char* err;
    } cases[] = {
        {"t.M", "{s='x'}", "PBEncode_Table field M.a required!"},
        {"t.M", "nil", "M"},
        {"t.M", "5", "Enncode_Table error.table needed.msg_name:M .msg:M."},
        {"t.Node", "{next=5}", "Enncode_Table error.table needed.msg_name:Node .msg:Node."},
        {"t.Lists", "{list=5}", "PBEncode_Field error.array wanted.msg_name:Lists.Lists.list."},
        {"t.Lists", "{hash='x'}", "PBEncode_Field error.inthash wanted.msg_name:Lists.Lists.hash."},
        {"t.Lists", "{list={10, 20, x=1}}",
         "PBEncode_Array error.iKey:0!=iIndex:3.msg_name:Lists field:Lists.list."},
        {"t.Lists", "{list={[1]=10, [3]=30}}", "PBEncode_Array error.iKey:"},
        {"t.Lists", "{hash={x=1}}",
         "PBEncode_IntHash error.key must be number.msg_name:Lists field:Lists.hash."},
        {"t.Lists", "{hash={[1.5]=1}}", "PBEncode_IntHash error.key(1) must be an integer in 0..4294967295"},
        {"t.Lists", "{hash={[-1]=1}}", "PBEncode_IntHash error.key(-1) must be an integer"},
        {"t.Lists", "{hash={[2^32]=1}}", "PBEncode_IntHash error.key(4294967296) must be an integer"},
        {"t.Lists", "{path={1, 0}}", "PBEncode value error.path  fCoord<=0.msg_name:Lists field:Lists.path."},
        {"t.Lists", "{single=1}",
         "PBEncode Value error.path failed to write field data.msg_name:Lists field:Lists.single."},
    };
    // Each case must fail, and its error text must contain the listed fragment.
    for (const Case& c : cases) {
        std::string err = EncErr(c.msg, c.expr);
        EXPECT_NE(std::string::npos, err.find(c.err)) << c.expr << ": " << err;
    }
    // A numeric string is a key like its number.
    Bytes out;
    // The string key '7' must give the same bytes as the golden case for `{hash={[7]=1}}`.
    std::string err;
    ASSERT_TRUE(Enc("t.Lists", "{hash={['7']=1}}", out, err)) << err;
    EXPECT_EQ(Hex(B({0x07, 0x04, 0x04, 0x00, 0x01, 0x00, 0x07, 0x01})), Hex(out));
}

// Lengths around the 16-bit boundary must still round-trip. The size limits on a single value, on
// item counts and on the whole message must refuse cleanly without growing the buffer.
TEST_F(CPBEncode, LengthCountAndSizeLimits) {
    Bytes out;
    std::string err;
    // The length field keeps the low 16 bits of a value's length; a known field is read back by its form.
    struct Long {
        const char* msg;
        const char* expr;   // builds the table `v`
        int valueLen;       // bytes of the first field's value
        const char* check;  // what the decoded table must satisfy
    } longs[] = {
        {"t.Opt", "v = {bin=string.rep('x', 65532)}", 65535, "#got.bin == 65532"},
        {"t.Opt", "v = {bin=string.rep('x', 65533)}", 65536, "#got.bin == 65533"},
        {"t.Opt", "v = {bin=string.rep('x', 69997), flag=true}", 70000, "#got.bin == 69997 and got.flag"},
        {"t.Lists", "v = {names={string.rep('x', 40000), string.rep('y', 40000)}}", 80007,
         "got.names[2] == string.rep('y', 40000)"},
        {"t.Lists", "v = {hash={}} for i = 1, 65535 do v.hash[i] = 1 end",
         2 + 127 + 16256 * 2 + 49152 * 3 + 65535, "#got.hash == 65535"},
    };
    // Each case builds the global `v` in Lua and encodes it by name, so large tables are never
    // passed as source text.
    for (const Long& c : longs) {
        lua.Run(c.expr);
        ASSERT_TRUE(Enc(c.msg, "v", out, err)) << c.expr << ": " << err;
        // `field_id_max / 8 + 2` skips one header byte and `field_id_max / 8 + 1` bitmap bytes.
        // For example, a `field_id_max` of 16 puts the length at byte 4.
        const size_t lenPos = Msg(c.msg).field_id_max / 8 + 2;  // H, bitmap, then the first present field
        // Only the low 16 bits are stored, so a 65536-byte value reads 0 and a 70000-byte value
        // reads 4464. The decode that follows must still recover the full value.
        EXPECT_EQ(c.valueLen % 65536, out[lenPos] | (out[lenPos + 1] << 8)) << c.expr;
        ExpectDecodes(c.msg, out, "v");
        EXPECT_TRUE(lua.Bool(c.check)) << c.expr;
    }
    // Only a value above 1 MiB fails, before anything of it is written.
    EXPECT_NE(std::string::npos,
              EncErr("t.Opt", "{bin=string.rep('x', 1048577)}")
                  .find("PBEncode_Table iFieldLen:1048577 cant greater than 1M.field Opt.bin!"));
    // 65536 items is one more than the 65535 that encoded above.
    lua.Run("h = {} for i = 1, 65536 do h[i] = 1 end");
    EXPECT_NE(std::string::npos, EncErr("t.Lists", "{hash=h}").find("more than 65535 items"));
    // The whole message is limited to PB_MAX_MESSAGE_SIZE and the buffer never grows past it.
    lua.Run("big = {} for i = 1, 16 do big['b' .. i] = string.rep('z', 65000) end");
    // Sixteen blobs of 65000 bytes, 1,040,000 in all, fit. A seventeenth brings the total to
    // 1,105,000, which fails while writing.
    ASSERT_TRUE(Enc("t.Big", "big", out, err)) << err;
    lua.Run("big.b17 = string.rep('z', 65000)");
    EXPECT_NE(std::string::npos, EncErr("t.Big", "big").find("failed to write blob"));
    // The buffer size must be unchanged after the failed large encode.
    EXPECT_EQ(PB_ENCODE_BUF_SIZE, buf.GetBufSize());
}

// A table whose `next` is itself, and one reachable from its own `kids` list, both recurse until
// the depth limit stops them instead of looping.
TEST_F(CPBEncode, CyclicTableFailsWithDepthError) {
    lua.Run("cyc = {v=1} cyc.next = cyc  loop = {v=2} loop.kids = {loop}");
    EXPECT_NE(std::string::npos, EncErr("t.Node", "cyc").find("nesting deeper than"));
    EXPECT_NE(std::string::npos, EncErr("t.Node", "loop").find("nesting deeper than"));
    // The deepest allowed chain still encodes.
    lua.Run("deep = {v=0} local n = deep for i = 1, 63 do n.next = {v=i} n = n.next end");
    Bytes out;
    std::string err;
    EXPECT_TRUE(Enc("t.Node", "deep", out, err)) << err;
}

// Scalar fields are stored straight into the buffer unless the table text is wanted; both ways must give the
// same bytes for every kind, edge value and length, and refuse the same values.
TEST_F(CPBEncode, DirectAndCheckedWritesAgree) {
    // Cases cover every scalar kind at its edges, varint lengths around the 127, 16383 and 65535
    // byte marks, and values that must be refused.
    const struct {
        const char* msg;
        const char* expr;
    } cases[] = {
        {"t.Signed", "{plain=-1, sole=-1, big=-1, bigsole=-1}"},
        {"t.Signed", "{plain=-2147483648, sole=-2147483647, big=-2^63, bigsole=-(2^63) + 2^11}"},
        {"t.Signed", "{plain=2147483647, sole=2147483647, big=2^62, bigsole=2^62}"},
        {"t.Signed", "{sole=-2147483648}"},
        {"t.Signed", "{bigsole=-2^63}"},
        {"t.Opt", "{i32=7.9, u32=4294967295, i64=-7.9, u64=2^64 - 2^11, flag=false}"},
        {"t.Opt", "{u32=-1}"},
        {"t.Opt", "{u32=4294967296}"},
        {"t.Opt", "{i32=0/0}"},
        {"t.Opt", "{u64=-0.5, f=-0.0}"},
        {"t.Opt", "{f=1/0, flag=true}"},
        {"t.Opt", "{f=3.5e38}"},
        {"t.Opt", "{f=1e-46, i32='12', str=12}"},
        {"t.Opt", "{str='', bin=''}"},
        {"t.Opt", "{str=string.rep('s', 127), bin=string.rep('b', 128)}"},
        {"t.Opt", "{str=string.rep('s', 16383), bin=string.rep('b', 16384)}"},
        {"t.Opt", "{str=string.rep('s', 65530), bin=string.rep('b', 65531)}"},
        {"t.Opt", "{flag=1}"},
        {"t.Opt", "{str=true}"},
        {"t.M", "{a=300, s='hi'}"},
    };
    for (const auto& c : cases) {
        Bytes direct, checked;
        std::string directErr, checkedErr, text;
        // Passing `text` is what selects the checked path. The two calls must agree on success, on
        // every byte and on the exact error string.
        const bool directOk = Enc(c.msg, c.expr, direct, directErr);
        const bool checkedOk = Enc(c.msg, c.expr, checked, checkedErr, &text);
        EXPECT_EQ(checkedOk, directOk) << c.expr;
        EXPECT_EQ(Hex(checked), Hex(direct)) << c.expr;
        EXPECT_EQ(checkedErr, directErr) << c.expr;
    }
}

// The table text gives strings quoted, path coordinates with five decimals and blobs as their
// length only. Fields appear in the fixed order pinned here, not the order of the table
// constructor.
TEST_F(CPBEncode, TableText) {
    Bytes out;
    std::string err, text;
    ASSERT_TRUE(Enc("t.M", "{a=1, s='hi'}", out, err, &text)) << err;
    EXPECT_EQ("{a=1,s='hi'}", text);
    ASSERT_TRUE(Enc("t.Lists", "{list={1,2}, hash={[7]=1}, path={1.5}}", out, err, &text)) << err;
    EXPECT_EQ("{list={1,2},hash={[7]=1},path={1.50000}}", text);
    ASSERT_TRUE(Enc("t.Opt", "{bin='abc', flag=true, i64=-3}", out, err, &text)) << err;
    EXPECT_EQ("{i64=-3,bin='BLOB len:3',flag=true}", text);
}

}  // namespace
