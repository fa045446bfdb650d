// The scene server's peer handlers in-process, structure-aware: keystone's and vault's messages with the
// sample scripts and a generated 64x64 map loaded. The keystone link stands on a closed descriptor (what
// the handlers send stays queued); vault is a listener of the harness that never accepts, so the scene
// server's own blocking connect succeeds and its output stays queued too. At start-up both registrations are
// answered (keystone, then vault, which starts the script world). Each input then runs up to 96 steps; the
// low 3 bits of a step's first byte pick:
//   0 a keystone message, opcode from the handler's table (raw when bit 3 is set), a script message number
//     mostly from the sample world's, a character key of a few;
//   1 a character login with a nickname, the login flag and init data from the input;
//   2 an entry into a space (map 1 or any), 3 a new space or a removed one;
//   4 a vault message for the scripts; 5 a leave, logout or logout try;
//   6 a tick (the script update, the timers some milliseconds on); 7 a registration answer again (accepted or
//   refused), or with bit 4 the keystone link lost and a new one registered (with no, the same or a new
//   start identity of keystone).
// Oracle: nothing crashes; at the end every player logs out (or is saved and removed), none is left, and
// once all have logged out no area-of-interest object is left either.
// fuzz-flags: -detect_leaks=0 -max_len=16384
// (A full sequence of steps with bodies needs inputs of some kilobytes. The handlers keep state across
// inputs, so nearly every input ends with more allocations than frees and a per-input leak check would scan
// the whole heap each time; leaks are still reported when the run ends.)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "OpCodes.h"
#include "Terrain.h"
#include "TerrainAoi.h"
#include "TerrainCrossData.h"
#include "TerrainLuaEngine.h"
#include "fuzz_check.h"
#include "fuzz_clocks.h"
#include "fuzz_input.h"
#include "fuzz_packets.h"
#include "net/Packet.h"
#include "util/AppName.h"
#include "util/Clock.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"

namespace {

const uint32_t kOwnAid = 7;
const uint16_t kKeystoneOps[] = {0,    0,    31,   33,   34,   35,   37,   38,   40,   4008, 6001, 6003,
                                 6004, 6005, 6006, 6007, 6008, 6009, 6010, 6011, 6012, 6013, 6014};

uint64_t characterKey(FuzzInput& in) {
    return (static_cast<uint64_t>(kOwnAid) << 32) | (in.u8() % 4 + 1);
}

// The main loop's timers, `ms` later: a refused registration's retry runs once its delay has passed.
void runClocks(uint64_t ms) {
    Clock::setCurrFrameTime(Clock::getCurrFrameTime() + ms);
    Clock::check();
}

KeystoneSocketMgr* g_keystones = nullptr;
DatabaseSocketMgr* g_vaults = nullptr;
Terrain* g_app = nullptr;

void fromKeystone(Packet* p) {
    KeystonePacketHandle::getInstance().handle(g_keystones->getKeystoneSocket(), p);
}

void fromVault(Packet* p) {
    DatabasePacketHandle::getInstance().handle(g_vaults->getDatabaseSocket(), p);
}

// identity 0: an answer without keystone's start identity.
void answerKeystone(uint8_t result, uint64_t identity = 0) {
    Packet* p = makePacket(0, B2M_REGISTER_RSP, 0, "", 0);
    p->writeByte(result);
    p->writeUInt(kOwnAid);
    if (identity != 0) p->writeUInt64(identity);
    p->updateMsgSize();
    fromKeystone(p);
}

uint64_t g_keystoneIdentity = 1;

// The keystone link is lost and a new one registers, as the scene server's own reconnect would do; the
// answer names the same keystone, a restarted one or none.
void dropKeystone(uint8_t how) {
    KeystoneSocket* old = g_keystones->getKeystoneSocket();
    const unsigned mark = clockMark();
    old->onDisconnect();  // its connect at once fails (the link has no address), so a retry timer starts
    removeClocksSince(mark, "keystoneReconnect");
    KeystoneSocket* link = g_keystones->createThreadSocket();
    link->closeSocket();
    link->cancelFirstRegister();
    g_keystones->setKeystoneSocket(link);
    old->releaseRef();
    if (how % 3 == 2) ++g_keystoneIdentity;
    answerKeystone(0, how % 3 == 0 ? 0 : g_keystoneIdentity);
}

void answerVault(uint8_t result) {
    Packet* p = makePacket(0, D2M_REGISTER_RSP, 0, "", 0);
    p->writeByte(result);
    p->writeUInt(1);
    fromVault(p);
}

// A map file of the sample format: 64x64 open cells with a wall across the middle, one gap.
std::string writeMap(const std::string& dir) {
    std::string file;
    auto u32 = [&file](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    for (uint32_t v : {0x0070616Du, 0u, 1u, 1u, 64u, 64u, 0u, 0u, 0u}) u32(v);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) u32(x == 40 && y != 60 ? 0 : 1);
    const std::string path = dir + "/map_1.bin";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) abort();
    return dir + "/map_%u.bin";
}

// A loopback listener that never accepts: connects to it succeed and what is sent waits in its backlog.
int listenVault() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/terrain_fuzz_XXXXXX";
    if (!mkdtemp(dir)) abort();
    const std::string pattern = writeMap(dir);
    const std::string config = "ARENA_ID = 7\nHarborType = 0\nScriptDir = \"" CLUSTER_SOURCE_DIR
                               "/sample/scripts/\"\nLANG = \"en\"\nInternalNetThreadNum = 1\n"
                               "MapDataScenePath = \"" +
                               pattern +
                               "\"\n"
                               "Terrain = { ScriptDir = \"terrain\" }\n"
                               "Terrains = { [1] = { { MapId = \"1\", Shared = 500 } } }\n"
                               "Keystone = { Host = \"127.0.0.1\", MapPort = 1 }\n"
                               "Vault = { Host = \"127.0.0.1\", Port = " +
                               std::to_string(listenVault()) + " }\n";
    const std::string path = std::string(dir) + "/terrain.lua";
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(config.data(), 1, config.size(), f) != config.size() || fclose(f) != 0) abort();
    log_service::instance()->set_level(NONE);
    setAppID(1);
    objConfigFile.SetSource(path.c_str(), nullptr);
    TerrainCrossData& cross = TerrainCrossData::getInstance();
    cross.setTerrainId(1);
    g_app = new Terrain();
    g_app->setCrossData(&cross);
    cross.OnAppInit(g_app);
    g_vaults = new DatabaseSocketMgr(&cross, &DatabasePacketHandle::getInstance());
    g_keystones = new KeystoneSocketMgr(&cross, &KeystonePacketHandle::getInstance());
    if (!cross.init(false) || cross.getLuaEngine() == nullptr) abort();
    KeystoneSocket* link = g_keystones->createThreadSocket();
    link->closeSocket();
    g_keystones->setKeystoneSocket(link);
    // The first answer names keystone, so every input starts with the identity known: "same", "restarted"
    // and "none" then mean the same in every input, whatever the inputs before it named.
    answerKeystone(0, g_keystoneIdentity);  // connects to vault
    if (g_vaults->getDatabaseSocket() == nullptr) abort();
    answerVault(0);  // starts the script world
    // As the program's exit does: objects of players removed without leaving go with the scenes.
    atexit(terrainAoiExit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const size_t objectsBefore = terrainAoiLiveObjects();
    for (int steps = 0; in.n > 0 && steps < 96; ++steps) {
        const uint8_t kind = in.u8();
        const bool raw = kind & 8;
        switch (kind & 7) {
            case 0: {
                const uint16_t op = raw ? in.u16() : pickOpcode(kKeystoneOps, in.u8());
                const uint16_t lua = sampleLuaOpcode(in);
                const uint32_t id = in.u32();
                const uint64_t uid = characterKey(in);
                fromKeystone(makePacket(id, op, lua, in.bytes(), uid));
                break;
            }
            case 1: {
                const uint64_t key = characterKey(in);
                Packet* p = makePacket(in.u8(), B2M_CHARACTER_LOGIN, 0, "", 0);
                p->writeUInt64(key);
                p->writeUInt64(key);
                p->writeString(raw ? in.bytes().c_str() : "hero");
                p->writeBool(kind & 16);
                // The init data the scripts read (x, y, nick, moves, sequence), or raw bytes.
                Packet init(0, 64);
                if (raw) {
                    const std::string bytes = in.bytes();
                    if (!bytes.empty()) init.AppendBuf(bytes.data(), bytes.size());
                } else {
                    init.writeFloat(in.u8() % 64);
                    init.writeFloat(in.u8() % 64);
                    init.writeString("hero");
                    init.writeUInt(0);
                    init.writeUInt(in.u8());
                }
                p->writeInt(static_cast<int32_t>(init.dataSize()));
                if (init.dataSize() > 0) p->AppendBuf(init.datas(), init.dataSize());
                p->updateMsgSize();
                fromKeystone(p);
                break;
            }
            case 2: {
                Packet* p = makePacket(in.u8(), B2M_ENTER_MAP, 0, "", characterKey(in));
                p->writeUInt(in.u8() % 4);         // space id
                p->writeUInt(raw ? in.u32() : 1);  // map id
                p->writeUInt(in.u8() % 2);         // line id
                p->writeBool(kind & 16);           // at login
                p->updateMsgSize();
                fromKeystone(p);
                break;
            }
            case 3: {
                Packet* p = makePacket(0, raw ? B2M_REMOVE_SPACE : B2M_NEW_MAP, 0, "", 0);
                p->writeInt(in.u8() % 4);
                p->writeInt(raw ? static_cast<int32_t>(in.u32()) : 1);
                p->writeInt(in.u8() % 2);
                p->updateMsgSize();
                fromKeystone(p);
                break;
            }
            case 4: {
                const uint16_t lua = sampleLuaOpcode(in);
                const uint64_t uid = characterKey(in);
                fromVault(makePacket(in.u32(), raw ? in.u16() : 0, lua, in.bytes(), uid));
                break;
            }
            case 5: {
                static const uint16_t kLeave[] = {B2M_MAP_LEAVE, B2M_LOGOUT, B2M_TRYLOGOUT};
                Packet* p = makePacket(in.u8(), pickOpcode(kLeave, in.u8()), 0, "", characterKey(in));
                p->writeBool(kind & 16);
                p->updateMsgSize();
                fromKeystone(p);
                break;
            }
            case 6:
                TerrainCrossData::getInstance().getLuaEngine()->call_update();
                runClocks(in.u16());
                break;
            default:
                if (kind & 16)
                    dropKeystone(in.u8());
                else if (raw)
                    answerVault(in.u8() % 2);
                else
                    answerKeystone(in.u8() % 2);
                break;
        }
    }
    runClocks(60000);  // past the longest retry delay: no retry outlives its input
    // Everyone logs out as keystone would ask; a player that does not leave is saved and removed.
    std::vector<uint64_t> keys;
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers()) keys.push_back(entry.first);
    for (uint64_t key : keys) {
        Packet* p = makePacket(0, B2M_LOGOUT, 0, "", key);
        p->writeBool(false);
        p->updateMsgSize();
        fromKeystone(p);
    }
    const bool allLeft = ObjectMgr::getInstance().GetAllPlayers().empty();
    // As a stop would: saved, and removed at once or (awaiting vault) at the end.
    g_app->startExitSaves();
    keys.clear();
    for (const auto& entry : ObjectMgr::getInstance().GetAllPlayers()) keys.push_back(entry.first);
    for (uint64_t key : keys) {
        Player* p = ObjectMgr::getInstance().GetPlayerByCharacterId(key);
        if (p != nullptr) ObjectMgr::getInstance().RemovePlayer(p);
    }
    CHECK(ObjectMgr::getInstance().GetAllPlayers().empty());
    // A player that logged out left its scene: no area-of-interest object outlives its player.
    if (allLeft) CHECK(terrainAoiLiveObjects() == objectsBefore);
    return 0;
}
