// ClientPortHold: the gateway's client port, bound (not listening) from the start until the client listener
// takes it. A port another process holds ends the start at once, whatever keystone answers, while clients
// are still refused until keystone has accepted the gateway. Two sockets that are only bound, both with
// address reuse, share a port: a second gateway that is itself only holding it would pass the bind, so the
// hold also claims the port by name (an abstract Unix socket named after the port, in this network namespace,
// as the port itself is), for the life of the process. A claim that cannot be made for another reason (Unix
// sockets not allowed) leaves the bind alone to find a gateway that listens. Main thread only; the descriptors
// are closed by release() and the destructor.
#pragma once

class ClientPortHold {
public:
    ClientPortHold() = default;
    ~ClientPortHold();
    ClientPortHold(const ClientPortHold&) = delete;
    ClientPortHold& operator=(const ClientPortHold&) = delete;

    // Claims `port` for this gateway and binds every address at it as the listener will (address reuse on, so
    // that connections of an earlier run in TIME_WAIT do not count): 0, or the errno of the failure (nothing
    // held then; EADDRINUSE also when another gateway holds or serves the port).
    int hold(unsigned short port);
    // Why the claim by name could not be made (0: it was, or no hold was tried): the port is held by its bind
    // alone.
    int claimError() const { return m_claimError; }
    // Lets the bound port go, for the listener that binds it next; the claim stays.
    void release();

private:
    int m_fd = -1;
    int m_claimFd = -1;
    int m_claimError = 0;
};
