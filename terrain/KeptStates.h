// KeptStates: the saves an orderly stop could not see answered, kept in a file in the scene server's folder
// and sent to vault first at the next start. The last message the scripts sent to vault for each player
// present is noted (a logout's save may be under way when the stop comes); at the end of the wait each player
// still present (its save unanswered) is kept as that message, raw. At the next start the kept messages go to
// vault before anything else, keystone is told to hold those accounts' logins (M2B_HELD_COPIES), and each
// leaves the file once vault answers it (same uid and packet id on the vault link): the state order in the
// save keeps an older state from landing over a newer one. The file is written whole to a temporary name and
// renamed; a damaged one is set aside, never trusted. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

class LinkOutput;
class Packet;

class KeptStates {
public:
    // One kept state: the character, its account and the message to send to vault again (header and body).
    struct Entry {
        uint64_t gcid = 0;
        uint64_t gpid = 0;
        std::string message;
        uint64_t sentAtLosses = 0;  // vault link losses counted when it last went out
        bool sent = false;
        bool refused = false;  // the scripts read vault's answer as a failed save
        time_t retryAt = 0;    // a failed one goes again from then on
    };
    // Bounds of the file: a character's message, and the characters in all.
    static const size_t MAX_MESSAGE_BYTES = 64 * 1024;
    static const size_t MAX_ENTRIES = 100000;

    static KeptStates& getInstance();
    // The packet id in a kept message's header.
    static uint32_t packetIdOf(const std::string& message);

    // Where the file lives (absolute); set once at start.
    void setPath(const std::string& path) { m_path = path; }
    const std::string& path() const { return m_path; }

    // ---- the file ----
    // Writes the entries atomically (temporary file, flushed, renamed); false with `error` set.
    static bool writeFile(const std::string& path, const std::vector<Entry>& entries, std::string& error);
    enum ReadResult { READ_NONE, READ_OK, READ_DAMAGED };
    // Reads the file: READ_NONE when there is none, READ_DAMAGED (with `error`) when it is not whole.
    static ReadResult readFile(const std::string& path, std::vector<Entry>& entries, std::string& error);

    // ---- at exit ----
    // A message to vault goes out (any link state): noted as its character's latest while the player is here.
    void noteSent(Packet* packet);
    // The player of gcid is gone: what was noted for it goes too.
    void forget(uint64_t gcid);
    // The message last sent to vault for gcid's present player, empty when none.
    const std::string& lastSent(uint64_t gcid) const;
    // Adds the states of the players still present to what the file holds and writes it; false when it
    // could not be written.
    bool keep(const std::vector<Entry>& states, std::string& error);

    // ---- at the next start ----
    // Loads the file; a damaged one is renamed aside (one ERROR line). Answers how many states wait.
    size_t load();
    size_t waitingCount() const { return m_waiting.size(); }
    const std::map<uint64_t, Entry>& waiting() const { return m_waiting; }
    // Sends every waiting state not yet out (or lost with a vault link since) to vault's link output.
    void sendWaiting(LinkOutput& vaultOutput, uint64_t linkLosses, bool linkAccepted);
    // A message from vault: when it answers a kept state (its uid and packet id), that state leaves the file
    // and true is answered with its account in `gpid`; unless the scripts said, while they handled it, that
    // the save failed.
    bool takeAnswer(uint64_t uid, uint32_t packetId, uint64_t& gpid);
    // Whether a message from vault (its uid and packet id) answers a kept state: it has no player here.
    bool isAnswer(uint64_t uid, uint32_t packetId) const;
    // The scripts read vault's answer to the kept state of uid as a failed save: it stays and goes again
    // after `waitSeconds`. False when the answer is no kept state's.
    bool refuseAnswer(uint64_t uid, uint32_t packetId, time_t now, int waitSeconds);

    // For tests: forget everything.
    void reset();

private:
    KeptStates() = default;
    // Rewrites the file with what still waits, or removes it when nothing does.
    void rewrite();

    std::string m_path;
    std::map<uint64_t, std::string> m_lastSent;  // gcid -> last message to vault for a present player
    std::map<uint64_t, Entry> m_waiting;         // gcid -> kept state still to be answered
};
