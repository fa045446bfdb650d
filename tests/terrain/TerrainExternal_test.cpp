// The scene server's script library: what a script's timer key can reach.
#include <gtest/gtest.h>

#include <string>

#include "TerrainLuaEngine.h"
#include "support/script_tree.h"
#include "util/Clock.h"

using testsupport::global;
using testsupport::run;

// delEvent stops the script's own timers; a key of one of the process's clocks (a link's reconnect) leaves it
// running.
TEST(TerrainExternalTest, DelEventStopsOnlyScriptTimers) {
    TerrainLuaEngine engine("terrain");
    ASSERT_EQ(engine.init_lua(), 0);
    ASSERT_EQ(engine.reg_cppInteface(), 0);
    lua_State* L = engine.getLuaState();
    const unsigned own = Clock::addClock(new Clock("keystoneReconnect", 60000, -1, false));
    ASSERT_NE(own, Clock::INVALID_KEY);
    run(L, "script = external.addEvent(Packet(1, 2, 0), 60000, -1, 0)");
    const unsigned script = static_cast<unsigned>(std::stoul(global(L, "script")));
    ASSERT_NE(Clock::getClock(script), nullptr);

    const struct {
        const char* what;
        unsigned key;
        bool runsOn;
    } cases[] = {{"the process's clock", own, true}, {"the script's timer", script, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run(L, "external.delEvent(" + std::to_string(c.key) + ")");
        ASSERT_NE(Clock::getClock(c.key), nullptr);
        EXPECT_EQ(Clock::getClock(c.key)->isValid(), c.runsOn);
    }
    Clock::removeClock(own);
    Clock::removeClock(script);
}
