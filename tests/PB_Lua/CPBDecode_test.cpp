#include <gtest/gtest.h>

#include <string>

#include "PB_Lua/pb_enc_dec.h"
#include "pb_test_util.h"
#include "util/BinBufAlloc.h"
#include "util/BinBufFixed.h"

using namespace pbtest;

namespace {

class CPBDecode : public ::testing::Test {
protected:
    void SetUp() override { EnsureCodecSchemas(); }

    // Decodes bytes as msg. On success the table is stored in the global `got`. The stack must grow by one
    // exactly on success.
    bool Dec(const char* msg, const Bytes& bytes, std::string& err, std::string* text = nullptr) {
        Bytes copy = bytes;
        CBinBufFixed view;
        view.InitFixBuf(copy.data(), static_cast<int>(copy.size()), false);
        PBDecode::CPBDecode dec(nullptr, lua.L);
        int top = lua_gettop(lua.L);
        int pos = 0;
        bool ok = dec.Decode(lua.L, pos, err, text, Msg(msg), view) != nullptr;
        EXPECT_EQ(top + (ok ? 1 : 0), lua_gettop(lua.L)) << Hex(bytes);
        if (ok) lua_setglobal(lua.L, "got");
        if (!ok) {
            EXPECT_FALSE(err.empty());
        }
        return ok;
    }

    LuaState lua;
};

TEST_F(CPBDecode, AcceptsAndRefuses) {
    struct Case {
        const char* msg;
        Bytes bytes;
        const char* expect;  // Lua table expression on success, or a part of the error text
        bool ok;
    } cases[] = {
        {"t.M", B({0x03, 0x02, 0x02, 0x00, 0xAC, 0x02, 0x00}), "error on pb_decode.msg_name:M.iLenLeft:1!=0.",
         false},
        {"t.M", B({0x03, 0x00}), "required field not found:M.a!.", false},
        {"t.OptM", B({0x03, 0x00}), "{}", true},
        // id 2 is unknown to the schema: skipped by its length
        {"t.OptM", B({0x03, 0x06, 0x01, 0x00, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}), "{a=5}", true},
        {"t.OptM", B({0x03, 0x04, 0x03, 0x00, 0xAA, 0xBB}), "unknown field_id:2 len:3 runs past the data",
         false},
        // the sender knew only id 1; ids above its H are absent
        {"t.OptM", B({0x01, 0x02, 0x01, 0x00, 0x05}), "{a=5}", true},
        // the sender knew more ids than the schema: bit 9 is skipped
        {"t.OptM", B({0x09, 0x02, 0x02, 0x01, 0x00, 0x05, 0x01, 0x00, 0x07}), "{a=5}", true},
        {"t.M", B({0x03, 0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "{a=4294967295}", true},
        {"t.Signed", B({0x05, 0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "{plain=-1}", true},
        {"t.Opt", B({0x11, 0x00, 0x80, 0x00, 0x01, 0x00, 0x1E}), "{f10=3}", true},
        {"t.Lists", B({0x07, 0x04, 0x04, 0x00, 0x01, 0x00, 0x07, 0x01}), "{hash={[7]=1}}", true},
        // a repeated key overwrites
        {"t.Lists", B({0x07, 0x04, 0x06, 0x00, 0x02, 0x00, 0x07, 0x01, 0x07, 0x02}), "{hash={[7]=2}}", true},
        {"t.M", B({}), "decoding table error.failed to get fieldIdMax.msg:M.", false},
        {"t.Wide", B({0xC8, 0x00}), "PBDecode_Table error.failed to read field cnt.msg:Wide.", false},
        {"t.M", B({0x03, 0x02, 0x02}), "failed to read field data len.field:M field_id:1!.", false},
        // declared length 3, value uses 2
        {"t.M", B({0x03, 0x02, 0x03, 0x00, 0xAC, 0x02, 0x00}),
         "field data len:3 but value used 2 bytes.msg:M field:a.", false},
        // declared length 1, value uses 2
        {"t.OptM", B({0x03, 0x0A, 0x01, 0x00, 0xAC, 0x02, 0x00, 0x00}),
         "field data len:1 but value used 2 bytes", false},
        {"t.M", B({0x03, 0x02, 0x09, 0x00, 0x01}), "field data len:9 runs past the data.msg:M field:a.",
         false},
        {"t.M", B({0x03, 0x02, 0x00, 0x00}),
         "error on decoding value.PBDecode Value no more data.msg:M field:a.", false},
        {"t.Lists", B({0x07, 0x02, 0x02, 0x00, 0x01, 0x80}),
         "PBDeccode_Value error.uint 32 .msg_name:Lists field:Lists.list.", false},
        {"t.Lists", B({0x07, 0x04, 0x01, 0x00, 0x01}),
         "decoding inthash error.failed to get cnt.msg:Lists field:hash.", false},
        {"t.Lists", B({0x07, 0x04, 0x02, 0x00, 0x01, 0x00}),
         "decoding inthash error.failed to get key.msg:Lists field:hash.", false},
        {"t.Lists", B({0x07, 0x02, 0x00, 0x00}),
         "decoding array error.failed to get element count.msg:Lists field:list.", false},
        // a count far beyond the data: the list fails on the data, whatever room the count asks for
        {"t.Lists", B({0x07, 0x02, 0x07, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x80}),
         "PBDeccode_Value error.uint 32 .msg_name:Lists field:Lists.list.", false},
        {"t.OptM", B({0x03, 0x08, 0x02, 0x00, 0x05, 0x41}),
         "error on decoding value.failed to get string .msg:OptM field:s.", false},
        // a path delta below 0
        {"t.Lists", B({0x07, 0x08, 0x04, 0x00, 0x03, 0x01, 0x01, 0x05}),
         "error on decoding .value to get path val.msg:Lists field:path.", false},
    };
    for (const Case& c : cases) {
        std::string err;
        bool ok = Dec(c.msg, c.bytes, err);
        ASSERT_EQ(c.ok, ok) << Hex(c.bytes) << ": " << err;
        if (ok) {
            EXPECT_TRUE(lua.Bool(std::string("deq(got, ") + c.expect + ")"))
                << lua.Str("dump(got)") << " vs " << c.expect;
        } else {
            EXPECT_NE(std::string::npos, err.find(c.expect)) << Hex(c.bytes) << ": " << err;
        }
    }
}

// Encodes a message using every type and checks that each proper prefix fails cleanly.
TEST_F(CPBDecode, EveryProperPrefixOfFullMessageFails) {
    lua.Run(R"(
        full = {i8=-5, u8=200, i16=-300, u16=60000, i32=-70000, u32=4000000000, i64=-2^40, u64=2^50,
                str='text', bin='\0\1\2', flag=true, f=1.5, f1000=2.125, f100=3.25, f10=4.5, c=100.5,
                p={10, 20, 10.5, 19.5}, node={v=1, kids={{v=2}, {v=3, next={v=4}}}}, ih={[1]=-1, [99]=2},
                ms={{a=1}, {a=2, s='x'}}}
        ok, bytes = pb.pb_encode(env, 't.All', false, full)
        assert(ok, bytes)
    )");
    std::string s = lua.Str("bytes");
    Bytes all(s.begin(), s.end());
    std::string err, text;
    ASSERT_TRUE(Dec("t.All", all, err, &text)) << err;
    EXPECT_TRUE(lua.Bool("deq(got, full)")) << lua.Str("dump(got)");
    for (size_t n = 0; n < all.size(); ++n) {
        Bytes prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(Dec("t.All", prefix, err)) << "prefix of " << n << " bytes decoded";
    }
}

TEST_F(CPBDecode, NestingDepthIsLimited) {
    // Node chains through field 2 (next): each level is H=3, bitmap 0x04, u16 length, then the next level.
    auto chain = [](int levels) {
        Bytes b = B({0x03, 0x00});
        for (int i = 1; i < levels; ++i) {
            Bytes outer = B({0x03, 0x04, static_cast<int>(b.size() & 0xFF), static_cast<int>(b.size() >> 8)});
            outer.insert(outer.end(), b.begin(), b.end());
            b = outer;
        }
        return b;
    };
    std::string err;
    EXPECT_TRUE(Dec("t.Node", chain(PB_MAX_NESTING_DEPTH), err)) << err;
    EXPECT_FALSE(Dec("t.Node", chain(PB_MAX_NESTING_DEPTH + 1), err));
    EXPECT_NE(std::string::npos, err.find("nesting deeper than")) << err;
    // Nodes nested through repeated kids, far deeper than the limit, fail the same way.
    Bytes deep = B({0x03, 0x00});
    for (int i = 1; i < 1000; ++i) {
        const int len = static_cast<int>(deep.size()) + 1;  // count byte + element
        Bytes outer = B({0x03, 0x08, len & 0xFF, len >> 8, 0x01});
        outer.insert(outer.end(), deep.begin(), deep.end());
        deep.swap(outer);
    }
    EXPECT_FALSE(Dec("t.Node", deep, err));
    EXPECT_NE(std::string::npos, err.find("nesting deeper than")) << err;
}

TEST_F(CPBDecode, TableText) {
    std::string err, text;
    ASSERT_TRUE(Dec("t.M", B({0x03, 0x0A, 0x01, 0x00, 0x01, 0x03, 0x00, 0x02, 0x68, 0x69}), err, &text))
        << err;
    EXPECT_EQ("{a=1,s='hi'}", text);
    ASSERT_TRUE(Dec("t.Lists",
                    B({0x07, 0x06, 0x03, 0x00, 0x02, 0x0A, 0x14, 0x04, 0x00, 0x01, 0x00, 0x07, 0x01}), err,
                    &text))
        << err;
    EXPECT_EQ("{list={10,20},hash={[7]=1}}", text);
    ASSERT_TRUE(Dec("t.Opt", B({0x11, 0x00, 0x04, 0x00, 0x04, 0x00, 0x03, 0x61, 0x62, 0x63}), err, &text))
        << err;
    EXPECT_EQ("{bin='BLOB(len:3)'}", text);
}

}  // namespace

// A decoded message used as a metatable: its fields act as metamethods, as in a table a script built.
TEST_F(CPBDecode, DecodedMessageServesAsMetatable) {
    lua.Run(R"(
        ok, bytes = pb.pb_encode(env, 't.Meta', false, {__index = {v = 7}})
        assert(ok, bytes)
    )");
    std::string s = lua.Str("bytes");
    std::string err;
    ASSERT_TRUE(Dec("t.Meta", Bytes(s.begin(), s.end()), err)) << err;
    EXPECT_TRUE(lua.Bool("setmetatable({}, got).v == 7"));
}
