// The kept states file's format; see KeptStatesFile.h.
#include "KeptStatesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "KeptStates.h"
#include "net/Packet.h"

namespace {

const char* const FILE_HEADER = "terrain kept states 3";
const char* const FILE_HEADER_V2 = "terrain kept states 2";
const char* const FILE_HEADER_V1 = "terrain kept states 1";
const char* const ANSWERED = "answered ";
const size_t ANSWERED_SIZE = 9;
const char* const HEX = "0123456789abcdef";
// Line numbers named in the damaged file's ERROR line, at most.
const size_t NAMED_LINES = 5;
// A number as the file writes it: at most 20 digits.
const size_t MAX_DIGITS = 20;
// " <crc>" at the end of a line.
const size_t CRC_TAIL = 9;

std::string toHex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 15]);
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allHex(const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (hexDigit(text[i]) < 0) return false;
    return true;
}

bool fromHex(const char* text, size_t size, std::string& bytes) {
    if (size % 2 != 0) return false;
    bytes.clear();
    bytes.reserve(size / 2);
    for (size_t i = 0; i < size; i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// CRC-32 (reflected, polynomial 0xEDB88320) one byte at a time, and the byte each step's top byte comes from
// (the table's top bytes differ), which undoes a step.
struct CrcTables {
    uint32_t step[256];
    uint8_t fromTop[256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            step[i] = c;
            fromTop[c >> 24] = static_cast<uint8_t>(i);
        }
    }
};

const CrcTables& crcTables() {
    static const CrcTables tables;
    return tables;
}

// The CRC register after `data`, from `crc`.
uint32_t crcRun(uint32_t crc, const char* data, size_t size) {
    const uint32_t* table = crcTables().step;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

// The CRC register that must stand before `data` for it to be `after` once `data` ran through it.
uint32_t crcBefore(uint32_t after, const char* data, size_t size) {
    const CrcTables& t = crcTables();
    for (size_t i = size; i-- > 0;) {
        const uint8_t index = t.fromTop[after >> 24];
        after = (after ^ t.step[index]) << 8 | (index ^ static_cast<unsigned char>(data[i]));
    }
    return after;
}

uint32_t crc32Of(const char* data, size_t size) {
    return crcRun(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

// `text` with " <its CRC-32>" and a line end.
std::string checked(std::string text) {
    const uint32_t crc = crc32Of(text.data(), text.size());
    text.push_back(' ');
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(HEX[(crc >> shift) & 15]);
    text.push_back('\n');
    return text;
}

// The 8 hex digits at `text` as a number (they are hex: checked by the caller).
uint32_t crcAt(const char* text) {
    uint32_t crc = 0;
    for (size_t i = 0; i < 8; ++i) crc = crc * 16 + static_cast<uint32_t>(hexDigit(text[i]));
    return crc;
}

// A decimal number without sign, spaces or leading text, at most 20 digits, fitting 64 bits.
bool parseNumber(const char* text, size_t size, uint64_t& value) {
    if (size == 0 || size > MAX_DIGITS) return false;
    value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!isDigit(text[i])) return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// "<gcid> <gpid> <hex>" exactly; the message at least a header and within the bound.
bool parseState(const char* line, size_t size, KeptStates::Entry& e) {
    const char* end = line + size;
    const char* first = static_cast<const char*>(memchr(line, ' ', size));
    if (first == nullptr) return false;
    const char* second =
        static_cast<const char*>(memchr(first + 1, ' ', static_cast<size_t>(end - first - 1)));
    if (second == nullptr) return false;
    if (!parseNumber(line, static_cast<size_t>(first - line), e.gcid) ||
        !parseNumber(first + 1, static_cast<size_t>(second - first - 1), e.gpid) ||
        !fromHex(second + 1, static_cast<size_t>(end - second - 1), e.message))
        return false;
    return e.message.size() >= static_cast<size_t>(HEADER_SIZE) &&
           e.message.size() <= KeptStates::MAX_MESSAGE_BYTES;
}

bool crcHolds(const char* line, size_t size) {
    return size > CRC_TAIL && line[size - CRC_TAIL] == ' ' && allHex(line + size - 8, 8) &&
           crcAt(line + size - 8) == crc32Of(line, size - CRC_TAIL);
}

bool syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Writes all of `text` to fd; 0 or the errno of the failure.
int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

namespace kept_file {

bool writeWhole(const std::string& path, const std::function<bool(std::string&)>& next, std::string& error) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + temp + ": " + strerror(errno);
        return false;
    }
    int writeErrno = 0;
    std::string piece;
    while (writeErrno == 0 && next(piece)) writeErrno = writeAll(fd, piece);
    if (writeErrno == 0 && fsync(fd) != 0) writeErrno = errno;
    close(fd);
    if (writeErrno != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(writeErrno != 0 ? writeErrno : errno);
        unlink(temp.c_str());
        return false;
    }
    syncFolderOf(path);
    return true;
}

bool writeWhole(const std::string& path, const std::string& text, std::string& error) {
    bool given = false;
    return writeWhole(
        path,
        [&](std::string& piece) {
            if (given) return false;
            piece = text;
            given = true;
            return true;
        },
        error);
}

std::string answerLine(uint64_t gcid, uint32_t packetId) {
    return checked(ANSWERED + std::to_string(gcid) + " " + std::to_string(packetId));
}

bool append(const std::string& path, const std::string& text, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // A line cut by a crash or a failed write (one the file could not be written anew after) would swallow
    // the batch's first line: the batch starts on a line of its own.
    struct stat st {};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    int writeErrno = writeAll(fd, last == '\n' ? text : "\n" + text);
    if (writeErrno == 0 && fdatasync(fd) != 0) writeErrno = errno;
    close(fd);
    if (writeErrno != 0) error = "cannot append to " + path + ": " + strerror(writeErrno);
    return writeErrno == 0;
}

std::string asideName(const std::string& path) {
    const std::string base = path + ".damaged." + std::to_string(time(nullptr));
    std::string name = base;
    for (int i = 1; access(name.c_str(), F_OK) == 0; ++i) name = base + "." + std::to_string(i);
    return name;
}

bool syncFolderOf(const std::string& path) { return ::syncFolderOf(path); }

}  // namespace kept_file

namespace {

// Whether the file can hold these states; false with `error` set.
bool fitsTheFile(const std::vector<const KeptStates::Entry*>& entries, std::string& error) {
    if (entries.size() > KeptStates::MAX_ENTRIES) {
        error = "more than " + std::to_string(KeptStates::MAX_ENTRIES) + " states";
        return false;
    }
    for (const KeptStates::Entry* e : entries) {
        if (e->message.size() < static_cast<size_t>(HEADER_SIZE) ||
            e->message.size() > KeptStates::MAX_MESSAGE_BYTES) {
            error = "the message of gcid " + std::to_string(e->gcid) + " has " +
                    std::to_string(e->message.size()) + " bytes";
            return false;
        }
    }
    return true;
}

// The file's text, piece by piece: the header, one line per state, the end line. False when none is left.
class FileText {
public:
    explicit FileText(const std::vector<const KeptStates::Entry*>& entries) : m_entries(entries) {}
    bool next(std::string& piece) {
        if (m_at > m_entries.size() + 1) return false;
        const size_t at = m_at++;
        if (at == 0) {
            piece = std::string(FILE_HEADER) + "\n";
        } else if (at <= m_entries.size()) {
            const KeptStates::Entry& e = *m_entries[at - 1];
            piece = checked(std::to_string(e.gcid) + " " + std::to_string(e.gpid) + " " + toHex(e.message));
        } else {
            piece = "end " + std::to_string(m_entries.size()) + "\n";
        }
        return true;
    }

private:
    const std::vector<const KeptStates::Entry*>& m_entries;
    size_t m_at = 0;
};

std::vector<const KeptStates::Entry*> pointersOf(const std::vector<KeptStates::Entry>& entries) {
    std::vector<const KeptStates::Entry*> out;
    out.reserve(entries.size());
    for (const KeptStates::Entry& e : entries) out.push_back(&e);
    return out;
}

}  // namespace

bool KeptStates::writeFile(const std::string& path, const std::vector<Entry>& entries, std::string& error) {
    return writeStates(path, pointersOf(entries), error);
}

bool KeptStates::writeStates(const std::string& path, const std::vector<const Entry*>& entries,
                             std::string& error) {
    if (!fitsTheFile(entries, error)) return false;
    FileText text(entries);
    return kept_file::writeWhole(
        path, [&](std::string& piece) { return text.next(piece); }, error);
}

bool KeptStates::textOf(const std::vector<Entry>& entries, std::string& text, std::string& error) {
    const std::vector<const Entry*> all = pointersOf(entries);
    if (!fitsTheFile(all, error)) return false;
    text.clear();
    FileText file(all);
    std::string piece;
    while (file.next(piece)) text += piece;
    return true;
}

namespace {

// The longest state line: "<gcid> <gpid> <hex of the message> <crc>".
const size_t MAX_LINE_BYTES = MAX_DIGITS + 1 + MAX_DIGITS + 1 + 2 * KeptStates::MAX_MESSAGE_BYTES + CRC_TAIL;
// What of one damaged line is held at once: a whole state can still be found in it, wherever it starts.
const size_t MAX_HELD_BYTES = 2 * MAX_LINE_BYTES;
// What of a damaged file is held to be set aside, at most; past it the whole file goes aside.
const size_t MAX_DAMAGED_BYTES = 64 * 1024 * 1024;

// Reads the file's text as it comes, line by line. A line that is not whole is searched for every state
// line whose text and checksum are whole inside it (a changed line end merges two lines, a byte put before
// a state joins it to the one before), and reading goes on at the next line end: a damaged stretch costs
// only the states whose own bytes it touched. A damaged line longer than any state is searched as it comes
// and held no further back than the longest state, so a file costs the memory of its states, not of its
// text. Without a header we know, only lines whose checksum holds are taken.
class FileReader {
public:
    FileReader(std::vector<KeptStates::Entry>& entries, std::string* damaged)
        : m_entries(entries), m_damaged(damaged) {
        m_entries.clear();
        if (m_damaged != nullptr) m_damaged->clear();
    }

    void feed(const char* data, size_t size) {
        while (size != 0) {
            const char* nl = static_cast<const char*>(memchr(data, '\n', size));
            const size_t part = nl == nullptr ? size : static_cast<size_t>(nl - data) + 1;
            if (nl != nullptr && m_line.empty() && !m_overlong) {
                line(data, part - 1, true);  // whole in the input: no copy
            } else {
                hold(data, nl == nullptr ? part : part - 1);
                if (nl != nullptr) endHeld(true);
            }
            data += part;
            size -= part;
        }
    }

    KeptStates::ReadResult finish(std::string& error) {
        if (!m_line.empty() || m_overlong) endHeld(false);  // cut short: no line end
        const size_t read = m_entries.size();
        std::vector<std::string> problems;
        if (m_lineNo == 0) problems.push_back("empty");
        if (m_version == 0 && m_lineNo != 0) problems.push_back("no header line");
        if (!m_badLines.empty()) {
            std::string named;
            for (size_t i = 0; i < m_badLines.size() && i < NAMED_LINES; ++i)
                named += (i == 0 ? "" : ", ") + std::to_string(m_badLines[i]);
            if (m_badCount > NAMED_LINES)
                named += " and " + std::to_string(m_badCount - NAMED_LINES) + " more";
            problems.push_back(std::to_string(m_badCount) + (m_badCount == 1 ? " line" : " lines") +
                               " not whole (line " + named + ")");
        }
        if (!m_ended) {
            problems.push_back("no end line (cut short)");
        } else if (m_endCount > read) {
            const uint64_t lost = m_endCount - read;
            problems.push_back(std::to_string(lost) + " of " + std::to_string(m_endCount) +
                               (m_endCount == 1 ? " state" : " states") + " could not be read");
        } else if (m_endCount < read) {
            problems.push_back("the end line counts " + std::to_string(m_endCount) + " states, " +
                               std::to_string(read) + " read");
        }
        if (m_twoEnds) problems.push_back("more than one end line");
        if (m_afterEnd) problems.push_back("states after the end line");
        if (m_damagedCut)
            problems.push_back("more than " + std::to_string(MAX_DAMAGED_BYTES) + " bytes damaged");
        takeAnswered();
        if (problems.empty()) return KeptStates::READ_OK;
        error.clear();
        for (const std::string& p : problems) error += (error.empty() ? "" : "; ") + p;
        return KeptStates::READ_DAMAGED;
    }

    // The damaged text was too large to hold whole: only the whole file set aside keeps it.
    bool damagedCut() const { return m_damagedCut; }
    // Answer lines read, whole or cut (their states are gone from what was read).
    size_t answered() const { return m_answered.size() + m_torn; }
    // Its header names the version written now (answers may be appended to it as they are).
    bool current() const { return m_version == 3; }

private:
    // Holds a piece of a line that did not end in its input. Once more is held than any state can span, what
    // lies before the last state's length is searched and passed over.
    void hold(const char* data, size_t size) {
        while (size != 0) {
            const size_t n = std::min(size, MAX_HELD_BYTES - m_line.size());
            m_line.append(data, n);
            data += n;
            size -= n;
            if (size == 0) break;
            m_overlong = true;
            m_searchedTo = salvage(m_line.data(), m_line.size(), m_searchedTo);
            const size_t cut = m_line.size() - MAX_LINE_BYTES;
            keepDamaged(m_line.data(), cut);
            m_line.erase(0, cut);
            m_searchedTo = m_searchedTo > cut ? m_searchedTo - cut : 0;
        }
    }

    void endHeld(bool ended) {
        line(m_line.data(), m_line.size(), ended);
        m_line.clear();
        m_overlong = false;
        m_searchedTo = 0;
    }

    void line(const char* line, size_t size, bool ended) {
        ++m_lineNo;
        if (!m_overlong && take(line, size, ended)) return;
        // A batch of answers cut by a crash or a failed write: those states only go to vault once more. The
        // next batch starts on a line of its own, so a cut line may stand before it.
        if (!m_overlong && m_ended && tornAnswer(line, size, ended)) {
            ++m_torn;
            return;
        }
        salvage(line, size, m_searchedTo);
        if (ended) salvageEnd(line, size);
        keepDamaged(line, size);
        if (ended) keepDamaged("\n", 1);
        if (m_badLines.size() < NAMED_LINES) m_badLines.push_back(m_lineNo);
        ++m_badCount;
    }

    // A whole line of the format: taken.
    bool take(const char* line, size_t size, bool ended) {
        if (!ended) return false;
        if (m_lineNo == 1) {
            const char* const headers[] = {FILE_HEADER_V1, FILE_HEADER_V2, FILE_HEADER};
            for (int v = 0; v < 3; ++v) {
                if (size == strlen(headers[v]) && memcmp(line, headers[v], size) == 0) {
                    m_version = v + 1;
                    return true;
                }
            }
        }
        if (size > 4 && memcmp(line, "end ", 4) == 0) return takeEnd(line + 4, size - 4);
        if (size > ANSWERED_SIZE && memcmp(line, ANSWERED, ANSWERED_SIZE) == 0) return takeAnswer(line, size);
        // A line whose checksum holds is taken whatever the header says (it may be the damaged part).
        KeptStates::Entry e;
        bool good = size <= MAX_LINE_BYTES && crcHolds(line, size) && parseState(line, size - CRC_TAIL, e);
        if (!good && m_version == 1 && size <= MAX_LINE_BYTES) good = parseState(line, size, e);
        return good && add(std::move(e));
    }

    bool takeEnd(const char* digits, size_t size) {
        uint64_t n = 0;
        if (!parseNumber(digits, size, n)) return false;
        m_twoEnds = m_ended;
        m_ended = true;
        m_endCount = n;
        return true;
    }

    bool takeAnswer(const char* line, size_t size) {
        // "answered " and a checksum alone may hold too (the checksum of "answered"): no numbers to read.
        if (size <= ANSWERED_SIZE + CRC_TAIL || !crcHolds(line, size)) return false;
        const char* numbers = line + ANSWERED_SIZE;
        const size_t length = size - CRC_TAIL - ANSWERED_SIZE;
        const char* space = static_cast<const char*>(memchr(numbers, ' ', length));
        uint64_t gcid = 0, packetId = 0;
        if (space == nullptr || !parseNumber(numbers, static_cast<size_t>(space - numbers), gcid) ||
            !parseNumber(space + 1, length - static_cast<size_t>(space - numbers) - 1, packetId) ||
            packetId > UINT32_MAX)
            return false;
        m_answered.insert({gcid, static_cast<uint32_t>(packetId)});
        return true;
    }

    // What a cut answer line can be: the start of "answered <digits> <digits> <hex>"; one with a line end
    // after it is short of its checksum (a whole one whose checksum fails is damage).
    static bool tornAnswer(const char* line, size_t size, bool ended) {
        if (size <= ANSWERED_SIZE) return size != 0 && memcmp(line, ANSWERED, size) == 0;
        if (memcmp(line, ANSWERED, ANSWERED_SIZE) != 0) return false;
        int spaces = 0;
        size_t crcDigits = 0;
        for (size_t i = ANSWERED_SIZE; i < size; ++i) {
            if (line[i] == ' ') {
                if (++spaces > 2) return false;
            } else if (spaces < 2 ? !isDigit(line[i]) : hexDigit(line[i]) < 0) {
                return false;
            } else if (spaces == 2) {
                ++crcDigits;
            }
        }
        return !ended || crcDigits < 8;
    }

    bool add(KeptStates::Entry&& e) {
        if (m_entries.size() >= KeptStates::MAX_ENTRIES) return false;
        if (m_ended) m_afterEnd = true;
        m_entries.push_back(std::move(e));
        return true;
    }

    // Takes every state line whose text and checksum are whole in `text`, starting at `from` or later:
    // "<gcid> <gpid> <hex> <crc>", with whatever damage before the gcid and after the crc. Answers where
    // the last state found ends (`from` when none).
    size_t salvage(const char* text, size_t size, size_t from) {
        size_t lastEnd = from;
        // The last three spaces seen: a state's, when they stand after its gcid, its gpid and its hex.
        size_t spaces[3] = {0, 0, 0};
        size_t seen = 0;
        for (const char* at = text + from; at < text + size;) {
            const char* sp = static_cast<const char*>(memchr(at, ' ', static_cast<size_t>(text + size - at)));
            if (sp == nullptr) break;
            at = sp + 1;
            spaces[0] = spaces[1];
            spaces[1] = spaces[2];
            spaces[2] = static_cast<size_t>(sp - text);
            if (++seen < 3) continue;
            const size_t s1 = spaces[0], s2 = spaces[1], s3 = spaces[2];
            if (s3 + CRC_TAIL > size) break;
            const size_t gpidSize = s2 - s1 - 1, hexSize = s3 - s2 - 1;
            if (gpidSize == 0 || gpidSize > MAX_DIGITS || hexSize % 2 != 0 ||
                hexSize < 2 * static_cast<size_t>(HEADER_SIZE) || hexSize > 2 * KeptStates::MAX_MESSAGE_BYTES ||
                !allHex(text + s3 + 1, 8) || !std::all_of(text + s1 + 1, text + s2, isDigit) ||
                !allHex(text + s2 + 1, hexSize))
                continue;
            // The gcid is the digits right before the first space; what comes before them is damage. The
            // checksum is undone over the rest once, so each gcid tried costs its own digits only.
            size_t digits = 0;
            while (digits < MAX_DIGITS && s1 - digits > lastEnd && isDigit(text[s1 - digits - 1])) ++digits;
            if (digits == 0) continue;
            const uint32_t need = crcBefore(crcAt(text + s3 + 1) ^ 0xFFFFFFFFu, text + s1, s3 - s1);
            for (size_t n = digits; n != 0; --n) {
                const size_t start = s1 - n;
                KeptStates::Entry e;
                if (crcRun(0xFFFFFFFFu, text + start, n) != need || !parseState(text + start, s3 - start, e))
                    continue;
                add(std::move(e));
                lastEnd = s3 + CRC_TAIL;
                seen = 0;  // the next state's spaces come after this one's checksum
                break;
            }
        }
        return lastEnd;
    }

    // An end line whose own line end is whole but whose start joined the line before.
    void salvageEnd(const char* line, size_t size) {
        size_t digits = 0;
        while (digits < size && digits <= MAX_DIGITS && isDigit(line[size - digits - 1])) ++digits;
        if (digits == 0 || digits > MAX_DIGITS || size < digits + 4) return;
        const char* end = line + size - digits - 4;
        if (memcmp(end, "end ", 4) == 0) takeEnd(end + 4, digits);
    }

    // Answered states leave what was read.
    void takeAnswered() {
        if (m_answered.empty()) return;
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [this](const KeptStates::Entry& e) {
                                           return m_answered.count({e.gcid, KeptStates::packetIdOf(e.message)}) != 0;
                                       }),
                        m_entries.end());
    }

    void keepDamaged(const char* data, size_t size) {
        if (m_damaged == nullptr || m_damagedCut) return;
        if (m_damaged->size() + size > MAX_DAMAGED_BYTES) {
            m_damagedCut = true;
            m_damaged->clear();
            m_damaged->shrink_to_fit();
            return;
        }
        m_damaged->append(data, size);
    }

    std::vector<KeptStates::Entry>& m_entries;
    std::string* m_damaged;
    std::string m_line;       // the line read so far when the input ended in it
    bool m_overlong = false;  // in a line longer than any state: damaged, its front already searched
    size_t m_searchedTo = 0;  // where in m_line the states found so far end
    bool m_damagedCut = false;
    std::vector<size_t> m_badLines;  // the first ones, named
    size_t m_badCount = 0;
    int m_version = 0;
    bool m_ended = false;
    bool m_twoEnds = false;  // (any end line but the last is taken for the file's, and named)
    bool m_afterEnd = false;
    uint64_t m_endCount = 0;
    size_t m_lineNo = 0;
    std::set<std::pair<uint64_t, uint32_t>> m_answered;  // (gcid, packet id)
    size_t m_torn = 0;                                   // answer lines cut short
};

}  // namespace

KeptStates::ReadResult KeptStates::readFile(const std::string& path, std::vector<Entry>& entries,
                                            std::string& error, std::string* damaged, bool* damagedCut,
                                            size_t* answered, bool* current) {
    entries.clear();
    if (damaged != nullptr) damaged->clear();
    if (damagedCut != nullptr) *damagedCut = false;
    if (answered != nullptr) *answered = 0;
    if (current != nullptr) *current = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return READ_NONE;
        error = strerror(errno);
        return READ_UNREADABLE;
    }
    FileReader reader(entries, damaged);
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = strerror(errno);
            close(fd);
            entries.clear();
            if (damaged != nullptr) damaged->clear();
            return READ_UNREADABLE;
        }
        if (n == 0) break;
        reader.feed(buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    const ReadResult r = reader.finish(error);
    if (damagedCut != nullptr) *damagedCut = reader.damagedCut();
    if (answered != nullptr) *answered = reader.answered();
    if (current != nullptr) *current = reader.current();
    return r;
}

KeptStates::ReadResult KeptStates::readText(const std::string& text, std::vector<Entry>& entries,
                                            std::string& error, std::string* damaged, size_t piece) {
    FileReader reader(entries, damaged);
    const size_t step = piece == 0 ? text.size() : piece;
    for (size_t at = 0; at < text.size(); at += step)
        reader.feed(text.data() + at, std::min(step, text.size() - at));
    return reader.finish(error);
}
