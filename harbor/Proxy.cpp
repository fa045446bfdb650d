/*
 * Runs the gateway application on top of App. handleSignal only sets atomic flags, and
 * afterHandlePackets consumes them on the main loop. It also checks client auth deadlines, tells
 * clients when the own keystone is away, and drives the exit drain. At start the client port is
 * held and the own keystone is connected with a bounded number of retries. The listener is then
 * opened by listenClientSocket and closed by closeClientListenSocket. Shutdown is a chain. A
 * signal leads to startShutdown, which adds the notice and stop clocks. StopClientClock closes
 * every client and the listener and sets pre-exit. afterHandlePackets then sets exit once no
 * client is bound or the drain cap has passed.
 */
#include "Proxy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "DebugMacros.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "OpCodes.h"
#include "ProxyCrossData.h"
#include "ProxyLuaEngine.h"
#include "analyst/OpcodesRank.h"
#include "lua/lua_bind.h"
#include "net/Packet.h"
#include "net/PeerRetry.h"
#include "net/SocketMgr.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

namespace {

// Shorthand for the ProxyCrossData singleton, used for settings and exit state throughout.
ProxyCrossData& pcd() { return ProxyCrossData::getInstance(); }
// Seconds between two cross-server keep-alive passes.
const time_t SERVER_ALIVE_PERIOD_S = 60;
// The stop timer runs this long before the notice time ends, ms.
const uint32_t STOP_BEFORE_NOTICE_END_MS = 500;
// keystone's link still away after this long is not one that only dropped (that one registers again within a
// reconnect period or two): its clients are told, as keystone tells those of a scene server gone.
const uint64_t KEYSTONE_AWAY_GRACE_MS = 4000;

}  // namespace

// ---- Proxy ------------------------------------------------------------------------------------------------

Proxy::~Proxy() {}

void Proxy::handleSignal(int sig) {
    switch (sig) {
        case SIG_APP_EXIT:
        case SIG_APP_EXIT2:
            // A counter rather than a flag: any non-zero count starts the shutdown once, because
            // m_noticeStarted guards startShutdown.
            m_need_exit_by_sig.fetch_add(1);
            break;
        case SIG_PRINT_SOCKETS:
            m_print_sockets = true;
            break;
        case SIG_PRINT_PKSERVER:
            m_print_gameservers = true;
            break;
        case SIG_DUMP_LUA_CALL_STACK:
            m_willDumpLuaStack = true;
            break;
        case SIG_RELOAD_PKSERVERS_CFG:
            m_willReloadPkServers = true;
            break;
        case SIG_DUMP_OPCODESRANK_STAT:
            m_print_socketsRank = true;
            break;
        default:
            App::handleSignal(sig);
            break;
    }
}

// The client port is held before the keystone threads start and the keystone link is attempted.
void Proxy::initialize() {
    App::initialize();
    holdClientPort();
    KeystonePacketHandle::getInstance().startThreads();
    connectKeystoneSelf();
}

void Proxy::holdClientPort() {
    int port = 0;
    {
        DECL_CONFIG();
        port = start_setting::port(Config, "Harbor", "Port");
    }
    const int err = m_clientPortHold.hold(static_cast<unsigned short>(port));
    // A return of 0 means the port is bound. A non-zero claimError only weakens the hold, so the
    // start goes on with a warning.
    if (err == 0) {
        if (m_clientPortHold.claimError() != 0)
            SL_WARN("Proxy: client port " << port << " held by its bind alone (no claim by name: "
                                          << strerror(m_clientPortHold.claimError())
                                          << "): a second gateway that only holds it too is not refused");
        return;
    }
    printf("Bind unsuccessful on port %d iErr:%d\n", port, err);
    SL_ERRO("Proxy: client port " << port << " cannot be held until keystone accepts the gateway");
    // It listens on every address of the host: only its port can be at fault.
    start_setting::failListen("", "Harbor.Port", "", port, err);
}

void Proxy::connectKeystoneSelf() {
    SL_INFO("connectKeystoneSelf");
    if (g_GlobalVars.bDebugging) std::cout << "\r\n Proxy::connectKeystoneSelf." << std::endl;
    DECL_CONFIG();
    m_strHarborExternalIp = Config.getStringDefault("HarborIp", "");
    m_uHarborExternalPort = static_cast<uint32_t>(Config.getIntDefault("ProxyPort", 0));
    std::string host, portText;
    {
        lua_bind::table keystones = Config.get<lua_bind::table>("Keystones");
        std::map<std::string, lua_bind::table> entries;
        Config.getMapTables(keystones, entries);
        if (entries.empty()) return;
        // std::map orders keys as text, so without a "1" entry the keys "2" and "10" give "10". An
        // empty list returns before any connect.
        auto first = entries.find("1");
        if (first == entries.end()) first = entries.begin();
        std::map<std::string, std::string> fields;
        Config.getMapStrings(first->second, fields);
        host = fields["Host"];
        portText = fields["ProxyPort"];
    }
    const long portValue = std::strtol(portText.c_str(), nullptr, 10);
    // A missing or out-of-range value such as "70000" becomes 0. Every try then skips connect and
    // leaves lastError at 0.
    const unsigned short port = portValue > 0 && portValue <= 65535 ? static_cast<unsigned short>(portValue) : 0;
    SL_APP("connectKeystoneSelf Get KeystoneInfo:host=" << host << ", port=" << port);
    const uint32_t tries = pcd().getReconnectCount();
    const time_t span = pcd().getReconnectTimeSpan();
    bool connected = false;
    int lastError = 0;
    // Each try creates a new link and drops it on failure, then waits span ms (usleep takes
    // microseconds, hence the factor 1000). A pending exit stops the retries early. With a count
    // of 0 the loop never runs and the start gives up.
    for (uint32_t i = 0; i < tries; ++i) {
        KeystoneClientSocket* link =
            m_linkMgr->createThreadSocket("KeystoneSocket(" + host + ",", pcd().getHarborType(), pcd().getAid());
        link->setConfiguredPort(port);
        if (port != 0 && link->connect(host, port)) {
            connected = true;
            break;  // the link keeps its creation reference
        }
        lastError = port != 0 ? errno : 0;
        SL_WARN("ConnectBase error! host=" << host << ", port=" << port << ", wait " << span << " ms"
                                           << ",connectCount=" << i);
        // Drops the failed link's creation reference; a connected link keeps its reference.
        link->releaseRef();
        if (pcd().isExit() || m_need_exit_by_sig.load() != 0) break;
        usleep(static_cast<useconds_t>(span) * 1000);
    }
    if (connected) {
        SL_APP("Proxy connect to My Keystone(host=" << host << ", port=" << port << ") successfully!");
        std::cout << "\r\n Proxy connect to My Keystone successfully!" << std::endl;
    } else if (!pcd().isExit() && m_need_exit_by_sig.load() == 0) {
        // Without its keystone the gateway serves nobody and no timer tries again: given up like a link lost
        // later, with the code a service manager restarts; the start ends here, so whoever started it is told.
        peerretry::gaveUpAtStart("keystone", "Keystones[1].Host, Keystones[1].ProxyPort", host, port, tries, span,
                                 lastError);
        pcd().setExit(true);
    }
}

void Proxy::listenClientSocket() {
    int port = 0;
    {
        DECL_CONFIG();
        port = start_setting::port(Config, "Harbor", "Port");
    }
    // The hold is let go just before the listener binds the same port.
    m_clientPortHold.release();
    ClientListenSocket* listener = new ClientListenSocket(m_clientMgr, static_cast<unsigned short>(port), "");
    listener->setName("sckP2CListen");
    if (!listener->isAccept() || !listener->registerListener()) {
        // Without its listener the gateway serves nobody: a failed bind ends it.
        SL_ERRO("Proxy: client listener failed on port " << port);
        PrintAndLogError("Proxy: client listener failed on port %d", port);
        const int err = listener->listenError();
        listener->releaseRef();
        // It listens on every address of the host: only its port can be at fault.
        start_setting::failListen("", "Harbor.Port", "", port, err);
    }
    m_listenPort = static_cast<unsigned short>(port);
    SL_APP("Proxy:Start listen client(port=" << port << "), fd=" << listener->getFd());
    std::cout << "HARBOR LISTEN port=" << port << std::endl;
    // The creation reference is the frame's now; the gateway keeps the pointer until it closes the listener.
    listener->applyRef();
    m_clientListenSocket = listener;
}

void Proxy::closeClientListenSocket() {
    // Calls made with no listener, such as a second close, return here.
    if (m_clientListenSocket == nullptr) return;
    SL_WARN("close the listen socket, fd=" << m_clientListenSocket->getFd());
    m_clientListenSocket->disconnect();
    if (g_GlobalVars.bTraceSocketRef)
        SL_INFO("proxy 365 -- refcount:" << m_clientListenSocket->getRefCount() << m_clientListenSocket->getIdentity());
    m_clientListenSocket->releaseRef();  // the gateway's own; the frame drops the creation reference
    m_clientListenSocket = nullptr;
    // getClientListenPort reports 0 again from now on.
    m_listenPort = 0;
}

bool Proxy::afterHandlePackets() {
    // exchange(false) reads and clears each flag in one step, so several signals before one pass
    // lead to a single action.
    if (m_willDumpLuaStack.exchange(false)) {
        SL_APP("handleSignal m_willDumpLuaStack.");
        if (pcd().getLuaEngine() != nullptr) lua_bind::dump_lua_call_stack(pcd().getLuaEngine()->getLuaState(), -1);
    }
    if (m_willReloadPkServers.exchange(false)) {
        SL_APP("handleSignal m_willReloadPkServers.");
        DECL_CONFIG();
        Config.reloadSource();
        pcd().reload();
        // A reload re-reads the config source, reloads the cross data, then asks the keystone
        // handler to connect the pk keystones again.
        KeystonePacketHandle::getInstance().connectPkKeystone();
    }
    m_clientMgr->checkAuthDeadlines(g_GlobalVars.UNIX_MS_TIME);
    tellClientsOfKeystoneAway();
    // The count of refusals at the connection cap is written once per interval, also after a burst ended.
    if (m_clientListenSocket != nullptr) m_clientListenSocket->reportCapRefusals(g_GlobalVars.UNIX_MS_TIME);
    const bool ok = App::afterHandlePackets();
    // Runs at most once: startShutdown sets m_noticeStarted.
    if (m_need_exit_by_sig.load() != 0 && !m_noticeStarted) startShutdown();
    if (pcd().isPreExit() && !pcd().isExit()) {
        const uint64_t now = g_GlobalVars.UNIX_MS_TIME;
        // The first pass in pre-exit fixes the start of the drain. With ExitDrainSeconds 30 and
        // pre-exit first seen at 100000 ms, exit is forced at 130000 ms or later if clients
        // remain.
        if (m_preExitSinceMs == 0) m_preExitSinceMs = now;
        if (m_clientMgr->getClientSocketSize() == 0) {
            pcd().setExit(true);
        } else if (now - m_preExitSinceMs >= static_cast<uint64_t>(pcd().getExitDrainSeconds()) * 1000) {
            SL_WARN("exit drain cap reached with " << m_clientMgr->getClientSocketSize() << " clients bound, exiting");
            pcd().setExit(true);
        }
    }
    if (m_print_sockets.exchange(false)) {
        SL_APP("handleSignal m_print_sockets.");
        SocketMgr::getInstance().printSockets();
    }
    if (m_print_socketsRank.exchange(false)) {
        SL_APP("handleSignal m_print_socketsRank.");
        GetOpcodesRankStat()->printOpcodesStatistic();
    }
    // This flag is cleared inside printGameServer, not here.
    if (m_print_gameservers.load()) printGameServer();
    return ok;
}

void Proxy::tellClientsOfKeystoneAway() {
    const uint64_t since = m_linkMgr->ownLinkGoneSinceMs();
    const uint64_t now = g_GlobalVars.UNIX_MS_TIME;
    // since == 0 means the link is present. Example: gone since 10000 ms, nothing happens until
    // 14000 ms, when clients are told it has been away 4 s. The next pass waits until 15000 ms.
    if (since == 0 || now < since + KEYSTONE_AWAY_GRACE_MS || now < m_keystoneAwayPassMs + 1000 ||
        pcd().isExit())
        return;
    m_keystoneAwayPassMs = now;  // once a second
    m_clientMgr->tellClientsKeystoneAway(pcd().getAid(), static_cast<time_t>((now - since) / 1000));
}

void Proxy::startShutdown() {
    m_noticeStarted = true;
    // The delay list holds clients waiting in the queue, so they count as well as bound ones.
    if (m_clientMgr->getClientSocketSize() == 0 && m_clientMgr->getDelayList().empty()) {
        // The notice time is for players to leave in good order; with none bound or waiting it would only
        // delay the stop of every program behind this one.
        SL_APP("no client bound or waiting: the client side stops at once");
        Clock::addClock(new StopClientClock(this, 1));
        return;
    }
    // The setting is clamped to at least 1 s, so t is at least 1000 and t - 500 cannot wrap.
    // Example: ClientLogoutDelay 10 gives t = 10000. The notice carries 10000 to clients, and the
    // stop clock's period is 9500.
    const uint32_t t = static_cast<uint32_t>(pcd().getNoticeClientLogoutTime()) * 1000;
    Clock::addClock(new NoticeStopClientClock(this, t));
    Clock::addClock(new StopClientClock(this, t - STOP_BEFORE_NOTICE_END_MS));
}

void Proxy::checkSocketAvailability() {
    App::checkSocketAvailability();
    const time_t now = time(nullptr);
    // m_last starts at 0, so the first call sends at once. After that, a send happens at most once
    // per 60 s of wall time, and only on pk servers.
    if (now - m_last < SERVER_ALIVE_PERIOD_S) return;
    m_last = now;
    if (pcd().isPkServer()) sendServerAlive();
}

void Proxy::sendServerAlive() {
    // One packet is shared by every link. Each push takes a reference, and the final decRef drops
    // the creation reference, which frees the packet if no link took it.
    Packet* p = new Packet(0, P2B_SERVER_ALIVE, 0, 0);
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    for (const auto& e : m_linkMgr->getKeystones()) {
        if (e.second->isNetErrorOccur()) continue;
        p->incRef();
        kh.pushOutputPacket(e.second, p);
    }
    p->decRef();
}

void Proxy::printGameServer() {
    m_print_gameservers = false;
    SL_APP("handleSignal m_print_gameservers.");
    if (pcd().isNormalGameServer()) return;
    // A copy of every known aid with its address. Each aid with a link is erased, so what is left
    // is printed as offline. The own aid is erased but never printed.
    std::map<uint32_t, std::string> offline = KeystonePacketHandle::getInstance().getMapAid2IpPort();
    PrintAndLogAppNoDT("===========================Print Game Servers Info(online) Begin=========================");
    for (const auto& e : m_linkMgr->getKeystones()) {
        offline.erase(e.first);
        if (e.first == pcd().getAid()) continue;
        KeystoneClientSocket* l = e.second;
        PrintAndLogAppNoDT("Game ServerInfo(name=%s, aid=%d, ip=%s, port=%d, fd=%d, isNetError=%d)", l->getName().c_str(),
                           static_cast<int>(e.first), l->getIP().c_str(), static_cast<int>(l->getPort()), l->getFd(),
                           l->isNetErrorOccur() ? 1 : 0);
    }
    PrintAndLogAppNoDT("===========================Print Game Servers Info(online) End=========================");
    PrintAndLogAppNoDT("==========================Print Game Servers Info(offline) Begin========================");
    for (const auto& e : offline) PrintAndLogAppNoDT("aid=%d,ip_port:%s", static_cast<int>(e.first), e.second.c_str());
    PrintAndLogAppNoDT("==========================Print Game Servers Info(offline) End========================");
}

bool Proxy::holdsExitWork() {
    // Only bound clients count; waiting and unregistered connections do not hold the exit.
    return m_clientMgr->getClientSocketSize() != 0;
}

void Proxy::prepareExit() {
    // The keystone packet threads stop first, before any socket reference is given back.
    KeystonePacketHandle::getInstance().exitThreads();
    // The gateway's own socket references go back before the frame closes its sockets.
    ClientPacketHandle::getInstance().releaseDelaySockets();
    m_clientMgr->releaseAuthWatch();
    closeClientListenSocket();
    App::prepareExit();
}

// ---- shutdown timers ----------------------------------------------------------------------------------------

Proxy::NoticeStopClientClock::NoticeStopClientClock(Proxy* proxy, uint32_t delayMs)
    : Clock("NoticeStopClientClock", 1, 1, false), m_proxy(proxy), m_delaySecond(delayMs) {}

void Proxy::NoticeStopClientClock::run() {
    SL_WARN("m_delaySecond = " << m_delaySecond);
    // The 4-byte field carries the delay in milliseconds to every client with a non-zero id.
    Packet* p = new Packet(0, CLIENT_NOTIFY_LOGOUT, 4);
    p->writeUInt(m_delaySecond);
    ClientSocketMgr::KeySet keys;
    m_proxy->m_clientMgr->getUids(keys);
    for (uint64_t key : keys) {
        if (key == 0) continue;
        ClientSocket* s = m_proxy->m_clientMgr->getClientSocketById(key, false);
        if (s == nullptr) continue;
        SL_DEBUG("Send Notice Logout Packet To Client:fd=" << s->getFd() << ", pid=" << s->getPid());
        p->incRef();
        ClientPacketHandle::getInstance().pushOutputPacket(s, p);
    }
    p->decRef();
}

Proxy::StopClientClock::StopClientClock(Proxy* proxy, unsigned periodMs)
    : Clock("StopClientClock", periodMs, 1, false), m_proxy(proxy) {}

void Proxy::StopClientClock::run() {
    SL_WARN("send P2B_UPDATE_LOGOUT_SPAN packet to base servers");
    Packet* p = new Packet(0, P2B_UPDATE_LOGOUT_SPAN, 4);
    // A logout span of 0 goes to the own keystone. When no own keystone link exists, the packet is
    // only freed.
    p->writeUInt(0);
    KeystoneClientSocket* own = m_proxy->m_linkMgr->getMySelfKeystone();
    if (own != nullptr) {
        SL_INFO("send to keystone, aid=" << own->getAid() << ", opcode=" << p->getOpCode()
                                         << ", packid=" << p->getPacketId());
        p->incRef();
        KeystonePacketHandle::getInstance().pushOutputPacket(own, p);
    }
    p->decRef();
    ClientSocketMgr* mgr = m_proxy->m_clientMgr;
    ClientSocketMgr::KeySet keys;
    mgr->getUids(keys);
    for (uint64_t key : keys) {
        if (key == 0) continue;
        ClientSocket* s = mgr->getClientSocketById(key, false);
        if (s == nullptr) continue;
        SL_WARN("Force fd=" << s->getFd() << ", pid=" << s->getPid() << " to disconnect");
        s->shutdown();
    }
    ClientSocketMgr::DelayList& waiting = mgr->getDelayList();
    while (!waiting.empty()) {
        ClientSocket* s = waiting.front();
        waiting.pop_front();
        // The queued flag is cleared as each socket leaves the delay list before it is shut.
        s->setQueue(false);
        SL_WARN("Force delay fd=" << s->getFd() << ", pid=" << s->getPid() << " to disconnect");
        s->shutdown();
    }
    // Connections that never registered are closed too: nothing keeps a stopping gateway open.
    mgr->shutdownUnregistered();
    // Pre-exit is set after every client was shut down. afterHandlePackets then sets exit once
    // none is bound or the drain cap passes.
    pcd().setPreExit(true);
    m_proxy->closeClientListenSocket();
}
