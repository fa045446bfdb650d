// Administration-tool links: the listener "sckListenCmd", one CommanderSocket per tool connection and
// CommanderSocketMgr with the index table (1-1000). An index is given when the right token registers the
// connection, so connections that never log in hold none and cannot keep a tool out; until then the
// connection is kept among the unregistered ones, whose time-out closes them. Each table holds one
// reference on its connections, taken at the accept (the I/O thread) and moved along at the registration,
// dropped at the disconnect (main thread), so a connection found in them is alive; getCommanderSocket hands
// out a reference of its own. commanderSocketMapLock guards both.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "KeystoneListenSocket.h"
#include "net/Socket.h"
#include "thread/Mutex.h"
#include "util/ThreadSocketMgr.h"

class CommanderSocketMgr;

const uint32_t COMMANDER_INDEX_MAX = 1000;
// Longest administration token read from a tool's link (a longer configured token raises it).
const size_t COMMANDER_TOKEN_TEXT_MAX = 4096;
// The largest legal token login, header included, for a configured token of `configuredBytes`: all a
// connection may send before it has logged in (Socket::setUnproven).
uint32_t commanderLoginMaxPacket(size_t configuredBytes);

class CommanderSocket : public ThreadSocket {
public:
    CommanderSocket(CommanderSocketMgr* mgr, int fd);
    void Release() override;
    void onDisconnect() override;
    // Shuts the connection once a packet queued after closeAfterSend() has gone out (the I/O thread).
    bool afterSendPacket(Packet* packet) override;
    void closeAfterSend() { m_closeAfterSend = true; }

    uint32_t getIdx() const { return m_idx; }
    void setIdx(uint32_t idx) { m_idx = idx; }
    bool isLoginIn() const { return m_isLoginIn; }
    void setLogin(bool b) { m_isLoginIn = b; }
    // Failed registrations so far (main thread).
    uint32_t addFailedTry() { return ++m_failedTries; }
    // A registration waits for its address's next check (main thread).
    bool isLoginPending() const { return m_loginPending; }
    void setLoginPending(bool b) { m_loginPending = b; }
    time_t getCreateTime() const { return m_createTime; }
    CommanderSocketMgr* getCommanderSocketMgr() const;

private:
    uint32_t m_idx = 0;
    bool m_isLoginIn = false;
    uint32_t m_failedTries = 0;
    bool m_loginPending = false;
    time_t m_createTime;
    std::atomic<bool> m_closeAfterSend{false};
};

class CommanderListenSocket : public KeystoneListenSocket {
public:
    CommanderListenSocket(CommanderSocketMgr* mgr, unsigned short port, const std::string& address)
        : KeystoneListenSocket(LISTENER_COMMANDER, port, address), m_mgr(mgr) {}
    Socket* createSocket(int fd) override;
    // A connection that has not logged in is read as far as a token login goes; idle ones are not counted
    // (they never keep the right token out: the login time-out closes them).
    uint32_t unprovenBytes() const override;
    bool countsUnproven() const override { return false; }

private:
    CommanderSocketMgr* m_mgr;
};

typedef std::unordered_map<uint16_t, CommanderSocket*> CommanderSocketMap;

class CommanderSocketMgr : public ThreadSocketMgr {
public:
    CommanderSocketMgr(CrossData* crossData, PacketHandle* handle);
    const char* GetThreadSocketMgrName() override { return "CommanderSocketMgr"; }

    // Enters a new connection among the unregistered ones and takes their table's reference.
    void addUnregistered(CommanderSocket* s);
    // Gives a registering connection an index (k + 1 down to 1 while k < 1000 are held), moving the table's
    // reference along: false when 1000 are held or the connection is gone.
    bool addCommanderSocket(CommanderSocket* s);
    // The connection under the index with a reference for the caller, or null.
    CommanderSocket* getCommanderSocket(uint32_t index);
    // Drops the entry of `s` (under its index, or among the unregistered), with the table's reference.
    void removeCommanderSocket(uint32_t index, CommanderSocket* s);
    // Pushes the packet (taking over the reference) to the tool whose index is its packet id: 1; none: 0 and
    // the packet stays with the caller.
    int forwardToCommander(Packet* packet);
    // Unregistered connections older than `seconds` (referenced for the caller).
    void collectStale(time_t now, time_t seconds, std::vector<CommanderSocket*>& out);

private:
    Mutex commanderSocketMapLock;
    CommanderSocketMap commanderSocketMap;
    std::unordered_set<CommanderSocket*> m_unregistered;
};
