// Terrain: the scene server's application: command line (configuration file and scene-server id), the
// blocking start-up connects to keystone and (after keystone's first acceptance) to vault, the scene server's
// signals, its share of every tick, and the exit that saves every player through the scripts while the vault
// link can still deliver the saves. Main thread only; handleSignal only sets flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SaveCallResult.h"
#include "util/App.h"

class LinkOutput;
class Player;
class Socket;
class TerrainCrossData;

class Terrain : public App {
public:
    // Exit code of a stop that left states unsaved (kept in the kept states file, or lost).
    static const int EXIT_CODE_STATES_KEPT = 3;

    void handleSignal(int sig) override;
    // Fewer than three arguments: usage line and exit code -1.
    void startUp(int argc, char** argv) override;
    // The frame's start, then the connect to keystone.
    void initialize() override;
    bool afterHandlePackets() override;
    // Players still present are saved at exit, and output waits for a link that is down: the drain waits. A copy
    // whose entry has not come holds nothing to save and does not count.
    bool holdsExitWork() override;
    // Players whose exit save vault has not answered (copies whose entry came), and states kept from an earlier
    // stop not yet answered.
    bool awaitsExitAnswers() override;
    void processPeriod5Minutes(uint64_t nowUs) override { App::processPeriod5Minutes(nowUs); }
    int GetAppIndex() override;

    void connectKeystone();
    void connectDatabase();
    TerrainCrossData* getTerrainCrossData();

    // At exit, each tick: every player not saved yet is saved through c_save_table; one whose save the
    // scripts end once vault answered (they answer true) stays until then, any other goes at once.
    void startExitSaves();
    // After the main loop: the state of each player still present (its save unanswered) is kept in the kept
    // states file, one ERROR line per character, and the exit code says the stop was not clean. A player the
    // stop saved whose save did not go out is lost (one ERROR line each). Then the stop report tells keystone
    // what was saved and what kept.
    void keepUnsavedStates();
    // A start-up step after the main loop began failed: the process ends with `code` (not 0).
    void failStartUp(int code = 1);
    // A link lost for good after its reconnect tries (peer "vault" or "keystone" at host:port): the give-up
    // line, which names both codes the stop may end with (EXIT_CODE_GAVE_UP, or EXIT_CODE_STATES_KEPT when it
    // keeps or loses a state), and the exit flag. `refusedFromMs` not 0: lost after as many registrations in
    // a row the peer refused instead, the waits between them doubling from that many ms.
    static void giveUpLink(const char* peer, const std::string& host, unsigned port,
                           unsigned refusedFromMs = 0);
    int getExitCode() const { return m_exitCode; }
    // The scripts handled vault's answer to packet id `packetId` for gcid's player: at the stop, one on which
    // they ended the player says which message of its save call reached vault.
    void noteAnswerHandled(uint64_t gcid, uint32_t packetId);

private:
    struct LinkTexts;
    // Saves each player of `keys` still present through c_save_table, noting whether its save went out;
    // removes it unless the scripts keep it until vault answered.
    void savePlayers(const std::vector<uint64_t>& keys);
    // Notes what gcid `key`'s save call at the stop did, for the report: `underWay`, a save of it sent before
    // the call (a logout's), stands for the call's own when the scripts wait for the answer.
    void noteStopSave(uint64_t key, uint64_t gpid, const SaveCallResult& call, bool underWay);
    // The states the stop saved, for its report (gcid -> gpid): each player whose save at the stop went out
    // and that is gone (vault answered, or the scripts did not wait), unless `present` (the players still
    // here at the end, kept or lost) names it, or its save still waits for the vault link. Each other one is
    // lost: one ERROR line; answers how many.
    size_t savedAtStop(const std::set<uint64_t>& present, std::map<uint64_t, uint64_t>& saved) const;
    // At the end of the stop: removes a copy whose entry never came, unsaved, with its line; answers whether
    // its state is lost by that (one keystone gave up to be saved here).
    bool dropBeforeEntry(Player* p);
    // The blocking connect with its tries (and the bound of the link's waiting output); answers the connected
    // socket, or null when the exit flag stopped the tries. Ends the process: 2 on a wrong port setting,
    // EXIT_CODE_GAVE_UP (net/PeerRetry.h) when every try failed.
    Socket* connectLink(const LinkTexts& texts, LinkOutput& output, const std::function<Socket*()>& make);

    std::atomic<bool> m_willForceGC{false};
    std::atomic<bool> m_willDumpLuaStack{false};
    std::atomic<bool> m_willReloadLua{false};
    bool m_exitSavesLogged = false;
    // What the save at the stop did for a player, as its save call ended.
    enum class StopSave { SENT, FAILED, DROPPED, NONE_SENT };
    struct StopSaved {
        uint64_t gpid;
        StopSave save;
        SaveCallResult call;
        uint32_t endedOnAnswer = 0;  // the scripts ended the player on vault's answer to this packet id
        bool ended = false;          // ... (set once they did)
    };
    std::map<uint64_t, StopSaved> m_stopSaves;  // gcid -> its save at the stop
    int m_exitCode = 0;
};
