#include "net/PeerRetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RoomyLogLimits.h"
#include "util/LogService.h"
#include "util/LogTestDir.h"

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

TEST(PeerRetry, AnEpisodeWritesOneLineAndRepeatsNoTextButADottedAddressFromTheListener) {
    LogTestDir dir;
    RoomyLogLimits roomy;
    log_service::instance()->init(INFO, dir.file("retry"), 0, 0, 0);
    peerretry::Refusals refusals("vault", "Vault.AllowPeers");
    // Whatever listens at the peer's address chooses the notice's text: a line of its own is not taken.
    const std::vector<std::string> notices = {"1.2\n[ERROR] x", "10.0.0.4", ""};
    for (const std::string& notice : notices) {
        refusals.connected(-1, "127.0.0.1", 47100);
        refusals.addressRefused(notice);
        EXPECT_NE(refusals.closed(1000), 0u) << notice;
    }
    refusals.connected(-1, "127.0.0.1", 47100);
    refusals.accepted();
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("retry.1"));
    const std::string line =
        "registration with vault at 127.0.0.1:47100 refused: its listener does not admit our "
        "address (it did not say which); list it in Vault.AllowPeers on vault";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("refused:", log.find(line) + line.size()), std::string::npos)
        << "one line for the episode\n"
        << log;
    EXPECT_EQ(log.find("[ERROR] x"), std::string::npos) << log;
    EXPECT_NE(log.find("registration with vault at 127.0.0.1:47100 accepted after 3 refused tries"),
              std::string::npos)
        << log;
}

TEST(PeerRetry, ARefusalThatNamesItsCauseIsWaitedOnAndItsEpisodeLineGivesThatCauseOnly) {
    LogTestDir dir;
    RoomyLogLimits roomy;
    log_service::instance()->init(INFO, dir.file("cause"), 0, 0, 0);
    peerretry::Refusals refusals("keystone", "Keystone.ProxyAllowIPs");
    // The first refusal names its cause; the later ones of the episode, with it or without, only wait longer.
    const std::vector<std::pair<bool, unsigned>> tries = {{true, 1000}, {false, 2000}, {true, 4000}};
    for (const auto& t : tries) {
        refusals.connected(-1, "127.0.0.1", 27601);
        refusals.registrationSent();
        if (t.first) refusals.refusedFor("the link is held elsewhere");
        EXPECT_EQ(refusals.closed(1000), t.second);
    }
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("cause.1"));
    const std::string line =
        "registration with keystone at 127.0.0.1:27601 refused: the link is held elsewhere; "
        "trying again with a doubling wait up to 30 s";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("refused", log.find(line) + line.size()), std::string::npos) << "one line\n" << log;
    EXPECT_EQ(log.find("ClusterSecret"), std::string::npos) << log;
    EXPECT_EQ(log.find("ProxyAllowIPs"), std::string::npos) << log;
}

TEST(PeerRetry, EachNewCauseOfAnEpisodeWritesItsLineOnceAndTheAcceptedRegistrationStartsAfresh) {
    LogTestDir dir;
    RoomyLogLimits roomy;
    log_service::instance()->init(INFO, dir.file("causes"), 0, 0, 0);
    peerretry::Refusals refusals("keystone", "Keystone.ProxyAllowIPs");
    // What refuses each try ("" the listener's allow list, else the cause keystone names), and whether the
    // try writes a line: the address refused until it was listed, then the link held by one gateway, then by
    // another; an unanswered close in the middle names nothing new. Closes without an answer that repeat (the
    // address listed, but the secret differs) are a cause of their own, written once.
    const std::vector<std::pair<std::string, bool>> tries = {
        {"", true},           {"", false},          {"held by A", true},   {"held by A", false},
        {"unanswered", false}, {"held by B", true}, {"", true},            {"held by B", true},
        {"unanswered", false}, {"unanswered", true}, {"unanswered", false}, {"", true},
        {"unanswered", false}, {"", false},         {"unanswered", false}, {"unanswered", true}};
    const std::string head = "registration with keystone at 127.0.0.1:27601 refused";
    size_t lines = 0;
    for (size_t i = 0; i < tries.size(); ++i) {
        refusals.connected(-1, "127.0.0.1", 27601);
        refusals.registrationSent();
        if (tries[i].first.empty())
            refusals.addressRefused("10.0.0.6");
        else if (tries[i].first != "unanswered")
            refusals.refusedFor(tries[i].first);
        EXPECT_NE(refusals.closed(1000), 0u);
        log_service::instance()->forceToFile();
        const std::string log = LogTestDir::read(dir.file("causes.1"));
        size_t now = 0;
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) ++now;
        EXPECT_EQ(now - lines, tries[i].second ? 1u : 0u) << "try " << i << "\n" << log;
        lines = now;
    }
    // A new episode writes its first refusal again, whatever the last one said.
    refusals.connected(-1, "127.0.0.1", 27601);
    refusals.accepted();
    refusals.connected(-1, "127.0.0.1", 27601);
    refusals.registrationSent();
    refusals.refusedFor("held by B");
    refusals.closed(1000);
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("causes.1"));
    EXPECT_NE(log.find(head + ": held by B", log.find("accepted after 16 refused tries")), std::string::npos)
        << log;
    // The repeated unanswered closes are said for what they are: the secret or the allow list.
    EXPECT_NE(log.find(head + " (closed without an answer): check that ClusterSecret"), std::string::npos) << log;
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
