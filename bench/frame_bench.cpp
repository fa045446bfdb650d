// Round-trip latency between two full frame processes (tests/frame_programs/frame_app: one echoing server,
// one client doing one ping at a time) at ProcessWaitTime 50 with IsImmediately off and on, against the floor:
// the same 57-byte message echoed over blocking loopback TCP by a forked process. RawPingPongFloor measures the
// floor alone first. AppRoundTrip is paired: each iteration runs one batch of the frame client's pings and one
// floor batch of about the same wall time on a floor link of its own, in alternating order, so a burst of load
// from other processes falls on both sides of a pair; vs_floor_p99_over_pad is the median over the pairs of
// (frame p99 - the 1 ms tick pad) / floor p99, the goal figure. p50_us / p99_us / max_us are the frame's, the
// median batch's percentiles and the largest single trip (a missed wake-up costs a whole period); ratio_p50 and
// ratio_p99 divide the median batch's by the median floor batch's. frame_app is the one the same build made
// (FRAME_APP_BINARY).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bench_main.h"

namespace fs = std::filesystem;

namespace {

// 33-byte header plus the 8-byte stamp and 16 payload bytes the frame client sends.
const size_t MESSAGE_BYTES = 57;

// The 1 ms minimum tick that a round trip through the frame may wait once.
const double PAD_US = 1000.0;

// Pairs of the frame's round-trip batches and floor batches with IsImmediately on (an odd count: one middle).
const int kPairs = bench_work(11, 3);

uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double percentileUs(std::vector<uint64_t> ns, double q) {
    if (ns.empty()) return 0;
    std::sort(ns.begin(), ns.end());
    return ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))] / 1000.0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool readFull(int fd, char* buf, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The floor: a forked process echoing each message over blocking loopback TCP.
class FloorLink {
public:
    FloorLink() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            m_error = "loopback listener failed";
            if (listener >= 0) close(listener);
            return;
        }
        const pid_t parent = getpid();
        m_child = fork();
        if (m_child == 0) {
            bench_child_dies_with(parent);
            int c = accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            char buf[MESSAGE_BYTES];
            while (readFull(c, buf, sizeof(buf)))
                if (write(c, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) break;
            _exit(0);
        }
        close(listener);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const timeval echoBound{10, 0};  // an echo that does not come within it breaks the ping-pong
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &echoBound, sizeof(echoBound));
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) m_error = "loopback connect failed";
    }
    ~FloorLink() {
        if (m_fd >= 0) close(m_fd);  // the echo process ends on the closed link
        if (m_child > 0) {
            if (!m_error.empty()) kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    const std::string& error() const { return m_error; }

    // One round trip of a numbered message; false when the link broke or the echo is not its copy.
    bool ping(std::vector<uint64_t>& samples) {
        char buf[MESSAGE_BYTES] = {0};
        const uint64_t n = ++m_sent;
        memcpy(buf, &n, sizeof(n));
        const uint64_t t0 = nowNs();
        if (write(m_fd, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf)) || !readFull(m_fd, buf, sizeof(buf))) {
            m_error = "ping-pong broke";
            return false;
        }
        samples.push_back(nowNs() - t0);
        uint64_t back = 0;
        memcpy(&back, buf, sizeof(back));
        if (back != n) {
            m_error = "the echo was not its ping's copy";
            return false;
        }
        return true;
    }

    // Round trips until `seconds` have passed and at least minCount were made.
    bool batch(double seconds, size_t minCount, std::vector<uint64_t>& samples) {
        const uint64_t end = nowNs() + static_cast<uint64_t>(seconds * 1e9);
        while (samples.size() < minCount || nowNs() < end)
            if (!ping(samples)) return false;
        return true;
    }

private:
    pid_t m_child = -1;
    int m_fd = -1;
    uint64_t m_sent = 0;
    std::string m_error;
};

void BM_RawPingPongFloor(benchmark::State& state) {
    FloorLink floor;
    if (!floor.error().empty()) return state.SkipWithError(floor.error().c_str());
    std::vector<uint64_t> samples;
    for (auto _ : state)
        if (!floor.ping(samples)) return state.SkipWithError(floor.error().c_str());
    state.counters["p50_us"] = percentileUs(samples, 0.50);
    state.counters["p99_us"] = percentileUs(samples, 0.99);
}

// The build names the program it built beside this bench.
std::string frameAppPath() {
    return FRAME_APP_BINARY;
}

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p);
    out << text;
}

// A frame_app child with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    Child(const std::string& exe, const std::string& config) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            bench_child_dies_with(parent);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(exe.c_str(), exe.c_str(), config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // Reads until `pattern` matches the output (first group answered) or timeoutMs pass.
    std::string await(const std::regex& pattern, int timeoutMs) {
        const uint64_t deadline = nowNs() + static_cast<uint64_t>(timeoutMs) * 1000000u;
        std::smatch m;
        while (!std::regex_search(text, m, pattern)) {
            if (nowNs() >= deadline) return "";
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof(buf));
            if (n <= 0) return "";
            text.append(buf, static_cast<size_t>(n));
        }
        return m[1];
    }
};

// One batch of the frame client's pings against the running server: its p50/p99/max in microseconds.
struct AppBatch {
    double p50 = 0;
    double p99 = 0;
    double maxUs = 0;
    double seconds = 0;  // wall time of the client's run, start-up included
    std::string error;
};

AppBatch appBatch(const std::string& exe, const fs::path& config, int pings) {
    AppBatch out;
    const uint64_t t0 = nowNs();
    Child client(exe, config.string());
    const std::string line =
        client.await(std::regex("(RTT count=[0-9]+ p50_us=[0-9.]+ p99_us=[0-9.]+ max_us=[0-9.]+)"), 120000);
    out.seconds = static_cast<double>(nowNs() - t0) / 1e9;
    if (line.empty()) {
        out.error = "client reported no round trips";
        return out;
    }
    std::smatch m;
    std::regex_search(line, m, std::regex("count=([0-9]+) p50_us=([0-9.]+) p99_us=([0-9.]+) max_us=([0-9.]+)"));
    if (std::stoi(m[1]) != pings) {
        out.error = "client made " + std::string(m[1]) + " round trips, not " + std::to_string(pings);
        return out;
    }
    out.p50 = std::stod(m[2]);
    out.p99 = std::stod(m[3]);
    out.maxUs = std::stod(m[4]);
    return out;
}

void BM_AppRoundTrip(benchmark::State& state) {
    const bool immediately = state.range(0) != 0;
    const int pings = bench_work(immediately ? 1000 : 100, immediately ? 200 : 20);
    char tmpl[] = "/tmp/frame_bench_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const fs::path dir = made;
    fs::create_directories(dir / "scripts/include");
    fs::create_directories(dir / "scripts/loadfirst_noreload");
    fs::create_directories(dir / "log");
    writeFile(dir / "scripts/include/opcodes.lua", "opCodes = {}\n");
    writeFile(dir / "scripts/include/DebugFlag.lua", "Debug = {}\n");
    writeFile(dir / "scripts/loadfirst_noreload/OptimizeSetting.lua", "OptimizeSetting = {}\n");
    const std::string common = std::string("ARENA_ID = 7\nInternalNetThreadNum = 1\nProcessWaitTime = 50\n") +
                               "IsImmediately = " + (immediately ? "1" : "0") +
                               "\nScriptDir = confDir .. \"scripts/\"\nLogDir = confDir .. \"log/\"\n"
                               "Log = { Path = confDir .. \"log/app\", Level = 4 }\n";
    writeFile(dir / "server.lua", common + "FixtureRole = \"server\"\n");

    const std::string exe = frameAppPath();
    std::vector<double> p50s, p99s, floorP50s, floorP99s, pairRatios;
    double maxUs = 0;
    std::string error;
    {
        Child server(exe, (dir / "server.lua").string());
        FloorLink floor;
        const std::string port = server.await(std::regex("READY pid=[0-9]+ port=([0-9]+)"), 30000);
        if (port.empty())
            error = "server did not start: " + exe + " said: " + server.text;
        else if (!floor.error().empty())
            error = floor.error();
        writeFile(dir / "client.lua", common + "FixtureRole = \"client\"\nFixturePort = " + port +
                                          "\nFixturePingCount = " + std::to_string(pings) + "\n");
        // The floor side of a pair lasts about as long as the frame side took last (at most 2 s).
        double floorSeconds = 1.0;
        for (auto _ : state) {
            if (!error.empty()) break;
            // Alternating order: neither side always runs on the caches and the CPU share the other left.
            const bool floorFirst = (pairRatios.size() & 1) != 0;
            std::vector<uint64_t> floorNs;
            if (floorFirst && !floor.batch(floorSeconds, 1000, floorNs)) {
                error = floor.error();
                break;
            }
            const AppBatch app = appBatch(exe, dir / "client.lua", pings);
            if (!app.error.empty()) {
                error = app.error;
                break;
            }
            if (!floorFirst && !floor.batch(floorSeconds, 1000, floorNs)) {
                error = floor.error();
                break;
            }
            floorSeconds = std::min(2.0, app.seconds);
            p50s.push_back(app.p50);
            p99s.push_back(app.p99);
            maxUs = std::max(maxUs, app.maxUs);
            floorP50s.push_back(percentileUs(floorNs, 0.50));
            floorP99s.push_back(percentileUs(floorNs, 0.99));
            pairRatios.push_back((app.p99 - PAD_US) / floorP99s.back());
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.counters["p50_us"] = median(p50s);
    state.counters["p99_us"] = median(p99s);
    state.counters["max_us"] = maxUs;  // a lost wake-up of a main loop shows here as a whole period
    state.counters["floor_p50_us"] = median(floorP50s);
    state.counters["floor_p99_us"] = median(floorP99s);
    state.counters["ratio_p50"] = median(p50s) / median(floorP50s);
    state.counters["ratio_p99"] = median(p99s) / median(floorP99s);
    state.counters["vs_floor_p99_over_pad"] = median(pairRatios);
    std::sort(pairRatios.begin(), pairRatios.end());
    state.counters["vs_floor_p99_over_pad_min"] = pairRatios.front();
    state.counters["vs_floor_p99_over_pad_max"] = pairRatios.back();
}

}  // namespace

BENCHMARK(BM_RawPingPongFloor)->Iterations(bench_work(20000, 2000));
// One pair without IsImmediately: its 100 pings wait up to a whole period each.
BENCHMARK(BM_AppRoundTrip)->ArgName("IsImmediately")->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppRoundTrip)
    ->ArgName("IsImmediately")
    ->Arg(1)
    ->Iterations(kPairs)
    ->Unit(benchmark::kMillisecond);

CLUSTER_BENCH_MAIN()
