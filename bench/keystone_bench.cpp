// The central game server's hot paths, each against a baseline measured in the same run:
// - the logout sweep (ObjectMgr::checkPlayers) at 1k / 10k / 100k players: cost per tick and per visited
//   player; the per-tick cost is bounded by EachCheckNum visits whatever the table size (compare the rows);
// - a script entry point driven from a vault message (DatabasePacketHandle::handlePacket: dispatch, the
//   lent packet, the protected call, the script's reply queued on the link; the fixture tree's
//   c_internalIndex, which formats an event and sends it back) against a bare lua_pcall of the same script
//   function;
// - routing of a client message for a player in a space to its scene server
//   (ProxyPacketHandle::handlePacket) against the plain queueing of the packet on that link;
// - createSpace placement with 300k slots in use: the worst call against the average (counters);
// - a tick's routing with and without the refusals of wrong-proof registrations due in it at 100 a second;
// - a scene script's message (4006) to 1, 50 and 500 listed clients, every key an online player's, through the
//   relay's key check (TerrainPacketHandle::handlePacket) against forwarding the same packet to the gateway
//   unchanged: the ratio and the cost per key (counters). Every key passes, so the packet itself goes on; in the
//   rows "elsewhere" every other key is a player online on another scene server than the sender.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OpCodes.h"
#include "bench_rates.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "KeystoneCrossData.h"
#include "KeystoneLuaEngine.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "SpaceMgr.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "lauxlib.h"
#include "lua/LuaPacket.h"
#include "net/PeerProof.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"

namespace {

const uint32_t AID = 7;

// A link whose queued output the benchmark drops between rounds (no I/O thread sends it).
template <class S>
struct Sink : S {
    template <class... A>
    explicit Sink(A... a) : S(a...) {}
    // The packets dropped, so a benchmark can check that each call queued what it must; `others` counts those
    // that are not `expected` (null: none is counted).
    size_t drain(const Packet* expected, size_t& others) {
        typename S::PacketList list;
        {
            AutoLock lock(this->m_writeQueueMutex);
            list.swap(*this->m_writePushQueue);
        }
        for (Packet* p : list) {
            if (expected != nullptr && p != expected) ++others;
            p->decRef();
        }
        return list.size();
    }
    size_t drain() {
        size_t others = 0;
        return drain(nullptr, others);
    }
};

struct World {
    World() {
        log_service::instance()->set_level(NONE);
        char path[] = "/tmp/keystone-bench-XXXXXX";
        const int fd = mkstemp(path);
        const std::string dir = KEYSTONE_FIXTURES;
        const std::string text = "ARENA_ID = 7\nKeepAliveSetting = { EachCheckNum = 1000 }\nGAME_SERV_NAME = \"bench\"\n"
                                 "ScriptDir = \"" + dir + "\"\n"
                                 // The settings a start needs, the ports included: nothing listens on them here.
                                 "Keystone = { ScriptDir = \"Keystone\", ProxyPort = 1, MapPort = 2, "
                                 "CommanderPort = 3, CommanderToken = \"bench\" }\nVault = { Port = 4 }\n";
        if (write(fd, text.data(), text.size()) < 0) perror("write");
        close(fd);
        objConfigFile.SetSource(path, nullptr);
        unlink(path);
        sKeystoneCrossData->init(false);  // loads the fixture script tree
        db = new DatabaseSocketMgr(sKeystoneCrossData, sDatabasePacketHandle);
        proxies = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
        terrains = new TerrainSocketMgr(sKeystoneCrossData, sTerrainPacketHandle);
        terrain = new Sink<TerrainSocket>(terrains, INVALID_FD);
        terrain->closeSocket();
        ChooseInfo& info = terrains->chooseInfoOf(3);
        info[1001] = 1000000;
        info[2001] = 1000000;
        terrain->setTerrainId(3);
        terrain->setLoginIn(true);
        terrain->updateShardInfos(&info);
        terrains->bindTerrainId2Terrain(3, terrain);
    }
    DatabaseSocketMgr* db;
    ProxySocketMgr* proxies;
    TerrainSocketMgr* terrains;
    Sink<TerrainSocket>* terrain;
};

World& world() {
    static World* w = new World();
    return *w;
}

// Fills the table to n players with character keys, all disconnected and inside their time-out.
void fillPlayers(size_t n) {
    sObjectMgr->OnAppExit();
    const time_t now = time(nullptr);
    for (size_t i = 1; i <= n; ++i) {
        Player* p = new Player(AID, (uint64_t(AID) << 32) | i, nullptr);
        sObjectMgr->AddPlayer(p);
        sObjectMgr->SetCidNickToPlayer(p, (uint64_t(AID) << 32) | (i + 10000000), nullptr);
        p->setPlayerStatus(STATUS_DISCONNECT_ING);
        p->setLogoutTime(now + 3600);
    }
}

void BM_LogoutSweepTick(benchmark::State& state) {
    world();
    const size_t n = static_cast<size_t>(state.range(0));
    fillPlayers(n);
    // Every player is inside its time-out: a sweep that drops one is wrong.
    sObjectMgr->checkPlayers();
    if (sObjectMgr->GetPlayerAmount() != n) return state.SkipWithError("the sweep dropped a waiting player");
    for (auto _ : state) sObjectMgr->checkPlayers();
    if (sObjectMgr->GetPlayerAmount() != n) state.SkipWithError("the last sweeps dropped a waiting player");
    const double visits = static_cast<double>(std::min<size_t>(n, sKeystoneCrossData->getKeepAliveEachCheckNum()));
    state.counters["visited_per_tick"] = visits;
    state.counters["ns_per_visited"] = benchmark::Counter(
        visits * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    sObjectMgr->OnAppExit();
}
BENCHMARK(BM_LogoutSweepTick)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

struct EngineSetup {
    EngineSetup() {
        world();
        engine = sKeystoneCrossData->getLuaEngine();
        link = new Sink<DatabaseSocket>(world().db, INVALID_FD, 0);
        link->closeSocket();
        link->setLoginIn(true);
        world().db->setDatabaseSocket(link);
        link->open();  // as once vault answered: output goes out, not held

    }
    KeystoneLuaEngine* engine;
    Sink<DatabaseSocket>* link;
};

EngineSetup& engineSetup() {
    static EngineSetup* e = new EngineSetup();
    return *e;
}

// The same script function called bare: the packet pushed as a borrowed object, no lending, no handler.
void BM_VaultMessageBarePcall(benchmark::State& state) {
    EngineSetup& e = engineSetup();
    lua_State* L = e.engine->getLuaState();
    Packet* pkt = new Packet(5, 0, 150, 8);
    pkt->writeInt(41);
    auto call = [&] {
        pkt->resetRpos();
        lua_getglobal(L, "c_internalIndex");
        lua_pushboolean(L, 0);
        lua_pushnumber(L, 0);
        pushBorrowedPacket(L, pkt);
        return lua_pcall(L, 3, 0, 0) == 0;
    };
    e.link->drain();
    if (!call() || e.link->drain() != 1) {
        pkt->decRef();
        return state.SkipWithError("the script did not answer the message once");
    }
    uint64_t n = 0;
    size_t replies = 0;
    bool failed = false;
    for (auto _ : state) {
        failed |= !call();
        if ((++n & 1023) == 0) replies += e.link->drain();
    }
    replies += e.link->drain();
    pkt->decRef();
    if (failed || replies != n) state.SkipWithError("a call failed or gave no single reply");
}
BENCHMARK(BM_VaultMessageBarePcall);

// Dispatch of a vault message: player look-up, lent packet, protected call, reply queued on the link.
void BM_VaultMessageEntryPoint(benchmark::State& state) {
    EngineSetup& e = engineSetup();
    Packet* pkt = new Packet(5, 0, 150, 8);
    pkt->writeInt(41);
    e.link->drain();
    pkt->resetRpos();
    sDatabasePacketHandle->handlePacket(e.link, pkt);
    if (e.link->drain() != 1) {
        pkt->decRef();
        return state.SkipWithError("the entry point did not answer the message once");
    }
    uint64_t n = 0;
    size_t replies = 0;
    for (auto _ : state) {
        pkt->resetRpos();
        sDatabasePacketHandle->handlePacket(e.link, pkt);
        if ((++n & 1023) == 0) replies += e.link->drain();
    }
    replies += e.link->drain();
    pkt->decRef();
    if (replies != n) state.SkipWithError("a message gave no single reply");
}
BENCHMARK(BM_VaultMessageEntryPoint);

// A player online in a space on scene server 3.
Player* placedPlayer() {
    static Player* p = nullptr;
    if (p != nullptr) return p;
    world();
    sObjectMgr->OnAppExit();
    p = new Player(AID, (uint64_t(AID) << 32) | 1, nullptr);
    sObjectMgr->AddPlayer(p);
    sObjectMgr->SetCidNickToPlayer(p, (uint64_t(AID) << 32) | 2, nullptr);
    Space* space = sSpaceMgr->CreateSpace(1001, 0, false, 0);
    sSpaceMgr->OnPlayerEnter(p, space);
    p->setSpace(space);
    return p;
}

void BM_RouteBaselinePush(benchmark::State& state) {
    placedPlayer();
    Sink<TerrainSocket>* t = world().terrain;
    Packet* pkt = new Packet(2001, 0, 4100, 16);
    pkt->writeInt(1);
    t->drain();
    uint64_t n = 0;
    size_t queued = 0;
    for (auto _ : state) {
        pkt->incRef();
        sTerrainPacketHandle->pushOutputPacket(t, pkt);
        if ((++n & 1023) == 0) queued += t->drain();
    }
    queued += t->drain();
    pkt->decRef();
    if (queued != n) state.SkipWithError("a packet was not queued on the scene link");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RouteBaselinePush);

void BM_RouteClientToScene(benchmark::State& state) {
    Player* p = placedPlayer();
    Sink<TerrainSocket>* t = world().terrain;
    Sink<ProxySocket>* gateway = new Sink<ProxySocket>(world().proxies, INVALID_FD);
    gateway->closeSocket();
    // The own gateway as it is once its registration was taken: a link that has not registered speaks for
    // nobody.
    gateway->setRegistered(true);
    world().proxies->setProxySocket(gateway);
    Packet* pkt = new Packet(2001, 0, 4100, 16);
    pkt->writeInt(1);
    t->drain();
    pkt->setUid(p->getPlayerId());
    sProxyPacketHandle->handlePacket(gateway, pkt);
    const bool routed = t->drain() == 1;
    uint64_t n = 0;
    size_t queued = 0;
    for (auto _ : state) {
        if (!routed) {
            state.SkipWithError("the message did not reach the scene link once");
            break;
        }
        pkt->setUid(p->getPlayerId());
        sProxyPacketHandle->handlePacket(gateway, pkt);
        if ((++n & 1023) == 0) queued += t->drain();
    }
    queued += t->drain();
    pkt->decRef();
    if (routed && queued != n) state.SkipWithError("a routed message did not reach the scene link");
    world().proxies->setProxySocket(nullptr);
    gateway->releaseRef();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RouteClientToScene);

// Instances created (and some dropped) with 300k slots in use, each call timed: average and worst.
void BM_CreateSpaceAt300k(benchmark::State& state) {
    world();
    while (sSpaceMgr->GetSpaces().size() < SPACE_TABLE_REUSE_AT) sSpaceMgr->CreateSpace(2001, 0, true, 0);
    std::vector<double> times;
    times.reserve(static_cast<size_t>(state.max_iterations));
    uint32_t seed = 12345;
    for (auto _ : state) {
        // Drop a random instance now and then, so the reuse scan has holes to find.
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 8) % 4 == 0) {
            Space* victim = sSpaceMgr->GetSpace(1001 + (seed >> 4) % (SPACE_TABLE_REUSE_AT - 1001));
            if (victim != nullptr) sSpaceMgr->DelScene(victim);
        }
        const auto t0 = std::chrono::steady_clock::now();
        Space* s = sSpaceMgr->CreateSpace(2001, 0, true, 0);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s);
        if (s == nullptr) {
            state.SkipWithError("createSpace found no slot");
            break;
        }
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        times.push_back(ns);
    }
    world().terrain->drain();
    if (times.empty()) return;
    double total = 0;
    for (double t : times) total += t;
    const double avg = total / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    const double worst = times.back();
    // A single scheduler preemption on a shared machine can make one call look slow: the 99.9th
    // percentile is reported beside the worst.
    const double p999 = times[times.size() * 999 / 1000];
    state.counters["avg_ns"] = avg;
    state.counters["p999_ns"] = p999;
    state.counters["worst_ns"] = worst;
    state.counters["worst_over_avg"] = worst / avg;
    state.counters["p999_over_avg"] = p999 / avg;
}
BENCHMARK(BM_CreateSpaceAt300k)->Iterations(20000);

// One busy tick of keystone's main thread while strangers open 100 fresh connections a second to the
// scene-server port, each sending the largest registration the port reads before a proof (the segment bound, a
// nonce and a wrong proof): the tick's own work (TICK_ROUTED client messages routed to their scene server,
// about the 10 ms of a tick in a Release build) plus the refusals due in one such tick (one), against the same
// tick without them (arg 0). A tick with less work waits out the rest of its 10 ms: this is the worst case.
const int TICK_ROUTED = 100000;

Packet* maximalWrongProofRegistration() {
    Packet* p = new Packet(3, M2B_REGISTER, peerproof::registrationMaxBytes(peerproof::TERRAIN_TO_KEYSTONE));
    p->writeBool(true);
    p->writeUShort(9);
    p->writeUInt(peerproof::SCENE_REGISTRATION_MAX_SEGMENTS);
    for (uint32_t i = 0; i < peerproof::SCENE_REGISTRATION_MAX_SEGMENTS; ++i) {
        p->writeInt64(static_cast<int64_t>((uint64_t(5000 + i) << 32) | (5000 + i)));
        p->writeInt(10);
    }
    p->writeString(std::string(32, 'a').c_str());
    p->writeString(std::string(64, 'b').c_str());
    p->updateMsgSize();
    return p;
}

void BM_TickUnderRegistrations(benchmark::State& state) {
    Player* p = placedPlayer();
    Sink<TerrainSocket>* t = world().terrain;
    Sink<ProxySocket>* gateway = new Sink<ProxySocket>(world().proxies, INVALID_FD);
    gateway->closeSocket();
    gateway->setRegistered(true);
    world().proxies->setProxySocket(gateway);
    peerproof::setSecret("bench-cluster-secret-of-forty-characters!");
    Packet* msg = new Packet(2001, 0, 4100, 16);
    msg->writeInt(1);
    Packet* reg = maximalWrongProofRegistration();
    const int refusals = static_cast<int>(state.range(0));
    size_t left = 0;
    for (auto _ : state) {
        for (int i = 0; i < TICK_ROUTED; ++i) {
            msg->setUid(p->getPlayerId());
            sProxyPacketHandle->handlePacket(gateway, msg);
        }
        t->drain();
        for (int i = 0; i < refusals; ++i) {
            // A fresh connection each time: its own challenge, refused and closed.
            TerrainSocket* stranger = new TerrainSocket(world().terrains, INVALID_FD);
            sTerrainPacketHandle->handlePacket(stranger, reg);
            left += stranger->isLoginIn() ? 1 : 0;
            stranger->releaseRef();
        }
    }
    peerproof::setSecret("");
    msg->decRef();
    reg->decRef();
    world().proxies->setProxySocket(nullptr);
    gateway->releaseRef();
    if (left != 0) state.SkipWithError("a registration with a wrong proof was taken");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TickUnderRegistrations)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Players online on the sending scene server (3) and on another one (4), RELAY_KEYS on each, and the gateway
// link the relay hands client messages to.
const size_t RELAY_KEYS = 500;

struct Relay {
    Relay() {
        World& w = world();
        ChooseInfo& info = w.terrains->chooseInfoOf(4);
        info[3001] = 1000000;
        other = new Sink<TerrainSocket>(w.terrains, INVALID_FD);
        other->closeSocket();
        other->setTerrainId(4);
        other->setLoginIn(true);
        other->updateShardInfos(&info);
        w.terrains->bindTerrainId2Terrain(4, other);
        Space* spaces[2] = {sSpaceMgr->CreateSpace(1001, 0, false, 3), sSpaceMgr->CreateSpace(3001, 0, false, 4)};
        // Keys apart from the other benchmarks' players.
        uint64_t next = 5000000;
        for (int side = 0; side < 2 && spaces[side] != nullptr; ++side) {
            for (size_t i = 0; i < RELAY_KEYS; ++i, ++next) {
                Player* p = new Player(AID, (uint64_t(AID) << 32) | next, nullptr);
                sObjectMgr->AddPlayer(p);
                sObjectMgr->SetCidNickToPlayer(p, (uint64_t(AID) << 32) | (next + 1000000), nullptr);
                sSpaceMgr->OnPlayerEnter(p, spaces[side]);
                p->setSpace(spaces[side]);
                keys[side].push_back(p->getPlayerId());
            }
        }
        w.terrain->drain();
        other->drain();
        gateway = new Sink<ProxySocket>(w.proxies, INVALID_FD);
        gateway->closeSocket();
        gateway->setRegistered(true);
    }
    bool ready() const { return keys[0].size() == RELAY_KEYS && keys[1].size() == RELAY_KEYS; }
    // A 4006 to n keys, a chat line's worth of client body after them; `elsewhere`: every other key is a player
    // on scene server 4.
    Packet* message(size_t n, bool elsewhere) const {
        std::vector<uint64_t> listed;
        for (size_t i = 0; i < n; ++i) listed.push_back(elsewhere && i % 2 == 1 ? keys[1][i / 2] : keys[0][i]);
        const uint8_t body[40] = {1, 2, 3, 4, 5, 6, 7, 8};
        Packet* p = new Packet(0, M2B_TO_CLIENT, 4202, 3 + 8 * n + sizeof(body));
        p->makeToClientPackageHead(0, listed.data(), listed.size());
        p->AppendBuf(body, sizeof(body));
        p->updateMsgSize();
        return p;
    }
    Sink<TerrainSocket>* other;
    Sink<ProxySocket>* gateway;
    std::vector<uint64_t> keys[2];
};

Relay& relay() {
    static Relay* r = new Relay();
    return *r;
}

// The same packet queued on the gateway link as it came.
void BM_ClientMessageForward(benchmark::State& state) {
    Relay& r = relay();
    const size_t n = static_cast<size_t>(state.range(0));
    Packet* pkt = r.message(n, false);
    r.gateway->drain();
    uint64_t sent = 0;
    size_t queued = 0, others = 0;
    bench_timed(state, "forward/" + std::to_string(n), [&] {
        pkt->incRef();
        sProxyPacketHandle->pushOutputPacket(r.gateway, pkt);
        if ((++sent & 1023) == 0) queued += r.gateway->drain(pkt, others);
    });
    queued += r.gateway->drain(pkt, others);
    pkt->decRef();
    if (queued != sent || others != 0) state.SkipWithError("the packet was not queued on the gateway link as it came");
}
BENCHMARK(BM_ClientMessageForward)->Arg(1)->Arg(50)->Arg(500);

// The scene server's message through keystone's relay: the key check, then the gateway link. vs_forward: this
// rate over the forward's for as many keys (run before it); ns_per_key: the time the relay adds, per key.
void BM_ClientMessageRelay(benchmark::State& state) {
    Relay& r = relay();
    const size_t n = static_cast<size_t>(state.range(0));
    const bool elsewhere = state.range(1) != 0;
    if (!r.ready()) return state.SkipWithError("the players could not be placed");
    Packet* pkt = r.message(n, elsewhere);
    World& w = world();
    w.proxies->setProxySocket(r.gateway);
    r.gateway->drain();
    size_t others = 0;
    sTerrainPacketHandle->handlePacket(w.terrain, pkt);
    if (r.gateway->drain(pkt, others) != 1 || others != 0) {
        w.proxies->setProxySocket(nullptr);
        pkt->decRef();
        return state.SkipWithError("the message did not go on as it came: an online player's key was taken out");
    }
    uint64_t sent = 0;
    size_t queued = 0;
    const std::string name = "relay/" + std::to_string(n) + "/" + std::to_string(state.range(1));
    bench_timed(state, name, [&] {
        sTerrainPacketHandle->handlePacket(w.terrain, pkt);
        if ((++sent & 1023) == 0) queued += r.gateway->drain(pkt, others);
    });
    queued += r.gateway->drain(pkt, others);
    w.proxies->setProxySocket(nullptr);
    pkt->decRef();
    if (queued != sent || others != 0) return state.SkipWithError("a message was copied or did not go on");
    const std::string base = "forward/" + std::to_string(n);
    state.counters["keys"] = static_cast<double>(n);
    state.counters["vs_forward"] = bench_ratio(name, base);
    const double relayRate = bench_rates()[name], forwardRate = bench_rates()[base];
    if (relayRate > 0 && forwardRate > 0)
        state.counters["ns_per_key"] = (1e9 / relayRate - 1e9 / forwardRate) / static_cast<double>(n);
}
BENCHMARK(BM_ClientMessageRelay)->ArgsProduct({{1, 50, 500}, {0, 1}})->ArgNames({"keys", "elsewhere"});

}  // namespace

CLUSTER_BENCH_MAIN()
