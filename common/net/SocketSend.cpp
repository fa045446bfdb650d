// Socket send path: producers on any thread append to the push queue under m_writeQueueMutex; the socket's
// I/O thread swaps it with the send queue and sends in order, gathering the queued packets into one sendmsg
// and resuming a cut packet (inside its header or its body) at the next writable edge. Senders never change a
// queued packet: the header that goes on the wire (the size field on server links, the 7-byte small header on
// client links) is built by the socket beside the packet and gathered with its body, so one packet may sit in
// the queues of server and client links at once. A latency probe that gets its send time appended is cloned
// when others hold it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sstream>

#include "OpCodes.h"
#include "analyst/OpcodesRank.h"
#include "analyst/TickAnalyst.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/Util.h"

namespace {
// How often a send that hit EAGAIN is retried at once when the descriptor turned writable meanwhile (the edge
// that announced it may have been ignored before the wait was flagged).
const int WRITABLE_RECHECKS = 2;
// Most characters of a push trace tag.
const size_t PUSH_TRACE_MAX = 250;

bool descriptorWritable(int fd) {
    pollfd pfd = {fd, POLLOUT, 0};
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
}
}  // namespace

// ---- producers
// ---------------------------------------------------------------------------------------------

void Socket::tracePush(Packet* packet, const char* what) {
    if (!g_GlobalVars.bDumpPushOutPacket || !(g_GlobalVars.bEnableLogNet || g_GlobalVars.bPrintPkgInfo))
        return;
    if (!ShouldTracePkg(packet)) return;
    std::ostringstream tag;
    tag << "[" << getName() << "] fd=" << getFd() << " ,socket=" << static_cast<const void*>(this) << " "
        << what << "[DUMP_SOCKET_PKG].";
    char line[PUSH_TRACE_MAX + 1];
    snprintf(line, sizeof(line),
             "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s] [DUMP_PKG].",
             packet->getAid(), packet->getCid(), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
             packet->getOpCode(), GetOpCodeName(packet->getOpCode()), packet->getEncodeType(),
             static_cast<unsigned>(packet->contentSize()), packet->getPacketId(), tag.str().c_str());
    if (g_GlobalVars.bEnableLogNet) SL_APP(line);
    if (g_GlobalVars.bPrintPkgInfo) PrintAndLogApp("%s", line);
}

bool Socket::refuseClientOutput(uint64_t bytes) {
    const uint64_t bound = ms_clientOutputMax.load(std::memory_order_relaxed);
    if (bound == 0 || !isClientLink()) return false;
    const uint64_t pending = getOutputBytes();
    if (pending + bytes <= bound) return false;
    if (!m_outOverBound.exchange(true)) {
        SL_ERRO("client output over its bound, pending=" << pending << ", adding=" << bytes << ", bound="
                                                         << bound << ", disconnect it" << getIdentity());
        netErrorOccur(-1, "output queue over its bound");
    }
    return true;
}

void Socket::checkServerOutputBound(uint64_t after) {
    if (isClientLink()) return;
    const uint64_t hard = ms_serverOutputHard.load(std::memory_order_relaxed);
    if (hard != 0 && after > hard) {
        if (!m_outOverBound.exchange(true)) {
            SL_ERRO("server link output over its hard bound, pending=" << after << ", bound=" << hard
                                                                       << getIdentity());
            netErrorOccur(-1, "output queue over its hard bound");
        }
        return;
    }
    const uint64_t soft = ms_serverOutputSoft.load(std::memory_order_relaxed);
    if (soft == 0 || after <= soft) return;
    const time_t now = time(nullptr);
    time_t last = m_lastBoundLog.load(std::memory_order_relaxed);
    if (now - last >= SOFT_BOUND_LOG_SECONDS && m_lastBoundLog.compare_exchange_strong(last, now)) {
        SL_WARN("server link output over its soft bound, pending=" << after << ", bound=" << soft
                                                                   << getIdentity());
    }
}

void Socket::pushOutPacket(Packet* packet) {
    if (!packet) return;
    tracePush(packet, "PUSH_PKG");
    const uint64_t size = packet->contentSize();
    if (refuseClientOutput(size)) {
        packet->decRef();
        return;
    }
    uint64_t after;
    {
        AutoLock lock(m_writeQueueMutex);
        m_writePushQueue->push_back(packet);
        after = m_outBytes.fetch_add(size) + size;
    }
    checkServerOutputBound(after);
}

void Socket::pushOutPacketList(PacketList& list) {
    if (list.empty()) return;
    for (Packet* p : list) tracePush(p, "PUSH_PKGLIST");
    uint64_t size = 0;
    for (Packet* p : list) size += p->contentSize();
    if (refuseClientOutput(size)) {
        for (Packet* p : list) p->decRef();
        return;
    }
    uint64_t after;
    {
        AutoLock lock(m_writeQueueMutex);
        if (m_writePushQueue->empty()) {
            *m_writePushQueue = list;
        } else {
            m_writePushQueue->insert(m_writePushQueue->end(), list.begin(), list.end());
        }
        after = m_outBytes.fetch_add(size) + size;
    }
    checkServerOutputBound(after);
}

void Socket::copyOutPacketList(PacketList& list) {
    AutoLock lock(m_writeQueueMutex);
    list = *m_writePushQueue;
    // The copies are the caller's: each holds a reference of its own.
    for (Packet* p : list) p->incRef();
}

namespace {
// A latency probe that was stamped for sending here, without that stamp: the successor stamps it again.
Packet* withoutSendStamp(Packet* probe) {
    const size_t size = probe->contentSize();
    if (size < HEADER_SIZE + sizeof(uint64_t)) return probe;
    const size_t keep = size - sizeof(uint64_t);
    Packet* copy = new Packet(probe->getPacketId(), keep - HEADER_SIZE);
    copy->resize(keep);
    std::memcpy(copy->contents(), probe->contents(), keep);
    copy->setWpos(static_cast<int>(keep));
    copy->updateMsgSize();
    probe->decRef();
    return copy;
}
}  // namespace

void Socket::moveOutPacketList(Socket* successor) {
    if (successor == nullptr || successor == this) return;
    PacketList moved;
    {
        // Waits for a send of the owning I/O thread to end; that thread finds empty queues afterwards.
        AutoLock send(m_sendMutex);
        for (size_t i = 0; i < m_writeQueue->size(); ++i) {
            Packet* p = (*m_writeQueue)[i];
            if (i < m_sendPrepared && p->getOpCode() == MSG_DO_MONITOR) p = withoutSendStamp(p);
            moved.push_back(p);
        }
        m_writeQueue->clear();
        m_sendPrepared = 0;
        m_writeOffset = isUseSmallHeader() ? SMALL_HDR_OFFSET : 0;
        m_writeIsAgain.store(false, std::memory_order_release);
        AutoLock push(m_writeQueueMutex);
        moved.insert(moved.end(), m_writePushQueue->begin(), m_writePushQueue->end());
        m_writePushQueue->clear();
        m_outBytes.store(0);
    }
    if (moved.empty()) return;
    successor->pushOutPacketList(moved);
    successor->requestWrite();
}

void Socket::swapWriteQueue() {
    AutoLock send(m_sendMutex);
    if (!m_writeQueue->empty()) return;
    AutoLock lock(m_writeQueueMutex);
    if (!m_writePushQueue->empty()) std::swap(m_writePushQueue, m_writeQueue);
}

bool Socket::isWriteAgainTimeOut() const {
    if (!writeIsAgain()) return true;
    return m_writeIsAgainTime.load(std::memory_order_acquire) < time(nullptr);
}

// ---- the I/O thread's sending
// ------------------------------------------------------------------------------

// The iovecs of one sendmsg and the wire headers they point to, built beside the packets; and the packets
// sent completely, whose references are dropped together (releaseSent).
struct Socket::SendBatch {
    iovec iov[2 * SEND_BATCH_PACKETS];
    uint8_t headers[SEND_BATCH_PACKETS][SMALL_HDR_SIZE];
    size_t iovCount;
    Packet* sent[SEND_BATCH_PACKETS];
    size_t sentCount = 0;
};

static_assert(2 * SEND_BATCH_PACKETS <= IOV_MAX, "one sendmsg takes at most IOV_MAX iovecs");

void Socket::prepareQueuedPacket(size_t index, bool smallHeader) {
    Packet* packet = (*m_writeQueue)[index];
    if (packet->getOpCode() == MSG_DO_MONITOR) {
        // Each hop stamps its own copy: another socket (or the producer) may still hold this one.
        if (packet->getRefCounts() > 1) {
            Packet* copy = packet->clonePacket();
            (*m_writeQueue)[index] = copy;
            packet->decRef();
            packet = copy;
        }
        const size_t before = packet->contentSize();
        packet->setWpos(static_cast<int>(before));
        packet->nopbc_Write(static_cast<uint64_t>(Timediff::nowUs()));
        packet->updateMsgSize();
        m_outBytes.fetch_add(packet->contentSize() - before);
        SL_LIMITED("monitor probe sent", SL_DEBUG,
                   "Send MSG_DO_MONITOR, now body size = " << packet->dataSize());
    }
    if (packet->getOpCode() + packet->getLuaOpCode() == 0) {
        SL_ERRO("all opcodes are 0, packid=" << packet->getPacketId() << getIdentity());
    }
    if (smallHeader) {
        uint64_t smallSize = packet->contentSize() - SMALL_HDR_OFFSET;
        if (smallSize <= 6) {
            SL_ERRO("packet size=" << smallSize << " too small, packid=" << packet->getPacketId()
                                   << ", opcode=" << packet->getOpCode()
                                   << ", luaOpcode=" << packet->getLuaOpCode() << " ,aid=" << packet->getAid()
                                   << " ,pid=" << packet->getCid() << getIdentity());
        }
    }
}

size_t Socket::fillSendBatch(SendBatch& batch, bool smallHeader, size_t maxPackets) {
    const size_t allocSize = static_cast<size_t>(m_readBuffer.getAllocSize());
    const uint32_t base = smallHeader ? SMALL_HDR_OFFSET : 0;
    const uint32_t hdrEnd = smallHeader ? HEADER_SIZE : PACKET_SIZE_FIELD_BYTES;
    const size_t queued = std::min(m_writeQueue->size(), std::min(maxPackets, SEND_BATCH_PACKETS));
    batch.iovCount = 0;
    size_t n = 0;
    for (; n < queued; ++n) {
        if (n == m_sendPrepared) {
            prepareQueuedPacket(n, smallHeader);
            ++m_sendPrepared;
            if (n == 0) m_writeOffset = base;
        }
        Packet* packet = (*m_writeQueue)[n];
        if (packet->contentSize() >= allocSize) break;
        const uint32_t total = static_cast<uint32_t>(packet->contentSize());
        // The wire header, derived from fields no sender changes.
        uint8_t* prefix = batch.headers[n];
        if (smallHeader) {
            Packet::SmallHeaderBasic small;
            small._packetSize = total - SMALL_HDR_OFFSET;
            small._opcode = packet->getLuaOpCode() ? packet->getLuaOpCode() : packet->getOpCode();
            small._encodeTypeByte = packet->getEncodeTypeByte();
            std::memcpy(prefix, &small, SMALL_HDR_SIZE);
        } else {
            std::memcpy(prefix, &total, PACKET_SIZE_FIELD_BYTES);
        }
        const uint32_t offset = n == 0 ? m_writeOffset : base;
        if (offset < hdrEnd) {
            batch.iov[batch.iovCount].iov_base = prefix + (offset - base);
            batch.iov[batch.iovCount].iov_len = hdrEnd - offset;
            ++batch.iovCount;
        }
        const uint32_t from = std::max(offset, hdrEnd);
        if (from < total) {
            batch.iov[batch.iovCount].iov_base = packet->contents() + from;
            batch.iov[batch.iovCount].iov_len = total - from;
            ++batch.iovCount;
        }
    }
    return n;
}

void Socket::releaseSent(SendBatch& batch) {
    for (size_t i = 0; i < batch.sentCount; ++i) batch.sent[i]->decRef();
    batch.sentCount = 0;
}

bool Socket::completeFrontPacket(bool smallHeader, SendBatch& batch) {
    Packet* packet = m_writeQueue->front();
    m_writeQueue->pop_front();
    m_outBytes.fetch_sub(packet->contentSize());
    if (m_sendPrepared > 0) --m_sendPrepared;
    m_writeOffset = smallHeader ? SMALL_HDR_OFFSET : 0;
    bool afRet = afterSendPacket(packet);
    traceSentPacket(packet, afRet);
    if (g_bHarbor) {
        GetOpcodesRankStat()->addSendOpcodesNum(getName(), packet->getOpCode(), packet->getLuaOpCode(), 1);
    }
    if (batch.sentCount == SEND_BATCH_PACKETS) releaseSent(batch);
    batch.sent[batch.sentCount++] = packet;
    m_writeIsAgain.store(false, std::memory_order_release);
    return afRet;
}

void Socket::logWriteAgain(Packet* packet) {
    SL_WARN("system send buf full,sent=" << m_writeOffset << ", total=" << packet->contentSize()
                                         << ", packet=" << packet << ", packid=" << packet->getPacketId()
                                         << ",opCode=" << packet->getOpCode()
                                         << ",luaOpCode=" << packet->getLuaOpCode() << getIdentity());
}

void Socket::traceSentPacket(Packet* packet, bool afRet) {
    if (!(g_GlobalVars.bEnableLogNet || g_GlobalVars.bPrintPkgInfo || g_GlobalVars.bDumpPkgBinSndRcv)) return;
    if (!ShouldTracePkg(packet)) return;
    std::ostringstream tag;
    tag << "WC_Socket(fd=" << getFd() << ", name=" << getName() << ") Send Packet(" << packet
        << "), cid=" << packet->getCid() << ", packid=" << packet->getPacketId()
        << ", opCode=" << packet->getOpCode() << "(" << GetOpCodeName(packet->getOpCode())
        << "), luaOpcode=" << packet->getLuaOpCode() << "(" << getPkgName(packet->getLuaOpCode())
        << "), packsize=" << packet->contentSize() << ", afRet=" << afRet << ",sckPid=" << getSocketPid();
    if (g_GlobalVars.bEnableLogNet) SL_APP(tag.str());
    if (g_GlobalVars.bPrintPkgInfo) logPkgInfo(packet, "Snd");
    if (g_GlobalVars.bDumpPkgBinSndRcv) packet->dumpPkgAsString(0, 16, true, tag.str().c_str());
}

int Socket::writeCallback() {
    // Closed: its packets wait for the destructor. A push after the close may select another I/O thread than
    // the one that served the socket, so the queues are not touched here at all.
    if (getFd() < 0) return 0;
    SendBatch batch;
    int sent = 0;
    {
        AutoLock sendLock(m_sendMutex);
        sent = sendQueued(batch);
    }
    // The sent packets go back together once the send lock is let go.
    releaseSent(batch);
    return sent;
}

int Socket::sendQueued(SendBatch& batch) {
    // Looked at again under the lock: a failed connect's descriptor may have been closed meanwhile.
    if (getFd() < 0) return 0;
    const bool smallHeader = isUseSmallHeader();
    const uint32_t base = smallHeader ? SMALL_HDR_OFFSET : 0;
    swapWriteQueue();
    CTickAnalyst analyst(ANALYST_SOCKET_WRITE_CALL_BACK);
    const int fd = ioFd();
    int sent = 0;
    int rechecks = 0;
    bool passEnded = false;
    while (!m_writeQueue->empty() && !isNetErrorOccur()) {
        // After the hook ended the pass only a packet already on its way is finished, so the stream stays
        // framed.
        const bool inFlight = m_sendPrepared > 0 && m_writeOffset > base;
        if (passEnded && !inFlight) break;
        const size_t packets = fillSendBatch(batch, smallHeader, passEnded ? 1 : SEND_BATCH_PACKETS);
        if (packets == 0) {
            Packet* packet = m_writeQueue->front();
            SL_ERRO("PacketSize too long:" << packet->contentSize() << "(max:" << m_readBuffer.getAllocSize()
                                           << "), packid=" << packet->getPacketId() << ", opCode="
                                           << packet->getOpCode() << ", luaOpcode=" << packet->getLuaOpCode()
                                           << " ,aid=" << packet->getAid() << " ,pid=" << packet->getCid()
                                           << getIdentity());
            // Only this packet is lost: the link and the packets behind it go on.
            if (completeFrontPacket(smallHeader, batch)) passEnded = true;
            ++sent;
            continue;
        }
        msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = batch.iov;
        msg.msg_iovlen = batch.iovCount;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
            // Complete every packet the system took whole; a cut inside a header or a body stays at the front
            // as m_writeOffset.
            size_t left = static_cast<size_t>(n);
            while (left > 0) {
                const size_t remaining = m_writeQueue->front()->contentSize() - m_writeOffset;
                if (left < remaining) {
                    m_writeOffset += static_cast<uint32_t>(left);
                    break;
                }
                left -= remaining;
                if (completeFrontPacket(smallHeader, batch)) passEnded = true;
                ++sent;
            }
            if (!passEnded && getIsInWriteQueue() == 0 && m_writeQueue->empty()) swapWriteQueue();
            continue;
        }
        int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            m_writeIsAgainTime.store(time(nullptr) + 1, std::memory_order_release);
            m_writeIsAgain.store(true, std::memory_order_seq_cst);
            // A writable edge between the EAGAIN and the flag was ignored by the epoll thread: look again.
            if (descriptorWritable(fd)) {
                if (rechecks < WRITABLE_RECHECKS) {
                    ++rechecks;
                    continue;
                }
                // Still writable after the retries of this pass: the edge that said so may be spent already,
                // so the socket is served again on the next pass instead of waiting for one.
                requestWrite();
                break;
            }
            logWriteAgain(m_writeQueue->front());
            break;
        }
        m_errmsg = "Send error, " + errorText(n == 0 ? EPIPE : err);
        netErrorOccur(n == 0 ? EPIPE : err, m_errmsg.c_str());
        break;
    }
    return sent;
}
