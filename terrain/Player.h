// Player: one character that the central game server logged in on this scene server. Created by a character
// login, owned by ObjectMgr, deleted by a leave to another scene server, an accepted logout, a failed login
// or shutdown. Main thread only. Destroying a player marks its script table "isDeleted", releases its
// registry references and detaches its C_Player object, so scripts that kept either cannot reach freed
// memory.
#pragma once

#include <cstdint>
#include <string>

#include "analyst/NetStatic.h"

struct lua_State;
class TerrainLuaEngine;
class Packet;

// Live Player objects of the process.
extern COUNT_STAT g_player_count;

class Player {
public:
    Player(uint32_t aid, uint64_t playerId, uint64_t characterId, TerrainLuaEngine* engine);
    virtual ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    uint32_t getAid() const { return m_aid; }
    uint64_t getPlayerId() const { return m_playerId; }
    uint64_t getCharacterId() const { return m_characterId; }
    double getPlayerIdForLua() const { return static_cast<double>(m_playerId); }
    double getCharacterIdForLua() const { return static_cast<double>(m_characterId); }
    uint32_t getSpaceId() const { return m_currentSpaceId; }
    void setSpaceId(uint32_t spaceId) { m_currentSpaceId = spaceId; }
    const std::string& getNickName() const { return m_nickName; }
    int getLuaRefId() const { return m_luaPlayerRefId; }
    // Re-keys the player under the new nick (ObjectMgr::ChangePlayerName); stores it only when that worked.
    bool setNickName(const std::string& name);

    // Stores a registry reference to the table at `index` as the player's script table (a second bind
    // replaces it and releases the earlier reference).
    void bindLuaPlayer(lua_State* L, int index);
    // Pushes the bound script table, or a new empty table when none is bound.
    void pushBindLuaPlayer(lua_State* L) const;

    // Registry reference of the player's C_Player object (-1 before the first push); kept by the engine.
    int getLuaObjRef() const { return m_luaObjRef; }
    void setLuaObjRef(int ref) { m_luaObjRef = ref; }

    // The three script calls below may delete this player (a script ending the logout inside them): nothing
    // of the object is used after the call.
    int reConnect(uint32_t packetId, const char* ip);
    // playsOn: keystone moved the character on elsewhere; the scripts drop this copy without saving it.
    int logout(uint32_t packetId, bool softLeave, bool playsOn = false);
    int tryLogout(uint32_t packetId);
    // Answers the central server's logout (M2B_LOGOUT_RSP); ok removes and deletes the player first. A player
    // whose keystone is gone is only removed: the keystone now linked never had it.
    int onLogoutCallBack(bool ok, uint32_t packetId);
    void setKeystoneGone() { m_keystoneGone = true; }
    // The scene server stops: the player's state is being saved (c_save_table) and it goes once vault
    // answered; an end of that save with packet id 0 answers nobody (keystone did not ask).
    void setExitSaving() { m_exitSaving = true; }
    bool isExitSaving() const { return m_exitSaving; }
    bool isKeystoneGone() const { return m_keystoneGone; }
    // A digest of the init data the player was made from: a delivery of the same state again finds it here.
    uint64_t getInitDigest() const { return m_initDigest; }
    void setInitDigest(uint64_t digest) { m_initDigest = digest; }
    // Its state was delivered again (kept by keystone for a player given up in the middle of a move): the
    // entry that comes with it is the one this copy already made when it is into the same space.
    void setDeliveredAgain(bool again) { m_deliveredAgain = again; }
    bool isDeliveredAgain() const { return m_deliveredAgain; }
    // Made from a hand-over (a move's state, not a first login's row).
    void setFromHandOver(bool handed) { m_fromHandOver = handed; }
    bool isFromHandOver() const { return m_fromHandOver; }
    // Its entry came (c_enterMap ran, set down or not): from then on the copy has a map and a position of its
    // own. Before, it holds only what it was made from, and saving it would write a spot it does not have.
    void setEntryCame() { m_entryCame = true; }
    bool hasEntryCome() const { return m_entryCame; }
    // A copy keystone no longer holds: logged out through the scripts (c_logout saves it and takes it out
    // of its scene) without an answer to keystone, and removed even when the scripts would end the logout
    // later. The player is gone afterwards. playsOn: the character plays on elsewhere, so the copy's state is
    // older than the player's and the scripts drop it unsaved (c_logout's fourth argument).
    void drop(const char* why, bool playsOn = false);
    // A copy keystone gave up while it holds the character's state: logged out through the scripts (saved)
    // without an answer to keystone, and kept until they end the logout; then keystone hears M2B_COPY_SAVED,
    // which the account's next login waits for. A new login of the character meanwhile drops it.
    void giveUp();

    // Handed over to another scene server (its 4005 went to keystone): the copy stays, out of its scene, until
    // keystone says it has the hand-over, so a leave keystone sends again gets the same answer. Saved or dropped
    // like any copy when keystone gives it up, is gone or stops, or this process stops: its scripts save it
    // under the order it handed over, below any save of the copies made from that hand-over. Takes over
    // `answer`, a copy of the 4005 as it went out.
    void keepHandOver(Packet* answer);
    bool isHandedOver() const { return m_handOver != nullptr; }
    // The kept 4005 again, with packet id `packId`: a new packet the caller sends.
    Packet* handOverAgain(uint32_t packId) const;

    static int getPlayerCount() { return static_cast<int>(g_player_count.i32CurrentCount); }

private:
    uint32_t m_aid;
    uint64_t m_playerId;
    uint64_t m_characterId;
    std::string m_nickName;
    TerrainLuaEngine* m_pLuaEngine;  // not owned
    uint32_t m_currentSpaceId = 0;
    int m_luaPlayerRefId = -1;
    bool m_reconnecting = false;
    bool m_teleportSameServer = false;
    int m_luaObjRef = -1;
    bool m_keystoneGone = false;
    bool m_exitSaving = false;
    bool m_playsOn = false;  // dropped unsaved: its logout's end confirms no save
    bool m_deliveredAgain = false;
    bool m_fromHandOver = false;
    bool m_entryCame = false;
    uint64_t m_initDigest = 0;
    Packet* m_handOver = nullptr;  // owned reference: the 4005 of the hand-over keystone may not have
};
