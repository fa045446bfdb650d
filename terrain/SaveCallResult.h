// SaveCallResult: what one call of the scripts' save entry (c_save_table) did, as the scene server's engine
// answers it and its stop reads it. A plain value, main thread only; apart from the engine so that what only
// reads it need not include the engine.
#pragma once

#include <cstdint>
#include <vector>

// waits: the scripts end the player (onLogoutCallBack) once vault answered the save; false (or a script that
// answers nothing): the player may go at once. ran: it ended without a script error. went: the packet ids of
// the messages it sent vault for the player that went into the vault link's output, in order; droppedIds:
// those of the ones that did not fit that output and never go out.
struct SaveCallResult {
    bool waits = false;
    bool ran = false;
    std::vector<uint32_t> went;
    std::vector<uint32_t> droppedIds;

    bool sent() const { return !went.empty(); }
    uint32_t lastPacketId() const { return went.empty() ? 0 : went.back(); }
    bool dropped() const { return !droppedIds.empty(); }
};
