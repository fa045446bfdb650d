// Saves kept across a stop; see KeptStates.h.
#include "KeptStates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <utility>

#include "LinkOutput.h"
#include "ObjectMgr.h"
#include "net/Packet.h"
#include "util/LogService.h"

namespace {

// Version 2 ends each state line with the CRC-32 of the text before it; version 1 (no checksum) is still
// read.
const char* const FILE_HEADER = "terrain kept states 2";
const char* const FILE_HEADER_V1 = "terrain kept states 1";
const char* const HEX = "0123456789abcdef";
// Line numbers named in the damaged file's ERROR line, at most.
const size_t NAMED_LINES = 5;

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

uint32_t crc32Of(const char* data, size_t size) {
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        made = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string crcText(const std::string& text) {
    const uint32_t crc = crc32Of(text.data(), text.size());
    std::string out(8, '0');
    for (int i = 7, shift = 0; i >= 0; --i, shift += 4)
        out[static_cast<size_t>(i)] = HEX[(crc >> shift) & 15];
    return out;
}

// A decimal number without sign, spaces or leading text, at most 20 digits, fitting 64 bits.
bool parseNumber(const char* text, size_t size, uint64_t& value) {
    if (size == 0 || size > 20) return false;
    value = 0;
    for (size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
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

// A packet rebuilt from a kept message (header and body, `size` bytes at `at`), its size field set.
Packet* packetOf(const std::string& message, size_t at, size_t size) {
    Packet* p = new Packet(0, size);
    p->assignContents(reinterpret_cast<const uint8_t*>(message.data() + at), size);
    p->updateMsgSize();
    p->resetRpos();
    return p;
}

// A little-endian header field of the message at `at` (the header's byte order).
uint64_t fieldOf(const std::string& message, size_t at, int pos, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(message[at + static_cast<size_t>(pos + i)]);
    return value;
}

// The messages of a kept state, in order: where each starts and its size. A size field that does not fit
// what is left takes the rest as one message, and so do bytes too few for a header after the last: a build
// that kept one message per state set its size when it went.
std::vector<std::pair<size_t, size_t>> partsOf(const std::string& message) {
    std::vector<std::pair<size_t, size_t>> parts;
    const size_t header = static_cast<size_t>(HEADER_SIZE);
    size_t at = 0;
    while (message.size() - at >= header) {
        const size_t rest = message.size() - at;
        size_t size = static_cast<size_t>(fieldOf(message, at, FIELD_MSGSIZE_POS, 4));
        if (size < header || size > rest || rest - size < header) size = rest;
        parts.emplace_back(at, size);
        at += size;
    }
    if (parts.empty() && !message.empty()) parts.emplace_back(0, message.size());
    return parts;
}

uint32_t packetIdAt(const std::string& message, size_t at) {
    return static_cast<uint32_t>(fieldOf(message, at, FIELD_COOKIES_PACKETID_POS, 4));
}

// Whether one of the kept messages carries that packet id.
bool carries(const std::string& message, uint32_t packetId) {
    for (const auto& part : partsOf(message))
        if (packetIdAt(message, part.first) == packetId) return true;
    return false;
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

// Writes to `path` whole or not at all (temporary file, flushed, renamed); `next` gives the text piece by
// piece (false when none is left), so a file of many large states never needs to be held whole. False with
// `error` set.
bool writeWhole(const std::string& path, const std::function<bool(std::string&)>& next, std::string& error) {
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + temp + ": " + strerror(errno);
        return false;
    }
    bool written = true;
    int writeErrno = 0;
    std::string piece;
    while (written && next(piece)) {
        size_t done = 0;
        while (done < piece.size()) {
            const ssize_t n = write(fd, piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeErrno = n < 0 ? errno : EIO;
                written = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    if (written && fsync(fd) != 0) {
        writeErrno = errno;
        written = false;
    }
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(written ? errno : writeErrno);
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

// A name beside `path` for its damaged part that no earlier one holds.
std::string asideName(const std::string& path) {
    const std::string base = path + ".damaged." + std::to_string(time(nullptr));
    std::string name = base;
    for (int i = 1; access(name.c_str(), F_OK) == 0; ++i) name = base + "." + std::to_string(i);
    return name;
}

}  // namespace

uint32_t KeptStates::packetIdOf(const std::string& message) {
    const auto parts = partsOf(message);
    return parts.empty() || parts.back().second < static_cast<size_t>(HEADER_SIZE)
               ? 0
               : packetIdAt(message, parts.back().first);
}

void KeptStates::takeBack(LinkOutput& output, uint64_t gcid, const std::string& message) {
    for (const auto& part : partsOf(message)) output.waiting(gcid, packetIdAt(message, part.first), true);
}

KeptStates& KeptStates::getInstance() {
    static KeptStates instance;
    return instance;
}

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
            piece = std::to_string(e.gcid) + " " + std::to_string(e.gpid) + " " + toHex(e.message);
            const std::string crc = crcText(piece);
            piece += " " + crc + "\n";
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
    return writeWhole(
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
const size_t MAX_LINE_BYTES = 20 + 1 + 20 + 1 + 2 * KeptStates::MAX_MESSAGE_BYTES + 1 + 8;
// What of a damaged file is held to be set aside, at most; past it the whole file goes aside.
const size_t MAX_DAMAGED_BYTES = 64 * 1024 * 1024;

bool crcHolds(const char* line, size_t size) {
    if (size <= 9 || line[size - 9] != ' ') return false;
    uint64_t crc = 0;
    for (size_t i = size - 8; i < size; ++i) {
        const int d = hexDigit(line[i]);
        if (d < 0) return false;
        crc = crc * 16 + static_cast<uint64_t>(d);
    }
    return crc == crc32Of(line, size - 9);
}

// Reads the file's text as it comes, line by line: a line that is not whole is passed over and reading goes
// on at the next line end, so one damaged state costs that state alone. No line is held past the longest a
// state can have, so a file costs the memory of its states, not of its text. Version 2 lines carry a
// checksum; without a header we know, only lines whose checksum holds are taken.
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
            } else if (!m_overlong && m_line.size() + part <= MAX_LINE_BYTES + 1) {
                m_line.append(data, part);
                if (nl != nullptr) {
                    line(m_line.data(), m_line.size() - 1, true);
                    m_line.clear();
                }
            } else {
                // Longer than any state: damaged, passed over to its end without being held.
                if (!m_overlong) keepDamaged(m_line.data(), m_line.size());
                m_overlong = true;
                m_line.clear();
                keepDamaged(data, part);
                if (nl != nullptr) {
                    m_overlong = false;
                    ++m_lineNo;
                    bad();
                }
            }
            data += part;
            size -= part;
        }
    }

    KeptStates::ReadResult finish(std::string& error) {
        if (m_overlong) {
            ++m_lineNo;
            bad();
        } else if (!m_line.empty()) {
            line(m_line.data(), m_line.size(), false);  // cut short: no line end
        }
        m_line.clear();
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
        } else if (m_endCount < m_entries.size() || m_endCount > m_entries.size() + m_badCount) {
            // (A state line not whole is one of those it counts: named above.)
            problems.push_back("the end line counts " + std::to_string(m_endCount) + " states, " +
                               std::to_string(m_entries.size()) + " read");
        }
        if (m_twoEnds) problems.push_back("more than one end line");
        if (m_afterEnd) problems.push_back("states after the end line");
        if (m_damagedCut)
            problems.push_back("more than " + std::to_string(MAX_DAMAGED_BYTES) + " bytes damaged");
        if (problems.empty()) return KeptStates::READ_OK;
        error.clear();
        for (const std::string& p : problems) error += (error.empty() ? "" : "; ") + p;
        return KeptStates::READ_DAMAGED;
    }

    // The damaged text was too large to hold whole: only the whole file set aside keeps it.
    bool damagedCut() const { return m_damagedCut; }

private:
    void line(const char* line, size_t size, bool ended) {
        ++m_lineNo;
        bool good = false;
        if (m_lineNo == 1 && ended && size == strlen(FILE_HEADER) && memcmp(line, FILE_HEADER, size) == 0) {
            m_version = 2;
            good = true;
        } else if (m_lineNo == 1 && ended && size == strlen(FILE_HEADER_V1) &&
                   memcmp(line, FILE_HEADER_V1, size) == 0) {
            m_version = 1;
            good = true;
        } else if (ended && size > 4 && memcmp(line, "end ", 4) == 0) {
            uint64_t n = 0;
            if (parseNumber(line + 4, size - 4, n)) {
                m_twoEnds = m_ended;
                m_ended = true;
                m_endCount = n;
                good = true;
            }
        } else if (ended) {
            // A line whose checksum holds is taken whatever the header says (it may be the damaged part).
            KeptStates::Entry e;
            good = size <= MAX_LINE_BYTES && crcHolds(line, size) && parseState(line, size - 9, e);
            if (!good && m_version == 1 && size <= MAX_LINE_BYTES) good = parseState(line, size, e);
            if (good && m_entries.size() >= KeptStates::MAX_ENTRIES) {
                good = false;
            } else if (good) {
                if (m_ended) m_afterEnd = true;
                m_entries.push_back(std::move(e));
            }
        }
        if (good) return;
        keepDamaged(line, size);
        if (ended) keepDamaged("\n", 1);
        bad();
    }

    void bad() {
        if (m_badLines.size() < NAMED_LINES) m_badLines.push_back(m_lineNo);
        ++m_badCount;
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
    bool m_overlong = false;  // in a line past the longest a state can have (counted at its end)
    bool m_damagedCut = false;
    std::vector<size_t> m_badLines;  // the first ones, named
    size_t m_badCount = 0;
    int m_version = 0;
    bool m_ended = false;
    bool m_twoEnds = false;  // (any end line but the last is taken for the file's, and named)
    bool m_afterEnd = false;
    uint64_t m_endCount = 0;
    size_t m_lineNo = 0;
};

}  // namespace

KeptStates::ReadResult KeptStates::readFile(const std::string& path, std::vector<Entry>& entries,
                                            std::string& error, std::string* damaged, bool* damagedCut) {
    entries.clear();
    if (damaged != nullptr) damaged->clear();
    if (damagedCut != nullptr) *damagedCut = false;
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

KeptStates::SaveCall::SaveCall(uint64_t gcid) {
    KeptStates& kept = getInstance();
    m_outer = kept.m_saveCall;
    m_outerSerial = kept.m_callSerial;
    kept.m_saveCall = gcid;
    kept.m_callSerial = ++kept.m_calls;
}

KeptStates::SaveCall::~SaveCall() {
    KeptStates& kept = getInstance();
    kept.m_saveCall = m_outer;
    kept.m_callSerial = m_outerSerial;
}

void KeptStates::Noted::add(const uint8_t* bytes, size_t size, uint16_t luaOpCode, uint64_t call) {
    size_t at = 0;
    for (auto it = parts.begin(); it != parts.end(); at += it->size, ++it) {
        if (it->luaOpCode != luaOpCode || it->call == call) continue;
        save.erase(at, it->size);
        parts.erase(it);
        break;
    }
    save.append(reinterpret_cast<const char*>(bytes), size);
    parts.push_back(Part{luaOpCode, call, size});
}

bool KeptStates::Noted::has(uint16_t luaOpCode) const {
    for (const Part& part : parts)
        if (part.luaOpCode == luaOpCode) return true;
    return false;
}

void KeptStates::noteSent(Packet* packet) {
    // Only a present player's: its latest save may be under way when the stop comes.
    if (packet == nullptr || packet->getUid() == 0 ||
        ObjectMgr::getInstance().GetPlayerByCharacterId(packet->getUid()) == nullptr)
        return;
    const uint64_t gcid = packet->getUid();
    const uint16_t luaOpCode = packet->getLuaOpCode();
    const bool inCall = gcid == m_saveCall;
    auto found = m_lastSent.find(gcid);
    // Which message of a call is the save is the scripts' own knowledge: all of them are kept, in order, and
    // vault's answer to the last one says each is handled. Outside a call only one of a noted Lua opcode is
    // noted (the save sent again, or a call's log row written anew); others (a query, a mail) are not the
    // state.
    if (!inCall && (found == m_lastSent.end() || !found->second.has(luaOpCode))) return;
    Noted& noted = found != m_lastSent.end() ? found->second : m_lastSent[gcid];
    packet->updateMsgSize();
    noted.add(packet->contents(), packet->contentSize(), luaOpCode, inCall ? m_callSerial : ++m_calls);
}

void KeptStates::forget(uint64_t gcid) {
    m_lastSent.erase(gcid);
}

const std::string& KeptStates::lastSent(uint64_t gcid) const {
    static const std::string none;
    auto it = m_lastSent.find(gcid);
    return it == m_lastSent.end() || it->second.save.size() > MAX_MESSAGE_BYTES ? none : it->second.save;
}

size_t KeptStates::oversizeSave(uint64_t gcid) const {
    auto it = m_lastSent.find(gcid);
    return it == m_lastSent.end() || it->second.save.size() <= MAX_MESSAGE_BYTES ? 0 : it->second.save.size();
}

bool KeptStates::keep(std::vector<Entry> states, std::string& error) {
    for (Entry& e : states) m_waiting[e.gcid] = std::move(e);  // moved: each may be 4 MiB
    return writeStates(m_path, waitingStates(), error);
}

bool KeptStates::load(size_t& count, std::string& error) {
    m_waiting.clear();
    count = 0;
    std::vector<Entry> entries;
    std::string problem;
    std::string damaged;
    bool damagedCut = false;
    const ReadResult r = readFile(m_path, entries, problem, &damaged, &damagedCut);
    if (r == READ_UNREADABLE) {
        error = problem;
        return false;
    }
    for (Entry& e : entries) m_waiting[e.gcid] = std::move(e);
    if (r == READ_DAMAGED) {
        // Only what could not be read goes aside; the whole states stay in the file and wait like any other.
        // Nothing but the end line may be wrong (a file cut after its last state line): nothing to set aside.
        const bool nothing = damaged.empty() && !damagedCut;
        const std::string aside = nothing ? std::string() : asideName(m_path);
        std::string asideError = "too large to copy";
        bool setAside = nothing || (!damagedCut && writeWhole(aside, damaged, asideError));
        const bool whole = !setAside && rename(m_path.c_str(), aside.c_str()) == 0;  // then the file whole
        setAside = setAside || whole;
        std::string rewriteError;
        const bool rewritten =
            setAside && (m_waiting.empty() ? unlink(m_path.c_str()) == 0 || errno == ENOENT
                                           : writeStates(m_path, waitingStates(), rewriteError));
        SL_ERRO(
            "kept states file "
            << m_path << " is damaged (" << problem << "): " << m_waiting.size() << " whole states read, "
            << (nothing    ? std::string("no line to set aside")
                : whole    ? "the whole file set aside as " + aside
                : setAside ? "what could not be read set aside as " + aside
                           : "what could not be read could not be set aside (" + asideError + ")")
            << (setAside && !rewritten ? ", the file not rewritten (" + rewriteError + ")" : std::string())
            << "; the start goes on with the whole states");
    }
    if (!m_waiting.empty())
        SL_WARN("kept states file " << m_path << " holds " << m_waiting.size()
                                    << " states an earlier stop could not save: they go to vault first");
    count = m_waiting.size();
    return true;
}

void KeptStates::sendWaiting(LinkOutput& output, uint64_t linkLosses, bool linkAccepted) {
    for (auto& kv : m_waiting) {
        Entry& e = kv.second;
        // One that went out on a link lost since may have died with that vault: it goes again once the
        // link is back (vault applies a state order once, so a second copy is answered, not counted).
        const bool lost = e.sent && linkLosses != e.sentAtLosses && linkAccepted;
        const bool failed = !e.sent && e.retryAt != 0;
        if ((e.sent && !lost) || (failed && (!linkAccepted || time(nullptr) < e.retryAt))) continue;
        if (e.unqueued && !linkAccepted) continue;  // no room while down: not again at each tick
        e.retryAt = 0;
        e.refused = false;  // a refusal of an earlier round's message is done with
        // Its messages still unsent in the output go again with the others, in their order, once only.
        if (e.sent) takeBack(output, e.gcid, e.message);
        // A down link's waiting output is bounded (Vault.PendingOutputMaxBytes), and a few large saves fill
        // it: a state goes whole or not yet, or no answer would ever come and its login would load an older
        // row.
        if (!output.isAccepted() && !output.fits(e.message.size())) {
            e.unqueued = true;
            e.sent = false;
            SL_WARN("kept state of gcid=" << e.gcid
                                          << " did not fit vault's waiting output: it goes to vault as "
                                          << "soon as the link is registered");
            continue;
        }
        const auto parts = partsOf(e.message);
        SL_INFO("kept state of gcid="
                << e.gcid << " goes to vault, packid=" << packetIdOf(e.message)
                << (parts.size() > 1 ? ", " + std::to_string(parts.size()) + " messages" : std::string()));
        for (const auto& part : parts) output.send(packetOf(e.message, part.first, part.second));
        e.unqueued = false;
        e.sent = true;
        e.sentAtLosses = linkLosses;
    }
}

bool KeptStates::isAnswer(uint64_t uid, uint32_t packetId) const {
    auto it = m_waiting.find(uid);
    return it != m_waiting.end() && carries(it->second.message, packetId);
}

bool KeptStates::takeAnswer(uint64_t uid, uint32_t packetId, uint64_t& gpid) {
    auto it = m_waiting.find(uid);
    if (it == m_waiting.end() || packetIdOf(it->second.message) != packetId) return false;
    if (it->second.refused) {
        it->second.refused = false;
        return false;
    }
    if (!it->second.sent) return false;
    gpid = it->second.gpid;
    m_waiting.erase(it);
    SL_INFO("kept state of gcid=" << uid << " answered by vault, " << m_waiting.size() << " still kept");
    rewrite();
    return true;
}

bool KeptStates::refuseAnswer(uint64_t uid, uint32_t packetId, time_t now, int waitSeconds) {
    auto it = m_waiting.find(uid);
    // A failed save among the messages keeps the state, whichever of them it is.
    if (it == m_waiting.end() || !it->second.sent || !carries(it->second.message, packetId)) return false;
    Entry& e = it->second;
    e.sent = false;
    e.refused = true;
    e.retryAt = now + (waitSeconds > 0 ? waitSeconds : 1);
    SL_WARN("kept state of gcid=" << uid << " was not saved by vault: it goes again in " << (e.retryAt - now)
                                  << " s and stays kept meanwhile");
    return true;
}

void KeptStates::rewrite() {
    if (m_waiting.empty()) {
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT)
            SL_ERRO("kept states file " << m_path << " could not be removed: " << strerror(errno));
        return;
    }
    std::string error;
    if (!writeStates(m_path, waitingStates(), error)) SL_ERRO("kept states file not rewritten: " << error);
}

std::vector<const KeptStates::Entry*> KeptStates::waitingStates() const {
    std::vector<const Entry*> all;
    all.reserve(m_waiting.size());
    for (const auto& kv : m_waiting) all.push_back(&kv.second);
    return all;
}

void KeptStates::reset() {
    m_lastSent.clear();
    m_saveCall = 0;
    m_callSerial = 0;
    m_waiting.clear();
}
