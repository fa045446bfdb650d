#include "net/SocketMgr.h"

#include <fcntl.h>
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

TEST_F(SocketMgrSweep, CloseAllFreesEveryRegisteredSocket) {
    SocketMgr& mgr = SocketMgr::getInstance();
    SweptSocket* tableOnly = new SweptSocket(&visits, &released);
    SweptSocket* held = new SweptSocket(&visits, &released);
    ASSERT_TRUE(mgr.addSocket(tableOnly));
    ASSERT_TRUE(mgr.addSocket(held));
    tableOnly->releaseRef();  // the table's is its last reference
    held->applyRef();         // a holder beyond creation and table
    mgr.closeAll();
    EXPECT_EQ(released.size(), 2u);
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

// A link whose non-blocking connect is decided by the epoll thread.
class ConnectingSocket : public Socket {
public:
    ConnectingSocket() : Socket(INVALID_FD, 1024) {}
    void onNoBlockConnectFail() override {
        closeSocket();
        failed = true;
    }
    void onConnect() override { connected = true; }
    std::atomic<bool> failed{false};
    std::atomic<bool> connected{false};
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

    ConnectingSocket* refused = new ConnectingSocket();
    ConnectingSocket* accepted = new ConnectingSocket();
    const int refusedFd = refused->getFd();
    if (refused->noBlockConnect("127.0.0.1", deadPort)) {
        EXPECT_TRUE(net.pumpUntil(
            {}, [&] { return refused->failed.load(); }, 10000));
    }
    Socket* inTable = SocketMgr::getInstance().getSocketByFd(refusedFd);
    EXPECT_EQ(inTable, nullptr);
    if (inTable) inTable->releaseRef();

    ASSERT_TRUE(accepted->noBlockConnect("127.0.0.1", livePort));
    EXPECT_TRUE(net.pumpUntil(
        {}, [&] { return accepted->connected.load(); }, 10000));
    EXPECT_TRUE(accepted->isConnected());
    // The exit's closeAll frees the registered ones (listener, accepted link and its peer).
    net.stop();
    refused->releaseRef();
}

}  // namespace
