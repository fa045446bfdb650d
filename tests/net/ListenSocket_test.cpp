#include "net/ListenSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "OpCodes.h"
#include "SocketTestPeer.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"
#include "util/LogService.h"

using peer::Bytes;

namespace {

unsigned short boundPort(const Socket* s) {
    sockaddr_in a;
    socklen_t len = sizeof(a);
    std::memset(&a, 0, sizeof(a));
    getsockname(s->getFd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener whose admission answer and connection kind the test chooses; it keeps what it creates.
class TestListener : public ListenSocket {
public:
    TestListener(const std::string& address, bool admit, bool client)
        : ListenSocket(0, address), m_admit(admit), m_client(client) {}
    bool isUseSmallHeader() const override { return m_client; }
    bool isP2CSocket() const override { return m_client; }
    bool checkSocket(int, const sockaddr_in*) override { return m_admit; }
    uint32_t connectionCap() const override { return cap; }
    uint32_t liveConnections() const override { return static_cast<uint32_t>(made.size()); }
    Socket* createSocket(int fd) override {
        Socket* s = new peer::CollectingSocket(fd, 0, false);
        s->setCreatorPort(static_cast<int>(m_portCreator));
        made.push_back(s);
        return s;
    }

    std::vector<Socket*> made;
    uint32_t cap = 0;

private:
    bool m_admit;
    bool m_client;
};

// What the main loop does for live sockets (their creation references are the frame's): disconnect, then
// the next sweep call drops the frame's references.
void closeLive(Socket* s) {
    s->disconnect();
}
void frameTick() {
    SocketMgr::getInstance().registerPendingListeners();
    SocketMgr::getInstance().checkSocketAvailability(0, 0);
}

// The peer closed or reset the connection (within `ms`).
bool endedByPeer(int fd, int ms = 2000) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Lowers the soft descriptor limit to what is open now plus `room` and takes every descriptor left; gives
// them back (and the limit) when it goes. The log stays quiet meanwhile: the sanitizers' memory probe needs a
// pipe, and with no descriptor left it may report a false "invalid vptr" on any call on a polymorphic
// object: a test only runs the accept pass while it holds them all, and gives some back before it looks.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int room) : m_level(log_service::instance()->getLogLevel()) {
        log_service::instance()->set_level(STAT);  // the highest it takes: nothing of ours passes
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(peer::openFdCount() + room);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::dup(2);
            if (fd < 0) break;
            m_fds.push_back(fd);
        }
    }
    ~DescriptorsTaken() {
        give(m_fds.size());
        setrlimit(RLIMIT_NOFILE, &m_saved);
        log_service::instance()->set_level(m_level);
    }
    void give(size_t n) {
        for (; n > 0 && !m_fds.empty(); --n) {
            ::close(m_fds.back());
            m_fds.pop_back();
        }
    }
    bool exhausted() const { return ::dup(2) < 0 && errno == EMFILE; }

private:
    LOG_LEVEL m_level;
    rlimit m_saved;
    std::vector<int> m_fds;
};

class ListenSocketTest : public ::testing::Test {
protected:
    void SetUp() override { peer::useNetConfig(); }
};

}  // namespace

TEST_F(ListenSocketTest, AcceptsEveryPendingConnectionInOneCall) {
    TestListener* l = new TestListener("127.0.0.1", true, false);
    ASSERT_TRUE(l->isAccept());
    EXPECT_EQ(2u, l->getRefCount());  // creation + the queue of listeners waiting for the main loop
    ASSERT_TRUE(l->registerListener());
    EXPECT_TRUE(l->registerListener());
    EXPECT_EQ(3u, l->getRefCount());  // + fd table
    SocketMgr::getInstance().registerPendingListeners();
    EXPECT_EQ(2u, l->getRefCount());  // registered already: the queue only lets go
    unsigned short port = boundPort(l);
    int c[3];
    for (int& fd : c) ASSERT_GE(fd = connectTo(port), 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    EXPECT_EQ(3, l->readCallback(0));
    ASSERT_EQ(3u, l->made.size());
    for (Socket* s : l->made) {
        EXPECT_TRUE(s->isConnected());
        EXPECT_EQ(2u, s->getRefCount());  // creation + fd table
        EXPECT_EQ(stServerAccepted, s->getSocketType());
        EXPECT_EQ("127.0.0.1", s->getIP());
    }
    // Nothing pending: the loop ends on EAGAIN and answers 0.
    EXPECT_EQ(0, l->readCallback(0));
    for (Socket* s : l->made) closeLive(s);
    for (int fd : c) ::close(fd);
    closeLive(l);
    frameTick();
}

TEST_F(ListenSocketTest, ListenerBuiltAsProgramsDoIsRegisteredByTheMainLoopAndUsesItsHooks) {
    // No registerListener() call: constructing it (and checking isAccept()) is all a program does.
    TestListener* l = new TestListener("127.0.0.1", true, false);
    ASSERT_TRUE(l->isAccept());
    const int fd = l->getFd();
    Socket* found = SocketMgr::getInstance().getSocketByFd(fd);
    EXPECT_EQ(nullptr, found);  // not before the main loop's tick: the derived part may still be building
    if (found) found->releaseRef();
    int c = connectTo(boundPort(l));  // waits in the backlog meanwhile
    ASSERT_GE(c, 0);
    SocketMgr::getInstance().registerPendingListeners();
    found = SocketMgr::getInstance().getSocketByFd(fd);
    EXPECT_EQ(l, found);
    if (found) found->releaseRef();
    EXPECT_EQ(2u, l->getRefCount());  // the frame's creation reference and the fd table's
    // The connection that waited is reported on registration and accepted through the derived hook.
    epoll_event ev;
    ASSERT_EQ(1, epoll_wait(SocketMgr::getInstance().getEpollFd(), &ev, 1, 2000));
    EXPECT_EQ(fd, ev.data.fd);
    EXPECT_EQ(1, l->readCallback(0));
    ASSERT_EQ(1u, l->made.size());
    EXPECT_NE(nullptr, dynamic_cast<peer::CollectingSocket*>(l->made[0]));
    closeLive(l->made[0]);
    closeLive(l);
    frameTick();
    ::close(c);
}

TEST_F(ListenSocketTest, RefusedPeerGetsOneIpLimitPacketThenTheClose) {
    for (bool client : {false, true}) {
        SCOPED_TRACE(client);
        TestListener* l = new TestListener("127.0.0.1", false, client);
        ASSERT_TRUE(l->registerListener());
        int fd = connectTo(boundPort(l));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        EXPECT_EQ(0, l->readCallback(0));
        EXPECT_TRUE(l->made.empty());
        Bytes got = peer::readSome(fd, 1000, 500);
        // Body: the dotted address as a string (varint length 9, then the text).
        Bytes addr = {9, '1', '2', '7', '.', '0', '.', '0', '.', '1'};
        if (client) {
            ASSERT_EQ(7 + addr.size(), got.size());
            EXPECT_EQ(got.size(), peer::get32(got.data()));
            EXPECT_EQ(CLIENT_IP_LIMIT, peer::get16(got.data() + 4));
            EXPECT_EQ(addr, Bytes(got.begin() + 7, got.end()));
        } else {
            ASSERT_EQ(33 + addr.size(), got.size());
            EXPECT_EQ(got.size(), peer::get32(got.data()));
            EXPECT_EQ(CLIENT_IP_LIMIT, peer::get16(got.data() + 4));
            EXPECT_EQ(1u, peer::get32(got.data() + 17));
            EXPECT_EQ(addr, Bytes(got.begin() + 33, got.end()));
        }
        EXPECT_TRUE(peer::peerClosed(fd));
        ::close(fd);
        closeLive(l);
        frameTick();
    }
}

TEST_F(ListenSocketTest, AddressThatDoesNotResolveOrIsTakenRefusesToStart) {
    ListenSocket* bad = new ListenSocket(0, "no-such-host.invalid");
    EXPECT_FALSE(bad->isAccept());
    EXPECT_FALSE(bad->registerListener());
    EXPECT_EQ(1u, bad->getRefCount());
    bad->releaseRef();

    // A listener that does not listen stays its creator's; one that listens is the frame's.
    ListenSocket* first = new ListenSocket(0, "127.0.0.1");
    ASSERT_TRUE(first->isAccept());
    ListenSocket* second = new ListenSocket(boundPort(first), "127.0.0.1");
    EXPECT_FALSE(second->isAccept());
    EXPECT_FALSE(second->registerListener());
    second->releaseRef();
    closeLive(first);

    ListenSocket* any = new ListenSocket(0, "0.0.0.0");
    EXPECT_TRUE(any->isAccept());
    EXPECT_EQ("0.0.0.0", any->getIP());
    closeLive(any);
    frameTick();
}

TEST_F(ListenSocketTest, BlockingConnectRegistersAndCarriesPackets) {
    TestListener* l = new TestListener("127.0.0.1", true, false);
    ASSERT_TRUE(l->registerListener());
    unsigned short port = boundPort(l);

    struct Link : Socket {
        int disconnects = 0;
        int connects = 0;
        Link() : Socket(INVALID_FD, 0) {}
        void onConnect() override { ++connects; }
        void onDisconnect() override { ++disconnects; }
    };
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Link* out = new Link;
        ASSERT_TRUE(out->connect(host, port));
        EXPECT_TRUE(out->isConnected());
        EXPECT_EQ(1, out->connects);
        EXPECT_EQ(2u, out->getRefCount());
        EXPECT_EQ(stClientConnected, out->getSocketType());
        EXPECT_EQ(host, out->getDstHost());
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        ASSERT_EQ(1, l->readCallback(0));
        auto* in = static_cast<peer::CollectingSocket*>(l->made.back());

        Packet* pkt = new Packet(5, 3, 1400, 4);
        pkt->writeInt(123456);
        out->pushOutPacket(pkt);
        EXPECT_EQ(1, out->writeCallback());
        ASSERT_TRUE(peer::waitReadable(in->getFd()));
        EXPECT_EQ(1, in->readCallback(0));
        ASSERT_EQ(1u, in->got.size());
        EXPECT_EQ(1400, in->got[0]->getLuaOpCode());
        EXPECT_EQ(123456, in->got[0]->readInt());

        out->applyRef();  // watched after the frame lets go
        out->disconnect();
        EXPECT_EQ(INVALID_FD, out->getFd());
        EXPECT_EQ(1, out->disconnects);
        EXPECT_EQ(2u, out->getRefCount());  // the frame's creation reference waits for the next sweep call
        out->disconnect();
        EXPECT_EQ(1, out->disconnects);
        frameTick();
        EXPECT_EQ(1u, out->getRefCount());
        out->releaseRef();
        // The peer sees the shutdown at once even though nothing was released on its side.
        ASSERT_TRUE(peer::waitReadable(in->getFd()));
        in->readCallback(0);
        EXPECT_TRUE(in->isNetErrorOccur());
    }
    for (Socket* s : l->made) closeLive(s);
    closeLive(l);
    frameTick();
}

TEST_F(ListenSocketTest, FailedLookupClosesTheSocket) {
    int before = peer::openFdCount();
    for (int i = 0; i < 10; ++i) {
        Socket* s = new Socket(INVALID_FD, 1024);
        EXPECT_FALSE(s->connect("no-such-host.invalid", 1));
        EXPECT_EQ(INVALID_FD, s->getFd());
        s->releaseRef();
        Socket* n = new Socket(INVALID_FD, 1024);
        EXPECT_FALSE(n->noBlockConnect("no-such-host.invalid", 1));
        EXPECT_EQ(INVALID_FD, n->getFd());
        n->releaseRef();
    }
    EXPECT_EQ(before, peer::openFdCount());
}

TEST_F(ListenSocketTest, DescriptorShortageResetsWhatWaitsAndAcceptingGoesOn) {
    TestListener* l = new TestListener("127.0.0.1", true, false);
    ASSERT_TRUE(l->registerListener());
    ASSERT_TRUE(ListenSocket::hasSpareDescriptor());
    const unsigned short port = boundPort(l);
    int waiting[3];
    for (int& fd : waiting) ASSERT_GE(fd = connectTo(port), 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    EXPECT_FALSE(l->isAcceptShort());
    {
        DescriptorsTaken taken(8);
        ASSERT_TRUE(taken.exhausted());
        const int answered = l->readCallback(0);
        const bool wasShort = l->isAcceptShort();
        taken.give(4);
        // Every connection that waited was reset through the spare: the backlog is empty, so the next
        // connection makes a readable edge of its own, and no retry is needed.
        EXPECT_EQ(0, answered);
        EXPECT_TRUE(wasShort);
        EXPECT_TRUE(l->made.empty());
        EXPECT_EQ(0u, SocketMgr::getInstance().pendingAcceptRetries());
        for (int fd : waiting) EXPECT_TRUE(endedByPeer(fd));
        // Descriptors came back: the next connection is accepted and the episode ends.
        const int late = connectTo(port);
        ASSERT_GE(late, 0);
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        EXPECT_EQ(1, l->readCallback(0));
        EXPECT_FALSE(l->isAcceptShort());
        ::close(late);
    }
    EXPECT_TRUE(ListenSocket::hasSpareDescriptor());
    for (int fd : waiting) ::close(fd);
    for (Socket* s : l->made) closeLive(s);
    closeLive(l);
    frameTick();
}

TEST_F(ListenSocketTest, ShortageWithoutSpareIsRetriedByTheMainLoop) {
    TestListener* l = new TestListener("127.0.0.1", true, false);
    ASSERT_TRUE(l->registerListener());
    const int c = connectTo(boundPort(l));
    ASSERT_GE(c, 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    EXPECT_FALSE(l->isAcceptShort());
    {
        ListenSocket::closeSpareDescriptor();
        DescriptorsTaken taken(4);
        ASSERT_TRUE(taken.exhausted());
        const int first = l->readCallback(0);
        const size_t retriesAfterFirst = SocketMgr::getInstance().pendingAcceptRetries();
        const int second = l->readCallback(0);
        const size_t retriesAfterSecond = SocketMgr::getInstance().pendingAcceptRetries();
        const bool wasShort = l->isAcceptShort();
        taken.give(4);
        EXPECT_EQ(0, first);
        EXPECT_EQ(0, second);
        EXPECT_TRUE(wasShort);
        // Nothing could be drained: the connection still waits, and the main loop will run the pass again
        // (once, however often the pass fails meanwhile).
        EXPECT_EQ(1u, retriesAfterFirst);
        EXPECT_EQ(1u, retriesAfterSecond);
        EXPECT_FALSE(endedByPeer(c, 100));
    }
    SocketMgr::getInstance().retryDueAccepts(0);
    EXPECT_EQ(1u, SocketMgr::getInstance().pendingAcceptRetries());  // not due yet
    SocketMgr::getInstance().retryDueAccepts(UINT64_MAX);
    EXPECT_EQ(0u, SocketMgr::getInstance().pendingAcceptRetries());
    // The pass the retry queues on the I/O thread (none runs here) accepts what waited.
    EXPECT_EQ(1, l->readCallback(0));
    EXPECT_FALSE(l->isAcceptShort());
    EXPECT_TRUE(ListenSocket::hasSpareDescriptor());
    ::close(c);
    for (Socket* s : l->made) closeLive(s);
    closeLive(l);
    frameTick();
}

TEST_F(ListenSocketTest, ConnectionsBeyondTheCapAreResetAndCounted) {
    TestListener* l = new TestListener("127.0.0.1", true, false);
    l->cap = 2;
    ASSERT_TRUE(l->registerListener());
    const unsigned short port = boundPort(l);
    int c[5];
    for (int& fd : c) ASSERT_GE(fd = connectTo(port), 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    EXPECT_EQ(2, l->readCallback(0));
    EXPECT_EQ(2u, l->made.size());
    EXPECT_EQ(3u, l->getCapRefusals());
    // The first two are served, the rest reset without an answer.
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(endedByPeer(c[i]));
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(endedByPeer(c[i], 100));
    for (int fd : c) ::close(fd);
    for (Socket* s : l->made) closeLive(s);
    closeLive(l);
    frameTick();
}

namespace {

int connectFrom(unsigned short port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer port: its connections are unproven until the test proves them.
class PeerListener : public TestListener {
public:
    PeerListener() : TestListener("127.0.0.1", true, false) {}
    uint32_t unprovenBytes() const override { return 4096; }
};

in_addr_t addressOf(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace

TEST_F(ListenSocketTest, UnprovenConnectionsAreBoundedInAllAndPerAddressUntilProvenOrClosed) {
    UnprovenSlots::setBounds(3, 2);
    PeerListener* l = new PeerListener();
    ASSERT_TRUE(l->registerListener());
    const unsigned short port = boundPort(l);
    // (source address, accepted): the third from one address passes the per-address bound, the fourth in all
    // the listener's (from an address that holds one already: none of them is old enough to make room).
    const std::vector<std::pair<const char*, bool>> cases = {
        {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.2", false}};
    std::vector<int> fds;
    for (const auto& c : cases) {
        const int fd = connectFrom(port, c.first);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        l->readCallback(0);
        EXPECT_EQ(c.second, !endedByPeer(fd, c.second ? 50 : 2000)) << c.first;
    }
    ASSERT_EQ(3u, l->made.size());
    EXPECT_EQ(3u, l->unprovenSlots().total());
    EXPECT_EQ(2u, l->unprovenSlots().from(addressOf("127.0.0.1")));
    for (Socket* s : l->made) EXPECT_TRUE(s->isUnproven());
    // A proven connection gives its slot back (once), and so does a closed one.
    l->made[0]->markProven();
    l->made[0]->markProven();
    EXPECT_FALSE(l->made[0]->isUnproven());
    Socket* closed = l->made[2];
    closeLive(closed);
    EXPECT_EQ(1u, l->unprovenSlots().total());
    EXPECT_EQ(1u, l->unprovenSlots().from(addressOf("127.0.0.1")));
    EXPECT_EQ(0u, l->unprovenSlots().from(addressOf("127.0.0.2")));
    for (const char* again : {"127.0.0.1", "127.0.0.3"}) {
        const int fd = connectFrom(port, again);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        l->readCallback(0);
        EXPECT_FALSE(endedByPeer(fd, 50)) << again;
    }
    EXPECT_EQ(5u, l->made.size());
    EXPECT_EQ(3u, l->unprovenSlots().total());
    for (int fd : fds) ::close(fd);
    for (Socket* s : l->made)
        if (s != closed) closeLive(s);
    closeLive(l);
    frameTick();
    UnprovenSlots::setBounds(0, 0);
}

TEST_F(ListenSocketTest, ANewcomerAtTheBoundEndsTheOldestUnprovenConnectionPastItsGrace) {
    UnprovenSlots::setBounds(2, 2);
    PeerListener* l = new PeerListener();
    ASSERT_TRUE(l->registerListener());
    const unsigned short port = boundPort(l);
    // Two connections that sent more than a registration may hold: their reads stop until a proof that never
    // comes, so only the eviction's shut-down can end them.
    const Bytes longer = peer::serverPacket(2, 0, 1, peer::bodyOf(64 * 1024, 9));
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(connectFrom(port, "127.0.0.1"));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(peer::waitReadable(l->getFd()));
        l->readCallback(0);
        peer::writeAll(held.back(), Bytes(longer.begin(), longer.begin() + 16 * 1024));
    }
    ASSERT_EQ(2u, l->made.size());
    for (Socket* s : l->made)
        for (int i = 0; i < 3; ++i) s->readCallback(0);
    // Too young to make room: a newcomer from their address is refused.
    const int early = connectFrom(port, "127.0.0.1");
    ASSERT_GE(early, 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    l->readCallback(0);
    EXPECT_TRUE(endedByPeer(early));
    EXPECT_EQ(2u, l->made.size());
    ::usleep(static_cast<useconds_t>((UNPROVEN_GRACE_MS + 100) * 1000));
    // Past their grace: the newcomer takes the oldest one's place, which ends; the other stays.
    const int late = connectFrom(port, "127.0.0.2");
    ASSERT_GE(late, 0);
    ASSERT_TRUE(peer::waitReadable(l->getFd()));
    l->readCallback(0);
    ASSERT_EQ(3u, l->made.size());
    EXPECT_FALSE(endedByPeer(late, 50));
    EXPECT_TRUE(endedByPeer(held[0]));
    EXPECT_FALSE(endedByPeer(held[1], 50));
    Socket* evicted = l->made[0];
    for (int i = 0; i < 3 && !evicted->isNetErrorOccur(); ++i) evicted->readCallback(0);
    EXPECT_TRUE(evicted->isNetErrorOccur());
    EXPECT_FALSE(l->made[1]->isNetErrorOccur());
    EXPECT_EQ(2u, l->unprovenSlots().total());
    EXPECT_EQ(1u, l->unprovenSlots().from(addressOf("127.0.0.1")));
    EXPECT_EQ(1u, l->unprovenSlots().from(addressOf("127.0.0.2")));
    // Closed at last, the evicted one gives back nothing: its place is the newcomer's.
    closeLive(evicted);
    EXPECT_EQ(2u, l->unprovenSlots().total());
    for (int fd : held) ::close(fd);
    ::close(early);
    ::close(late);
    for (Socket* s : l->made)
        if (s != evicted) closeLive(s);
    closeLive(l);
    frameTick();
    UnprovenSlots::setBounds(0, 0);
}
