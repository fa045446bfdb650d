// SceneCopies: characters whose latest state a scene server may hold for a keystone that is gone. Such a
// copy is newer than its MySQL row, so no login loads the row while the copy's save may still be applied:
// - a start after an end out of order (the marker file of the last run is still there) holds every login
//   for `Keystone.SceneReportWaitSeconds` from the start, since scene servers that have not registered yet
//   may hold any character;
// - a scene server that meets this keystone as a new one, or is asked to save at an orderly stop, names the
//   copies it logs out (M2B_HELD_COPIES); each holds its account's logins from the report;
// - a player this keystone gives up while a linked scene server holds its state: that server saves the copy,
//   which holds the account's logins the same way from the give-up;
// - a scene server that registers as a new process names in its first 4041 the states its last stop kept.
//   Until that report (within the report wait) the logins of its players (forced out then) and of the copies
//   dropped wait; when this run had not met it before, keystone cannot tell whose states it kept, and every
//   login waits (a load would start a new generation of the row, and the kept save would be refused).
// A named copy holds until its scene server says it is saved (M2B_COPY_SAVED: applied or refused as
// superseded), or it is lost for certain (its scene server refuses the state it was given to save, or starts
// anew and its first report says its last process did not stop in order), or `Keystone.StateKeepSeconds` has
// passed, the one bound on how long a character's state is waited for: a save that failed is sent again by
// the scene server, however long vault and MySQL are away within that bound. A copy on a process that is gone
// is neither saved nor lost until the next process's first report says how the last one ended: an orderly
// stop saved or kept every copy (the kept ones it names again). A state keystone handed on to a scene server
// to be saved (a refused entry's, a given-up move's) is no copy of a process: keystone keeps it and hands it
// again at each registration of that scene server until it answers for it (saved, by M2B_COPY_SAVED or its
// stop report; or refused: lost), so no end of a process, in order or not, frees or loses it; only that
// answer or the keep does.
// The bound counts from the first word of the copy: a report sent again (each registration of a link that
// comes and goes, each save request of the stop) does not move it, and a copy given up is not taken again
// until its scene server says it is saved or starts anew, or a login loads the row. Each state lost in the
// run (a copy given up, a hand-over that reached no scene server, a session given up unsaved) makes the stop
// no clean one; a state a scene server's orderly stop saved or kept is none of them (its stop report names
// them, M2B_HELD_COPIES with the trailing stop fields: such a player's logout ends at once, saved).
// The marker `keystone-<aid>.running` lives in the folder of keystone's configuration file and names the
// scene servers the run met. An orderly stop removes it once it saw every copy saved: from the stop's start
// no login or move is taken, each scene server is asked to save (B2M_SAVE_ALL) once more after the last thing
// keystone sent it that can make a copy (an entry, a scene server that registers during the stop), and the
// stop waits, within `ExitSaveWaitSeconds`, for each one's report and every named copy's save; else the exit
// code says so. It does not wait for what only a scene server away past SceneAway's grace could answer: its
// process ended (the next one says what it kept, and its own log what it lost) or its link is cut (it saves
// for the next keystone); the marker then stays, and the exit code says so. A state keystone handed on, or
// keeps for a move, is waited for all the same: this process would take it along.
// A run that began after an end out of order also settles the scene servers the last marker
// named: each reports (4041, asked or not; started anew, its first names what its last stop kept). The stop
// waits for one that does not register until this start's report wait is over at most; then the marker stays
// naming only such ones (it may hold copies behind a cut link, or a kept-states file), and the exit code says
// so. Main thread only.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class SceneCopies {
public:
    static SceneCopies& getInstance();

    // The marker's path: `keystone-<aid>.running` in the folder that holds `configPath` (absolute); empty
    // when that folder cannot be resolved.
    static std::string markerPath(const std::string& configPath, uint32_t aid);
    // At start: reads the marker file `path` (and `legacy`, an older build's marker) and writes `path`;
    // `wait` is the report wait, `stopWait` the bound of the orderly stop's wait for the saves. False when
    // the marker could not be written (the start must not go on: a crash would leave nothing to hold the next
    // start's logins).
    bool start(const std::string& path, const std::string& legacy, time_t now, time_t wait, time_t stopWait);
    // A scene server registered on link `link`; `first`: as a new process.
    void noteRegistered(uint16_t terrainId, uint64_t link, bool first);
    // Writes the marker again when a registration could not (each second): it must name every scene server.
    void retryMarker();
    // Scene server terrainId saves the copy of character gcid of the account gpid (it reported it, or was told
    // it is given up): held from `now`, or from the first word of that copy when it is held already; one given
    // up past the keep is not taken again (a report sent again names the same state). The account's logins
    // wait for every copy of any of its characters; each copy ends only by a word for its own character.
    void noteHeld(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now);
    // keystone gave up a player whose state linked scene server terrainId holds: held as noteHeld, but a
    // session of that character lost earlier while that server was away (noteLostWhileAway) is no cover for
    // this one's copy: it is held anew.
    void noteGivenUpHeld(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now);
    // keystone handed that character's state to scene server terrainId to be saved (it keeps it and hands it
    // again at each registration until answered): held as noteGivenUpHeld, and no end of that scene server's
    // process frees it.
    void noteHandedOn(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now);
    // A login of gpid goes on to load its row: the copies of it given up are behind that load, and a later
    // word of a copy of the account names a new state.
    void noteLoaded(uint64_t gpid);
    // A scene server reported every copy it holds (after B2M_SAVE_ALL or meeting this keystone) on `link`.
    void noteReported(uint16_t terrainId, uint64_t link, time_t now);
    // Scene server terrainId's copy of character gcid of gpid is saved (or dropped): the account's logins go on
    // once no other copy of it is still held (another character's, or another scene server's).
    // True when that state's loss was counted already (noteCountedLost): the save came after all.
    bool noteSaved(uint64_t gpid, uint64_t gcid, uint16_t terrainId);
    // The session whose state scene server terrainId holds (noteHeld, noteHandedOn) was given up as lost and
    // counted: should that copy end unsaved, it is not counted or named lost a second time.
    void noteCountedLost(uint64_t gpid, uint64_t gcid, uint16_t terrainId);
    // The session of that character was given up as lost (and counted) while scene server terrainId, which
    // held its state, was away: a copy it names when it is back is that state, named lost already. It holds no
    // login and is not counted again; its save may still come (told apart, as noteSaved says). Forgotten with
    // that scene server's next report (what it names after it is its own), its save, keystone's own next
    // hold of that character there, or an entry of that character keystone sends there (noteEntrySent).
    void noteLostWhileAway(uint64_t gpid, uint64_t gcid, uint16_t terrainId, time_t now);
    // keystone sent an entry of character gcid of gpid to scene server terrainId: it makes a later session's
    // copy there, and the note of an earlier loss there (noteLostWhileAway) is no cover for it. That server
    // back as the same process may still name the lost state (its save after the given-up logout is pending
    // at a stop); only a later session needs an entry there.
    void noteEntrySent(uint64_t gpid, uint64_t gcid, uint16_t terrainId);
    // A copy of that character on terrainId is waited for and its loss not yet counted: a refusal of it loses
    // a state. Every state handed on has such a copy from its start, or was counted lost when its session was
    // given up or its copy went past the keep.
    bool awaitsSave(uint64_t gpid, uint64_t gcid, uint16_t terrainId) const;
    // Scene server terrainId started anew: the copies it held went with its last process, saved or kept by an
    // orderly stop or lost, as the first 4041 that follows the registration says (noteLastEnd); the states
    // handed on to it stay held, handed to it again (noteHandedOn). Until that
    // report (within the report wait) the logins of the accounts `gpids` (its players, forced out) and of
    // those copies wait, and every login when this run had not met it before. Called before noteRegistered.
    void noteRestarted(uint16_t terrainId, const std::vector<uint64_t>& gpids, time_t now);
    // A 4041 came from scene server terrainId: what it holds is named, the wait for its report ends.
    void noteAnyReport(uint16_t terrainId);
    // How a scene server's last process ended, as its first report after a start anew says.
    enum LastEnd { ENDED_IN_ORDER, ENDED_CRASHED, ENDED_UNSAID };
    // The first report of scene server terrainId started anew named what its last stop kept (noteHeld before
    // this): the other copies of the last process are saved (it stopped in order) or lost (it did not, or it
    // does not say: an older scene server). States handed on to it are none of them: they wait for its
    // answer.
    void noteLastEnd(uint16_t terrainId, LastEnd end);
    // The orderly stop of scene server terrainId saved or kept character gcid's state (the kept ones are also
    // noted held): that player's logout ends without it, saved; another character of the account is not
    // covered. Forgotten when that scene server registers again.
    void noteSavedAtStop(uint64_t gcid, uint16_t terrainId);
    bool savedAtStop(uint64_t gcid, uint16_t terrainId) const;
    // Whether a login of gpid waits for a scene server's copy.
    bool holdsLogin(uint64_t gpid, time_t now) const;
    // Before a load of gpid: its copies held past the keep are given up, each with an ERROR line.
    void giveUpExpired(uint64_t gpid, time_t now);
    // `n` states were lost elsewhere in keystone (each said at ERROR "state lost"): the stop ends unclean.
    void noteStateLost(unsigned n = 1) { m_statesLost += n; }
    // How many states this run lost so far.
    unsigned statesLost() const { return m_statesLost; }

    // One step of the orderly stop (each tick from its start): moves whose target is away go back, and each
    // linked scene server not asked since the last copy it may have made is asked to save its players.
    void stopStep(time_t now);
    // keystone sent scene server terrainId something that can make a copy (an entry): during the stop it is
    // asked once more after it.
    void noteCopySent(uint16_t terrainId);
    // Whether the stop still waits for scene servers' saves (within the stop's bound).
    bool savesPending(time_t now);
    // What the stop waits for, in one line; empty when nothing. Without `withGone`, nothing that only a scene
    // server whose link is gone (linkGone) can answer, but a state handed on to it: the stop does not wait for
    // that, but the marker stays.
    std::string stopWaitsFor(time_t now, bool withGone) const;
    // At exit: the marker is removed when the stop saw every copy saved. False when a copy may be unsaved
    // (the stop did not begin in order, or ended before every save, or a scene server that may hold one is
    // gone; the marker stays) or a state was lost in the run, at the stop or before (the marker goes when
    // nothing else is waited for): the exit code says so.
    bool finish(time_t now);

    // For tests: back to the state of a new process.
    void reset() { *this = SceneCopies(); }

private:
    SceneCopies() = default;
    // Whether scene server terrainId is away longer than a link that only dropped (SceneAway's grace).
    bool linkGone(uint16_t terrainId, time_t now) const;
    // At the stop's end: one WARN line per scene server whose link is gone for the players on it.
    void nameNotWaitedFor(time_t now) const;
    // What the stop waits for of the last run (the marker found at start): each scene server it named that
    // has not reported (4041) to this run; one that has not registered only within this start's report wait
    // (`absent` gets those after it); "" when none.
    std::string lastRunWaitsFor(time_t now, std::set<uint16_t>* absent) const;
    // The marker naming every scene server of the last run and this one; or `ids` only.
    bool writeMarker() const;
    bool writeMarker(const std::set<uint16_t>& ids) const;

    // The save requests of the stop to one scene server, on its current link.
    struct Asks {
        uint64_t link = 0;
        unsigned asked = 0;
        unsigned reported = 0;
        // Reports it sends unasked on this link (it met this keystone after another one): not answers.
        unsigned unasked = 0;
        bool due = true;      // something that can make a copy went out after the last request
        bool copied = false;  // ... during the stop: its answer is waited for whoever the player is now
    };
    // One copy of a character's state a scene server holds for this keystone, per (gpid, scene server, gcid):
    // two servers may each hold a copy of one character (a keystone gone during a move), and one server copies
    // of two characters of one account; one's confirmation covers neither other.
    struct Copy {
        enum State {
            SAVING,    // that scene server saves it: holds the account's logins within the keep
            GIVEN_UP,  // past the keep, counted lost: a report naming the same state again is not taken
            ORPHANED,  // its process is gone: the next one's first report says whether it was saved or kept
        };
        State state = SAVING;
        time_t since = 0;  // the first word of it: the keep counts from here
        // keystone handed the state on and keeps it until answered: it never goes with a process (ORPHANED).
        bool handedOn = false;
        // Its session was given up as lost already (and counted): its end is not counted or named lost again.
        bool countedLost = false;
        // ... while its scene server was away (noteLostWhileAway): GIVEN_UP until that server's next report or
        // an entry of that character there.
        bool lostWhileAway = false;
    };
    struct CopyKey {
        uint64_t gpid;
        uint16_t terrainId;
        uint64_t gcid;
        bool operator<(const CopyKey& o) const {
            return gpid != o.gpid ? gpid < o.gpid : terrainId != o.terrainId ? terrainId < o.terrainId : gcid < o.gcid;
        }
    };
    typedef std::map<CopyKey, Copy> Copies;
    // The first copy of the account gpid (in key order: its copies follow while the key's gpid is gpid).
    Copies::iterator firstOf(uint64_t gpid) { return m_copies.lower_bound(CopyKey{gpid, 0, 0}); }
    Copies::const_iterator firstOf(uint64_t gpid) const { return m_copies.lower_bound(CopyKey{gpid, 0, 0}); }
    // Gives up the copy `it` when it is past the keep (ERROR); answers the next one.
    Copies::iterator dropExpired(Copies::iterator it, time_t now);
    // Counts the orphaned copy `it` lost (one ERROR line per scene server says how many); answers the next one.
    Copies::iterator orphanLost(Copies::iterator it);
    // Whether scene server terrainId started anew and its first report is still waited for (the report wait).
    bool awaitsReport(uint16_t terrainId, time_t now) const;

    std::string m_path;
    std::string m_legacy;
    time_t m_wait = 10;
    time_t m_stopWait = 75;
    time_t m_holdAllUntil = 0;
    // Given up ones stay until that scene server says it is saved or starts anew, or a login loads the row.
    Copies m_copies;
    // (gcid, scene server) of characters whose state that scene server's orderly stop saved or kept.
    std::set<std::pair<uint64_t, uint16_t>> m_savedAtStop;
    unsigned m_statesLost = 0;
    std::unordered_map<uint16_t, Asks> m_asks;
    // Scene servers started anew whose first report has not come: when they registered, and the accounts of
    // the players forced out whose logins wait for it (every one when `all`: this run had not met that scene
    // server before; the copies it was saving wait as orphans).
    struct AwaitReport {
        time_t since = 0;
        bool all = false;
        std::set<uint64_t> gpids;
    };
    std::unordered_map<uint16_t, AwaitReport> m_awaitReport;
    std::set<uint16_t> m_met;         // scene servers that registered with this run
    // ... and reported (4041, asked or not; one started anew names in its first what its last stop kept):
    // nothing of an earlier run is left on them unnamed
    std::set<uint16_t> m_settled;
    std::set<uint16_t> m_inherited;   // named by the marker of a run that did not end in order
    bool m_inheritedUnknown = false;  // a marker that names none (an older build's)
    bool m_legacyFound = false;
    bool m_markerStale = false;  // the marker on disk lacks a scene server this run met
    time_t m_stopAt = 0;
};

#define sSceneCopies SceneCopies::getInstance()
