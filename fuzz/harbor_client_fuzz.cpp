// The gateway's client packet path on arbitrary packets: the sequence check, re-stamping and dispatch of
// client packets (register with right and wrong digests, queue query, ping, role leave, game messages, the
// probe), to-client packets with arbitrary routing prefixes through a forwarder, and the keystone link's
// commands. Up to three client connections per input meet on one key map, so take-overs, the cap and the
// waiting list are reached. Oracle: nothing crashes, and once every connection has disconnected the key map,
// the waiting list and the online count are empty again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "ForwardPacketToClientRunnable.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "ProxyCrossData.h"
#include "fuzz_check.h"
#include "net/Packet.h"
#include "util/ConfigFile.h"

namespace {

const int kSockets = 3;
const uint32_t kOwnAid = 7;
const uint16_t kLinkOpcodes[] = {0, 7, 34, 35, 36, 37, 38, 39, 40, 49, 2001, 2002, 2003, 2005, 2008, 4006, 9999};

ClientSocketMgr* g_clients = nullptr;
KeystoneClientSocketMgr* g_links = nullptr;
ForwardPacketToClientRunnable* g_forwarder = nullptr;

struct Input {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t k) {
        if (n < k) return false;
        std::memcpy(out, p, k);
        p += k;
        n -= k;
        return true;
    }
    uint8_t u8() {
        uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    uint32_t u32() {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    // A body of up to 255 bytes.
    std::string bytes() {
        size_t k = u8();
        if (k > n) k = n;
        std::string s(reinterpret_cast<const char*>(p), k);
        p += k;
        n -= k;
        return s;
    }
};

Packet* makePacket(uint32_t id, uint16_t op, uint16_t lua, const std::string& body) {
    Packet* pkt = new Packet(id, op, lua, body.size());
    if (!body.empty()) pkt->AppendBuf(body.data(), body.size());
    pkt->updateMsgSize();
    return pkt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/harbor_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    const char config[] =
        "ARENA_ID = 7\nInternalNetThreadNum = 1\nClientNetThreadNum = 1\nMaxOnlinePlayerNum = "
        "1\nMaxWaitPlayerNum = 1\n"
        "Harbor = { RegisterBurst = 1000000000, RegisterPerSecond = 1000000 }\n"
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
    g_forwarder = new ForwardPacketToClientRunnable(1, g_clients);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    ClientPacketHandle& ch = ClientPacketHandle::getInstance();
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    ProxyCrossData& pcd = ProxyCrossData::getInstance();
    ClientSocket* sockets[kSockets];
    for (ClientSocket*& s : sockets) s = new ClientSocket(g_clients, INVALID_FD, 4096);
    KeystoneClientSocket* link = g_links->createThreadSocket("fuzzLink", 0, kOwnAid);
    g_links->bindAid2Keystone(kOwnAid, link);
    link->setLoginIn(in.u8() & 1);

    for (int steps = 0; in.n > 0 && steps < 64; ++steps) {
        const uint8_t kind = in.u8();
        ClientSocket* s = sockets[(kind >> 4) % kSockets];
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
            default: {  // a connection goes away
                if (s->getRefCount() == 0) break;
                s->onDisconnect();
                s->releaseRef();
                sockets[(kind >> 4) % kSockets] = new ClientSocket(g_clients, INVALID_FD, 4096);
                break;
            }
        }
    }
    for (ClientSocket* s : sockets) {
        s->onDisconnect();
        s->releaseRef();
    }
    g_links->removeKeystone(link);
    link->releaseRef();
    CHECK(g_clients->getClientSocketSize() == 0);
    CHECK(g_clients->getDelayList().empty());
    CHECK(g_clients->getCurPlayerNum() == 0);
    return 0;
}
