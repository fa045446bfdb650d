// ThreadSocket: a connection whose framed packets go to its socket manager's input map.
#include "net/Packet.h"
#include "net/Socket.h"

ThreadSocket::ThreadSocket(PacketInput* input, int fd, uint32_t recvBufferSize)
    : Socket(fd, recvBufferSize),
      m_pInput(input),
      m_pThreadSocketMgr(input != nullptr ? input->inputOwner() : nullptr),
      m_inReadBatch(false) {}

ThreadSocket::~ThreadSocket() {
    // Empty unless a framing pass never ended; its packets are still ours to release.
    for (Packet* p : m_readBatch) p->decRef();
}

void ThreadSocket::Release() {
    delete this;
}

int ThreadSocket::onRead(Packet* packet) {
    if (m_inReadBatch)
        m_readBatch.push_back(packet);
    else
        m_pInput->pushInputMessages(this, &packet, 1);
    return 1;
}

void ThreadSocket::beginReadBatch() {
    m_inReadBatch = true;
}

// One lock acquisition on the manager for the whole pass instead of one per packet.
void ThreadSocket::endReadBatch() {
    m_inReadBatch = false;
    if (m_readBatch.empty()) return;
    m_pInput->pushInputMessages(this, m_readBatch.data(), m_readBatch.size());
    m_readBatch.clear();
}
