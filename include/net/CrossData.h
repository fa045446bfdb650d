// The state every thread of a program shares: the frame settings read from the main configuration,
// the exit and not-sleep flags, the condition the main loop sleeps on and the Lua opcode names.
// init() runs on the main thread (start-up and reloads); every other thread only reads. Settings are
// atomics, and the allowed-address list is a Snapshot replaced as a whole on reload, so a reader never
// sees a half-written value. Each program derives its own class and creates one instance.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include "util/LuaOpCodeNames.h"
#include "thread/Cond.h"
#include "util/BlockPool.h"
#include "util/Snapshot.h"

class Socket;
class ConfigFile;
class Packet;

// Packets in flight between threads; its blocks are recycled like the packets' (util/BlockPool.h).
typedef std::deque<Packet*, BlockPoolAllocator<Packet*>> PacketList;

class CrossData {
public:
    // Bounds of client packet ids (the gateway's counter).
    static const uint32_t MIN_PACKID = 1001;
    static const uint32_t MAX_PACKID = 5000000;

    // Hash of a socket key: the pointer's value.
    struct hashSocketPtr {
        size_t operator()(const Socket* s) const { return reinterpret_cast<size_t>(s); }
    };
    // Hash of a 64-bit key: its low 32 bits.
    struct hashUINT64 {
        size_t operator()(uint64_t key) const { return static_cast<uint32_t>(key); }
    };
    // A socket's queued input packets, each entry holding one socket and one packet reference each.
    typedef std::unordered_map<Socket*, PacketList, hashSocketPtr, std::equal_to<Socket*>,
                               BlockPoolAllocator<std::pair<Socket* const, PacketList>>>
        MessageQueue;

    CrossData();
    virtual ~CrossData();

    CrossData(const CrossData&) = delete;
    CrossData& operator=(const CrossData&) = delete;

    // Reads the frame settings under the configuration mutex and loads the Lua opcode names.
    // ARENA_ID 0 ends the process at the first init; a reload keeps the previous value. Answers true.
    virtual bool init(bool reload);
    virtual void reload() { init(true); }

    int getEpollTimeOut() const { return m_epollTimeOut.load(std::memory_order_relaxed); }
    int32_t getProcessWaitTime() const { return m_processWaitTime.load(std::memory_order_relaxed); }
    uint32_t getKeepAliveEachCheckNum() const {
        return m_keepAliveEachCheckNum.load(std::memory_order_relaxed);
    }
    time_t getKeepAliveMaxTimeSpan() const { return m_keepAliveMaxTimeSpan.load(std::memory_order_relaxed); }
    time_t getReconnectTimeSpan() const { return m_reconnectTimeSpan.load(std::memory_order_relaxed); }
    uint32_t getReconnectCount() const { return m_reconnectCount.load(std::memory_order_relaxed); }
    bool isImmediately() const { return m_isImmediately.load(std::memory_order_relaxed); }
    uint32_t getAid() const { return m_aid.load(std::memory_order_relaxed); }
    uint16_t getHarborType() const { return m_harborType.load(std::memory_order_relaxed); }
    bool isPkServer() const { return getHarborType() != 0; }
    bool isNormalGameServer() const { return getHarborType() == 0; }

    bool isExit() const { return m_isExit.load(); }
    void setExit(bool exit) { m_isExit.store(exit); }
    bool isNotSleep() const { return m_isNotSleep.load(); }
    void setNotSleep(bool notSleep) { m_isNotSleep.store(notSleep); }
    Cond& getMainThreadCond() { return m_mainThreadCond; }
    // Any thread: the main loop handles its input without waiting out its period (an I/O thread, for each
    // socket it read packets from). Nothing more happens while the flag is set already: the main loop has not
    // started its next tick since the wake-up that set it.
    void wakeMainThread();

    // AllowIP "0": every client address is allowed.
    bool isAllowAllIp() const { return m_iplist.get().allowAll; }
    // True when `ip` is one of the comma-separated entries of AllowIP (whole entries only).
    bool ipIsAllow(const std::string& ip) const { return m_iplist.get().entries.count(ip) != 0; }

    const std::string& getLuaOpCodeName(uint16_t luaOpCode) const {
        return m_luaCodesNameValue.getLuaOpCodeName(luaOpCode);
    }

    // Releases every queued packet of `queue` (last to first per socket) and clears it; the entries'
    // socket references are left to the caller. Logs the counts at INFO with `from`. Null: nothing.
    static void destoryPackets(MessageQueue* queue, const char* from);
    // Section NetBuffer (InputMaxMB, ClientOutputMaxMB, ServerOutputSoftMB, ServerOutputHardMB) into
    // Socket::setBounds; run by init.
    static void readNetBounds(ConfigFile& config);
    // A listener's address setting at start (`section` null: top level): missing is `def`, "" and "0.0.0.0"
    // every interface; a value that is no IPv4 address and no name that resolves to one ends the start
    // naming the setting, rather than a failed listen that names only the address. Answers the value.
    static std::string requireListenAddress(ConfigFile& config, const char* section, const char* key,
                                            const char* def);

protected:
    // The parsed AllowIP setting, replaced as a whole on every init.
    struct AllowList {
        bool allowAll = false;
        std::string text;  // the list as configured
        std::set<std::string> entries;
        bool operator==(const AllowList& o) const {
            return allowAll == o.allowAll && text == o.text && entries == o.entries;
        }
    };
    // Builds the list from the AllowIP text: "0" allows all, otherwise comma-separated addresses
    // (blanks around an entry and empty entries are ignored).
    static AllowList parseAllowList(const std::string& text);

    std::atomic<int> m_epollTimeOut{0};
    std::atomic<int32_t> m_processWaitTime{0};
    std::atomic<uint32_t> m_keepAliveEachCheckNum{0};
    std::atomic<time_t> m_keepAliveMaxTimeSpan{0};
    std::atomic<time_t> m_reconnectTimeSpan{0};
    std::atomic<uint32_t> m_reconnectCount{0};
    std::string m_luaOpcodesFile;  // main thread only
    LuaOpCodesNameValue m_luaCodesNameValue;
    std::atomic<bool> m_isExit{false};
    Cond m_mainThreadCond;
    std::atomic<bool> m_isNotSleep{false};
    Snapshot<AllowList> m_iplist;
    std::atomic<bool> m_isImmediately{false};
    std::atomic<uint32_t> m_openServerDate{0};
    std::atomic<uint32_t> m_aid{0};
    std::atomic<uint16_t> m_harborType{0};
};

typedef CrossData::MessageQueue MessageQueue;
