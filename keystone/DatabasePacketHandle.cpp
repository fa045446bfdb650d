/*
 * Dispatches what vault sends on its link and pushes output toward it. Until the link is logged
 * in, only an address refusal, a peer challenge (handed to the link) or the registration answer is
 * handled. After that, a packet's uid picks the player and its opcode picks the route: opcode 0
 * goes to the script engine, reload answers go to the administration tool whose index is the
 * packet id, and a repeated registration answer goes back to handleRegisterPacket. The first
 * accepted registration of the process initialises the script world once. Monitor answers from a
 * logged-in link are stamped and relayed to the gateway link.
 */
#include "DatabasePacketHandle.h"

#include <netinet/in.h>

#include <cstdio>

#include "CommanderSocketHandle.h"
#include "DatabaseSocket.h"
#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "net/BodyReader.h"
#include "net/PeerProof.h"
#include "net/Packet.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

DatabasePacketHandle* DatabasePacketHandle::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static DatabasePacketHandle* instance = new DatabasePacketHandle();
    return instance;
}

DatabaseSocketMgr* DatabasePacketHandle::getDatabaseSocketMgr() {
    return static_cast<DatabaseSocketMgr*>(getBindingThreadSocketMgr());
}

// queue() takes over the reference; while the link has not opened it holds the packet under the
// carry bound instead of sending it.
bool DatabasePacketHandle::pushToVault(Packet* packet) {
    DatabaseSocket* s = getDatabaseSocketMgr()->getDatabaseSocket();
    if (s == nullptr) return false;
    s->queue(packet);
    return true;
}

int DatabasePacketHandle::handlePacket(Socket* s, Packet* packet) {
    DatabaseSocket* link = static_cast<DatabaseSocket*>(s);
    if (!link->isLoginIn()) {
        if (packet->getOpCode() == CLIENT_IP_LIMIT) {
            // vault's listener refused our address and closes the link: the episode's line says so.
            std::string seenAs;
            BodyReader(packet).str(seenAs, INET_ADDRSTRLEN);
            getDatabaseSocketMgr()->refusals().addressRefused(seenAs);
            return 0;
        }
        // Anything but the challenge goes to handleRegisterPacket, which answers -1 for every
        // opcode other than D2B_REGISTER_RSP.
        if (packet->getOpCode() != MSG_PEER_CHALLENGE) return handleRegisterPacket(s, packet);
        link->onChallenge(packet);
        return 0;
    }
    Player* player = nullptr;
    // uid 0 means no player; a uid whose character is not loaded still reaches the handlers below,
    // with a null player and a rate-limited warning.
    if (packet->getUid() != 0) {
        player = sObjectMgr->GetPlayerByCharacterId(packet->getUid());
        if (player == nullptr)
            SL_LIMITED("packet from db for no player", SL_WARN,
                       "packet from db, cplr is null, aid="
                           << packet->getAid() << ", cid=" << packet->getCid()
                           << ", opcode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode());
    }
    switch (packet->getOpCode()) {
        case 0: {
            KeystoneLuaEngine* engine = sKeystoneCrossData->getLuaEngine();
            // The flag is saved and restored rather than reset to false, so a vault message
            // handled inside this script call leaves the outer call's flag true when it returns.
            const bool outer = m_handlingVaultMessage;
            m_handlingVaultMessage = true;
            engine->call_mainIndex(player, player != nullptr ? player->getPlayerId() : 0, packet, 1);
            m_handlingVaultMessage = outer;
            break;
        }
        case D2B_REGISTER_RSP:
            return handleRegisterPacket(s, packet);
        case D2B_LUA_RELOAD_RSP:
        case D2B_CFG_RELOAD_RSP:
            // The packet id carries the requesting tool's index; pushToCommander takes its own
            // reference, so this packet's reference is untouched here.
            sCommanderSocketHandle->pushToCommander(packet->getPacketId(), packet);
            break;
        default:
            SL_ERRO("OpCode error, opCode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode()
                                            << ", packid=" << packet->getPacketId());
            break;
    }
    return 0;
}

int DatabasePacketHandle::handleRegisterPacket(Socket* s, Packet* packet) {
    DatabaseSocket* link = static_cast<DatabaseSocket*>(s);
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("base D2B_REGISTER_RSP handleRegisterPacket begin.");
    if (packet->getOpCode() != D2B_REGISTER_RSP) {
        SL_ERRO("OpCode error, opCode=" << packet->getOpCode());
        return -1;
    }
    BodyReader in(packet, BodyReader::LOGGED, "D2B_REGISTER_RSP");
    uint8_t result = 0;
    int32_t id = 0;
    // The result is read before the id. If the body is cut short, in.ok() fails and a result of 0
    // becomes 0xff, so the answer takes the error path. For example, a body holding only a zero
    // result byte never registers under sid 0.
    in.read(result);
    in.read(id);
    SL_INFO("Register To DB Server, Get sid from database:retCode=" << static_cast<int>(result) << ", sid=" << id);
    // An answer cut short is no registration: taking it would run the world under sid 0.
    if (!in.ok() && result == 0) result = 0xff;
    // With the cluster secret nothing but the registration goes out on this link until vault proved it too.
    if (peerproof::answerRefused(*link, in, peerproof::KEYSTONE_TO_VAULT, link->proof(),
                                 "D2B_REGISTER_RSP")) {
        // Its line is written; tried again after the refusal wait.
        link->setRefused();
        // The link stays unopened and not logged in, so nothing but the registration has gone out
        // on it.
        return -1;
    }
    // setRefused makes the coming disconnect wait for the refusal back-off; shutdown then closes
    // the link.
    if (result != 0) {
        SL_ERRO("Register error, socket(name=" << link->getName() << ", fd=" << link->getFd()
                                               << "), retCode=" << static_cast<int>(result)
                                               << ",ref socket:" << static_cast<void*>(link));
        printf("\nBase server register to DB server error, socket(name=%s, fd=%d), retCode=%d\n",
               link->getName().c_str(), link->getFd(), result);
        fflush(stdout);
        // Registered again from a timer with a growing wait, not at once.
        link->setRefused();
        link->shutdown();
        return -1;
    }
    PrintAndLogApp("Base server register to DB server OK.");
    // The registration id is stored before open(), which first pulls a dropped link's carried
    // output and then flushes what this link held. accepted() resets the refusal back-off.
    link->setRegisterId(static_cast<uint32_t>(id));
    link->setLoginIn(true);
    link->setAwaitingRegistration(false);
    link->open();
    getDatabaseSocketMgr()->refusals().accepted();
    // The flag is per process, so registering again after a reconnect does not initialise the
    // world a second time; a failed initialisation ends the process.
    if (!m_call_init_worlded) {
        m_call_init_worlded = true;
        IF_NOT(getDatabaseSocketMgr()->getKeystoneCrossData()->getLuaEngine()->call_init_world() == 0) {
            CRITICAL_EXIT("critial error countered.process exiting.. call_init_world failed!");
        }
    }
    if (g_GlobalVars.bProfileLuaTraceOnStartup) WRITE_START_UP_LOG("base D2B_REGISTER_RSP handleRegisterPacket end.");
    return 0;
}

int DatabasePacketHandle::handleMonitorPacket(Socket* s, Packet* packet) {
    // Only a vault that proved itself (its registration answer) answers probes to the gateway.
    if (!static_cast<DatabaseSocket*>(s)->isLoginIn()) return -1;
    SL_LIMITED("monitor answer from vault", SL_INFO,
               s->getName() << ", forward to proxy, packid=" << packet->getPacketId());
    // Appends the relay time in microseconds before the packet goes on to the gateway.
    packet->writeUInt64(Timediff::nowUs());
    // The extra reference is the one the gateway link's output queue takes over.
    packet->incRef();
    sProxyPacketHandle->pushOutputPacket(sProxyPacketHandle->getProxySocketMgr()->getProxySocket(), packet);
    return 0;
}
