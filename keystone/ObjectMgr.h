// ObjectMgr: the table of logged-in players with its three indexes (player key gpid, the owner index;
// character key gcid; area id and nick) and the logout sweep that the main loop runs every tick. Main thread
// only. Players are owned here: PlayerRemove and OnAppExit delete them.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/CrossData.h"

class Packet;
class Player;

typedef std::unordered_map<uint64_t, Player*, CrossData::hashUINT64> Id2Player;

class ObjectMgr {
public:
    struct hashNick {
        size_t operator()(const std::string& key) const { return hashString(key.c_str()); }
    };
    typedef std::unordered_map<std::string, Player*, hashNick> Nick2Player;

    // Seconds a sweep postpones a player that cannot be logged out through its scene server yet (its entry
    // waits, or its scene server is away); `Keystone.PlayerEntryRetries` of them bound the wait.
    static const time_t POSTPONE_SECONDS = 10;

    static ObjectMgr* getInstance();
    virtual ~ObjectMgr();

    Player* GetPlayerByPlayerId(uint64_t gpid) const;
    Player* GetPlayerByCharacterId(uint64_t gcid) const;
    Player* GetPlayerByNickName(uint32_t aid, const std::string& nick) const;
    const Id2Player& GetAllPlayers() const { return m_pid2Player; }
    size_t GetPlayerAmount() const { return m_pid2Player.size(); }
    uint32_t GetPlayerAmountMax() const { return m_uMaxPlayersCnt; }

    // Requires: a non-null player whose gpid is not indexed yet (the process stops otherwise).
    void AddPlayer(Player* player);
    void SetCidNickToPlayer(Player* player, uint64_t gcid, const char* nick);
    // Takes the player's character key and nick out of their indexes (a refused first entry).
    void ClearCharacterId(Player* player);
    bool ChangePlayerName(const std::string& oldName, const std::string& newName, Player* player);
    // Removes and deletes a STATUS_LOGOUT_END player, counted out of the spaces it still holds a place
    // in; any other status is refused (logged).
    void PlayerRemove(Player* player);
    // One pass of the logout sweep (at `now`; tests pass a later clock).
    void checkPlayers() { checkPlayers(time(nullptr)); }
    void checkPlayers(time_t now);
    void setLogoutImm() { m_logout_imm = true; }
    // The own gateway said it stops (its clients are told and closed): cleared when a gateway registers.
    bool isLogoutImm() const { return m_logout_imm; }
    // A gateway that registers again starts with the configured time-out.
    void clearLogoutImm() { m_logout_imm = false; }
    // Deletes every player and empties all three indexes.
    void OnAppExit();
    // Gives up a player whose entry went unanswered for `waited` seconds (see giveUpPlayer) and removes it.
    void giveUpAndRemove(Player* player, time_t waited);

    // Logins under way, by player key: a fresh login (checkLogin answered 0) is noted until its player is
    // created, so that a client that leaves before then does not leave behind a player nobody plays.
    void noteLoginStarted(uint64_t gpid);
    // The gateway reports the client gone while its player does not exist yet: true when a login of that
    // client is under way (it is marked left), false when there is none.
    bool noteLoginLeft(uint64_t gpid, bool softLeave);
    // The gateway lost every client at once (started again, or gone past the logout time-out): every login
    // under way is marked left, so its player is logged out once vault's answer creates it.
    void noteAllLoginsLeft();
    // Forgets the login of a player being created; true (with the leave's kind) when its client left.
    bool takeLoginLeft(uint64_t gpid, bool* softLeave);
    // A player made after its client left (see takeLoginLeft): the sweep goes by character key, so one that
    // the scripts never place (no key) would be kept for good, and its account refused ("error cid"). It is
    // removed once the logout time-out has passed without a key.
    void noteLeftBeforePlaced(uint64_t gpid) { m_leftBeforePlaced[gpid] = time(nullptr); }
    // A noted player still without a key holds nothing to resume or save: a new login of its account need not
    // wait for the time-out. Its scripts hear of the leave and it is removed; true when it is gone.
    bool dropLeftBeforePlaced(uint64_t gpid);

    // A login that came while the player's logout was under way (the scripts would refuse it): kept (one per
    // player, the latest; takes a reference) and handed to the scripts once the logout has ended. True when none
    // was kept for the player yet (a repeated login replaces the kept one).
    bool holdLogin(uint64_t gpid, Packet* packet);
    // Its client left again: the kept login is dropped.
    void dropHeldLogin(uint64_t gpid);
    bool isLoginHeld(uint64_t gpid) const { return m_heldLogins.count(gpid) != 0; }

    // A player removed less than REMOVED_KEEP_SECONDS ago: a leave the gateway reports for it then is the
    // normal race (the close of a client that left with the leave message, once its logout has ended).
    bool wasRemovedLately(uint64_t gpid, time_t now) const;
    static const time_t REMOVED_KEEP_SECONDS = 60;
    // At most this many removals are remembered, the oldest giving way: a missed one only logs its leave at
    // ERROR.
    static const size_t REMOVED_KEEP_MAX = 65536;

    static std::string make_key_aid_nick(uint32_t aid, const std::string& nick);
    static uint32_t hashString(const char* key);

private:
    ObjectMgr() = default;
    // The sweep gives up a player whose entry never completes: logged out through the scripts, counted
    // out of its spaces and put on the removal list. `waited`: seconds its entry went unanswered while its
    // client stayed (0: given up by the sweep, after its tries).
    // `why`: GIVE_UP_LOST after `Keystone.StateKeepSeconds` (`waited`) with its state still unsaved (ERROR);
    // GIVE_UP_SAVED_AT_STOP when its scene server's orderly stop saved or kept the state (INFO).
    enum GiveUp { GIVE_UP_UNANSWERED, GIVE_UP_LOST, GIVE_UP_SAVED_AT_STOP };
    void giveUpPlayer(Player* player, time_t waited = 0, GiveUp why = GIVE_UP_UNANSWERED);

    // Drops logins that never got a player within the age limit (vault never answered).
    void prunePendingLogins(time_t now);
    // Removes the players noted by noteLeftBeforePlaced that are still without a character key `timeout`
    // seconds on (their scripts hear of the leave first).
    void dropUnplacedLeftPlayers(time_t now, time_t timeout);
    // Hands kept logins whose logout has ended to the scripts; one kept past its limit goes to them to be
    // refused.
    void releaseHeldLogins(time_t now);
    // Notes a removal for wasRemovedLately and forgets the ones older than REMOVED_KEEP_SECONDS, and the
    // oldest beyond REMOVED_KEEP_MAX.
    void noteRemoved(uint64_t gpid, time_t now);

    struct PendingLogin {
        time_t since;
        bool left;
        bool softLeave;
    };
    std::unordered_map<uint64_t, PendingLogin, CrossData::hashUINT64> m_pendingLogins;
    std::unordered_map<uint64_t, time_t, CrossData::hashUINT64> m_leftBeforePlaced;  // gpid -> when made
    time_t m_lastPendingPrune = 0;
    struct HeldLogin {
        Packet* packet;
        time_t since;
    };
    std::unordered_map<uint64_t, HeldLogin, CrossData::hashUINT64> m_heldLogins;
    // Removals of the last REMOVED_KEEP_SECONDS: by player key (the latest), and in order for the pruning.
    std::unordered_map<uint64_t, time_t, CrossData::hashUINT64> m_removedLately;
    std::deque<std::pair<time_t, uint64_t>> m_removedOrder;

    Id2Player m_pid2Player;
    Id2Player m_cid2Player;
    Nick2Player m_nick2Player;
    bool m_logout_imm = false;
    uint64_t m_last_check_cid = 0;
    uint32_t m_last_loop = 0;
    uint32_t m_uMaxPlayersCnt = 0;
};

#define sObjectMgr ObjectMgr::getInstance()
