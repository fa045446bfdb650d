// KeptStates: the saves an orderly stop could not see answered, kept in a file in the scene server's folder
// and sent to vault first at the next start. Each present player's last save call is noted (a logout's save
// may be under way when the stop comes): every message to vault for it from a save call of the scripts
// (c_save_table, c_logout), in order, whatever comes first (a log row, a query, the save); a later call's
// message takes the place of the earliest noted one of its Lua opcode, and so does one of a noted Lua opcode
// sent outside a call (the save sent again); any other message (a query, a mail) is left out. At the end of
// the wait each player still present (its save unanswered) is kept as those messages, raw. At the next start
// they go to vault before anything else, in order, keystone is told to hold those accounts' logins
// (M2B_HELD_COPIES), and each state leaves the file once vault answers the last of its messages (same uid and
// packet id on the vault link; vault handles a character's messages in order): the state order in the save
// keeps an older state from landing over a newer one. The file is written whole to a temporary name and
// renamed; answers are appended to it in one batch per tick (a crash before a batch only sends those states
// to vault once more, which their state order makes harmless); each line carries a checksum, so damage costs
// only the states whose own bytes it touched (KeptStatesFile.h). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

class LinkOutput;
class Packet;

class KeptStates {
public:
    // One kept state: the character, its account and the messages to send to vault again (each header and
    // body, back to back, in the order they went).
    struct Entry {
        uint64_t gcid = 0;
        uint64_t gpid = 0;
        std::string message;
        uint64_t sentAtLosses = 0;  // vault link losses counted when it last went out
        bool sent = false;
        bool refused = false;   // the scripts read vault's answer as a failed save
        bool unqueued = false;  // the down link's waiting output had no room for it: it goes once accepted
        time_t retryAt = 0;     // a failed one goes again from then on
    };
    // Bounds of the file: a character's messages (the largest message vault takes in, its receive buffer),
    // and the characters in all.
    static const size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
    static const size_t MAX_ENTRIES = 100000;

    static KeptStates& getInstance();
    // The packet id of vault's answer that ends a kept state: its last message's.
    static uint32_t packetIdOf(const std::string& message);
    // Takes each message of gcid's kept `message` still waiting unsent in the output out of it.
    static void takeBack(LinkOutput& output, uint64_t gcid, const std::string& message);

    // Where the file lives (absolute); set once at start.
    void setPath(const std::string& path) { m_path = path; }
    const std::string& path() const { return m_path; }

    // ---- how the last process ended ----
    // The run marker `runningPath` (beside the file) lives from the start until an orderly stop ends: one
    // found at start says the last process ended without it (killed, crashed), and what its players did since
    // their last save is lost. Written here; false (with `error`) when it could not be. The process holds a lock
    // on it for its life: one that finds it held (`taken`) is a second process of this id in this folder.
    bool markRunning(const std::string& runningPath, std::string& error, bool& taken);
    // The orderly stop is over (every state saved or kept), or the start ended before any player came: the
    // marker goes, unless it was a crashed process's that keystone has not heard of yet (the next start says it).
    void markStopped();
    bool lastRunCrashed() const { return m_lastRunCrashed; }
    // The stop lost a state (said at ERROR): the marker stays, and the next start reports a crash, so that
    // keystone does not say those characters' states were saved or kept.
    void noteStateLost() { m_stateLost = true; }
    // keystone was told how the last process ended.
    void noteEndReported() { m_endReported = true; }

    // ---- the file ----
    // Writes the entries atomically (temporary file, flushed, renamed); false with `error` set.
    static bool writeFile(const std::string& path, const std::vector<Entry>& entries, std::string& error);
    // The file's text for `entries`; false with `error` set when one is out of bounds.
    static bool textOf(const std::vector<Entry>& entries, std::string& text, std::string& error);
    enum ReadResult { READ_NONE, READ_OK, READ_DAMAGED, READ_UNREADABLE };
    // Reads the file: READ_NONE when there is none; READ_UNREADABLE (with `error`) when it is there but
    // cannot be opened or read; READ_DAMAGED (with `error`) when it is not whole: `entries` then holds every
    // whole state line and `damaged` the text of what could not be read, unless that was too large to hold
    // (`damagedCut` set: `damaged` is empty).
    // (`answered`: how many answer lines it held; `current`: its header names the version written now.)
    static ReadResult readFile(const std::string& path, std::vector<Entry>& entries, std::string& error,
                               std::string* damaged = nullptr, bool* damagedCut = nullptr,
                               size_t* answered = nullptr, bool* current = nullptr);
    // The same on the file's text (the reader proper), fed in pieces of `piece` bytes as reads of the file
    // come (0: whole).
    static ReadResult readText(const std::string& text, std::vector<Entry>& entries, std::string& error,
                               std::string* damaged = nullptr, size_t piece = 0);

    // ---- at exit ----
    // The scripts' save call for gcid runs while one lives: every message it sends vault for gcid is noted.
    // KeptStates writes what the call sends into it while it lives, so it is never declared const.
    class SaveCall {
    public:
        explicit SaveCall(uint64_t gcid);
        ~SaveCall();
        SaveCall(const SaveCall&) = delete;
        SaveCall& operator=(const SaveCall&) = delete;
        // Whether the call sent vault a message for gcid while its player was present (then noted) that went
        // into the vault link's output, and the packet id of the last such one.
        bool sent() const { return !m_went.empty(); }
        uint32_t lastPacketId() const { return m_went.empty() ? 0 : m_went.back(); }
        // The packet ids of those that went, and of those dropped, in order.
        const std::vector<uint32_t>& went() const { return m_went; }
        const std::vector<uint32_t>& droppedIds() const { return m_droppedIds; }
        // Whether one of its noted messages was dropped unsent (the vault link's waiting output was full).
        bool dropped() const { return !m_droppedIds.empty(); }

    private:
        friend class KeptStates;  // counts what the call sent
        uint64_t m_outer;
        uint64_t m_outerSerial;
        SaveCall* m_outerCall;
        std::vector<uint32_t> m_went;
        std::vector<uint32_t> m_droppedIds;
    };
    // A message to vault goes out (any link state): noted for its character while the player is here, when it
    // belongs to the save (see above). True when it is a message of the save call under way: its fate in the
    // vault link's output then goes to noteCallMessage.
    bool noteSent(Packet* packet);
    // A message of the save call under way (noteSent answered true) went into the vault link's output, or was
    // dropped there unsent (`went` false): the call did not send it. Messages of other calls or players, and
    // those sent after the call's player was removed, are none of its.
    void noteCallMessage(uint32_t packetId, bool went);
    // The player of gcid is gone: what was noted for it goes too.
    void forget(uint64_t gcid);
    // The messages of the last save sent to vault for gcid's present player, back to back; empty when none.
    const std::string& lastSent(uint64_t gcid) const;
    // The size of the messages of a save of gcid's present player that were too large to keep (past
    // MAX_MESSAGE_BYTES together), 0 when none.
    size_t oversizeSave(uint64_t gcid) const;
    // Adds the states of the players still present to what the file holds and writes it; false when it
    // could not be written.
    bool keep(std::vector<Entry> states, std::string& error);

    // ---- at the next start ----
    // Loads the file; what is damaged in it is set aside (one ERROR line naming it) and every whole state
    // waits. Answers how many states wait, or false with `error` when the file is there but cannot be read
    // (it is left as it is: the start must stop).
    bool load(size_t& count, std::string& error);
    size_t waitingCount() const { return m_waiting.size(); }
    const std::map<uint64_t, Entry>& waiting() const { return m_waiting; }
    // Sends every waiting state not yet out (or lost with a vault link since) to vault's link output.
    void sendWaiting(LinkOutput& vaultOutput, uint64_t linkLosses, bool linkAccepted);
    // A message from vault: when it answers a kept state (its uid and packet id), that state is done (it
    // leaves the file with the next writeAnswers) and true is answered with its account in `gpid`; unless the
    // scripts said, while they handled it, that the save failed.
    bool takeAnswer(uint64_t uid, uint32_t packetId, uint64_t& gpid);
    // Brings the file up to date with the answers taken since the last call: appended in one write, or the
    // file removed once nothing waits. Once per tick, and before the exit keeps states.
    void writeAnswers();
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
    // At load: what of a damaged file could not be read goes aside (or the whole file, under a second name)
    // and the file is written anew with the whole states; one ERROR line says what was done.
    void setDamagedAside(const std::string& problem, const std::string& damaged, bool damagedCut);
    // The waiting states in gcid order, for the file (not copied: a state may be 4 MiB).
    std::vector<const Entry*> waitingStates() const;
    static bool writeStates(const std::string& path, const std::vector<const Entry*>& entries,
                            std::string& error);

    // The messages of a present player's save, back to back in `save`, one part each.
    struct Noted {
        struct Part {
            uint16_t luaOpCode;  // a later message of it takes this one's place
            uint64_t call;       // the save call (or lone message sent again) that sent it
            size_t size;
        };
        std::string save;
        std::vector<Part> parts;
        // Notes a message of `call`: it takes the place of the earliest part of its Lua opcode from an
        // earlier call, and goes last.
        void add(const uint8_t* bytes, size_t size, uint16_t luaOpCode, uint64_t call);
        bool has(uint16_t luaOpCode) const;
    };
    std::string m_path;
    std::string m_runningPath;
    int m_runningFd = -1;  // the marker, locked while this process runs
    bool m_lastRunCrashed = false;
    bool m_endReported = false;
    bool m_stateLost = false;
    bool m_fileCurrent = true;  // the file's header names the version written now: answers may be appended
    std::map<uint64_t, Noted> m_lastSent;  // gcid -> last save to vault for a present player
    uint64_t m_saveCall = 0;               // the character whose save call runs (0: none)
    uint64_t m_callSerial = 0;             // that call's number
    SaveCall* m_call = nullptr;            // that call
    uint64_t m_calls = 0;                  // the numbers given so far
    std::map<uint64_t, Entry> m_waiting;   // gcid -> kept state still to be answered
    std::vector<std::pair<uint64_t, uint32_t>> m_answered;  // answered since the last writeAnswers
};
