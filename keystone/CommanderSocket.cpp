/*
 * Tool connections, their listener and the manager that holds them. Each accepted socket goes into
 * m_unregistered, holding one table reference. addCommanderSocket moves it into the index map with
 * the same reference. onDisconnect drops it from whichever table holds it, releasing that
 * reference. Lookups (getCommanderSocket, collectStale) take an extra reference under
 * commanderSocketMapLock, so the caller may use the socket after the lock is released and must
 * call releaseRef.
 */
#include "CommanderSocket.h"

#include <algorithm>

#include "CommanderSocketHandle.h"
#include "KeystoneCrossData.h"
#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {
// A tool closes its connection after its commands, and a load run opens hundreds: the lines of their lives
// are one limited kind. Its count is WARN: besides the INFO close lines it holds a packet handle's ERROR line
// for what came in behind a close.
LogLimiter& administrationConnectionLines() {
    // Allocated once and never freed, so every connection shares the same limiter for as long as
    // the process runs.
    static LogLimiter* s_limiter = new LogLimiter("administration connection lines", WARN);
    return *s_limiter;
}
}  // namespace

CommanderSocket::CommanderSocket(CommanderSocketMgr* mgr, int fd)
    : ThreadSocket(mgr, fd, 0), m_createTime(time(nullptr)) {
    setName("sckB2Cmd");
    setOrdinaryEnd(&administrationConnectionLines());
    mgr->addUnregistered(this);
}

void CommanderSocket::Release() { ThreadSocket::Release(); }

CommanderSocketMgr* CommanderSocket::getCommanderSocketMgr() const {
    return static_cast<CommanderSocketMgr*>(m_pThreadSocketMgr);
}

void CommanderSocket::onDisconnect() {
    ThreadSocket::onDisconnect();
    // m_idx is still 0 for a connection that never registered, which sends removal to the
    // unregistered set.
    getCommanderSocketMgr()->removeCommanderSocket(m_idx, this);
}

bool CommanderSocket::afterSendPacket(Packet* packet) {
    const bool stop = ThreadSocket::afterSendPacket(packet);
    // Checked after every sent packet. The flag is atomic because the main thread sets it while
    // this runs on the I/O thread.
    if (m_closeAfterSend.load()) shutdown();
    return stop;
}

Socket* CommanderListenSocket::createSocket(int fd) {
    CommanderSocket* s = new CommanderSocket(m_mgr, fd);
    s->setCreatorPort(static_cast<int>(getCreatorPort()));
    return s;
}

// With a configured token of 100 bytes, the bound is HEADER_SIZE + 10 + 4096. With a 5000-byte
// token, it is HEADER_SIZE + 10 + 5000.
uint32_t commanderLoginMaxPacket(size_t configuredBytes) {
    // Header, the Str's varint length (10 bytes at most), the text.
    return static_cast<uint32_t>(HEADER_SIZE + 10 + std::max(COMMANDER_TOKEN_TEXT_MAX, configuredBytes));
}

uint32_t CommanderListenSocket::unprovenBytes() const {
    return commanderLoginMaxPacket(sKeystoneCrossData->getCommanderTokenBytes());
}

CommanderSocketMgr::CommanderSocketMgr(CrossData* crossData, PacketHandle* handle) : ThreadSocketMgr(crossData, handle) {}

void CommanderSocketMgr::addUnregistered(CommanderSocket* s) {
    AutoLock lock(commanderSocketMapLock);
    m_unregistered.insert(s);
    s->applyRef();
}

bool CommanderSocketMgr::addCommanderSocket(CommanderSocket* s) {
    AutoLock lock(commanderSocketMapLock);
    const uint32_t k = static_cast<uint32_t>(commanderSocketMap.size());
    // A socket absent from m_unregistered has already disconnected or already registered, so it
    // gets no index.
    if (k + 1 > COMMANDER_INDEX_MAX || m_unregistered.count(s) == 0) return false;
    // With k indexes held in 1..1000, at least one of 1..k+1 is free. For example, if {1, 2, 4}
    // are held, k = 3: index 4 is taken and 3 is given.
    for (uint32_t idx = k + 1; idx >= 1; --idx) {
        if (commanderSocketMap.count(static_cast<uint16_t>(idx)) != 0) continue;
        m_unregistered.erase(s);
        commanderSocketMap[static_cast<uint16_t>(idx)] = s;
        s->setIdx(idx);
        return true;
    }
    return false;
}

CommanderSocket* CommanderSocketMgr::getCommanderSocket(uint32_t index) {
    AutoLock lock(commanderSocketMapLock);
    if (index == 0 || index > COMMANDER_INDEX_MAX) return nullptr;
    auto it = commanderSocketMap.find(static_cast<uint16_t>(index));
    if (it == commanderSocketMap.end()) return nullptr;
    // The reference is taken under the lock, so a disconnect on another thread cannot free the
    // socket between lookup and use.
    it->second->applyRef();
    return it->second;
}

void CommanderSocketMgr::removeCommanderSocket(uint32_t index, CommanderSocket* s) {
    {
        AutoLock lock(commanderSocketMapLock);
        auto it =
            index == 0 ? commanderSocketMap.end() : commanderSocketMap.find(static_cast<uint16_t>(index));
        // The stored entry must be this very socket, so a stale index never removes another
        // connection. A socket in neither table returns without releaseRef, so a repeated call
        // never drops the reference twice.
        if (it != commanderSocketMap.end() && it->second == s)
            commanderSocketMap.erase(it);
        else if (m_unregistered.erase(s) == 0)
            return;
    }
    s->releaseRef();
}

int CommanderSocketMgr::forwardToCommander(Packet* packet) {
    CommanderSocket* s = getCommanderSocket(packet->getPacketId());
    if (s == nullptr) {
        SL_ERRO("CommanderSocketMgr::forwardToCommander id not found:" << packet->getPacketId());
        return 0;
    }
    sCommanderSocketHandle->pushOutputPacket(s, packet);
    // Drops the reference getCommanderSocket handed out; the queued packet was taken over by
    // pushOutputPacket.
    s->releaseRef();
    return 1;
}

void CommanderSocketMgr::collectStale(time_t now, time_t seconds, std::vector<CommanderSocket*>& out) {
    AutoLock lock(commanderSocketMapLock);
    for (CommanderSocket* s : m_unregistered) {
        // Both times are whole seconds from time().
        if (now - s->getCreateTime() >= seconds) {
            s->applyRef();
            out.push_back(s);
        }
    }
}
