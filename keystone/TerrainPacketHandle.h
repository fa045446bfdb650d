// TerrainPacketHandle: scene-server registration with map capacities, routing of scene-server messages
// (to the own gateway, cross-server gateways, tools, the player's scene server, the scripts) and the
// player-session handlers (moves, entry, character login, reconnect, two-step logout, space removal; in
// TerrainPlayerHandle.cpp). Main thread only.
#pragma once

#include <time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "GivenUpMarks.h"
#include "util/PacketHandle.h"

class BodyReader;

class Player;
class TerrainSocket;
class TerrainSocketMgr;

class TerrainPacketHandle : public PacketHandle {
public:
    static TerrainPacketHandle* getInstance();
    ~TerrainPacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    TerrainSocketMgr* getTerrainSocketMgr();
    // keystone gave up a player whose copy the scene server may still hold: the scene server is told at once
    // (B2M_LOGOUT marked "given up") or, while its link is down, right after it registers again (a freshly
    // started one holds nothing and is told nothing). A player given up in the middle of a move to that scene
    // server whose entry did not go out on its current link is first handed to it (login with the kept
    // hand-over data, entry), so that its scripts save the latest state when they drop it. `playsOn`: the
    // player lives on elsewhere (a move that went back), so a copy there is older than the player and is
    // dropped unsaved.
    void tellGivenUp(uint16_t terrainId, Player* player, bool playsOn = false);
    // Forgets what is remembered longer than `Keystone.GivenUpKeepSeconds` for scene servers still away,
    // and the entries given up on links that are gone.
    void pruneGivenUp(time_t now);
    // A move whose entry never went out because its target scene server was away waits for it at most
    // `Keystone.PlayerEntryRetries` x 10 s from the move's start, one whose entry went out as long from the
    // moment it went (from the link's drop, when the link dropped under it); then the player, its client there
    // or not, goes back, with its kept state, to the space it left (while that space is there and its scene
    // server linked). A first entry that cannot go back is given up: the client is forced out and the player
    // logged out, its target told so (one whose client left is the sweep's). A move that cannot go back waits
    // on: only its target can take the state (Player::statePlace). `stopping`: keystone stops in order, and a
    // state kept here for a target that is away goes back at once (it would be lost with this process).
    void returnWaitingEntries(time_t now, bool stopping = false);
    // Watches the entry of a player on the move until it is answered; its wait counts from `since` (the move's
    // start for an entry that waits for its target, the send otherwise).
    void watchEntry(Player* player, time_t since);
    // An entry of the character gcid given up on the link of `s` that stays up: its late answers there are
    // dropped (what the copy it makes says to clients is marked by the given-up logout's delivery that
    // follows, deliverGivenUp). `statesOf`: the account whose state keystone kept that entry carries (0:
    // none), to be saved there.
    void countStaleEntry(TerrainSocket* s, uint64_t gcid, uint64_t statesOf = 0);
    // A late 4018 false: the entry refused there may have carried a state to be saved; if so no copy holds it
    // and it is lost, and the account's logins wait for it no more.
    void staleStateRefused(TerrainSocket* s, uint64_t gcid);
    // Scene server terrainId answered the state of gpid given up to it to be saved (saved, superseded or
    // refused): it is not delivered again.
    void givenUpAnswered(uint16_t terrainId, uint64_t gcid, uint64_t gpid);
    // A save of gpid's state by terrainId came in; `wasCountedLost`: its session was named lost earlier.
    static void noteSavedLate(uint16_t terrainId, uint64_t gpid, bool wasCountedLost);
    // B2M_CHARACTER_LOGIN and B2M_ENTER_MAP as a move or a login writes them. `again`: the kept state of a
    // given-up player delivered once more; the init data (its length, 0 when empty) is then followed by a
    // trailing Bool true, so that a copy the scene server made from the first delivery is kept, not doubled.
    static Packet* characterLoginPacket(uint64_t gcid, uint64_t gpid, const std::string& nick, bool isLogin,
                                        const Packet* data, uint32_t packetId, bool again = false);
    // An entry of gcid that goes again when its link is lost (a move's, not a first entry from the row) went to
    // `s`: it replaces a given-up copy there by itself.
    void noteEntrySent(TerrainSocket* s, uint64_t gcid);
    // A message without a body to the own gateway about one client (gpid).
    void sendToGateway(uint16_t opcode, uint64_t gpid, uint32_t packetId);
    // `back`: a move that goes back to the space it left; a trailing Bool true follows is-login.
    static Packet* enterMapPacket(uint64_t gcid, uint32_t spaceId, uint32_t mapId, uint32_t lineId, bool isLogin,
                                  uint32_t packetId, bool back = false);

private:
    TerrainPacketHandle() = default;
    int handleRegisterPacket(TerrainSocket* s, Packet* packet);
    // Reads the capacity entries of a registration into the id's table (replacing it); false when the
    // announced count does not fit the body.
    bool readChooseInfos(uint16_t id, uint32_t count, BodyReader& in);
    // Forces out the players of scene server id, started anew; answers their accounts. How many of them had
    // their state on its last process waits for its first report (m_forcedOut).
    std::vector<uint64_t> fixPlayerStatus(uint16_t id, uint32_t packetId);
    void forwardCrossServer(TerrainSocket* s, Packet* packet);
    void forwardToMapServer(Packet* packet, Player* player);
    // Whether scene server `s` may still hold a copy of a character of account gpid made by an entry keystone
    // gave up: what it says to that client is the copy's, not the player's (who plays elsewhere, or not at
    // all).
    bool givenUpCopyOn(const TerrainSocket* s, uint64_t gpid) const;
    // The given-up logout of gcid to `s` (see sendLogout), then its fence: a latency probe (49, uid = gcid)
    // that the scene server echoes in order once it handled everything before it. Whatever copy of gcid that
    // scene server holds is marked (m_givenUpMarks) until the echo.
    void sendGivenUpLogout(TerrainSocket* s, uint64_t gcid, uint64_t gpid, bool playsOn);
    void sendFence(TerrainSocket* s, uint64_t gcid);
    // The echo of a fence: answers whether `packet` was one (it is not forwarded then).
    bool givenUpCopyGone(TerrainSocket* s, Packet* packet);
    // A scene server registered: as a new process (`first`) it holds no copy, and its marks are forgotten
    // (before it is told anything); the same process gets, for each mark not fenced on this link, its
    // given-up logout again (what was queued on a link that dropped is lost) unless a later entry of that
    // character went there, then a new fence, after what it is told again on this link.
    void refenceGivenUpCopies(TerrainSocket* s, bool first);

    // Player sessions (TerrainPlayerHandle.cpp).
    void handleRequestSpace(TerrainSocket* s, Packet* packet, Player* player);
    void handleAfterLeaveMap(TerrainSocket* s, Packet* packet, Player* player);
    void handleAfterEnterMap(TerrainSocket* s, Packet* packet, Player* player);
    void handleCharacterLoginRsp(TerrainSocket* s, Packet* packet, Player* player);
    void handleReconnectRsp(TerrainSocket* s, Packet* packet, Player* player);
    void handleTryLogoutPacket(TerrainSocket* s, Packet* packet, Player* player);
    void handleLogoutPacket(TerrainSocket* s, Packet* packet, Player* player);
    void handleRemoveSpace(TerrainSocket* s, Packet* packet);
    // U32 n, n x {U64 gcid, U64 gpid}: copies of a keystone that is gone the scene server saves now.
    // [+ Bool kept [+ Bool crashed]]: a new process's report also says how its last one ended.
    // [+ Bool stopped, U32 m, m x {U64 gcid, U64 gpid}]: the orderly stop's last word, the states it saved.
    void handleHeldCopies(TerrainSocket* s, Packet* packet);
    // A whole stop report of scene server id: its players' states are `saved` or `kept` (gpids, with the
    // characters' gcids beside them).
    void handleStopReport(uint16_t id, const std::vector<uint64_t>& kept, const std::vector<uint64_t>& keptGcids,
                          const std::vector<uint64_t>& saved, const std::vector<uint64_t>& savedGcids);
    // The scene server runs the player's current or target space (logged when not).
    bool drivesPlayer(TerrainSocket* s, Player* player, uint16_t opcode);
    // Scene server id runs the player's current or target space (nothing logged).
    static bool runsPlayer(uint16_t id, const Player* player);
    // A message to listed clients keeps only the keys whose player keystone holds with its client (online),
    // wherever it plays: any other key may belong to a new connection whose login is pending or was refused.
    // A key whose account has an entry given up on this link, unanswered, is taken out too: that copy speaks,
    // not the player. Answers what goes on: `packet` itself when every key passes (and for a message to every
    // client), a new packet (the caller's) without the other keys, or null when none remains.
    Packet* toItsClients(TerrainSocket* s, Packet* packet);
    // An answer (`opcode`) for gcid to an entry given up on this link: dropped (logged); `endsEntry`: that
    // entry gets no further answer.
    bool droppedAsStale(TerrainSocket* s, uint64_t gcid, uint16_t opcode, bool endsEntry);
    // B2M_LOGOUT: Bool soft leave, then, only for a player keystone no longer holds, Bool true ("given up":
    // the scene server logs its copy out through the scripts and answers nothing; a scene server that does
    // not read the field answers M2B_LOGOUT_RSP, which finds no player here), then, only when the character
    // plays on elsewhere, Bool true ("plays on": the copy is dropped without its save, which would be older
    // than what the player saves; a scene server that does not read it saves the copy as before).
    void sendLogout(TerrainSocket* s, uint64_t gcid, uint32_t packetId, bool softLeave, bool givenUp,
                    bool playsOn = false);
    // Tells the scene server that handed a character's state over (M2B_AFTER_LEAVE_MAP with hand-over data)
    // that keystone has it: a B2M_LOGOUT "given up", "plays on", then Bool true ("hand-over taken"), which
    // removes only a copy that handed its state over, unsaved. Until then that copy answers a leave sent again.
    void tellHandOverTaken(TerrainSocket* s, uint64_t gcid, uint32_t packetId);
    // A character given up while its scene server's link was down.
    struct GivenUp {
        time_t since = 0;
        // Set when the character's state must first be handed to the scene server (see tellGivenUp).
        std::shared_ptr<Packet> handOver;
        uint64_t gpid = 0;
        uint64_t account = 0;  // the character's account, whatever it carries: its copy there is marked
        std::string nick;
        uint32_t spaceId = 0;
        uint32_t mapId = 0;
        uint32_t lineId = 0;
        uint64_t entryLink = 0;
        // The character plays on elsewhere: the copy is dropped unsaved.
        bool playsOn = false;
        // The handed-over move goes back to the space it left: the copy saved stands where it stood.
        bool back = false;
        // It carries a state to be saved there: kept until that scene server answers it.
        bool savesState() const { return handOver && !playsOn; }
    };
    // Sends it on the link of `s`; a state it carries is on that link from then on (entryLink).
    void deliverGivenUp(TerrainSocket* s, uint64_t gcid, GivenUp& entry);
    // Remembers it for scene server terrainId: told when it registers again; one that carries a state stays
    // until that scene server answers it (givenUpAnswered), delivered again at each registration until then.
    void noteGivenUp(uint16_t terrainId, uint64_t gcid, const GivenUp& entry);
    // Right after a registration: what was given up meanwhile (a first registration: only the characters
    // whose state must be handed over), then the entries of moves that waited for this scene server or went
    // out on an earlier link of it.
    void sendGivenUp(uint16_t terrainId, TerrainSocket* s, bool first);
    void resumeEntries(uint16_t terrainId, bool first);
    // Right after a scene server registers again as the same process: the leaves, and the entries of
    // moves within it, that went out on an earlier link and were not answered go again (keystone keeps no
    // output for a scene server's link, so what it was sending when the link dropped is lost).
    void sendMovesAgain(TerrainSocket* s);
    // B2M_MAP_LEAVE of the player's move, noting the link it goes out on.
    void sendLeave(TerrainSocket* s, Player* player, uint32_t packetId);
    // Counts the player out of its target space and clears the target.
    void leaveTarget(Player* player);
    // Sends the entry of a move (login with the kept state, then the entry) to its target; a failed send
    // ends the move. `again`: that process may hold a copy made from an earlier delivery.
    void sendKeptEntry(Player* p, bool again = false);
    // Scene server `s` refused (M2B_CHARACTER_LOGIN_RSP false) the entry of a state keystone keeps for
    // `player` (STATE_KEPT): that state is handed, like a given-up one's, to a linked scene server to be saved,
    // and held as its copy, so the account's next login loads it once saved. Requires: `s` registered.
    void saveRefusedState(TerrainSocket* s, Player* player);
    // The linked scene server, other than `s`, of the space the player's move left; null when there is none.
    TerrainSocket* leftSceneServer(TerrainSocket* s, Player* player);

    Packet* m_pInitData = nullptr;
    // Characters given up while their scene server's link was down, and states given up to a scene server to
    // be saved there until it answers them, by scene-server id, then character key; with the order they were
    // noted in (pairs whose time no longer matches were replaced).
    std::unordered_map<uint16_t, std::unordered_map<uint64_t, GivenUp>> m_givenUp;
    std::deque<std::pair<uint16_t, std::pair<uint64_t, time_t>>> m_givenUpOrder;
    // Entries awaiting their answer, by gpid: the time the wait counts from and the registration of the
    // target's link it counts on (0 while the target is away; another link restarts the wait). Checked, and
    // dropped once the move is over, by returnWaitingEntries.
    struct EntryWait {
        time_t since = 0;
        uint64_t link = 0;
    };
    std::unordered_map<uint64_t, EntryWait> m_waitingEntries;
    uint64_t m_registrations = 0;
    // Entries given up on a link that stays up, by gcid: that scene server still answers each once it gets to
    // it (a 4003, or a 4018 false that refused the character; a 4018 true comes before its 4003). Those late
    // answers are not those of the character's next entry there, nor of a later login's player (links keep
    // their order), and are dropped. Forgotten when that scene server's link changes or drops.
    struct StaleEntries {
        uint16_t terrainId = 0;
        uint64_t link = 0;
        // One per entry, in the order they went (each answer that ends an entry ends the first): the account
        // whose state keystone kept that entry carries, to be saved there (0: none).
        std::deque<uint64_t> carries;
    };
    std::unordered_map<uint64_t, StaleEntries> m_staleEntries;
    // Copies that given-up entries made or may have made, marked until their fence is echoed.
    GivenUpMarks m_givenUpMarks;
    // Scene servers started anew whose first report has not come: how many of the players forced out had
    // their state on the last process. That report says whether it stopped in order (their states saved or
    // kept) or not (lost since their last save).
    std::unordered_map<uint16_t, size_t> m_forcedOut;
};

#define sTerrainPacketHandle TerrainPacketHandle::getInstance()
