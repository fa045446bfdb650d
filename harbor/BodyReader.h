// BodyReader: a quiet, bounds-checked reader over a packet body for bytes that come from peers. Every read
// answers false (and leaves the value unset) instead of logging when the body is too short, so a client
// cannot make the gateway write a failure report per malformed packet. Fields are raw little-endian; a Str is
// a varint length (7 bits per byte, low group first) followed by the bytes. Any thread; no state beyond the
// cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/Packet.h"

class BodyReader {
public:
    // Reads from the packet's current read position to the end of its storage.
    explicit BodyReader(Packet* p)
        : m_data(p->contents()), m_pos(static_cast<size_t>(p->getRpos())), m_end(p->contentSize()) {
        if (m_pos > m_end) m_pos = m_end;
    }
    BodyReader(const uint8_t* data, size_t size) : m_data(data), m_pos(0), m_end(size) {}

    size_t left() const { return m_end - m_pos; }
    size_t pos() const { return m_pos; }

    template <class T>
    bool raw(T& v) {
        if (left() < sizeof(T)) return false;
        std::memcpy(&v, m_data + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return true;
    }
    bool skip(size_t n) {
        if (left() < n) return false;
        m_pos += n;
        return true;
    }
    // A Str of at most maxLen bytes.
    bool str(std::string& out, size_t maxLen) {
        uint64_t n = 0;
        int shift = 0;
        for (;;) {
            if (left() < 1 || shift > 63) return false;
            const uint8_t b = m_data[m_pos++];
            n |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) break;
            shift += 7;
        }
        if (n > maxLen || n > left()) return false;
        out.assign(reinterpret_cast<const char*>(m_data + m_pos), static_cast<size_t>(n));
        m_pos += static_cast<size_t>(n);
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_pos;
    size_t m_end;
};

// The routing prefix of a to-client body starting at `body` (Packet.h): when it is complete, answers true with
// the flag, the key count and the offset of the client body; a listed prefix must hold all 3 + 8n bytes.
inline bool parseRoutingPrefix(const uint8_t* body, size_t size, int8_t& toAll, uint16_t& count, size_t& clientOff) {
    if (size < 1) return false;
    toAll = static_cast<int8_t>(body[0]);
    count = 0;
    if (toAll != 0) {
        clientOff = 1;
        return true;
    }
    if (size < 3) return false;
    std::memcpy(&count, body + 1, sizeof(count));
    const size_t need = 3 + static_cast<size_t>(count) * 8;
    if (size < need) return false;
    clientOff = need;
    return true;
}
