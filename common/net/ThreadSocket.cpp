// ThreadSocket: a connection whose framed packets go to its socket manager's input map.
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/ThreadSocketMgr.h"

ThreadSocket::ThreadSocket(ThreadSocketMgr* mgr, int fd, uint32_t recvBufferSize)
    : Socket(fd, recvBufferSize), m_pThreadSocketMgr(mgr), m_inReadBatch(false) {}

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
        m_pThreadSocketMgr->pushInputMessage(this, packet);
    return 1;
}

void ThreadSocket::beginReadBatch() {
    m_inReadBatch = true;
}

// One lock acquisition on the manager for the whole pass instead of one per packet.
void ThreadSocket::endReadBatch() {
    m_inReadBatch = false;
    if (m_readBatch.empty()) return;
    m_pThreadSocketMgr->pushInputMessages(this, m_readBatch.data(), m_readBatch.size());
    m_readBatch.clear();
}
