// Saves kept across a stop; see KeptStates.h.
#include "KeptStates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "KeptStatesFile.h"
#include "LinkOutput.h"
#include "ObjectMgr.h"
#include "net/Packet.h"
#include "util/LogService.h"

namespace {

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

KeptStates::SaveCall::SaveCall(uint64_t gcid) {
    KeptStates& kept = getInstance();
    m_outer = kept.m_saveCall;
    m_outerSerial = kept.m_callSerial;
    m_outerCall = kept.m_call;
    kept.m_saveCall = gcid;
    kept.m_callSerial = ++kept.m_calls;
    kept.m_call = this;
}

KeptStates::SaveCall::~SaveCall() {
    KeptStates& kept = getInstance();
    kept.m_saveCall = m_outer;
    kept.m_callSerial = m_outerSerial;
    kept.m_call = m_outerCall;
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

bool KeptStates::noteSent(Packet* packet) {
    // Only a present player's: its latest save may be under way when the stop comes.
    if (packet == nullptr || packet->getUid() == 0 ||
        ObjectMgr::getInstance().GetPlayerByCharacterId(packet->getUid()) == nullptr)
        return false;
    const uint64_t gcid = packet->getUid();
    const uint16_t luaOpCode = packet->getLuaOpCode();
    const bool inCall = gcid == m_saveCall;
    auto found = m_lastSent.find(gcid);
    // Which message of a call is the save is the scripts' own knowledge: all of them are kept, in order, and
    // vault's answer to the last one says each is handled. Outside a call only one of a noted Lua opcode is
    // noted (the save sent again, or a call's log row written anew); others (a query, a mail) are not the
    // state.
    if (!inCall && (found == m_lastSent.end() || !found->second.has(luaOpCode))) return false;
    Noted& noted = found != m_lastSent.end() ? found->second : m_lastSent[gcid];
    packet->updateMsgSize();
    noted.add(packet->contents(), packet->contentSize(), luaOpCode, inCall ? m_callSerial : ++m_calls);
    return inCall && m_call != nullptr;
}

void KeptStates::noteCallMessage(uint32_t packetId, bool went) {
    if (m_call == nullptr) return;
    if (!went) {
        m_call->m_droppedIds.push_back(packetId);
        return;
    }
    m_call->m_went.push_back(packetId);
}

bool KeptStates::markRunning(const std::string& runningPath, std::string& error, bool& taken) {
    taken = false;
    int fd = -1;
    struct stat held = {};
    // A process that stops in order removes its marker, then lets its lock go: a lock taken on the file it
    // opened before that removal is on a file no longer there, which a third process would create anew and
    // lock too. Locked, the name must still be that file; else it is opened again (a few times at most).
    for (int tries = 0;; ++tries) {
        fd = open(runningPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = strerror(errno);
            return false;
        }
        // A marker held by a running process is not a crash: it is a second process of this id, which must
        // neither take its kept states nor remove its marker.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            taken = errno == EWOULDBLOCK;
            error = taken ? "held by a running scene server of this id" : strerror(errno);
            close(fd);
            return false;
        }
        struct stat named = {};
        if (fstat(fd, &held) != 0) {
            error = strerror(errno);
            close(fd);
            return false;
        }
        const bool same = stat(runningPath.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
                          named.st_ino == held.st_ino;
        if (same) break;
        close(fd);
        if (tries == 3) {
            error = "removed and made again as it was taken, " + std::to_string(tries + 1) + " times";
            return false;
        }
    }
    // Only a process that got as far as the marker's text can have had players; a file just made is empty.
    const bool existed = held.st_size > 0;
    m_runningPath = runningPath;
    m_runningFd = fd;
    m_lastRunCrashed = existed;
    if (m_lastRunCrashed) return true;
    // Flushed like the kept file: a marker a power cut took would have the next start report a crash as a stop.
    // Written in place, not renamed over: the lock above lives on this file.
    static const char text[] = "scene server runs; removed when it stops in order\n";
    if (write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1) || fsync(fd) != 0 ||
        !kept_file::syncFolderOf(runningPath)) {
        error = strerror(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

void KeptStates::markStopped() {
    // A stop that lost a state is reported as a crash: keystone then says those characters lost their play.
    if (!m_runningPath.empty() && !m_stateLost && (!m_lastRunCrashed || m_endReported))
        remove(m_runningPath.c_str());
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
    m_answered.clear();                                         // the file is written whole
    const bool written = writeStates(m_path, waitingStates(), error);
    if (written) m_fileCurrent = true;
    return written;
}

bool KeptStates::load(size_t& count, std::string& error) {
    m_waiting.clear();
    count = 0;
    std::vector<Entry> entries;
    std::string problem;
    std::string damaged;
    bool damagedCut = false;
    size_t answered = 0;
    bool current = false;
    const ReadResult r = readFile(m_path, entries, problem, &damaged, &damagedCut, &answered, &current);
    if (r == READ_UNREADABLE) {
        error = problem;
        return false;
    }
    // None, or one of an older version: this run's answers go to a file written anew first.
    m_fileCurrent = r == READ_NONE || current;
    for (Entry& e : entries) m_waiting[e.gcid] = std::move(e);
    // Answers appended by the last run are folded in once, so this run's batches start on a file of states.
    if (r == READ_OK && answered != 0) rewrite();
    if (r == READ_DAMAGED) setDamagedAside(problem, damaged, damagedCut);
    if (!m_waiting.empty())
        SL_WARN("kept states file " << m_path << " holds " << m_waiting.size()
                                    << " states an earlier stop could not save: they go to vault first");
    count = m_waiting.size();
    return true;
}

void KeptStates::setDamagedAside(const std::string& problem, const std::string& damaged, bool damagedCut) {
    // Only what could not be read goes aside; the whole states stay in the file and wait like any other.
    // Nothing but the end line may be wrong (a file cut after its last state line): nothing to set aside.
    const bool nothing = damaged.empty() && !damagedCut;
    const std::string aside = nothing ? std::string() : kept_file::asideName(m_path);
    std::string asideError = "too large to copy";
    bool setAside = nothing || (!damagedCut && kept_file::writeWhole(aside, damaged, asideError));
    // Else the whole file goes aside, as a second name of it: the file itself is only ever replaced by a
    // whole new one, so a rewrite that fails (a full disk) or a crash before it leaves it as it was. Where
    // the folder takes no second name it is moved, and moved back should the rewrite fail.
    bool whole = false, moved = false;
    if (!setAside) {
        whole = link(m_path.c_str(), aside.c_str()) == 0;
        if (!whole) whole = moved = rename(m_path.c_str(), aside.c_str()) == 0;
        setAside = whole;
    }
    std::string rewriteError;
    const bool rewritten =
        setAside && (m_waiting.empty() ? unlink(m_path.c_str()) == 0 || errno == ENOENT
                                       : writeStates(m_path, waitingStates(), rewriteError));
    if (rewritten) m_fileCurrent = true;
    if (moved && !rewritten && rename(aside.c_str(), m_path.c_str()) != 0)
        rewriteError += std::string(", nor moved back: ") + strerror(errno);
    SL_ERRO("kept states file "
            << m_path << " is damaged (" << problem << "): " << m_waiting.size() << " whole states read, "
            << (nothing    ? std::string("no line to set aside")
                : whole    ? "the whole file set aside as " + aside
                : setAside ? "what could not be read set aside as " + aside
                           : "what could not be read could not be set aside (" + asideError + ")")
            << (setAside && !rewritten ? ", the file not rewritten (" + rewriteError + ")" : std::string())
            << "; the start goes on with the whole states");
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
    m_answered.emplace_back(uid, packetId);
    SL_INFO("kept state of gcid=" << uid << " answered by vault, " << m_waiting.size() << " still kept");
    return true;
}

void KeptStates::writeAnswers() {
    if (m_answered.empty()) return;
    std::string lines;
    for (const auto& answer : m_answered) lines += kept_file::answerLine(answer.first, answer.second);
    m_answered.clear();
    if (m_waiting.empty()) {
        rewrite();  // (removes it)
        return;
    }
    // Answer lines belong to the version written now: an older file is written anew instead.
    if (!m_fileCurrent) {
        rewrite();
        return;
    }
    std::string error;
    if (kept_file::append(m_path, lines, error)) return;
    SL_ERRO("kept states file answers not appended (" << error << "): the file is written anew");
    rewrite();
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
    if (writeStates(m_path, waitingStates(), error))
        m_fileCurrent = true;
    else
        SL_ERRO("kept states file not rewritten: " << error);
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
    m_call = nullptr;
    m_waiting.clear();
    m_answered.clear();
    m_fileCurrent = true;
    m_stateLost = false;
    m_runningPath.clear();
    if (m_runningFd >= 0) close(m_runningFd);  // lets the marker's lock go, as the end of a process does
    m_runningFd = -1;
    m_lastRunCrashed = false;
    m_endReported = false;
}
