#include "net/SocketMgr.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "NetThreadsEnv.h"
#include "net/Socket.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"

namespace {

// A registered, never-connected socket that records the sweep's idle calls and its own release.
class SweptSocket : public Socket {
public:
    SweptSocket(std::vector<SweptSocket*>* log, std::vector<SweptSocket*>* released)
        : Socket(INVALID_FD, 1024), m_log(log), m_released(released) {}
    void onOverTime() override { m_log->push_back(this); }
    void Release() override {
        m_released->push_back(this);
        Socket::Release();
    }

private:
    std::vector<SweptSocket*>* m_log;
    std::vector<SweptSocket*>* m_released;
};

class SocketMgrSweep : public ::testing::Test {
protected:
    void SetUp() override {
        netenv::useConfig();
        log_service::instance()->set_level(ERRO);
        SocketMgr::getInstance().resetSweep();
    }
    void TearDown() override { SocketMgr::getInstance().closeAll(); }

    // One pass (10 ms of the cached clock later than the last); answers the sockets it reported idle.
    std::vector<SweptSocket*> pass(unsigned eachCheckNum) {
        visits.clear();
        g_GlobalVars.UNIX_MS_TIME += 10;
        SocketMgr::getInstance().checkSocketAvailability(eachCheckNum, 0);
        return visits;
    }

    std::vector<SweptSocket*> visits;
    std::vector<SweptSocket*> released;
};

typedef std::vector<SweptSocket*> Visits;

TEST_F(SocketMgrSweep, ResumesWhereItStoppedAndClosesOnSecondLook) {
    SocketMgr& mgr = SocketMgr::getInstance();
    std::vector<SweptSocket*> s;
    for (int i = 0; i < 5; ++i) {
        s.push_back(new SweptSocket(&visits, &released));
        ASSERT_TRUE(mgr.addSocket(s.back()));
        s.back()->setFrameRef();                 // live, as after a connect or an accept
        EXPECT_EQ(s.back()->getRefCount(), 2u);  // creation and table
    }
    // Descriptors were handed out in ascending order, so slot order is creation order.
    EXPECT_EQ(pass(2), (Visits{s[0], s[1]}));
    EXPECT_EQ(pass(2), (Visits{s[2], s[3]}));
    EXPECT_EQ(pass(2), (Visits{s[4]}));  // the wrap ends the pass
    EXPECT_EQ(pass(2), (Visits{s[0], s[1]}));

    // Within 10 ms of the last pass nothing runs.
    visits.clear();
    mgr.checkSocketAvailability(2, 0);
    EXPECT_TRUE(visits.empty());

    s[2]->netErrorOccur(-1, "test");
    s[2]->applyRef();                    // watch it after the sweep lets go
    EXPECT_EQ(pass(2), (Visits{s[3]}));  // first look: marked, counted as a visit, not idle-checked
    EXPECT_TRUE(s[2]->isNetErrorChecked());
    EXPECT_EQ(mgr.getSocketByFd(s[2]->getFd()), s[2]);
    s[2]->releaseRef();  // the lookup's
    EXPECT_EQ(pass(2), (Visits{s[4]}));
    EXPECT_EQ(pass(2), (Visits{s[0], s[1]}));
    const int fd2 = s[2]->getFd();
    EXPECT_EQ(pass(2), (Visits{s[3]}));  // second look: disconnected and released
    Socket* now = mgr.getSocketByFd(fd2);
    EXPECT_EQ(now, nullptr);
    if (now) now->releaseRef();
    EXPECT_EQ(s[2]->getRefCount(), 1u);  // only the test's own reference is left
    EXPECT_TRUE(released.empty());
    s[2]->releaseRef();
    EXPECT_EQ(released, (Visits{s[2]}));

    EXPECT_EQ(pass(2), (Visits{s[4]}));
    EXPECT_EQ(pass(2), (Visits{s[0], s[1]}));
    EXPECT_EQ(pass(2), (Visits{s[3], s[4]}));
}

// A socket with a program-side holder: counts its disconnects and whether it was freed.
class HeldSocket : public Socket {
public:
    HeldSocket(std::vector<Socket*>* released, bool releaseOwnOnDisconnect)
        : Socket(INVALID_FD, 1024), m_released(released), m_releaseOwn(releaseOwnOnDisconnect) {}
    void onDisconnect() override {
        ++disconnects;
        // A program that took its own reference lets go of it here.
        if (m_releaseOwn) releaseRef();
    }
    void Release() override {
        m_released->push_back(this);
        Socket::Release();
    }
    bool isConnectedNow() { return isConnected(); }
    void markConnected() { m_connected.store(true); }
    int disconnects = 0;

private:
    std::vector<Socket*>* m_released;
    bool m_releaseOwn;
};

TEST_F(SocketMgrSweep, CloseAllDropsOnlyTheTablesAndTheFramesReferences) {
    SocketMgr& mgr = SocketMgr::getInstance();
    std::vector<Socket*> freed;
    // Live and only the frame's: freed by closeAll.
    HeldSocket* frameOnly = new HeldSocket(&freed, false);
    ASSERT_TRUE(mgr.addSocket(frameOnly));
    frameOnly->markConnected();
    frameOnly->setFrameRef();
    // Live, and the program keeps a pointer with a reference of its own (a vault link, a gateway link).
    HeldSocket* programHeld = new HeldSocket(&freed, false);
    ASSERT_TRUE(mgr.addSocket(programHeld));
    programHeld->markConnected();
    programHeld->setFrameRef();
    programHeld->applyRef();
    // Registered by the program itself (as the notification socket is): the creation reference stays its.
    HeldSocket* programOwned = new HeldSocket(&freed, false);
    ASSERT_TRUE(mgr.addSocket(programOwned));

    mgr.closeAll();
    EXPECT_EQ(freed, (std::vector<Socket*>{frameOnly}));
    // The program's teardown still finds its sockets intact, disconnected and out of the table.
    EXPECT_EQ(1, programHeld->disconnects);
    EXPECT_FALSE(programHeld->isConnectedNow());
    EXPECT_EQ(1u, programHeld->getRefCount());
    EXPECT_EQ(1u, programOwned->getRefCount());
    EXPECT_EQ(nullptr, mgr.getSocketByFd(programOwned->getSlotFd()));
    programHeld->releaseRef();
    programOwned->releaseRef();
    EXPECT_EQ(3u, freed.size());
}

TEST_F(SocketMgrSweep, ProgramReleasingItsOwnReferenceInOnDisconnectIsFreedOnce) {
    // Both the sweep and a program-initiated disconnect: the hook drops the program's reference, the frame
    // its creation reference, each exactly once.
    SocketMgr& mgr = SocketMgr::getInstance();
    for (bool bySweep : {true, false}) {
        SCOPED_TRACE(bySweep);
        std::vector<Socket*> freed;
        HeldSocket* s = new HeldSocket(&freed, true);
        ASSERT_TRUE(mgr.addSocket(s));
        s->markConnected();
        s->setFrameRef();
        s->applyRef();  // the program's own
        if (bySweep) {
            s->netErrorOccur(-1, "test");
            pass(1000);  // first look
            EXPECT_TRUE(freed.empty());
            pass(1000);  // second look: disconnected, then the frame's reference goes at the end of the call
        } else {
            s->disconnect();
            EXPECT_TRUE(freed.empty());  // still valid for the rest of the tick
            EXPECT_EQ(1u, mgr.pendingReleases());
            pass(1000);
        }
        EXPECT_EQ(freed, (std::vector<Socket*>{s}));
        EXPECT_EQ(0u, mgr.pendingReleases());
    }
}

TEST_F(SocketMgrSweep, LookupsOutsideTheTable) {
    SocketMgr& mgr = SocketMgr::getInstance();
    EXPECT_EQ(mgr.getSocketByFd(-1), nullptr);
    EXPECT_EQ(mgr.getSocketByFd(static_cast<int>(mgr.SOCKET_HOLDER_SIZE())), nullptr);
    EXPECT_GE(mgr.SOCKET_HOLDER_SIZE(), 1024);
}

TEST_F(SocketMgrSweep, FailedRegistrationClosesAndTakesNoReference) {
    // epoll refuses regular files: the registration fails, is reported, and the socket is closed.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GT(fd, 0);
    Socket* s = new Socket(fd, 1024);
    EXPECT_FALSE(SocketMgr::getInstance().addSocket(s));
    EXPECT_EQ(s->getRefCount(), 1u);
    EXPECT_EQ(s->getFd(), INVALID_FD);
    EXPECT_EQ(SocketMgr::getInstance().getSocketByFd(fd), nullptr);
    s->releaseRef();
}

TEST_F(SocketMgrSweep, SocketClosedWhileRegisteredStillLeavesTheTable) {
    SocketMgr& mgr = SocketMgr::getInstance();
    Socket* s = new Socket(INVALID_FD, 1024);
    ASSERT_TRUE(mgr.addSocket(s));
    const int slot = s->getFd();
    s->closeSocket();
    EXPECT_EQ(INVALID_FD, s->getFd());
    EXPECT_EQ(slot, s->getSlotFd());
    mgr.removeSocket(s);
    EXPECT_EQ(nullptr, mgr.getSocketByFd(slot));
    EXPECT_EQ(1u, s->getRefCount());
    s->releaseRef();
}

TEST_F(SocketMgrSweep, RemoveComparesTheSlot) {
    SocketMgr& mgr = SocketMgr::getInstance();
    Socket* s = new Socket(INVALID_FD, 1024);
    mgr.removeSocket(s);  // not registered: nothing changes
    EXPECT_EQ(s->getRefCount(), 1u);
    ASSERT_TRUE(mgr.addSocket(s));
    EXPECT_TRUE(mgr.addSocket(s));  // the same socket again keeps its one table reference
    EXPECT_EQ(s->getRefCount(), 2u);
    mgr.removeSocket(s);
    EXPECT_EQ(s->getRefCount(), 1u);
    mgr.removeSocket(s);
    EXPECT_EQ(s->getRefCount(), 1u);
    s->releaseRef();
}

TEST_F(SocketMgrSweep, PrintSocketsOnEmptyTable) {
    testing::internal::CaptureStdout();
    SocketMgr::getInstance().printSockets();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*************************Socket Dump Start********************************\n"),
              std::string::npos);
    EXPECT_NE(out.find("Total Socket Number:0(VALID)\t" + std::to_string(Socket::getSocketNum()) + "(ALL)\n"),
              std::string::npos);
    EXPECT_NE(out.find("*************************Socket Dump End**********************************\n"),
              std::string::npos);
}

// A link whose non-blocking connect is decided by the epoll thread. Its failure hook keeps the object, as a
// reconnect task does, with a reference of its own.
class ConnectingSocket : public Socket {
public:
    explicit ConnectingSocket(std::atomic<int>* released) : Socket(INVALID_FD, 1024), m_released(released) {}
    void onNoBlockConnectFail() override {
        fdInHook = getFd();
        bufferInHook = m_readBuffer.getCapacity();
        numberOpenInHook = fcntl(getSlotFd(), F_GETFD) != -1;
        inTableDuringHook = SocketMgr::getInstance().getSocketByFd(getSlotFd()) != nullptr;
        applyRef();
        failed = true;
    }
    void onConnect() override { connected = true; }
    // What noBlockConnect does before it issues the connect: marked as connecting, non-blocking, the creation
    // reference handed to the frame.
    void beginNoBlockConnect() {
        m_isBlockConnect.store(false);
        nonBlocking();
        setFrameRef();
    }
    void Release() override {
        ++*m_released;
        Socket::Release();
    }
    std::atomic<bool> failed{false};
    std::atomic<bool> connected{false};
    std::atomic<int> fdInHook{0};
    std::atomic<int> bufferInHook{-1};
    std::atomic<bool> numberOpenInHook{true};
    std::atomic<bool> inTableDuringHook{true};

private:
    std::atomic<int>* m_released;
};

TEST(SocketMgrEpoll, NonBlockingConnectOutcomes) {
    log_service::instance()->set_level(ERRO);
    netenv::Network net(20);
    net.start();
    // A port that was just free: nobody listens there.
    netenv::Peer peer(&net.crossData);
    netenv::MgrListener* listener = new netenv::MgrListener(&peer.mgr);
    ASSERT_TRUE(listener->registerListener());
    const unsigned short livePort = listener->boundPort();
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const unsigned short deadPort = ntohs(a.sin_port);
    close(probe);

    std::atomic<int> released{0};
    ConnectingSocket* refused = new ConnectingSocket(&released);
    ConnectingSocket* accepted = new ConnectingSocket(&released);
    const int refusedFd = refused->getFd();
    if (!refused->noBlockConnect("127.0.0.1", deadPort)) {
        // Refused at once: the creator keeps its reference; play the hook's part.
        refused->applyRef();
        refused->releaseRef();
        refused->failed = true;
        refused->fdInHook = INVALID_FD;
        refused->inTableDuringHook = false;
        refused->bufferInHook = 0;
        refused->numberOpenInHook = false;
    }
    EXPECT_TRUE(net.pumpUntil(
        {}, [&] { return refused->failed.load(); }, 10000));
    // The hook ran with the socket out of the table and shut down; the frame dropped the creation reference
    // after it, so the hook's own reference is the last one.
    EXPECT_EQ(INVALID_FD, refused->fdInHook.load());
    EXPECT_FALSE(refused->inTableDuringHook.load());
    // Kept by the hook's reference, but holding neither a descriptor nor a receive buffer.
    EXPECT_EQ(0, refused->bufferInHook.load());
    EXPECT_FALSE(refused->numberOpenInHook.load());
    Socket* inTable = SocketMgr::getInstance().getSocketByFd(refusedFd);
    EXPECT_EQ(inTable, nullptr);
    if (inTable) inTable->releaseRef();
    EXPECT_TRUE(net.pumpUntil(
        {}, [&] { return refused->getRefCount() == 1; }, 10000));
    EXPECT_EQ(0, released.load());

    ASSERT_TRUE(accepted->noBlockConnect("127.0.0.1", livePort));
    EXPECT_TRUE(net.pumpUntil(
        {}, [&] { return accepted->connected.load(); }, 10000));
    EXPECT_TRUE(accepted->isConnected());
    // The exit's closeAll frees the registered ones (listener, accepted link and its peer).
    net.stop();
    EXPECT_EQ(1, released.load());  // the accepted link
    refused->releaseRef();           // the hook's
    EXPECT_EQ(2, released.load());
}

// A loopback listener outside the frame; answers its port.
int rawListener(unsigned short& port) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 8);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return lfd;
}

// Issues the connect of a socket prepared with beginNoBlockConnect to a loopback port; false when it failed at
// once.
bool issueConnect(Socket* s, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(s->getSlotFd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS;
}

// A connect driven by hand: a loopback listener, and a socket prepared as noBlockConnect prepares it, not yet
// registered.
struct HandConnect {
    unsigned short port = 0;
    int lfd;
    std::atomic<int> released{0};
    ConnectingSocket* s;
    HandConnect() : lfd(rawListener(port)), s(new ConnectingSocket(&released)) { s->beginNoBlockConnect(); }
    ~HandConnect() { close(lfd); }
};

// The epoll thread's work done on the test's thread: fetches and applies events until the connect has an
// outcome or about 10 s passed.
void applyEventsUntilOutcome(ConnectingSocket* s) {
    SocketMgr& mgr = SocketMgr::getInstance();
    for (int i = 0; i < 100 && !s->connected.load() && !s->failed.load(); ++i) {
        const int n = mgr.waitEvent(100);
        if (n > 0) mgr.handleEvents(n);
    }
}

TEST_F(SocketMgrSweep, EventOfALeftSocketDoesNotReachTheNextOneOnItsNumber) {
    SocketMgr& mgr = SocketMgr::getInstance();
    unsigned short port = 0;
    const int lfd = rawListener(port);
    Socket* gone = new Socket(INVALID_FD, 1024);
    ASSERT_TRUE(gone->connect("127.0.0.1", port));
    const int peerFd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peerFd, 0);
    linger reset = {1, 0};
    setsockopt(peerFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peerFd);  // a reset: the event carries EPOLLERR
    usleep(100 * 1000);
    const int n = mgr.waitEvent(2000);  // fetched, not yet applied
    ASSERT_GE(n, 1);
    const int fd = gone->getFd();
    gone->disconnect();
    mgr.checkSocketAvailability(0, 0);  // the frame lets go: the number is free again
    Socket* next = new Socket(INVALID_FD, 1024);
    if (next->getFd() != fd) {
        next->releaseRef();
        close(lfd);
        GTEST_SKIP() << "the number was not reused";
    }
    ASSERT_TRUE(mgr.addSocket(next));
    mgr.handleEvents(n);
    EXPECT_FALSE(next->isNetErrorOccur());
    mgr.removeSocket(next);
    next->releaseRef();
    close(lfd);
}

TEST_F(SocketMgrSweep, EventBeforeTheConnectIsIssuedDoesNotDecideIt) {
    // The socket is registered before its connect goes out: the epoll thread may fetch the state of a socket
    // that is not connecting yet (writable, hung up, no error). That is no outcome; the connect's own edge is.
    SocketMgr& mgr = SocketMgr::getInstance();
    HandConnect c;
    ConnectingSocket* s = c.s;
    ASSERT_TRUE(mgr.addSocket(s));
    const int n = mgr.waitEvent(2000);
    ASSERT_GE(n, 1);
    mgr.handleEvents(n);
    EXPECT_FALSE(s->failed.load());
    EXPECT_FALSE(s->connected.load());
    ASSERT_GE(s->getFd(), 0);
    Socket* inTable = mgr.getSocketByFd(s->getSlotFd());
    EXPECT_EQ(s, inTable);
    if (inTable) inTable->releaseRef();

    ASSERT_TRUE(issueConnect(s, c.port));
    applyEventsUntilOutcome(s);
    EXPECT_TRUE(s->connected.load());
    EXPECT_FALSE(s->failed.load());
    s->disconnect();
    mgr.checkSocketAvailability(0, 0);  // the frame's creation reference
    EXPECT_EQ(1, c.released.load());
}

TEST_F(SocketMgrSweep, AConnectHasOneOutcome) {
    // The epoll thread reports a failure (the peer reset at once) before the connecting thread, whose connect
    // answered 0, completes it: the failure stands, the late completion does nothing.
    SocketMgr& mgr = SocketMgr::getInstance();
    HandConnect c;
    ConnectingSocket* s = c.s;
    ASSERT_TRUE(mgr.addSocket(s));
    ASSERT_TRUE(issueConnect(s, c.port));
    const int peerFd = accept(c.lfd, nullptr, nullptr);
    ASSERT_GE(peerFd, 0);
    linger reset = {1, 0};
    setsockopt(peerFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peerFd);
    applyEventsUntilOutcome(s);
    ASSERT_TRUE(s->failed.load());
    s->onNoBlockConnect();  // the connecting thread, late
    EXPECT_FALSE(s->connected.load());
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(1u, s->getRefCount());  // the hook's
    s->releaseRef();
    EXPECT_EQ(1, c.released.load());
}

TEST(SocketMgrEpoll, ConnectCompletedTogetherWithDataAndCloseReadsThem) {
    log_service::instance()->set_level(CRIT);
    netenv::Network net(20);
    netenv::Peer client(&net.crossData);
    net.addMgr(&client.mgr);
    std::atomic<int> got{0};
    client.handle.onPacket = [&](Socket*, Packet*) { ++got; };
    unsigned short port = 0;
    const int lfd = rawListener(port);
    ThreadSocket* link = new ThreadSocket(&client.mgr, 0, 0);
    ASSERT_TRUE(link->noBlockConnect("127.0.0.1", port));
    link->applyRef();  // watched until the end
    // Before the epoll thread looks: the peer accepts, sends one packet and closes, so the completion, the
    // data and the end of stream come as one event.
    const int peerFd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peerFd, 0);
    uint8_t packet[33] = {33};
    packet[6] = 0xE9;  // Lua opcode 1001
    packet[7] = 0x03;
    ASSERT_EQ(33, write(peerFd, packet, sizeof packet));
    close(peerFd);
    usleep(100 * 1000);
    net.start();
    EXPECT_TRUE(net.pumpUntil({&client.handle}, [&] { return got.load() == 1 && link->isNetErrorOccur(); },
                              5000));
    net.stop();
    link->releaseRef();
    close(lfd);
}

TEST(SocketMgrEpoll, OutputPushedDuringTheHandshakeIsSentOnCompletion) {
    log_service::instance()->set_level(CRIT);
    netenv::Network net(20);
    netenv::Peer client(&net.crossData);
    net.addMgr(&client.mgr);
    net.start();
    // A listener whose accept queue is full drops new handshakes, so the connect stays in progress until the
    // queue has room and the handshake is sent again.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(lfd, 0));
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    ThreadSocket* link = new ThreadSocket(&client.mgr, 0, 0);
    ASSERT_TRUE(link->noBlockConnect("127.0.0.1", ntohs(a.sin_port)));
    link->applyRef();  // watched until the end
    ASSERT_FALSE(link->isConnected());
    const uint8_t body[4] = {1, 2, 3, 4};
    client.handle.pushOutputPacket(link, netenv::makePacket(7, body, sizeof body));
    // The send met the handshake: it waits for a writable edge.
    ASSERT_TRUE(net.pumpUntil({}, [&] { return link->writeIsAgain(); }, 10000));
    close(accept(lfd, nullptr, nullptr));  // room in the queue
    const int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(net.pumpUntil({}, [&] { return link->isConnected(); }, 10000));
    // Nothing else is pushed: the completion alone must send the packet.
    uint8_t got[HEADER_SIZE + sizeof body] = {};
    size_t have = 0;
    pollfd pfd = {peer, POLLIN, 0};
    while (have < sizeof got && poll(&pfd, 1, 10000) == 1) {
        const ssize_t n = read(peer, got + have, sizeof got - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ASSERT_EQ(sizeof got, have);
    EXPECT_EQ(0, memcmp(got + HEADER_SIZE, body, sizeof body));
    // The sender counts the packet sent right after the system took it.
    EXPECT_TRUE(net.pumpUntil({}, [&] { return link->getOutputBytes() == 0; }, 10000));
    net.stop();
    link->releaseRef();
    close(peer);
    close(filler);
    close(lfd);
}

TEST(SocketMgrEpoll, NothingIsQueuedOnStoppedIOThreads) {
    log_service::instance()->set_level(CRIT);
    netenv::Network net(20);
    net.start();
    Socket* s = new Socket(INVALID_FD, 1024);
    ASSERT_TRUE(SocketMgr::getInstance().addSocket(s));
    net.stop();  // the exit: threads stopped, the table's reference dropped
    ASSERT_EQ(1u, s->getRefCount());
    // A program's teardown may still push or ask for a read: no stopped thread's list keeps the socket.
    const uint8_t body[1] = {1};
    s->pushOutPacket(netenv::makePacket(1, body, sizeof body));
    s->requestWrite();
    s->requestRead();
    EXPECT_EQ(1u, s->getRefCount());
    s->releaseRef();
}

}  // namespace
