// Packet and FastPacket script classes: ownership and hand-over counted with the live-packet counter, the
// shared marker object, method sets, byte-exact writes, shared read results and the state binding.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "PB_Lua/PB_Lua.h"
#include "ScriptHostFixture.h"
#include "util/LogLimiter.h"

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
    RoomyLogLimits roomy;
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

// A lent packet's object is the same object for every push; when the lending ends it refers to nothing, so a
// script that kept it gets the binding's script error (the packet itself may be gone), and the binding held
// before the lending is back.
TEST_F(LuaPacket, LentObjectIsRefusedAfterTheLending) {
    Packet* p = new Packet(1, 0, 4100, 0);
    lua_State* outer = lua_newthread(L);
    lua_setglobal(L, "outer_thread");
    {
        PACKET_LUA_STATE_HOLDER(outer, p);
        {
            LentPacket lent(L, p);
            EXPECT_EQ(p->GetLuaState(), L);
            lent.push();
            lua_setglobal(L, "a");
            lent.push();
            lua_setglobal(L, "b");
            ASSERT_EQ(run("saved = a; same = rawequal(a, b); first = a:getOpcode()"), "");
            EXPECT_EQ(text("return tostring(same)"), "true");
            EXPECT_EQ(number("return first"), 4100);
        }
        EXPECT_EQ(p->GetLuaState(), outer);
    }
    EXPECT_EQ(p->GetLuaState(), nullptr);
    const int64_t live = livePackets();
    p->decRef();
    EXPECT_EQ(livePackets(), live - 1);
    const char* uses[] = {"saved:getOpcode()", "saved:writeInt(1)", "saved:readCString()",
                          "saved:size()",      "take(saved)",       "external.pb_getPkg(saved, 1)"};
    for (const char* use : uses) {
        const std::string err = run(use);
        EXPECT_NE(err.find("no class(P6Packet)"), std::string::npos) << use << ": " << err;
    }
    full_gc();
    EXPECT_EQ(g_taken, nullptr);

    LentPacket none(L, nullptr);
    none.push();
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

// readCString answers a view of the lent packet's bytes. Kept by the script past the lending it is empty for
// every reader of views, never the freed bytes; a view of another packet stays as it was.
TEST_F(LuaPacket, KeptCStringViewOfALentPacketIsEmptiedAfterTheLending) {
    luaopen_pb(L);
    lua_settop(L, 0);
    const std::string emptyText = text("return pb.bin2txt(0, '')");
    const struct {
        const char* read;
        const char* after;  // the view's bytes after the lending
    } cases[] = {
        {"kept = lp:readCString()", ""},
        {"lp:readCString(); own = Packet(1, 2, 0); own:writeString('mine'); kept = own:readCString()",
         "mine"},
    };
    for (const auto& c : cases) {
        Packet* p = new Packet(1, 0, 4100, 0);
        p->writeString(std::string(200, 'x').c_str());
        {
            LentPacket lent(L, p);
            lent.push();
            lua_setglobal(L, "lp");
            ASSERT_EQ(run(c.read), "") << c.read;
        }
        p->decRef();
        const std::string bytes = c.after;
        EXPECT_EQ(number("return kept:len()"), bytes.size()) << c.read;
        EXPECT_EQ(number("return kept:byte(0)"), bytes.empty() ? 0 : bytes[0]) << c.read;
        EXPECT_EQ(text("return external.jsonToString(kept) or ''"), bytes) << c.read;
        if (bytes.empty()) EXPECT_EQ(text("return pb.bin2txt(0, kept)"), emptyText) << c.read;
        ASSERT_EQ(run("kept, own = nil"), "");
    }
    // A nested lending of the packet (a native passing it on to another entry point) leaves the view to the
    // enclosing lending.
    Packet* p = new Packet(1, 0, 4100, 0);
    p->writeString(std::string(200, 'x').c_str());
    {
        LentPacket outer(L, p);
        outer.push();
        lua_setglobal(L, "lp");
        ASSERT_EQ(run("kept = lp:readCString()"), "");
        {
            LentPacket inner(L, p);
            inner.push();
            lua_pop(L, 1);
        }
        EXPECT_EQ(number("return kept:len()"), 200);
    }
    EXPECT_EQ(number("return kept:len()"), 0);
    p->decRef();
}

// What a program's own native does with a packet argument: a buffer operation that fails while bound.
int programWrite(lua_State* L) {
    lua_bind::lua2object<Packet>(L, 1)->writeFloat10(static_cast<float>(lua_tonumber(L, 2)));
    return 0;
}

// Natives that a program adds (a global function, a method added after the classes) fail inside a coroutine
// of a lent call: the error is the coroutine's (its pcall catches it, or its resume answers it), the outer
// call goes on, and the binding is the caller's again once the coroutine yields or ends.
TEST_F(LuaPacket, ProgramNativesInACoroutineRaiseThere) {
    lua_register(L, programWrite, "programWrite");
    lua_bind::class_def<Packet>(L, "programFloat10", &ByteBuffer::writeFloat10);
    const char* bodies[] = {"programWrite(lp, -1)", "lp:programFloat10(-1)"};
    const char* drivers[] = {
        // coroutine.resume
        R"(local co = coroutine.create(function()
               local ok, err = pcall(function() BODY end)
               inner = tostring(ok) .. '|' .. tostring(err)
               coroutine.yield(lp:getOpcode())
               BODY
               return 'not reached'
           end)
           local ok1, op = coroutine.resume(co)
           bound_between = op
           local ok2, err2 = coroutine.resume(co)
           outer = tostring(ok2) .. '|' .. tostring(err2))",
        // coroutine.wrap: the coroutine's error reaches the caller with its position
        R"(local f = coroutine.wrap(function()
               local ok, err = pcall(function() BODY end)
               inner = tostring(ok) .. '|' .. tostring(err)
               coroutine.yield(lp:getOpcode())
               BODY
           end)
           bound_between = f()
           local ok2, err2 = pcall(f)
           outer = tostring(ok2) .. '|' .. tostring(err2))",
    };
    for (const char* body : bodies) {
        for (const char* driver : drivers) {
            std::string code = driver;
            for (size_t at; (at = code.find("BODY")) != std::string::npos;) code.replace(at, 4, body);
            Packet* p = new Packet(1, 0, 4100, 0);
            {
                LentPacket lent(L, p);
                lent.push();
                lua_setglobal(L, "lp");
                ASSERT_EQ(run("lp:setOpt(true, false)"), "");
                EXPECT_EQ(run(code.c_str()), "") << body;
                EXPECT_EQ(p->GetLuaState(), L);
                EXPECT_EQ(run("continued = lp:writeInt(7)"), "");
            }
            p->decRef();
            const std::string inner = text("return inner");
            EXPECT_EQ(inner.rfind("false|", 0), 0u) << body << ": " << inner;
            EXPECT_NE(inner.find("writeFloat10 error,luaopCode:4100"), std::string::npos)
                << body << ": " << inner;
            const std::string outer = text("return outer");
            EXPECT_EQ(outer.rfind("false|", 0), 0u) << body << ": " << outer;
            EXPECT_NE(outer.find("writeFloat10 error,luaopCode:4100"), std::string::npos)
                << body << ": " << outer;
            EXPECT_EQ(number("return bound_between"), 4100);
            EXPECT_EQ(text("return tostring(continued)"), "true");
            ASSERT_EQ(run("inner, outer, bound_between, continued = nil"), "");
        }
    }
    // The library's answers are kept: a dead coroutine, a C function for wrap.
    EXPECT_EQ(text("local co = coroutine.create(function() end); coroutine.resume(co);"
                   "local ok, err = coroutine.resume(co); return tostring(ok) .. '|' .. err"),
              "false|cannot resume dead coroutine");
    EXPECT_NE(run("coroutine.wrap(print)").find("bad argument #1 to 'wrap' (Lua function expected)"),
              std::string::npos);
    EXPECT_NE(run("coroutine.resume(nil)").find("bad argument #1 to 'resume' (coroutine expected)"),
              std::string::npos);
}

// One state per worker thread, as the storage workers run them: lendings and coroutine hand-overs of one
// thread never touch the packets bound on another, so every failure raises in its own coroutine and every
// binding ends where it began.
TEST(LuaPacketThreads, LendingsOfEachThreadStayOnIt) {
    const int kThreads = 4;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &faults, &ready] {
            lua_State* S = luaL_newstate();
            luaL_openlibs(S);
            regPacketClasses(S);
            // All threads lend at the same time.
            for (ready.fetch_add(1); ready.load() < kThreads;) std::this_thread::yield();
            const std::string opcode = "luaopCode:" + std::to_string(4100 + i);
            for (int n = 0; n < 200 && faults[i].empty(); ++n) {
                Packet* p = new Packet(1, 0, static_cast<uint16_t>(4100 + i), 0);
                {
                    LentPacket lent(S, p);
                    lent.push();
                    lua_setglobal(S, "lp");
                    const int rc = luaL_dostring(S, R"(
                        lp:setOpt(true, false)
                        local co = coroutine.create(function()
                            local ok, err = pcall(lp.writeFloat10, lp, -1)
                            coroutine.yield(err)
                            lp:writeFloat10(-2)
                        end)
                        local _, inner = coroutine.resume(co)
                        local ok, outer = coroutine.resume(co)
                        return tostring(inner) .. '|' .. tostring(ok) .. '|' .. tostring(outer))");
                    const std::string got = rc == 0 ? lua_tostring(S, -1) : "(error)";
                    lua_settop(S, 0);
                    const size_t first = got.find(opcode);
                    if (first == std::string::npos || got.find("|false|") == std::string::npos ||
                        got.find(opcode, first + 1) == std::string::npos || p->GetLuaState() != S) {
                        faults[i] = got;
                    }
                }
                if (p->GetLuaState() != nullptr) faults[i] = "binding left after the lending";
                p->decRef();
            }
            lua_close(S);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults, std::vector<std::string>(kThreads));
}

}  // namespace
