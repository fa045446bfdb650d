// ThreadSocket: a connection whose framed packets go to its socket manager's input map.
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/ThreadSocketMgr.h"

ThreadSocket::ThreadSocket(ThreadSocketMgr* mgr, int fd, uint32_t recvBufferSize)
    : Socket(fd, recvBufferSize), m_pThreadSocketMgr(mgr) {}

void ThreadSocket::Release() {
    delete this;
}

int ThreadSocket::onRead(Packet* packet) {
    m_pThreadSocketMgr->pushInputMessage(this, packet);
    return 1;
}
