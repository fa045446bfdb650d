// Players of the scene server; see Player.h.
#include "Player.h"

#include "KeptStates.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "TerrainLuaEngine.h"
#include "lauxlib.h"
#include "lua.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

// Counts live Player objects: the constructor adds one and the destructor removes one.
COUNT_STAT g_player_count;

namespace {

// Hands the packet, with its reference, to the keystone socket manager.
void sendToKeystone(Packet* p) {
    KeystonePacketHandle::getInstance().getKeystoneSocketMgr()->send(p);
}

}  // namespace

Player::Player(uint32_t aid, uint64_t playerId, uint64_t characterId, TerrainLuaEngine* engine)
    : m_aid(aid), m_playerId(playerId), m_characterId(characterId), m_pLuaEngine(engine) {
    (void)m_reconnecting;
    (void)m_teleportSameServer;
    g_player_count.AddCount(1);
}

// Releases the kept hand-over reference first, then the kept states, the script table and the
// C_Player binding.
Player::~Player() {
    g_player_count.AddCount(-1);
    if (m_handOver != nullptr) m_handOver->decRef();
    KeptStates::getInstance().forget(m_characterId);
    // Without an engine or a Lua state, the script table is neither flagged nor unreferenced.
    lua_State* L = m_pLuaEngine != nullptr ? m_pLuaEngine->getLuaState() : nullptr;
    if (L != nullptr && m_luaPlayerRefId != -1) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
        // Only a table gets the flag. With the table at -1, the key and value are pushed, so the
        // table sits at -3 and rawset writes without metamethods.
        if (lua_istable(L, -1)) {
            lua_pushstring(L, "isDeleted");
            lua_pushboolean(L, 1);
            lua_rawset(L, -3);
        }
        // Pops the fetched value whatever its type, so the stack is as it was before rawgeti.
        lua_pop(L, 1);
        luaL_unref(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
    }
    m_luaPlayerRefId = -1;
    if (m_pLuaEngine != nullptr) m_pLuaEngine->releasePlayerObject(this);
}

// The name is stored only after the re-key worked, so on failure m_nickName still builds the key
// the index holds.
bool Player::setNickName(const std::string& name) {
    if (!ObjectMgr::getInstance().ChangePlayerName(m_nickName, name, this)) return false;
    m_nickName = name;
    return true;
}

// The new reference is taken before the old one is released, so binding the same table again never
// leaves it unreferenced.
void Player::bindLuaPlayer(lua_State* L, int index) {
    lua_pushvalue(L, index);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // The earlier table is released: only the latest binding is the player's table.
    if (m_luaPlayerRefId != -1) luaL_unref(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
    m_luaPlayerRefId = ref;
}

// The empty table is new on each call and not stored, so anything a script writes into it is lost.
void Player::pushBindLuaPlayer(lua_State* L) const {
    if (m_luaPlayerRefId == -1) {
        lua_newtable(L);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_luaPlayerRefId);
}

int Player::reConnect(uint32_t packetId, const char* ip) {
    SL_LIMITED("call reconnect", SL_INFO,
               "call reconnect aid=" << m_aid << ", pid=" << static_cast<uint32_t>(m_playerId)
                                     << ", cid=" << static_cast<uint32_t>(m_characterId) << ", ip=" << ip
                                     << ", packid=" << packetId);
    m_pLuaEngine->call_reconnect(this, packetId, ip);
    return 1;
}

int Player::logout(uint32_t packetId, bool softLeave, bool playsOn) {
    SL_LIMITED("call logout", SL_INFO,
               "call logout aid=" << m_aid << ", pid=" << static_cast<uint32_t>(m_playerId) << ", cid="
                                  << static_cast<uint32_t>(m_characterId) << ", packid=" << packetId);
    m_pLuaEngine->call_logout(this, packetId, softLeave, playsOn);
    return 0;
}

// Every field the answer needs is copied before RemovePlayer, which deletes this player when ok is
// true.
int Player::onLogoutCallBack(bool ok, uint32_t packetId) {
    const uint64_t gcid = m_characterId;
    SL_LIMITED("on lua logout", SL_INFO,
               "on lua logout ret=" << ok << ", aid=" << m_aid
                                    << ", pid=" << static_cast<uint32_t>(m_playerId)
                                    << ", cid=" << static_cast<uint32_t>(m_characterId)
                                    << ", packid=" << packetId << ", ");
    const bool keystoneGone = m_keystoneGone;
    const uint64_t gpid = m_playerId;
    const bool playsOn = m_playsOn;
    // Only the end of the stop's own save, with packet id 0, counts as an exit save; an answer to
    // a real request still goes out.
    const bool exitSave = m_exitSaving && packetId == 0;
    if (ok) ObjectMgr::getInstance().RemovePlayer(this);  // `this` is gone from here on
    // On this path keystone never gets M2B_LOGOUT_RSP, whatever ok is.
    if (keystoneGone) {
        // keystone may hold the account's logins until this copy is saved. A copy dropped unsaved says
        // nothing: its word could let a login load before the copy that holds the state is saved.
        if (ok && !playsOn) {
            // The body is the 8-byte player id, and the uid carries the character id.
            Packet* saved = new Packet(0, M2B_COPY_SAVED, 8);
            saved->setUid(gcid);
            saved->writeUInt64(gpid);
            sendToKeystone(saved);
        }
        return 0;
    }
    if (exitSave) return 0;  // the stop's own save: keystone asked nothing
    // Echoes the request's packet id so keystone can match the answer; ok false tells it the
    // player was kept.
    Packet* rsp = new Packet(packetId, M2B_LOGOUT_RSP, 1);
    rsp->setUid(gcid);
    rsp->writeBool(ok);
    sendToKeystone(rsp);
    return 0;
}

int Player::tryLogout(uint32_t packetId) {
    // The script may end the logout inside the call (onLogoutCallBack deletes this player): keep what the
    // answer needs first.
    const uint64_t gcid = m_characterId;
    const uint32_t aid = m_aid;
    const uint64_t gpid = m_playerId;
    // The answer is built from the copied values, since the script may have deleted this player
    // inside the call.
    const bool canDelete = m_pLuaEngine->call_trylogout(this, packetId);
    Packet* rsp = new Packet(packetId, M2B_TRYLOGOUT, 1);
    rsp->setUid(gcid);
    rsp->writeBool(canDelete);
    sendToKeystone(rsp);
    SL_LIMITED("lua try logout", SL_INFO,
               "lua try logout ret=" << canDelete << ", aid=" << aid
                                     << ", pid=" << static_cast<uint32_t>(gpid)
                                     << ", cid=" << static_cast<uint32_t>(gcid) << ", packid=" << packetId);
    return 0;
}

// The keystone-gone flag is set before the logout, so its end sends M2B_COPY_SAVED instead of a
// logout answer.
void Player::giveUp() {
    SL_WARN("drop player, given up by keystone, aid=" << m_aid
                                                      << ", pid=" << static_cast<uint32_t>(m_playerId)
                                                      << ", cid=" << static_cast<uint32_t>(m_characterId));
    setKeystoneGone();
    logout(0, false);
}

// playsOn is stored before the logout because onLogoutCallBack reads it. After logout only the
// local gcid is used, since this object may already be deleted.
void Player::drop(const char* why, bool playsOn) {
    const uint64_t gcid = m_characterId;
    SL_WARN("drop player, " << why << ", aid=" << m_aid << ", pid=" << static_cast<uint32_t>(m_playerId)
                            << ", cid=" << static_cast<uint32_t>(gcid));
    setKeystoneGone();
    m_playsOn = playsOn;
    logout(0, false, playsOn);
    // The scripts may have removed it already (onLogoutCallBack inside c_logout).
    Player* left = ObjectMgr::getInstance().GetPlayerByCharacterId(gcid);
    if (left != nullptr) ObjectMgr::getInstance().RemovePlayer(left);
}

// A new answer releases the earlier one; a null answer clears the hand-over, so isHandedOver turns
// false.
void Player::keepHandOver(Packet* answer) {
    if (m_handOver != nullptr) m_handOver->decRef();
    m_handOver = answer;
}

// Needs a kept hand-over (isHandedOver). It clones the kept packet, so the kept one keeps its own
// packet id.
Packet* Player::handOverAgain(uint32_t packId) const {
    Packet* again = m_handOver->clonePacket();
    again->setPacketId(packId);
    return again;
}
