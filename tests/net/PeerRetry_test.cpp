#include "net/PeerRetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One connection's steps, then its close; `wait` is what the close answers.
struct Try {
    bool sent;            // the registration went out
    bool addressRefused;  // the listener's CLIENT_IP_LIMIT came
    bool accepted;
    unsigned wait;
};

TEST(PeerRetry, RefusedTriesWaitLongerEachTimeUpToTheCapAndStartAfreshAfterAnAcceptedOne) {
    const unsigned base = 1000;
    const std::vector<std::pair<const char*, std::vector<Try>>> cases = {
        {"another secret: closed unanswered, the wait doubles",
         {{true, false, false, 1000}, {true, false, false, 2000}, {true, false, false, 4000}}},
        {"an address the allow list does not name", {{false, true, false, 1000}, {false, true, false, 2000}}},
        {"up to 30 s",
         {{true, false, false, 1000},
          {true, false, false, 2000},
          {true, false, false, 4000},
          {true, false, false, 8000},
          {true, false, false, 16000},
          {true, false, false, 30000},
          {true, false, false, 30000}}},
        {"an accepted registration ends the episode: a lost link is no refusal, the next refusal waits the "
         "base",
         {{true, false, false, 1000},
          {true, false, false, 2000},
          {true, false, true, 0},
          {true, false, false, 1000}}},
        {"closed before the registration went out (a proxy whose target is down): lost, not refused",
         {{false, false, false, 0},
          {true, false, false, 1000},
          {false, false, false, 0},
          {true, false, false, 2000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        peerretry::Refusals refusals("vault", "Vault.AllowPeers");
        for (size_t i = 0; i < c.second.size(); ++i) {
            const Try& t = c.second[i];
            refusals.connected(-1, "127.0.0.1", 47100);
            if (t.sent) refusals.registrationSent();
            if (t.addressRefused) refusals.addressRefused("127.0.0.9");
            if (t.accepted) refusals.accepted();
            EXPECT_EQ(refusals.closed(base), t.wait) << "try " << i;
        }
    }
}

TEST(PeerRetry, AProgramThatGaveUpExitsWithItsCodeUnlessItHasOneOfItsOwn) {
    EXPECT_EQ(peerretry::exitCode(0), 0);
    EXPECT_FALSE(peerretry::hasGivenUp());
    peerretry::gaveUp("vault", "127.0.0.1", 47100, 5, 1000);
    EXPECT_TRUE(peerretry::hasGivenUp());
    EXPECT_EQ(peerretry::exitCode(0), peerretry::EXIT_CODE_GAVE_UP);
    EXPECT_EQ(peerretry::exitCode(3), 3);  // states kept at that stop: their own code
}

}  // namespace
