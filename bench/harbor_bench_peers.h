// Peers for the gateway benchmark, written from the wire layouts (not from the gateway's code): a keystone
// end that counts, echoes and broadcasts over the 33-byte link header, game clients that scramble and number
// their 7-byte-header packets, a receiver that drains many client sockets, and the harbor child process.
// Every peer runs on 127.0.0.1 only; loops are bounded by counts and deadlines.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "peer_registration.h"
#include "support/free_port.h"
#include "util/Util.h"

namespace hb {

typedef std::chrono::steady_clock Clock;

const int LINK_HDR = 33;
const int CLIENT_HDR = 7;
const uint32_t OWN_AID = 7;
const uint16_t GAME_LUA_OPCODE = 70;
const unsigned char SCRAMBLE_KEY[16] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x7b, 0x42, 0xd8,
                                        0x2e, 0xa5, 0x69, 0xc3, 0x17, 0xbd, 0x84, 0x50};
const char SALT[] = "Hb7#qLz2!Rk9Vx4$Tm1Pw8&Nc5Jd";
const char MON_PREFIX[] = "Mon1torGate";
const char MON_SUFFIX[] = "Pr0be#42";

inline double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening socket on 127.0.0.1; port 0 picks one (written back).
inline int listenOn(unsigned short& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4096) != 0) {
        perror("listen");
        exit(2);
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

inline bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                poll(&pf, 1, 100);
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool readAll(int fd, void* data, size_t n, int timeoutMs = 5000) {
    return benchpeer::readBytes(fd, static_cast<char*>(data), n, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

template <class T>
void put(std::string& s, T v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof(v));
}

inline void putStr(std::string& s, const std::string& text) {
    size_t n = text.size();
    do {
        uint8_t b = n & 0x7f;
        n >>= 7;
        if (n) b |= 0x80;
        s.push_back(static_cast<char>(b));
    } while (n);
    s += text;
}

using benchpeer::linkPacket;

inline std::string md5hex(const std::string& text) {
    char out[33];
    MDString(text.data(), text.size(), out, sizeof(out));
    return std::string(out, 32);
}

// One game client: scrambles everything it sends, numbers its packets from 1.
struct GameClient {
    int fd = -1;
    uint32_t counter = 0;  // scramble counter
    uint32_t seq = 0;      // last sequence number sent
    uint64_t key = 0;

    // A client packet (7-byte header, body, u32 sequence), appended scrambled to out.
    void packet(std::string& out, uint16_t code, const std::string& body, bool countSeq = true) {
        const uint32_t s = countSeq ? ++seq : seq + 1;
        std::string p;
        put<uint32_t>(p, static_cast<uint32_t>(CLIENT_HDR + body.size() + 4));
        put<uint16_t>(p, code);
        put<uint8_t>(p, 0);
        p += body;
        put<uint32_t>(p, s);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ SCRAMBLE_KEY[(i + counter) & 15]);
        counter += static_cast<uint32_t>(p.size());
        out += p;
    }
};

// Reads one gateway -> client packet (7-byte header); false on a close or time-out.
inline bool readClientPacket(int fd, uint16_t& code, std::string& body, int timeoutMs = 5000) {
    char hdr[CLIENT_HDR];
    if (!readAll(fd, hdr, CLIENT_HDR, timeoutMs)) return false;
    uint32_t size;
    std::memcpy(&size, hdr, 4);
    std::memcpy(&code, hdr + 4, 2);
    if (size < CLIENT_HDR) return false;
    body.resize(size - CLIENT_HDR);
    return body.empty() || readAll(fd, &body[0], body.size(), timeoutMs);
}

// The keystone end of one link: a reader thread counts game packets (opcode 0, Lua opcode 70) and echoes
// probes (opcode 49) with one more u64; any thread may send.
class KeystoneEnd {
public:
    explicit KeystoneEnd(int fd) : m_fd(fd) { m_reader = std::thread([this] { run(); }); }
    ~KeystoneEnd() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        close(m_fd);
    }
    void send(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        writeAll(m_fd, bytes.data(), bytes.size());
    }
    uint64_t games() const { return m_games.load(); }

private:
    void run() {
        std::string buf;
        char chunk[65536];
        while (!m_stop) {
            ssize_t r = ::recv(m_fd, chunk, sizeof(chunk), 0);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                return;
            }
            buf.append(chunk, static_cast<size_t>(r));
            size_t off = 0;
            while (buf.size() - off >= static_cast<size_t>(LINK_HDR)) {
                uint32_t size;
                std::memcpy(&size, buf.data() + off, 4);
                if (buf.size() - off < size) break;
                uint16_t op, lua;
                std::memcpy(&op, buf.data() + off + 4, 2);
                std::memcpy(&lua, buf.data() + off + 6, 2);
                if (op == 0 && lua == GAME_LUA_OPCODE) {
                    m_games.fetch_add(1, std::memory_order_relaxed);
                } else if (op == 49) {
                    uint32_t id;
                    std::memcpy(&id, buf.data() + off + 17, 4);
                    std::string body = buf.substr(off + LINK_HDR, size - LINK_HDR);
                    put<uint64_t>(body, 0);
                    send(linkPacket(49, 0, 0, id, body));
                }
                off += size;
            }
            buf.erase(0, off);
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_games{0};
    std::mutex m_writeMutex;
    std::thread m_reader;
};

// Drains a set of client sockets on one thread and counts the bytes; done when `expected` bytes arrived.
class Receiver {
public:
    explicit Receiver(const std::vector<int>& fds) {
        m_ep = epoll_create1(0);
        for (int fd : fds) {
            setNonBlocking(fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Receiver() {
        m_stop = true;
        m_thread.join();
        close(m_ep);
    }
    uint64_t bytes() const { return m_bytes.load(); }
    bool waitFor(uint64_t expected, double timeoutS) const {
        const Clock::time_point t0 = Clock::now();
        while (m_bytes.load() < expected) {
            if (secondsSince(t0) > timeoutS) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

private:
    void run() {
        epoll_event evs[256];
        static thread_local char chunk[1 << 16];
        while (!m_stop) {
            int n = epoll_wait(m_ep, evs, 256, 20);
            for (int i = 0; i < n; ++i) {
                for (;;) {
                    ssize_t r = ::recv(evs[i].data.fd, chunk, sizeof(chunk), 0);
                    if (r <= 0) break;
                    m_bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
                }
            }
        }
    }

    int m_ep;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    std::thread m_thread;
};

// The harbor child process with its own keystone played here. It ends with its owner, or with the benchmark
// process however that ends; its folder goes with it unless a case failed (`keepFiles`).
class HarborProcess {
public:
    HarborProcess() {
        char tmpl[] = "/tmp/harbor_bench_XXXXXX";
        m_dir = mkdtemp(tmpl);
        mkdir((m_dir + "/scripts").c_str(), 0700);
        mkdir((m_dir + "/scripts/loadfirst_noreload").c_str(), 0700);
        mkdir((m_dir + "/log").c_str(), 0700);
        writeFile(m_dir + "/scripts/loadfirst_noreload/OptimizeSetting.lua", "OptimizeSetting = {}\n");
    }
    ~HarborProcess() {
        stop();
        if (!m_keep) {
            const std::string rm = "rm -rf '" + m_dir + "'";
            if (system(rm.c_str()) != 0) perror("rm");
        }
    }

    // Starts harbor and answers its registration. Empty once its client port listens, else why not.
    // The benchmark's own limits: every client comes from 127.0.0.1 (3000 connections, their registrations at
    // once, latency probes back to back), where the shipped ones bound what one address may do.
    std::string start(const std::string& binary) {
        // harbor binds it later: a port from bind(0) could meanwhile be any outgoing connection's.
        m_clientPort = testsupport::freePort();
        if (m_clientPort == 0) return failed("no free port for harbor's clients outside the outgoing range");
        unsigned short linkPort = 0;
        const int lfd = listenOn(linkPort);
        const std::string cfg = m_dir + "/harbor.lua";
        writeFile(cfg, "ARENA_ID = 7\nHarborType = 0\nScriptDir = \"" + m_dir + "/scripts/\"\n"
                       "InternalNetThreadNum = 1\nClientNetThreadNum = 2\nProcessWaitTime = 2\nIsImmediately = 1\n"
                       "MaxOnlinePlayerNum = 10000\nMaxWaitPlayerNum = 10000\n"
                       "Keystones = { { Host = \"127.0.0.1\", ProxyPort = \"" + std::to_string(linkPort) + "\" } }\n"
                       "Log = { Path = \"" + m_dir + "/log/harbor\", Level = 6 }\n"
                       "Harbor = { Port = " + std::to_string(m_clientPort) +
                       ", ClientLogoutDelay = 1, RegisterBurst = 100000, RegisterPerSecond = 100000,"
                       " MaxConnectionsPerAddress = 100000, MonitorBurst = 100000, MonitorPerSecond = 100000,"
                       " UnregisteredPacketsPerSecond = 100000, UnregisteredBytesPerSecond = 100000000,"
                       " ClientPacketsPerSecond = 100000000, ClientBytesPerSecond = 1000000000 }\n");
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            bench_child_dies_with(parent);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(binary.c_str(), binary.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        pollfd pf{lfd, POLLIN, 0};
        const int link = poll(&pf, 1, 20000) > 0 ? accept(lfd, nullptr, nullptr) : -1;
        close(lfd);
        if (link < 0) return failed("harbor did not connect to its keystone within 20 s");
        setNoDelay(link);
        const std::string refused = benchpeer::answerGatewayRegistration(link, OWN_AID, m_clientPort);
        if (!refused.empty()) {
            close(link);
            return failed(refused);
        }
        m_keystone.reset(new KeystoneEnd(link));
        for (int i = 0; i < 500; ++i) {
            const int fd = connectTo(m_clientPort);
            if (fd >= 0) {
                close(fd);
                return "";
            }
            usleep(20000);
        }
        return failed("harbor's client port did not listen within 10 s");
    }
    void stop() {
        m_keystone.reset();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    // A case failed: harbor's folder stays for its logs; the reason names it.
    std::string failed(const std::string& why) {
        m_keep = true;
        return why + " (harbor's logs: " + m_dir + "/log)";
    }
    unsigned short clientPort() const { return m_clientPort; }
    KeystoneEnd& keystone() { return *m_keystone; }

    static void writeFile(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        if (f == nullptr) exit(2);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

private:
    std::string m_dir;
    bool m_keep = false;
    pid_t m_pid = -1;
    unsigned short m_clientPort = 0;
    std::unique_ptr<KeystoneEnd> m_keystone;
};

}  // namespace hb
