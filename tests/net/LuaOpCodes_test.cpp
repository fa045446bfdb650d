/*
 * Checks LuaOpCodes::checkLineState at boundary opcodes, once with a null player pointer and once
 * with a non-null one, against the two expected answers in each row.
 */
#include "net/LuaOpCodes.h"

#include <gtest/gtest.h>

namespace {

TEST(LuaOpCodes, CheckLineState) {
    int playerObject = 0;
    const void* player = &playerObject;
    // In the sampled values, 0 and 901 to 1000 pass either way, 1 to 900 pass only without a
    // player, and 1001 up pass only with one.
    struct Case {
        uint16_t op;
        bool withoutPlayer;
        bool withPlayer;
    } cases[] = {
        {0, true, true},   {1, true, false},   {100, true, false},  {900, true, false},  {901, true, true},
        {950, true, true}, {1000, true, true}, {1001, false, true}, {4001, false, true}, {65535, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LuaOpCodes::checkLineState(c.op, nullptr), c.withoutPlayer) << c.op;
        EXPECT_EQ(LuaOpCodes::checkLineState(c.op, player), c.withPlayer) << c.op;
    }
}

}  // namespace
