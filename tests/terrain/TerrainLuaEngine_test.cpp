// The scene server's script engine: what a tree lacking an entry point or its current-packet object leaves in
// force, at the first registration and at a later one.
#include <gtest/gtest.h>

#include <string>

#include "TerrainLuaEngine.h"
#include "support/script_tree.h"

namespace {

using namespace testsupport;

const char* const kEntryPoints[] = {"c_initWorld", "c_shutdownWorld", "c_clientIndex", "c_internalIndex",
                                    "c_update",    "c_timerIndex",    "c_initPlayer",  "c_enterMap",
                                    "c_leaveMap",  "c_removeSpace",   "c_reconnect",   "c_try_logout",
                                    "c_logout",    "c_save_table"};

// Every entry point and the current-packet object; then `breakage`.
std::string tree(const std::string& label, const char* breakage) {
    return "CUR = CUR or external.makeNoGcPacket()\nfunction get_upvalue_packet() return CUR end\n" +
           recordingEntryPoints(label, kEntryPoints) + breakage;
}

// Which tree answers a common entry point and an own one ("nil" when none does).
std::string answering(TerrainLuaEngine& engine) {
    lua_State* L = engine.getLuaState();
    run(L, "CALLED = nil");
    engine.call_init_world();
    std::string seen = global(L, "CALLED");
    run(L, "CALLED = nil");
    engine.call_removeSpace(3);
    return seen + ", " + global(L, "CALLED");
}

const struct Breakage {
    const char* what;
    const char* code;
    const char* printed;  // on standard output
} kBreakages[] = {
    {"a common entry point gone", "c_update = nil\n", "lua function c_update not exists"},
    {"an own entry point gone", "c_try_logout = nil\n", "terrain, lua function c_try_logout not exists"},
    {"no current-packet function", "get_upvalue_packet = nil\n",
     "terrain,  lua function get_upvalue_packet not exists"},
    {"a current-packet function answering nil", "function get_upvalue_packet() return nil end\n",
     "terrain,  lua function get_upvalue_packet not exists"},
};

}  // namespace

// A first tree that lacks one takes none (start-up then refuses to go on, seeing the registration incomplete).
TEST(TerrainLuaEngineTest, FirstTreeWithoutAnEntryPointTakesNone) {
    for (const auto& b : kBreakages) {
        SCOPED_TRACE(b.what);
        TerrainLuaEngine engine("terrain");
        ASSERT_EQ(engine.init_lua(), 0);
        ASSERT_EQ(engine.reg_cppInteface(), 0);
        const Registration reg = registerTree(engine, tree("first", b.code));
        EXPECT_EQ(reg.answer, -1);
        EXPECT_NE(reg.out.find(b.printed), std::string::npos) << reg.out;
        EXPECT_FALSE(engine.isInterfaceComplete());
        EXPECT_EQ(answering(engine), "nil, nil");
        EXPECT_EQ(engine.call_init_world(), -1);
        const Registration mended = registerTree(engine, tree("mended", ""));
        EXPECT_EQ(mended.answer, 0);
        EXPECT_EQ(mended.out, "");
        EXPECT_TRUE(engine.isInterfaceComplete());
        EXPECT_EQ(answering(engine), "mended c_initWorld, mended c_removeSpace");
    }
}

// A later tree that lacks one switches none: the last good tree answers every call.
TEST(TerrainLuaEngineTest, LaterTreeWithoutAnEntryPointKeepsTheLastGoodOnes) {
    for (const auto& b : kBreakages) {
        SCOPED_TRACE(b.what);
        TerrainLuaEngine engine("terrain");
        ASSERT_EQ(engine.init_lua(), 0);
        ASSERT_EQ(engine.reg_cppInteface(), 0);
        ASSERT_EQ(registerTree(engine, tree("old", "")).answer, 0);
        const Registration reg = registerTree(engine, tree("new", b.code));
        EXPECT_EQ(reg.answer, -1);
        EXPECT_NE(reg.out.find(b.printed), std::string::npos) << reg.out;
        EXPECT_FALSE(engine.isInterfaceComplete());
        EXPECT_EQ(answering(engine), "old c_initWorld, old c_removeSpace");
        EXPECT_EQ(engine.call_init_world(), 0);
    }
}
