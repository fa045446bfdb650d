// One loopback link carrying small server-link packets (33-byte header + 16-byte body), measured two ways in
// the same run: through the transport (ThreadSocket pair, SocketMgr with its epoll and I/O threads, two
// socket managers and their packet handles, a main loop that wakes the epoll thread through a notification
// socket) and through a minimal single-threaded epoll relay written here with the same framing.
//   OneWay:    packets per second from one end to the other (batches of 10000, the receiver counts them).
//   RoundTrip: one packet out and its echo back; p50/p99 in microseconds as counters.
// The transport runs with the shared network condition (Cond:0) and with each I/O thread's own (Cond:1).
// At the end the ratios transport / relay are printed. Syscalls per packet: run under `strace -f -c` with one
// benchmark selected and divide by the "transport packets carried" line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/CrossData.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "thread/Thread.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/NetRunnable.h"
#include "util/PacketHandle.h"
#include "util/ThreadSocketMgr.h"

namespace {

const int kBody = 16;
const int kPacket = HEADER_SIZE + kBody;
const int kBatch = 10000;

typedef std::chrono::steady_clock Clock;

std::map<std::string, double> g_results;  // benchmark name -> packets per second or microseconds
// Packets the transport carried in the whole run (every repetition), for syscalls per packet under strace.
uint64_t g_transportPackets = 0;

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    return v[i];
}

// ---------------------------------------------------------------------------------------------------------------
// The transport.

class BenchCrossData : public CrossData {
public:
    BenchCrossData() {
        m_epollTimeOut = 50;
        m_isImmediately = true;
    }
};

class CountingHandle : public PacketHandle {
public:
    bool echo = false;
    uint64_t received = 0;
    int handlePacket(Socket* s, Packet* p) override {
        ++received;
        if (echo) pushOutputPacket(s, copyOf(p));
        return 0;
    }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
    static Packet* copyOf(Packet* p) {
        Packet* c = new Packet(p->getPacketId(), p->getOpCode(), p->getLuaOpCode(), p->dataSize());
        c->Append(p->datas(), p->dataSize());
        c->updateMsgSize();
        return c;
    }
};

class BenchListener : public ListenSocket {
public:
    explicit BenchListener(ThreadSocketMgr* mgr) : ListenSocket(0, "127.0.0.1"), m_mgr(mgr) {}
    Socket* createSocket(int fd) override { return new ThreadSocket(m_mgr, fd, 0); }
    unsigned short boundPort() {
        sockaddr_in a;
        socklen_t len = sizeof a;
        getsockname(getFd(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

private:
    ThreadSocketMgr* m_mgr;
};

// The process's network, started once for every transport benchmark.
struct Transport {
    BenchCrossData crossData;
    CountingHandle clientHandle, serverHandle;
    ThreadSocketMgr clientMgr{&crossData, &clientHandle};
    ThreadSocketMgr serverMgr{&crossData, &serverHandle};
    Socket* notify = nullptr;
    ThreadSocket* link = nullptr;
    Thread epollThread;

    Transport() {
        char path[] = "/tmp/net_bench_cfgXXXXXX";
        int fd = mkstemp(path);
        const char text[] = "InternalNetThreadNum = 1\nClientNetThreadNum = 1\n";
        if (fd >= 0) {
            (void)!::write(fd, text, sizeof(text) - 1);
            ::close(fd);
            ConfigFile::getInstance().SetSource(path, nullptr);
            ::unlink(path);
        }
        SocketMgr& mgr = SocketMgr::getInstance();
        mgr.startIONetThreads(&crossData);
        notify = new Socket(INVALID_FD, 1024);
        notify->setIgonreHandleEvent(true);
        mgr.addSocket(notify);
        epollThread.start(new NetRunnable(&crossData), "NetThread");
        BenchListener* listener = new BenchListener(&serverMgr);
        listener->registerListener();
        link = new ThreadSocket(&clientMgr, INVALID_FD, 0);
        link->connect("127.0.0.1", listener->boundPort());
    }

    // One main-loop step of the program (handles, wake-up of the epoll thread). It does not sleep: the
    // program's main loop waits out its period, which would measure that period rather than the transport.
    void pump() {
        for (PacketHandle* h :
             {static_cast<PacketHandle*>(&clientHandle), static_cast<PacketHandle*>(&serverHandle)}) {
            h->handlePacketList();
            if (PacketHandle::takeOutPacketNum() > 0)
                SocketMgr::getInstance().modifySocket(notify, EPOLLIN | EPOLLOUT);
        }
        sched_yield();
    }
    Packet* packet(uint32_t id) {
        uint8_t body[kBody] = {};
        memcpy(body, &id, sizeof id);
        Packet* p = new Packet(id, 0, 1001, kBody);
        p->Append(body, kBody);
        p->updateMsgSize();
        return p;
    }
};

Transport* g_transport = nullptr;

Transport& transport() {
    if (g_transport == nullptr) g_transport = new Transport();
    return *g_transport;
}

// Stops the network threads before the process ends.
void stopTransport() {
    if (g_transport == nullptr) return;
    g_transport->epollThread.exitJoin();
    SocketMgr::getInstance().exitIONetThreads();
}

void BM_Transport_OneWay(benchmark::State& state) {
    g_GlobalVars.bUseCondSelf = static_cast<uint32_t>(state.range(0));
    Transport& t = transport();
    t.serverHandle.echo = false;
    uint32_t id = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        const uint64_t target = t.serverHandle.received + kBatch;
        for (int i = 0; i < kBatch; ++i) t.clientHandle.pushOutputPacket(t.link, t.packet(++id));
        while (t.serverHandle.received < target) t.pump();
        g_transportPackets += kBatch;
    }
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetItemsProcessed(state.iterations() * kBatch);
    g_results[std::string("transport_oneway_") + std::to_string(state.range(0))] =
        static_cast<double>(state.iterations()) * kBatch / secs;
}

void BM_Transport_RoundTrip(benchmark::State& state) {
    g_GlobalVars.bUseCondSelf = static_cast<uint32_t>(state.range(0));
    Transport& t = transport();
    t.serverHandle.echo = true;
    uint32_t id = 0;
    std::vector<double> us;
    for (auto _ : state) {
        const uint64_t target = t.clientHandle.received + 1;
        auto t0 = Clock::now();
        t.clientHandle.pushOutputPacket(t.link, t.packet(++id));
        while (t.clientHandle.received < target) t.pump();
        g_transportPackets += 2;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    t.serverHandle.echo = false;
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    g_results[std::string("transport_p50_") + std::to_string(state.range(0))] = state.counters["p50_us"];
    g_results[std::string("transport_p99_") + std::to_string(state.range(0))] = state.counters["p99_us"];
    state.SetItemsProcessed(state.iterations());
}
// Every run of one wake-up mode before the other: a thread asleep in the other mode's wait would add its
// time-out.
BENCHMARK(BM_Transport_OneWay)->ArgName("Cond")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transport_RoundTrip)->ArgName("Cond")->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Transport_OneWay)->ArgName("Cond")->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transport_RoundTrip)->ArgName("Cond")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------------------------
// The baseline: one thread, one epoll set, two non-blocking ends of a loopback connection, the same framing.

struct RelayEnd {
    int fd = -1;
    std::vector<uint8_t> in;   // unread bytes
    std::vector<uint8_t> out;  // unsent bytes
    size_t outPos = 0;
};

class Relay {
public:
    Relay() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        m_a.fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(m_a.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_b.fd = accept(l, nullptr, nullptr);
        close(l);
        m_ep = epoll_create1(0);
        for (RelayEnd* e : {&m_a, &m_b}) {
            int one = 1;
            setsockopt(e->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.ptr = e;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, e->fd, &ev);
        }
    }

    // Queues one framed packet on an end.
    static void queue(RelayEnd& e, uint32_t id) {
        uint8_t p[kPacket] = {};
        uint32_t size = kPacket;
        memcpy(p, &size, 4);
        uint16_t lua = 1001;
        memcpy(p + FIELD_LUAOPCODE_POS, &lua, 2);
        memcpy(p + FIELD_COOKIES_PACKETID_POS, &id, 4);
        e.out.insert(e.out.end(), p, p + kPacket);
    }
    // One send per packet, as the transport's send path does; the rest of the loop unchanged.
    static void flushPerPacket(RelayEnd& e) {
        while (e.outPos < e.out.size()) {
            size_t n = std::min(e.out.size() - e.outPos, static_cast<size_t>(kPacket));
            ssize_t w = send(e.fd, e.out.data() + e.outPos, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            e.outPos += static_cast<size_t>(w);
        }
        if (e.outPos == e.out.size()) {
            e.out.clear();
            e.outPos = 0;
        }
    }
    static void flush(RelayEnd& e) {
        if (s_perPacket) {
            flushPerPacket(e);
            return;
        }
        while (e.outPos < e.out.size()) {
            ssize_t n = send(e.fd, e.out.data() + e.outPos, e.out.size() - e.outPos, MSG_NOSIGNAL);
            if (n <= 0) break;
            e.outPos += static_cast<size_t>(n);
        }
        if (e.outPos == e.out.size()) {
            e.out.clear();
            e.outPos = 0;
        }
    }
    // Reads what is there and frames it; answers the packets, echoing each on `echo` when given.
    static int drain(RelayEnd& e, RelayEnd* echo) {
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(e.fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            e.in.insert(e.in.end(), buf, buf + n);
        }
        size_t pos = 0;
        int packets = 0;
        while (e.in.size() - pos >= 4) {
            uint32_t size;
            memcpy(&size, e.in.data() + pos, 4);
            if (size < HEADER_SIZE || e.in.size() - pos < size) break;
            if (echo)
                echo->out.insert(echo->out.end(), e.in.begin() + static_cast<long>(pos),
                                 e.in.begin() + static_cast<long>(pos + size));
            pos += size;
            ++packets;
        }
        e.in.erase(e.in.begin(), e.in.begin() + static_cast<long>(pos));
        if (echo) flush(*echo);
        return packets;
    }
    // Runs the loop until `want` packets arrived at `to` (echoing at `echoFrom` when given).
    void run(RelayEnd& to, uint64_t want, bool echoAtB) {
        uint64_t got = 0;
        epoll_event evs[16];
        while (got < want) {
            int n = epoll_wait(m_ep, evs, 16, 1000);
            for (int i = 0; i < n; ++i) {
                RelayEnd* e = static_cast<RelayEnd*>(evs[i].data.ptr);
                if (evs[i].events & EPOLLOUT) flush(*e);
                if (evs[i].events & EPOLLIN) {
                    int p = drain(*e, (echoAtB && e == &m_b) ? &m_b : nullptr);
                    if (e == &to) got += static_cast<uint64_t>(p);
                }
            }
        }
    }

    RelayEnd m_a, m_b;
    int m_ep = -1;
    static bool s_perPacket;
};

bool Relay::s_perPacket = false;

Relay& relay() {
    static Relay* r = new Relay();
    return *r;
}

// Arg 0: the relay sends whatever it has queued in one call; arg 1: one send per packet.
void BM_Relay_OneWay(benchmark::State& state) {
    Relay& r = relay();
    Relay::s_perPacket = state.range(0) != 0;
    uint32_t id = 0;
    auto begin = Clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) Relay::queue(r.m_a, ++id);
        Relay::flush(r.m_a);
        r.run(r.m_b, kBatch, false);
    }
    double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetItemsProcessed(state.iterations() * kBatch);
    g_results[std::string("relay_oneway_") + std::to_string(state.range(0))] =
        static_cast<double>(state.iterations()) * kBatch / secs;
    Relay::s_perPacket = false;
}
BENCHMARK(BM_Relay_OneWay)
    ->ArgName("SendPerPacket")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Relay_RoundTrip(benchmark::State& state) {
    Relay& r = relay();
    uint32_t id = 0;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Relay::queue(r.m_a, ++id);
        Relay::flush(r.m_a);
        r.run(r.m_a, 1, true);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    g_results["relay_p50"] = state.counters["p50_us"];
    g_results["relay_p99"] = state.counters["p99_us"];
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Relay_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios() {
    if (g_transportPackets > 0)
        printf("transport packets carried: %llu\n", static_cast<unsigned long long>(g_transportPackets));
    const double base = g_results["relay_oneway_0"];
    const double perPacket = g_results["relay_oneway_1"];
    if (base <= 0) return;
    for (int cond = 0; cond <= 1; ++cond) {
        const std::string c = std::to_string(cond);
        if (g_results.count("transport_oneway_" + c) == 0) continue;
        printf(
            "Cond:%d one-way packets/s ratio transport/relay = %.3f (%.0f / %.0f); against the relay with "
            "one "
            "send per packet %.3f (%.0f)\n",
            cond, g_results["transport_oneway_" + c] / base, g_results["transport_oneway_" + c], base,
            perPacket > 0 ? g_results["transport_oneway_" + c] / perPacket : 0.0, perPacket);
        if (g_results.count("transport_p50_" + c) && g_results["relay_p50"] > 0)
            printf("Cond:%d round trip p50 %.1f us (relay %.1f us), p99 %.1f us (relay %.1f us)\n", cond,
                   g_results["transport_p50_" + c], g_results["relay_p50"], g_results["transport_p99_" + c],
                   g_results["relay_p99"]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    log_service::instance()->set_level(WARN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stopTransport();
    printRatios();
    return 0;
}
