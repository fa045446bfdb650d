// The gateway's client packet path, structure-aware, with the sample scripts loaded: the sequence check,
// re-stamping and dispatch of client packets (register with right and wrong digests, queue query, ping, role
// leave, game messages, the probe), whole frames from the wire (plaintext in the input, scrambled here with
// the connection's key stream, framed by the socket's own reader and dispatched as the main loop does),
// to-client packets with arbitrary routing prefixes through a forwarder, the keystone link's commands, its
// loss (the new link serves nothing until keystone answers its registration, as a reconnect does: until then
// logouts are kept), the registration answer (naming the same keystone, a restarted one or none) and the tick
// (registration deadlines). Up to three client connections per input, accepted on socketpairs so they
// count as connected and logins bind them into the key map; they meet on one key map, so take-overs, the
// cap and the waiting list are reached. Oracle: nothing crashes, and once every connection has disconnected
// the key map, the waiting list and the online count are empty again.
// fuzz-flags: -detect_leaks=0 -max_len=16384
// (A full sequence of steps with bodies needs inputs of some kilobytes. The handlers keep state across
// inputs, so nearly every input ends with more allocations than frees and a per-input leak check would scan
// the whole heap each time; leaks are still reported when the run ends.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "ForwardPacketToClientRunnable.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "OpCodes.h"
#include "ProxyCrossData.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "fuzz_packets.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"

namespace {

const int kSockets = 3;
const uint32_t kOwnAid = 7;
const uint16_t kLinkOpcodes[] = {0,  7,    34,   35,   36,   37,   38,   39,  40,
                                 49, 2001, 2002, 2003, 2005, 2008, 4006, 9999};

ClientSocketMgr* g_clients = nullptr;
KeystoneClientSocketMgr* g_links = nullptr;
ForwardPacketToClientRunnable* g_forwarder = nullptr;
uint64_t g_keystoneIdentity = 1;  // the start identity of the keystone the link registers with
uint64_t g_nowMs = 0;  // the harness's main-loop time: only moves forward, as the registration deadlines need

// A client connection as the listener makes it, and the harness's end of its stream.
struct Client {
    ClientSocket* socket = nullptr;
    int peer = -1;
    unsigned int counter = 0;  // the key-stream position of what was written so far

    void open() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
        socket = new ClientSocket(g_clients, fds[0], 4096);
        socket->accept(nullptr);
        peer = fds[1];
        counter = 0;
    }
    // The frame's disconnect: closes, runs onDisconnect and leaves the connection unconnected.
    void close() {
        socket->disconnect();
        socket->releaseRef();
        ::close(peer);
    }
    // Writes plaintext bytes scrambled as a game client does, lets the socket frame them and dispatches
    // what was framed. A stream the reader refuses ends the connection, as the I/O thread would.
    void stream(const std::string& plain) {
        if (plain.empty()) return;
        std::string wire = plain;
        EncryptPkg(reinterpret_cast<unsigned char*>(&wire[0]), static_cast<int>(wire.size()), counter);
        if (::send(peer, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) return;
        socket->readCallback(0);
        ClientPacketHandle::getInstance().handlePacketList();
        if (socket->isNetErrorOccur()) {
            close();
            open();
        }
    }
};

// A keystone link as the reconnect makes it: connected, registration sent, not yet answered, so it serves
// no area id.
KeystoneClientSocket* newLink() {
    KeystoneClientSocket* link = g_links->createThreadSocket("fuzzLink", 0, kOwnAid);
    link->accept(nullptr);
    return link;
}

// keystone's registration answer on the link: the link is bound to the own area id and kept logouts go out.
// `how` names the same keystone, a restarted one or none (an older keystone).
void answerRegistration(KeystoneClientSocket* link, uint8_t how) {
    if (how % 3 == 2) ++g_keystoneIdentity;
    Packet* p = makePacket(0, B2P_REGISTER_RSP, 0, "");
    p->writeUInt(kOwnAid);
    p->writeUInt(ProxyCrossData::getInstance().getHarborType());
    p->writeUInt(4000);
    if (how % 3 != 0) p->writeUInt64(g_keystoneIdentity);
    p->updateMsgSize();
    KeystonePacketHandle::getInstance().handle(link, p);
    CHECK(link->isLoginIn() && g_links->getKeystoneByAid(kOwnAid) == link);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/harbor_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    const char config[] =
        "ARENA_ID = 7\nInternalNetThreadNum = 1\nClientNetThreadNum = 1\nMaxOnlinePlayerNum = "
        "1\nMaxWaitPlayerNum = 1\n"
        "ScriptDir = \"" CLUSTER_SOURCE_DIR
        "/sample/scripts/\"\nLANG = \"en\"\n"
        // The settings a start needs, the ports included: nothing listens on or connects to them here.
        "Harbor = { Port = 1, RegisterBurst = 1000000000, RegisterPerSecond = 1000000, ScriptDir = \"harbor\" }\n"
        "Keystones = { { Host = \"127.0.0.1\", ProxyPort = 2 } }\n"
        "Log = { LimitLines = 1 }\n";
    if (write(fd, config, sizeof(config) - 1) != static_cast<ssize_t>(sizeof(config) - 1)) abort();
    close(fd);
    ConfigFile::getInstance().SetSource(path, nullptr);
    unlink(path);
    ProxyCrossData& pcd = ProxyCrossData::getInstance();
    g_links = new KeystoneClientSocketMgr(&pcd, &KeystonePacketHandle::getInstance());
    g_clients = new ClientSocketMgr(&pcd, &ClientPacketHandle::getInstance());
    pcd.setClientSocketMgr(g_clients);
    pcd.init(false);
    if (pcd.getLuaEngine() == nullptr) abort();
    g_forwarder = new ForwardPacketToClientRunnable(1, g_clients);
    g_nowMs = g_GlobalVars.UNIX_MS_TIME;
    // The keystone is known from the start, so "same", "restarted" and "none" mean the same in every input.
    KeystoneClientSocket* link = newLink();
    answerRegistration(link, 1);
    link->setDontAutoReconnect();
    link->disconnect();
    link->releaseRef();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    ClientPacketHandle& ch = ClientPacketHandle::getInstance();
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    ProxyCrossData& pcd = ProxyCrossData::getInstance();
    Client clients[kSockets];
    for (Client& c : clients) c.open();
    KeystoneClientSocket* link = newLink();
    if (in.u8() & 1) answerRegistration(link, 1);

    for (int steps = 0; in.n > 0 && steps < 64; ++steps) {
        const uint8_t kind = in.u8();
        Client& c = clients[(kind >> 4) % kSockets];
        ClientSocket* s = c.socket;
        switch (kind & 7) {
            case 0:
            case 1: {  // a client packet, usually in sequence
                const uint8_t op = in.u8() % 50;
                const uint16_t lua = op == 0 ? static_cast<uint16_t>(in.u8() | 0x100) : 0;
                const uint32_t seq = (kind & 8) ? in.u32() : s->getRecvPackNum() + 1;
                Packet* p = makePacket(seq, op, lua, in.bytes());
                if (op == 49)
                    ch.handleMonitorPacket(s, p);
                else
                    ch.handlePacket(s, p);
                p->decRef();
                break;
            }
            case 2: {  // a register request with the right digest
                const uint32_t aid = in.u8() % 3 == 0 ? 0 : kOwnAid;
                const uint32_t pid = in.u8() % 4;
                Packet* p = makePacket(s->getRecvPackNum() + 1, 1, 0, "");
                p->writeUInt(aid);
                p->writeUInt(pid);
                p->writeString(ClientPacketHandle::registerDigest(pcd.getRegisterSalt(), aid, pid).c_str());
                ch.handlePacket(s, p);
                p->decRef();
                break;
            }
            case 3: {  // a to-client packet with an arbitrary routing prefix
                Packet* p = makePacket(in.u32(), 0, 2000, in.bytes());
                g_forwarder->doForwardToClient(p);
                p->decRef();
                break;
            }
            case 4: {  // a keystone message
                const uint16_t op = kLinkOpcodes[in.u8() % (sizeof(kLinkOpcodes) / sizeof(kLinkOpcodes[0]))];
                Packet* p = makePacket(in.u32(), op, 0, in.bytes());
                p->setUid((static_cast<uint64_t>(kOwnAid) << 32) | (in.u8() % 4));
                kh.handle(link, p);  // releases the packet
                break;
            }
            case 5:  // frames from the wire
                c.stream(in.bytes());
                break;
            case 6:  // the tick: registration deadlines passed or not
                g_nowMs += in.u16() * 10u;
                g_clients->checkAuthDeadlines(g_nowMs);
                break;
            default:
                if ((kind & 24) == 24) {  // keystone answers the link's registration
                    answerRegistration(link, in.u8());
                    break;
                }
                if (kind & 8) {  // the keystone link is lost; a new one has to register again
                    link->setDontAutoReconnect();  // the harness stands in for the reconnect
                    link->disconnect();
                    link->releaseRef();
                    link = newLink();
                    CHECK(g_links->getKeystoneByAid(kOwnAid) == nullptr);
                    break;
                }
                c.close();  // a connection goes away
                c.open();
                break;
        }
    }
    for (Client& c : clients) c.close();
    // The next pass drops the deadline watch's references of the closed connections.
    g_nowMs += ClientSocketMgr::AUTH_PASS_PERIOD_MS;
    g_clients->checkAuthDeadlines(g_nowMs);
    link->setDontAutoReconnect();
    link->disconnect();
    link->releaseRef();
    CHECK(g_clients->getClientSocketSize() == 0);
    CHECK(g_clients->getDelayList().empty());
    CHECK(g_clients->getCurPlayerNum() == 0);
    return 0;
}
