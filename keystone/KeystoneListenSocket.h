// KeystoneListenSocket: the base of keystone's three listeners. Binds to the address setting of its kind and
// admits only peers whose address is on the kind's allow list (exact match; "*" admits any). Runs on the
// listener's I/O thread; the allow list is read from an immutable snapshot.
#pragma once

#include <string>

#include "KeystoneCrossData.h"
#include "net/ListenSocket.h"

class KeystoneListenSocket : public ListenSocket {
public:
    KeystoneListenSocket(KeystoneListenerKind kind, unsigned short port, const std::string& address)
        : ListenSocket(port, address), m_kind(kind) {}
    bool checkSocket(int fd, const sockaddr_in* addr) override;
    const char* allowSetting() const override;

private:
    KeystoneListenerKind m_kind;
};

