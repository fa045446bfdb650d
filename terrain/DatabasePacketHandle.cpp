// Handlers of vault's messages; see DatabasePacketHandle.h.
#include "DatabasePacketHandle.h"

#include <netinet/in.h>

#include <string>

#include "DatabaseSocket.h"
#include "KeptStates.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "OpCodeList.h"
#include "Player.h"
#include "Terrain.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "net/BodyReader.h"
#include "net/PeerProof.h"
#include "net/Packet.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

bool g_call_init_worlded = false;

namespace {
bool s_initWorldCalled = false;
}

DatabasePacketHandle& DatabasePacketHandle::getInstance() {
    static DatabasePacketHandle instance;
    return instance;
}

DatabaseSocketMgr* DatabasePacketHandle::getDatabaseSocketMgr() {
    return static_cast<DatabaseSocketMgr*>(getBindingThreadSocketMgr());
}

int DatabasePacketHandle::handlePacket(Socket* socket, Packet* packet) {
    DatabaseSocket* s = static_cast<DatabaseSocket*>(socket);
    if (!s->isLoginIn()) {
        if (packet->getOpCode() == CLIENT_IP_LIMIT) {
            // vault's listener refused our address and closes the link: the episode's line says so.
            std::string seenAs;
            BodyReader(packet).str(seenAs, INET_ADDRSTRLEN);
            getDatabaseSocketMgr()->refusals().addressRefused(seenAs);
        } else if (packet->getOpCode() == MSG_PEER_CHALLENGE)
            s->onChallenge(packet);
        else
            handleRegisterPacket(s, packet);
        return 0;
    }
    const uint64_t uid = packet->getUid();
    Player* player = nullptr;
    if (uid != 0) {
        player = ObjectMgr::getInstance().GetPlayerByCharacterId(uid);
        // vault's answer to a state an earlier stop kept has no player here by design: said where the state
        // leaves the file, not as a fault. Any other message for that character without a player still is.
        if (player == nullptr && !KeptStates::getInstance().isAnswer(uid, packet->getPacketId())) {
            // An answer for a player that left meanwhile: as often as clients log in and leave at once.
            SL_LIMITED("packet from db for no player", SL_WARN,
                       "packet from db, cplr is null, aid="
                           << (uid >> 32) << ", cid=" << static_cast<uint32_t>(uid)
                           << ", opcode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode());
        }
    }
    switch (packet->getOpCode()) {
        case 0: {
            const bool outer = m_handlingVaultMessage;
            m_handlingVaultMessage = true;
            TerrainCrossData::getInstance().getLuaEngine()->call_mainIndex(
                player, player != nullptr ? player->getPlayerId() : 0, packet, 1);
            m_handlingVaultMessage = outer;
            // At a stop, an answer on which the scripts ended the player tells which message reached vault.
            if (player != nullptr && TerrainCrossData::getInstance().getTerrain() != nullptr)
                TerrainCrossData::getInstance().getTerrain()->noteAnswerHandled(uid, packet->getPacketId());
            if (uid != 0) takeKeptAnswer(uid, packet->getPacketId());
            break;
        }
        case D2M_REGISTER_RSP:
            handleRegisterPacket(s, packet);
            break;
        default:
            SL_ERRO("OpCode error, opCode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode()
                                            << ", packid=" << packet->getPacketId());
            break;
    }
    return 0;
}

void DatabasePacketHandle::takeKeptAnswer(uint64_t uid, uint32_t packetId) {
    // vault answered a state an earlier stop kept (and the scripts did not read it as a failed save): it
    // leaves the file, and keystone lets that account's logins load.
    uint64_t gpid = 0;
    if (!KeptStates::getInstance().takeAnswer(uid, packetId, gpid)) return;
    Packet* saved = new Packet(0, M2B_COPY_SAVED, 8);
    saved->setUid(uid);
    saved->writeUInt64(gpid);
    KeystonePacketHandle::getInstance().getKeystoneSocketMgr()->send(saved);
}

int DatabasePacketHandle::handleRegisterPacket(DatabaseSocket* s, Packet* packet) {
    if (g_GlobalVars.bProfileLuaTraceOnStartup)
        WRITE_START_UP_LOG("map D2M_REGISTER_RSP handleRegisterPacketRsp begin.");
    if (packet->getOpCode() != D2M_REGISTER_RSP) {
        SL_ERRO("OpCode error, opCode=" << packet->getOpCode());
        return -1;
    }
    BodyReader in(packet, BodyReader::LOGGED, "D2M_REGISTER_RSP");
    uint8_t result = 0;
    uint32_t sid = 0;
    if (!(in.has(5) && in.read(result) && in.read(sid))) return -1;
    // With the cluster secret nothing more goes out on this link until vault proved it too.
    if (peerproof::answerRefused(*s, in, peerproof::TERRAIN_TO_VAULT, s->proof(), "D2M_REGISTER_RSP")) {
        getDatabaseSocketMgr()->refusals().answeredRefusal();  // its line is written; waited on as refused
        return -1;
    }
    SL_INFO("Get sid from database:retCode=" << static_cast<int>(result) << ", sid=" << sid);
    TerrainCrossData& cd = TerrainCrossData::getInstance();
    DatabaseSocketMgr* mgr = getDatabaseSocketMgr();
    if (result != 0) {
        SL_ERRO("Register error, socket(name=" << s->getName() << ", fd=" << s->getFd()
                                               << "), retCode=" << static_cast<int>(result));
        if (s == mgr->getDatabaseSocket())
            mgr->getOutput().scheduleRegisterRetry(
                s, static_cast<unsigned>(mgr->getTerrainCrossData()->getReconnectTimeSpan()),
                &DatabaseSocket::resendRegister);
        return -1;
    }
    PrintAndLogApp("Map server %d register to DB server OK.", static_cast<int>(cd.getTerrainId()));
    s->setId(sid);
    s->setLoginIn(true);
    s->setAwaitingRegistration(false);
    mgr->refusals().accepted();
    mgr->getOutput().resetRegisterRetry();
    if (s == mgr->getDatabaseSocket()) {
        mgr->setDatabaseSocket(s);
        mgr->getOutput().onAccepted();
    }
    if (!s_initWorldCalled) {
        s_initWorldCalled = true;
        if (cd.getLuaEngine()->call_init_world() == 0) {
            g_call_init_worlded = true;
            KeystonePacketHandle::getInstance().worldStarted();
        } else {
            // Running on without a world would accept players that no script can serve.
            SL_ERRO("c_initWorld failed, the scene server cannot run without its world and exits");
            cd.getTerrain()->failStartUp();
        }
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup)
        WRITE_START_UP_LOG("map D2M_REGISTER_RSP handleRegisterPacketRsp end.");
    return 0;
}
