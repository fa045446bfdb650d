// KeystoneCrossData: the central game server's shared state: the frame settings plus keystone's own (logout
// time-out, listener addresses and allow lists, link bounds), the script engine (owned), the player counts
// that cross-server gateways report and the cross-server group tables. Main thread only, except the listener
// allow lists, which the I/O threads read through the immutable snapshot they are published in.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "net/CrossData.h"
#include "util/Snapshot.h"

class KeystoneLuaEngine;

typedef std::map<uint32_t, uint32_t> Aid2PlayerNumber;
typedef std::map<uint32_t, uint32_t> PkAid2Group;
typedef std::map<uint32_t, uint32_t> PkGroup2TerrainIds;

// An exact-match list of peer addresses a listener admits; "*" admits any.
struct ListenerAllowList {
    bool any = false;
    std::set<std::string> entries;
    bool operator==(const ListenerAllowList& o) const { return any == o.any && entries == o.entries; }
    bool admits(const std::string& ip) const { return any || entries.count(ip) != 0; }
    // Comma-separated addresses; blanks around entries are ignored.
    static ListenerAllowList parse(const std::string& text);
};

// The three listener kinds of keystone.
enum KeystoneListenerKind { LISTENER_PROXY = 0, LISTENER_TERRAIN = 1, LISTENER_COMMANDER = 2, LISTENER_KINDS = 3 };

class KeystoneCrossData : public CrossData {
public:
    static KeystoneCrossData* getInstance();
    ~KeystoneCrossData() override;

    // The frame settings, then keystone's own; at the first call also creates and loads the script engine
    // (fatal errors end the process). Answers true.
    bool init(bool bReload) override;

    KeystoneLuaEngine* getLuaEngine() const { return m_pLuaEngine; }
    time_t getLogoutTimeout() const { return m_logoutTimeout; }

    uint32_t GetPlayerNumber(uint32_t aid) const;
    void SetPlayerNumber(uint32_t aid, uint32_t count) { m_mapAid2PlayerNumber[aid] = count; }
    uint32_t getGroupbyPkAid(uint32_t aid) const;
    void setPkAid2Group(uint32_t aid, uint32_t group);
    size_t getGroupSize() const { return m_pkgroup2terrainids.size(); }
    void setGroup2TerrainIds(uint32_t group, uint32_t terrainId) { m_pkgroup2terrainids[group] = terrainId; }
    void clearGroup2TerrainIds() { m_pkgroup2terrainids.clear(); }
    const PkGroup2TerrainIds& getGroup2TerrainIds() const { return m_pkgroup2terrainids; }

    // The world shutdown entry point, once per process (the players are still alive when it runs).
    void shutdownWorld();
    // shutdownWorld, then closes and frees the engine. A second call does nothing.
    void OnAppExit();

    // Listener settings (bind address and allow list per kind).
    std::string getListenAddress(KeystoneListenerKind kind) const { return m_listenAddress[kind]; }
    // An empty list admits loopback addresses once ClusterSecret is set, nobody without it; without the
    // secret (and OpenWithoutSecret) the gateway and scene-server ports admit loopback addresses only in any
    // case.
    bool admits(KeystoneListenerKind kind, const std::string& ip) const;
    // Bytes of unsent vault output carried over to a new link at most.
    size_t getVaultCarryMaxBytes() const { return m_vaultCarryMaxBytes; }
    // Postponed logout tries of a player whose entry never completes before it is given up.
    uint32_t getPlayerEntryRetries() const { return m_playerEntryRetries; }
    // Seconds keystone remembers, for a scene server whose link is down, the players it gave up meanwhile.
    time_t getGivenUpKeepSeconds() const { return m_givenUpKeepSeconds; }
    // Seconds a disconnected player is kept at most while its state is neither saved nor handed on (its
    // logout's save fails, or the scene server holding it is silent); then it is given up, its data lost.
    time_t getStateKeepSeconds() const { return m_stateKeepSeconds; }
    // A logout step's answer from a scene server is awaited for more than this (59 s) before it is asked again.
    time_t getSceneAnswerWaitSeconds() const { return m_sceneAnswerWaitSeconds; }
    // Seconds a login waits, after a start that follows an end out of order, for scene servers to register
    // again and report the copies they hold, and for each reported copy's save; an orderly stop waits as
    // long for its scene servers' saves.
    time_t getSceneReportWaitSeconds() const { return m_sceneReportWaitSeconds; }
    // A game world admits cross-server gateways of the listed types only (`Keystone.PkProxyTypes`).
    bool admitsPkProxyType(uint16_t type) const { return m_pkProxyTypes.count(type) != 0; }
    // Administration settings.
    const std::string& getCommanderToken() const { return m_commanderToken; }
    // Its length, for the command listener's bound on connections that have not logged in (any thread).
    size_t getCommanderTokenBytes() const { return m_commanderTokenBytes.load(std::memory_order_relaxed); }
    // Why the configured token cannot be used ("": it can); keystone does not start with such a token, and a
    // reload that brings one keeps the token in use.
    const std::string& getCommanderTokenProblem() const { return m_commanderTokenProblem; }
    uint32_t getCommanderMaxTries() const { return m_commanderMaxTries; }
    time_t getCommanderLoginTimeout() const { return m_commanderLoginTimeout; }

    // Exit code of the process: a link failure that ended the process makes it non-zero.
    int getExitCode() const { return m_exitCode; }
    void setExitCode(int code) { m_exitCode = code; }

private:
    KeystoneCrossData() = default;
    // At start: ends the process naming the first required setting that is missing, empty or wrong.
    void requireStartSettings();
    void readOwnSettings();
    void readCommanderToken(const char* configured);
    // The line that says how the waits just read disagree (see the README's waits), or empty when they agree.
    std::string disagreeingWaits() const;
    void createEngine();

    KeystoneLuaEngine* m_pLuaEngine = nullptr;
    time_t m_logoutTimeout = 60;
    Aid2PlayerNumber m_mapAid2PlayerNumber;
    PkAid2Group m_pkaid2group;
    PkGroup2TerrainIds m_pkgroup2terrainids;
    std::string m_listenAddress[LISTENER_KINDS];
    Snapshot<ListenerAllowList> m_allow[LISTENER_KINDS];
    size_t m_vaultCarryMaxBytes = 64u << 20;
    uint32_t m_playerEntryRetries = 3;
    time_t m_givenUpKeepSeconds = 3600;
    time_t m_sceneAnswerWaitSeconds = 59;
    time_t m_sceneReportWaitSeconds = 10;
    time_t m_stateKeepSeconds = 600;
    std::set<uint16_t> m_pkProxyTypes;
    std::string m_commanderToken;
    std::atomic<size_t> m_commanderTokenBytes{0};
    std::string m_commanderTokenProblem;
    uint32_t m_commanderMaxTries = 3;
    time_t m_commanderLoginTimeout = 30;
    int m_exitCode = 0;
    bool m_worldShutDown = false;
};

#define sKeystoneCrossData KeystoneCrossData::getInstance()
