// The kept-states file reader on damaged files. First byte even: the rest is a file's text, read as it is,
// whole and in pieces.
// Odd: a file of up to 8 states made from the input is damaged at chosen places (bytes changed, removed or
// put in). Oracle: no crash or sanitizer report; every state read is within the file's bounds; a file read
// whole gives back what was written; and every state whose own line was left untouched is read back exactly,
// whatever was done to the rest, the line ends around it included.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KeptStates.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "net/Packet.h"

namespace {

bool sameEntry(const KeptStates::Entry& a, const KeptStates::Entry& b) {
    return a.gcid == b.gcid && a.gpid == b.gpid && a.message == b.message;
}

void checkBounds(const std::vector<KeptStates::Entry>& entries) {
    CHECK(entries.size() <= KeptStates::MAX_ENTRIES);
    for (const KeptStates::Entry& e : entries)
        CHECK(e.message.size() >= static_cast<size_t>(HEADER_SIZE) &&
              e.message.size() <= KeptStates::MAX_MESSAGE_BYTES);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const uint8_t mode = in.u8();
    std::vector<KeptStates::Entry> out;
    std::string error;
    std::string damaged;
    if ((mode & 1) == 0) {
        const std::string text(reinterpret_cast<const char*>(in.p), in.n);
        const KeptStates::ReadResult r = KeptStates::readText(text, out, error, &damaged);
        CHECK(r == KeptStates::READ_OK || r == KeptStates::READ_DAMAGED);
        CHECK((r == KeptStates::READ_OK) == error.empty());
        checkBounds(out);
        if (r == KeptStates::READ_OK) CHECK(damaged.empty());
        // Read as a file's reads come, in pieces (the mode's other bits their size): the same outcome.
        std::vector<KeptStates::Entry> pieces;
        std::string piecesError, piecesDamaged;
        CHECK(KeptStates::readText(text, pieces, piecesError, &piecesDamaged, 1 + (mode >> 1)) == r);
        CHECK(piecesError == error && piecesDamaged == damaged && pieces.size() == out.size());
        for (size_t i = 0; i < out.size() && i < pieces.size(); ++i) CHECK(sameEntry(pieces[i], out[i]));
        return 0;
    }

    // States with distinct characters; messages of a header and a few body bytes from the input.
    std::vector<KeptStates::Entry> written;
    const size_t count = 1 + in.u8() % 8;
    for (size_t i = 0; i < count; ++i) {
        KeptStates::Entry e;
        e.gcid = (static_cast<uint64_t>(in.u8()) << 32) | (i + 1);
        e.gpid = in.u32();
        const std::string body = in.bytes();
        e.message.assign(static_cast<size_t>(HEADER_SIZE), '\0');
        for (size_t k = 0; k < static_cast<size_t>(HEADER_SIZE) && k < body.size(); ++k)
            e.message[k] = body[k];
        e.message += body;
        written.push_back(e);
    }
    std::string text;
    CHECK(KeptStates::textOf(written, text, error));
    CHECK(KeptStates::readText(text, out, error) == KeptStates::READ_OK);
    CHECK(out.size() == written.size());
    for (size_t i = 0; i < out.size(); ++i) CHECK(sameEntry(out[i], written[i]));

    // Damage: at each chosen place of the written text (0 = change, 1 = remove, 2 = put a byte before it).
    std::map<size_t, std::pair<uint8_t, char>> ops;
    while (in.n >= 4) {
        const size_t at = in.u16() % (text.size() + 1);
        const uint8_t kind = in.u8() % 3;
        ops[at] = {kind, static_cast<char>(in.u8())};
    }
    std::string hurt;
    for (size_t i = 0; i <= text.size(); ++i) {
        auto op = ops.find(i);
        if (op != ops.end() && op->second.first == 2) hurt.push_back(op->second.second);
        if (i == text.size()) break;
        if (op != ops.end() && op->second.first == 1) continue;
        hurt.push_back(op != ops.end() && op->second.first == 0 ? op->second.second : text[i]);
    }
    const KeptStates::ReadResult r = KeptStates::readText(hurt, out, error, &damaged);
    CHECK(r == KeptStates::READ_OK || r == KeptStates::READ_DAMAGED);
    checkBounds(out);
    if (hurt == text) CHECK(r == KeptStates::READ_OK && out.size() == written.size());

    // State i is on line i + 2. A byte put before its first one, or anything done to its line ends, leaves
    // it whole.
    size_t lineStart = text.find('\n') + 1;
    for (const KeptStates::Entry& e : written) {
        const size_t lineEnd = text.find('\n', lineStart);
        auto touched = ops.lower_bound(lineStart);
        if (touched != ops.end() && touched->first == lineStart && touched->second.first == 2) ++touched;
        const bool intact = touched == ops.end() || touched->first >= lineEnd;
        if (intact) {
            bool found = false;
            for (const KeptStates::Entry& o : out) found = found || sameEntry(o, e);
            CHECK(found);
        }
        lineStart = lineEnd + 1;
    }
    return 0;
}
