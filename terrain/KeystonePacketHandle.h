// KeystonePacketHandle: dispatches what keystone sends the scene server (registration answer, player
// sessions, reloads, space notices and removals, script traffic, the latency probe) on the main thread, one
// handler per message. Every field read from a body is checked first; a short body is logged and dropped.
// What comes on an accepted link before the script world has started waits, in order, until it has.
// Owns the reusable init-data and hand-over packets (replaced when a send still holds them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "HeldForWorld.h"
#include "util/PacketHandle.h"

class KeystoneSocket;
class KeystoneSocketMgr;
class Packet;
class Player;

class KeystonePacketHandle : public PacketHandle {
public:
    static KeystonePacketHandle& getInstance();
    ~KeystonePacketHandle() override;

    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket* s, Packet* packet) override;
    KeystoneSocketMgr* getKeystoneSocketMgr();

    // A packet that may be rewritten now: `slot` itself when nothing else holds it, else a new one.
    static Packet* reusablePacket(Packet*& slot, size_t reserve);
    // Each tick: removes the scenes of a lost keystone's spaces that no player of it is in any more.
    void removeOldScenes();
    // The script world has started: what keystone sent before is handled now, in the order it came (unless
    // the start ends: what was held passed its bound).
    void worldStarted();
    // At exit, of what still waits for the world: the states that a keystone gone since sent in entries (only
    // this process had them), each said lost at ERROR; answers how many. Those the keystone of now sent it
    // keeps and sends again: each named at WARN.
    size_t sayStatesLostBeforeWorld() const;
    // The orderly stop's last word to keystone (M2B_HELD_COPIES with the stop fields): the states it `kept`
    // in its file and those it `saved` (gcid, gpid each), so keystone ends those players' logouts as saved.
    void reportStop(const std::vector<std::pair<uint64_t, uint64_t>>& kept, const std::map<uint64_t, uint64_t>& saved);

private:
    KeystonePacketHandle() {}

    // A message of an accepted link, handled.
    int dispatch(Packet* packet);
    // A latency probe (49) answered on keystone's link with this scene server's stamp.
    void echoProbe(Packet* packet);
    // Takes a reference: the message waits for the script world. Past the bound of what is held the start
    // ends (exit code 4), and nothing more is held.
    void waitForWorld(Packet* packet);

    int handleRegisterPacketRsp(KeystoneSocket* s, Packet* packet);
    // A character still here is a stale copy: it is saved and dropped through the scripts, then the login
    // goes on.
    int handleCharacterLogin(Packet* packet);
    int handleEnterMap(Player* player, Packet* packet);
    // A copy that handed its state over answers a leave sent again with the same hand-over.
    int handleLeaveMap(Player* player, Packet* packet);
    int handleNewMap(Packet* packet);
    int handleReconnect(Player* player, Packet* packet);
    // B2M_LOGOUT: Bool soft leave, then an optional Bool "given up" (keystone holds the player no more): true
    // drops the player through the scripts without an answer (then an optional Bool "plays on": true drops it
    // unsaved; then an optional Bool "hand-over taken": true only removes a copy that handed its state over);
    // without it c_logout runs and the scripts answer.
    int handleLogout(Player* player, Packet* packet);
    int handleTryLogout(Player* player, Packet* packet);
    int handleLuaReload(Packet* packet);
    int handleRemoveSpace(Packet* packet);
    int handleCfgReload(Packet* packet);
    int handleScriptPacket(Player* player, Packet* packet, int isInternal);
    // Answers on the link's current connection, or once it is back (the link's output).
    void reply(Packet* packet);
    // keystone accepted the registration with start identity `identity` (0: it sent none).
    void takeKeystoneIdentity(uint64_t identity);
    // After registering again with the same keystone: the hand-overs it has not confirmed go once more.
    void sendHandOversAgain();
    // A keystone started again has none of the players here: each is logged out through the scripts (saved)
    // without an answer to keystone, then the scenes of the old keystone's spaces are removed, each once no
    // player of the old keystone is in it (a script may end a logout later).
    void dropPlayersOfLostKeystone();
    // Logs every player out through the scripts (saved) for a keystone that is gone or `stopping`, without
    // an answer to it, and names to the keystone linked now the copies whose logout has not ended
    // (M2B_HELD_COPIES): it loads none of those characters before each says it is saved (M2B_COPY_SAVED).
    void logOutForGoneKeystone(bool stopping);
    // Names to keystone the states an earlier stop kept that vault has not answered yet (M2B_HELD_COPIES).
    void reportKeptStates();
    // Names to a keystone met after another one the states that the other one's entries, waiting for the
    // script world, carry: it loads none of those characters before each is saved (M2B_COPY_SAVED).
    void reportHeldStates();
    // M2B_HELD_COPIES unasked, with the trailing kept true: (gcid, gpid) of each state named, which holds its
    // logins; no report of this process's players.
    void sendUnaskedReport(const std::vector<std::pair<uint64_t, uint64_t>>& states);

    bool m_connectDatabase = false;
    bool m_keptReported = false;  // the kept states were named to a keystone once
    uint32_t m_idRefusals = 0;    // registrations keystone refused in a row (the id is held)
    uint64_t m_keystoneIdentity = 0;  // the start identity of the keystone last registered with, 0 unknown
    Packet* m_pInitDataChLogin = nullptr;
    Packet* m_pInitDataLeaveMap = nullptr;
    // Characters whose login was refused as this process stops: the entry keystone sent with it is dropped,
    // not applied to a copy of the character still here.
    std::unordered_set<uint64_t> m_refusedEntries;
    // Space ids of the lost keystone whose scenes are still to be removed.
    std::vector<uint32_t> m_oldScenes;
    // What keystone sent before the script world started; handled by worldStarted.
    HeldForWorld m_held;
    bool m_heldPastBound = false;  // the start ends: what was held is handled no more
};
