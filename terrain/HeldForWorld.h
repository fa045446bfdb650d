// HeldForWorld: what keystone sends on an accepted link before the script world has started (vault has not
// accepted the scene server yet). No script can serve it then, so each message waits, in the order it came,
// with the start identity of the keystone that sent it; once the world has started all are handled in that
// order. A keystone started again since is gone: its messages are handled with their answers dropped, and
// the copies they made are then logged out for it (the caller's step after the last of them).
// A move's entry carries the state keystone kept for the move; once its keystone is gone, the held entry is
// the one place left of that state, so the states held entries carry are named (to the keystone of now, and
// at an exit before the world). Bounded in bytes: a vault that refuses the scene server for ever would
// otherwise have it hold all keystone sends for as long as it runs. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class Packet;

class HeldForWorld {
public:
    // A state a held entry carries: a move's entry (not a first login, whose state is its row) not given up
    // since with "plays on" (the state went back to the space it left).
    struct Carried {
        uint64_t gcid = 0;
        uint64_t gpid = 0;
        bool gone = false;  // sent by a keystone started again since: held here alone
    };
    // The bound of what is held (bytes of the messages, headers included) when none is set.
    static const size_t DEFAULT_MAX_BYTES = 64 * 1024 * 1024;

    HeldForWorld() = default;
    HeldForWorld(const HeldForWorld&) = delete;
    HeldForWorld& operator=(const HeldForWorld&) = delete;
    ~HeldForWorld() { clear(); }

    void setMaxBytes(size_t bytes) { m_maxBytes = bytes; }
    size_t maxBytes() const { return m_maxBytes; }
    // Holds `packet` (takes a reference), sent by the keystone of start identity `identity`. False, holding
    // nothing, when it would pass the bound.
    bool hold(Packet* packet, uint64_t identity);
    bool empty() const { return m_held.empty(); }
    size_t size() const { return m_held.size(); }
    size_t bytes() const { return m_bytes; }
    // How many held messages a keystone other than the one of start identity `current` sent.
    size_t countGone(uint64_t current) const;
    // Hands every held message to `handle` in the order it came (`gone`: its keystone is not the one of
    // `current`), calls `goneHandled` right after the last of those of a gone keystone (when any), and holds
    // nothing more.
    void drain(uint64_t current, const std::function<void(Packet*, bool gone)>& handle,
               const std::function<void()>& goneHandled);
    // The states the held entries carry, by character (a character's entries from the keystone of now and
    // from a gone one count apart).
    std::vector<Carried> carried(uint64_t current) const;
    // Lets every held message go.
    void clear();

private:
    struct Held {
        Packet* packet;
        uint64_t identity;
    };
    std::deque<Held> m_held;
    size_t m_bytes = 0;
    size_t m_maxBytes = DEFAULT_MAX_BYTES;
};
