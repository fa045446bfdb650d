// vault's peer-link handling in-process, structure-aware: registration (new sids, resumes, take-overs of a
// live or lost link, refusals), the gates before and after registration, lost links and their reaping,
// and routing by sid. Links stand on closed descriptors, so what vault sends stays queued. Script traffic
// reaches a Lua worker running the sample scripts when VAULT_FUZZ_MYSQL names a MariaDB server ("host port
// user password database"; the database holds sample/sql/characters.sql): the worker handles each message on
// the fuzzing thread, as its own thread would, and answers through the sid table. Without it (CI's short
// runs) script traffic is classified only. Each input starts a fresh worker on an emptied table, so what
// an input does to the scripts' globals and the rows does not reach the next. Reload requests are never
// dispatched. Up to four links; each
// step's first byte picks in its low 3 bits:
//   0 a registration (scene-server or keystone kind, a server index, sid 0, a granted sid or any);
//   1 a message with an opcode from the handler's table, a character key of a few and a body; 2 the link is
//   lost (a new link takes its slot); 3 the reaping sweep, before or after the timeout; 4 a packet routed to
//   a sid;
// and in its high bits the link. Oracle: nothing crashes; a take-over leaves the sid with the new link;
// once every link is lost and reaped no sid is left.
// fuzz-flags: -detect_leaks=0
// (Granted sids and the sid counter persist across inputs, as in a running vault; leaks are still reported
// when the run ends.)
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "ClientSocket.h"
#include "ClientSocketPacketHandle.h"
#include "LuaThreadPacketHandle.h"
#include "OpCodes.h"
#include "PeerMessages.h"
#include "VaultCrossData.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "fuzz_packets.h"
#include "net/LuaOpCodes.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"

namespace {

const int kLinks = 4;
const uint16_t kOps[] = {0, 0, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1010, 1015, 1016, 4002, 9999};
const int kLostTimeout = 30;

ClientSocketMgr* g_mgr = nullptr;
LuaThreadPacketHandle* g_worker = nullptr;
bool g_withWorker = false;

// A Lua string literal holding `text` as it is (quotes, backslashes and control bytes escaped).
std::string luaText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 32 || c == 127) {
            char code[5];
            snprintf(code, sizeof code, "\\%03u",
                     static_cast<unsigned>(c));  // three digits: a digit after stays one
            out += code;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out + "\"";
}

// The settings a worker reads, with the database of VAULT_FUZZ_MYSQL; false without one.
bool configureWorker() {
    const char* env = getenv("VAULT_FUZZ_MYSQL");
    if (env == nullptr || *env == '\0') return false;
    std::istringstream words(env);
    std::string host, port, user, password, database;
    if (!(words >> host >> port >> user >> password >> database) ||
        port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
        fprintf(stderr, "VAULT_FUZZ_MYSQL wants \"host port user password database\"\n");
        abort();
    }
    const std::string config =
        "ARENA_ID = 7\nScriptDir = " + luaText(CLUSTER_SOURCE_DIR "/sample/scripts/") +
        "\nLANG = \"en\"\nLuaThreadCount = 1\nRegionThreadCount = 1\n"
        "RegionServerDomain = \"http://127.0.0.1:1\"\n"
        "RegionServerDomainAddGold = \"http://127.0.0.1:1\"\nRegionServerToken = \"t\"\n"
        // Vault.Port is a setting a start needs: nothing listens on it here.
        "Vault = { ScriptDir = \"vault\", Port = 1 }\nMysql = { hostname = " +
        luaText(host) + ", port = " + port + ", username = " + luaText(user) +
        ", password = " + luaText(password) + ", database = " + luaText(database) + " }\n";
    char path[] = "/tmp/vault_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) abort();
    close(fd);
    objConfigFile.SetSource(path, nullptr);
    unlink(path);
    return VaultCrossData::getInstance().init(false);
}

// A worker as vault starts one, on an emptied table.
void startWorker() {
    delete g_worker;
    g_worker = new LuaThreadPacketHandle(0);
    g_worker->initLua(&VaultCrossData::getInstance());
    if (!g_worker->getDatabase()->WaitExecuteNA("DELETE FROM characters")) abort();
    g_worker->lua_init_world();
}

// As a worker's thread does with what the handler queued to it; the line-state gate runs first, as there.
void toWorker(ClientSocket* s, Packet* p) {
    const uint32_t cid = p->getCid();
    if (LuaOpCodes::checkLineState(p->getLuaOpCode(), cid != 0 ? &cid : nullptr))
        g_worker->handlePacket(s, p);
    p->decRef();
}

ClientSocket* newLink() {
    ClientSocket* s = new ClientSocket(g_mgr, INVALID_FD);
    s->closeSocket();
    return s;
}

// As vault's sweep does: an expired lost link leaves the table and is closed.
void reap(time_t now) {
    for (ClientSocket* s : g_mgr->takeExpiredLostLinks(now, kLostTimeout)) {
        s->logout();
        if (s->isConnected()) s->disconnect();
        s->releaseRef();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log_service::instance()->set_level(NONE);
    g_mgr = new ClientSocketMgr(&VaultCrossData::getInstance(), &ClientSocketPacketHandle::getInstance());
    g_withWorker = configureWorker();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    ClientSocketPacketHandle& handle = ClientSocketPacketHandle::getInstance();
    ClientSocket* links[kLinks];
    for (ClientSocket*& s : links) s = newLink();
    std::vector<uint32_t> granted;
    if (g_withWorker) startWorker();

    for (int steps = 0; in.n > 0 && steps < 64; ++steps) {
        const uint8_t kind = in.u8();
        const int slot = (kind >> 4) % kLinks;
        ClientSocket* s = links[slot];
        switch (kind & 7) {
            case 0: {
                const uint8_t how = in.u8();
                const uint16_t index = in.u8() % 3;
                uint32_t sid = 0;
                if (how % 3 == 1 && !granted.empty()) sid = granted[in.u8() % granted.size()];
                if (how % 3 == 2) sid = in.u32();
                Packet* p = makePacket(in.u8(), how & 8 ? B2D_REGISTER : M2D_REGISTER, 0, "");
                p->writeUShort(index);
                p->writeUInt(sid);
                p->updateMsgSize();
                const bool wasRegistered = s->isLoginIn();
                handle.handle(s, p);
                if (!wasRegistered && s->isLoginIn()) {
                    granted.push_back(s->getSid());
                    ClientSocket* holder = g_mgr->getClientSocket(s->getSid());
                    CHECK(holder == s);
                    holder->releaseRef();
                }
                break;
            }
            case 1: {
                const uint16_t op = pickOpcode(kOps, in.u8());
                const uint16_t lua = sampleLuaOpcode(in);
                const bool registered = s->isLoginIn() || s->getRouteSid() != 0;
                const PeerAction action = classifyPeerPacket(registered, op, lua);
                const uint32_t id = in.u32();
                const uint64_t uid = (static_cast<uint64_t>(7) << 32) | (in.u8() % 4 + 1);
                const std::string body = in.bytes();
                if (action == PEER_LUA && g_worker != nullptr) {
                    toWorker(s, makePacket(id, op, lua, body, uid));
                    break;
                }
                // Reloads, and script traffic without a worker, are not part of this target.
                if (action == PEER_LUA || action == PEER_LUA_RELOAD || action == PEER_CFG_RELOAD) break;
                handle.handle(s, makePacket(id, op, lua, body, uid));
                break;
            }
            case 2:
                s->onDisconnect();
                s->releaseRef();
                links[slot] = newLink();
                break;
            case 3:
                reap(time(nullptr) + (in.u8() & 1 ? kLostTimeout : 0));
                break;
            default: {
                const uint32_t sid =
                    granted.empty() || (kind & 8) ? in.u32() : granted[in.u8() % granted.size()];
                Packet* p = makePacket(0, 0, 1102, in.bytes());
                g_mgr->sendToSid(sid, p);  // takes the packet either way
                break;
            }
        }
    }
    for (ClientSocket* s : links) {
        s->onDisconnect();
        s->releaseRef();
    }
    reap(time(nullptr) + kLostTimeout);
    for (uint32_t sid : granted) CHECK(!g_mgr->hasSid(sid));
    return 0;
}
