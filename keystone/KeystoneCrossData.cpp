/*
 * Reads and checks keystone's own settings on top of the frame's, owns the script engine, and
 * answers lookups of per-area player counts and cross-server groups. init runs the frame's init,
 * then keystone's settings. At the first call, when there is no engine yet, it also requires the
 * start settings and creates the engine. On a later call (a reload) it keeps the previous waits
 * when they disagree, and it always keeps SceneAnswerWaitSeconds. Each listener's allow list is
 * published as a snapshot, so admits reads a whole list at once. OnAppExit shuts the world down
 * once, then closes and frees the engine.
 */
#include "KeystoneCrossData.h"

#include <cstdio>
#include <cstdlib>

#include "DebugMacros.h"
#include "KeystoneLuaEngine.h"
#include "PB_Lua/PB_Lua.h"
#include "net/PeerProof.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/StartSettings.h"
#include "util/Util.h"

namespace {

// Indexed by KeystoneListenerKind, so the order must stay Proxy, Map (terrain), Commander. Each
// name prefixes the "<name>ListenAddress" and "<name>AllowIPs" keys.
const char* const kListenerSections[LISTENER_KINDS] = {"Proxy", "Map", "Commander"};

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

ListenerAllowList ListenerAllowList::parse(const std::string& text) {
    ListenerAllowList list;
    size_t start = 0;
    // `<=` lets the text after the last comma count. For "a,b" (size 3): start 0 reads "a", start
    // 2 reads "b", start 4 ends. For "" one empty entry is read and skipped, leaving an empty
    // list.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string entry = trim(text.substr(start, comma - start));
        // "*" sets any and is not stored; blank entries such as the middle of "a, ,b" are dropped,
        // and duplicates collapse in the set.
        if (entry == "*")
            list.any = true;
        else if (!entry.empty())
            list.entries.insert(entry);
        start = comma + 1;
    }
    return list;
}

bool KeystoneCrossData::admits(KeystoneListenerKind kind, const std::string& ip) const {
    // The list is read from its snapshot once, so a concurrent reload cannot mix old and new
    // entries within this call.
    const ListenerAllowList& list = m_allow[kind].get();
    // Peers without the cluster secret: loopback only, whatever the list says (the tool port has its token).
    if (kind != LISTENER_COMMANDER &&
        !peerproof::admitsPeerAddress(ip, kind == LISTENER_PROXY ? "gateway port" : "scene-server port"))
        return false;
    if (!list.any && list.entries.empty()) return peerproof::hasSecret() && peerproof::isLoopback(ip);
    return list.admits(ip);
}

// A function-local static, so the instance is created once, at the first call.
KeystoneCrossData* KeystoneCrossData::getInstance() {
    // Never destroyed: a process ending through exit() must not run scripts or free players from static
    // destructors; the exit sequence frees everything explicitly.
    static KeystoneCrossData* instance = new KeystoneCrossData();
    return instance;
}

// Only runs if an instance is ever deleted; OnAppExit makes it a no-op when the engine is already
// gone.
KeystoneCrossData::~KeystoneCrossData() { OnAppExit(); }

uint32_t KeystoneCrossData::GetPlayerNumber(uint32_t aid) const {
    auto it = m_mapAid2PlayerNumber.find(aid);
    // An unknown aid answers 0xFFFFFFFF, the largest uint32_t, rather than 0, which is a valid
    // count.
    return it == m_mapAid2PlayerNumber.end() ? 0xFFFFFFFFu : it->second;
}

uint32_t KeystoneCrossData::getGroupbyPkAid(uint32_t aid) const {
    auto it = m_pkaid2group.find(aid);
    return it == m_pkaid2group.end() ? 0xFFFFFFFFu : it->second;
}

void KeystoneCrossData::setPkAid2Group(uint32_t aid, uint32_t group) {
    m_pkaid2group[aid] = group;
    SL_APP("KeystoneCrossData::setPkAid2Group, aid=" << aid << ", group=" << group
                                                     << ", size=" << m_pkaid2group.size());
}

void KeystoneCrossData::readOwnSettings() {
    DECL_CONFIG();
    m_logoutTimeout = Config.getIntDefault("Keystone", "PlayerLogoutTimeout", 60);
    SL_APP("Get Config:PlayerLogoutTimeout=" << m_logoutTimeout);
    for (int k = 0; k < LISTENER_KINDS; ++k) {
        const std::string section = kListenerSections[k];
        m_listenAddress[k] = Config.getStringDefault("Keystone", (section + "ListenAddress").c_str(), "127.0.0.1");
        m_allow[k].publish(
            ListenerAllowList::parse(Config.getStringDefault("Keystone", (section + "AllowIPs").c_str(), "127.0.0.1")));
    }
    // 64 << 20 is 64 MiB.
    m_vaultCarryMaxBytes = static_cast<size_t>(Config.getIntDefault("Vault", "CarryMaxBytes", 64 << 20));
    m_playerEntryRetries = static_cast<uint32_t>(Config.getIntDefault("Keystone", "PlayerEntryRetries", 3));
    m_givenUpKeepSeconds = Config.getIntDefault("Keystone", "GivenUpKeepSeconds", 3600);
    // Each of these waits is clamped to at least 1 second: 0 or a negative value becomes 1.
    if (m_givenUpKeepSeconds < 1) m_givenUpKeepSeconds = 1;
    m_stateKeepSeconds = Config.getIntDefault("Keystone", "StateKeepSeconds", 600);
    if (m_stateKeepSeconds < 1) m_stateKeepSeconds = 1;
    m_sceneAnswerWaitSeconds = Config.getIntDefault("Keystone", "SceneAnswerWaitSeconds", 59);
    if (m_sceneAnswerWaitSeconds < 1) m_sceneAnswerWaitSeconds = 1;
    m_sceneReportWaitSeconds = Config.getIntDefault("Keystone", "SceneReportWaitSeconds", 10);
    if (m_sceneReportWaitSeconds < 1) m_sceneReportWaitSeconds = 1;
    m_pkProxyTypes.clear();
    const std::string types = Config.getStringDefault("Keystone", "PkProxyTypes", "");
    // `<` here, unlike in parse, so "" reads nothing and a trailing comma adds no entry.
    for (size_t start = 0; start < types.size();) {
        size_t comma = types.find(',', start);
        if (comma == std::string::npos) comma = types.size();
        const std::string entry = trim(types.substr(start, comma - start));
        char* end = nullptr;
        const unsigned long type = strtoul(entry.c_str(), &end, 10);
        // Only whole decimals from 1 to 65535 are kept: "0", "70000" and "3x" are logged and
        // skipped.
        if (!entry.empty() && *end == '\0' && type > 0 && type <= 0xFFFF)
            m_pkProxyTypes.insert(static_cast<uint16_t>(type));
        else if (!entry.empty())
            SL_ERRO("Keystone.PkProxyTypes: not a cross-server harborType (1-65535): " << entry);
        start = comma + 1;
    }
    SL_APP("Get Config:PkProxyTypes=" << types);
    // Read without a default, so a missing key reaches readCommanderToken as null.
    readCommanderToken(Config.get<char*>(Util::COMMANDER_TOKEN_SECTION, Util::COMMANDER_TOKEN_KEY));
    m_commanderMaxTries = static_cast<uint32_t>(Config.getIntDefault("Keystone", "CommanderMaxTries", 3));
    m_commanderLoginTimeout = Config.getIntDefault("Keystone", "CommanderLoginTimeout", 30);
}

void KeystoneCrossData::readCommanderToken(const char* configured) {
    // Only a token the configuration writes out is taken: a missing one never falls back to the built-in
    // token every copy of the program knows, and an empty one would admit an empty token.
    std::string problem;
    if (configured == nullptr)
        problem =
            "Keystone.CommanderToken is missing: set the administration tools' token (the built-in token is "
            "taken only when the configuration names it)";
    else if (*configured == '\0')
        problem = "Keystone.CommanderToken is empty: set the administration tools' token";
    // A usable token replaces the current one and clears the problem. A bad one at start, with no
    // token yet, records the problem (listenCommanderSocket ends the process on it). A bad one on
    // a reload is logged and the old token stays.
    if (problem.empty()) {
        m_commanderToken = configured;
        // Stored separately as an atomic because other threads read the length while the string
        // itself is main-thread only.
        m_commanderTokenBytes.store(m_commanderToken.size(), std::memory_order_relaxed);
        m_commanderTokenProblem.clear();
    } else if (m_commanderToken.empty()) {
        m_commanderTokenProblem = problem;
    } else {
        SL_ERRO(problem << "; the token in use stays");
    }
}

void KeystoneCrossData::createEngine() {
    std::string scriptDir;
    std::string baseScript;
    {
        DECL_CONFIG();
        scriptDir = Config.getStringDefault("Keystone", "ScriptDir", "Keystone");
        baseScript = Config.getStringDefault("ScriptDir", "");
    }
    // Two settings are checked: Keystone.ScriptDir (keystone's folder) and the top-level ScriptDir
    // (the root). Both messages say "ScriptDir".
    if (scriptDir.empty()) CRITICAL_EXIT("critial error countered.process exiting.ScriptDir can't be empty!");
    SL_APP("Lua script dir:" << scriptDir);
    IF_NOT(!baseScript.empty()) {
        CRITICAL_EXIT("critial error countered.process exiting.. ScriptDir can't be empty!");
    }
    // The root is joined without a separator, which is why requireStartSettings asks for it to end
    // with "/".
    SetPBFolder((baseScript + "include/protobuf").c_str(), g_GlobalVars.bDebugging ? 1 : 0);
    m_pLuaEngine = new KeystoneLuaEngine(scriptDir);
    if (m_pLuaEngine->init_lua() != 0) CRITICAL_EXIT("critial error countered.process exiting.init_lua failed!");
    if (m_pLuaEngine->load_scripts() != 0) {
        // The half-loaded engine is freed and the pointer cleared before the exit, so OnAppExit
        // later finds nothing to shut down.
        delete m_pLuaEngine;
        m_pLuaEngine = nullptr;
        CRITICAL_EXIT("critial error countered.process exiting.keystone failed to load scripts!");
    }
    // The engine gets this object only after its scripts have loaded.
    m_pLuaEngine->setCrossData(this);
}

std::string KeystoneCrossData::disagreeingWaits() const {
    char text[320];
    // A logout whose save failed or went unanswered is asked again after the logout time-out or the answer
    // wait: a shorter keep gives its state up as lost at the first failure, before the save is tried again.
    if (m_stateKeepSeconds <= m_logoutTimeout + m_sceneAnswerWaitSeconds) {
        snprintf(
            text, sizeof(text),
            "settings disagree: Keystone.StateKeepSeconds=%lld must exceed Keystone.PlayerLogoutTimeout=%lld + "
            "Keystone.SceneAnswerWaitSeconds=%lld (a logout whose save failed is asked again before its state is "
            "given up as lost)",
            static_cast<long long>(m_stateKeepSeconds), static_cast<long long>(m_logoutTimeout),
            static_cast<long long>(m_sceneAnswerWaitSeconds));
        return text;
    }
    // A login waits for a state handed to a scene server that is away as long as the state keep: forgotten
    // sooner, that scene server is never told to save it when it comes back, and the state is counted lost.
    if (m_givenUpKeepSeconds < m_stateKeepSeconds) {
        snprintf(text, sizeof(text),
                 "settings disagree: Keystone.GivenUpKeepSeconds=%lld must be at least "
                 "Keystone.StateKeepSeconds=%lld (a state given up to a scene server that is away is remembered "
                 "while its login waits)",
                 static_cast<long long>(m_givenUpKeepSeconds), static_cast<long long>(m_stateKeepSeconds));
        return text;
    }
    return std::string();
}

void KeystoneCrossData::requireStartSettings() {
    DECL_CONFIG();
    for (const char* key : {"ProxyPort", "MapPort", "CommanderPort"}) start_setting::port(Config, "Keystone", key);
    for (const char* key : {"ProxyListenAddress", "MapListenAddress", "CommanderListenAddress"})
        requireListenAddress(Config, "Keystone", key, "127.0.0.1");
    start_setting::port(Config, "Vault", "Port");
    start_setting::textOr(Config, "Vault", "Host", "localhost", "vault's address");
    start_setting::text(Config, "Keystone", "CommanderToken",
                        "the administration tools' token (the built-in one is taken only when the file names it)");
    start_setting::text(Config, nullptr, "ScriptDir", "the script root, ending with \"/\"");
    start_setting::textOr(Config, "Keystone", "ScriptDir", "Keystone",
                          "the folder of keystone's scripts below ScriptDir");
}

bool KeystoneCrossData::init(bool bReload) {
    CrossData::init(bReload);
    // No engine yet means this is the start: required settings are checked only then.
    if (m_pLuaEngine == nullptr) requireStartSettings();
    // Saved so a reload whose waits disagree can restore all four together.
    const time_t logoutTimeout = m_logoutTimeout, answerWait = m_sceneAnswerWaitSeconds,
                 keep = m_stateKeepSeconds, givenUpKeep = m_givenUpKeepSeconds;
    readOwnSettings();
    // Only on a reload: at start the value just read is taken.
    if (m_pLuaEngine != nullptr && m_sceneAnswerWaitSeconds != answerWait) {
        // The scene servers keep their save wait below the value they were told when they registered.
        SL_ERRO("config reload: Keystone.SceneAnswerWaitSeconds is read at start only (the scene servers hold "
                "it); it stays " << answerWait);
        m_sceneAnswerWaitSeconds = answerWait;
    }
    // Checked once the configuration lock is released: an exit must not find it held.
    const std::string disagree = disagreeingWaits();
    if (!disagree.empty()) {
        // At start a disagreement goes to failWith. On a reload the four waits saved above are
        // restored.
        if (m_pLuaEngine == nullptr) start_setting::failWith(disagree);
        SL_ERRO("config reload: " << disagree << "; the previous values are kept");
        m_logoutTimeout = logoutTimeout;
        m_sceneAnswerWaitSeconds = answerWait;
        m_stateKeepSeconds = keep;
        m_givenUpKeepSeconds = givenUpKeep;
    }
    // The engine is created last, after every setting is read and checked.
    if (m_pLuaEngine == nullptr) createEngine();
    return true;
}

void KeystoneCrossData::shutdownWorld() {
    // m_worldShutDown makes the script shutdown run at most once, whether shutdown or OnAppExit
    // comes first.
    if (m_pLuaEngine == nullptr || m_worldShutDown) return;
    m_worldShutDown = true;
    m_pLuaEngine->call_shutdown_world();
}

void KeystoneCrossData::OnAppExit() {
    // The engine pointer is cleared at the end, so a second call returns here.
    if (m_pLuaEngine == nullptr) return;
    shutdownWorld();
    m_pLuaEngine->close();
    delete m_pLuaEngine;
    m_pLuaEngine = nullptr;
}
