// One loopback link carrying small server-link packets (33-byte header + 16-byte body). Every figure is a
// ratio against a baseline measured in the same run:
//   OneWay:    packets per second from one end to the other (batches of 10000, the receiver counts them; the
//              median batch of a run decides). The transport's own goal figure, vs_relay_per_packet, is paired:
//              each iteration runs one transport batch and one batch of the one-send-per-packet relay, in
//              alternating order, and the median of the per-pair ratios decides, so a burst of load from other
//              processes falls on both sides of a pair instead of on one benchmark of the run,
//              through the transport (ThreadSocket pair, SocketMgr with its epoll and I/O threads, two socket
//              managers and their packet handles, a main loop that wakes the epoll thread through a
//              notification socket), against
//                - the batching relay: one thread, one epoll set, everything queued sent in one call; the
//                  limit of the link, not a like-for-like baseline;
//                - the threaded relay: the transport's threading (one I/O thread per side, a handling thread
//                  between them, condition wake-ups) with one heap buffer per packet; the like-for-like
//                  baseline;
//                - the one-send-per-packet relay: the batching relay with one send call per packet.
//              Heap allocations per packet (malloc family, all threads) are counted after one warm-up batch.
//   RoundTrip: one packet out and its echo back, p50/p99 in microseconds, against the raw ping-pong floor of
//              the batching relay. The echo end runs in a child process, so each end has its own main loop
//              ticking as the programs' does (wait on the main-thread condition, woken by IsImmediately, and
//              the 1 ms minimum tick, with the main thread's timer slack); the goal allows one such pad plus
//              a multiple of the floor.
// The transport runs with the shared network condition (Cond:0) and with each I/O thread's own (Cond:1).
// Syscalls per packet: run under `strace -f -c` with one benchmark selected and divide by the "transport
// packets carried" line.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "net/CrossData.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "thread/Thread.h"
#include "util/App.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/NetRunnable.h"
#include "util/PacketHandle.h"
#include "util/Sanitizers.h"
#include "util/ThreadSocketMgr.h"

// ---------------------------------------------------------------------------------------------------------------
// Heap allocations of the whole process (every thread), counted by interposing the malloc family; the calls
// go on to the C library's allocator. Under a sanitizer, which owns the allocator, nothing is counted.
static std::atomic<uint64_t> g_heapAllocs{0};
#ifndef CLUSTER_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t n) {
    g_heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    g_heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    g_heapAllocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) {
    __libc_free(p);
}
}
#endif

namespace {

const int kBody = 16;
const int kPacket = HEADER_SIZE + kBody;
const int kBatch = 10000;
// Batches of each side before the timed ones, and the timed pairs of the one-way transport run.
const int kWarmUpBatches = 3;
const int kPairs = bench_work(60, 6);
// What a batch or a round trip may take at most before the run counts it lost.
const double kWaitBoundS = 30;
// The programs' default main-loop period.
const int kProcessWaitMs = 50;
// The main loop's minimum tick.
const int64_t kTickPadUs = 1000;

typedef std::chrono::steady_clock Clock;

std::map<std::string, double> g_results;  // result name -> packets per second, microseconds or a count
// Packets the transport carried in the whole run (every repetition), for syscalls per packet under strace.
uint64_t g_transportPackets = 0;

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    return v[i];
}

// Runs one batch of kBatch packets per iteration and answers packets per second at the median batch: the
// machine is shared, and a batch stalled by another process's burst must not decide the figure.
template <typename Batch>
double medianBatchRate(benchmark::State& state, Batch batch) {
    std::vector<double> secs;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        batch();
        secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    const double median = percentile(secs, 0.5);
    return median > 0 ? kBatch / median : 0;
}

int64_t usSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

bool pastBound(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count() > kWaitBoundS;
}

// ---------------------------------------------------------------------------------------------------------------
// The transport.

class BenchCrossData : public CrossData {
public:
    BenchCrossData() {
        m_epollTimeOut = 50;
        m_isImmediately = true;
        m_processWaitTime = kProcessWaitMs;
    }
};

Packet* newPacket(uint32_t id) {
    uint8_t body[kBody] = {};
    memcpy(body, &id, sizeof id);
    Packet* p = new Packet(id, 0, 1001, kBody);
    p->Append(body, kBody);
    p->updateMsgSize();
    return p;
}

class CountingHandle : public PacketHandle {
public:
    bool echo = false;
    uint64_t received = 0;
    // Ping-pong: each echo is timed from its ping's push, and the handler pushes the next ping at once, as a
    // program answering a message does.
    bool pingPong = false;
    Clock::time_point pingSent;
    std::vector<double> roundTripsUs;
    uint32_t pingId = 0;
    // The packets must arrive whole and in order: each carries its id in the header and the body's first
    // four bytes, one more than the one before (a fresh run may start from any id); an echo carries its
    // ping's.
    uint32_t lastId = 0;
    uint64_t wrong = 0;
    int handlePacket(Socket* s, Packet* p) override {
        ++received;
        uint32_t bodyId = 0;
        if (p->dataSize() >= sizeof bodyId) memcpy(&bodyId, p->datas(), sizeof bodyId);
        const bool inOrder =
            pingPong ? p->getPacketId() == pingId : (lastId == 0 || p->getPacketId() == lastId + 1);
        if (!inOrder || bodyId != p->getPacketId() || p->dataSize() != static_cast<size_t>(kBody)) ++wrong;
        lastId = p->getPacketId();
        if (echo) pushOutputPacket(s, copyOf(p));
        if (pingPong) {
            const auto now = Clock::now();
            roundTripsUs.push_back(std::chrono::duration<double, std::micro>(now - pingSent).count());
            ping(s);
        }
        return 0;
    }
    void ping(Socket* s) {
        pingSent = Clock::now();
        pushOutputPacket(s, newPacket(++pingId));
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

// The process's network: I/O threads, epoll thread, notification socket, a listener.
struct Network {
    BenchCrossData crossData;
    CountingHandle clientHandle, serverHandle;
    ThreadSocketMgr clientMgr{&crossData, &clientHandle};
    ThreadSocketMgr serverMgr{&crossData, &serverHandle};
    Socket* notify = nullptr;
    BenchListener* listener = nullptr;
    Thread epollThread;

    Network() {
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
        listener = new BenchListener(&serverMgr);
        listener->registerListener();
        // The thread that builds the network runs its main loop: its timer slack as App::process sets it.
        App::useTickTimerSlack();
    }
    void stop() {
        epollThread.exitJoin();
        SocketMgr::getInstance().exitIONetThreads();
    }

    void handle(PacketHandle& h) {
        h.handlePacketList();
        if (PacketHandle::takeOutPacketNum() > 0)
            SocketMgr::getInstance().modifySocket(notify, EPOLLIN | EPOLLOUT);
    }
    // One main-loop step without the wait and the pad, for the throughput runs: the program's loop waits out
    // its period, which would measure that period rather than the transport.
    void pump() {
        handle(clientHandle);
        handle(serverHandle);
        sched_yield();
    }
    // One tick as the programs' main loop makes it: handle, then (with time left in the period) wait on the
    // main-thread condition unless an I/O thread asked for no sleep, then pad the tick to its minimum.
    void tick(PacketHandle& h) {
        crossData.setNotSleep(false);
        const auto t0 = Clock::now();
        handle(h);
        if (!crossData.isNotSleep()) {
            CrossData* cd = &crossData;
            cd->getMainThreadCond().tryWaitUnless([cd] { return cd->isNotSleep(); }, kProcessWaitMs);
        }
        const int64_t pad = kTickPadUs - usSince(t0);
        if (pad > 0) usleep(static_cast<useconds_t>(pad));
    }
};

// Both ends in this process, for the one-way runs.
struct Transport {
    Network net;
    ThreadSocket* link = nullptr;
    Transport() {
        link = new ThreadSocket(&net.clientMgr, INVALID_FD, 0);
        link->connect("127.0.0.1", net.listener->boundPort());
    }
};

Transport* g_transport = nullptr;

Transport& transport() {
    if (g_transport == nullptr) g_transport = new Transport();
    return *g_transport;
}

// The echo end of the round trips: a child process with its own network and main loop, started before this
// process starts any thread. It answers every packet with a copy and ends with its parent.
pid_t g_echoPid = -1;
unsigned short g_echoPort = 0;

void startEchoProcess() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t parent = getpid();
    g_echoPid = fork();
    if (g_echoPid == 0) {
        close(fds[0]);
        Network* net = new Network();
        net->serverHandle.echo = true;
        const unsigned short port = net->listener->boundPort();
        (void)!::write(fds[1], &port, sizeof port);
        close(fds[1]);
        g_GlobalVars.bUseCondSelf = 1;
        while (getppid() == parent) net->tick(net->serverHandle);
        _exit(0);
    }
    close(fds[1]);
    if (g_echoPid < 0 || ::read(fds[0], &g_echoPort, sizeof g_echoPort) != sizeof g_echoPort) g_echoPort = 0;
    close(fds[0]);
}

void stopEchoProcess() {
    if (g_echoPid <= 0) return;
    kill(g_echoPid, SIGKILL);
    waitpid(g_echoPid, nullptr, 0);
}

// The client end of the round trips, connected to the echo process.
struct EchoLink {
    ThreadSocket* link = nullptr;
    EchoLink() {
        link = new ThreadSocket(&transport().net.clientMgr, INVALID_FD, 0);
        link->connect("127.0.0.1", g_echoPort);
    }
};

EchoLink& echoLink() {
    static EchoLink* e = new EchoLink();
    return *e;
}

// Stops the network threads before the process ends.
void stopTransport() {
    if (g_transport != nullptr) g_transport->net.stop();
}

// One batch of the one-send-per-packet relay, timed in seconds; false when the relay lost or broke a packet.
bool relayPerPacketBatch(double& secs);

void BM_Transport_OneWay(benchmark::State& state) {
    g_GlobalVars.bUseCondSelf = static_cast<uint32_t>(state.range(0));
    Transport& t = transport();
    Network& n = t.net;
    n.serverHandle.echo = false;
    n.serverHandle.lastId = 0;
    n.serverHandle.wrong = 0;
    uint32_t id = 0;
    bool lost = false;
    auto batch = [&] {
        const uint64_t target = n.serverHandle.received + kBatch;
        for (int i = 0; i < kBatch; ++i) n.clientHandle.pushOutputPacket(t.link, newPacket(++id));
        const auto t0 = Clock::now();
        while (n.serverHandle.received < target && !(lost = pastBound(t0))) n.pump();
    };
    const uint64_t received0 = n.serverHandle.received;
    // Warm-up: pools, queues, buffers and the relay's link reach their steady size, and the threads have run.
    double relaySecs = 0;
    for (int i = 0; i < kWarmUpBatches; ++i) {
        batch();
        if (lost) return state.SkipWithError("the transport did not deliver a batch within its bound");
        if (!relayPerPacketBatch(relaySecs)) return state.SkipWithError("the relay lost or broke a packet");
    }
    if (n.serverHandle.wrong != 0 ||
        n.serverHandle.received - received0 != static_cast<uint64_t>(kWarmUpBatches) * kBatch)
        return state.SkipWithError("the transport lost, broke or reordered a packet");
    const uint64_t allocs0 = g_heapAllocs.load();
    uint64_t relayAllocs = 0;
    std::vector<double> secs, relay, pairRatios;
    for (auto _ : state) {
        // Alternating order: neither side always runs on the caches and the CPU share the other left.
        const bool relayFirst = (secs.size() & 1) != 0;
        const uint64_t before = g_heapAllocs.load();
        if (relayFirst && !relayPerPacketBatch(relaySecs)) return state.SkipWithError("the relay broke");
        relayAllocs += relayFirst ? g_heapAllocs.load() - before : 0;
        const auto t0 = Clock::now();
        batch();
        if (lost) return state.SkipWithError("the transport did not deliver a batch within its bound");
        secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        g_transportPackets += kBatch;
        const uint64_t mid = g_heapAllocs.load();
        if (!relayFirst && !relayPerPacketBatch(relaySecs)) return state.SkipWithError("the relay broke");
        relayAllocs += relayFirst ? 0 : g_heapAllocs.load() - mid;
        relay.push_back(relaySecs);
        pairRatios.push_back(relaySecs / secs.back());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    const double median = percentile(secs, 0.5);
    const double rate = median > 0 ? kBatch / median : 0;
    const double relayMedian = percentile(relay, 0.5);
    state.counters["pps"] = rate;
    state.counters["relay_per_packet_pps"] = relayMedian > 0 ? kBatch / relayMedian : 0;
    state.counters["vs_relay_per_packet"] = percentile(pairRatios, 0.5);
    state.counters["vs_relay_per_packet_min"] = pairRatios.empty() ? 0 : pairRatios.front();
    const double packets = static_cast<double>(state.iterations()) * kBatch;
    const double allocs = static_cast<double>(g_heapAllocs.load() - allocs0 - relayAllocs) / packets;
#ifndef CLUSTER_SANITIZED
    state.counters["allocs_per_packet"] = allocs;
#endif
    const std::string c = std::to_string(state.range(0));
    // Exactly what was sent, in order (the loop waits for the count, so a surplus would show here too).
    if (n.serverHandle.wrong != 0 || n.serverHandle.received - received0 != id || n.serverHandle.lastId != id)
        return state.SkipWithError("the transport lost, broke or reordered a packet");
    g_results["transport_oneway_" + c] = rate;
    g_results["transport_allocs_" + c] = allocs;
    g_results["paired_oneway_" + c] = state.counters["vs_relay_per_packet"];
}

void BM_Transport_RoundTrip(benchmark::State& state) {
    g_GlobalVars.bUseCondSelf = static_cast<uint32_t>(state.range(0));
    if (g_echoPort == 0) {
        state.SkipWithError("no echo process");
        return;
    }
    Network& n = transport().net;
    EchoLink& e = echoLink();
    CountingHandle& h = n.clientHandle;
    h.roundTripsUs.clear();
    h.wrong = 0;
    h.pingPong = true;
    h.ping(e.link);
    // One more packet handled, unless the bound passed first.
    auto awaitEcho = [&] {
        const uint64_t target = h.received + 1;
        const auto t0 = Clock::now();
        while (h.received < target) {
            if (pastBound(t0)) return false;
            n.tick(h);
        }
        return true;
    };
    const char* lost = "an echo did not come back within its bound";
    for (auto _ : state) {
        if (!awaitEcho()) {
            h.pingPong = false;
            state.SkipWithError(lost);
            break;
        }
        g_transportPackets += 2;
    }
    // The ping in flight comes back before the next run starts its own.
    if (!h.pingPong) return;
    h.pingPong = false;
    if (!awaitEcho()) return state.SkipWithError(lost);
    // Every echo answered the ping in flight with its body.
    if (h.wrong != 0) return state.SkipWithError("an echo was not its ping's copy");
    std::vector<double>& us = h.roundTripsUs;
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    g_results[std::string("transport_p50_") + std::to_string(state.range(0))] = state.counters["p50_us"];
    g_results[std::string("transport_p99_") + std::to_string(state.range(0))] = state.counters["p99_us"];
    state.SetItemsProcessed(state.iterations());
}
// Every run of one wake-up mode before the other: a thread asleep in the other mode's wait would add its
// time-out.
BENCHMARK(BM_Transport_OneWay)
    ->ArgName("Cond")
    ->Arg(0)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Transport_RoundTrip)->ArgName("Cond")->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Transport_OneWay)
    ->ArgName("Cond")
    ->Arg(1)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Transport_RoundTrip)->ArgName("Cond")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------------------------
// Baselines over a loopback connection of their own, with the same framing.

void framePacket(uint8_t* p, uint32_t id) {
    memset(p, 0, kPacket);
    uint32_t size = kPacket;
    memcpy(p, &size, 4);
    uint16_t lua = 1001;
    memcpy(p + FIELD_LUAOPCODE_POS, &lua, 2);
    memcpy(p + FIELD_COOKIES_PACKETID_POS, &id, 4);
}

// Two connected loopback sockets (a: the sending end, b: the receiving end), TCP_NODELAY, blocking.
void socketPair(int& a, int& b) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l, 1);
    socklen_t len = sizeof addr;
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = socket(AF_INET, SOCK_STREAM, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The single-threaded epoll relay: two non-blocking ends in one epoll set.
struct RelayEnd {
    int fd = -1;
    std::vector<uint8_t> in;   // unread bytes
    std::vector<uint8_t> out;  // unsent bytes
    size_t outPos = 0;
    uint32_t lastId = 0;  // of the last packet read here
    uint64_t wrong = 0;   // packets read out of order or of the wrong size
};

class Relay {
public:
    Relay() {
        socketPair(m_a.fd, m_b.fd);
        m_ep = epoll_create1(0);
        for (RelayEnd* e : {&m_a, &m_b}) {
            fcntl(e->fd, F_SETFL, fcntl(e->fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
            ev.data.ptr = e;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, e->fd, &ev);
        }
    }

    // Queues one framed packet on an end.
    static void queue(RelayEnd& e, uint32_t id) {
        uint8_t p[kPacket];
        framePacket(p, id);
        e.out.insert(e.out.end(), p, p + kPacket);
    }
    // One send per packet; the rest of the loop unchanged.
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
            uint32_t id;
            memcpy(&id, e.in.data() + pos + FIELD_COOKIES_PACKETID_POS, 4);
            // Each end sends its ids in a row (an echo repeats them), so the next is one more than the last.
            if (size != static_cast<uint32_t>(kPacket) || (e.lastId != 0 && id != e.lastId + 1)) ++e.wrong;
            e.lastId = id;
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
    // Runs the loop until `want` packets arrived at `to` (echoing at b when asked).
    // Answers the packets that arrived: fewer than `want` only when the link fell silent for a second.
    uint64_t run(RelayEnd& to, uint64_t want, bool echoAtB) {
        uint64_t got = 0;
        epoll_event evs[16];
        while (got < want) {
            int n = epoll_wait(m_ep, evs, 16, 1000);
            if (n == 0) break;
            for (int i = 0; i < n; ++i) {
                RelayEnd* e = static_cast<RelayEnd*>(evs[i].data.ptr);
                if (evs[i].events & EPOLLOUT) flush(*e);
                if (evs[i].events & EPOLLIN) {
                    int p = drain(*e, (echoAtB && e == &m_b) ? &m_b : nullptr);
                    if (e == &to) got += static_cast<uint64_t>(p);
                }
            }
        }
        return got;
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

uint32_t g_relayPairId = 0;

bool relayPerPacketBatch(double& secs) {
    Relay& r = relay();
    Relay::s_perPacket = true;
    r.m_b.lastId = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) Relay::queue(r.m_a, ++g_relayPairId);
    Relay::flush(r.m_a);
    const bool whole = r.run(r.m_b, kBatch, false) == static_cast<uint64_t>(kBatch) && r.m_b.wrong == 0;
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Relay::s_perPacket = false;
    return whole;
}

// Arg 0: the relay sends whatever it has queued in one call (the limit); arg 1: one send per packet.
void BM_Relay_OneWay(benchmark::State& state) {
    Relay& r = relay();
    Relay::s_perPacket = state.range(0) != 0;
    uint32_t id = 0;
    r.m_b.lastId = 0;
    r.m_b.wrong = 0;
    uint64_t short_ = 0;
    const double rate = medianBatchRate(state, [&] {
        for (int i = 0; i < kBatch; ++i) Relay::queue(r.m_a, ++id);
        Relay::flush(r.m_a);
        short_ += kBatch - r.run(r.m_b, kBatch, false);
    });
    Relay::s_perPacket = false;
    if (short_ != 0 || r.m_b.wrong != 0) return state.SkipWithError("the relay lost, broke or reordered a packet");
    g_results[std::string("relay_oneway_") + std::to_string(state.range(0))] = rate;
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
    r.m_a.lastId = r.m_b.lastId = 0;
    r.m_a.wrong = r.m_b.wrong = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Relay::queue(r.m_a, ++id);
        Relay::flush(r.m_a);
        if (r.run(r.m_a, 1, true) != 1) return state.SkipWithError("the relay lost its echo");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (r.m_a.wrong != 0 || r.m_b.wrong != 0) return state.SkipWithError("an echo was not its ping's copy");
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
    g_results["relay_p50"] = state.counters["p50_us"];
    g_results["relay_p99"] = state.counters["p99_us"];
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Relay_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The threaded relay: the transport's threading without the transport. The benchmark thread plays the main
// loop; one I/O thread sends (gathering what is queued into one sendmsg, as the transport does), one reads
// and frames. Every packet is its own heap buffer from creation until it was sent or handled, and every
// hand-over is a locked queue and a condition wake-up.
typedef std::vector<uint8_t> RelayPacket;

class ThreadedRelay {
public:
    ThreadedRelay() {
        socketPair(m_sendFd, m_recvFd);
        std::thread(&ThreadedRelay::sender, this).detach();
        std::thread(&ThreadedRelay::reader, this).detach();
    }
    // Main loop: queue one packet for the sending I/O thread.
    void push(RelayPacket* p) {
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            m_out.push_back(p);
        }
        m_outCond.notify_one();
    }
    // Main loop: handles arrived packets until `want` were handled; false when none arrived for the bound.
    bool handle(uint64_t want) {
        std::deque<RelayPacket*> batch;
        uint64_t got = 0;
        while (got < want) {
            {
                std::unique_lock<std::mutex> lock(m_inMutex);
                const auto bound = std::chrono::duration<double>(kWaitBoundS);
                if (!m_inCond.wait_for(lock, bound, [this] { return !m_in.empty(); })) return false;
                batch.swap(m_in);
            }
            for (RelayPacket* p : batch) {
                ++got;
                delete p;
            }
            batch.clear();
        }
        return true;
    }

private:
    void sender() {
        std::deque<RelayPacket*> sending;
        std::vector<iovec> iov;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_outMutex);
                m_outCond.wait(lock, [this] { return !m_out.empty(); });
                sending.swap(m_out);
            }
            while (!sending.empty()) {
                const size_t n = std::min(sending.size(), SEND_BATCH_PACKETS);
                iov.resize(n);
                for (size_t i = 0; i < n; ++i) iov[i] = {sending[i]->data(), sending[i]->size()};
                msghdr msg{};
                msg.msg_iov = iov.data();
                msg.msg_iovlen = n;
                // Blocking: the whole gather is taken.
                if (sendmsg(m_sendFd, &msg, MSG_NOSIGNAL) <= 0) return;
                for (size_t i = 0; i < n; ++i) {
                    delete sending.front();
                    sending.pop_front();
                }
            }
        }
    }
    void reader() {
        std::vector<uint8_t> in;
        std::vector<RelayPacket*> framed;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(m_recvFd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.insert(in.end(), buf, buf + n);
            size_t pos = 0;
            while (in.size() - pos >= 4) {
                uint32_t size;
                memcpy(&size, in.data() + pos, 4);
                if (size < HEADER_SIZE || in.size() - pos < size) break;
                framed.push_back(new RelayPacket(in.begin() + static_cast<long>(pos),
                                                 in.begin() + static_cast<long>(pos + size)));
                pos += size;
            }
            in.erase(in.begin(), in.begin() + static_cast<long>(pos));
            if (framed.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(m_inMutex);
                m_in.insert(m_in.end(), framed.begin(), framed.end());
            }
            framed.clear();
            m_inCond.notify_one();
        }
    }

    int m_sendFd = -1, m_recvFd = -1;
    std::mutex m_outMutex;
    std::condition_variable m_outCond;
    std::deque<RelayPacket*> m_out;  // guarded by m_outMutex
    std::mutex m_inMutex;
    std::condition_variable m_inCond;
    std::deque<RelayPacket*> m_in;  // guarded by m_inMutex
};

ThreadedRelay& threadedRelay() {
    static ThreadedRelay* r = new ThreadedRelay();
    return *r;
}

void BM_ThreadedRelay_OneWay(benchmark::State& state) {
    ThreadedRelay& r = threadedRelay();
    uint32_t id = 0;
    bool lost = false;
    const double rate = medianBatchRate(state, [&] {
        for (int i = 0; i < kBatch; ++i) {
            RelayPacket* p = new RelayPacket(kPacket);
            framePacket(p->data(), ++id);
            r.push(p);
        }
        lost |= !r.handle(kBatch);
    });
    if (lost) return state.SkipWithError("the threaded relay lost a batch");
    g_results["threaded_relay_oneway"] = rate;
}
BENCHMARK(BM_ThreadedRelay_OneWay)->Unit(benchmark::kMillisecond)->UseRealTime();

double ratio(const std::string& a, const std::string& b) {
    auto x = g_results.find(a), y = g_results.find(b);
    if (x == g_results.end() || y == g_results.end() || y->second <= 0) return 0;
    return x->second / y->second;
}

void printRatios() {
    if (g_transportPackets > 0)
        printf("transport packets carried: %llu\n", static_cast<unsigned long long>(g_transportPackets));
    for (int cond = 0; cond <= 1; ++cond) {
        const std::string c = std::to_string(cond);
        const std::string t = "transport_oneway_" + c;
        if (g_results.count(t)) {
            printf(
                "Cond:%s one-way transport/batching relay (limit) = %.3f; transport/threaded relay (like for "
                "like) = %.3f; transport/one-send-per-packet relay = %.3f (paired, median of %d pairs: %.3f)\n",
                c.c_str(), ratio(t, "relay_oneway_0"), ratio(t, "threaded_relay_oneway"),
                ratio(t, "relay_oneway_1"), kPairs, g_results["paired_oneway_" + c]);
#ifndef CLUSTER_SANITIZED
            printf("Cond:%s heap allocations per packet after warm-up %.3f\n", c.c_str(),
                   g_results["transport_allocs_" + c]);
#endif
        }
        if (g_results.count("transport_p50_" + c) && g_results["relay_p50"] > 0) {
            const double floor50 = g_results["relay_p50"], floor99 = g_results["relay_p99"];
            const double p50 = g_results["transport_p50_" + c], p99 = g_results["transport_p99_" + c];
            printf(
                "Cond:%s round trip: (p50 - 1 ms pad) / floor p50 = %.1f (goal <= 3); (p99 - 1 ms pad) / "
                "floor "
                "p99 = %.1f (goal <= 10); p50/floor = %.1f, p99/floor = %.1f\n",
                c.c_str(), (p50 - kTickPadUs) / floor50, (p99 - kTickPadUs) / floor99, p50 / floor50,
                p99 / floor99);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    log_service::instance()->set_level(WARN);
    // Before any thread exists, so the child starts clean.
    startEchoProcess();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        stopEchoProcess();
        return 1;
    }
    const int failed = bench_run_specified();
    benchmark::Shutdown();
    stopTransport();
    stopEchoProcess();
    printRatios();
    return failed == 0 ? 0 : 1;
}
