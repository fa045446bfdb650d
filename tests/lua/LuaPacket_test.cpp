// Packet and FastPacket script classes: ownership and hand-over counted with the live-packet counter, the
// shared marker object, method sets, byte-exact writes, shared read results and the state binding.
#include <cstdint>
#include <vector>

#include "ScriptHostFixture.h"

namespace {

Packet* g_taken = nullptr;

// What a send function does with a script's packet.
int take(lua_State* L) {
    Packet* p = lua_bind::lua2object<Packet>(L, 1);
    CANCEL_BIND_GC_PACKET(1, p);
    g_taken = p;
    return 0;
}

class LuaPacket : public ScriptHostFixture {
protected:
    void SetUp() override {
        ScriptHostFixture::SetUp();
        g_taken = nullptr;
        lua_register(L, take, "take");
    }

    std::vector<uint8_t> bodyOf(const char* global) {
        lua_getglobal(L, global);
        std::vector<uint8_t> out;
        if (lua_bind::object_record<Packet>(L, -1) != nullptr) {
            Packet* p = lua_bind::lua2object<Packet>(L, -1);
            out.assign(p->datas(), p->datas() + p->dataSize());
        } else {
            FastPacket* f = lua_bind::lua2object<FastPacket>(L, -1);
            if (f->rawBuffer() != nullptr) out.assign(f->rawBuffer(), f->rawBuffer() + f->size());
        }
        lua_pop(L, 1);
        return out;
    }

    int methodCount(const char* cls) {
        lua_getglobal(L, cls);
        int n = 0;
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            if (lua_type(L, -2) == LUA_TSTRING && std::string(lua_tostring(L, -2)).rfind("__", 0) != 0 &&
                lua_isfunction(L, -1)) {
                ++n;
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return n;
    }
};

TEST_F(LuaPacket, UnsentScriptPacketIsReleasedWhenCollected) {
    const int64_t before = livePackets();
    ASSERT_EQ(run("kept = Packet(7, 1001, 16); kept:writeInt(5)"), "");
    EXPECT_EQ(livePackets(), before + 1);
    ASSERT_EQ(run("kept = nil"), "");
    full_gc();
    EXPECT_EQ(livePackets(), before);
    EXPECT_NE(main_log().find("gc delete packet, opcode=0, luaOpcode=1001"), std::string::npos);
}

TEST_F(LuaPacket, HandOverLeavesTheCallerExactlyOneReference) {
    const int64_t before = livePackets();
    ASSERT_EQ(run("p = Packet(7, 1001, 16); saved_size = Packet.size; take(p)"), "");
    ASSERT_NE(g_taken, nullptr);
    EXPECT_EQ(g_taken->getRefCounts(), 1u);
    // The script object is inert: no methods, also not through a method kept aside, and no release.
    EXPECT_NE(run("p:size()").find("attempt to index"), std::string::npos);
    EXPECT_NE(run("saved_size(p)").find("no class(P6Packet) at index=1"), std::string::npos);
    EXPECT_NE(run("take(p)").find("no class(P6Packet)"), std::string::npos);
    ASSERT_EQ(run("p = nil"), "");
    full_gc();
    EXPECT_EQ(livePackets(), before + 1);
    EXPECT_EQ(g_taken->getRefCounts(), 1u);
    g_taken->decRef();
    EXPECT_EQ(livePackets(), before);
}

TEST_F(LuaPacket, HandOverOfBorrowedPacketAddsAReference) {
    const int64_t before = livePackets();
    Packet* p = new Packet(1, 0, 1001, 0);
    pushBorrowedPacket(L, p);
    lua_setglobal(L, "bp");
    ASSERT_EQ(run("take(bp)"), "");
    EXPECT_EQ(g_taken, p);
    EXPECT_EQ(p->getRefCounts(), 2u);
    EXPECT_EQ(number("return bp:getLuaOpCode()"), 1001);
    ASSERT_EQ(run("bp = nil"), "");
    full_gc();
    EXPECT_EQ(p->getRefCounts(), 2u);
    p->decRef();
    p->decRef();
    EXPECT_EQ(livePackets(), before);
}

TEST_F(LuaPacket, NoGcMarkerRefusesMethodsAndReaders) {
    const int64_t before = livePackets();
    ASSERT_EQ(run("m = external.makeNoGcPacket()"), "");
    EXPECT_NE(run("m:size()").find("no class(P6Packet) at index=1"), std::string::npos);
    EXPECT_NE(run("external.pb_getPkg(m)").find("no class(P6Packet)"), std::string::npos);
    EXPECT_NE(run("take(m)").find("no class(P6Packet)"), std::string::npos);
    ASSERT_EQ(run("m = nil"), "");
    full_gc();
    EXPECT_EQ(livePackets(), before);
}

TEST_F(LuaPacket, WriteUIntBytes) {
    struct Case {
        const char* code;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"o = Packet(1, 2, 8); o:writeUInt(4294967295)", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"o = Packet(1, 2, 8); o:writeUInt(1)", {0x01, 0x00, 0x00, 0x00}},
        {"o = Packet(1, 2, 8); o:writeUInt32(2147483648)", {0x00, 0x00, 0x00, 0x80}},
        // A fast packet's writeUInt is writeInt: values from 2^31 on become the lowest int.
        {"o = FastPacket(8); o:writeUInt(4294967295)", {0x00, 0x00, 0x00, 0x80}},
        {"o = FastPacket(8); o:writeUInt(2147483648)", {0x00, 0x00, 0x00, 0x80}},
        {"o = FastPacket(8); o:writeUInt(7)", {0x07, 0x00, 0x00, 0x00}},
        {"o = FastPacket(8); o:writeUInt32(4294967295)", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"o = FastPacket(8); o:writeInt(-2)", {0xFE, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(c.code), "") << c.code;
        EXPECT_EQ(bodyOf("o"), c.bytes) << c.code;
    }
}

TEST_F(LuaPacket, MethodSets) {
    EXPECT_EQ(methodCount("Packet"), 66);
    EXPECT_EQ(methodCount("FastPacket"), 41);
    EXPECT_EQ(text("return tostring(FastPacket(1):isFastPack()) .. tostring(Packet(1, 1, 1):isFastPack())"),
              "truefalse");
    EXPECT_EQ(text("local p = Packet(1, 4321, 0); p:setOpcode(4400); return p:getOpcode() .. ',' .. "
                   "p:getLuaOpCode()"),
              "4400,4400");
    EXPECT_EQ(number("local p = Packet(1, 2, 0); p:setGcid(2^40 + 9); return p:getGcid()"), 1099511627785.0);
    EXPECT_EQ(number("local p = Packet(1, 2, 0); p:setAid(5); return p:getAid()"), 5);
    // The fast packet's raw bytes go into the packet unchanged; the method answers nothing.
    EXPECT_EQ(text("local f = FastPacket(4); f:writeByte(9); local p = Packet(1, 2, 0); "
                   "return select('#', p:writeFastPacketRaw(f)) .. ',' .. p:size()"),
              "0,34");
}

TEST_F(LuaPacket, ReadCStringAnswersOneSharedView) {
    ASSERT_EQ(run("p = Packet(1, 2, 0); p:writeString('first'); p:writeString('second'); p:writeString('x');"
                  "a = p:readCString(); a_len = a:len(); b = p:readCString()"),
              "");
    EXPECT_EQ(number("return a_len"), 5);
    EXPECT_EQ(text("return tostring(rawequal(a, b))"), "true");
    EXPECT_EQ(number("return a:len()"), 6);
    EXPECT_EQ(text("return external.jsonToString(a)"), "second");
    // readString copies: earlier results stay as they were.
    EXPECT_EQ(text("local q = Packet(1, 2, 0); q:writeString('one'); q:writeString('two');"
                   "local x = q:readString(); local y = q:readString(); return x .. '/' .. y"),
              "one/two");
}

TEST_F(LuaPacket, ReservesAreCapped) {
    // Far beyond the cap: the constructor cuts the reserve instead of trying to allocate it.
    EXPECT_EQ(number("return Packet(1, 2, 1e15):size()"), HEADER_SIZE);
    EXPECT_EQ(number("return FastPacket(1e15):size()"), 0);
    EXPECT_EQ(number("return FastPacket(-1):size()"), 0);
}

TEST_F(LuaPacket, BufferFailuresRaiseOnlyWhileBound) {
    Packet* p = new Packet(1, 0, 4100, 0);
    pushBorrowedPacket(L, p);
    lua_setglobal(L, "bp");
    ASSERT_EQ(run("bp:setOpt(true, false); refused = bp:writeFloat10(-1)"), "");
    EXPECT_EQ(text("return tostring(refused)"), "false");
    {
        PACKET_LUA_STATE_HOLDER(L, p);
        EXPECT_EQ(p->GetLuaState(), L);
        const std::string err = run("bp:writeFloat10(-1); reached = true");
        EXPECT_NE(err.find("writeFloat10 error,luaopCode:4100"), std::string::npos) << err;
    }
    EXPECT_EQ(p->GetLuaState(), nullptr);
    EXPECT_EQ(text("return tostring(rawget(_G, 'reached'))"), "nil");
    p->decRef();
}

// A bound packet used from a coroutine raises in the coroutine's own state: a pcall there gets the real
// message, an unprotected failure ends only the coroutine, and the outer call goes on.
TEST_F(LuaPacket, BufferFailuresInsideACoroutineRaiseThere) {
    struct Case {
        const char* cls;
        const char* make;
    } cases[] = {{"Packet", "bp"}, {"FastPacket", "fp"}};
    Packet* p = new Packet(1, 0, 4100, 0);
    pushBorrowedPacket(L, p);
    lua_setglobal(L, "bp");
    ASSERT_EQ(run("fp = FastPacket(16); fp:setOpt(true, false); bp:setOpt(true, false)"), "");
    lua_getglobal(L, "fp");
    FastPacket* f = lua_bind::lua2object<FastPacket>(L, -1);
    lua_pop(L, 1);
    for (const Case& c : cases) {
        ByteBuffer* buf = c.make[0] == 'b' ? static_cast<ByteBuffer*>(p) : static_cast<ByteBuffer*>(f);
        PACKET_LUA_STATE_HOLDER(L, buf);
        const std::string chunk = std::string("local obj = ") + c.make + R"(
            local co = coroutine.create(function()
                local ok, err = pcall(obj.writeFloat10, obj, -1)
                inner = tostring(ok) .. '|' .. tostring(err)
                obj:writeFloat10(-2)
                return 'not reached'
            end)
            local resumed, err = coroutine.resume(co)
            outer = tostring(resumed) .. '|' .. tostring(err)
            continued = obj:writeInt(7))";
        EXPECT_EQ(run(chunk.c_str()), "") << c.cls;
        const std::string inner = text("return inner");
        EXPECT_EQ(inner.rfind("false|", 0), 0u) << c.cls << ": " << inner;
        EXPECT_NE(inner.find("writeFloat10 error,luaopCode:"), std::string::npos) << c.cls << ": " << inner;
        const std::string outer = text("return outer");
        EXPECT_EQ(outer.rfind("false|", 0), 0u) << c.cls << ": " << outer;
        EXPECT_NE(outer.find("writeFloat10 error,luaopCode:"), std::string::npos) << c.cls << ": " << outer;
        EXPECT_EQ(text("return tostring(continued)"), "true") << c.cls;
        // The binding is the caller's again after each method call, failed or not.
        EXPECT_EQ(buf->GetLuaState(), L) << c.cls;
    }
    {
        // The shared-result readers too (their result holder stays the method's second upvalue).
        PACKET_LUA_STATE_HOLDER(L, p);
        EXPECT_EQ(run(R"(
            local co = coroutine.wrap(function() return pcall(bp.readCString, bp) end)
            local ok, err = co()
            reader = tostring(ok) .. '|' .. tostring(err))"),
                  "");
        const std::string reader = text("return reader");
        EXPECT_NE(reader.find("false|"), std::string::npos) << reader;
        EXPECT_NE(reader.find("readJsonString error,luaopCode:4100"), std::string::npos) << reader;
    }
    EXPECT_EQ(p->GetLuaState(), nullptr);
    EXPECT_EQ(f->GetLuaState(), nullptr);
    p->decRef();
}

}  // namespace
