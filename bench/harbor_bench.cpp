// The gateway under load against minimal servers doing the same work, measured in one run:
//   Forward:  clients -> harbor -> keystone, packets per second with 100 and 1000 clients, against a
//             single-threaded epoll relay that descrambles, checks sequence numbers, re-stamps and writes the
//             33-byte header (no admission, no scripts, no budgets).
//   FanOut:   keystone -> harbor -> every client, deliveries per second with 100 / 1000 / 3000 clients and
//             64-byte and 1 KiB bodies, against a single-threaded server that strips the prefix, builds one
//             client packet shared by all its targets, looks up each target in a hash map and writes each
//             client's queue with one gathered send per flush.
//   Probe:    latency-probe round trip (client -> harbor -> keystone -> harbor -> client), p50/p99 in
//             microseconds at idle and under a to-all load to 1000 clients.
// The harbor binary is taken from HARBOR_BIN or next to this program's directory (../harbor). Ratios
// harbor / minimal are printed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "harbor_bench_peers.h"

using namespace hb;

namespace {

// Results by name, such as "forward/harbor/100" or "probe/idle/p50". report fills it and
// printRatios reads it after every case ran. std::map keeps the names sorted.
std::map<std::string, double> g_results;

// HARBOR_BIN wins when it is set. Otherwise the path of this executable is cut at its last '/' and
// "/../harbor" is appended, so /x/bench/harbor_bench gives /x/bench/../harbor. An unreadable link
// falls back to plain "harbor".
std::string harborBinary() {
    if (const char* env = getenv("HARBOR_BIN")) return env;
    char self[4096];
    // readlink writes no terminating zero; the byte held back lets the next lines add it at
    // self[n].
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "harbor";
    self[n] = 0;
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../harbor";
}

// The register body is two u32 ids followed by a length-prefixed hex MD5 over SALT and both ids,
// joined with "|-|".
std::string registerBody(uint32_t aid, uint32_t pid) {
    std::string b;
    put<uint32_t>(b, aid);
    put<uint32_t>(b, pid);
    // Both ids are printed through int32_t, so an id above 2147483647 appears negative in the
    // digested text.
    putStr(b, md5hex(std::string(SALT) + "|-|" + std::to_string(static_cast<int32_t>(aid)) + "|-|" +
                     std::to_string(static_cast<int32_t>(pid)) + "|-|"));
    return b;
}

// Chooses how openClients greets each new connection. REGISTER sends a scrambled code-1 packet and
// waits for its answer. SEND_KEY sends the bare u64 key unscrambled. PLAIN sends nothing.
enum Opening { REGISTER, SEND_KEY, PLAIN };

// Closes every open socket and then empties the vector, so later loops over the clients see none.
void closeClients(std::vector<GameClient>& clients) {
    for (GameClient& c : clients)
        if (c.fd >= 0) close(c.fd);
    clients.clear();
}

// n clients connected to port: registered and admitted (the gateway), announcing their key (the minimal
// fan-out server), or just connected (the relay). Empty when all n are, else why not (`clients` closed).
std::string openClients(unsigned short port, int n, Opening how, std::vector<GameClient>& clients) {
    const bool registerThem = how == REGISTER;
    // assign drops any earlier contents; every client starts with its scramble counter and seq at
    // 0.
    clients.assign(static_cast<size_t>(n), GameClient());
    for (int i = 0; i < n; ++i) {
        GameClient& c = clients[static_cast<size_t>(i)];
        c.fd = connectTo(port);
        // OWN_AID goes in the high 32 bits and the 1-based index in the low 32. With OWN_AID 7,
        // client i=0 gets key 0x0000000700000001. FanOutServer maps these keys back to sockets.
        c.key = (static_cast<uint64_t>(OWN_AID) << 32) | static_cast<uint32_t>(i + 1);
        // One failed connect closes all clients opened so far, so the caller gets the reason and
        // an empty vector.
        if (c.fd < 0) {
            const std::string why = std::string(strerror(errno));
            closeClients(clients);
            return "client " + std::to_string(i + 1) + " of " + std::to_string(n) + " could not connect: " + why;
        }
        std::string out;
        if (registerThem)
            c.packet(out, 1, registerBody(OWN_AID, static_cast<uint32_t>(i + 1)));
        else if (how == SEND_KEY)
            put<uint64_t>(out, c.key);
        // Every greeting is written before any answer is read, so the gateway faces all n
        // registrations at once.
        if (!out.empty()) writeAll(c.fd, out.data(), out.size());
    }
    if (registerThem) {
        // Answers are read in client order. Each must be a code-1 packet whose body is the single
        // byte 0.
        for (size_t i = 0; i < clients.size(); ++i) {
            uint16_t code = 0;
            std::string body;
            // A loaded machine may take a while over thousands of registrations at once.
            if (!readClientPacket(clients[i].fd, code, body, 30000) || code != 1 || body.size() != 1 ||
                body[0] != 0) {
                closeClients(clients);
                return "client " + std::to_string(i + 1) + " of " + std::to_string(n) +
                       " was not admitted (no register answer 0 within 30 s)";
            }
        }
    }
    return "";
}

// ---- minimal forwarding relay ----------------------------------------------------------------------

class Relay {
public:
    // port is in/out: 0 asks listenOn for a free port, and the chosen one is written back for the
    // clients to connect to. The upstream is dialed before the loop thread starts, so the caller's
    // listener must already be listening.
    Relay(unsigned short& port, unsigned short upstreamPort) {
        m_listen = listenOn(port);
        setNonBlocking(m_listen);
        m_up = connectTo(upstreamPort);
        m_thread = std::thread([this] { run(); });
    }
    // The loop sees m_stop within one 20 ms epoll_wait timeout. Joining before the closes keeps
    // the thread from touching a closed descriptor.
    ~Relay() {
        m_stop = true;
        m_thread.join();
        for (auto& c : m_conns) close(c.first);
        close(m_listen);
        close(m_up);
    }

private:
    // Per-client state: bytes not yet framed, the descramble counter (total bytes received so
    // far), the last sequence accepted, and the key stamped on forwarded packets.
    struct Conn {
        std::string buf;
        uint32_t counter = 0;
        uint32_t seq = 0;
        uint64_t key = 0;
    };
    // Each round accepts connections, descrambles and frames client input, and appends link
    // packets to `out`. `out` is then written upstream in one write per epoll_wait round.
    void run() {
        const int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
        epoll_event evs[256];
        char chunk[65536];
        std::string out;
        while (!m_stop) {
            const int n = epoll_wait(ep, evs, 256, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = evs[i].data.fd;
                if (fd == m_listen) {
                    // Drains the accept queue until accept4 fails, which is EAGAIN on the
                    // nonblocking listener.
                    for (int c; (c = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        setNoDelay(c);
                        // operator[] inserts before size() is read, so the first client gets key
                        // 1, the second key 2, and so on.
                        m_conns[c].key = static_cast<uint64_t>(m_conns.size());
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    }
                    continue;
                }
                Conn& c = m_conns[fd];
                // Reads until recv returns 0 or -1 (EAGAIN once drained). Byte k of a chunk is
                // XORed with key byte (k + counter) mod 16, so the position carries across reads
                // just as in GameClient::packet.
                for (;;) {
                    const ssize_t r = ::recv(fd, chunk, sizeof(chunk), 0);
                    if (r <= 0) break;
                    for (ssize_t k = 0; k < r; ++k)
                        chunk[k] = static_cast<char>(chunk[k] ^ SCRAMBLE_KEY[(static_cast<uint32_t>(k) + c.counter) & 15]);
                    c.counter += static_cast<uint32_t>(r);
                    c.buf.append(chunk, static_cast<size_t>(r));
                }
                size_t off = 0;
                // A frame is a u32 size covering the whole packet, a u16 code, one byte, the body
                // and a trailing u32 seq. A size below 11 or a partial frame stops parsing and
                // leaves the rest in buf.
                while (c.buf.size() - off >= 4) {
                    uint32_t size;
                    std::memcpy(&size, c.buf.data() + off, 4);
                    if (size < CLIENT_HDR + 4 || c.buf.size() - off < size) break;
                    uint16_t code;
                    uint32_t seq;
                    std::memcpy(&code, c.buf.data() + off + 4, 2);
                    std::memcpy(&seq, c.buf.data() + off + size - 4, 4);
                    // Only seq == last + 1 is forwarded. Any other frame is still consumed (off
                    // advances), but c.seq stays where it was.
                    if (seq == c.seq + 1) {
                        c.seq = seq;
                        // The body excludes the 7-byte header and the 4-byte seq. A frame of size
                        // 27 yields the 16-byte body that driveForward sends.
                        const std::string body = c.buf.substr(off + CLIENT_HDR, size - CLIENT_HDR - 4);
                        // Codes below 50 travel as the link opcode with Lua opcode 0. Codes 50 and
                        // above travel as opcode 0 with the code as Lua opcode, so a game packet
                        // (code 70) arrives as op 0, lua 70, which KeystoneEnd counts.
                        const uint16_t op = code < 50 ? code : 0, lua = code < 50 ? 0 : code;
                        // m_stamp starts at 1000 and rises by one per forwarded packet, shared
                        // across all clients.
                        out += linkPacket(op, lua, c.key, ++m_stamp, body);
                    }
                    off += size;
                }
                // Consumed frames are erased once per event; a partial tail stays for the next
                // read.
                c.buf.erase(0, off);
            }
            if (!out.empty()) {
                writeAll(m_up, out.data(), out.size());
                out.clear();
            }
        }
        close(ep);
    }

    int m_listen;
    int m_up;
    uint32_t m_stamp = 1000;
    std::unordered_map<int, Conn> m_conns;
    // Atomic because the destructor's thread writes it while the loop thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- minimal fan-out server ----------------------------------------------------------------------------

class FanOutServer {
public:
    // Same port contract as Relay: 0 in, the chosen client port out, and the upstream must already
    // be listening.
    FanOutServer(unsigned short& port, unsigned short upstreamPort) {
        m_listen = listenOn(port);
        setNonBlocking(m_listen);
        m_up = connectTo(upstreamPort);
        m_thread = std::thread([this] { run(); });
    }
    ~FanOutServer() {
        m_stop = true;
        m_thread.join();
        for (auto& c : m_conns) close(c.first);
        close(m_listen);
        close(m_up);
    }
    // Counts clients that have sent their key. It is atomic because the benchmark thread polls it
    // while the loop adds keys.
    size_t clients() const { return m_known.load(); }

private:
    // One encoded message serves every client it goes to; a client's output is the queue of those messages
    // with the offset sent of the first, written with one gathered send per flush (as a gateway would).
    typedef std::shared_ptr<const std::string> Body;
    // in holds bytes until the 8-byte key arrives. outOff counts the bytes of the front message
    // already sent. wantOut mirrors whether EPOLLOUT is currently registered for the socket.
    struct Conn {
        std::string in;
        std::deque<Body> out;
        size_t outOff = 0;
        bool keyed = false;
        bool wantOut = false;
    };
    // Sends up to 64 queued messages per sendmsg, the first starting at outOff, then walks the
    // written count over the queue. With three 71-byte messages, outOff 0 and w = 100, the first
    // message is popped and outOff becomes 29 on the second.
    void flush(int ep, int fd, Conn& c) {
        while (!c.out.empty()) {
            iovec iov[64];
            size_t k = 0;
            for (auto it = c.out.begin(); it != c.out.end() && k < 64; ++it, ++k) {
                const size_t skip = k == 0 ? c.outOff : 0;
                iov[k].iov_base = const_cast<char*>((*it)->data() + skip);
                iov[k].iov_len = (*it)->size() - skip;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = k;
            const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            // A full socket buffer or an error stops sending; the remainder waits for EPOLLOUT.
            if (w <= 0) break;
            for (size_t left = static_cast<size_t>(w); left > 0;) {
                const size_t rest = c.out.front()->size() - c.outOff;
                if (left < rest) {
                    c.outOff += left;
                    break;
                }
                left -= rest;
                c.out.pop_front();
                c.outOff = 0;
            }
        }
        // EPOLLOUT is registered only while output is pending, and epoll_ctl runs only when that
        // state changes.
        const bool want = !c.out.empty();
        if (want != c.wantOut) {
            c.wantOut = want;
            epoll_event e{};
            e.events = EPOLLIN | (want ? static_cast<uint32_t>(EPOLLOUT) : 0u);
            e.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        }
    }
    // Appends to the target's output; every target is flushed once per upstream read (as a gateway batches).
    void deliver(uint64_t key, const Body& q) {
        // Keys no client has announced are ignored.
        auto it = m_byKey.find(key);
        if (it == m_byKey.end()) return;
        Conn& c = m_conns[it->second];
        // A connection joins m_dirty only when its queue goes from empty to non-empty, so it is
        // listed once per batch. One with output already pending waits for EPOLLOUT instead.
        if (c.out.empty()) m_dirty.push_back(it->second);
        c.out.push_back(q);
    }
    void run() {
        const int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        epoll_ctl(ep, EPOLL_CTL_ADD, m_listen, &ev);
        // Nonblocking, so the recv drain loop on the upstream stops at EAGAIN instead of blocking
        // the loop.
        setNonBlocking(m_up);
        ev.data.fd = m_up;
        epoll_ctl(ep, EPOLL_CTL_ADD, m_up, &ev);
        epoll_event evs[256];
        char chunk[65536];
        std::string up;
        while (!m_stop) {
            const int n = epoll_wait(ep, evs, 256, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = evs[i].data.fd;
                if (fd == m_listen) {
                    for (int c; (c = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        setNoDelay(c);
                        // operator[] creates an empty Conn; the client receives nothing until its
                        // key arrives.
                        m_conns[c];
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.fd = c;
                        epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    }
                } else if (fd == m_up) {
                    for (ssize_t r; (r = ::recv(m_up, chunk, sizeof(chunk), 0)) > 0;) up.append(chunk, static_cast<size_t>(r));
                    size_t off = 0;
                    // Link frames are a u32 size over the whole packet, a u16 op at offset 4, a
                    // u16 Lua opcode at 6, and the body at 33. A partial frame waits for more
                    // bytes.
                    while (up.size() - off >= static_cast<size_t>(LINK_HDR)) {
                        uint32_t size;
                        std::memcpy(&size, up.data() + off, 4);
                        if (up.size() - off < size) break;
                        uint16_t op, lua;
                        std::memcpy(&op, up.data() + off + 4, 2);
                        std::memcpy(&lua, up.data() + off + 6, 2);
                        const char* body = up.data() + off + LINK_HDR;
                        const size_t bodySize = size - LINK_HDR;
                        // A nonzero first body byte means to-all. Zero means a u16 count at offset
                        // 1, then count u64 keys, then the client body.
                        const bool toAll = bodySize > 0 && body[0] != 0;
                        uint16_t count = 0;
                        if (!toAll && bodySize >= 3) std::memcpy(&count, body + 1, 2);
                        // The client body starts at 1 for to-all and at 3 + 8 × count otherwise.
                        // Two targets put it at 19.
                        const size_t clientOff = toAll ? 1 : 3 + 8 * static_cast<size_t>(count);
                        // A target list longer than the body skips the packet without delivering
                        // anything.
                        if (clientOff <= bodySize) {
                            std::shared_ptr<std::string> message = std::make_shared<std::string>();
                            std::string& q = *message;
                            // The client header size counts its own 7 bytes, so a 64-byte body
                            // gives 71. The code is the Lua opcode when nonzero, else the op,
                            // followed by a zero byte.
                            put<uint32_t>(q, static_cast<uint32_t>(CLIENT_HDR + bodySize - clientOff));
                            put<uint16_t>(q, lua != 0 ? lua : op);
                            put<uint8_t>(q, 0);
                            q.append(body + clientOff, bodySize - clientOff);
                            // One buffer is referenced from every target's queue, so a to-all to
                            // 3000 clients encodes the message once.
                            const Body shared = std::move(message);
                            if (toAll) {
                                // m_keys is sorted, so a to-all visits clients in key order.
                                for (uint64_t key : m_keys) deliver(key, shared);
                            } else {
                                for (uint16_t k = 0; k < count; ++k) {
                                    uint64_t key;
                                    std::memcpy(&key, body + 3 + 8 * k, 8);
                                    deliver(key, shared);
                                }
                            }
                        }
                        off += size;
                    }
                    up.erase(0, off);
                    // Every connection given output in this read is flushed once, then the list is
                    // reset.
                    for (int d : m_dirty) flush(ep, d, m_conns[d]);
                    m_dirty.clear();
                } else {
                    Conn& c = m_conns[fd];
                    // EPOLLOUT resumes a queue that an earlier flush left pending.
                    if (evs[i].events & EPOLLOUT) flush(ep, fd, c);
                    // Only the first 8 bytes are taken as the key; once keyed, the client's input
                    // is no longer read.
                    if (!c.keyed) {
                        for (ssize_t r; (r = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) c.in.append(chunk, static_cast<size_t>(r));
                        if (c.in.size() >= 8) {
                            uint64_t key;
                            std::memcpy(&key, c.in.data(), 8);
                            c.keyed = true;
                            // A repeated key points m_byKey at the newer socket while m_keys holds
                            // the key twice, so a to-all delivers to that socket twice.
                            m_byKey[key] = fd;
                            m_keys.push_back(key);
                            std::sort(m_keys.begin(), m_keys.end());
                            // Published after the sort, so a caller seeing n knows every key is in
                            // m_keys.
                            m_known.store(m_keys.size());
                        }
                    }
                }
            }
        }
        close(ep);
    }

    int m_listen;
    int m_up;
    std::unordered_map<int, Conn> m_conns;
    std::unordered_map<uint64_t, int> m_byKey;
    std::vector<uint64_t> m_keys;
    std::vector<int> m_dirty;  // connections given output since the last flush
    std::atomic<size_t> m_known{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// An upstream end for the minimal servers: a listener the server dials, wrapped as a keystone end; none when
// the server did not dial within 5 s.
std::unique_ptr<KeystoneEnd> acceptUpstream(int lfd) {
    // Waits up to 5 s for the server to dial, then closes the listener either way; only one
    // upstream connection is taken.
    pollfd pf{lfd, POLLIN, 0};
    const int fd = poll(&pf, 1, 5000) > 0 ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    if (fd < 0) return nullptr;
    setNoDelay(fd);
    // The KeystoneEnd owns fd from here and starts its reader thread on it.
    return std::unique_ptr<KeystoneEnd>(new KeystoneEnd(fd));
}

// ---- drivers ------------------------------------------------------------------------------------------------

const int kPacketsPerWrite = 10;

// Sends `perClient` game packets from every client; answers packets per second once the keystone counted all,
// 0 when it did not within 60 s.
double driveForward(std::vector<GameClient>& clients, KeystoneEnd& ks, int perClient) {
    // Packets counted before this call are excluded from the total.
    const uint64_t start = ks.games();
    const uint64_t total = static_cast<uint64_t>(clients.size()) * static_cast<uint64_t>(perClient);
    const std::string body(16, 'g');
    const Clock::time_point t0 = Clock::now();
    // Each client writes 10 packets per round, clients in turn. A perClient that is not a multiple
    // of 10 is rounded up when sending: 25 sends 30.
    for (int sent = 0; sent < perClient; sent += kPacketsPerWrite) {
        for (GameClient& c : clients) {
            std::string out;
            for (int k = 0; k < kPacketsPerWrite; ++k) c.packet(out, GAME_LUA_OPCODE, body);
            writeAll(c.fd, out.data(), out.size());
        }
    }
    // Polls the keystone counter every 200 µs. The elapsed time runs from before the first write
    // until the last packet is counted.
    while (ks.games() - start < total) {
        if (secondsSince(t0) > 60) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // For example, 100 clients × 2000 packets counted in 2 s gives 100000 pkt/s.
    return static_cast<double>(total) / secondsSince(t0);
}

// Builds a to-all link packet: a body of byte 1 plus `size` filler bytes, op 0, Lua opcode 2000,
// key 0 and the given id. Each client then receives a 7-byte header, code 2000 and `size` bytes.
std::string toAllPacket(uint32_t id, size_t size) {
    std::string body(1, '\x01');
    body += std::string(size, 'f');
    return linkPacket(0, 2000, 0, id, body);
}

// `count` to-all packets; answers deliveries per second once every client received every packet, 0 when they
// did not within 120 s.
double driveFanOut(KeystoneEnd& ks, Receiver& rx, size_t clients, int count, size_t size) {
    // Each delivery is 7 + size bytes, e.g. 71 for 64-byte bodies. The target is the byte count so
    // far plus 71 × clients × count.
    const uint64_t per = CLIENT_HDR + size;
    const uint64_t target = rx.bytes() + per * clients * static_cast<uint64_t>(count);
    const Clock::time_point t0 = Clock::now();
    std::string batch;
    // The whole batch goes out in one send, so the time covers the server processing all of it.
    for (int i = 0; i < count; ++i) batch += toAllPacket(static_cast<uint32_t>(i + 1), size);
    ks.send(batch);
    if (!rx.waitFor(target, 120)) return 0;
    return static_cast<double>(clients) * count / secondsSince(t0);
}

// Records the value as a benchmark counter named by `unit`, and under `name` in g_results for
// printRatios.
void report(benchmark::State& state, const std::string& name, double value, const char* unit) {
    state.counters[unit] = value;
    g_results[name] = value;
}

// range(0) is 1 for harbor and 0 for the relay; range(1) is the client count. Each iteration
// builds a fresh server and fresh clients.
void BM_Forward(benchmark::State& state) {
    const bool harbor = state.range(0) == 1;
    const int n = static_cast<int>(state.range(1));
    // 200000 / n gives 2000 packets per client for 100 clients and 200 for 1000, never below 20,
    // before passing through bench_work.
    const int perClient = bench_work(std::max(20, 200000 / n), 20);
    for (auto _ : state) {
        double rate = 0;
        std::string error;
        std::vector<GameClient> clients;
        if (harbor) {
            HarborProcess h;
            error = h.start(harborBinary());
            if (error.empty()) error = openClients(h.clientPort(), n, REGISTER, clients);
            if (error.empty()) rate = driveForward(clients, h.keystone(), perClient);
            if (error.empty() && rate == 0) error = "the keystone end did not count every packet within 60 s";
            // failed keeps harbor's folder and appends the log path to the reason.
            if (!error.empty()) error = h.failed(error);
        } else {
            unsigned short upPort = 0, port = 0;
            // The relay dials this listener from its constructor, so the listener must exist
            // first.
            const int lfd = listenOn(upPort);
            Relay relay(port, upPort);
            std::unique_ptr<KeystoneEnd> ks = acceptUpstream(lfd);
            error = ks ? openClients(port, n, PLAIN, clients) : "the relay did not dial its upstream";
            if (error.empty()) rate = driveForward(clients, *ks, perClient);
            if (error.empty() && rate == 0) error = "the relay's upstream did not count every packet within 60 s";
        }
        // Both branches' servers have left scope by here; their clients are closed afterwards.
        closeClients(clients);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        // The iteration time is pinned at 1 s; the result is the rate counter, not the timing.
        state.SetIterationTime(1);
        report(state, std::string("forward/") + (harbor ? "harbor/" : "relay/") + std::to_string(n), rate, "pkt/s");
    }
}

// Arguments are the server kind (1 = harbor), the client count and the body size.
void BM_FanOut(benchmark::State& state) {
    const bool harbor = state.range(0) == 1;
    const size_t n = static_cast<size_t>(state.range(1));
    const size_t size = static_cast<size_t>(state.range(2));
    // 300000 / n gives 3000 packets for 100 clients, 300 for 1000 and 100 for 3000, never below
    // 20.
    const int count = bench_work(static_cast<int>(std::max<size_t>(20, 300000 / n)), 5);
    // A Receiver is made per call to drain and count every client socket; it stops when the lambda
    // returns.
    auto fanOut = [&](KeystoneEnd& ks, const std::vector<GameClient>& clients) {
        std::vector<int> fds;
        for (const GameClient& c : clients) fds.push_back(c.fd);
        Receiver rx(fds);
        return driveFanOut(ks, rx, n, count, size);
    };
    for (auto _ : state) {
        double rate = 0;
        std::string error;
        std::vector<GameClient> clients;
        if (harbor) {
            HarborProcess h;
            error = h.start(harborBinary());
            if (error.empty()) error = openClients(h.clientPort(), static_cast<int>(n), REGISTER, clients);
            if (error.empty()) rate = fanOut(h.keystone(), clients);
            if (error.empty() && rate == 0) error = "the clients did not receive every packet within 120 s";
            if (!error.empty()) error = h.failed(error);
        } else {
            unsigned short upPort = 0, port = 0;
            const int lfd = listenOn(upPort);
            FanOutServer server(port, upPort);
            std::unique_ptr<KeystoneEnd> ks = acceptUpstream(lfd);
            error = ks ? openClients(port, static_cast<int>(n), SEND_KEY, clients)
                       : "the minimal server did not dial its upstream";
            const Clock::time_point t0 = Clock::now();
            // The minimal server learns keys on its own thread. Waiting until it knows all n keeps
            // to-alls from skipping clients it has not yet mapped.
            while (error.empty() && server.clients() < n) {
                if (secondsSince(t0) > 30) error = "the minimal server did not know every client within 30 s";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (error.empty()) rate = fanOut(*ks, clients);
            if (error.empty() && rate == 0) error = "the clients did not receive every packet within 120 s";
        }
        closeClients(clients);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        state.SetIterationTime(1);
        report(state, std::string("fanout/") + (harbor ? "harbor/" : "minimal/") + std::to_string(n) + "/" +
                          std::to_string(size), rate, "deliveries/s");
    }
}

// Takes a sorted copy and indexes it at floor(q × (size − 1)). With 300 samples, q 0.99 picks
// index 296 and q 0.5 picks index 149.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// range(0) 1 adds 1000 registered clients receiving a to-all load while the probes run.
void BM_Probe(benchmark::State& state) {
    const bool loaded = state.range(0) == 1;
    const int probes = bench_work(300, 30);
    for (auto _ : state) {
        HarborProcess h;
        std::string error = h.start(harborBinary());
        std::vector<GameClient> clients;
        if (error.empty() && loaded) error = openClients(h.clientPort(), 1000, REGISTER, clients);
        if (!error.empty()) return state.SkipWithError(h.failed(error).c_str());
        std::unique_ptr<Receiver> rx;
        std::atomic<bool> stopLoad{false};
        std::thread load;
        if (loaded) {
            std::vector<int> fds;
            for (GameClient& c : clients) fds.push_back(c.fd);
            rx.reset(new Receiver(fds));
            // Sends 10 to-all packets of 64 bytes, then waits up to 10 s for 71 × 1000 × 10 more
            // bytes before the next batch, so the load is paced by delivery.
            load = std::thread([&] {
                uint32_t id = 0;
                while (!stopLoad) {
                    const uint64_t target = rx->bytes() + (CLIENT_HDR + 64) * 1000ull * 10;
                    std::string batch;
                    for (int i = 0; i < 10; ++i) batch += toAllPacket(++id, 64);
                    h.keystone().send(batch);
                    rx->waitFor(target, 10);
                }
            });
        }
        // The probe is its own connection and never registers.
        GameClient probe;
        probe.fd = connectTo(h.clientPort());
        if (probe.fd < 0) error = "the probe could not connect";
        const uint32_t pid = 4242;
        const std::string digest = md5hex(std::string(MON_PREFIX) + "|-|" + std::to_string(pid) + "|-|" + MON_SUFFIX);
        std::vector<double> rtts;
        for (int i = 0; i < probes && error.empty(); ++i) {
            std::string body, out;
            put<uint32_t>(body, pid);
            put<uint32_t>(body, OWN_AID);
            putStr(body, digest);
            put<uint64_t>(body, 0);
            // Code 49 with countSeq false: seq stays 0, so every probe carries sequence 1, while
            // the scramble counter still advances.
            probe.packet(out, 49, body, false);
            // The round trip runs from before the write until the full reply is read, including
            // the KeystoneEnd echo of opcode 49.
            const Clock::time_point t0 = Clock::now();
            writeAll(probe.fd, out.data(), out.size());
            uint16_t code = 0;
            std::string reply;
            if (!readClientPacket(probe.fd, code, reply) || code != 49) {
                error = "probe " + std::to_string(i + 1) + " of " + std::to_string(probes) + " got no answer";
                break;
            }
            rtts.push_back(secondsSince(t0) * 1e6);
        }
        // The load thread stops and is joined before the sockets it feeds are closed and before rx
        // is destroyed.
        stopLoad = true;
        if (load.joinable()) load.join();
        if (probe.fd >= 0) close(probe.fd);
        closeClients(clients);
        if (!error.empty()) return state.SkipWithError(h.failed(error).c_str());
        state.SetIterationTime(1);
        const std::string name = std::string("probe/") + (loaded ? "load" : "idle");
        report(state, name + "/p50", percentile(rtts, 0.5), "p50_us");
        report(state, name + "/p99", percentile(rtts, 0.99), "p99_us");
    }
}

// {1,0} × {100,1000} gives four cases, each run once under manual time.
BENCHMARK(BM_Forward)->ArgsProduct({{1, 0}, {100, 1000}})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// 2 server kinds × 3 client counts × 2 body sizes give twelve cases.
BENCHMARK(BM_FanOut)
    ->ArgsProduct({{1, 0}, {100, 1000, 3000}, {64, 1024}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Probe)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Each harbor result is paired with its baseline by name: "forward/harbor/100" becomes
// "forward/relay/100", and "fanout/harbor/3000/64" becomes "fanout/minimal/3000/64". The 'f','o'
// test tells forward from fanout. A line is printed only when the baseline exists and is positive.
void printRatios() {
    printf("\nharbor / minimal server (same work, same run):\n");
    for (const auto& e : g_results) {
        const std::string& name = e.first;
        for (const char* kind : {"forward/harbor/", "fanout/harbor/"}) {
            // rfind with position 0 is a prefix test.
            if (name.rfind(kind, 0) != 0) continue;
            std::string base = name;
            base.replace(base.find("harbor"), 6, name[0] == 'f' && name[1] == 'o' ? "relay" : "minimal");
            auto it = g_results.find(base);
            if (it != g_results.end() && it->second > 0)
                printf("  %-28s %12.0f vs %12.0f  ratio %.2f\n", name.c_str(), e.second, it->second, e.second / it->second);
        }
    }
    // Probe latencies have no baseline and are printed as they stand.
    for (const char* p : {"probe/idle/p50", "probe/idle/p99", "probe/load/p50", "probe/load/p99"}) {
        auto it = g_results.find(p);
        if (it != g_results.end()) printf("  %-28s %10.0f us\n", p, it->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    rlimit rl;
    // Raises the soft descriptor limit to the hard one. The 3000-client cases hold the client
    // sockets, plus the minimal server's accepted ends, in this process.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const int failed = bench_run_specified();
    benchmark::Shutdown();
    // The ratios print after every case has run and the library has shut down.
    printRatios();
    // Exits 1 when bench_run_specified reports any failed case.
    return failed == 0 ? 0 : 1;
}
