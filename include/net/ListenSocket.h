// ListenSocket: a Socket that listens on a TCP port and, when readable, accepts every pending connection: an
// admission hook (checkSocket) decides, a second hook (createSocket) builds the connection, which is then
// registered; a refused peer gets one CLIENT_IP_LIMIT packet carrying its dotted address, then its descriptor
// is closed. The accept loop runs on the listener's I/O thread (client threads when isP2CSocket()) and on the
// epoll thread after an error or hang-up event; the two never accept at the same time.
// Registration: a listener that listens after construction is queued with the socket manager and put in the
// epoll set by the main loop at its next tick (SocketMgr::registerPendingListeners), when every constructor
// of a derived listener has run; registering from the constructor would let other threads run the hooks of a
// derived listener before its own constructor has run. So a program builds its listener on the main thread,
// checks isAccept() and is done; registerListener() registers at once for callers that cannot wait for the
// main loop (on the constructing thread, after construction). Ownership (net/Socket.h): the creation
// reference of a listener that listens belongs to the frame from construction on; one that does not listen
// stays the creator's, who releases it.
#pragma once

#include <string>

#include "net/Socket.h"
#include "thread/Mutex.h"

// Backlog of every listener.
const int LISTEN_BACKLOG = 1024;

class ListenSocket : public Socket {
public:
    // address: "" or "0.0.0.0" for all interfaces, else a dotted address or a host name to resolve.
    ListenSocket(unsigned short port, const std::string& address);

    // Registers the listening socket now (readable, writable, edge-triggered; one reference for the fd
    // table). Requires: construction is complete. False, with isAccept() cleared, when it is not listening
    // or the registration failed (the creation reference is then the caller's again); calling it again after
    // success changes nothing and answers true.
    bool registerListener();

    void Release() override;
    // The accept loop; the argument is ignored. Answers the connections accepted (0 after an accept error).
    int readCallback(unsigned int events) override;

    // Builds the connection for an accepted descriptor, reference count 1, not registered. Base: a plain
    // Socket with the default receive buffer, marked with this listener's port.
    virtual Socket* createSocket(int fd);
    // Admission of an accepted descriptor and its peer address. Base: true.
    virtual bool checkSocket(int fd, const sockaddr_in* addr);

protected:
    // Answers the refused peer with the CLIENT_IP_LIMIT packet and closes its descriptor.
    void refusePeer(int fd, const sockaddr_in& addr);

    sockaddr_in m_tempAddress;  // guarded by m_acceptMutex
    bool m_registered;          // owner's thread
    Mutex m_acceptMutex;        // one accept loop at a time (I/O thread or epoll thread)
};
