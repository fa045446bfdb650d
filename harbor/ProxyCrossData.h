// ProxyCrossData: the gateway's shared state. It reads the gateway settings at start-up and on every reload
// (caps, per-connection budgets and bounds, notice time, the shared client secrets), keeps the pre-exit flag,
// the gateway packet-id counter and the optional script engine (created once at start-up, closed at exit).
// Threads: init, the counter and the engine belong to the main thread; the client secrets and bounds are
// written before the network threads start (or on reload, as atomics / under the configuration mutex) and
// read by the main thread only. A start-up failure ends the process with a non-zero code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/CrossData.h"
#include "net/Socket.h"

class ProxyLuaEngine;
class ClientSocketMgr;

// Size of every client receive buffer and so the largest client packet; written by init.
extern std::atomic<uint32_t> g_uMaxClientPkgSize;
const uint32_t DEFAULT_MAX_CLIENT_PKG_SIZE = 65536;

// Fixed defaults of the values shared with game clients and monitoring clients (README: settings).
extern const char DEFAULT_REGISTER_SALT[];    // 28 printable characters
extern const char DEFAULT_MONITOR_PREFIX[];   // 11 printable characters
extern const char DEFAULT_MONITOR_SUFFIX[];   // 8 printable characters
extern const char DEFAULT_ENCYPT_KEY_HEX[];   // 16 bytes as 32 hexadecimal characters

// The notice time is at most this many seconds.
const int32_t MAX_CLIENT_LOGOUT_DELAY_S = 60;

class ProxyCrossData : public CrossData {
public:
    // What one client may send: generous for a player, far below what a flooding connection sends.
    static constexpr uint32_t DEFAULT_CLIENT_PACKETS_PER_S = 100;
    static constexpr uint32_t DEFAULT_CLIENT_BYTES_PER_S = 1024 * 1024;
    static constexpr uint32_t DEFAULT_UNREGISTERED_PACKETS_PER_S = 40;
    static constexpr uint32_t DEFAULT_UNREGISTERED_BYTES_PER_S = 64 * 1024;
    // Room for a household or a small café behind one address, far below the connection cap.
    static constexpr uint32_t DEFAULT_CONNECTIONS_PER_ADDRESS = 256;

    static ProxyCrossData& getInstance();
    ~ProxyCrossData() override;

    // Reads the settings; at first start also replaces the client scrambling table and creates the script
    // engine. Invalid start-up settings end the process (non-zero). Answers false only when the frame's
    // own init failed.
    bool init(bool reload) override;

    // Main thread only: the next id in 1002..4999999, then 1001 again.
    uint32_t getNextPackId();
    uint32_t peekPackId() const { return m_packId; }

    uint32_t getSocketEachProcNum() const { return m_socketEachProcNum.load(std::memory_order_relaxed); }
    uint32_t getMaxDelayPacketNum() const { return m_maxDelayPacketNum.load(std::memory_order_relaxed); }
    uint64_t getMaxBacklogBytes() const { return m_maxBacklogBytes.load(std::memory_order_relaxed); }
    // Seconds, already limited to 1..MAX_CLIENT_LOGOUT_DELAY_S.
    int32_t getNoticeClientLogoutTime() const { return m_noticeClientLogoutTime.load(std::memory_order_relaxed); }
    uint32_t getAuthDeadlineSeconds() const { return m_authDeadlineSec.load(std::memory_order_relaxed); }
    uint32_t getRegisterBurst() const { return m_registerBurst.load(std::memory_order_relaxed); }
    uint32_t getRegisterPerSecond() const { return m_registerPerSec.load(std::memory_order_relaxed); }
    uint32_t getMonitorBurst() const { return m_monitorBurst.load(std::memory_order_relaxed); }
    uint32_t getMonitorPerSecond() const { return m_monitorPerSec.load(std::memory_order_relaxed); }
    // Client connections one peer address may hold at once (listener I/O thread).
    uint32_t getMaxConnectionsPerAddress() const {
        return m_maxConnectionsPerAddress.load(std::memory_order_relaxed);
    }
    uint32_t getExitDrainSeconds() const { return m_exitDrainSec.load(std::memory_order_relaxed); }
    // Client connections kept at once (refused at accept beyond it), below the descriptor limit.
    uint32_t getMaxClientConnections() const {
        return m_maxClientConnections.load(std::memory_order_relaxed);
    }
    // What one client may send per second, logged in or not (any thread).
    uint32_t getClientPacketsPerSecond() const {
        return m_clientPacketsPerSec.load(std::memory_order_relaxed);
    }
    uint32_t getClientBytesPerSecond() const { return m_clientBytesPerSec.load(std::memory_order_relaxed); }
    uint32_t getUnregisteredPacketsPerSecond() const {
        return m_unregPacketsPerSec.load(std::memory_order_relaxed);
    }
    uint32_t getUnregisteredBytesPerSecond() const {
        return m_unregBytesPerSec.load(std::memory_order_relaxed);
    }
    bool isPreExit() const { return m_isPreExit.load(std::memory_order_relaxed); }
    void setPreExit(bool flag) { m_isPreExit.store(flag, std::memory_order_relaxed); }

    // Main thread: the shared client secrets (fixed after start-up).
    const std::string& getRegisterSalt() const { return m_registerSalt; }
    const std::string& getMonitorPrefix() const { return m_monitorPrefix; }
    const std::string& getMonitorSuffix() const { return m_monitorSuffix; }
    // Harbor.TicketKey: the key of the login tickets; empty when registers need none.
    const std::string& getTicketKey() const { return m_ticketKey; }
    // Harbor.TicketMaxLifeSeconds: how far past now a ticket's expiry may lie.
    uint64_t getTicketMaxLifeSeconds() const { return m_ticketMaxLifeSeconds; }

    ProxyLuaEngine* getLuaEngine() const { return m_pLuaEngine.get(); }
    void setClientSocketMgr(ClientSocketMgr* mgr) { m_clientMgr = mgr; }

    // Removes the schemas and closes the script engine; a second call does nothing.
    void OnAppExit();

    // 32 hexadecimal characters to 16 bytes; false for anything else.
    static bool parseKeyHex(const std::string& text, unsigned char out[ENCYPT_KEY_SIZE]);
    // Non-empty and every character printable ASCII (no blank).
    static bool isPrintableSecret(const std::string& text);

private:
    ProxyCrossData();
    // Start-up only: the client secrets and the scrambling table; one WARN names those left at their
    // built-in values.
    // At start: ends the process naming the first required setting that is missing, empty or wrong.
    void requireStartSettings();
    void readSecrets();
    void createLuaEngine(const std::string& dir);
    // The client cap: the configured value (0: none) within the descriptor limit less the gateway's own.
    static uint32_t clientConnectionCap(int configured);

    uint32_t m_packId;
    std::atomic<uint32_t> m_socketEachProcNum{100};
    std::atomic<uint32_t> m_maxDelayPacketNum{100000};
    std::atomic<uint64_t> m_maxBacklogBytes{0};
    std::atomic<int32_t> m_noticeClientLogoutTime{MAX_CLIENT_LOGOUT_DELAY_S};
    std::atomic<uint32_t> m_authDeadlineSec{0};
    std::atomic<uint32_t> m_registerBurst{0};
    std::atomic<uint32_t> m_registerPerSec{0};
    std::atomic<uint32_t> m_monitorBurst{0};
    std::atomic<uint32_t> m_monitorPerSec{0};
    std::atomic<uint32_t> m_maxConnectionsPerAddress{DEFAULT_CONNECTIONS_PER_ADDRESS};
    std::atomic<uint32_t> m_exitDrainSec{0};
    std::atomic<uint32_t> m_maxClientConnections{0};
    // The defaults hold until the settings are read, so no connection is ever measured against a rate of 0.
    std::atomic<uint32_t> m_clientPacketsPerSec{DEFAULT_CLIENT_PACKETS_PER_S};
    std::atomic<uint32_t> m_clientBytesPerSec{DEFAULT_CLIENT_BYTES_PER_S};
    std::atomic<uint32_t> m_unregPacketsPerSec{DEFAULT_UNREGISTERED_PACKETS_PER_S};
    std::atomic<uint32_t> m_unregBytesPerSec{DEFAULT_UNREGISTERED_BYTES_PER_S};
    std::atomic<bool> m_isPreExit{false};
    std::string m_registerSalt;
    std::string m_monitorPrefix;
    std::string m_monitorSuffix;
    std::string m_ticketKey;
    uint64_t m_ticketMaxLifeSeconds = 0;
    std::unique_ptr<ProxyLuaEngine> m_pLuaEngine;
    ClientSocketMgr* m_clientMgr = nullptr;  // not owned
};

// Ends a failed start-up: the line goes to standard output and the log, then the process exits with 1.
[[noreturn]] void harborStartupFailure(const std::string& line);
