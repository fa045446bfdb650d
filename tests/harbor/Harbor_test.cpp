// The gateway's pure pieces: the packet-id counter, the two digests, the quiet body reader and the routing
// prefix check, the secret settings' parsers; the deadline watch of new client connections and the rate
// bound of one connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "KeystoneClientSocket.h"
#include "ProxyCrossData.h"
#include "RoutingPrefix.h"
#include "net/Packet.h"
#include "net/ReadStalls.h"
#include "net/SocketMgr.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"

TEST(ProxyCrossDataTest, PacketIdsRunAbove1000AndWrap) {
    ProxyCrossData& pcd = ProxyCrossData::getInstance();
    EXPECT_EQ(pcd.getNextPackId(), 1002u);
    uint32_t last = 0;
    for (uint32_t i = 0; i < 4998997; ++i) last = pcd.getNextPackId();
    EXPECT_EQ(last, 4999999u);
    EXPECT_EQ(pcd.getNextPackId(), 1001u);
    EXPECT_EQ(pcd.getNextPackId(), 1002u);
}

TEST(DigestTest, RegisterAndMonitorDigestsMatchTheirTexts) {
    // MD5 of "salt|-|7|-|-1|-|" and of "a|-|5|-|b": ids are signed 32-bit decimals.
    EXPECT_EQ(ClientPacketHandle::registerDigest("salt", 7, 0xFFFFFFFFu), "ffaa74428627f518110c1d8e4e0097c4");
    // A login ticket ends the text: MD5 of "salt|-|7|-|-1|-|123:ab".
    EXPECT_EQ(ClientPacketHandle::registerDigest("salt", 7, 0xFFFFFFFFu, "123:ab"),
              "af6c1044f3e088f9d99bcc8491f37bc8");
    EXPECT_EQ(ClientPacketHandle::monitorDigest("a", 5, "b"), "2808dcebd5a5d0c2569ba18bd86c56af");
    const std::string d = ClientPacketHandle::registerDigest("x", 1, 2);
    EXPECT_EQ(d.size(), 32u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DigestTest, ConstantTimeEqualsIsPlainEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
                 {"Abc", "abc", false}, {"abc", "abcd", false}};
    for (const Case& c : cases) EXPECT_EQ(ClientPacketHandle::constantTimeEquals(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

TEST(RoutingPrefixTest, ListedPrefixMustBeComplete) {
    struct Case {
        std::vector<uint8_t> body;
        bool ok;
        int8_t toAll;
        uint16_t count;
        size_t offset;
    } cases[] = {
        {{}, false, 0, 0, 0},
        {{1}, true, 1, 0, 1},
        {{1, 9, 9}, true, 1, 0, 1},
        {{0, 0}, false, 0, 0, 0},
        {{0, 0, 0}, true, 0, 0, 3},
        {{0, 1, 0, 1, 2, 3, 4, 5, 6, 7}, false, 0, 1, 0},  // one key byte short
        {{0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'x'}, true, 0, 1, 11},
        {{0, 0xff, 0xff, 1}, false, 0, 0xffff, 0},
    };
    for (const Case& c : cases) {
        int8_t toAll = -1;
        uint16_t count = 0;
        size_t offset = 0;
        const bool ok = parseRoutingPrefix(c.body.data(), c.body.size(), toAll, count, offset);
        EXPECT_EQ(ok, c.ok) << c.body.size();
        if (ok) {
            EXPECT_EQ(toAll, c.toAll);
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(offset, c.offset);
        }
    }
}

TEST(SecretSettingsTest, KeyHexAndPrintableTexts) {
    unsigned char key[ENCYPT_KEY_SIZE];
    ASSERT_TRUE(ProxyCrossData::parseKeyHex(DEFAULT_ENCYPT_KEY_HEX, key));
    EXPECT_EQ(key[0], 0x5a);
    EXPECT_EQ(key[15], 0x50);
    EXPECT_FALSE(ProxyCrossData::parseKeyHex("5a3c", key));
    EXPECT_FALSE(ProxyCrossData::parseKeyHex(std::string(31, 'a') + "g", key));
    EXPECT_TRUE(ProxyCrossData::isPrintableSecret(DEFAULT_REGISTER_SALT));
    EXPECT_TRUE(ProxyCrossData::isPrintableSecret(DEFAULT_MONITOR_PREFIX));
    EXPECT_FALSE(ProxyCrossData::isPrintableSecret(""));
    EXPECT_FALSE(ProxyCrossData::isPrintableSecret("with blank"));
    EXPECT_EQ(std::strlen(DEFAULT_REGISTER_SALT), 28u);
    EXPECT_EQ(std::strlen(DEFAULT_MONITOR_PREFIX), 11u);
    EXPECT_EQ(std::strlen(DEFAULT_MONITOR_SUFFIX), 8u);
}

namespace {

// A connected loopback pair: the descriptor the gateway takes over, and the client's end.
bool loopbackPair(int& server, int& client) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(l);
        return false;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool ok = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    (server = ::accept(l, nullptr, nullptr)) >= 0;
    ::close(l);
    return ok;
}

// True when the peer sees the end of the stream within a second.
bool peerSeesClose(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class NullHandle : public PacketHandle {
public:
    int handlePacket(Socket*, Packet*) override { return 0; }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
};

}  // namespace

TEST(AuthDeadlineTest, ConnectionStillBeingAcceptedIsWatchedOnceConnected) {
    ConfigFile::getInstance().SetSource(CLUSTER_TEST_FIXTURES "/net/netthreads.lua", nullptr);
    NullHandle handle;
    ClientSocketMgr mgr(&ProxyCrossData::getInstance(), &handle);
    int server = -1, client = -1;
    ASSERT_TRUE(loopbackPair(server, client));
    // What the listener does: build the connection, then accept it; a deadline pass may run in between.
    ClientSocket* s = mgr.createThreadSocket(server);
    uint64_t now = g_GlobalVars.UNIX_MS_TIME + 1000000;
    mgr.checkAuthDeadlines(now);
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    s->setFrameRef();
    ASSERT_TRUE(s->accept(&peer));
    EXPECT_FALSE(peerSeesClose(client));
    // It neither registers nor probes: the pass after its deadline closes it.
    now += 1000000;
    mgr.checkAuthDeadlines(now);
    EXPECT_TRUE(peerSeesClose(client));
    s->disconnect();
    SocketMgr::getInstance().checkSocketAvailability(0, 0);
    ::close(client);
}

// Players admitted under higher caps stay online when a reload lowers them; if their keystone link is down when
// they leave, each of their logouts must still be kept for that link's return.
TEST(KeptLogoutBoundTest, LoweredCapsStillKeepTheLogoutsOfPlayersAdmittedBefore) {
    NullHandle handle;
    ClientSocketMgr mgr(&ProxyCrossData::getInstance(), &handle);
    auto key = [](uint32_t pid) { return (static_cast<uint64_t>(7) << 32) | pid; };
    mgr.setCaps(3, 1);  // four players can be online or waiting
    mgr.setCaps(1, 1);  // a reload lowers the caps while they are still online
    const KeptLogouts::Result expected[] = {KeptLogouts::KEPT, KeptLogouts::KEPT, KeptLogouts::KEPT,
                                            KeptLogouts::KEPT, KeptLogouts::DROPPED};
    for (uint32_t pid = 1; pid <= 5; ++pid)
        EXPECT_EQ(mgr.keepLogout(7, KeptLogouts::Entry{key(pid), true, false}), expected[pid - 1]) << pid;
    // Raised caps widen the bound.
    mgr.setCaps(4, 1);
    EXPECT_EQ(mgr.keepLogout(7, KeptLogouts::Entry{key(5), true, false}), KeptLogouts::KEPT);
    EXPECT_EQ(mgr.keepLogout(7, KeptLogouts::Entry{key(6), true, false}), KeptLogouts::DROPPED);
}

// A keystone link that met a network error stays connected until the sweep disconnects it, but writes nothing
// more: a logout must not be pushed there.
TEST(KeptLogoutLinkTest, OnlyAConnectedLinkWithoutNetworkErrorTakesALogout) {
    ConfigFile::getInstance().SetSource(CLUSTER_TEST_FIXTURES "/net/netthreads.lua", nullptr);
    EXPECT_FALSE(ClientSocket::takesLogout(nullptr));
    NullHandle handle;
    ClientSocketMgr mgr(&ProxyCrossData::getInstance(), &handle);
    int server = -1, client = -1;
    ASSERT_TRUE(loopbackPair(server, client));
    ClientSocket* s = mgr.createThreadSocket(server);
    EXPECT_FALSE(ClientSocket::takesLogout(s));  // not connected yet
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    s->setFrameRef();
    ASSERT_TRUE(s->accept(&peer));
    EXPECT_TRUE(ClientSocket::takesLogout(s));
    s->netErrorOccur(ECONNRESET, "peer reset");
    EXPECT_TRUE(s->isConnected());
    EXPECT_FALSE(ClientSocket::takesLogout(s));
    s->disconnect();
    SocketMgr::getInstance().checkSocketAvailability(0, 0);
    ::close(client);
}

// At exit the links' manager goes while a keystone link's input is still queued (keystone spoke as the gateway
// stopped): that input holds the link's last reference, and the link, going with it, takes itself out of the
// manager's pending list, which must still be there.
TEST(KeystoneLinkMgrTest, ALinkWhoseInputIsStillQueuedGoesWithTheManager) {
    NullHandle handle;
    KeystoneClientSocketMgr* mgr = new KeystoneClientSocketMgr(&ProxyCrossData::getInstance(), &handle);
    KeystoneClientSocket* link = mgr->createThreadSocket("sckP2B", 0, 7);
    mgr->addPending(7, link);
    mgr->pushInputMessage(link, new Packet(0, 0, 70, 8));
    link->releaseRef();  // the creator's
    EXPECT_TRUE(mgr->isPending(7));
    delete mgr;
}

namespace {

// A client connection of the gateway over a loopback pair, accepted as the listener does.
struct AcceptedClient {
    explicit AcceptedClient(ClientSocketMgr& mgr) {
        if (!loopbackPair(server, client)) return;
        socket = mgr.createThreadSocket(server);
        sockaddr_in peer;
        std::memset(&peer, 0, sizeof(peer));
        peer.sin_family = AF_INET;
        socket->setFrameRef();
        if (!socket->accept(&peer)) socket = nullptr;
    }
    ~AcceptedClient() {
        if (socket != nullptr) {
            socket->setLoginIn(false);  // no keystone here to tell of a logout
            socket->disconnect();
        }
        SocketMgr::getInstance().checkSocketAvailability(0, 0);
        if (client >= 0) ::close(client);
    }
    // Hands up to `count` game packets to the rate bound as its reading would; answers how many passed
    // before the connection was cut.
    int feed(int count) {
        int passed = 0;
        for (; passed < count && !socket->isNetErrorOccur(); ++passed) {
            Packet* p = new Packet(0, 0, 70, 16);
            p->writeUInt64(static_cast<uint64_t>(passed));
            socket->onRead(p);
        }
        return socket->isNetErrorOccur() ? passed - 1 : passed;
    }
    int server = -1, client = -1;
    ClientSocket* socket = nullptr;
};

}  // namespace

// An account the rate bound cut lately gets no fresh burst when it is admitted again, also on a connection
// that was admitted under another account before (kicked, then registered again).
TEST(ClientRateBoundTest, EveryAdmissionIsCheckedAgainstTheAccountsCutLately) {
    ConfigFile::getInstance().SetSource(CLUSTER_TEST_FIXTURES "/net/netthreads.lua", nullptr);
    NullHandle handle;
    ClientSocketMgr mgr(&ProxyCrossData::getInstance(), &handle);
    const int burst = static_cast<int>(2 * ProxyCrossData::DEFAULT_CLIENT_PACKETS_PER_S);
    AcceptedClient cut(mgr), again(mgr);
    ASSERT_NE(cut.socket, nullptr);
    ASSERT_NE(again.socket, nullptr);
    again.socket->setKey(9, 100);
    again.socket->setLoginIn(true);
    ASSERT_EQ(1, again.feed(1));
    cut.socket->setKey(9, 101);
    cut.socket->setLoginIn(true);
    EXPECT_LT(cut.feed(3 * burst), 3 * burst);
    // Kicked, then admitted as the account just cut: it may send what the rate refills, not a burst.
    again.socket->setLoginIn(false);
    again.socket->setKey(9, 101);
    again.socket->setLoginIn(true);
    EXPECT_EQ(9u, again.socket->getClientAid());
    EXPECT_EQ(101u, again.socket->getPid());
    EXPECT_LT(again.feed(burst / 2), burst / 2);
}

// After the reading stood still, only what the client had sent meanwhile (waiting to be read) is forgiven:
// a client that sent nothing gains no allowance it could spend at once.
TEST(ClientRateBoundTest, StallForgivesOnlyWhatWasWaiting) {
    ConfigFile::getInstance().SetSource(CLUSTER_TEST_FIXTURES "/net/netthreads.lua", nullptr);
    NullHandle handle;
    ClientSocketMgr mgr(&ProxyCrossData::getInstance(), &handle);
    const int burst = static_cast<int>(2 * ProxyCrossData::DEFAULT_CLIENT_PACKETS_PER_S);
    struct Case {
        const char* what;
        size_t waiting;  // bytes the client wrote that are still unread
        bool allPass;    // of two bursts' worth of packets after a 5 s stall
    };
    const Case cases[] = {
        {"nothing waiting: the burst only", 0, false},
        {"64 KB waiting: forgiven", 64 * 1024, true},
    };
    uint64_t pid = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AcceptedClient a(mgr);
        ASSERT_NE(a.socket, nullptr);
        a.socket->setKey(9, static_cast<uint32_t>(++pid));
        a.socket->setLoginIn(true);
        ASSERT_EQ(1, a.feed(1));
        const std::string bytes(c.waiting, 'x');
        ASSERT_EQ(static_cast<ssize_t>(c.waiting), ::send(a.client, bytes.data(), bytes.size(), MSG_DONTWAIT));
        // The epoll thread's wait came back 5 s past its time-out.
        static uint64_t s_clock = uint64_t(1) << 50;
        ReadStalls::process().noteWaitReturn(s_clock, 0);
        s_clock += 5000000;
        ReadStalls::process().noteWaitReturn(s_clock, 0);
        s_clock += 1;
        EXPECT_EQ(c.allPass, a.feed(2 * burst) == 2 * burst);
    }
}
