// SceneAway: the clients of scene servers whose link is gone. Such a client would see a frozen world, its
// packets dropped, until its scene server came back; once what its player had there is resolved (saved or
// kept by that scene server's stop, or lost with its process: stateResolved) it is told its session ended
// (B2P_FORCE_LOGOUT, the client's code 6) and logs in again. The gateway's report of that close makes the
// player a disconnected one, whose logout waits for its scene server as any client's that left: nothing of
// the state changes here. Main thread only.
#pragma once

#include <time.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

class Player;

class SceneAway {
public:
    // A scene server's link still away after this long is not one that only dropped (that one registers again
    // within a second or two).
    static const time_t GONE_GRACE_SECONDS = 4;

    static SceneAway& getInstance();

    // The registered link of scene server terrainId closed.
    void noteGone(uint16_t terrainId, time_t now);
    // Scene server terrainId registered (again).
    void noteBack(uint16_t terrainId);
    // When the registered link of scene server terrainId closed; 0 while it is linked or never was.
    time_t goneSince(uint16_t terrainId) const;
    // Each second: tells the clients of online players whose state on a scene server
    // that is gone is resolved, each once per absence; answers their player keys.
    std::vector<uint64_t> tellClients(time_t now);
    // Whether what `player` had on scene server terrainId, gone since `goneAt`, is resolved: saved, kept or
    // known lost. Only a state that lives there alone counts: a move's (kept by keystone, handed on, or on
    // its way) goes on or back with the move's own wait, and its client is never told to go meanwhile.
    static bool stateResolved(const Player& player, uint16_t terrainId, time_t goneAt, time_t now);

private:
    SceneAway() = default;
    struct Gone {
        time_t since = 0;
        std::set<uint64_t> told;
    };
    std::map<uint16_t, Gone> m_gone;
};

#define sSceneAway SceneAway::getInstance()
