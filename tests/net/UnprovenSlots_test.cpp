// UnprovenSlots' choice of the connection whose slot a newcomer takes at a bound.
#include "net/UnprovenSlots.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SocketTestPeer.h"

namespace {

std::vector<void*> g_evicted;

void recordEviction(void* holder) {
    g_evicted.push_back(holder);
}

// Holders are told apart by the number they point at; slots are numbered in the order they were taken.
int g_holders[64];

void* holderOf(int n) {
    return &g_holders[n];
}

struct Held {
    uint32_t address;
    uint64_t takenMs;
    bool named;  // hold() was called
};

struct Case {
    std::string what;
    uint32_t total, perAddress;
    std::vector<Held> held;  // taken in this order
    uint32_t newcomer;
    uint64_t nowMs;
    int victim;  // index into `held`; -1: none evicted; -2: the newcomer is refused
};

class UnprovenSlotsTest : public ::testing::Test {
protected:
    void TearDown() override {
        UnprovenSlots::setBounds(0, 0);
        g_evicted.clear();
    }
};

}  // namespace

TEST_F(UnprovenSlotsTest, ANewcomerAtABoundTakesTheSlotOfTheOldestPastItsGrace) {
    const uint64_t G = UNPROVEN_GRACE_MS;
    const std::vector<Case> cases = {
        {"below both bounds nobody is evicted", 3, 2, {{1, 0, true}, {2, 0, true}}, 3, 10 * G, -1},
        {"at the total bound the oldest past its grace goes", 3, 3,
         {{1, 0, true}, {2, 10, true}, {3, 20, true}}, 4, 10 * G, 0},
        {"the newest are spared while an older one is past its grace", 3, 3,
         {{1, 0, true}, {2, 5 * G, true}, {3, 5 * G + 1, true}}, 2, 5 * G + 2, 0},
        {"none past its grace, every address holding one: the newcomer is refused", 3, 3,
         {{1, 0, true}, {2, 10, true}, {3, 20, true}}, 4, G - 1, -2},
        {"none past its grace: a fresh address takes the oldest of the address holding the most", 4, 4,
         {{1, 0, true}, {2, 10, true}, {2, 20, true}, {3, 30, true}}, 4, G - 1, 1},
        {"none past its grace: an address holding one already is refused", 4, 4,
         {{1, 0, true}, {2, 10, true}, {2, 20, true}, {4, 30, true}}, 4, G - 1, -2},
        {"exactly its grace is enough", 2, 2, {{1, 0, true}, {2, 10, true}}, 3, G, 0},
        {"at its address's bound the oldest of that address goes, though another is older", 10, 2,
         {{7, 0, true}, {1, 10, true}, {1, 20, true}}, 1, 10 * G, 1},
        {"at its address's bound with its own all young: refused, an older stranger stays", 10, 2,
         {{7, 0, true}, {1, G, true}, {1, G + 1, true}}, 1, G + 2, -2},
        {"a fresh address gets in when one address holds every slot", 3, 3,
         {{1, 0, true}, {1, 1, true}, {1, 2, true}}, 9, 10 * G, 0},
        {"a fresh address gets in when several hold every slot", 4, 2,
         {{1, 0, true}, {1, 1, true}, {2, 2, true}, {2, 3, true}}, 9, 10 * G, 0},
        {"a slot not yet named is never taken", 2, 2, {{1, 0, false}, {2, 10, true}}, 3, 10 * G, 1},
        {"bounds lowered below what is held are not caught up by evicting", 2, 2,
         {{1, 0, true}, {1, 1, true}, {2, 2, true}}, 3, 10 * G, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_evicted.clear();
        // Taken under roomy bounds, so that the bounds of the case apply to the newcomer only.
        UnprovenSlots::setBounds(100, 100);
        UnprovenSlots slots(&recordEviction);
        std::vector<uint64_t> tickets;
        for (size_t i = 0; i < c.held.size(); ++i) {
            tickets.push_back(slots.take(c.held[i].address, c.held[i].takenMs));
            ASSERT_NE(0u, tickets.back());
            if (c.held[i].named) slots.hold(tickets.back(), holderOf(static_cast<int>(i)));
        }
        UnprovenSlots::setBounds(c.total, c.perAddress);
        const uint32_t before = slots.total();
        UnprovenEviction evicted;
        const uint64_t ticket = slots.take(c.newcomer, c.nowMs, &evicted);
        if (c.victim == -2) {
            EXPECT_EQ(0u, ticket);
            EXPECT_TRUE(g_evicted.empty());
            EXPECT_FALSE(evicted.happened);
            EXPECT_EQ(before, slots.total());
            continue;
        }
        ASSERT_NE(0u, ticket);
        if (c.victim == -1) {
            EXPECT_TRUE(g_evicted.empty());
            EXPECT_FALSE(evicted.happened);
            EXPECT_EQ(before + 1, slots.total());
            continue;
        }
        const Held& victim = c.held[static_cast<size_t>(c.victim)];
        ASSERT_EQ(1u, g_evicted.size());
        EXPECT_EQ(holderOf(c.victim), g_evicted[0]);
        EXPECT_TRUE(evicted.happened);
        EXPECT_EQ(victim.address, evicted.address);
        EXPECT_EQ(c.nowMs - victim.takenMs, evicted.ageMs);
        EXPECT_EQ(before, slots.total());
        uint32_t fromNewcomer = 1;
        for (const Held& h : c.held) fromNewcomer += h.address == c.newcomer ? 1u : 0u;
        if (victim.address == c.newcomer) --fromNewcomer;
        EXPECT_EQ(fromNewcomer, slots.from(c.newcomer));
        // The evicted slot is gone: its connection giving it back when it closes changes nothing.
        slots.give(tickets[static_cast<size_t>(c.victim)]);
        EXPECT_EQ(before, slots.total());
    }
}

TEST_F(UnprovenSlotsTest, AStrangerKeepingItsConnectionsYoungCannotKeepAFreshAddressOut) {
    // The stranger closes and reopens each of its connections itself before its grace ends (and wins every
    // place that frees): all of them are always young.
    UnprovenSlots::setBounds(8, 4);
    UnprovenSlots slots(&recordEviction);
    std::vector<uint64_t> stranger;
    for (uint32_t a = 1; a <= 2; ++a)
        for (int i = 0; i < 4; ++i) {
            stranger.push_back(slots.take(a, 100));
            slots.hold(stranger.back(), holderOf(static_cast<int>(stranger.size()) - 1));
        }
    const uint64_t now = 100 + UNPROVEN_GRACE_MS / 2;
    const uint64_t peer = slots.take(9, now);
    ASSERT_NE(0u, peer);
    slots.hold(peer, holderOf(63));
    ASSERT_EQ(1u, g_evicted.size());
    EXPECT_EQ(holderOf(0), g_evicted[0]);
    // Its reopening, from its own addresses, finds no place to take within the peer's grace; from fresh
    // addresses it takes its own.
    for (uint64_t t = now; t < now + UNPROVEN_GRACE_MS / 4; ++t) {
        EXPECT_EQ(0u, slots.take(1, t));
        const uint64_t fresh = slots.take(100 + static_cast<uint32_t>(t - now), t);
        if (fresh != 0) slots.hold(fresh, holderOf(62));
    }
    for (void* gone : g_evicted) EXPECT_NE(holderOf(63), gone);
    EXPECT_EQ(1u, slots.from(9));
}

TEST_F(UnprovenSlotsTest, AStrangerReopeningAtOnceNeverTakesTheSlotOfAPeerWithinItsGrace) {
    // The stranger holds every slot from four addresses, long past their grace; each one closed is opened
    // again at once, from the same address, as fast as the listener answers.
    UnprovenSlots::setBounds(8, 2);
    UnprovenSlots slots(&recordEviction);
    const uint64_t G = UNPROVEN_GRACE_MS;
    int next = 0;
    std::vector<uint32_t> addressOf(64);
    auto open = [&](uint32_t address, uint64_t nowMs) {
        const uint64_t ticket = slots.take(address, nowMs);
        if (ticket == 0) return false;
        addressOf[static_cast<size_t>(next)] = address;
        slots.hold(ticket, holderOf(next++));
        return true;
    };
    for (uint32_t a = 1; a <= 4; ++a)
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(open(a, 0));
    // The restarted peer comes from a fresh address, the stranger's reopening starts at once.
    const uint64_t now = 10 * G;
    const int peer = next;
    ASSERT_TRUE(open(9, now));
    // Each one closed is reopened at once (at the same millisecond); one refused tries again every
    // millisecond until the peer's grace is over.
    size_t seen = 0;
    int reopened = 0;
    int refused = 0;
    uint32_t waiting = 0;
    for (uint64_t t = now; t < now + G; ++t) {
        while (seen < g_evicted.size()) {
            const int gone = static_cast<int>(static_cast<int*>(g_evicted[seen++]) - g_holders);
            ASSERT_NE(peer, gone) << "the peer lost its slot " << (t - now) << " ms after it came";
            if (open(addressOf[static_cast<size_t>(gone)], t))
                ++reopened;
            else
                waiting = addressOf[static_cast<size_t>(gone)];
        }
        if (waiting != 0 && t > now) {
            if (open(waiting, t)) {
                ++reopened;
                waiting = 0;
            } else {
                ++refused;
            }
        }
    }
    // Every old connection made room for the next one reopened, and the last one reopened found no room
    // for the rest of the peer's grace.
    EXPECT_EQ(8u, g_evicted.size());
    EXPECT_EQ(7, reopened);
    EXPECT_EQ(static_cast<int>(G) - 1, refused);
    EXPECT_EQ(8u, slots.total());
    EXPECT_EQ(1u, slots.from(9));
}

namespace {

// The socket whose slot a newcomer takes, released by its last holder on another thread while the eviction
// still runs under the slots' lock.
peer::CollectingSocket* g_victim = nullptr;
std::thread g_release;
std::atomic<bool> g_victimFreed{false};
bool g_freedDuringEviction = false;

void evictWhileReleased(void* holder) {
    Socket::evictUnproven(holder);
    g_release = std::thread([] {
        g_victim->releaseRef();
        g_victimFreed.store(true);
    });
    for (int i = 0; i < 30 && !g_victimFreed.load(); ++i) ::usleep(10 * 1000);
    g_freedDuringEviction = g_victimFreed.load();
}

}  // namespace

TEST_F(UnprovenSlotsTest, ASocketClosedWhileItsSlotIsTakenOutlivesTheEviction) {
    UnprovenSlots::setBounds(1, 1);
    auto slots = std::make_shared<UnprovenSlots>(&evictWhileReleased);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    g_victim = new peer::CollectingSocket(fds[0], 0, false);
    g_victim->setUnproven(1024, slots, slots->take(1, 0));
    ASSERT_EQ(1u, slots->total());
    // Past its grace: a newcomer takes its slot, and the socket's last reference goes meanwhile. Freed before
    // the eviction is over, its descriptor's number could be another connection's by the time it is shut down.
    EXPECT_NE(0u, slots->take(2, 10 * UNPROVEN_GRACE_MS));
    g_release.join();
    EXPECT_FALSE(g_freedDuringEviction);
    EXPECT_TRUE(g_victimFreed.load());
    EXPECT_EQ(1u, slots->total());
    char byte;
    EXPECT_EQ(0, ::read(fds[1], &byte, 1));  // shut down by the eviction
    ::close(fds[1]);
}
