// keystone's peer handlers in-process, structure-aware: the gateway, scene-server, vault and command-port
// handles with the sample scripts loaded. Sockets count as connected but have no descriptor, so what the
// handlers send stays in the sockets' queues. Each input first replays valid registrations (vault answer,
// own gateway, one scene server, one administration tool) so messages pass the "not registered" gates,
// then runs up to 96 steps; each step's first byte picks:
//   low 3 bits  0-3 a message to a family (0 gateway, 1 scene server, 2 vault, 3 command port) whose opcode
//               comes from that handler's table (or is raw when bit 3 is set), a script message number
//               mostly from the sample world's, and a body from the input;
//               4 a registration (right or wrong; a gateway's with or without its start identity) on a
//               socket of a family;
//               5 a disconnect (and a new socket in its place; with bit 3 the vault link, whose successor
//               registers again);
//               6 a tick after the clock moved on (the next byte: below 128 that many seconds modulo 16,
//               else 30 s steps up to about an hour), as the main loop runs it: player sweep, registrations
//               waiting for the administration guard, stale administration links, the own gateway's
//               absence, entries waiting for an away scene server, script update;
//               7 the command port's message handed to the scripts before any token check;
//   high bits   which of two sockets of the family.
// The clock the ticks pass starts at the wall clock with each input and only moves on within it, so the
// time-outs (logout, a gateway gone, an entry's retries, notes of given-up players) fire when an input
// lets enough time pass.
// Oracle: nothing crashes; once every gateway and scene server has gone the indexes are empty again; with
// nobody left to play them, every player is logged out once the time-outs have passed (no ghost survives
// the input, and no player carries over into the next); and once the registrations waiting for the
// administration guard are served, nothing holds a dropped connection any more (a held one keeps its
// queues, some kilobytes, for the rest of the run).
// Each input starts with the guard's wrong tokens forgotten, so the valid registration above is checked at
// once and an input replays alike whatever ran before it.
// Seeds and the dictionary come from fuzz/keystone_peers_seeds.py (login, moves between scene servers,
// link drops, logouts); KEYSTONE_FUZZ_LOG=<path> logs at INFO there, to follow an input.
// fuzz-flags: -detect_leaks=0 -max_len=8192
// (A full sequence of steps with bodies needs inputs of some kilobytes. The handlers keep state across
// inputs, so nearly every input ends with more allocations than frees and a per-input leak check would scan
// the whole heap each time; leaks are still reported when the run ends.)
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CommanderSocket.h"
#include "CommanderSocketHandle.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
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
#include "fuzz_check.h"
#include "fuzz_clocks.h"
#include "fuzz_input.h"
#include "fuzz_packets.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"

namespace {

const uint32_t kOwnAid = 7;
const char kToken[] = "fuzz-token";
const uint16_t kAntiAddiction = 30000;

const uint16_t kGatewayOps[] = {0, 34, 35, 36, 37, 38, 40, 2006, 4019, 4020, 4021, 4034, 4038, 4039, 10001};
const uint16_t kTerrainOps[] = {34,   35,   36,   37,   38,   40,   4001, 4003, 4004, 4005,
                                4006, 4007, 4008, 4012, 4014, 4015, 4016, 4018, 4032, 4036};
const uint16_t kVaultOps[] = {0, 0, 0, 4002, 4013, 4037};
const uint16_t kCommandOps[] = {0, 7, 4009, 4010, 4011, 4012, 4013, 4030, 4035, 10001, 30000};

DatabaseSocketMgr* g_db = nullptr;
ProxySocketMgr* g_proxies = nullptr;
TerrainSocketMgr* g_terrains = nullptr;
CommanderSocketMgr* g_commanders = nullptr;
DatabaseSocket* g_vault = nullptr;
// The clock the ticks pass (see the top).
time_t g_now = 0;

// One socket per slot and family; a fresh socket is accepted on no descriptor: it counts as connected (the
// handlers serve only connected peers) and what is sent to it stays queued. A dropped socket keeps the
// harness's reference until the input ends.
struct Sockets {
    ProxySocket* gateway[2] = {};
    TerrainSocket* terrain[2] = {};
    CommanderSocket* tool[2] = {};

    template <class S>
    static S* accepted(S* s) {
        s->accept(nullptr);
        return s;
    }
    static ProxySocket* newGateway() { return accepted(g_proxies->createThreadSocket(INVALID_FD)); }
    static TerrainSocket* newTerrain() { return accepted(g_terrains->createThreadSocket(INVALID_FD)); }
    static CommanderSocket* newTool() {
        return accepted(new CommanderSocket(g_commanders, INVALID_FD));  // unregistered until its token
    }
    // The frame's disconnect: closed, onDisconnect, no longer connected.
    template <class S>
    void drop(S*& s, S* fresh) {
        s->disconnect();
        dropped.push_back(s);
        s = fresh;
    }
    // The harness's reference is the last one on every dropped socket.
    void release() {
        for (Socket* s : dropped) {
            CHECK(s->getRefCount() == 1);
            s->releaseRef();
        }
        dropped.clear();
    }
    std::vector<Socket*> dropped;
};

// `identity`: the gateway's start identity, 0 for none (a gateway that sends none).
void registerGateway(ProxySocket* s, uint32_t aid, uint16_t type, uint64_t identity) {
    Packet* p = makePacket(0, P2B_REGISTER, 0, "", 0);
    p->writeUShort(type);
    p->writeUInt(aid);
    p->writeString("127.0.0.1");
    p->writeUInt(27610);
    if (identity != 0) p->writeUInt64(identity);
    sProxyPacketHandle->handle(s, p);
}

// Runs maps 1 to `maps`, each a segment of its own with room for 100 players.
void registerTerrain(TerrainSocket* s, uint16_t id, bool first, uint32_t maps) {
    Packet* p = makePacket(0, M2B_REGISTER, 0, "", 0);
    p->writeBool(first);
    p->writeUShort(id);
    p->writeUInt(maps);
    for (uint32_t m = 1; m <= maps; ++m) {
        p->writeUInt64(static_cast<uint64_t>(m) << 32 | m);  // from, to
        p->writeInt(100);
    }
    sTerrainPacketHandle->handle(s, p);
}

void registerTool(CommanderSocket* s, bool rightToken) {
    Packet* p = makePacket(0, CM2B_REGISTER, 0, "", 0);
    p->writeString(rightToken ? kToken : "wrong");
    sCommanderSocketHandle->handle(s, p);
}

void answerVault(uint8_t result) {
    Packet* p = makePacket(0, D2B_REGISTER_RSP, 0, "", 0);
    p->writeByte(result);
    p->writeInt(1);
    sDatabasePacketHandle->handle(g_vault, p);
}

// The vault link is lost and a new one registers, as keystone's own reconnect would do: what was queued for
// the old link is carried to the new one.
void dropVault() {
    DatabaseSocket* old = g_vault;
    const unsigned mark = clockMark();
    old->onDisconnect();  // its connect at once fails (no vault here), so a retry timer starts
    removeClocksSince(mark, "DatabaseReconnect");
    g_vault = g_db->createThreadSocket();
    g_vault->closeSocket();
    g_db->setDatabaseSocket(g_vault);
    old->releaseRef();
    answerVault(0);
}

// One pass of the main loop's own work at g_now, in its order.
void tick() {
    sObjectMgr->checkPlayers(g_now);
    sCommanderSocketHandle->servePendingLogins();
    sCommanderSocketHandle->closeStaleConnections();
    sProxyPacketHandle->checkOwnGatewayAbsence(g_now);
    sTerrainPacketHandle->returnWaitingEntries(g_now);
    sKeystoneCrossData->getLuaEngine()->call_update();
}

// Every peer is gone: the time-outs pass, in steps the sweep's retries can follow, until no player is left
// (or it is plain that one stays), then far enough for the notes of given-up players to be dropped.
void drainPlayers() {
    const time_t kStep = 100;  // past the logout time-out and the scene-server answer wait
    const int kMaxSteps = 64;  // well past every retry limit
    for (int i = 0; i < kMaxSteps && sObjectMgr->GetPlayerAmount() != 0; ++i) {
        g_now += kStep;
        tick();
    }
    g_now += 4000;
    tick();
}

// Says what is left of each player that the drain did not log out, before the check stops the target.
void describeLeftPlayers() {
    for (const auto& entry : sObjectMgr->GetAllPlayers()) {
        const Player* p = entry.second;
        fprintf(stderr,
                "left: gpid=%llu gcid=%llu status=%d logoutTime=%+ld space=%u target=%u moving=%d handOver=%d "
                "retries=%u\n",
                static_cast<unsigned long long>(p->getPlayerId()),
                static_cast<unsigned long long>(p->getCharacterId()), static_cast<int>(p->getPlayerStatus()),
                static_cast<long>(p->getLogoutTime() - g_now),
                p->getSpace() != nullptr ? static_cast<unsigned>(p->getSpace()->m_spaceId) : 0u,
                static_cast<unsigned>(p->getEnterSpaceId()), p->isTeleporting() ? 1 : 0,
                p->getHandOver() != nullptr ? 1 : 0, static_cast<unsigned>(p->getEntryRetries()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/keystone_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    // The settings a start needs, the ports included: nothing listens on them here.
    const std::string config = "ARENA_ID = 7\nHarborType = 0\nScriptDir = \"" CLUSTER_SOURCE_DIR
                               "/sample/scripts/\"\nLANG = \"en\"\nInternalNetThreadNum = 1\n"
                               "Keystone = { ScriptDir = \"Keystone\", ProxyPort = 1, MapPort = 2, "
                               "CommanderPort = 3, CommanderToken = \"" +
                               std::string(kToken) +
                               "\", CommanderMaxTries = 1000000000 }\n"
                               "Vault = { Host = \"127.0.0.1\", Port = 1 }\nHarbor = { Port = 27610 }\n";
    if (write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) abort();
    close(fd);
    if (const char* log = getenv("KEYSTONE_FUZZ_LOG"))
        log_service::instance()->init(INFO, log, 64, 1, 0);
    else
        log_service::instance()->set_level(NONE);
    objConfigFile.SetSource(path, nullptr);
    unlink(path);
    KeystoneCrossData* cross = sKeystoneCrossData;
    g_db = new DatabaseSocketMgr(cross, sDatabasePacketHandle);
    g_proxies = new ProxySocketMgr(cross, sProxyPacketHandle);
    g_terrains = new TerrainSocketMgr(cross, sTerrainPacketHandle);
    g_commanders = new CommanderSocketMgr(cross, sCommanderSocketHandle);
    cross->init(false);
    if (cross->getLuaEngine() == nullptr) abort();
    g_vault = g_db->createThreadSocket();
    g_vault->closeSocket();
    g_db->setDatabaseSocket(g_vault);
    answerVault(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    g_now = time(nullptr);
    sCommanderSocketHandle->forgetWrongTokens();
    Sockets s;
    for (int i = 0; i < 2; ++i) {
        s.gateway[i] = Sockets::newGateway();
        s.terrain[i] = Sockets::newTerrain();
        s.tool[i] = Sockets::newTool();
    }
    registerGateway(s.gateway[0], kOwnAid, 0, 1);
    registerTerrain(s.terrain[0], 1, true, 2);
    registerTool(s.tool[0], true);
    // Without these every message below would meet a closed door.
    CHECK(g_proxies->getProxySocket() == s.gateway[0]);
    CHECK(s.terrain[0]->isLoginIn());

    for (int steps = 0; in.n > 0 && steps < 96; ++steps) {
        const uint8_t kind = in.u8();
        const int slot = (kind >> 4) & 1;
        const bool raw = kind & 8;
        switch (kind & 7) {
            case 0: {
                const uint16_t op = raw ? in.u16() : pickOpcode(kGatewayOps, in.u8());
                const uint16_t lua = sampleLuaOpcode(in);
                const uint32_t id = in.u32();
                const uint64_t aid = in.u8() % 2 ? kOwnAid : in.u32();
                const uint64_t uid = (aid << 32) | in.u8() % 4;
                sProxyPacketHandle->handle(s.gateway[slot], makePacket(id, op, lua, in.bytes(), uid));
                break;
            }
            case 1: {
                const uint16_t op = raw ? in.u16() : pickOpcode(kTerrainOps, in.u8());
                const uint16_t lua = sampleLuaOpcode(in);
                const uint32_t id = in.u32();
                const uint64_t uid = (static_cast<uint64_t>(kOwnAid) << 32) | in.u8() % 4;
                sTerrainPacketHandle->handle(s.terrain[slot], makePacket(id, op, lua, in.bytes(), uid));
                break;
            }
            case 2: {
                const uint16_t op = raw ? in.u16() : pickOpcode(kVaultOps, in.u8());
                if (op == D2B_REGISTER_RSP) break;  // a refusal would shut the one vault link
                const uint16_t lua = sampleLuaOpcode(in);
                const uint32_t id = in.u32();
                const uint64_t uid = (static_cast<uint64_t>(kOwnAid) << 32) | in.u8() % 4;
                sDatabasePacketHandle->handle(g_vault, makePacket(id, op, lua, in.bytes(), uid));
                break;
            }
            case 3: {
                const uint16_t op = raw ? in.u16() : pickOpcode(kCommandOps, in.u8());
                const uint16_t lua = op == kAntiAddiction ? kAntiAddiction : sampleLuaOpcode(in);
                const uint64_t uid = (static_cast<uint64_t>(kOwnAid) << 32) | in.u8() % 4;
                sCommanderSocketHandle->handle(s.tool[slot], makePacket(0, op, lua, in.bytes(), uid));
                break;
            }
            case 4: {
                const uint8_t how = in.u8();
                switch (how % 3) {
                    case 0: {
                        const uint32_t aid = how & 8 ? kOwnAid : in.u32();
                        const uint16_t type = how & 16 ? in.u16() : 0;
                        // The same gateway process (1) or one started again (2, 3).
                        const uint64_t identity = how & 32 ? in.u8() % 3 + 1 : 0;
                        registerGateway(s.gateway[slot], aid, type, identity);
                        break;
                    }
                    case 1:
                        registerTerrain(s.terrain[slot], in.u16() % 8, how & 8, in.u8() % 4);
                        break;
                    default:
                        registerTool(s.tool[slot], how & 8);
                        break;
                }
                break;
            }
            case 5: {
                if (raw) {
                    dropVault();
                    break;
                }
                switch (in.u8() % 3) {
                    case 0:
                        s.drop(s.gateway[slot], Sockets::newGateway());
                        break;
                    case 1:
                        s.drop(s.terrain[slot], Sockets::newTerrain());
                        break;
                    default:
                        s.drop(s.tool[slot], Sockets::newTool());
                        break;
                }
                break;
            }
            case 6: {
                const uint8_t b = in.u8();
                g_now += b < 128 ? b % 16 : (b - 127) * 30;
                tick();
                break;
            }
            default: {  // the anti-addiction answer: scripts first, no token
                sCommanderSocketHandle->handle(s.tool[slot],
                                               makePacket(0, kAntiAddiction, kAntiAddiction, in.bytes(), 0));
                break;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        s.drop(s.gateway[i], static_cast<ProxySocket*>(nullptr));
        s.drop(s.terrain[i], static_cast<TerrainSocket*>(nullptr));
        s.drop(s.tool[i], static_cast<CommanderSocket*>(nullptr));
    }
    CHECK(g_proxies->getProxySocket() == nullptr);
    CHECK(g_terrains->getMapId2TerrainHashMap().empty());
    drainPlayers();
    if (sObjectMgr->GetPlayerAmount() != 0) describeLeftPlayers();
    CHECK(sObjectMgr->GetPlayerAmount() == 0);
    // Every connection is gone: the waiting registrations let go of theirs.
    sCommanderSocketHandle->servePendingLogins();
    s.release();
    return 0;
}
