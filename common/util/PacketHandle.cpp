/*
 * Drains the packets collected for the bound ThreadSocketMgr, runs each through handle, and queues
 * output on sockets. handlePacketList swaps the manager's input map into the private m_pInputQueue
 * and credits each socket for the bytes taken. It then handles every packet with
 * handleMonitorPacket or handlePacket, records timing, and drops one socket reference per map
 * entry. pushOutputPacket and pushOutputPacketList give packets to a socket and add to the shared
 * ms_outPacketNum whatever still needs the main loop to wake the epoll thread. A manager must be
 * bound before any call that reaches getBindingThreadSocketMgr.
 */
#include "util/PacketHandle.h"

#include "DebugMacros.h"
#include "OpCodes.h"
#include "analyst/TickAnalyst.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Loger.h"
#include "util/NetIORunnable.h"
#include "util/ThreadSocketMgr.h"
#include "util/TimeUtil.h"
#include "util/Util.h"

// This counter is shared by every PacketHandle and updated from several threads, hence atomic.
std::atomic<uint32_t> PacketHandle::ms_outPacketNum{0};

PacketHandle::PacketHandle()
    : m_pInputQueue(new MessageQueue()),
      m_pThreadSocketMgr(nullptr),
      m_onetimeTotalHandlePackets(0),
      m_inputPacketNum(0) {}

PacketHandle::~PacketHandle() {
    ThreadSocketMgr::destroyInputMap(m_pInputQueue, "From ~PacketHandle");
    delete m_pInputQueue;
}

ThreadSocketMgr* PacketHandle::getBindingThreadSocketMgr() {
    // Asserts that a manager is bound. getCondPacket, swapQueue and the name lookup in handle all
    // depend on it.
    MY_ASSERT(m_pThreadSocketMgr);
    return m_pThreadSocketMgr;
}

Cond& PacketHandle::getCondPacket() {
    return getBindingThreadSocketMgr()->getCondPacket();
}

void PacketHandle::swapQueue() {
    // The count is zeroed first: the swap fills it with the number of packets taken, and
    // handlePacketList uses it as the total.
    m_inputPacketNum = 0;
    ThreadSocketMgr* mgr = getBindingThreadSocketMgr();
    // The old pointer is kept so a real swap can be told from an empty one by comparing pointers.
    MessageQueue* const held = m_pInputQueue;
    Util::swapQueue(m_pInputQueue, mgr->getInputQueue(), mgr->getInputQueueMutex(), &m_inputPacketNum,
                    mgr->getInputPacketNum());
    setTotalHandlePackets(m_inputPacketNum);
    if (m_pInputQueue == held) return;  // nothing taken
    // The packets left the manager's map: their bytes no longer count against the sockets' input bound, and
    // reads paused there resume (while this batch is handled).
    for (const MessageQueue::value_type& entry : *m_pInputQueue) {
        uint64_t bytes = 0;
        // The cost of every packet of one socket is summed first. For example, three packets on a
        // socket produce a single handledInput call with their total.
        for (const Packet* packet : entry.second) bytes += Socket::inputCost(packet);
        entry.first->handledInput(bytes);
    }
}

void PacketHandle::handlePacketList() {
    CTickAnalyst tick(ANALYST_PACKET_HANDLER_HANDLE);
    swapQueue();
    // This counts down once per handled packet. A non-zero rest means the map held a different
    // number than the swap reported, and it is logged.
    uint32_t remaining = m_inputPacketNum;
    for (MessageQueue::value_type& entry : *m_pInputQueue) {
        Socket* s = entry.first;
        PacketList& packets = entry.second;
        while (!packets.empty()) {
            Packet* packet = packets.front();
            // Each packet leaves the list before handle runs, and handle releases it, so the list
            // never holds a packet already given up.
            packets.pop_front();
            {
                CTickAnalyst one(ANALYST_PACKET_HANDLER_HANDLE_ONE);
                handle(s, packet);
            }
            --remaining;
        }
        if (g_GlobalVars.bTraceSocketRef)
            SL_INFO("handlePacketList --,refcount:" << s->getRefCount() << s->getIdentity());
        // One socket reference is released per map entry, after all its packets.
        s->releaseRef();
    }
    // Entries stay in the map until this clear, which leaves it empty for the next swap.
    m_pInputQueue->clear();
    if (remaining != 0)
        SL_WARN("Rest packet num is not 0, cur:" << remaining << ", total packet num:" << m_inputPacketNum);
}

void PacketHandle::handle(Socket* s, Packet* packet) {
    // Packets from a closed socket are still handled, unless the socket uses the small header. In
    // that case the packet is dropped and released.
    if (!s->isConnected()) {
        // One line per packet queued behind the close: limited where the far end chooses how many come.
        SL_CONNECTION_LIMITED(*s, SL_ERRO, "socket:" << static_cast<void*>(s) << " had disconnect, fd=" << s->getFd()
                          << ", name=" << s->getName() << ", this packet:" << static_cast<void*>(packet)
                          << " is not safe! opCode=" << packet->getOpCode()
                          << ", luaOpcode=" << packet->getLuaOpCode() << ", packid=" << packet->getPacketId()
                          << ", aid=" << packet->getAid() << ", pcid=" << packet->getCid()
                          << ",ref socket:" << static_cast<void*>(s) << ",");
        if (s->isUseSmallHeader()) {
            SL_CONNECTION_LIMITED(*s, SL_ERRO, "client socket:" << static_cast<void*>(s) << " had disconnect, fd=" << s->getFd()
                                     << ", name=" << s->getName()
                                     << ", drop this packet:" << static_cast<void*>(packet));
            packet->decRef();
            return;
        }
    }
    const uint64_t t0 = GetTimeUS();
    if (packet->getOpCode() == MSG_DO_MONITOR)
        handleMonitorPacket(s, packet);
    else
        handlePacket(s, packet);
    // The elapsed time is kept as 32 bits of microseconds, both for statistics and for the
    // slow-message thresholds.
    const uint32_t elapsed = static_cast<uint32_t>(GetTimeUS() - t0);

    if (m_pThreadSocketMgr != nullptr)
        m_pThreadSocketMgr->GetNetStatic().OnHandleMsg(
            packet->rawContents(), static_cast<int>(packet->contentSize()), true, elapsed);
    else
        WRITE_THREAD_LOG("m_pThreadSocketMgr is null A!");

    const uint16_t luaOp = packet->getLuaOpCode();
    const std::string& luaName = getBindingThreadSocketMgr()->getLuaOpCodeName(luaOp);
    // A packet is slow when the login-data opcode exceeds its own threshold or any opcode exceeds
    // the general one. A threshold of zero turns its test off.
    bool slow = luaOp == static_cast<uint32_t>(g_GlobalVars.C2M_CHARACTERS_GET_LOGINED_DATA) &&
                g_GlobalVars.iHandleMsgTimeoutWarningGetLoginedDataUS != 0 &&
                g_GlobalVars.iHandleMsgTimeoutWarningGetLoginedDataUS < elapsed;
    if (g_GlobalVars.iHandleMsgTimeoutWarningUS != 0 && g_GlobalVars.iHandleMsgTimeoutWarningUS < elapsed)
        slow = true;
    if (slow)
        SL_WARN("long time handleMsg Found.luOpCode:"
                << luaOp << "(" << luaName << ") opCode:" << packet->getOpCode() << "("
                << GetOpCodeName(packet->getOpCode()) << ")!!!! tElapsed:" << elapsed
                << ", aid=" << packet->getAid() << ", cid=" << packet->getCid());
    // One line per packet: its rate is the sender's, a client's or (forwarded) its clients'.
    if (g_GlobalVars.IsEnableLogEndHandle(luaOp))
        SL_PEER_LIMITED(s->isClientLink(), "End handle packet", SL_INFO,
                        "End handle packet "
                            << s->getName() << ",ref socket:" << static_cast<void*>(s)
                            << ", fd=" << s->getFd() << ", packid=" << packet->getPacketId()
                            << ", opCode=" << packet->getOpCode() << "(" << GetOpCodeName(packet->getOpCode())
                            << "),luaOpcode=" << luaOp << "(" << luaName << "), aid=" << packet->getAid()
                            << ", pcid=" << packet->getCid() << ",timeElapsed(" << elapsed << ")"
                            << ",socketid:" << s->getId());
    // handle owns the packet reference it was given and releases it on every path.
    packet->decRef();
}

void PacketHandle::pushOutputPacket(Socket* s, Packet* packet) {
    // A null packet is ignored. With a null socket, the packet is logged and released here.
    if (packet == nullptr) return;
    if (s == nullptr) {
        SL_ERRO("socket is null, has disconect! packid="
                << packet->getPacketId() << ", aid=" << packet->getAid() << ", pcid=" << packet->getCid()
                << ", opcode=" << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode()
                << ",  packetsize=" << packet->getPacketSize());
        packet->decRef();
        return;
    }
    if (g_GlobalVars.bPROFILE_ENABLE_NETSTATIC) {
        if (m_pThreadSocketMgr != nullptr)
            m_pThreadSocketMgr->GetNetStatic().OnSendMsg(s, packet->rawContents(),
                                                         static_cast<int>(packet->contentSize()), true, 1);
        else
            WRITE_THREAD_LOG("m_pThreadSocketMgr is null B!");
    }
    // The socket takes the packet before the wake-up decision below.
    s->pushOutPacket(packet);
    // Output handed to its I/O thread has woken it already; only what waits (a full send buffer, no I/O
    // thread yet) counts for the main loop's wake-up of the epoll thread. A worker's answer thus costs no
    // epoll-thread wake-up.
    if (!(s->isWriteAgainTimeOut() && s->requestWrite()))
        ms_outPacketNum.fetch_add(1, std::memory_order_acq_rel);
}

void PacketHandle::pushOutputPacketList(Socket* s, PacketList* list) {
    // A null socket or list returns without touching the packets. pushOutputPacket, by contrast,
    // releases a packet that has no socket.
    if (s == nullptr || list == nullptr) return;
    if (m_pThreadSocketMgr == nullptr) {
        WRITE_THREAD_LOG("m_pThreadSocketMgr is null C!");
    } else if (g_GlobalVars.bPROFILE_ENABLE_NETSTATIC) {
        for (Packet* packet : *list)
            m_pThreadSocketMgr->GetNetStatic().OnSendMsg(s, packet->rawContents(),
                                                         static_cast<int>(packet->contentSize()), true, 1);
    }
    const uint32_t n = static_cast<uint32_t>(list->size());
    s->pushOutPacketList(*list);
    // Unlike pushOutputPacket, requestWrite is tried without the isWriteAgainTimeOut test, and a
    // failed request counts every packet in the list.
    if (!s->requestWrite()) ms_outPacketNum.fetch_add(n, std::memory_order_acq_rel);
}
