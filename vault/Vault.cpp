/*
 * Runs the database server's application. initialize starts curl and the frame, then the region
 * and Lua worker pools one worker at a time, and opens the peer listener last. On the main thread,
 * packets for Lua workers are gathered per worker by queueLuaTask and handed over in one batch per
 * worker by flushLuaTasks after each tick. afterHandlePackets also runs a signalled script reload
 * and reaps lost links. Region requests go straight to their worker's queue, and refusals return
 * to the asking Lua worker as an immediate error result. A peer's reload request stays in
 * m_reloads until every Lua worker has reported through luaReloadDone.
 */
#include "Vault.h"

#include <curl/curl.h>
#include <mysql.h>
#include <unistd.h>

#include "ClientSocket.h"
#include "OpCodes.h"
#include "PeerMessages.h"
#include "RegionThreadPacketHandle.h"
#include "Runner.h"
#include "VaultCrossData.h"
#include "net/LuaOpCodes.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

Vault* Vault::s_instance = nullptr;

// Publishes this object for instance(); constructing another Vault would replace the pointer.
Vault::Vault() { s_instance = this; }

// The worker arrays are destroyed before the MySQL and curl libraries shut down. s_instance is
// cleared last, so instance() returns null afterwards.
Vault::~Vault() {
    luaThreads.reset();
    regionThreads.reset();
    mysql_server_end();
    curl_global_cleanup();
    s_instance = nullptr;
}

VaultCrossData* Vault::getVaultCrossData() { return static_cast<VaultCrossData*>(m_pCrossData); }

// Either reload signal only sets a flag; the main thread runs the reload later in
// afterHandlePackets, outside the signal handler. Every other signal goes to the frame.
void Vault::handleSignal(int sig) {
    if (sig == SIG_RELOAD_LUA || sig == SIG_RELOAD_LUA2) {
        needDoReloadLuas.store(true);
        return;
    }
    App::handleSignal(sig);
}

// curl's global set-up comes before anything that may use it. A lost-link time that disagrees with
// the MySQL outage wait ends the start before any worker exists. The listener opens last, so no
// peer packet arrives before both pools are running.
void Vault::initialize() {
    curl_global_init(CURL_GLOBAL_ALL);
    App::initialize();
    const std::string disagree = getVaultCrossData()->disagreeingWaits();
    if (!disagree.empty()) start_setting::failWith(disagree);
    initRegionThreads();
    initLuaThreads();
    listenClientSocket();
}

namespace {
// Starts count threads in index order. After each start it polls every pollMs milliseconds until
// the shared running count rises. Worker i+1 therefore starts only after worker i has counted
// itself in, and the loop keeps polling until that happens.
template <class MakeRunner>
void startPool(Thread* threads, uint16_t count, const char* nameFormat, long pollMs, VaultCrossData* data,
               MakeRunner make) {
    for (uint16_t i = 0; i < count; ++i) {
        char name[1024];
        snprintf(name, sizeof(name), nameFormat, static_cast<unsigned>(i));
        Runner* runner = make(i);
        // The count is read before the start so that this worker's own increment is what ends the
        // wait: before=2 waits until the count reads 3.
        const int before = data->getRunningThreadCount();
        threads[i].start(runner, name);
        // One worker at a time: each counts itself in after its own set-up.
        while (data->getRunningThreadCount() == before) usleep(static_cast<useconds_t>(pollMs) * 1000);
    }
}
}  // namespace

void Vault::initRegionThreads() {
    VaultCrossData* data = getVaultCrossData();
    regionThreadNum = static_cast<uint16_t>(data->getRegionThreadCount());
    // A zero count ends the process here, before any array is allocated.
    if (regionThreadNum == 0) CRITICAL_EXIT("!regionThreadNum ,exiting now!");
    regionThreads.reset(new Thread[regionThreadNum]);
    // Region workers are polled every 100 ms during start-up; Lua workers below are polled every
    // 10 ms.
    startPool(regionThreads.get(), regionThreadNum, "RegionThread%u", 100, data,
              [data](uint16_t i) -> Runner* { return new RegionRunner(i, data); });
}

void Vault::initLuaThreads() {
    VaultCrossData* data = getVaultCrossData();
    luaThreadNum = static_cast<uint16_t>(data->getLuaThreadCount());
    MY_ASSERT(this->luaThreadNum);
    luaThreads.reset(new Thread[luaThreadNum]);
    startPool(luaThreads.get(), luaThreadNum, "LuaThread%u", 10, data,
              [data](uint16_t i) -> Runner* { return new LuaRunner(i, data); });
}

void Vault::listenClientSocket() {
    int port = 0;
    {
        DECL_CONFIG();
        port = Config.getIntDefault("Vault", "Port", 0);
    }
    // The default of 0 (Vault.Port absent) and anything outside 1-65535 exit before any socket is
    // made.
    if (port <= 0 || port > 65535) {
        SL_ERRO("Had you configured Vault Port?");
        safeExit(-1);
    }
    VaultCrossData* data = getVaultCrossData();
    const std::string address = data->getBindAddress();
    auto* listener = new ServerListenSocket(static_cast<unsigned short>(port), address, m_mainMgr, data);
    listener->setName("sckDBListen");
    if (!listener->isAccept()) {
        SL_ERRO("Vault:fail listen socket(port=" << port << ", address=" << address
                                                 << "; Vault.Port, Vault.BindAddress)");
        // The error is read before releaseRef, because that release may free the listener.
        const int err = listener->listenError();
        listener->releaseRef();  // not listening: the creation reference stayed ours
        // Peers could never reach a vault that runs on without its port.
        start_setting::failListen("Vault.BindAddress", "Vault.Port", address, port, err);
    }
    // Listening: the frame holds the creation reference and registers the listener at the main loop's next
    // tick; this pointer keys locally made reloads and region requests, so it holds a reference of its own.
    listener->applyRef();
    serverListenSocket = listener;
    SL_INFO("Vault:Start listen socket(port=" << port << ", address=" << address << ")");
}

// Runs on the main thread after each tick's packets. The batched Lua tasks go out first, so they
// precede a reload flagged by a signal. exchange clears the flag, so several signals within one
// tick cause a single reload.
bool Vault::afterHandlePackets() {
    flushLuaTasks();
    if (needDoReloadLuas.exchange(false)) {
        SL_APP("handleSignal SIG_RELOAD_LUA.");
        reloadLuaScripts(nullptr, nullptr);
    }
    const time_t now = time(nullptr);
    if (now >= m_nextReap) {
        // m_nextReap starts at 0, so the first tick reaps. After that, reaping happens at most
        // once per second of wall-clock time.
        m_nextReap = now + 1;
        reapLostLinks();
    }
    return App::afterHandlePackets();
}

void Vault::reapLostLinks() {
    // Does nothing while no manager is set; main clears the manager after safeExit.
    if (m_mainMgr == nullptr) return;
    const int timeout = getVaultCrossData()->getLostLinkTimeout();
    const std::vector<ClientSocket*> expired = m_mainMgr->takeExpiredLostLinks(time(nullptr), timeout);
    // Its peer stayed away this long: an outage of that peer, no fault here (a new process of it ends the
    // lost link at its registration, ClientSocketPacketHandle).
    for (ClientSocket* s : expired)
        SL_WARN("lost link not resumed within " << timeout << "s, reaped: sid=" << s->getSid()
                                                << ", name=" << s->getName());
    ClientSocketMgr::endLostLinks(expired);
}

// A null sock means a local reload. A fresh D2D_LUA_RELOAD packet goes out with the listener as
// its socket, and this method drops that packet's creation reference once every worker holds its
// own. A peer's request gets no packet of its own here.
void Vault::reloadLuaScripts(ClientSocket* sock, Packet* packet) {
    // Requests that came before the reload run before it.
    flushLuaTasks();
    Socket* target = sock;
    bool own = false;
    if (sock == nullptr) {
        packet = new Packet(0, D2D_LUA_RELOAD, 0);
        target = serverListenSocket;
        own = true;
    }
    SL_INFO("make reload cmd to luas, luaThreadNum=" << luaThreadNum << ", socket=" << static_cast<void*>(target));
    // Only B2D_LUA_RELOAD from a peer gets a ticket. The ticket is registered before any worker is
    // queued, so a worker that finishes at once still finds it in luaReloadDone. It expects
    // luaThreadNum reports and holds one socket reference.
    if (sock != nullptr && packet->getOpCode() == B2D_LUA_RELOAD) {
        AutoLock lock(m_reloadMutex);
        sock->applyRef();
        m_reloads[packet] = ReloadTicket{sock, packet->getPacketId(), luaThreadNum, false};
    }
    // A worker with no runner, a null target or a refused push counts as an immediate failed
    // report. That way the ticket still reaches zero. With 4 workers and one missing runner: one
    // false report now, three from the workers, and the answer byte is 1.
    for (uint16_t i = 0; i < luaThreadNum; ++i) {
        bool queued = false;
        {
            AutoLock lock(luaThreads[i].getRunnableMutex());
            Runner* r = static_cast<Runner*>(luaThreads[i].getRunnable());
            if (r != nullptr && target != nullptr) {
                packet->incRef();
                queued = r->pushInputMessage(target, packet);
                if (!queued) packet->decRef();
            }
        }
        if (!queued) luaReloadDone(packet, false);
    }
    if (own) packet->decRef();
}

// Packets without a ticket (local reloads) return at once. Any false report marks the ticket
// failed. The report that brings remaining to 0 removes the ticket under the lock, and the answer
// is sent outside it. Example: remaining 3 with reports true, false, true gives 2, 1 (failed), 0,
// so the answer byte is 1.
void Vault::luaReloadDone(Packet* packet, bool ok) {
    ClientSocket* sock = nullptr;
    uint32_t packetId = 0;
    bool failed = false;
    {
        AutoLock lock(m_reloadMutex);
        auto it = m_reloads.find(packet);
        if (it == m_reloads.end()) return;
        if (!ok) it->second.failed = true;
        if (--it->second.remaining > 0) return;
        sock = it->second.sock;
        packetId = it->second.packetId;
        failed = it->second.failed;
        m_reloads.erase(it);
    }
    // The answer carries the request's packet id so the peer can match it.
    Packet* rsp = new Packet(packetId, D2B_LUA_RELOAD_RSP, 1);
    rsp->writeByte(failed ? 1 : 0);
    rsp->updateMsgSize();
    // To the link that holds the requester's sid now (it may have been resumed meanwhile).
    static_cast<ClientSocketMgr*>(sock->getThreadSocketMgr())->sendToLink(sock, rsp);
    // Drops the socket reference taken when the ticket was made.
    sock->releaseRef();
}

// Refused when the opcode fails the line-state check for its character; cid 0 is checked with a
// null pointer. An explicit index beyond the pool is logged and falls back to the cid choice. With
// 4 workers: cid 10 goes to 10 % 3 + 1 = 2, and cid 0 goes to 0.
int Vault::luaWorkerOf(Packet* packet, int toThreadIndex) {
    const uint32_t cid = packet->getCid();
    const uint16_t op = packet->getLuaOpCode();
    if (!LuaOpCodes::checkLineState(op, cid != 0 ? &cid : nullptr)) {
        SL_LIMITED(
            "luaOpcode not metch", SL_ERRO,
            "Vault::addLuaTask() :: " << getPkgName(op) << ", luaOpcode=" << op << " not metch cid=" << cid);
        return -1;
    }
    if (toThreadIndex >= 0) {
        if (g_GlobalVars.bTraceAddLuaTask) SL_INFO("toThreadIndex=" << toThreadIndex);
        if (toThreadIndex >= luaThreadNum) {
            SL_ERRO("toThreadIndex too large " << toThreadIndex << ", max=" << (luaThreadNum - 1));
            toThreadIndex = -1;
        }
    }
    const uint32_t i = toThreadIndex >= 0 ? static_cast<uint32_t>(toThreadIndex) : workerFor(cid, luaThreadNum);
    if (g_GlobalVars.bTraceAddLuaTask)
        SL_INFO("add to luaThreadIndex=" << i << ", aid=" << packet->getAid() << ", cid=" << cid
                                         << ", packid=" << packet->getPacketId() << ", luaOpcode=" << op);
    return static_cast<int>(i);
}

namespace {
void logNoLuaRunner(uint32_t i, Packet* packet) {
    SL_ERRO("lua runner is NULL, luaThreadIndex=" << i << ", aid=" << packet->getAid() << ", cid="
                                                  << packet->getCid() << ", packid=" << packet->getPacketId()
                                                  << ", luaOpcode=" << packet->getLuaOpCode());
}
}  // namespace

// The push happens under the worker's runnable mutex, so the runner cannot change or end
// meanwhile. The worker gets its own reference, which is taken back if the push is refused.
bool Vault::addLuaTask(Socket* sock, Packet* packet, int toThreadIndex) {
    const int worker = luaWorkerOf(packet, toThreadIndex);
    if (worker < 0) return false;
    const uint32_t i = static_cast<uint32_t>(worker);
    AutoLock lock(luaThreads[i].getRunnableMutex());
    Runner* r = static_cast<Runner*>(luaThreads[i].getRunnable());
    if (r != nullptr) {
        packet->incRef();
        if (r->pushInputMessage(sock, packet)) return true;
        packet->decRef();
    }
    logNoLuaRunner(i, packet);
    return false;
}

// Opcodes refused by luaWorkerOf end here. The batch vector grows to the pool size on first use.
// Packet and socket references are taken so both survive until flushLuaTasks.
void Vault::queueLuaTask(Socket* sock, Packet* packet) {
    const int worker = luaWorkerOf(packet, -1);
    if (worker < 0) return;
    if (m_luaBatches.size() < luaThreadNum) m_luaBatches.resize(luaThreadNum);
    packet->incRef();
    sock->applyRef();
    m_luaBatches[static_cast<size_t>(worker)].emplace_back(sock, packet);
}

// Makes one pushInputBatch call per non-empty worker. When the batch is taken, the packet
// references pass to the worker; otherwise each packet is logged and released here. The socket
// references from queueLuaTask are released in both cases. clear keeps the vector's capacity for
// the next tick.
void Vault::flushLuaTasks() {
    for (size_t i = 0; i < m_luaBatches.size(); ++i) {
        std::vector<std::pair<Socket*, Packet*>>& batch = m_luaBatches[i];
        if (batch.empty()) continue;
        bool queued = false;
        {
            AutoLock lock(luaThreads[i].getRunnableMutex());
            Runner* r = static_cast<Runner*>(luaThreads[i].getRunnable());
            queued = r != nullptr && r->pushInputBatch(batch);
        }
        for (auto& e : batch) {
            if (!queued) {
                logNoLuaRunner(static_cast<uint32_t>(i), e.second);
                e.second->decRef();
            }
            e.first->releaseRef();
        }
        batch.clear();
    }
}

// Sends nothing when makeResult gives no result. The Lua worker index comes from the request's
// head. addLuaTask takes its own reference, so the result's creation reference is dropped
// afterwards.
void Vault::refuseRegionRequest(Socket* sock, Packet* request, int16_t code, const char* why) {
    Packet* result = RegionThreadPacketHandle::makeResult(request, code, why);
    if (result == nullptr) return;
    int32_t luaIdx = 0;
    uint32_t key = 0;
    readRequestHead(request, luaIdx, key);
    addLuaTask(sock, result, luaIdx);
    result->decRef();
}

bool Vault::addRegionTask(Socket* sock, Packet* request) {
    // A null socket marks a local request, and the listener stands in for it.
    if (sock == nullptr) sock = serverListenSocket;
    const uint32_t key = request->getCid();
    const uint32_t i = workerFor(key, regionThreadNum);
    SL_INFO("add to regionThreadIndex = " << i << ", aid=" << request->getAid() << ", cid=" << key
                                          << ", packid=" << request->getPacketId() << ", luaOpcode="
                                          << request->getLuaOpCode() << ", opcode=" << request->getOpCode());
    // Once the region workers are stopping, every request is refused as stopped without touching
    // their queues.
    if (m_regionStopped.load()) {
        refuseRegionRequest(sock, request, REGION_ERR_STOPPED, "account-service workers stopped");
        return false;
    }
    const size_t cap = getVaultCrossData()->getRegionPaketCountMax();
    bool queued = false;
    bool full = false;
    {
        AutoLock lock(regionThreads[i].getRunnableMutex());
        Runner* r = static_cast<Runner*>(regionThreads[i].getRunnable());
        if (r != nullptr) {
            // The check and the push run under one lock, so the cap cannot be passed between them.
            // Example: cap 1000 with 1000 of this socket's requests queued on that worker gives
            // busy.
            if (r->queuedFor(sock) >= cap) {
                full = true;
            } else {
                request->incRef();
                queued = r->pushInputMessage(sock, request);
                if (!queued) request->decRef();
            }
        }
    }
    // Refusals are sent only after the region lock is dropped, because refuseRegionRequest takes a
    // Lua worker's lock.
    if (full) {
        SL_ERRO("region runner input message size too large, regionThreadIndex="
                << i << ", socket=" << sock->getName() << ", aid=" << request->getAid() << ", cid=" << key
                << ", packid=" << request->getPacketId() << ", opcode=" << request->getOpCode());
        refuseRegionRequest(sock, request, REGION_ERR_BUSY, "account-service queue full");
        return false;
    }
    if (!queued) {
        SL_ERRO("region runner is NULL, regionThreadIndex=" << i << ", aid=" << request->getAid() << ", cid=" << key
                                                            << ", packid=" << request->getPacketId());
        refuseRegionRequest(sock, request, REGION_ERR_STOPPED, "account-service workers stopped");
    }
    return queued;
}

// Any in-flight packet or any connected peer link keeps the drain waiting.
bool Vault::holdsExitWork() {
    return WorkerPacketHandle::s_inFlight.load() > 0 ||
           (m_mainMgr != nullptr && m_mainMgr->connectedLinks() > 0);
}

void Vault::prepareExit() {
    // Intake stops: no new peer connections; the main loop has already ended.
    if (serverListenSocket != nullptr) serverListenSocket->disconnect();
    SL_INFO("waiting for queued and running work ...");
    // Polls every 10 ms, at most EXIT_WORK_DRAIN_MAX_SECONDS * 100 times: 120 s with the constant
    // as set.
    for (int i = 0; i < EXIT_WORK_DRAIN_MAX_SECONDS * 100 && WorkerPacketHandle::s_inFlight.load() > 0; ++i)
        usleep(10 * 1000);
    if (WorkerPacketHandle::s_inFlight.load() > 0)
        SL_ERRO("exit: " << WorkerPacketHandle::s_inFlight.load() << " packets still in flight, stopping anyway");

    // Set before any region worker stops, so a request from a still-running Lua worker gets an
    // immediate stopped result. Lua workers are joined after the region workers, so those results
    // still reach them.
    m_regionStopped.store(true);
    SL_INFO("waiting for all region thread ...");
    for (uint16_t i = 0; i < regionThreadNum; ++i) {
        {
            AutoLock lock(regionThreads[i].getRunnableMutex());
            if (Runner* r = static_cast<Runner*>(regionThreads[i].getRunnable())) {
                // setExit and wake are called under the runnable mutex; the join happens outside
                // it, after the lock is released.
                r->setExit();
                r->wake();
            }
        }
        regionThreads[i].exitJoin();
    }
    SL_INFO("waiting for all lua thread ...");
    for (uint16_t i = 0; i < luaThreadNum; ++i) {
        {
            AutoLock lock(luaThreads[i].getRunnableMutex());
            if (Runner* r = static_cast<Runner*>(luaThreads[i].getRunnable())) {
                r->setExit();
                r->wake();
            }
        }
        luaThreads[i].exitJoin();
    }
    // The program's own references go before the frame closes what it still lists.
    {
        AutoLock lock(m_reloadMutex);
        for (auto& e : m_reloads) e.second.sock->releaseRef();
        m_reloads.clear();
    }
    // Peer sockets are cleared before the listener's own reference is dropped, and then the frame
    // finishes the exit.
    if (m_mainMgr != nullptr) m_mainMgr->clearClientSockets();
    if (serverListenSocket != nullptr) {
        serverListenSocket->releaseRef();
        serverListenSocket = nullptr;
    }
    App::prepareExit();
}
