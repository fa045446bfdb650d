// The fuzz harnesses' stand-in for a reconnect: it removes only the named timers a drop started, and stops
// the target when the drop started none (a renamed timer must not go unnoticed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/fuzz_clocks.h"

namespace {

struct Case {
    const char* what;
    std::vector<std::string> before;  // timers running before the mark
    std::vector<std::string> after;   // timers the "drop" starts
    std::vector<std::string> kept;    // what runs afterwards, in key order
};

std::vector<std::string> runningNames(const std::vector<unsigned>& keys) {
    std::vector<std::string> names;
    for (unsigned key : keys)
        if (Clock* clock = Clock::getClock(key)) names.push_back(clock->getName());
    return names;
}

unsigned start(const std::string& name) { return Clock::addClock(new Clock(name, 60000, 1, false)); }

TEST(FuzzClocks, RemovesOnlyTheNamedTimersStartedAfterTheMark) {
    const Case cases[] = {
        {"one retry", {}, {"Reconnect"}, {}},
        {"a retry among other timers", {}, {"hold", "Reconnect", "giveUp"}, {"hold", "giveUp"}},
        {"a retry running before the mark stays", {"Reconnect"}, {"Reconnect"}, {"Reconnect"}},
        {"several retries", {"other"}, {"Reconnect", "Reconnect"}, {"other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned> keys;
        for (const std::string& name : c.before) keys.push_back(start(name));
        const unsigned mark = clockMark();
        for (const std::string& name : c.after) keys.push_back(start(name));
        removeClocksSince(mark, "Reconnect");
        EXPECT_EQ(runningNames(keys), c.kept);
        Clock::clear();
    }
}

TEST(FuzzClocksDeathTest, StopsWhenTheDropStartedNoSuchTimer) {
    const std::vector<std::string> cases[] = {{}, {"hold"}, {"reconnect"}, {"ReconnectClock"}};
    for (const std::vector<std::string>& after : cases) {
        const unsigned mark = clockMark();
        for (const std::string& name : after) start(name);
        EXPECT_DEATH(removeClocksSince(mark, "Reconnect"), "no timer \"Reconnect\" was started since the mark");
        Clock::clear();
    }
}

}  // namespace
