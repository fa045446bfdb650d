// The routing prefix of a to-client body (net/Packet.h), read with the common body reader. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/BodyReader.h"

// When the prefix at `body` is complete, answers true with the flag, the key count and the offset of the client
// body; a listed prefix must hold all 3 + 8n bytes.
inline bool parseRoutingPrefix(const uint8_t* body, size_t size, int8_t& toAll, uint16_t& count, size_t& clientOff) {
    BodyReader in(body, size);
    count = 0;
    if (!in.read(toAll)) return false;
    if (toAll == 0 && !(in.read(count) && in.skip(static_cast<size_t>(count) * 8))) return false;
    clientOff = in.consumed();
    return true;
}
