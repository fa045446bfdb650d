// Round-trip latency between two full frame processes (tests/frame_programs/frame_app: one echoing server,
// one client doing one ping at a time) at ProcessWaitTime 50 with IsImmediately off and on, against the floor
// measured first in the same run: the same 57-byte message echoed over blocking loopback TCP by a forked
// process. Compare p50_us / p99_us of AppRoundTrip with RawPingPongFloor; ratio_p50 and ratio_p99 divide by
// it; max_us shows single stalls (a missed wake-up costs a whole period). frame_app is the one the same build
// made (FRAME_APP_BINARY).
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
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 33-byte header plus the 8-byte stamp and 16 payload bytes the frame client sends.
const size_t MESSAGE_BYTES = 57;

double g_floorP50 = 0;
double g_floorP99 = 0;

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

bool readFull(int fd, char* buf, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_RawPingPongFloor(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        state.SkipWithError("loopback listener failed");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        int c = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        char buf[MESSAGE_BYTES];
        while (readFull(c, buf, sizeof(buf)))
            if (write(c, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf))) break;
        _exit(0);
    }
    close(listener);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        state.SkipWithError("loopback connect failed");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    char buf[MESSAGE_BYTES] = {0};
    std::vector<uint64_t> samples;
    for (auto _ : state) {
        const uint64_t t0 = nowNs();
        if (write(s, buf, sizeof(buf)) != static_cast<ssize_t>(sizeof(buf)) ||
            !readFull(s, buf, sizeof(buf))) {
            state.SkipWithError("ping-pong broke");
            break;
        }
        samples.push_back(nowNs() - t0);
    }
    close(s);
    waitpid(child, nullptr, 0);
    g_floorP50 = percentileUs(samples, 0.50);
    g_floorP99 = percentileUs(samples, 0.99);
    state.counters["p50_us"] = g_floorP50;
    state.counters["p99_us"] = g_floorP99;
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
        pid = fork();
        if (pid == 0) {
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

void BM_AppRoundTrip(benchmark::State& state) {
    const bool immediately = state.range(0) != 0;
    const int pings = immediately ? 3000 : 100;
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
    double p50 = 0;
    double p99 = 0;
    double maxUs = 0;
    for (auto _ : state) {
        Child server(exe, (dir / "server.lua").string());
        const std::string port = server.await(std::regex("READY pid=[0-9]+ port=([0-9]+)"), 30000);
        if (port.empty()) {
            state.SkipWithError(("server did not start: " + exe + " said: " + server.text).c_str());
            break;
        }
        writeFile(dir / "client.lua", common + "FixtureRole = \"client\"\nFixturePort = " + port +
                                          "\nFixturePingCount = " + std::to_string(pings) + "\n");
        Child client(exe, (dir / "client.lua").string());
        const std::string line = client.await(
            std::regex("(RTT count=[0-9]+ p50_us=[0-9.]+ p99_us=[0-9.]+ max_us=[0-9.]+)"), 120000);
        if (line.empty()) {
            state.SkipWithError("client reported no round trips");
            break;
        }
        std::smatch m;
        std::regex_search(line, m, std::regex("p50_us=([0-9.]+) p99_us=([0-9.]+) max_us=([0-9.]+)"));
        p50 = std::stod(m[1]);
        p99 = std::stod(m[2]);
        maxUs = std::stod(m[3]);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.counters["max_us"] = maxUs;  // a lost wake-up of a main loop shows here as a whole period
    if (g_floorP50 > 0) {
        state.counters["ratio_p50"] = p50 / g_floorP50;
        state.counters["ratio_p99"] = p99 / g_floorP99;
    }
}

}  // namespace

BENCHMARK(BM_RawPingPongFloor)->Iterations(20000);
BENCHMARK(BM_AppRoundTrip)
    ->ArgName("IsImmediately")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
