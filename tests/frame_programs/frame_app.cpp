// A small program on the process frame for the frame tests and the loopback benchmark (test code, not a
// product). Usage: frame_app <config>. The configuration picks the role:
//   FixtureRole "server": listens on FixturePort (0 = any free port) with one server-link manager and echoes
//                         every packet back to its sender;
//   FixtureRole "client": connects to 127.0.0.1:FixturePort and sends FixtureSendPerTick packets per tick
//                         until its exit flag is set, or, with FixturePingCount > 0, runs that many ping-pong
//                         round trips one at a time and prints their latency percentiles.
// Test hooks: FixtureFailBeforeTick / FixtureFailAfterTick (the hook answers false in that tick),
// FixtureSlowTick / FixtureSlowTickMs (afterHandlePackets of that tick works that long), FixtureAppIndex
// (GetAppIndex), FixtureTraceTicks (one TICK line per tick, printed from afterHandlePackets: the wait and
// sleep scopes and the periodic steps of the previous tick). Standard output lines: "READY pid=<pid>
// port=<port> stop_takers=<threads that can take a SIGINT>", "RELOAD n=<count>", "TICK ...", "RTT ..." and at
// the end "REPORT ..." with the loop and resource counts the tests check.
#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analyst/TickAnalyst.h"
#include "net/CrossData.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/App.h"
#include "util/ConfigFile.h"
#include "util/NetRunnable.h"
#include "util/PacketHandle.h"
#include "util/ThreadSocketMgr.h"

namespace {

const uint16_t FIXTURE_OPCODE = 1000;
const uint32_t FIXTURE_RECV_BUFFER = 256 * 1024;

const int registered = (setAppNameBase("FrameApp"), 0);

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Descriptors of this process that are sockets.
int countOpenSockets() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        char target[256];
        ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target).compare(0, 7, "socket:") == 0) ++count;
    }
    closedir(dir);
    return count;
}

// Threads of this process that can take a SIGINT (not blocked in their mask).
int countStopTakers() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/status").c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (fgets(line, sizeof(line), f) != nullptr) {
            unsigned long long blocked = 0;
            if (sscanf(line, "SigBlk: %llx", &blocked) == 1) {
                if ((blocked & (1ull << (SIGINT - 1))) == 0) ++count;
                break;
            }
        }
        fclose(f);
    }
    closedir(dir);
    return count;
}

class FixtureApp;

class FixtureSocket : public ThreadSocket {
public:
    FixtureSocket(ThreadSocketMgr* mgr, int fd, FixtureApp* app)
        : ThreadSocket(mgr, fd, FIXTURE_RECV_BUFFER), m_app(app) {}
    void onDisconnect() override;

private:
    FixtureApp* m_app;
};

class FixtureListener : public ListenSocket {
public:
    FixtureListener(ThreadSocketMgr* mgr, unsigned short port)
        : ListenSocket(port, "127.0.0.1"), m_mgr(mgr) {}
    Socket* createSocket(int fd) override {
        ThreadSocket* s = new ThreadSocket(m_mgr, fd, FIXTURE_RECV_BUFFER);
        s->setCreatorPort(static_cast<int>(getCreatorPort()));
        return s;
    }

private:
    ThreadSocketMgr* m_mgr;
};

class FixtureHandle : public PacketHandle {
public:
    explicit FixtureHandle(FixtureApp* app) : m_app(app) {}
    int handlePacket(Socket* s, Packet* packet) override;
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }

private:
    FixtureApp* m_app;
};

class FixtureApp : public App {
public:
    void readSettings() {
        DECL_CONFIG();
        m_server = Config.getStringDefault("FixtureRole", "server") == "server";
        m_port = static_cast<unsigned short>(Config.getIntDefault("FixturePort", 0));
        m_sendPerTick = Config.getIntDefault("FixtureSendPerTick", 0);
        m_pingCount = Config.getIntDefault("FixturePingCount", 0);
        m_failBeforeTick = Config.getIntDefault("FixtureFailBeforeTick", 0);
        m_failAfterTick = Config.getIntDefault("FixtureFailAfterTick", 0);
        m_slowTick = Config.getIntDefault("FixtureSlowTick", 0);
        m_slowTickMs = Config.getIntDefault("FixtureSlowTickMs", 0);
        m_appIndex = Config.getIntDefault("FixtureAppIndex", 0);
        m_traceTicks = Config.getIntDefault("FixtureTraceTicks", 0) != 0;
        m_payload = Config.getIntDefault("FixturePayload", 16);
        m_holdsNothing = Config.getIntDefault("FixtureHoldsNothing", 0) != 0;
        m_awaitsAnswers = Config.getIntDefault("FixtureAwaitsAnswers", 0) != 0;
        m_signalAfterExit = Config.getIntDefault("FixtureSignalAfterExit", 0) != 0;
    }
    bool signalAfterExit() const { return m_signalAfterExit; }

    // Opens the listener or the connection; false on failure.
    bool openLinks(ThreadSocketMgr* mgr) {
        if (m_server) {
            // Built as the programs build theirs: the main loop registers it at its next tick.
            FixtureListener* listener = new FixtureListener(mgr, m_port);
            if (!listener->isAccept()) {
                listener->releaseRef();
                return false;
            }
            sockaddr_in addr;
            socklen_t len = sizeof(addr);
            if (getsockname(listener->getFd(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
                m_port = ntohs(addr.sin_port);
            return true;  // the frame owns the listener from here on
        }
        // Descriptor 0: "make a new descriptor", as the programs ask for their outgoing links.
        FixtureSocket* s = new FixtureSocket(mgr, 0, this);
        s->setName("fixtureClient");
        if (!s->connect("127.0.0.1", m_port)) {
            s->releaseRef();
            return false;
        }
        m_peer = s;  // live: the creation reference is the frame's, dropped after its disconnect
        if (m_pingCount > 0) sendPing();
        return true;
    }

    int GetAppIndex() override { return m_appIndex; }
    bool holdsExitWork() override { return !m_holdsNothing; }
    // Answers that never come: only the wait's bound or a second exit signal ends the drain.
    bool awaitsExitAnswers() override { return m_awaitsAnswers; }

    bool beforeHandlePackets() override {
        ++m_ticks;
        m_tickHandled = 0;
        if (m_failBeforeTick != 0 && m_ticks == m_failBeforeTick) return false;
        return true;
    }

    bool afterHandlePackets() override {
        ++m_afters;
        for (size_t i = 0; i < m_packetHandleList.size(); ++i)
            m_tickHandled += m_packetHandleList[i]->getTotalHandlePackets();
        if (m_pCrossData->isExit() && m_tickHandled == 0)
            ++m_idleTail;
        else
            m_idleTail = 0;

        const int64_t sleeps = GetTickAnalystArr()->taMinute.tai[ANALYST_APP_PROCESS_SLEEP].iEnterCount;
        if (m_traceTicks)
            printf("TICK n=%d handled=%u prev_sleeps=%lld prev_periods=%d\n", m_ticks, m_tickHandled,
                   static_cast<long long>(sleeps - m_lastSleeps), m_periods);
        m_lastSleeps = sleeps;
        m_periods = 0;

        if (!m_server && m_peer != nullptr && !m_pCrossData->isExit()) {
            for (int i = 0; i < m_sendPerTick; ++i) sendPacket(0);
        }
        if (m_slowTick != 0 && m_ticks == m_slowTick) usleep(static_cast<useconds_t>(m_slowTickMs) * 1000);
        if (m_failAfterTick != 0 && m_ticks == m_failAfterTick) return false;
        return App::afterHandlePackets();
    }

    bool reloadConfig() override {
        bool ok = App::reloadConfig();
        printf("RELOAD n=%d\n", ++m_reloads);
        fflush(stdout);
        return ok;
    }

    void processPeriod5Minutes(uint64_t nowUS) override {
        ++m_periods;
        App::processPeriod5Minutes(nowUS);
    }

    void onPacket(Socket* s, Packet* packet) {
        if (m_server) {
            Packet* echo = packet->clonePacket();
            PacketHandle* handle = m_packetHandleList[0];
            handle->pushOutputPacket(s, echo);
            return;
        }
        ++m_echoes;
        if (m_pingCount <= 0) return;
        packet->resetRpos();
        const uint64_t sent = packet->readUInt64();
        m_rttNs.push_back(monotonicNs() - sent);
        if (static_cast<int>(m_rttNs.size()) < m_pingCount) {
            sendPing();
        } else if (!m_pCrossData->isExit()) {
            printRtt();
            m_pCrossData->setExit(true);
        }
    }

    void forgetPeer(Socket* s) {
        if (s == m_peer) m_peer = nullptr;
    }

    unsigned short port() const { return m_port; }

    void report() {
        printf(
            "REPORT ticks=%d afters=%d idle_tail=%d try_count=%d exit=%d reloads=%d echoes=%llu "
            "live_packets=%lld socket_objs=%u open_sockets=%d\n",
            m_ticks, m_afters, m_idleTail, exitTryCount(m_pCrossData->getProcessWaitTime()),
            m_pCrossData->isExit() ? 1 : 0, m_reloads, static_cast<unsigned long long>(m_echoes),
            static_cast<long long>(Packet::ms_new_count.load() - Packet::ms_del_count.load()),
            Socket::getSocketNum(), countOpenSockets());
        fflush(stdout);
    }

private:
    void sendPacket(uint64_t stamp) {
        Packet* p =
            new Packet(static_cast<uint32_t>(++m_sent), FIXTURE_OPCODE, static_cast<size_t>(8 + m_payload));
        p->writeUInt64(stamp);
        for (int i = 0; i < m_payload; ++i) p->writeByte(static_cast<uint8_t>(i));
        m_packetHandleList[0]->pushOutputPacket(m_peer, p);
    }
    void sendPing() {
        if (m_peer != nullptr) sendPacket(monotonicNs());
    }
    void printRtt() {
        std::vector<uint64_t> v = m_rttNs;
        std::sort(v.begin(), v.end());
        auto pct = [&v](double q) {
            return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))] / 1000.0;
        };
        printf("RTT count=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", v.size(), pct(0.50), pct(0.99),
               v.back() / 1000.0);
        fflush(stdout);
    }

    bool m_server = true;
    unsigned short m_port = 0;
    int m_sendPerTick = 0;
    int m_pingCount = 0;
    int m_failBeforeTick = 0;
    int m_failAfterTick = 0;
    int m_slowTick = 0;
    int m_slowTickMs = 0;
    int m_appIndex = 0;
    bool m_traceTicks = false;
    int m_payload = 16;

    Socket* m_peer = nullptr;  // main thread
    int m_ticks = 0;
    int m_afters = 0;
    uint32_t m_tickHandled = 0;
    int m_idleTail = 0;
    bool m_holdsNothing = false;
    bool m_awaitsAnswers = false;
    bool m_signalAfterExit = false;
    int m_reloads = 0;
    int m_periods = 0;
    int64_t m_lastSleeps = 0;
    uint64_t m_sent = 0;
    uint64_t m_echoes = 0;
    std::vector<uint64_t> m_rttNs;
};

void FixtureSocket::onDisconnect() {
    m_app->forgetPeer(this);
    ThreadSocket::onDisconnect();
}

int FixtureHandle::handlePacket(Socket* s, Packet* packet) {
    m_app->onPacket(s, packet);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    (void)registered;
    FixtureApp app;
    app.startUp(argc, argv);
    app.readSettings();  // before initLogger: GetAppIndex feeds the log path
    // Signals once main has returned and the app is gone, as a service manager's second stop may come.
    if (app.signalAfterExit()) atexit([] {
            raise(SIGINT);
            raise(SIGRTMIN);
        });
    app.initLogger();

    CrossData crossData;
    {
        FixtureHandle handle(&app);
        ThreadSocketMgr mgr(&crossData, &handle);
        NetRunnable* runnable = new NetRunnable(&crossData);  // freed by its thread when it ends
        runnable->addThreadSocketMgr(&mgr);
        app.addPacketHandle(&handle);
        app.setCrossData(&crossData);
        app.setNetRunnable(runnable);
        app.initialize();

        if (!app.openLinks(&mgr)) {
            printf("LINK_FAILED\n");
            fflush(stdout);
            app.safeExit(-1);
        }
        printf("READY pid=%d port=%u stop_takers=%d\n", static_cast<int>(getpid()), app.port(),
               countStopTakers());
        fflush(stdout);

        app.process();
        app.safeExit(0);
    }  // the program's own teardown: the managers release what their input maps still hold
    app.report();
    App::stopsWith("frame_app", 0);
    return 0;
}
