// LoginTicket: the proof a client shows with its register request that the account service let it play
// (area id, player id) until an expiry. Text layout: "<expiry>:<mac>", expiry in Unix seconds as decimal,
// mac = 64 lowercase hex characters of HMAC-SHA256(key, "<aid>|<pid>|<expiry>") with unsigned decimals.
// Only the holders of the key (the account service and the gateway) can make one. Pure functions, any
// thread; the key and the ticket are never logged.
#pragma once

#include <cstdint>
#include <string>

namespace login_ticket {

// Longest ticket text a register request may carry.
constexpr size_t MAX_TEXT = 128;

enum Verdict {
    TICKET_VALID = 0,
    TICKET_MISSING,    // no ticket, or an empty one
    TICKET_MALFORMED,  // not "<digits>:<64 hex>"
    TICKET_FORGED,     // the mac is not the key's for these ids and this expiry
    TICKET_EXPIRED,    // the mac holds, the expiry has passed
    TICKET_TOO_LONG,   // the mac holds, the expiry lies further from now than a ticket may last
};

std::string make(const std::string& key, uint32_t aid, uint32_t pid, uint64_t expiry);

// Requires: key not empty. Checks the mac before the expiry, so an expired forgery reads as forged. A ticket
// whose expiry lies more than maxLifeSeconds past now is refused: a leaked key's or a careless desk's ticket
// must not work for good.
Verdict check(const std::string& key, uint32_t aid, uint32_t pid, const std::string& ticket, uint64_t nowSeconds,
              uint64_t maxLifeSeconds);

const char* verdictName(Verdict v);
// The refusal line's reason for a verdict other than TICKET_VALID: "register refused: login ticket <name>...".
const char* refusalText(Verdict v);

}  // namespace login_ticket
