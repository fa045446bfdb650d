#include "Keystone.h"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CommanderSocket.h"
#include "CommanderSocketHandle.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "DebugMacros.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SceneAway.h"
#include "SceneCopies.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "net/PeerRetry.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/StartSettings.h"
#include "util/Util.h"

namespace {

const int registered = (setAppNameBase("KeystoneApp"), 0);

uint32_t low(uint64_t key) { return static_cast<uint32_t>(key); }

// Opens a listener of class L on the port setting; a wrong port or a failed listen ends the process.
template <class L, class M>
void openListener(M* mgr, KeystoneListenerKind kind, const char* portKey, const char* name, int& portOut) {
    int port = 0;
    {
        DECL_CONFIG();
        port = start_setting::port(Config, "Keystone", portKey);
    }
    const std::string address = sKeystoneCrossData->getListenAddress(kind);
    L* listener = new L(mgr, static_cast<unsigned short>(port), address);
    if (!listener->isAccept() || !listener->registerListener()) {
        const int err = listener->listenError();
        listener->releaseRef();
        // Named by its settings: the address and port an operator wrote, taken or not on this host.
        const std::string section = std::string(portKey).substr(0, strlen(portKey) - strlen("Port"));
        SL_ERRO("can not listen on " << address << ":" << port << " (" << name << "; Keystone." << section
                                     << "ListenAddress, Keystone." << portKey << ")");
        start_setting::failListen("Keystone." + section + "ListenAddress", std::string("Keystone.") + portKey, address,
                                  port, err);
    }
    listener->setName(name);
    portOut = port;
}

}  // namespace

KeystoneCrossData* Keystone::getKeystoneCrossData() { return static_cast<KeystoneCrossData*>(m_pCrossData); }

void Keystone::setManagers(DatabaseSocketMgr* db, ProxySocketMgr* proxy, TerrainSocketMgr* terrain,
                           CommanderSocketMgr* commander) {
    (void)registered;
    m_dbMgr = db;
    m_proxyMgr = proxy;
    m_terrainMgr = terrain;
    m_commanderMgr = commander;
}

void Keystone::handleSignal(int sig) {
    switch (sig) {
        case SIG_RELOAD_LUA:
        case SIG_RELOAD_LUA2:
            m_willReloadScripts = true;
            break;
        case SIG_LUA_FORCEGC:
            m_willForceGC = true;
            break;
        case SIG_DUMP_LUA_CALL_STACK:
            m_willDumpLuaStack = true;
            break;
        case SIG_RELOAD_PKSERVERS_CFG:
            m_willReloadPkServers = true;
            break;
        default:
            App::handleSignal(sig);
            break;
    }
}

void Keystone::initialize() {
    App::initialize();
    // The built-in token ships in the source: anyone with it could administer this server.
    if (getKeystoneCrossData()->getCommanderToken() == Util::builtInCommanderToken())
        SL_WARN("settings left at their built-in values, known to anyone with this source: "
                "Keystone.CommanderToken; set your own");
    getGpkGroup2TerrainIdsInfo();
    connectDatabase();
    listenProxySocket();
    listenTerrainSocket();
    listenCommanderSocket();
    // Once nothing of the start can fail on a setting: a start that ends before leaves no marker to hold the
    // next one's logins (one an earlier run left stays as it was). Nothing is served before the main loop.
    startMarker();
    if (getKeystoneCrossData()->isPkServer()) Clock::addClock(new SendPlayerNumClock());
    PrintAndLogApp("Keystone started.");
}

void Keystone::startMarker() {
    // In the folder of the configuration file, named by the area id: two keystones sharing a folder keep
    // their own. An older build kept `keystone.running` in the working directory: a crash of it counts too.
    const std::string config = getArg(1);
    const std::string path = SceneCopies::markerPath(config, getKeystoneCrossData()->getAid());
    if (path.empty() ||
        !sSceneCopies.start(path, "keystone.running", time(nullptr),
                            getKeystoneCrossData()->getSceneReportWaitSeconds(), exitSaveWaitSeconds())) {
        // Without it a crash would leave the next start nothing to hold its logins by.
        const std::string line = "marker file " + (path.empty() ? "in the folder of " + config : path) +
                                 " could not be written: keystone does not start";
        SL_ERRO(line);
        fprintf(stderr, "%s\n", line.c_str());
        safeExit(2);
    }
}

void Keystone::connectDatabase() {
    std::string host;
    int port = 0;
    {
        DECL_CONFIG();
        host = Config.getStringDefault("Vault", "Host", "localhost");
        port = start_setting::port(Config, "Vault", "Port");
    }
    KeystoneCrossData* cross = getKeystoneCrossData();
    m_dbMgr->setTarget(host, static_cast<unsigned short>(port));
    DatabaseSocket* s = DatabaseSocket::connectNew(m_dbMgr, host, static_cast<unsigned short>(port), 0);
    if (s == nullptr) {
        SL_WARN("ConnectDB error! host=" << host << ", port=" << port << ", wait " << cross->getReconnectTimeSpan()
                                         << " ms" << ",connectCount=" << 0);
        SL_ERRO("Connect Vault fail! host=" << host << ", port=" << port);
        // The script world starts once vault registers: keep trying until it does.
        m_dbMgr->startReconnectClock(0, 0, -1);
        return;
    }
    s->setName("sckB2D");
    m_dbMgr->setDatabaseSocket(s);
    SL_APP("Keystone:Connect Vault(host=" << host << ", port=" << port << ") successfully!");
}

void Keystone::listenProxySocket() {
    int port = 0;
    openListener<ProxyListenSocket>(m_proxyMgr, LISTENER_PROXY, "ProxyPort", "sckListenB2P", port);
    SL_INFO("Keystone:Start listen Proxy(port=" << port << ")");
}

void Keystone::listenTerrainSocket() {
    int port = 0;
    openListener<TerrainListenSocket>(m_terrainMgr, LISTENER_TERRAIN, "MapPort", "sckListenB2M", port);
    SL_APP("Keystone:Start listen Terrain(port=" << port << ")");
}

void Keystone::listenCommanderSocket() {
    KeystoneCrossData* cross = getKeystoneCrossData();
    if (!cross->getCommanderTokenProblem().empty())
        CRITICAL_EXIT("%s", cross->getCommanderTokenProblem().c_str());
    int port = 0;
    openListener<CommanderListenSocket>(m_commanderMgr, LISTENER_COMMANDER, "CommanderPort", "sckListenCmd", port);
    SL_INFO("Keystone:Start listen Command(port=" << port << ")");
}

void Keystone::getGpkGroup2TerrainIdsInfo() {
    KeystoneCrossData* cross = getKeystoneCrossData();
    if (!cross->isPkServer()) return;
    SL_INFO("getGpkGroup2TerrainIdsInfo begin.");
    cross->clearGroup2TerrainIds();
    {
        DECL_CONFIG();
        lua_bind::table servers = Config.get<lua_bind::table>("PKServers");
        std::map<std::string, lua_bind::table> groups;
        Config.getMapTables(servers, groups);
        for (auto& entry : groups) {
            char* end = nullptr;
            const unsigned long group = strtoul(entry.first.c_str(), &end, 10);
            if (end == entry.first.c_str() || *end != 0) continue;  // not a group id
            SL_INFO("Get Group:." << group);
            lua_bind::table ids = table_get<lua_bind::table>(entry.second, "terrain_ids");
            std::map<std::string, std::string> values;
            Config.getMapStrings(ids, values);
            const uint32_t endId = static_cast<uint32_t>(strtoul(values["2"].c_str(), nullptr, 10));
            SL_INFO("Get Terrain end_id:" << endId);
            cross->setGroup2TerrainIds(static_cast<uint32_t>(group), endId);
        }
    }
    SL_INFO("getGpkGroup2TerrainIdsInfo end.");
}

bool Keystone::holdsExitWork() {
    // The scene servers' copies are newer than the rows: the stop waits (bounded) until they are saved.
    const time_t now = time(nullptr);
    sSceneCopies.stopStep(now);
    return sSceneCopies.savesPending(now);
}

bool Keystone::awaitsExitAnswers() {
    // A scene server may save for longer than the drain's quiet time (vault slow to answer): the stop's own
    // bound, ExitSaveWaitSeconds, decides.
    return sSceneCopies.savesPending(time(nullptr));
}

bool Keystone::afterHandlePackets() {
    KeystoneCrossData* cross = getKeystoneCrossData();
    KeystoneLuaEngine* engine = cross->getLuaEngine();
    if (m_willDumpLuaStack.exchange(false)) {
        SL_INFO("handleSignal m_willDumpLuaStack.");
        if (engine != nullptr) lua_bind::dump_lua_call_stack(engine->getLuaState(), -1);
    }
    if (m_willForceGC.exchange(false)) {
        SL_INFO("handleSignal m_willForceGC.");
        if (engine != nullptr) engine->forceGC();
    }
    if (m_willReloadPkServers.exchange(false)) {
        SL_INFO("handleSignal m_willReloadPkServers.");
        DECL_CONFIG();
        Config.reloadSource();
        cross->reload();
        getGpkGroup2TerrainIdsInfo();
    }
    // Each tick of the stop: a drain that never falls quiet (clients still sending) must not stop unasked,
    // and a scene server that registers or gets an entry meanwhile is asked (again).
    if (cross->isExit()) {
        sSceneCopies.stopStep(time(nullptr));
        sayStopWait(time(nullptr));
    }
    sObjectMgr->checkPlayers();
    sCommanderSocketHandle->servePendingLogins();
    const time_t now = time(nullptr);
    if (now != m_lastStaleCheck) {
        m_lastStaleCheck = now;
        sCommanderSocketHandle->closeStaleConnections();
        sProxyPacketHandle->checkOwnGatewayAbsence(now);
        sTerrainPacketHandle->returnWaitingEntries(now, cross->isExit());
        sSceneAway.tellClients(now);
        sSceneCopies.retryMarker();
    }
    if (engine != nullptr) {
        engine->call_update();
        if (m_willReloadScripts.exchange(false)) engine->setNeedDoReload();
        engine->reload_scripts();
    }
    return App::afterHandlePackets();
}

void Keystone::sayStopWait(time_t now) {
    // A scene server that does not answer (frozen, or saving while vault is away) holds the stop for up to
    // ExitSaveWaitSeconds: what is still waited for is named every few seconds, not only at the end.
    if (m_stopBegan == 0) m_stopBegan = m_stopWaitSaid = now;
    // A second signal or the bound ends the wait in this tick: no line may say it goes on.
    if (exitHurried() || now - m_stopBegan >= exitSaveWaitSeconds()) return;
    if (now - m_stopWaitSaid < STOP_WAIT_LINE_SECONDS || !sSceneCopies.savesPending(now)) return;
    m_stopWaitSaid = now;
    SL_APP("stopping: still waiting after "
           << now - m_stopBegan << " s (at most " << exitSaveWaitSeconds()
           << " s, ExitSaveWaitSeconds):" << sSceneCopies.stopWaitsFor(now, false));
}

void Keystone::processPeriod5Minutes(uint64_t nowUS) {
    App::processPeriod5Minutes(nowUS);
    if (g_GlobalVars.PROFILE_ENABLE_DUMP_PLAYER_COUNT_DETAIL) sSpaceMgr->printPlayerCounterDetail();
}

void Keystone::SendPlayerNumClock::run() {
    ProxySocket* gateway = sProxyPacketHandle->getProxySocketMgr()->getProxySocket();
    if (gateway == nullptr) return;
    const uint32_t n = static_cast<uint32_t>(sObjectMgr->GetPlayerAmount());
    if (n == gateway->getCachePlayerNum()) return;
    gateway->setCachePlayerNum(n);
    Packet* p = new Packet(0, B2P_SEND_PLAYER_NUM, 4);
    p->writeInt(static_cast<int32_t>(n));
    sProxyPacketHandle->pushOutputPacket(gateway, p);
}

void Keystone::logoutAllPlayers() {
    KeystoneLuaEngine* engine = getKeystoneCrossData()->getLuaEngine();
    std::vector<uint64_t> keys;
    for (auto& entry : sObjectMgr->GetAllPlayers()) keys.push_back(entry.first);
    unsigned online = 0;
    unsigned offline = 0;
    for (uint64_t gpid : keys) {
        Player* p = sObjectMgr->GetPlayerByPlayerId(gpid);
        if (p == nullptr) continue;
        if (p->getPlayerStatus() == STATUS_ONLINE) {
            ++online;
            SL_APP("On line player, aid=" << p->getAid() << ", cid=" << low(p->getCharacterId())
                                         << ", pid=" << low(p->getPlayerId()));
        } else {
            ++offline;
            SL_APP("Off line player, aid=" << p->getAid() << ", cid=" << low(p->getCharacterId())
                                          << ", pid=" << low(p->getPlayerId()));
        }
        if (engine != nullptr) engine->call_logout(p, 0, false);
    }
    SL_APP("On line player num=" << online);
    SL_APP("Off line player num=" << offline);
}

int Keystone::shutdown() {
    KeystoneCrossData* cross = getKeystoneCrossData();
    // A stop that ended before every copy was saved, or a run that lost a state, is no clean stop: a service
    // manager or a script reads the exit code. It outranks giving up on vault (both are restarted), as a
    // scene server's states kept at its give-up do: an operator learns that a state may be missing.
    const int code = cross->getExitCode();
    if (!sSceneCopies.finish(time(nullptr)) && (code == 0 || code == peerretry::EXIT_CODE_GAVE_UP))
        cross->setExitCode(EXIT_CODE_COPIES_UNSAVED);
    logoutAllPlayers();
    cross->shutdownWorld();
    m_dbMgr->releaseLinks();
    safeExit(0);
    sObjectMgr->OnAppExit();
    sSpaceMgr->OnAppExit();
    cross->OnAppExit();
    stopsWith("keystone", cross->getExitCode());
    return cross->getExitCode();
}
