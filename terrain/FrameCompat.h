// Frame operations the scene server needs that the common library does not offer yet.
// TODO: remove each shim when the common library has the real one (uid64ToString, LOG_LUA_SND_PKG,
// Socket::moveOutPacketList).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>

class Packet;
class Socket;

// "%d.%d" (high half, low half) for a key above 0xFFFFFFFF, else "%d"; at most length - 3 characters.
inline void terrainUid64ToString(uint64_t key, char* buffer, size_t length) {
    if (buffer == nullptr || length <= 2) return;
    if (key > 0xFFFFFFFFull) {
        snprintf(buffer, length - 2, "%d.%d", static_cast<int>(key >> 32),
                 static_cast<int>(key & 0xFFFFFFFFu));
    } else {
        snprintf(buffer, length - 2, "%d", static_cast<int>(key));
    }
}

// The send trace of a script send (tags "map" and the function name); needs bDumpLuaSndPkg.
void terrainLogLuaSndPkg(const char* tag1, const char* tag2, Packet* packet);

// Appends the packets a lost socket did not send, in order, each with one reference for the caller.
void takeUnsentOutput(Socket* lost, std::deque<Packet*>& out);
