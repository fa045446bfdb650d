/*
 * Holds the gateway's settings as a process-wide singleton that other threads read through
 * atomics. The first init (reload false) checks the start settings and the secrets, and any bad
 * value ends the process. Every init, first or reload, re-reads the bounds and rates, replaces
 * non-positive values with defaults, and passes the online and waiting caps to the client manager
 * when one is set. The Lua engine is created on the first init that names a script dir, and
 * OnAppExit tears it down, also from the destructor.
 */
#include "ProxyCrossData.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ClientSocket.h"
#include "DebugMacros.h"
#include "PB_Lua/PB_Lua.h"
#include "ProxyLuaEngine.h"
#include "net/PeerProof.h"
#include "net/Socket.h"
#include "net/SocketMgr.h"
#include "util/ConfigFile.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

// Set by every init; a configured 0 means the default size.
std::atomic<uint32_t> g_uMaxClientPkgSize{DEFAULT_MAX_CLIENT_PKG_SIZE};

const char DEFAULT_REGISTER_SALT[] = "Hb7#qLz2!Rk9Vx4$Tm1Pw8&Nc5Jd";
const char DEFAULT_MONITOR_PREFIX[] = "Mon1torGate";
const char DEFAULT_MONITOR_SUFFIX[] = "Pr0be#42";
const char DEFAULT_ENCYPT_KEY_HEX[] = "5a3c960fe17b42d82ea569c317bd8450";
// These asserts fix the lengths of the built-in texts, so changing a default with another length
// stops the build.
static_assert(sizeof(DEFAULT_REGISTER_SALT) - 1 == 28, "register salt length");
static_assert(sizeof(DEFAULT_MONITOR_PREFIX) - 1 == 11, "monitor prefix length");
static_assert(sizeof(DEFAULT_MONITOR_SUFFIX) - 1 == 8, "monitor suffix length");

namespace {

// Defaults of the gateway's own bounds (README: settings).
const int DEFAULT_AUTH_DEADLINE_S = 30;
const int DEFAULT_REGISTER_BURST = 20;
const int DEFAULT_REGISTER_PER_S = 5;
const int DEFAULT_MONITOR_BURST = 10;
const int DEFAULT_MONITOR_PER_S = 2;
const int DEFAULT_MAX_BACKLOG_BYTES = 4 * 1024 * 1024;
const int DEFAULT_EXIT_DRAIN_S = 30;
// Descriptors kept from the client cap for everything else (links, log files, the epoll set, scripts): a
// quarter of the limit, at most this many.
const int64_t NON_CLIENT_DESCRIPTORS = 256;
// Client I/O threads accepted at start-up.
const int MAX_CLIENT_NET_THREADS = 64;
// Harbor.TicketKey: the shortest key taken, and how far past now a ticket's expiry may lie by default.
const size_t MIN_TICKET_KEY_CHARS = 32;
const int DEFAULT_TICKET_MAX_LIFE_S = 3600;

// A value of zero or below takes the default: positiveOr(-5, 30) gives 30, and positiveOr(45, 30)
// gives 45.
uint32_t positiveOr(int value, int def) { return static_cast<uint32_t>(value > 0 ? value : def); }

}  // namespace

void harborStartupFailure(const std::string& line) {
    PrintAndLogError("%s", line.c_str());
    SL_ERRO(line);
    // The log is pushed to its file before the hard exit, because std::_Exit runs no static
    // destructors or atexit handlers, so nothing flushes it later.
    log_service::instance()->forceToFile();
    std::fflush(stdout);
    // Exit code 1. The singleton's destructor, and with it OnAppExit, does not run.
    std::_Exit(1);
}

ProxyCrossData& ProxyCrossData::getInstance() {
    // Built on the first call, and C++11 makes that construction happen once even when first calls
    // overlap.
    static ProxyCrossData instance;
    return instance;
}

ProxyCrossData::ProxyCrossData() : m_packId(MIN_PACKID) {}

ProxyCrossData::~ProxyCrossData() { OnAppExit(); }

bool ProxyCrossData::parseKeyHex(const std::string& text, unsigned char out[ENCYPT_KEY_SIZE]) {
    if (text.size() != static_cast<size_t>(ENCYPT_KEY_SIZE) * 2) return false;
    // The whole text is checked first because strtoul would silently stop at a non-hex character.
    // On failure out is left untouched.
    for (size_t i = 0; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    for (int i = 0; i < ENCYPT_KEY_SIZE; ++i)
        out[i] = static_cast<unsigned char>(std::strtoul(text.substr(static_cast<size_t>(i) * 2, 2).c_str(), nullptr, 16));
    return true;
}

bool ProxyCrossData::isPrintableSecret(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c <= ' ' || c > '~') return false;
    return true;
}

void ProxyCrossData::requireStartSettings() {
    DECL_CONFIG();
    start_setting::port(Config, "Harbor", "Port");
    // The gateway's keystone: the first entry of the list (key 1, else the lowest).
    lua_bind::table keystones = Config.get<lua_bind::table>("Keystones");
    std::map<std::string, lua_bind::table> entries;
    Config.getMapTables(keystones, entries);
    const char* need = "a list with keystone's address and port, Keystones = { { Host = \"...\", ProxyPort = ... } }";
    if (entries.empty())
        start_setting::fail("Keystones",
                            Config.lookup(nullptr, "Keystones").type <= 0 ? "missing"  // nil or never read
                            : keystones.valid()                             ? "has no entry"
                                                                            : "is not a table",
                            need);
    auto first = entries.find("1");
    if (first == entries.end()) first = entries.begin();
    std::map<std::string, std::string> fields;
    Config.getMapStrings(first->second, fields);
    const std::string name = "Keystones[" + first->first + "]";
    if (fields["Host"].empty()) start_setting::fail(name + ".Host", "missing or empty", need);
    char* end = nullptr;
    const std::string& port = fields["ProxyPort"];
    const long value = std::strtol(port.c_str(), &end, 10);
    // end must reach the end of the text: "80x" stops at 'x' and fails, and "0" fails the range.
    if (port.empty() || *end != '\0' || value < 1 || value > 65535)
        start_setting::fail(name + ".ProxyPort", port.empty() ? "missing" : "\"" + port + "\" is not a port",
                            "keystone's gateway port (Keystone.ProxyPort), 1-65535");
    // The top-level ScriptDir is demanded only when Harbor.ScriptDir names scripts.
    if (!Config.getStringDefault("Harbor", "ScriptDir", "").empty())
        start_setting::text(Config, nullptr, "ScriptDir", "the script root, ending with \"/\"");
}

void ProxyCrossData::readSecrets() {
    DECL_CONFIG();
    m_registerSalt = Config.getStringDefault("Harbor", "RegisterSalt", DEFAULT_REGISTER_SALT);
    m_monitorPrefix = Config.getStringDefault("Harbor", "MonitorPrefix", DEFAULT_MONITOR_PREFIX);
    m_monitorSuffix = Config.getStringDefault("Harbor", "MonitorSuffix", DEFAULT_MONITOR_SUFFIX);
    // The values themselves are never logged: they are what clients prove they know.
    if (!isPrintableSecret(m_registerSalt) || !isPrintableSecret(m_monitorPrefix) ||
        !isPrintableSecret(m_monitorSuffix))
        start_setting::failWith("Harbor.RegisterSalt, Harbor.MonitorPrefix and Harbor.MonitorSuffix must be "
                                "printable texts without blanks");
    m_ticketKey = Config.getStringDefault("Harbor", "TicketKey", "");
    // An empty key is allowed, with a warning; a set key shorter than 32 characters fails below.
    if (m_ticketKey.empty())
        SL_WARN(
            "Harbor.TicketKey is not set: registers need no login ticket, so any client that knows the "
            "register salt can register as any player; "
            << (peerproof::openWithoutSecret() ? "OpenWithoutSecret = 1: registers are taken from any address"
                                               : "registers are taken from loopback clients only "
                                                 "(OpenWithoutSecret = 1 takes them from any address)"));
    unsigned char key[ENCYPT_KEY_SIZE];
    if (!parseKeyHex(Config.getStringDefault("Harbor", "EncyptKey", DEFAULT_ENCYPT_KEY_HEX), key))
        start_setting::failWith("Harbor.EncyptKey must be 32 hexadecimal characters");
    setEncyptKey(key);
    // The built-in values ship in this source and in every client built from it: anyone may know them.
    unsigned char builtInKey[ENCYPT_KEY_SIZE];
    const bool keyIsBuiltIn =
        parseKeyHex(DEFAULT_ENCYPT_KEY_HEX, builtInKey) && std::memcmp(key, builtInKey, sizeof(key)) == 0;
    const std::pair<const char*, bool> secrets[] = {
        {"Harbor.RegisterSalt", m_registerSalt == DEFAULT_REGISTER_SALT},
        {"Harbor.EncyptKey", keyIsBuiltIn},
        {"Harbor.MonitorPrefix", m_monitorPrefix == DEFAULT_MONITOR_PREFIX},
        {"Harbor.MonitorSuffix", m_monitorSuffix == DEFAULT_MONITOR_SUFFIX},
    };
    std::string builtIn;
    for (const auto& s : secrets)
        if (s.second) builtIn += builtIn.empty() ? s.first : std::string(", ") + s.first;
    if (!builtIn.empty())
        SL_WARN("settings left at their built-in values, known to anyone with this source or a client: "
                << builtIn << "; set your own");

    if (Config.lookup(nullptr, "ClientNetThreadNum").type > 0)  // set at all: missing means 1
        start_setting::integer(Config, nullptr, "ClientNetThreadNum", 1, MAX_CLIENT_NET_THREADS,
                               "a number of client threads 1-" + std::to_string(MAX_CLIENT_NET_THREADS));

    // A short key can be guessed offline from one ticket seen: every mac is a test of a guess.
    if (!m_ticketKey.empty() && m_ticketKey.size() < MIN_TICKET_KEY_CHARS)
        start_setting::failWith("Harbor.TicketKey must be at least " + std::to_string(MIN_TICKET_KEY_CHARS) +
                                " characters, got " + std::to_string(m_ticketKey.size()));
    const int maxLife = Config.getIntDefault("Harbor", "TicketMaxLifeSeconds", DEFAULT_TICKET_MAX_LIFE_S);
    if (maxLife < 1)
        start_setting::failWith("Harbor.TicketMaxLifeSeconds must be at least 1, got " + std::to_string(maxLife));
    // Above 0 only, so the cast to unsigned cannot wrap.
    m_ticketMaxLifeSeconds = static_cast<uint64_t>(maxLife);
}

bool ProxyCrossData::init(bool reload) {
    if (!CrossData::init(reload)) return false;
    DECL_CONFIG();
    // The secrets, the ticket key and the start checks are read only at start, so a reload does
    // not change them.
    if (!reload) {
        if (m_packId < MIN_PACKID) m_packId = MIN_PACKID;
        requireStartSettings();
        readSecrets();
    }

    const uint32_t maxOnline = positiveOr(Config.getIntDefault("MaxOnlinePlayerNum", 3000), 3000);
    const uint32_t maxWait = positiveOr(Config.getIntDefault("MaxWaitPlayerNum", 3000), 3000);
    SL_APP("Get CC:MaxOnlinePlayerNum:" << maxOnline);
    SL_APP("Get CC:MaxWaitPlayerNum:" << maxWait);
    // The caps reach the client manager only when one has been set.
    if (m_clientMgr != nullptr) m_clientMgr->setCaps(maxOnline, maxWait);
    m_socketEachProcNum = positiveOr(Config.getIntDefault("SocketEachProcNum", 100), 100);
    SL_APP("Get CC:SocketEachProcNum:" << m_socketEachProcNum.load());
    m_maxDelayPacketNum = positiveOr(Config.getIntDefault("MaxDelayPacketNum", 100000), 100000);
    SL_APP("Get Config:MaxDelayPacketNum=" << m_maxDelayPacketNum.load());

    // Seconds x 1000 must stay a sane positive span: negative or huge values are clamped into 1..60 s.
    int delay = Config.getIntDefault("Harbor", "ClientLogoutDelay", MAX_CLIENT_LOGOUT_DELAY_S);
    // Example: 0 becomes 1 and 100 becomes MAX_CLIENT_LOGOUT_DELAY_S.
    if (delay < 1) delay = 1;
    if (delay > MAX_CLIENT_LOGOUT_DELAY_S) delay = MAX_CLIENT_LOGOUT_DELAY_S;
    m_noticeClientLogoutTime = delay;
    SL_APP("Get Proxy:ClientLogoutDelay=" << delay);

    uint32_t pkg = static_cast<uint32_t>(Config.getIntDefault("Harbor", "MaxClientPkgSize", 0));
    if (pkg == 0) pkg = DEFAULT_MAX_CLIENT_PKG_SIZE;
    g_uMaxClientPkgSize = pkg;
    SL_APP("Get Proxy:MaxClientPkgSize=" << pkg);

    m_maxBacklogBytes = positiveOr(Config.getIntDefault("Harbor", "MaxBacklogBytes", DEFAULT_MAX_BACKLOG_BYTES),
                                   DEFAULT_MAX_BACKLOG_BYTES);
    // Harbor.MaxOutputBytes, when set, is the client output bound in bytes; otherwise NetBuffer's applies.
    const int maxOutput = Config.getIntDefault("Harbor", "MaxOutputBytes", 0);
    // Only a positive value replaces the bound. A later reload without the setting leaves the
    // earlier value in place.
    if (maxOutput > 0) {
        SocketBounds bounds = Socket::getBounds();
        bounds.clientOutputMax = static_cast<uint64_t>(maxOutput);
        Socket::setBounds(bounds);
    }
    m_authDeadlineSec = positiveOr(Config.getIntDefault("Harbor", "AuthDeadline", DEFAULT_AUTH_DEADLINE_S),
                                   DEFAULT_AUTH_DEADLINE_S);
    m_registerBurst = positiveOr(Config.getIntDefault("Harbor", "RegisterBurst", DEFAULT_REGISTER_BURST),
                                 DEFAULT_REGISTER_BURST);
    m_registerPerSec = positiveOr(Config.getIntDefault("Harbor", "RegisterPerSecond", DEFAULT_REGISTER_PER_S),
                                  DEFAULT_REGISTER_PER_S);
    m_monitorBurst = positiveOr(Config.getIntDefault("Harbor", "MonitorBurst", DEFAULT_MONITOR_BURST),
                                DEFAULT_MONITOR_BURST);
    m_monitorPerSec = positiveOr(Config.getIntDefault("Harbor", "MonitorPerSecond", DEFAULT_MONITOR_PER_S),
                                 DEFAULT_MONITOR_PER_S);
    m_maxConnectionsPerAddress =
        positiveOr(Config.getIntDefault("Harbor", "MaxConnectionsPerAddress",
                                        ProxyCrossData::DEFAULT_CONNECTIONS_PER_ADDRESS),
                   ProxyCrossData::DEFAULT_CONNECTIONS_PER_ADDRESS);
    m_exitDrainSec = positiveOr(Config.getIntDefault("Harbor", "ExitDrainSeconds", DEFAULT_EXIT_DRAIN_S),
                                DEFAULT_EXIT_DRAIN_S);
    SL_APP("Get Proxy:MaxBacklogBytes="
           << m_maxBacklogBytes.load() << ", MaxOutputBytes=" << Socket::getBounds().clientOutputMax
           << ", AuthDeadline=" << m_authDeadlineSec.load() << ", RegisterBurst=" << m_registerBurst.load()
           << ", RegisterPerSecond=" << m_registerPerSec.load() << ", MonitorBurst=" << m_monitorBurst.load()
           << ", MonitorPerSecond=" << m_monitorPerSec.load() << ", MaxConnectionsPerAddress="
           << m_maxConnectionsPerAddress.load() << ", ExitDrainSeconds=" << m_exitDrainSec.load());

    m_clientPacketsPerSec =
        positiveOr(Config.getIntDefault("Harbor", "ClientPacketsPerSecond", DEFAULT_CLIENT_PACKETS_PER_S),
                   DEFAULT_CLIENT_PACKETS_PER_S);
    m_clientBytesPerSec =
        positiveOr(Config.getIntDefault("Harbor", "ClientBytesPerSecond", DEFAULT_CLIENT_BYTES_PER_S),
                   DEFAULT_CLIENT_BYTES_PER_S);
    m_unregPacketsPerSec = positiveOr(
        Config.getIntDefault("Harbor", "UnregisteredPacketsPerSecond", DEFAULT_UNREGISTERED_PACKETS_PER_S),
        DEFAULT_UNREGISTERED_PACKETS_PER_S);
    m_unregBytesPerSec = positiveOr(
        Config.getIntDefault("Harbor", "UnregisteredBytesPerSecond", DEFAULT_UNREGISTERED_BYTES_PER_S),
        DEFAULT_UNREGISTERED_BYTES_PER_S);
    // Counted after the descriptor limit is raised, so the cap follows the raised limit.
    m_maxClientConnections = clientConnectionCap(Config.getIntDefault("Harbor", "MaxClientConnections", 0));
    SL_APP("Get Proxy:MaxClientConnections="
           << m_maxClientConnections.load() << ", ClientPacketsPerSecond=" << m_clientPacketsPerSec.load()
           << ", ClientBytesPerSecond=" << m_clientBytesPerSec.load() << ", UnregisteredPacketsPerSecond="
           << m_unregPacketsPerSec.load() << ", UnregisteredBytesPerSecond=" << m_unregBytesPerSec.load());

    const std::string dir = Config.getStringDefault("Harbor", "ScriptDir", "");
    // Only the first init that names a dir builds the engine; a reload with another dir keeps the
    // engine it has.
    if (!dir.empty() && !m_pLuaEngine) createLuaEngine(dir);
    return true;
}

void ProxyCrossData::createLuaEngine(const std::string& dir) {
    SL_INFO("Lua script dir:" << dir);
    // The protobuf folder sits under the top-level ScriptDir, while the engine loads from the
    // Harbor dir.
    const std::string base = objConfigFile.getStringDefault("ScriptDir", "");
    IF_NOT(!base.empty()) {
        harborStartupFailure("critial error countered.process exiting.ScriptDir can't be empty!");
    }
    SetPBFolder((base + "include/protobuf").c_str(), g_GlobalVars.bDebugging ? 1 : 0);
    m_pLuaEngine.reset(new ProxyLuaEngine(dir));
    if (m_pLuaEngine->init_lua() != 0) harborStartupFailure("m_pLuaEngine->init_lua() == 0 failed");
    m_pLuaEngine->setCrossData(this);
    IF_NOT(m_pLuaEngine->load_scripts() == 0) {
        // The engine is destroyed before the process ends.
        m_pLuaEngine.reset();
        harborStartupFailure("critial error countered.process exiting.harbor failed to load scripts!");
    }
    const char* missing = m_pLuaEngine->firstMissingHandler();
    if (missing != nullptr) {
        m_pLuaEngine.reset();
        harborStartupFailure(std::string("critial error countered.process exiting.harbor scripts lack the entry "
                                         "point ") + missing + " (Harbor.ScriptDir=" + dir + ")");
    }
}

uint32_t ProxyCrossData::clientConnectionCap(int configured) {
    // A client beyond the cap is refused at accept; at the descriptor limit the listener could only reset
    // pending connections, and the gateway's own links and files would fail to open.
    const int64_t limit = SocketMgr::raiseDescriptorLimit();
    // Example: limit 1024 gives room 1024 - min(256, 256) = 768, and limit 100 gives 100 - 25 =
    // 75. A limit of 0 or below still yields a cap of 1.
    const int64_t room = limit - std::min<int64_t>(NON_CLIENT_DESCRIPTORS, limit / 4);
    const uint32_t most = static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(room, UINT32_MAX)));
    // Unset or non-positive means as many as the descriptors allow.
    if (configured <= 0) return most;
    if (static_cast<uint32_t>(configured) > most) {
        SL_WARN("Harbor.MaxClientConnections=" << configured << " is beyond the descriptor limit " << limit
                                               << ", " << most << " used");
        return most;
    }
    return static_cast<uint32_t>(configured);
}

uint32_t ProxyCrossData::getNextPackId() {
    // The count goes up before it is returned, so the first id is MIN_PACKID + 1. On reaching
    // MAX_PACKID it returns MIN_PACKID, so MAX_PACKID itself is never returned.
    ++m_packId;
    if (m_packId >= MAX_PACKID) m_packId = MIN_PACKID;
    return m_packId;
}

void ProxyCrossData::OnAppExit() {
    // Without an engine there is nothing to close, so a second call does nothing.
    if (!m_pLuaEngine) return;
    // The protobuf definitions are removed before the Lua state closes.
    removepb();
    m_pLuaEngine->close();
    m_pLuaEngine.reset();
}
