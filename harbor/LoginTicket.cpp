/*
 * Builds and checks login tickets of the form "<expiry>:<mac>", where the mac is HMAC-SHA256 over
 * the area id, player id and expiry. make and check share macInput, so both hash the same text for
 * the same ids and expiry. check parses and bounds the ticket text first, then compares the mac in
 * constant time, and judges the expiry against now last. verdictName and refusalText turn a
 * verdict into text for logs and refusal lines.
 */
#include "LoginTicket.h"

#include <cassert>

#include "util/Hmac.h"

namespace login_ticket {

namespace {

// Decimal digits of the largest u64.
const size_t MAX_EXPIRY_DIGITS = 20;

// The '|' separators keep the fields apart: aid 1, pid 23 gives "1|23|…" and aid 12, pid 3 gives
// "12|3|…", so the two never hash the same text.
std::string macInput(uint32_t aid, uint32_t pid, uint64_t expiry) {
    return std::to_string(aid) + "|" + std::to_string(pid) + "|" + std::to_string(expiry);
}

}  // namespace

std::string make(const std::string& key, uint32_t aid, uint32_t pid, uint64_t expiry) {
    // std::to_string writes the expiry with no leading zeros, which is the only form check
    // accepts.
    return std::to_string(expiry) + ":" + hmac::sha256Hex(key, macInput(aid, pid, expiry));
}

Verdict check(const std::string& key, uint32_t aid, uint32_t pid, const std::string& ticket, uint64_t nowSeconds,
              uint64_t maxLifeSeconds) {
    assert(!key.empty());
    if (ticket.empty()) return TICKET_MISSING;
    const size_t colon = ticket.find(':');
    // A colon past 20 characters cannot end a u64 in decimal, and the mac part must be exactly two
    // hex characters per hash byte.
    if (colon == std::string::npos || colon == 0 || colon > MAX_EXPIRY_DIGITS ||
        ticket.size() - colon - 1 != hmac::SHA256_BYTES * 2)
        return TICKET_MALFORMED;
    uint64_t expiry = 0;
    for (size_t i = 0; i < colon; ++i) {
        const char c = ticket[i];
        if (c < '0' || c > '9') return TICKET_MALFORMED;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // This stops the value from wrapping: "18446744073709551616" (the largest u64 plus one) is
        // refused at its last digit.
        if (expiry > (UINT64_MAX - digit) / 10) return TICKET_MALFORMED;
        expiry = expiry * 10 + digit;
    }
    // The expiry is compared as text too: "007" and "7" must not both pass for one mac.
    if (std::to_string(expiry) != ticket.substr(0, colon)) return TICKET_MALFORMED;
    if (!hmac::constantTimeEquals(ticket.substr(colon + 1), hmac::sha256Hex(key, macInput(aid, pid, expiry))))
        return TICKET_FORGED;
    if (nowSeconds >= expiry) return TICKET_EXPIRED;
    // With now = 1000 and maxLife = 3600, expiry 5000 lies 4000 s ahead and is too long, while
    // expiry 4600 is valid.
    return expiry - nowSeconds > maxLifeSeconds ? TICKET_TOO_LONG : TICKET_VALID;
}

const char* verdictName(Verdict v) {
    switch (v) {
        case TICKET_VALID:
            return "valid";
        case TICKET_MISSING:
            return "missing";
        case TICKET_MALFORMED:
            return "malformed";
        case TICKET_FORGED:
            return "forged";
        case TICKET_EXPIRED:
            return "expired";
        case TICKET_TOO_LONG:
            return "valid too long";
    }
    return "unknown";
}

const char* refusalText(Verdict v) {
    switch (v) {
        case TICKET_MISSING:
            return "register refused: login ticket missing (Harbor.TicketKey is set)";
        case TICKET_MALFORMED:
            return "register refused: login ticket malformed";
        case TICKET_FORGED:
            return "register refused: login ticket forged (not made with Harbor.TicketKey for this player)";
        case TICKET_EXPIRED:
            return "register refused: login ticket expired";
        case TICKET_TOO_LONG:
            return "register refused: login ticket valid too long (past Harbor.TicketMaxLifeSeconds)";
        case TICKET_VALID:
            break;
    }
    // TICKET_VALID, and any value outside the enum, gets this generic line.
    return "register refused: login ticket refused";
}

}  // namespace login_ticket
