// The central game server's script engine: what a tree lacking an entry point leaves in force, at the first
// registration and at a later one.
#include <gtest/gtest.h>

#include <string>

#include "KeystoneLuaEngine.h"
#include "net/Packet.h"
#include "support/script_tree.h"

namespace {

using namespace testsupport;

const char* const kEntryPoints[] = {"c_initWorld",      "c_shutdownWorld",      "c_clientIndex",
                                    "c_internalIndex",  "c_update",             "c_timerIndex",
                                    "c_initPlayer",     "c_getInstanceSpaceId", "c_afterEnterMap",
                                    "c_afterLeaveMap",  "c_reconnect",          "c_disconnect",
                                    "c_logout",         "c_preventEnthralUp",   "c_pk2game_connect_ok_Index"};

// Every entry point, `gone` removed.
std::string tree(const std::string& label, const char* gone) {
    std::string code = recordingEntryPoints(label, kEntryPoints);
    if (gone != nullptr) code += std::string(gone) + " = nil\n";
    return code;
}

// Which tree answers a common entry point and an own one ("nil" when none does).
std::string answering(KeystoneLuaEngine& engine) {
    lua_State* L = engine.getLuaState();
    run(L, "CALLED = nil");
    engine.call_init_world();
    std::string seen = global(L, "CALLED");
    run(L, "CALLED = nil");
    Packet* packet = new Packet(1, 0, 0);
    engine.call_anti_callback(packet);
    packet->decRef();
    return seen + ", " + global(L, "CALLED");
}

}  // namespace

// A first tree without a required entry point takes none of them (the world then cannot start); without the
// optional cross-server one it is in force.
TEST(KeystoneLuaEngineTest, FirstTreeWithoutAnEntryPoint) {
    const struct {
        const char* gone;
        int answer;
        const char* printed;  // on standard output
        const char* answeredBy;
    } cases[] = {
        {"c_update", -1, "keystone, lua function c_update not exists", "nil, nil"},
        {"c_logout", -1, "keystone, lua function c_logout not exists", "nil, nil"},
        {"c_pk2game_connect_ok_Index", 0, "lua function c_pk2game_connect_ok_Index not exists",
         "first c_initWorld, first c_preventEnthralUp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gone);
        KeystoneLuaEngine engine("gameserver");
        ASSERT_EQ(engine.init_lua(), 0);
        const Registration reg = registerTree(engine, tree("first", c.gone));
        EXPECT_EQ(reg.answer, c.answer);
        EXPECT_NE(reg.out.find(c.printed), std::string::npos) << reg.out;
        EXPECT_EQ(answering(engine), c.answeredBy);
        EXPECT_EQ(engine.call_init_world(), c.answer == 0 ? 0 : -1);
        EXPECT_EQ(engine.call_pk2game_connect_ok_Index(1, 2), -1);
        // The mended tree is taken whole.
        const Registration mended = registerTree(engine, tree("mended", nullptr));
        EXPECT_EQ(mended.answer, 0);
        EXPECT_EQ(mended.out, "");
        EXPECT_EQ(answering(engine), "mended c_initWorld, mended c_preventEnthralUp");
        EXPECT_EQ(engine.call_pk2game_connect_ok_Index(1, 2), 12345);
    }
}

// A later tree without a required entry point switches none: the last good tree answers every call.
TEST(KeystoneLuaEngineTest, LaterTreeWithoutAnEntryPointKeepsTheLastGoodOnes) {
    const struct {
        const char* gone;
        int answer;
        const char* printed;
        const char* answeredBy;
    } cases[] = {
        {"c_initWorld", -1, "keystone, lua function c_initWorld not exists", "old c_initWorld, old c_preventEnthralUp"},
        {"c_timerIndex", -1, "keystone, lua function c_timerIndex not exists",
         "old c_initWorld, old c_preventEnthralUp"},
        {"c_preventEnthralUp", -1, "keystone, lua function c_preventEnthralUp not exists",
         "old c_initWorld, old c_preventEnthralUp"},
        {"c_pk2game_connect_ok_Index", 0, "lua function c_pk2game_connect_ok_Index not exists",
         "new c_initWorld, new c_preventEnthralUp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gone);
        KeystoneLuaEngine engine("gameserver");
        ASSERT_EQ(engine.init_lua(), 0);
        ASSERT_EQ(registerTree(engine, tree("old", nullptr)).answer, 0);
        const Registration reg = registerTree(engine, tree("new", c.gone));
        EXPECT_EQ(reg.answer, c.answer);
        EXPECT_NE(reg.out.find(c.printed), std::string::npos) << reg.out;
        EXPECT_EQ(answering(engine), c.answeredBy);
        // The optional one is switched with the others: gone with the new tree, kept with the old one.
        EXPECT_EQ(engine.call_pk2game_connect_ok_Index(1, 2), c.answer == 0 ? -1 : 12345);
    }
}
