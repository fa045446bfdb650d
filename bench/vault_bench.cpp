// Point SELECT and single-row UPDATE by primary key through vault (a peer link -> Lua worker -> MySQL ->
// reply on the link) against direct libmariadb calls on the same private server, in the same run. vault runs
// LUA_WORKERS Lua workers; the direct baseline runs as many threads (one thread for 1 in flight). Requests in
// flight through vault: 1, 8, 64 and 256, spread over the workers by character id (1 in LUA_WORKERS of them
// without one, so worker 0 serves too). Prints ops/s and the ratio vault / direct.
// Usage: bench_vault [seconds per case] [CASE...], a case named like SELECT@256 (every case when none is
// named; one case alone is for profiling). A load program, not a Google Benchmark suite.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MariaDbServer.h"
#include "bench_main.h"
#include "peer_registration.h"

namespace {

const int LUA_WORKERS = 4;
const int ROWS = 1000;
const uint16_t OP_SELECT = 910, OP_UPDATE = 911;
const size_t HDR = 33;

using Clock = std::chrono::steady_clock;

// The 33-byte link header, written from the message layout (not from the program's code).
std::string packet(uint16_t opcode, uint16_t luaOpcode, uint32_t cid, uint32_t packetId, const std::string& body) {
    return benchpeer::linkPacket(opcode, luaOpcode, cid, packetId, body);
}

std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class Peer {
public:
    bool connect(unsigned port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    void send(const std::string& p) {
        size_t off = 0;
        while (off < p.size()) {
            ssize_t n = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // One whole packet (header + body), or "" when the link ended or stayed silent for 30 s.
    std::string recv() {
        for (;;) {
            if (buf.size() >= 4) {
                uint32_t size = 0;
                memcpy(&size, buf.data(), 4);
                if (buf.size() >= size) {
                    std::string p = buf.substr(0, size);
                    buf.erase(0, size);
                    return p;
                }
            }
            char tmp[65536];
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 30000) <= 0) return "";
            ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0) return "";
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    std::string buf;
};

// A case's rate, or why it has none.
struct Rate {
    double opsPerSecond = 0;
    std::string error;
};

MYSQL* connectDb(const MariaDbServer& db, std::string& error) {
    MYSQL* h = mysql_init(nullptr);
    if (!mysql_real_connect(h, db.host.c_str(), db.user.c_str(), db.password.c_str(), db.database.c_str(),
                            db.port, nullptr, 0)) {
        error = std::string("connect failed: ") + mysql_error(h);
        mysql_close(h);
        return nullptr;
    }
    return h;
}

// SUM(n) over the table: every UPDATE adds one, so the sum before and after a case counts the updates made.
long long sumOfN(const MariaDbServer& db, std::string& error) {
    MYSQL* h = connectDb(db, error);
    if (h == nullptr) return -1;
    long long sum = -1;
    if (mysql_query(h, "SELECT SUM(n) FROM bench") != 0) {
        error = std::string("SUM failed: ") + mysql_error(h);
    } else if (MYSQL_RES* r = mysql_store_result(h)) {
        MYSQL_ROW row = mysql_fetch_row(r);
        if (row != nullptr && row[0] != nullptr) sum = atoll(row[0]);
        mysql_free_result(r);
    }
    mysql_close(h);
    return sum;
}

// n of every row (index = id), read in one statement; a SELECT case changes none of them.
std::vector<long long> rowValues(const MariaDbServer& db, std::string& error) {
    std::vector<long long> n(ROWS + 1, -1);
    MYSQL* h = connectDb(db, error);
    if (h == nullptr) return n;
    if (mysql_query(h, "SELECT id, n FROM bench") != 0) {
        error = std::string("reading the rows failed: ") + mysql_error(h);
    } else if (MYSQL_RES* r = mysql_store_result(h)) {
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            const long id = atol(row[0]);
            if (id >= 1 && id <= ROWS) n[static_cast<size_t>(id)] = atoll(row[1]);
        }
        mysql_free_result(r);
    }
    mysql_close(h);
    return n;
}

// The requests of one case: request i asks for row 1 + i % ROWS; each reply must answer a request that was
// sent and not answered yet, so a duplicated, stray or lost reply fails the case instead of being counted.
struct Ledger {
    std::vector<bool> answered;  // index = packet id = request number
    const std::vector<long long>* rows = nullptr;  // for SELECT: the value each reply must carry

    // Whether a reply answers its statement: the opcode echoed, an outstanding packet id, a SELECT's n equal
    // to the row's, an UPDATE's execute reported done.
    std::string check(const std::string& p, uint16_t op) {
        if (p.empty()) return "the vault link ended or was silent for 30 s";
        if (p.size() < HDR) return "reply shorter than its header";
        uint16_t luaOpcode = 0;
        uint32_t id = 0;
        memcpy(&luaOpcode, &p[6], 2);
        memcpy(&id, &p[17], 4);
        if (luaOpcode != op)
            return "reply with opcode " + std::to_string(luaOpcode) + " to " + std::to_string(op);
        if (id >= answered.size() || answered[id]) return "reply to packet id " + std::to_string(id) +
                                                         ", which was not sent or was answered already";
        answered[id] = true;
        if (op == OP_SELECT) {
            int32_t n = -1;
            if (p.size() >= HDR + 4) memcpy(&n, &p[HDR], 4);
            const long long want = (*rows)[1 + id % ROWS];
            if (n != want)
                return "SELECT of row " + std::to_string(1 + id % ROWS) + " answered " + std::to_string(n) +
                       ", the row holds " + std::to_string(want);
        } else if (p.size() < HDR + 1 || p[HDR] != 1) {
            return "UPDATE reported failure";
        }
        return "";
    }
};

Rate viaVault(const MariaDbServer& db, Peer& peer, uint16_t op, int inFlight, double seconds) {
    Rate rate;
    const long long sumBefore = op == OP_UPDATE ? sumOfN(db, rate.error) : 0;
    if (!rate.error.empty()) return rate;
    const std::vector<long long> rows = op == OP_SELECT ? rowValues(db, rate.error) : std::vector<long long>();
    if (!rate.error.empty()) return rate;
    Ledger ledger;
    ledger.rows = &rows;
    uint32_t next = 0;
    auto request = [&] {
        const uint32_t i = next++;
        ledger.answered.push_back(false);
        // One request in LUA_WORKERS carries no character (worker 0); the rest spread over the others.
        const uint32_t cid = (i % LUA_WORKERS == 0) ? 0 : 1000 + (i % (LUA_WORKERS - 1));
        return packet(0, op, cid, i, u32(1 + i % ROWS));
    };
    // One checked round trip before timing.
    peer.send(request());
    rate.error = ledger.check(peer.recv(), op);
    if (!rate.error.empty()) return rate;
    for (int k = 0; k < inFlight; ++k) peer.send(request());
    uint64_t done = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    while (Clock::now() < end) {
        rate.error = ledger.check(peer.recv(), op);
        if (!rate.error.empty()) return rate;
        ++done;
        peer.send(request());
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    for (int k = 0; k < inFlight; ++k) {
        rate.error = ledger.check(peer.recv(), op);
        if (!rate.error.empty()) return rate;
    }
    // The replies received equal the requests sent and each was checked once: none is left unanswered.
    if (op == OP_UPDATE) {
        const long long sumAfter = sumOfN(db, rate.error);
        if (!rate.error.empty()) return rate;
        if (sumAfter - sumBefore != static_cast<long long>(next)) {
            rate.error = std::to_string(next) + " updates answered but SUM(n) grew by " +
                         std::to_string(sumAfter - sumBefore);
            return rate;
        }
    }
    rate.opsPerSecond = done / took;
    return rate;
}

Rate direct(const MariaDbServer& db, uint16_t op, int threads, double seconds) {
    Rate rate;
    const long long sumBefore = op == OP_UPDATE ? sumOfN(db, rate.error) : 0;
    if (!rate.error.empty()) return rate;
    const std::vector<long long> rows = op == OP_SELECT ? rowValues(db, rate.error) : std::vector<long long>();
    if (!rate.error.empty()) return rate;
    std::atomic<uint64_t> total{0};
    std::mutex errorMutex;
    std::vector<std::thread> pool;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::string error;
            MYSQL* h = connectDb(db, error);
            uint64_t n = 0;
            char sql[128];
            for (uint32_t i = static_cast<uint32_t>(t); h != nullptr && Clock::now() < end; i += threads) {
                if (op == OP_SELECT)
                    snprintf(sql, sizeof(sql), "SELECT n FROM bench WHERE id = %u", 1 + i % ROWS);
                else
                    snprintf(sql, sizeof(sql), "UPDATE bench SET n = n + 1 WHERE id = %u", 1 + i % ROWS);
                if (mysql_query(h, sql) != 0) {
                    error = std::string("statement failed: ") + mysql_error(h);
                    break;
                }
                if (MYSQL_RES* r = mysql_store_result(h)) {
                    MYSQL_ROW row = mysql_fetch_row(r);
                    if (row == nullptr || row[0] == nullptr)
                        error = "SELECT found no row";
                    else if (atoll(row[0]) != rows[1 + i % ROWS])
                        error = "SELECT of row " + std::to_string(1 + i % ROWS) + " answered " + row[0] +
                                ", the row holds " + std::to_string(rows[1 + i % ROWS]);
                    mysql_free_result(r);
                } else if (op == OP_SELECT || mysql_affected_rows(h) != 1) {
                    error = op == OP_SELECT ? "SELECT gave no result" : "UPDATE changed no row";
                }
                if (!error.empty()) break;
                ++n;
            }
            total += n;
            if (h != nullptr) mysql_close(h);
            mysql_thread_end();
            if (!error.empty()) {
                std::lock_guard<std::mutex> lock(errorMutex);
                rate.error = "direct: " + error;
            }
        });
    }
    for (auto& th : pool) th.join();
    if (!rate.error.empty()) return rate;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (op == OP_UPDATE) {
        const long long sumAfter = sumOfN(db, rate.error);
        if (!rate.error.empty()) return rate;
        if (sumAfter - sumBefore != static_cast<long long>(total.load())) {
            rate.error = "direct: " + std::to_string(total.load()) + " updates made but SUM(n) grew by " +
                         std::to_string(sumAfter - sumBefore);
            return rate;
        }
    }
    rate.opsPerSecond = total / took;
    return rate;
}

// A failed run keeps vault's directory and shows the end of its output, so the cause is not lost.
int failRun(const std::string& why, const std::string& dir, pid_t pid) {
    fprintf(stderr, "bench_vault FAILED: %s\nvault's output and logs are kept in %s; the end of vault.out:\n",
            why.c_str(), dir.c_str());
    const std::string tail = "tail -n 30 '" + dir + "/vault.out' >&2";
    if (system(tail.c_str()) != 0) fprintf(stderr, "(no vault.out)\n");
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return 1;
}

MariaDbServer* g_db = nullptr;

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    MariaDbServer db;
    g_db = &db;
    // The private MariaDB server does not end with this program by itself: the time bound stops it.
    bench_bound_run_time([] { g_db->stop(); });
    if (!db.start()) {
        fprintf(stderr, "%s\n", db.error.c_str());
        return 1;
    }
    {
        std::string error;
        MYSQL* h = connectDb(db, error);
        if (h == nullptr) {
            fprintf(stderr, "bench_vault FAILED: %s\n", error.c_str());
            return 1;
        }
        std::string ins = "INSERT INTO bench VALUES (1, 0)";
        for (int i = 2; i <= ROWS; ++i) ins += ",(" + std::to_string(i) + ", 0)";
        if (mysql_query(h, "CREATE TABLE bench (id INT PRIMARY KEY, n INT) ENGINE=InnoDB") != 0 ||
            mysql_query(h, ins.c_str()) != 0) {
            fprintf(stderr, "bench_vault FAILED: table set-up: %s\n", mysql_error(h));
            mysql_close(h);
            return 1;
        }
        mysql_close(h);
    }
    char dirTemplate[] = "/tmp/vbenchXXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const unsigned port = MariaDbServer::freePort();
    // The test script tree, with the frame's low-latency switches: I/O threads wake on queued output
    // (bUseCondSelf) and the main loop on received packets (IsImmediately).
    const std::string scripts = dir + "/scripts/";
    const std::string copy = "cp -r '" + std::string(VAULT_BENCH_SCRIPTS) + "' '" + scripts + "'";
    if (system(copy.c_str()) != 0) return 1;
    std::ofstream(scripts + "include/DebugFlag.lua") << "Debug = { bUseCondSelf = 1 }\n";
    const std::string config = dir + "/vault.lua";
    mkdir((dir + "/log").c_str(), 0755);
    std::ofstream(config) << "ARENA_ID = 1\nIsImmediately = 1\nScriptDir = \"" << scripts << "\"\nInternalNetThreadNum = 1\n"
                          << "ClientNetThreadNum = 1\nProcessWaitTime = 2\nLuaThreadCount = " << LUA_WORKERS
                          << "\nRegionThreadCount = 1\nRegionServerDomain = \"http://127.0.0.1:9/\"\n"
                          << "RegionServerDomainAddGold = \"http://127.0.0.1:9/\"\nRegionServerToken = \"t\"\n"
                          << "Mysql = { hostname = \"127.0.0.1\", port = " << db.port << ", database = \""
                          << db.database << "\", username = \"" << db.user << "\", password = \"" << db.password
                          << "\" }\nLog = { Path = \"" << dir << "/log/vault\", Level = 4 }\n"
                          << "Vault = { Port = " << port << ", ScriptDir = \"dbserver\" }\n";
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        bench_child_dies_with(parent);
        const std::string out = dir + "/vault.out";
        // One open file for both, so neither overwrites the other's lines.
        freopen(out.c_str(), "w", stdout);
        dup2(fileno(stdout), fileno(stderr));
        execl(VAULT_BINARY, "vault", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Peer peer;
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        usleep(100 * 1000);
        if (peer.connect(port)) {
            up = true;
        } else {
            close(peer.fd);
            peer.fd = -1;
        }
    }
    if (!up) return failRun("vault did not open its port", dir, pid);
    const std::string refused = benchpeer::registerAtVault(peer.fd);
    if (!refused.empty()) return failRun(refused, dir, pid);
    printf("%-8s %9s %14s %14s %7s\n", "stmt", "in-flight", "vault ops/s", "direct ops/s", "ratio");
    for (uint16_t op : {OP_SELECT, OP_UPDATE}) {
        for (int inFlight : {1, 8, 64, 256}) {
            const char* stmt = op == OP_SELECT ? "SELECT" : "UPDATE";
            const std::string name = std::string(stmt) + "@" + std::to_string(inFlight);
            if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
            const Rate v = viaVault(db, peer, op, inFlight, seconds);
            if (!v.error.empty())
                return failRun(
                    std::string(stmt) + " at " + std::to_string(inFlight) + " in flight: " + v.error, dir,
                    pid);
            const Rate d = direct(db, op, inFlight == 1 ? 1 : LUA_WORKERS, seconds);
            if (!d.error.empty())
                return failRun(
                    std::string(stmt) + " at " + std::to_string(inFlight) + " in flight: " + d.error, dir,
                    pid);
            printf("%-8s %9d %14.0f %14.0f %7.2f\n", stmt, inFlight, v.opsPerSecond, d.opsPerSecond,
                   v.opsPerSecond / d.opsPerSecond);
            fflush(stdout);
        }
    }
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) perror("rm");
    return 0;
}
