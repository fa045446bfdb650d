// The player-session handlers of TerrainPacketHandle: moves between spaces, entry confirmation, character
// login and reconnect results, the two logout steps and space removal.
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "net/BodyReader.h"
#include "net/Packet.h"
#include "util/LogService.h"

namespace {

uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

}  // namespace

bool TerrainPacketHandle::drivesPlayer(TerrainSocket* s, Player* player, uint16_t opcode) {
    const uint16_t id = s->getTerrainId();
    if (player->getSpace() != nullptr && player->getSpace()->m_terrainId == id) return true;
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (target != nullptr && target->m_terrainId == id) return true;
    SL_ERRO("terrain " << id << " runs neither the current nor the target space of the player, opcode=" << opcode
                       << ", " << player->ids() << ", dropped");
    return false;
}

void TerrainPacketHandle::sendLogout(TerrainSocket* s, uint64_t gcid, uint32_t packetId, bool softLeave,
                                     bool givenUp) {
    Packet* p = new Packet(packetId, B2M_LOGOUT, 2);
    p->setUid(gcid);
    p->writeBool(softLeave);
    if (givenUp) p->writeBool(true);
    pushOutputPacket(s, p);
}

void TerrainPacketHandle::tellGivenUp(uint16_t terrainId, uint64_t gcid) {
    TerrainSocket* s = getTerrainSocketMgr()->getTerrainByTerrainId(terrainId);
    if (s != nullptr) {
        sendLogout(s, gcid, 0, false, true);
        return;
    }
    SL_WARN("terrain " << terrainId << " is disconnect, it learns that cid=" << low(gcid)
                       << " was given up when it registers again");
    m_givenUp[terrainId].insert(gcid);
}

void TerrainPacketHandle::sendGivenUp(uint16_t terrainId, TerrainSocket* s) {
    auto it = m_givenUp.find(terrainId);
    if (it == m_givenUp.end()) return;
    SL_WARN("terrain " << terrainId << " registered again, telling it " << it->second.size()
                       << " players given up meanwhile");
    // Sent before anything else can reach that scene server, so no later entry of the character there is
    // mistaken for the stale copy.
    for (uint64_t gcid : it->second) sendLogout(s, gcid, 0, false, true);
    m_givenUp.erase(it);
}

void TerrainPacketHandle::sendToGateway(uint16_t opcode, uint64_t gpid, uint32_t packetId) {
    Packet* p = new Packet(packetId, opcode, 0);
    p->setUid(gpid);
    sProxyPacketHandle->pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), p);
}

void TerrainPacketHandle::leaveTarget(Player* player) {
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (target != nullptr) sSpaceMgr->OnPlayerLeave(player, target);
    player->setEnterSpaceId(0, 0, 0);
}

void TerrainPacketHandle::handleRequestSpace(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("player has logout, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                          << ", this request is ignored");
        return;
    }
    if (player->isTeleporting() || player->getSpace() == nullptr) {
        SL_ERRO("player isTeleporting, aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                             << ", this request is ignored");
        return;
    }
    if (player->getPlayerStatus() > STATUS_DISCONNECT_ING) {
        SL_ERRO("player status(" << player->getPlayerStatus() << ") > STATUS_DISCONNECT_ING, aid=" << player->getAid()
                                 << ", cid=" << low(player->getCharacterId()) << ", this request is ignored");
        return;
    }
    if (!drivesPlayer(s, player, M2B_REQUEST_SPACE)) return;
    const uint32_t spaceId = sKeystoneCrossData->getLuaEngine()->call_getInstanceSpaceId(player, packet);
    if (spaceId == 0) {
        SL_ERRO("call_getInstanceSpaceId return 0, aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                                         << ", ");
        return;
    }
    // The script may have logged the player out.
    player = sObjectMgr->GetPlayerByCharacterId(packet->getUid());
    Space* target = sSpaceMgr->GetSpace(spaceId);
    if (target == nullptr || player == nullptr || player->getSpace() == nullptr || player->isTeleporting()) {
        SL_ERRO("call_getInstanceSpaceId return " << spaceId << ", this space not exists, aid=" << packet->getAid()
                                                  << ", cid=" << packet->getCid() << ", ");
        return;
    }
    Space* current = player->getSpace();
    SL_INFO("start teleport, to space_id=" << spaceId << ", scene_id=" << target->m_mapId << ", line_id="
                                           << target->m_lineId << ", map " << target->m_terrainId << ", from map "
                                           << current->m_terrainId << ", scene_id=" << current->m_mapId << ", "
                                           << player->ids() << ", packid=" << packet->getPacketId());
    player->setEnterSpaceId(spaceId, target->m_mapId, target->m_terrainId);
    sSpaceMgr->OnPlayerEnter(player, target);
    Packet* rsp = new Packet(packet->getPacketId(), B2M_MAP_LEAVE, 1);
    rsp->setUid(player->getCharacterId());
    rsp->writeBool(current->m_terrainId == target->m_terrainId);
    pushOutputPacket(s, rsp);
}

void TerrainPacketHandle::handleAfterLeaveMap(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("bug! player has really logout , send B2M_LOGOUT");
        sendLogout(s, packet->getUid(), packet->getPacketId(), false, true);
        return;
    }
    if (!drivesPlayer(s, player, M2B_AFTER_LEAVE_MAP)) return;
    BodyReader in(packet, BodyReader::LOGGED, "M2B_AFTER_LEAVE_MAP");
    bool ok = false;
    in.read(ok);
    if (!ok) {
        SL_ERRO("handleAfterLeaveMap terrain leave map errro, end teleport status, " << player->ids());
        leaveTarget(player);  // the place taken in the target when the move began is given back
        return;
    }
    Space* current = player->getSpace();
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (player->getEnterSpaceId() == 0 || target == nullptr || current == nullptr) {
        SL_ERRO("handleAfterLeaveMap aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                           << ", enterSpaceId is 0, return" << ", pid=" << low(player->getPlayerId()));
        if (player->getEnterSpaceId() != 0) leaveTarget(player);
        if (current != nullptr) sSpaceMgr->OnPlayerLeave(player, current);
        return;
    }
    const bool sameServer = current->m_terrainId == target->m_terrainId;
    SL_INFO("handleAfterLeaveMap aid=" << player->getAid() << ", cid=" << low(player->getCharacterId())
                                       << ", packid=" << packet->getPacketId() << ", is_same_server=" << sameServer
                                       << ", pid=" << low(player->getPlayerId()));
    if (m_pInitData == nullptr) m_pInitData = new Packet(0);
    m_pInitData->clear(false, false);
    Packet* initData = nullptr;
    if (!sameServer) {
        // The announced length is bounded by what the body holds; a body that ends before it carries none.
        int32_t n = 0;
        if (in.trailing(n)) {
            if (n > 0 && static_cast<size_t>(n) <= in.remaining()) {
                m_pInitData->AppendBuf(in.bytes(static_cast<size_t>(n)), static_cast<size_t>(n));
            } else if (n != 0) {
                SL_ERRO("handleAfterLeaveMap hand-over length " << n << " exceeds the body, " << player->ids());
            }
        }
        initData = m_pInitData;
    }
    const uint64_t gcid = player->getCharacterId();
    player->setBeforeSpaceId(current->m_spaceId);
    sKeystoneCrossData->getLuaEngine()->call_afterLeaveMap(player, packet->getPacketId());
    player = sObjectMgr->GetPlayerByCharacterId(gcid);
    if (player == nullptr) return;
    sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    if (!player->_EnterMap(sameServer, false, initData, packet->getPacketId())) {
        // The entry could not be sent: give back the target's place; the player is without a space now and
        // the sweep takes it out once it disconnects.
        leaveTarget(player);
    }
}

void TerrainPacketHandle::handleAfterEnterMap(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("bug! player has really logout , send B2M_LOGOUT" << ",gcid=" << packet->getUid()
                                                                 << ",cid=" << packet->getCid());
        sendLogout(s, packet->getUid(), packet->getPacketId(), false, true);
        return;
    }
    if (!drivesPlayer(s, player, M2B_AFTER_ENTER_MAP)) return;
    BodyReader in(packet, BodyReader::LOGGED, "M2B_AFTER_ENTER_MAP");
    bool entered = false, isLogin = false;
    in.read(entered);
    in.read(isLogin);
    Space* target = sSpaceMgr->GetSpace(player->getEnterSpaceId());
    if (target == nullptr) {
        SL_ERRO("handleAfterEnterMap without a target space, " << player->ids());
        return;
    }
    if (player->getSpace() != nullptr && player->getSpace() != target) sSpaceMgr->OnPlayerLeave(player, player->getSpace());
    player->setSpace(target);
    player->setEnterSpaceId(0, 0, 0);
    player->setBeforeSpaceId(0);
    player->setEntryRetries(0);
    if (!entered) {
        SL_ERRO("in terrain " << s->getTerrainId() << ", enter map failed! aid=" << player->getAid() << ", pid="
                              << low(player->getPlayerId()) << ", cid=" << low(player->getCharacterId())
                              << ", force to STATUS_DISCONNECT_ING");
        sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
        player->setPlayerStatus(STATUS_DISCONNECT_ING);
        player->setLogoutTime(0);
        return;
    }
    SL_INFO("handleAfterEnterMap aid=" << player->getAid() << ", pid=" << low(player->getPlayerId()) << ", cid="
                                       << low(player->getCharacterId()) << ", packid=" << packet->getPacketId());
    const uint64_t gcid = player->getCharacterId();
    sKeystoneCrossData->getLuaEngine()->call_afterEnterMap(player, target->m_spaceId, target->m_mapId,
                                                           target->m_lineId, isLogin, packet->getPacketId());
    player = sObjectMgr->GetPlayerByCharacterId(gcid);
    if (player == nullptr) return;
    if (player->isReconnecting()) player->reConnect(player->getReconnectIp(), packet->getPacketId());
    player->sendCachePackets(s);
}

void TerrainPacketHandle::handleCharacterLoginRsp(TerrainSocket* s, Packet* packet, Player* player) {
    if (player != nullptr && !drivesPlayer(s, player, M2B_CHARACTER_LOGIN_RSP)) return;
    bool created = false;
    BodyReader(packet, BodyReader::LOGGED, "M2B_CHARACTER_LOGIN_RSP").read(created);
    const uint32_t pid = player != nullptr ? low(player->getPlayerId()) : 0;
    if (created) {
        SL_INFO("from terrain " << s->getTerrainId() << ", call_initPlayer ok, aid=" << packet->getAid()
                                << ", pid=" << pid << ", cid=" << packet->getCid() << ", packid=" << packet->getPacketId());
        if (player == nullptr) {
            SL_ERRO("can not find player, aid=" << packet->getAid() << ", cid=" << packet->getCid());
            return;
        }
        if (player->getPlayerStatus() != STATUS_ONLINE) {
            // Its client left while the login was under way: the gateway has no one to tell.
            SL_INFO("player is not online, no B2P_PLAYER_GAME_LOGIN, " << player->ids());
            return;
        }
        SL_INFO("send B2P_PLAYER_GAME_LOGIN(opcode=" << B2P_PLAYER_GAME_LOGIN << ") to proxy, " << player->ids());
        sendToGateway(B2P_PLAYER_GAME_LOGIN, player->getPlayerId(), packet->getPacketId());
        return;
    }
    SL_ERRO("from terrain " << s->getTerrainId() << ", call_initPlayer fail, aid=" << packet->getAid()
                            << ", pid=" << pid << ", cid=" << packet->getCid() << ", remove player");
    if (player == nullptr) return;
    sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
    leaveTarget(player);
    player->setPlayerStatus(STATUS_LOGOUT_END);
    sObjectMgr->PlayerRemove(player);
}

void TerrainPacketHandle::handleReconnectRsp(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid() << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_RECONNECT_RSP)) return;
    const uint64_t gpid = player->getPlayerId();
    sKeystoneCrossData->getLuaEngine()->call_reconnect(player, packet->getPacketId(), "");
    SL_INFO("reconnect from terrain " << s->getTerrainId() << ", send B2P_PLAYER_GAME_LOGIN(opcode="
                                      << B2P_PLAYER_GAME_LOGIN << ") to proxy, aid=" << packet->getAid()
                                      << ", cid=" << packet->getCid() << ", pid=" << low(gpid)
                                      << ", packid=" << packet->getPacketId());
    sendToGateway(B2P_PLAYER_GAME_LOGIN, gpid, packet->getPacketId());
}

void TerrainPacketHandle::handleTryLogoutPacket(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("handleTryLogoutPacket :: Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                                                      << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_TRYLOGOUT)) return;
    const PlayerStatus status = player->getPlayerStatus();
    bool canDelete = false;
    BodyReader(packet, BodyReader::LOGGED, "M2B_TRYLOGOUT").read(canDelete);
    if (status != STATUS_TRY_LOGOUT_ING) {
        SL_ERRO("handleTryLogoutPacket :: player status(" << status << ") is not STATUS_TRY_LOGOUT_ING, "
                                                          << player->ids() << ",");
        // A late answer after the wait fell back to disconnecting still counts; one for a player that came
        // back online or is further on must not restart its logout.
        if (status != STATUS_DISCONNECT_ING) return;
    }
    SL_INFO("handleTryLogoutPacket from terrain:" << s->getTerrainId() << ", canDelete=" << (canDelete ? 1 : 0) << ", "
                                                  << player->ids() << ", packid=" << packet->getPacketId());
    if (canDelete) {
        SL_INFO("handleTryLogoutPacket start Logout " << player->ids() << ", ");
        sendLogout(s, player->getCharacterId(), packet->getPacketId(), player->isSoftLeave(), false);
        player->setPlayerStatus(STATUS_LOGOUT_ING);
        player->setLogoutTime(time(nullptr));
        return;
    }
    SL_WARN("handleTryLogoutPacket M2B_TRY_LOGOUT_RSP return false, try next check, " << player->ids() << ", ");
    player->setPlayerStatus(STATUS_DISCONNECT_ING);
}

void TerrainPacketHandle::handleLogoutPacket(TerrainSocket* s, Packet* packet, Player* player) {
    if (player == nullptr) {
        SL_ERRO("handleLogoutPacket :: Could not get player, aid=" << packet->getAid() << ", cid=" << packet->getCid()
                                                                   << ",");
        return;
    }
    if (!drivesPlayer(s, player, M2B_LOGOUT_RSP)) return;
    const PlayerStatus status = player->getPlayerStatus();
    bool done = false;
    BodyReader(packet, BodyReader::LOGGED, "M2B_LOGOUT_RSP").read(done);
    if (status != STATUS_LOGOUT_ING)
        SL_ERRO("handleLogoutPacket :: player status(" << status << ") is not STATUS_LOGOUT_ING, aid="
                                                       << player->getAid() << ", cid=" << low(player->getCharacterId())
                                                       << ",");
    SL_INFO("handleLogoutPacket from terrain:" << s->getTerrainId() << ", canDelete=" << (done ? 1 : 0) << ", "
                                               << player->ids() << ", packid=" << packet->getPacketId());
    if (done) {
        // The scene server has let the player go: the logout completes whatever the status says (a late
        // answer after the fallback included), so the player is never stranded.
        if (status == STATUS_ONLINE) sendToGateway(B2P_FORCE_LOGOUT, player->getPlayerId(), packet->getPacketId());
        const uint64_t gcid = player->getCharacterId();
        if (player->isTeleporting()) leaveTarget(player);
        if (player->getSpace() != nullptr) sSpaceMgr->OnPlayerLeave(player, player->getSpace());
        sKeystoneCrossData->getLuaEngine()->call_logout(player, packet->getPacketId(), player->isSoftLeave());
        player = sObjectMgr->GetPlayerByCharacterId(gcid);
        if (player == nullptr) return;
        player->setPlayerStatus(STATUS_LOGOUT_END);
        sObjectMgr->PlayerRemove(player);
        return;
    }
    if (status != STATUS_LOGOUT_ING) return;
    SL_ERRO("handleLogoutPacket logout fail, do try logout next check, " << player->ids() << ", ");
    player->setPlayerStatus(STATUS_DISCONNECT_ING);
}

void TerrainPacketHandle::handleRemoveSpace(TerrainSocket* s, Packet* packet) {
    BodyReader in(packet, BodyReader::LOGGED, "M2B_REMOVE_SPACE");
    uint32_t spaceId = 0, sceneId = 0;
    uint64_t gcid = 0;
    in.read(spaceId);
    in.read(sceneId);
    in.read(gcid);
    SL_DEBUG("RemoveSpace :: aid=" << static_cast<uint32_t>(gcid >> 32) << ", cid=" << low(gcid)
                                   << ", scene_id=" << sceneId << ", space_id=" << spaceId);
    Space* space = sSpaceMgr->GetSpace(spaceId);
    (void)s;
    if (space != nullptr && space->m_playerCount < 1) {
        space->m_isDeleted = true;
        return;
    }
    SL_ERRO("failed to RemoveSpace :: aid=" << static_cast<uint32_t>(gcid >> 32) << ", cid=" << low(gcid)
                                            << ", scene_id=" << sceneId << ", space_id=" << spaceId
                                            << " playerCount=" << (space != nullptr ? space->m_playerCount : 0));
}
