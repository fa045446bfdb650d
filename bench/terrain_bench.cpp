// Scene-script move handling against the bare area-of-interest move loop, on the same moves: 1000 players in
// one space of an open 256 x 256 map, view size 8. ScriptMove is the scene server's whole path for a client
// move message (player look-up, the scene script's entry point with the current packet, body decoding in the
// script, getFovChangeObjects, building and queuing the view-change report); BareAoiMove is
// aoi_manager::updateFov alone; ScriptNoop is the entry-point call with a message the script ignores, to show
// what the call itself costs; ScriptMoveQuiet makes the same moves without the report, to split the AOI call
// with its result lists from the report. The ratio ScriptMove / BareAoiMove is the script layer's price.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "TerrainAoi.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "aoi/aoi_manager.h"
#include "aoi/aoi_obj.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"

#ifndef CLUSTER_TEST_FIXTURES
#define CLUSTER_TEST_FIXTURES "tests/fixtures"
#endif

namespace {

const int PLAYERS = 1000;
const int MAP_SIZE = 256;
const int VIEW = 8;
const uint32_t SPACE = 1001;
const uint32_t MAP_ID = 1;
const uint32_t AID = 7;
const uint16_t C2M_MOVE = 1102;
const uint16_t C2M_MOVE_QUIET = 1106;
const uint16_t C2M_IGNORED = 1199;
const size_t MOVES = 4096;

struct Move {
    int player;  // 0-based
    float x, y;
};

std::string g_dir;

void writeMap(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const uint32_t hdr[9] = {0x0070616D, 0, 1, MAP_ID, MAP_SIZE, MAP_SIZE, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(hdr), sizeof(hdr));
    const uint8_t cell[4] = {1, 0, 0, 0};
    for (int i = 0; i < MAP_SIZE * MAP_SIZE; ++i) out.write(reinterpret_cast<const char*>(cell), 4);
}

// Moves of one step of up to 3 cells in each direction (mostly crossing cells): MOVES / 2 random steps, then
// the same steps backwards, so every player ends where it started and the sequence can repeat without jumps.
// The same moves serve every loop.
std::vector<Move> makeMoves(const std::vector<std::pair<float, float>>& start) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> step(-3, 3);
    std::vector<std::pair<float, float>> pos = start;
    std::vector<Move> moves;
    std::vector<Move> back;  // the position each move left
    for (size_t i = 0; i < MOVES / 2; ++i) {
        const int p = static_cast<int>(i % PLAYERS);
        float x = pos[p].first + static_cast<float>(step(rng));
        float y = pos[p].second + static_cast<float>(step(rng));
        if (x < 1 || x > MAP_SIZE - 2) x = pos[p].first;
        if (y < 1 || y > MAP_SIZE - 2) y = pos[p].second;
        back.push_back({p, pos[p].first, pos[p].second});
        pos[p] = {x, y};
        moves.push_back({p, x, y});
    }
    moves.insert(moves.end(), back.rbegin(), back.rend());
    return moves;
}

std::vector<std::pair<float, float>> startPositions() {
    std::mt19937 rng(777);
    // Dense enough that a view of 8 holds a few dozen players.
    std::uniform_int_distribution<int> coord(40, 120);
    std::vector<std::pair<float, float>> pos;
    for (int i = 0; i < PLAYERS; ++i) pos.push_back({coord(rng) + 0.5f, coord(rng) + 0.5f});
    return pos;
}

// The scene server's engine and links, set up once.
struct Scene {
    std::unique_ptr<KeystoneSocketMgr> keystoneMgr;
    std::unique_ptr<TerrainLuaEngine> engine;
    std::vector<Player*> players;
    std::vector<Move> moves;
    std::vector<Packet*> movePackets;
    std::vector<Packet*> quietPackets;
    Packet* ignored = nullptr;

    Scene() {
        char tmpl[] = "/tmp/terrain_bench_XXXXXX";
        g_dir = mkdtemp(tmpl);
        writeMap(g_dir + "/map_1.map");
        const std::string cfg = g_dir + "/bench.lua";
        std::ofstream(cfg) << "ARENA_ID = 7\nScriptDir = \"" CLUSTER_TEST_FIXTURES "/terrain/scripts/\"\n"
                           << "TerrainTest = { Fov = " << VIEW << " }\nLog = { Level = 6 }\n";
        ConfigFile::getInstance().SetSource(cfg.c_str(), nullptr);
        terrainAoiInit(g_dir + "/map_%u.map");
        keystoneMgr.reset(
            new KeystoneSocketMgr(&TerrainCrossData::getInstance(), &KeystonePacketHandle::getInstance()));
        engine.reset(new TerrainLuaEngine("terrain"));
        if (engine->init_lua() != 0 || engine->load_scripts() != 0 || !engine->isInterfaceComplete()) abort();

        const auto start = startPositions();
        for (int i = 0; i < PLAYERS; ++i) {
            const uint64_t gcid = (static_cast<uint64_t>(AID) << 32) | static_cast<uint32_t>(i + 1);
            Player* p = new Player(AID, 100000 + i, gcid, engine.get());
            ObjectMgr::getInstance().AddPlayer(p);
            Packet* init = new Packet(0, 64);
            char text[32];
            snprintf(text, sizeof(text), "%d %d", static_cast<int>(start[i].first),
                     static_cast<int>(start[i].second));
            init->writeString(text);
            init->resetRpos();
            if (engine->call_initPlayer(p, true, init, 0) != 1) abort();
            init->decRef();
            if (engine->call_enterMap(p, SPACE, MAP_ID, 1, true, 0) != 12345) abort();
            players.push_back(p);
        }
        moves = makeMoves(start);
        for (const Move& m : moves) {
            Packet* pkt = new Packet(0, 0, C2M_MOVE, 8);
            pkt->setUid(players[m.player]->getCharacterId());
            pkt->writeFloat(m.x);
            pkt->writeFloat(m.y);
            movePackets.push_back(pkt);
            Packet* quiet = pkt->clonePacket();
            quiet->setLuaOpCode(C2M_MOVE_QUIET);
            quietPackets.push_back(quiet);
        }
        ignored = new Packet(0, 0, C2M_IGNORED, 0);
        ignored->setUid(players[0]->getCharacterId());
        keystoneMgr->getOutput().clear();
    }

    // As the program's main does: the players go while the engine holding their script tables is open (the
    // engine here is the bench's own, closed when this ends, before the object manager's static would go).
    ~Scene() {
        ObjectMgr::getInstance().OnAppExit();
        terrainAoiExit();
        for (Packet* p : movePackets) p->decRef();
        for (Packet* p : quietPackets) p->decRef();
        if (ignored != nullptr) ignored->decRef();
        engine.reset();
        keystoneMgr.reset();
        const std::string rm = "rm -rf '" + g_dir + "'";
        if (system(rm.c_str()) != 0) perror("rm");
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// The scene server's handling of a client script message (KeystonePacketHandle): look-up, then the entry
// point.
void handleClientMessage(Scene& s, Packet* pkt) {
    pkt->resetRpos();
    Player* player = ObjectMgr::getInstance().GetPlayerByCharacterId(pkt->getUid());
    s.engine->call_mainIndex(player, player->getPlayerId(), pkt, 0);
}

void runMoves(benchmark::State& state, const std::vector<Packet*>& packets) {
    Scene& s = scene();
    size_t i = 0;
    for (auto _ : state) {
        handleClientMessage(s, packets[i]);
        if (++i == packets.size()) {
            i = 0;
            state.PauseTiming();
            s.keystoneMgr->getOutput().clear();  // the reports a link would have sent
            state.ResumeTiming();
        }
    }
    s.keystoneMgr->getOutput().clear();
    state.SetItemsProcessed(state.iterations());
}

void BM_ScriptMove(benchmark::State& state) {
    runMoves(state, scene().movePackets);
}

void BM_ScriptMoveQuiet(benchmark::State& state) {
    runMoves(state, scene().quietPackets);
}

void BM_ScriptNoop(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) handleClientMessage(s, s.ignored);
    state.SetItemsProcessed(state.iterations());
}

// The same moves on objects of their own, placed the same way, through the manager alone.
void BM_BareAoiMove(benchmark::State& state) {
    Scene& s = scene();
    const auto start = startPositions();
    const uint32_t space = SPACE + 1;
    std::vector<std::unique_ptr<aoi_obj>> objs;
    AOIOBJ_VECTOR appear, disappear;
    for (int i = 0; i < PLAYERS; ++i) {
        std::unique_ptr<aoi_obj> o(new aoi_obj());
        o->setHID(1, static_cast<uint32_t>(i + 1), start[i].first, start[i].second, VIEW);
        o->setLID(MAP_ID, space, static_cast<uint16_t>((i + 1) % 1000 + 1));
        appear.clear();
        aoi_manager::getInstance()->addObject(o.get(), appear);
        objs.push_back(std::move(o));
    }
    size_t i = 0;
    for (auto _ : state) {
        const Move& m = s.moves[i];
        appear.clear();
        disappear.clear();
        benchmark::DoNotOptimize(
            aoi_manager::getInstance()->updateFov(objs[m.player].get(), m.x, m.y, appear, disappear));
        if (++i == s.moves.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareAoiMove);
BENCHMARK(BM_ScriptMove);
BENCHMARK(BM_ScriptMoveQuiet);
BENCHMARK(BM_ScriptNoop);

}  // namespace

CLUSTER_BENCH_MAIN()
