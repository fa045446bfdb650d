// Terrain: the scene server's application: command line (configuration file and scene-server id), the
// blocking start-up connects to keystone and (after keystone's first acceptance) to vault, the scene server's
// signals, its share of every tick, and the exit that saves every player through the scripts while the vault
// link can still deliver the saves. Main thread only; handleSignal only sets flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/App.h"

class LinkOutput;
class Socket;
class TerrainCrossData;

class Terrain : public App {
public:
    void handleSignal(int sig) override;
    // Fewer than three arguments: usage line and exit code -1.
    void startUp(int argc, char** argv) override;
    // The frame's start, then the connect to keystone.
    void initialize() override;
    bool afterHandlePackets() override;
    // Players still present are saved at exit, and output waits for a link that is down: the drain waits.
    bool holdsExitWork() override;
    void processPeriod5Minutes(uint64_t nowUs) override { App::processPeriod5Minutes(nowUs); }
    int GetAppIndex() override;

    void connectKeystone();
    void connectDatabase();
    TerrainCrossData* getTerrainCrossData();

    // Saves (c_save_table) and removes every player still present; logs how many.
    void saveAndRemovePlayers();
    // A start-up step after the main loop began failed: the process ends with a non-zero code.
    void failStartUp();
    int getExitCode() const { return m_exitCode; }

private:
    struct LinkTexts;
    // The blocking connect with its tries (and the bound of the link's waiting output); answers the connected
    // socket, or null when the exit flag stopped the tries. Ends the process: 2 on a wrong port setting, -1 when
    // every try failed.
    Socket* connectLink(const LinkTexts& texts, LinkOutput& output, const std::function<Socket*()>& make);

    std::atomic<bool> m_willForceGC{false};
    std::atomic<bool> m_willDumpLuaStack{false};
    std::atomic<bool> m_willReloadLua{false};
    bool m_playersSaved = false;
    int m_exitCode = 0;
};
