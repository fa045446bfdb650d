// Login tickets: the text a client shows, made by the account service's rule (Python's hmac gave the
// expected text), and every way a ticket for one player at one time fails for another or later.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "LoginTicket.h"

namespace {

const char KEY[] = "k3y";
// HMAC-SHA256("k3y", "7|4294967295|100"), expiry 100.
const char TICKET_7_MAX_100[] = "100:d02e308125d99893708850a3e148c730d32e8ed73c00cdafa03ff2d50f92f0c7";
// No bound on how long a ticket may last, for the cases about everything else.
const uint64_t ANY_LIFE = UINT64_MAX;

}  // namespace

TEST(LoginTicketTest, MadeTextIsExpiryAndMacOverIdsAndExpiry) {
    // The pid 0xFFFFFFFFu is the largest uint32, so the made text must carry it as unsigned
    // decimal; the result is expiry, a colon, then lowercase hex.
    EXPECT_EQ(login_ticket::make(KEY, 7, 0xFFFFFFFFu, 100), TICKET_7_MAX_100);
}

// Every case passes ANY_LIFE, so only the key, the ids, the expiry, the text and the clock decide
// the verdict.
TEST(LoginTicketTest, OnlyTheKeysTicketForTheseIdsBeforeItsExpiryIsValid) {
    using namespace login_ticket;
    const std::string good = TICKET_7_MAX_100;
    std::string upper = good;
    // Upper-casing changes only the hex letters of the mac, so this case shows a mac that differs
    // in case alone still reads forged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = good;
    // Swapping the last hex digit between '0' and '1' keeps the length and the hex form, so the
    // text reaches the mac comparison and reads forged, not malformed.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string key;
        uint32_t aid, pid;
        std::string ticket;
        uint64_t now;
        Verdict verdict;
    } cases[] = {
        {"valid", KEY, 7, 0xFFFFFFFFu, good, 99, TICKET_VALID},
        {"expired at its second", KEY, 7, 0xFFFFFFFFu, good, 100, TICKET_EXPIRED},
        {"expired later", KEY, 7, 0xFFFFFFFFu, good, 5000, TICKET_EXPIRED},
        {"another player", KEY, 7, 5, good, 99, TICKET_FORGED},
        {"another area", KEY, 8, 0xFFFFFFFFu, good, 99, TICKET_FORGED},
        {"another key", "other", 7, 0xFFFFFFFFu, good, 99, TICKET_FORGED},
        {"expiry pushed later", KEY, 7, 0xFFFFFFFFu, "900" + good.substr(3), 99, TICKET_FORGED},
        {"one mac bit", KEY, 7, 0xFFFFFFFFu, flipped, 99, TICKET_FORGED},
        {"upper-case mac", KEY, 7, 0xFFFFFFFFu, upper, 99, TICKET_FORGED},
        {"missing", KEY, 7, 0xFFFFFFFFu, "", 99, TICKET_MISSING},
        {"leading zero", KEY, 7, 0xFFFFFFFFu, "0" + good, 99, TICKET_MALFORMED},
        {"no expiry", KEY, 7, 0xFFFFFFFFu, good.substr(3), 99, TICKET_MALFORMED},
        {"signed expiry", KEY, 7, 0xFFFFFFFFu, "-" + good, 99, TICKET_MALFORMED},
        {"short mac", KEY, 7, 0xFFFFFFFFu, good.substr(0, good.size() - 1), 99, TICKET_MALFORMED},
        {"long mac", KEY, 7, 0xFFFFFFFFu, good + "0", 99, TICKET_MALFORMED},
        {"expiry past u64", KEY, 7, 0xFFFFFFFFu, "99999999999999999999" + good.substr(3), 99,
         TICKET_MALFORMED},
        {"mac only", KEY, 7, 0xFFFFFFFFu, good.substr(4), 99, TICKET_MALFORMED},
    };
    // Each case's name is printed on failure, so one broken rule names itself.
    for (const Case& c : cases)
        EXPECT_EQ(check(c.key, c.aid, c.pid, c.ticket, c.now, ANY_LIFE), c.verdict) << c.what;
}

// The rule traced here: expiry 100 at now 0 lasts 100 seconds, valid for maxLife 100 and too long
// for 99; expired and forged win over too long, as "900..." at maxLife 1 shows.
TEST(LoginTicketTest, ATicketThatWouldLastLongerThanAllowedIsRefused) {
    using namespace login_ticket;
    const std::string good = TICKET_7_MAX_100;
    // A realistic clock in seconds, so UINT64_MAX minus now is far past an hour without wrapping.
    const uint64_t now = 1800000000;
    struct Case {
        const char* what;
        std::string ticket;
        uint64_t now, maxLife;
        Verdict verdict;
    } cases[] = {
        {"as long as allowed", good, 0, 100, TICKET_VALID},
        {"a second longer", good, 0, 99, TICKET_TOO_LONG},
        {"its last second", good, 99, 1, TICKET_VALID},
        {"expired reads expired", good, 100, 1, TICKET_EXPIRED},
        {"forged reads forged", "900" + good.substr(3), 0, 1, TICKET_FORGED},
        {"the largest expiry", make(KEY, 7, 0xFFFFFFFFu, UINT64_MAX), now, 3600, TICKET_TOO_LONG},
        {"an hour ahead", make(KEY, 7, 0xFFFFFFFFu, now + 3600), now, 3600, TICKET_VALID},
    };
    // Key and ids stay fixed here, so only the clock and maxLife vary.
    for (const Case& c : cases)
        EXPECT_EQ(check(KEY, 7, 0xFFFFFFFFu, c.ticket, c.now, c.maxLife), c.verdict) << c.what;
}
