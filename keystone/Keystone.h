// Keystone: the central game server's application: its own settings and signals, the vault connect at
// start-up, the three listeners, the per-tick work (signal requests, the logout sweep, c_update, a pending
// script reload) and, on a cross-server keystone, the player-count report to its gateway. Main thread only;
// handleSignal runs in signal context and only sets flags.
#pragma once

#include <atomic>

#include "util/App.h"
#include "util/Clock.h"

class KeystoneCrossData;
class DatabaseSocketMgr;
class ProxySocketMgr;
class TerrainSocketMgr;
class CommanderSocketMgr;

class Keystone : public App {
public:
    // The exit code of a stop that ended before every copy was saved, or of a run that lost a state, also
    // after giving up on vault (the scene servers' code for a state kept or lost at their stop).
    static const int EXIT_CODE_COPIES_UNSAVED = 3;

    class SendPlayerNumClock : public Clock {
    public:
        SendPlayerNumClock() : Clock("SendPlayerNumClock", 10000, -1, false) {}
        void run() override;
    };

    void handleSignal(int sig) override;
    void initialize() override;
    bool afterHandlePackets() override;
    // Players still in the table are logged out and saved at exit: the drain waits for them.
    bool holdsExitWork() override;
    bool awaitsExitAnswers() override;
    void processPeriod5Minutes(uint64_t nowUS) override;

    // Writes the marker of this run (SceneCopies), after every listener is bound; one that cannot be written
    // ends the start (exit code 2).
    void startMarker();
    void connectDatabase();
    void listenProxySocket();
    void listenTerrainSocket();
    void listenCommanderSocket();
    void getGpkGroup2TerrainIdsInfo();
    KeystoneCrossData* getKeystoneCrossData();

    // The exit sequence after the main loop: every player logged out through the scripts and the world shut
    // down while the links still run; then the frame stops the network, sending what is queued (vault's
    // saves included, within ExitDrainMaxSeconds); then everything is freed. Answers the exit code:
    // EXIT_CODE_COPIES_UNSAVED when the stop ended before every copy was saved or the run lost a state.
    int shutdown();

    void setManagers(DatabaseSocketMgr* db, ProxySocketMgr* proxy, TerrainSocketMgr* terrain,
                     CommanderSocketMgr* commander);

private:
    // Seconds between the lines of the stop's wait for the scene servers' saves.
    static const time_t STOP_WAIT_LINE_SECONDS = 5;

    void logoutAllPlayers();
    // Each tick of the stop: names what it still waits for, every STOP_WAIT_LINE_SECONDS.
    void sayStopWait(time_t now);

    std::atomic<bool> m_willReloadPkServers{false};
    std::atomic<bool> m_willForceGC{false};
    std::atomic<bool> m_willDumpLuaStack{false};
    std::atomic<bool> m_willReloadScripts{false};
    DatabaseSocketMgr* m_dbMgr = nullptr;
    ProxySocketMgr* m_proxyMgr = nullptr;
    TerrainSocketMgr* m_terrainMgr = nullptr;
    CommanderSocketMgr* m_commanderMgr = nullptr;
    time_t m_lastStaleCheck = 0;
    time_t m_stopBegan = 0;     // the first tick of the stop, 0 before
    time_t m_stopWaitSaid = 0;  // the last line of its wait (or its start)
};
