/*
 * Queues packets received on sockets, per socket, for a handling thread, all under one mutex. Each
 * socket with queued packets is held by one reference, taken when its entry is created; destroying
 * the queue releases these references after the packets. When profiling is on, it also feeds
 * received packets to a network statistics collector, which is set up on the first timer tick.
 */
#include "util/ThreadSocketMgr.h"

#include <vector>

#include "net/Packet.h"
#include "net/Socket.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/PacketHandle.h"

ThreadSocketMgr::ThreadSocketMgr(CrossData* pCrossData, PacketHandle* handle)
    : m_bInitNeeded(true),
      m_inputQueue(new MessageQueue()),
      m_pCrossData(pCrossData),
      m_pPacketHandle(handle),
      m_inputPacketNum(0) {
    if (m_pPacketHandle != nullptr) m_pPacketHandle->bindThreadSocketMgr(this);
}

ThreadSocketMgr::~ThreadSocketMgr() {
    destroyInputMap(m_inputQueue, "From ~ThreadSocketMgr");
    delete m_inputQueue;
}

void ThreadSocketMgr::destroyInputMap(MessageQueue* queue, const char* from) {
    if (queue == nullptr) return;
    std::vector<Socket*> held;
    held.reserve(queue->size());
    // Keys are copied first so that each socket is released only after destoryPackets has disposed
    // of its packets.
    for (const MessageQueue::value_type& entry : *queue) held.push_back(entry.first);
    CrossData::destoryPackets(queue, from);
    for (Socket* s : held) s->releaseRef();
}

const std::string& ThreadSocketMgr::getLuaOpCodeName(unsigned short luaOpCode) {
    // A static empty string, since the result is returned by reference.
    static const std::string s_empty;
    return m_pCrossData != nullptr ? m_pCrossData->getLuaOpCodeName(luaOpCode) : s_empty;
}

void ThreadSocketMgr::pushInputMessage(Socket* s, Packet* packet) {
    pushInputMessages(s, &packet, 1);
}

void ThreadSocketMgr::pushInputMessages(Socket* s, Packet* const* packets, size_t count) {
    if (count == 0) return;
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) bytes += Socket::inputCost(packets[i]);
    // Counted before the packets become visible to the handling thread, which gives them back.
    s->addInputBytes(bytes);
    if (g_GlobalVars.bPROFILE_ENABLE_NETSTATIC) {
        for (size_t i = 0; i < count; ++i)
            m_NetStaticSocketMgr.OnRcvMsg(packets[i]->rawContents(),
                                          static_cast<int>(packets[i]->contentSize()), true);
    }
    {
        AutoLock lock(m_inputQueueMutex);
        MessageQueue::iterator it = m_inputQueue->find(s);
        // Only a socket's first batch since its entry was removed takes a reference: pushes of 2,
        // 1 and 4 packets to one socket give one entry of 7 packets, one reference, and a packet
        // count raised by 7.
        if (it == m_inputQueue->end()) {
            // The entry's own socket reference, dropped once the handle has handled the batch.
            uint32_t rc = s->applyRef();
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("ThreadSocketMgr::pushInputMessage +++ refcount:" << rc << s->getIdentity());
            it = m_inputQueue->emplace(s, PacketList()).first;
        }
        it->second.insert(it->second.end(), packets, packets + count);
        m_inputPacketNum += static_cast<uint32_t>(count);
    }
    // Signalled after the lock is released; an empty push has already returned without signalling.
    if (g_GlobalVars.bUseCondSelf) m_condPacket.cond_signal();
}

size_t ThreadSocketMgr::getInputMessageSize(Socket* s) {
    AutoLock lock(m_inputQueueMutex);
    MessageQueue::const_iterator it = m_inputQueue->find(s);
    return it == m_inputQueue->end() ? 0 : it->second.size();
}

void ThreadSocketMgr::OnTimer(uint64_t nowUS) {
    if (m_bInitNeeded) {
        m_bInitNeeded = false;
        m_NetStaticSocketMgr.Init(GetThreadSocketMgrName());
        m_NetStaticSocketMgr.SetIOpCode2Name(this);
    }
    m_NetStaticSocketMgr.OnTimer(nowUS);
}
