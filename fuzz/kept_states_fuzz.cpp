// The kept-states file reader on damaged files. First byte even: the rest is a file's text, read as it is,
// whole and in pieces.
// Odd: a file of up to 8 states made from the input (gcids of up to 20 digits), some of them answered by
// appended answer lines (a line may be cut short, as a crash or a failed write leaves it, and the next batch
// starts on a line of its own), is damaged at chosen places (bytes changed, removed or put in). Oracle: no
// crash or sanitizer report; every state read is within the file's bounds; a file read whole gives back what
// was written and not answered; every state whose own line was left untouched is read back exactly, whatever
// was done to the rest, the line ends around it included, unless it was answered or its cut answer line was
// touched (damage can make a cut line whole again); and one whose answer line and the line ends around it were
// left untouched is not.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KeptStates.h"
#include "KeptStatesFile.h"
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
        e.gcid = (static_cast<uint64_t>(in.u8()) << 56) | (static_cast<uint64_t>(in.u8()) << 32) | (i + 1);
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
    // Answers: a flag byte each (bit 0: answered; bit 1: its line cut short, after 1 + bits 2-7 of its bytes),
    // where each answer line begins and ends (its line end), and whether it counts.
    std::vector<size_t> answerStart(count, 0), answerEnd(count, 0);
    std::vector<bool> answered(count, false), hasAnswerLine(count, false);
    const uint8_t order = in.u8();
    for (size_t k = 0; k < count; ++k) {
        const size_t i = (k + order) % count;
        const uint8_t flags = in.u8();
        if ((flags & 1) == 0) continue;
        std::string line = kept_file::answerLine(written[i].gcid, KeptStates::packetIdOf(written[i].message));
        const size_t keep = 1 + (flags >> 2);
        const bool cut = (flags & 2) != 0 && keep < line.size() - 1;
        if (cut) line = line.substr(0, keep) + "\n";
        answerStart[i] = text.size();
        text += line;
        answerEnd[i] = text.size() - 1;
        answered[i] = !cut;
        hasAnswerLine[i] = true;
    }
    CHECK(KeptStates::readText(text, out, error) == KeptStates::READ_OK);
    size_t left = 0;
    for (size_t i = 0; i < count; ++i) {
        if (answered[i]) continue;
        CHECK(left < out.size() && sameEntry(out[left], written[i]));
        ++left;
    }
    CHECK(out.size() == left);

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
    if (hurt == text) CHECK(r == KeptStates::READ_OK && out.size() == left);

    // State i is on line i + 2. A byte put before its first one, or anything done to its line ends, leaves
    // it whole. Its answer line is whole while nothing was done from the line end before it to its own.
    size_t lineStart = text.find('\n') + 1;
    for (size_t i = 0; i < count; ++i) {
        const KeptStates::Entry& e = written[i];
        const size_t lineEnd = text.find('\n', lineStart);
        auto touched = ops.lower_bound(lineStart);
        if (touched != ops.end() && touched->first == lineStart && touched->second.first == 2) ++touched;
        const bool intact = touched == ops.end() || touched->first >= lineEnd;
        bool found = false;
        for (const KeptStates::Entry& o : out) found = found || sameEntry(o, e);
        auto answerTouched = ops.lower_bound(answerStart[i] - 1);
        const bool answerIntact = answerTouched == ops.end() || answerTouched->first > answerEnd[i];
        if (intact && !answered[i] && (!hasAnswerLine[i] || answerIntact)) CHECK(found);
        if (answered[i] && answerIntact) CHECK(!found);
        lineStart = lineEnd + 1;
    }
    return 0;
}
