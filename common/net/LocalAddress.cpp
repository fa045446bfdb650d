#include "net/LocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {
std::atomic<uint32_t> s_address{0};  // network order; 0: none
}

namespace LocalAddress {

bool set(const std::string& address) {
    if (address.empty()) {
        s_address.store(0);
        return true;
    }
    in_addr ip;
    // Text that does not parse leaves the previous address in place.
    if (inet_pton(AF_INET, address.c_str(), &ip) != 1) return false;
    s_address.store(ip.s_addr);
    return true;
}

std::string text() {
    const uint32_t address = s_address.load();
    if (address == 0) return std::string();
    in_addr ip;
    ip.s_addr = address;
    char out[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &ip, out, sizeof(out));
    return out;
}

bool bind(int fd) {
    const uint32_t address = s_address.load();
    if (address == 0) return true;
    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
}

}  // namespace LocalAddress
