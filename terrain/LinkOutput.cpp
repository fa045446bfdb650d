// Output of a server link that survives reconnects; see LinkOutput.h.
#include "LinkOutput.h"

#include "net/Packet.h"
#include "net/Socket.h"
#include "util/LogService.h"
#include "util/PacketHandle.h"

namespace {

// Every packet the lost socket did not send completely, in sending order, one reference each for the caller.
// The frame moves a lost link's output only to another socket (taking the send queue under its sender's lock
// and restarting a packet in flight), so a closed, unregistered socket carries it here.
void takeUnsentOutput(Socket* lost, Socket::PacketList& out) {
    Socket* carrier = new Socket(INVALID_FD, 1024);
    carrier->setLinkKind(lkServer);
    carrier->closeSocket();  // never queued for writing
    lost->moveOutPacketList(carrier);
    carrier->copyOutPacketList(out);
    carrier->releaseRef();  // drops the carrier's own references
}

}  // namespace

LinkOutput::LinkOutput(const char* linkName, PacketHandle* handle, uint16_t registerOpcode)
    : m_name(linkName), m_handle(handle), m_registerOpcode(registerOpcode) {}

LinkOutput::~LinkOutput() {
    clear();
}

void LinkOutput::clear() {
    if (!m_pending.empty())
        SL_ERRO("[" << m_name << "] " << m_pending.size() << " waiting packets (" << m_bytes
                    << " bytes) dropped: the link was not accepted again before the end");
    discard();
}

size_t LinkOutput::discard() {
    const size_t n = m_pending.size();
    for (Packet* p : m_pending) p->decRef();
    m_pending.clear();
    m_keys.clear();
    m_bytes = 0;
    return n;
}

bool LinkOutput::waiting(uint64_t uid, uint32_t packetId, bool take) {
    if (m_keys.find(Key(uid, packetId)) == m_keys.end()) return false;
    if (!take) return true;
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        Packet* p = *it;
        if (p->getUid() != uid || p->getPacketId() != packetId) continue;
        unindex(p);
        m_bytes -= p->size();
        m_pending.erase(it);
        p->decRef();
        return true;
    }
    return false;
}

void LinkOutput::unindex(const Packet* packet) {
    auto it = m_keys.find(Key(packet->getUid(), packet->getPacketId()));
    if (it != m_keys.end() && --it->second == 0) m_keys.erase(it);
}

bool LinkOutput::queue(Packet* packet) {
    const size_t size = packet->size();
    if (m_bytes + size > m_maxBytes) {
        ++m_dropped;
        // A long outage can drop many packets: the first ones and then every thousandth are logged, with the
        // running count.
        if (m_dropped <= 10 || m_dropped % 1000 == 0)
            SL_ERRO("[" << m_name << "] link down and its waiting output is full (" << m_bytes << " bytes, "
                        << m_pending.size() << " packets), packet dropped: opcode=" << packet->getOpCode()
                        << ", luaOpcode=" << packet->getLuaOpCode() << ", packid=" << packet->getPacketId()
                        << ", dropped=" << m_dropped);
        packet->decRef();
        return false;
    }
    m_bytes += size;
    m_pending.push_back(packet);
    ++m_keys[Key(packet->getUid(), packet->getPacketId())];
    return true;
}

bool LinkOutput::send(Packet* packet) {
    if (packet == nullptr) return true;
    if (isAccepted()) {
        m_handle->pushOutputPacket(m_socket, packet);
        return true;
    }
    return queue(packet);
}

void LinkOutput::setSocket(Socket* socket, bool accepted) {
    m_socket = socket;
    m_accepted = accepted;
}

void LinkOutput::onAccepted() {
    m_accepted = m_socket != nullptr;
    if (!m_accepted || m_pending.empty()) return;
    SL_INFO("[" << m_name << "] sending " << m_pending.size() << " packets that waited for the link");
    while (!m_pending.empty()) {
        Packet* p = m_pending.front();
        m_pending.pop_front();
        m_handle->pushOutputPacket(m_socket, p);
    }
    m_keys.clear();
    m_bytes = 0;
}

void LinkOutput::onLost(Socket* lost) {
    if (lost == m_socket) {
        m_socket = nullptr;
        m_accepted = false;
    }
    if (lost == nullptr) return;
    Socket::PacketList unsent;
    takeUnsentOutput(lost, unsent);
    if (unsent.empty()) return;
    SL_WARN("[" << m_name << "] " << unsent.size() << " unsent packets kept for the next link");
    // Oldest first: the lost socket's packets, then what waited already; the bound keeps the earliest.
    const uint64_t droppedBefore = m_dropped;
    std::deque<Packet*> waiting;
    waiting.swap(m_pending);
    m_keys.clear();
    m_bytes = 0;
    for (Packet* p : unsent) {
        if (p->getOpCode() == m_registerOpcode) {
            p->decRef();  // the next socket registers itself
            continue;
        }
        queue(p);
    }
    for (Packet* p : waiting) queue(p);
    if (m_dropped != droppedBefore)
        SL_ERRO("[" << m_name << "] " << (m_dropped - droppedBefore)
                    << " packets of the lost link did not fit its waiting output and were dropped");
}

void LinkOutput::scheduleRegisterRetry(Socket* socket, unsigned baseMs, void (*resend)(Socket*)) {
    ++m_refusals;
    const unsigned delay = RegisterRetryClock::delayFor(baseMs, m_refusals);
    SL_WARN("[" << m_name << "] registration refused " << m_refusals
                << " time(s) in a row, registering again in " << delay << " ms");
    Clock* clock = new RegisterRetryClock(socket, delay, resend);
    if (Clock::addClock(clock) == Clock::INVALID_KEY) clock->Release();
}

RegisterRetryClock::RegisterRetryClock(Socket* socket, unsigned delayMs, ResendFn resend)
    : Clock("registerRetry", delayMs, 1, false), m_socket(socket), m_resend(resend) {
    m_socket->applyRef();
}

RegisterRetryClock::~RegisterRetryClock() {
    m_socket->releaseRef();
}

void RegisterRetryClock::run() {
    if (m_socket->isConnected()) m_resend(m_socket);
}

unsigned RegisterRetryClock::delayFor(unsigned baseMs, unsigned refusals) {
    uint64_t delay = baseMs == 0 ? 1000 : baseMs;
    for (unsigned i = 1; i < refusals && delay < MAX_DELAY_MS; ++i) delay *= 2;
    return static_cast<unsigned>(delay < MAX_DELAY_MS ? delay : MAX_DELAY_MS);
}
