// SceneCopies: characters whose latest state a scene server may hold for a keystone that is gone. Such a
// copy is newer than its MySQL row, so no login loads the row while the copy's save may still be applied:
// - a start after an end out of order (the marker file of the last run is still there) holds every login
//   for `Keystone.SceneReportWaitSeconds` from the start, since scene servers that have not registered yet
//   may hold any character;
// - a scene server that meets this keystone as a new one, or is asked to save at an orderly stop, names the
//   copies it logs out (M2B_HELD_COPIES); each holds its account's logins from the report;
// - a player this keystone gives up while a linked scene server holds its state: that server saves the copy,
//   which holds the account's logins the same way from the give-up.
// A named copy holds until its scene server says it is saved (M2B_COPY_SAVED: applied or refused as
// superseded), or it is lost for certain (that scene server registers as a new process), or
// `Keystone.StateKeepSeconds` has passed, the one bound on how long a character's state is waited for: a save
// that failed is sent again by the scene server, however long vault and MySQL are away within that bound.
// An orderly stop asks every linked scene server to save (B2M_SAVE_ALL) and waits as long for the saves; the
// marker is removed only when every one of them was confirmed. Main thread only.
#pragma once

#include <time.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

class SceneCopies {
public:
    static SceneCopies& getInstance();

    // At start: reads and writes the marker file `path`; `wait` is the report wait.
    void start(const std::string& path, time_t now, time_t wait);
    // Scene server terrainId saves the copy of the account gpid (it reported it, or was told it is given up).
    void noteHeld(uint64_t gpid, uint16_t terrainId, time_t now);
    // A scene server reported every copy it holds (after B2M_SAVE_ALL or meeting this keystone).
    void noteReported(uint16_t terrainId, time_t now);
    // Scene server terrainId's copy of gpid is saved (or dropped): its logins go on once no other scene
    // server's copy of the account is still held.
    void noteSaved(uint64_t gpid, uint16_t terrainId);
    // Scene server terrainId started anew: the copies it held are gone with its last process.
    void noteRestarted(uint16_t terrainId);
    // Whether a login of gpid waits for a scene server's copy.
    bool holdsLogin(uint64_t gpid, time_t now) const;
    // Before a load of gpid: its copies held past the keep are given up, each with an ERROR line.
    void giveUpExpired(uint64_t gpid, time_t now);

    // Orderly stop: asks every linked scene server to save its players (once); true when asked now.
    bool askSaves(time_t now);
    // Whether the stop still waits for scene servers' saves (within the report wait).
    bool savesPending(time_t now);
    // At exit: the marker is removed when every scene server's saves were confirmed.
    void finish();

private:
    SceneCopies() = default;
    // Drops the copies of one account past the keep, each said at ERROR; true when none is left.
    bool dropExpired(uint64_t gpid, std::unordered_map<uint16_t, time_t>& copies, time_t now);

    std::string m_path;
    time_t m_wait = 10;
    time_t m_holdAllUntil = 0;
    // gpid -> scene server -> when reported: two servers may each hold a copy of one character (a keystone
    // gone during a move), and one's confirmation does not cover the other's.
    std::unordered_map<uint64_t, std::unordered_map<uint16_t, time_t>> m_held;
    std::set<uint16_t> m_asked;  // scene servers holding players at the stop
    std::set<uint16_t> m_reported;
    time_t m_askedAt = 0;
};

#define sSceneCopies SceneCopies::getInstance()
