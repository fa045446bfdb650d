// Login tickets on arbitrary texts: the check never reads outside the text, and the only text it takes as
// valid for (aid, pid) before its expiry is the one the key's holder makes for them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "LoginTicket.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    uint32_t aid = 0, pid = 0;
    std::memcpy(&aid, data, 4);
    std::memcpy(&pid, data + 4, 4);
    const bool late = (data[8] & 1) != 0;
    const std::string ticket(reinterpret_cast<const char*>(data + 9), size - 9);
    const std::string key = "fuzz-ticket-key";
    const uint64_t now = late ? UINT64_MAX : 0;
    const login_ticket::Verdict v = login_ticket::check(key, aid, pid, ticket, now, UINT64_MAX);
    CHECK(login_ticket::verdictName(v) != nullptr);
    if (v == login_ticket::TICKET_VALID) {
        const uint64_t expiry = std::stoull(ticket.substr(0, ticket.find(':')));
        CHECK(login_ticket::make(key, aid, pid, expiry) == ticket);
        CHECK(!late);
    }
    // A made ticket is valid until its second, then expired; one that lasts longer than allowed never is.
    const uint64_t expiry = static_cast<uint64_t>(size) * 1000;
    const std::string made = login_ticket::make(key, aid, pid, expiry);
    CHECK(login_ticket::check(key, aid, pid, made, expiry - 1, 1) == login_ticket::TICKET_VALID);
    CHECK(login_ticket::check(key, aid, pid, made, expiry, UINT64_MAX) == login_ticket::TICKET_EXPIRED);
    CHECK(login_ticket::check(key, aid, pid, made, 0, expiry - 1) == login_ticket::TICKET_TOO_LONG);
    return 0;
}
