/*
 * Admits an incoming IPv4 peer only when the cross data's allow list for this listener's kind
 * accepts its dotted address text, and names the setting each kind's list comes from.
 */
#include "KeystoneListenSocket.h"

#include <arpa/inet.h>

#include "util/LogService.h"

bool KeystoneListenSocket::checkSocket(int, const sockaddr_in* addr) {
    if (addr == nullptr) return false;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    return sKeystoneCrossData->admits(m_kind, text);
}

const char* KeystoneListenSocket::allowSetting() const {
    switch (m_kind) {
        case LISTENER_PROXY:
            return "Keystone.ProxyAllowIPs";
        case LISTENER_TERRAIN:
            return "Keystone.MapAllowIPs";
        default:
            return "Keystone.CommanderAllowIPs";
    }
}
