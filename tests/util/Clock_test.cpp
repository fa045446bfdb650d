// Clocks: repeat counts, the due rule on a fake frame time, removal from inside run and from other threads,
// keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/Clock.h"

namespace {

// Which clocks ran and which were deleted, by name.
struct Journal {
    std::vector<std::string> runs;
    std::set<std::string> deleted;
    int runsOf(const std::string& name) const {
        int n = 0;
        for (const std::string& r : runs) n += r == name;
        return n;
    }
};

class TestClock : public Clock {
public:
    TestClock(Journal& journal, const std::string& name, unsigned span, int count, bool immediately,
              std::function<void(TestClock&)> body = nullptr)
        : Clock(name, span, count, immediately), m_journal(journal), m_body(body) {}
    ~TestClock() override { m_journal.deleted.insert(getName()); }
    void run() override {
        m_journal.runs.push_back(getName());
        m_restSeen.push_back(getRestCount());
        if (m_body) m_body(*this);
    }
    std::vector<int> m_restSeen;

private:
    Journal& m_journal;
    std::function<void(TestClock&)> m_body;
};

// Reaches the key counter to test its wrap without 2^32 additions.
struct KeyCounter : Clock {
    static void set(unsigned v) { ms_keyCounter = v; }
};

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setCurrFrameTime(10000); }
    void TearDown() override { Clock::clear(); }
    unsigned add(const std::string& name, unsigned span, int count, bool immediately,
                 std::function<void(TestClock&)> body = nullptr) {
        unsigned key = Clock::addClock(new TestClock(m_journal, name, span, count, immediately, body));
        EXPECT_NE(key, Clock::INVALID_KEY);
        return key;
    }
    void tick(uint64_t frameTime) {
        Clock::setCurrFrameTime(frameTime);
        Clock::check();
    }
    Journal m_journal;
};

TEST_F(ClockTest, RepeatCounts) {
    struct Case {
        int count;
        int runs;            // after due checks at 11000 .. 15000
        bool deletedAfter1;  // gone after the first due check
        bool aliveAtEnd;
    } cases[] = {
        {1, 1, true, false},  {3, 3, false, false}, {0, 0, true, false},
        {-5, 0, true, false}, {-1, 5, false, true},
    };
    for (const Case& c : cases) {
        Journal journal;
        Clock::setCurrFrameTime(10000);
        unsigned key = Clock::addClock(new TestClock(journal, "c", 1000, c.count, false));
        tick(10500);  // not due: nothing happens, even to a clock that will never run
        EXPECT_EQ(journal.runs.size(), 0u) << c.count;
        EXPECT_NE(Clock::getClock(key), nullptr) << c.count;
        tick(11000);
        EXPECT_EQ(Clock::getClock(key) == nullptr, c.deletedAfter1) << c.count;
        for (uint64_t t = 12000; t <= 15000; t += 1000) tick(t);
        EXPECT_EQ(static_cast<int>(journal.runs.size()), c.runs) << c.count;
        EXPECT_EQ(Clock::getClock(key) != nullptr, c.aliveAtEnd) << c.count;
        EXPECT_EQ(journal.deleted.count("c"), c.aliveAtEnd ? 0u : 1u) << c.count;
        Clock::clear();
    }
}

TEST_F(ClockTest, RestCountSeenByRun) {
    unsigned key = add("three", 1000, 3, false);
    TestClock* clock = static_cast<TestClock*>(Clock::getClock(key));
    std::vector<int> seen;
    tick(11000);
    tick(12000);
    seen = clock->m_restSeen;
    tick(13000);  // last run deletes it: read what it saw before
    EXPECT_EQ(seen, (std::vector<int>{2, 1}));
    EXPECT_EQ(m_journal.runsOf("three"), 3);
}

TEST_F(ClockTest, PeriodMeasuredFromTheRunNotTheSchedule) {
    add("p", 1000, -1, false);
    for (uint64_t t = 10050; t < 11000; t += 50) tick(t);
    EXPECT_EQ(m_journal.runs.size(), 0u);
    tick(11020);  // a late tick runs once and restarts the period from 11020
    EXPECT_EQ(m_journal.runs.size(), 1u);
    tick(12000);
    EXPECT_EQ(m_journal.runs.size(), 1u);
    tick(12020);
    EXPECT_EQ(m_journal.runs.size(), 2u);
    tick(15000);  // missed periods are not made up
    EXPECT_EQ(m_journal.runs.size(), 3u);
}

TEST_F(ClockTest, ImmediatelyRunsBeforeOnePeriodHasPassed) {
    // Created at T = 10000 with period 1000; the first check comes at `first`.
    struct Case {
        uint64_t first;
        bool runs;
    } cases[] = {{10000, true}, {10999, true}, {11000, false}, {11500, false}, {11999, false}, {12000, true}};
    for (const Case& c : cases) {
        Journal journal;
        Clock::setCurrFrameTime(10000);
        Clock::addClock(new TestClock(journal, "imm", 1000, -1, true));
        tick(c.first);
        EXPECT_EQ(journal.runs.size(), c.runs ? 1u : 0u) << c.first;
        Clock::clear();
    }
}

TEST_F(ClockTest, BeforeTheFirstTickLastTimeIsTheWallClock) {
    Clock::setCurrFrameTime(0);
    add("wall", 1000, -1, false);
    uint64_t now = Timediff::nowMs();
    tick(now + 100);  // measured from the wall clock at creation, not from 0
    EXPECT_EQ(m_journal.runs.size(), 0u);
    tick(now + 1500);
    EXPECT_EQ(m_journal.runs.size(), 1u);
}

TEST_F(ClockTest, InvalidClocksAreDroppedWithoutRunning) {
    unsigned a = add("a", 1000, -1, false);
    add("self-stop", 1000, 3, false, [](TestClock& c) { c.setValid(false); });
    Clock::getClock(a)->setValid(false);
    tick(10100);  // not due: an invalid clock is dropped anyway
    EXPECT_EQ(m_journal.deleted.count("a"), 1u);
    tick(11000);
    EXPECT_EQ(m_journal.runsOf("self-stop"), 1);
    EXPECT_EQ(m_journal.deleted.count("self-stop"), 1u);  // count not exhausted, but invalid after its run
    EXPECT_EQ(m_journal.runsOf("a"), 0);
}

TEST_F(ClockTest, RemovalInsideRun) {
    // Keys are handed out in order, so the clocks run a, b, c, d within one check.
    unsigned keyB = 0, keyD = 0, keyA = 0;
    keyA = add("a", 1000, -1, false, [&](TestClock&) { Clock::removeClock(keyD); });
    keyB = add("b", 1000, -1, false, [&](TestClock& self) {
        Clock::removeClock(self.getKey());
        Clock::removeClock(keyA);  // already ran in this pass
        EXPECT_EQ(Clock::getClock(self.getKey()), nullptr);
    });
    add("c", 1000, -1, false);
    keyD = add("d", 1000, -1, false);
    tick(11000);
    EXPECT_EQ(m_journal.runs, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(m_journal.deleted, (std::set<std::string>{"a", "b", "d"}));
    EXPECT_EQ(Clock::getClock(keyB), nullptr);
    tick(12000);
    EXPECT_EQ(m_journal.runsOf("c"), 2);
    EXPECT_EQ(m_journal.runs.size(), 4u);
}

TEST_F(ClockTest, ClearAndAddInsideRun) {
    add("clearer", 1000, -1, false, [&](TestClock&) { Clock::clear(); });
    add("victim", 1000, -1, false);
    tick(11000);
    EXPECT_EQ(m_journal.runs, std::vector<std::string>{"clearer"});
    EXPECT_EQ(m_journal.deleted.size(), 2u);

    m_journal = Journal();
    add("adder", 1000, 1, false, [&](TestClock&) { add("child", 1000, 1, true); });
    tick(12000);
    EXPECT_EQ(m_journal.runs, std::vector<std::string>{"adder"});  // added during the pass: not run in it
    tick(12050);
    EXPECT_EQ(m_journal.runs, (std::vector<std::string>{"adder", "child"}));
}

TEST_F(ClockTest, OtherThreadRemovesWhileAClockRuns) {
    // If check held the table lock during run, the remover would block and the wait would time out.
    std::mutex m;
    std::condition_variable cv;
    bool removed = false;
    unsigned keyLater = 0;
    add("runner", 1000, -1, false, [&](TestClock&) {
        std::thread remover([&] {
            Clock::removeClock(keyLater);
            std::lock_guard<std::mutex> l(m);
            removed = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> l(m);
            EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return removed; }));
        }
        remover.join();
    });
    keyLater = add("later", 1000, -1, false);
    tick(11000);
    EXPECT_EQ(m_journal.runs, std::vector<std::string>{"runner"});
    EXPECT_EQ(m_journal.deleted.count("later"), 1u);
}

TEST_F(ClockTest, Keys) {
    EXPECT_EQ(Clock::addClock(nullptr), Clock::INVALID_KEY);
    KeyCounter::set(0xFFFFFFFD);
    EXPECT_EQ(add("k1", 1000, -1, false), 0xFFFFFFFEu);
    // Neither the failure value nor 0 is handed out.
    unsigned k = add("k2", 1000, -1, false);
    EXPECT_EQ(k, 1u);
    EXPECT_NE(Clock::getClock(1), nullptr);
    KeyCounter::set(0);
    TestClock* loser = new TestClock(m_journal, "dup", 1000, -1, false);
    EXPECT_EQ(Clock::addClock(loser), Clock::INVALID_KEY);  // key 1 is taken
    EXPECT_EQ(loser->getKey(), 0u);
    EXPECT_EQ(Clock::getClock(1)->getName(), "k2");
    loser->Release();  // still the caller's
    EXPECT_EQ(add("k3", 1000, -1, false), 2u);
    Clock::removeClock(12345);  // unknown: nothing happens
    Clock::removeClock(2);
    EXPECT_EQ(m_journal.deleted.count("k3"), 1u);
}

TEST(TimediffTest, Readings) {
    uint64_t us = Timediff::nowUs();
    uint64_t ms = Timediff::nowMs();
    EXPECT_LE(us / 1000, ms);
    EXPECT_LE(ms, us / 1000 + 1000);
    EXPECT_GT(ms, 1600000000000ull);  // since the epoch

    Timediff t;
    t.start();
    usleep(20000);
    t.end();
    EXPECT_GE(t.getTimeDiff(), 20);
    EXPECT_LT(t.getTimeDiff(), 5000);
    EXPECT_LE(std::abs(t.getTimeDiff() - t.getUsTimeDiff() / 1000), 1);
    timeval tv{12, 345678};
    EXPECT_EQ(Timediff::getMsTime(tv), 12345u);
}

}  // namespace
