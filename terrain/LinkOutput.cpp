// Output of a server link that survives reconnects; see LinkOutput.h.
#include "LinkOutput.h"

#include "FrameCompat.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/LogService.h"
#include "util/PacketHandle.h"

LinkOutput::LinkOutput(const char* linkName, PacketHandle* handle) : m_name(linkName), m_handle(handle) {}

LinkOutput::~LinkOutput() {
    clear();
}

void LinkOutput::clear() {
    for (Packet* p : m_pending) p->decRef();
    m_pending.clear();
    m_bytes = 0;
}

bool LinkOutput::queue(Packet* packet, bool front) {
    const size_t size = packet->size();
    if (m_bytes + size > m_maxBytes) {
        ++m_dropped;
        SL_ERRO("[" << m_name << "] link down and its waiting output is full (" << m_bytes << " bytes, "
                    << m_pending.size() << " packets), packet dropped: opcode=" << packet->getOpCode()
                    << ", luaOpcode=" << packet->getLuaOpCode() << ", packid=" << packet->getPacketId()
                    << ", dropped=" << m_dropped);
        packet->decRef();
        return false;
    }
    m_bytes += size;
    if (front) {
        m_pending.push_front(packet);
    } else {
        m_pending.push_back(packet);
    }
    return true;
}

void LinkOutput::send(Packet* packet) {
    if (packet == nullptr) return;
    if (isAccepted()) {
        m_handle->pushOutputPacket(m_socket, packet);
        return;
    }
    queue(packet, false);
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
    m_bytes = 0;
}

void LinkOutput::onLost(Socket* lost) {
    if (lost == m_socket) {
        m_socket = nullptr;
        m_accepted = false;
    }
    if (lost == nullptr) return;
    std::deque<Packet*> unsent;
    takeUnsentOutput(lost, unsent);
    if (!unsent.empty())
        SL_WARN("[" << m_name << "] " << unsent.size() << " unsent packets kept for the next link");
    for (auto it = unsent.rbegin(); it != unsent.rend(); ++it) queue(*it, true);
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
