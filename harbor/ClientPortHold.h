// ClientPortHold: the gateway's client port, bound (not listening) from the start until the client listener
// takes it. A port another process holds ends the start at once, whatever keystone answers, while clients
// are still refused until keystone has accepted the gateway. Main thread only; the descriptor is closed by
// release() or the destructor.
#pragma once

class ClientPortHold {
public:
    ClientPortHold() = default;
    ~ClientPortHold() { release(); }
    ClientPortHold(const ClientPortHold&) = delete;
    ClientPortHold& operator=(const ClientPortHold&) = delete;

    // Binds every address at `port` as the listener will (address reuse on, so that connections of an
    // earlier run in TIME_WAIT do not count): 0, or the errno of the failure (nothing held then).
    int hold(unsigned short port);
    // Lets the port go, for the listener that binds it next.
    void release();

private:
    int m_fd = -1;
};
