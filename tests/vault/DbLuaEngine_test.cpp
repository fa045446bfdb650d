// A vault worker's script engine: a registration of a tree without a required entry point switches none.
#include <gtest/gtest.h>

#include <string>

#include "DbLuaEngine.h"
#include "net/Packet.h"
#include "support/script_tree.h"

using testsupport::global;
using testsupport::run;

TEST(DbLuaEngineTest, TreeWithoutARequiredEntryKeepsTheLastGoodOnes) {
    const struct {
        const char* broken;  // what the new tree lacks
        int expected;
        const char* answeredBy;
    } cases[] = {
        {"c_initWorld", -1, "old"},
        {"c_internalIndex", -1, "old"},
        {"c_curlCallBack", 0, "new"},  // optional: the new tree is in force without it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        DbLuaEngine engine("dbnode", 0);
        ASSERT_EQ(engine.init_lua(), 0);
        lua_State* L = engine.getLuaState();
        auto tree = [](const std::string& label) {
            return "function c_initWorld() return 12345 end\n"
                   "function c_curlCallBack() end\n"
                   "function c_internalIndex() ANSWERED = '" + label + "' end\n";
        };
        run(L, tree("old"));
        ASSERT_EQ(engine.reg_luaInteface(), 0);
        run(L, tree("new") + c.broken + " = nil\n");
        EXPECT_EQ(engine.reg_luaInteface(), c.expected);
        Packet* packet = new Packet(1, 0, 0);
        EXPECT_EQ(engine.call_mainIndex(3, packet), 0);
        packet->decRef();
        EXPECT_EQ(global(L, "ANSWERED"), c.answeredBy);
    }
}
