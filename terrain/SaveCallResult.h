// SaveCallResult: what one call of the scripts' save entry (c_save_table) did, as the scene server's engine
// answers it and its stop reads it. A plain value, main thread only; apart from the engine so that what only
// reads it need not include the engine.
#pragma once

#include <cstdint>
#include <vector>

// waits: the scripts end the player (onLogoutCallBack) once vault answered the save; false (or a script that
// answers nothing): the player may go at once. ran: it ended without a script error. sent: a message it sent
// vault for the player went into the vault link's output (the last such one's packet id; `went`: each one's).
// dropped: a message it sent for the player did not fit that output and never goes out (`droppedIds`: each
// one's packet id).
struct SaveCallResult {
    bool waits = false;
    bool ran = false;
    bool sent = false;
    bool dropped = false;
    uint32_t lastPacketId = 0;
    std::vector<uint32_t> went;
    std::vector<uint32_t> droppedIds;
};
