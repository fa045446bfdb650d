// The gateway's script engine: a first tree that lacks a handler names it; a later one switches none of them.
#include <gtest/gtest.h>

#include <string>

#include "ProxyLuaEngine.h"
#include "net/Packet.h"

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

namespace {

void run(lua_State* L, const std::string& code) {
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
}

const char* const kGoodTree =
    "function c_connect_handler() end\n"
    "function c_disconnect_handler() end\n"
    "function c_pkg_handler() return 1 end\n";

}  // namespace

TEST(ProxyLuaEngineTest, BrokenTreeLeavesTheLastGoodHandlers) {
    for (const char* gone : {"c_connect_handler", "c_disconnect_handler", "c_pkg_handler"}) {
        SCOPED_TRACE(gone);
        ProxyLuaEngine engine("gateway");
        ASSERT_EQ(engine.init_lua(), 0);
        lua_State* L = engine.getLuaState();
        // A first tree without it: start-up names the one missing.
        run(L, std::string(kGoodTree) + gone + " = nil\n");
        EXPECT_EQ(engine.reg_luaInteface(), -1);
        EXPECT_STREQ(engine.firstMissingHandler(), gone);
        run(L, kGoodTree);
        ASSERT_EQ(engine.reg_luaInteface(), 0);
        // The new tree answers 2 from its packet filter and lacks one handler.
        run(L, std::string(kGoodTree) + "function c_pkg_handler() return 2 end\n" + gone + " = nil\n");
        EXPECT_EQ(engine.reg_luaInteface(), -1);
        EXPECT_EQ(engine.firstMissingHandler(), nullptr);
        Packet* packet = new Packet(1, 0, 0);
        EXPECT_EQ(engine.call_pkgHandleIndex(7, packet), 1);
        packet->decRef();
    }
}
