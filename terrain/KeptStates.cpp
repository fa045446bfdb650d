// Saves kept across a stop; see KeptStates.h.
#include "KeptStates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "LinkOutput.h"
#include "ObjectMgr.h"
#include "net/Packet.h"
#include "util/LogService.h"

namespace {

const char* const FILE_HEADER = "terrain kept states 1";
const char* const HEX = "0123456789abcdef";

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

bool fromHex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// A packet rebuilt from a kept message (header and body), its size field set.
Packet* packetOf(const std::string& message) {
    Packet* p = new Packet(0, message.size());
    p->assignContents(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    p->updateMsgSize();
    p->resetRpos();
    return p;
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

}  // namespace

uint32_t KeptStates::packetIdOf(const std::string& message) {
    Packet* p = packetOf(message);
    const uint32_t id = p->getPacketId();
    p->decRef();
    return id;
}

KeptStates& KeptStates::getInstance() {
    static KeptStates instance;
    return instance;
}

bool KeptStates::writeFile(const std::string& path, const std::vector<Entry>& entries, std::string& error) {
    if (entries.size() > MAX_ENTRIES) {
        error = "more than " + std::to_string(MAX_ENTRIES) + " states";
        return false;
    }
    std::string text = std::string(FILE_HEADER) + "\n";
    for (const Entry& e : entries) {
        if (e.message.size() < static_cast<size_t>(HEADER_SIZE) || e.message.size() > MAX_MESSAGE_BYTES) {
            error = "the message of gcid " + std::to_string(e.gcid) + " has " +
                    std::to_string(e.message.size()) + " bytes";
            return false;
        }
        text += std::to_string(e.gcid) + " " + std::to_string(e.gpid) + " " + toHex(e.message) + "\n";
    }
    text += "end " + std::to_string(entries.size()) + "\n";
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + temp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && fsync(fd) == 0;
    const int writeErrno = errno;
    close(fd);
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + strerror(written ? errno : writeErrno);
        unlink(temp.c_str());
        return false;
    }
    syncFolderOf(path);
    return true;
}

KeptStates::ReadResult KeptStates::readFile(const std::string& path, std::vector<Entry>& entries,
                                            std::string& error) {
    entries.clear();
    std::ifstream in(path);
    if (!in.is_open()) return READ_NONE;
    std::string line;
    if (!std::getline(in, line) || line != FILE_HEADER) {
        error = "no header line";
        return READ_DAMAGED;
    }
    // Each line holds at most a message's hex and two numbers: a longer one is not ours.
    const size_t maxLine = MAX_MESSAGE_BYTES * 2 + 64;
    bool ended = false;
    while (std::getline(in, line)) {
        if (ended) {
            error = "text after the end line";
            return READ_DAMAGED;
        }
        if (line.size() > maxLine) {
            error = "a line of " + std::to_string(line.size()) + " bytes";
            return READ_DAMAGED;
        }
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "end") {
            size_t n = 0;
            if (!(fields >> n) || n != entries.size()) {
                error = "the end line does not count the states";
                return READ_DAMAGED;
            }
            ended = true;
            continue;
        }
        Entry e;
        std::string hex;
        std::istringstream whole(line);
        if (!(whole >> e.gcid >> e.gpid >> hex) || !fromHex(hex, e.message) ||
            e.message.size() < static_cast<size_t>(HEADER_SIZE) || e.message.size() > MAX_MESSAGE_BYTES ||
            entries.size() >= MAX_ENTRIES) {
            error = "state line " + std::to_string(entries.size() + 1) + " is not whole";
            return READ_DAMAGED;
        }
        entries.push_back(std::move(e));
    }
    if (!ended) {
        error = "no end line (cut short)";
        return READ_DAMAGED;
    }
    return READ_OK;
}

void KeptStates::noteSent(Packet* packet) {
    // Only a present player's: its latest save may be under way when the stop comes.
    if (packet == nullptr || packet->getUid() == 0 ||
        ObjectMgr::getInstance().GetPlayerByCharacterId(packet->getUid()) == nullptr)
        return;
    if (packet->contentSize() > MAX_MESSAGE_BYTES) return;
    packet->updateMsgSize();
    m_lastSent[packet->getUid()].assign(reinterpret_cast<const char*>(packet->contents()),
                                        packet->contentSize());
}

void KeptStates::forget(uint64_t gcid) {
    m_lastSent.erase(gcid);
}

const std::string& KeptStates::lastSent(uint64_t gcid) const {
    static const std::string none;
    auto it = m_lastSent.find(gcid);
    return it == m_lastSent.end() ? none : it->second;
}

bool KeptStates::keep(const std::vector<Entry>& states, std::string& error) {
    for (const Entry& e : states) m_waiting[e.gcid] = e;
    std::vector<Entry> all;
    all.reserve(m_waiting.size());
    for (const auto& kv : m_waiting) all.push_back(kv.second);
    return writeFile(m_path, all, error);
}

size_t KeptStates::load() {
    m_waiting.clear();
    std::vector<Entry> entries;
    std::string error;
    const ReadResult r = readFile(m_path, entries, error);
    if (r == READ_DAMAGED) {
        const std::string aside = m_path + ".damaged." + std::to_string(time(nullptr));
        const bool moved = rename(m_path.c_str(), aside.c_str()) == 0;
        SL_ERRO(
            "kept states file " << m_path << " is damaged (" << error << "), "
                                << (moved ? "set aside as " + aside : std::string("could not be set aside"))
                                << "; the start goes on without it");
        return 0;
    }
    for (Entry& e : entries) m_waiting[e.gcid] = std::move(e);
    if (!m_waiting.empty())
        SL_WARN("kept states file " << m_path << " holds " << m_waiting.size()
                                    << " states an earlier stop could not save: they go to vault first");
    return m_waiting.size();
}

void KeptStates::sendWaiting(LinkOutput& output, uint64_t linkLosses, bool linkAccepted) {
    for (auto& kv : m_waiting) {
        Entry& e = kv.second;
        // One that went out on a link lost since may have died with that vault: it goes again once the
        // link is back (vault applies a state order once, so a second copy is answered, not counted).
        const bool lost = e.sent && linkLosses != e.sentAtLosses && linkAccepted;
        const bool failed = !e.sent && e.retryAt != 0;
        if ((e.sent && !lost) || (failed && (!linkAccepted || time(nullptr) < e.retryAt))) continue;
        e.retryAt = 0;
        Packet* p = packetOf(e.message);
        if (e.sent && output.waiting(p->getUid(), p->getPacketId(), false)) {
            p->decRef();
            e.sentAtLosses = linkLosses;  // still unsent in the output: it goes with the link
            continue;
        }
        e.sent = true;
        e.sentAtLosses = linkLosses;
        SL_INFO("kept state of gcid=" << e.gcid << " goes to vault, packid=" << p->getPacketId());
        output.send(p);
    }
}

bool KeptStates::isAnswer(uint64_t uid, uint32_t packetId) const {
    auto it = m_waiting.find(uid);
    return it != m_waiting.end() && packetIdOf(it->second.message) == packetId;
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
    if (it == m_waiting.end() || !it->second.sent || packetIdOf(it->second.message) != packetId) return false;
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
    std::vector<Entry> all;
    for (const auto& kv : m_waiting) all.push_back(kv.second);
    std::string error;
    if (!writeFile(m_path, all, error)) SL_ERRO("kept states file not rewritten: " << error);
}

void KeptStates::reset() {
    m_lastSent.clear();
    m_waiting.clear();
}
