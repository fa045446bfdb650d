/*
 * Holds vault's configuration values, shared between the main thread and the workers. init fills
 * everything at start-up and refreshes the account-service texts, region limits, lost-link time
 * and allowed peers on reload, all under m_settingsMutex; the locking getters copy their values
 * under the same lock. On reload, an empty account-service text or a lost-link time that disagrees
 * with the MySQL outage wait keeps the previous value. A separate mutex guards the running-thread
 * count that Vault's startPool polls.
 */
#include "VaultCrossData.h"

#include <cstdio>

#include "PB_Lua/PB_Lua.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

namespace {

// An answer waits up to the outage bound for MySQL, and up to the lost-link time for its peer to come back.
std::string waitsText(int lostLinkTimeout, unsigned int outageWait) {
    // The sum is taken in long long so that adding the two values cannot overflow int. An empty
    // answer means the waits agree: lost link 300 and outage wait w agree only while 300 + w stays
    // below LOAD_KEEP_SECONDS.
    if (static_cast<long long>(lostLinkTimeout) + outageWait < LOAD_KEEP_SECONDS) return std::string();
    // snprintf cuts the line to the buffer size if it were longer.
    char text[320];
    snprintf(text, sizeof(text),
             "settings disagree: Vault.LostLinkTimeout=%d + Mysql.OutageWaitSeconds=%u must stay below %d s "
             "(how long keystone keeps a character load that has not been answered)",
             lostLinkTimeout, outageWait, LOAD_KEEP_SECONDS);
    return text;
}

}  // namespace

// Function-local static: built on the first call, once even under concurrent first calls.
VaultCrossData& VaultCrossData::getInstance() {
    static VaultCrossData s_instance;
    return s_instance;
}

// Has its own mutex, so workers can count themselves in while startPool polls without contending
// for the settings lock.
int VaultCrossData::getRunningThreadCount() {
    AutoLock lock(runningThreadCountMutex);
    return runningThreadCount;
}

void VaultCrossData::incRunningThreadCount() {
    AutoLock lock(runningThreadCountMutex);
    ++runningThreadCount;
}

size_t VaultCrossData::getRegionPaketCountMax() {
    AutoLock lock(m_settingsMutex);
    return regionPaketCountMax;
}
int VaultCrossData::getRegionConnectTimeout() {
    AutoLock lock(m_settingsMutex);
    return regionConnectTimeout;
}
int VaultCrossData::getRegionTotalTimeout() {
    AutoLock lock(m_settingsMutex);
    return regionTotalTimeout;
}
std::string VaultCrossData::getRegionServerDomain() {
    AutoLock lock(m_settingsMutex);
    return regionServerDomain;
}
std::string VaultCrossData::getRegionServerDomainAddGold() {
    AutoLock lock(m_settingsMutex);
    return regionServerDomainAddGold;
}
std::string VaultCrossData::getRegionServerToken() {
    AutoLock lock(m_settingsMutex);
    return regionServerToken;
}
std::string VaultCrossData::getScriptDir() {
    AutoLock lock(m_settingsMutex);
    return script_dir;
}
std::string VaultCrossData::getBindAddress() {
    AutoLock lock(m_settingsMutex);
    return bindAddress;
}
std::string VaultCrossData::getAllowPeers() {
    AutoLock lock(m_settingsMutex);
    return allowPeers;
}
int VaultCrossData::getLostLinkTimeout() {
    AutoLock lock(m_settingsMutex);
    return lostLinkTimeout;
}
// All five values are copied under one lock, so the caller gets one consistent set even during a
// reload.
void VaultCrossData::getMysqlConfig(std::string& h, std::string& d, std::string& u, std::string& p, int& pt) {
    AutoLock lock(m_settingsMutex);
    h = hostname;
    d = database;
    u = username;
    p = password;
    pt = port;
}
DatabaseTimeouts VaultCrossData::getMysqlTimeouts() {
    AutoLock lock(m_settingsMutex);
    return mysqlTimeouts;
}
std::string VaultCrossData::disagreeingWaits() {
    AutoLock lock(m_settingsMutex);
    return waitsText(lostLinkTimeout, mysqlTimeouts.outageWaitS);
}

// Runs on every configuration reload as well as at start-up. The fields read after the isReload
// switch are set only by the first call.
bool VaultCrossData::init(bool bReload) {
    // If the frame's own init fails, this returns before any vault setting changes.
    IF_NOT(CrossData::init(bReload)) return false;
    DECL_CONFIG();
    // The lock is held for the whole read, so no getter sees a half-updated set.
    AutoLock lock(m_settingsMutex);

    // The account-service settings: empty at start-up is fatal; an empty value in a reload keeps the old one.
    struct Text {
        const char* key;
        const char* logName;
        std::string* field;
        bool secret;
    } texts[] = {{"RegionServerDomain", "ServerDomain", &regionServerDomain, false},
                 {"RegionServerDomainAddGold", "ServerDomainAddGold", &regionServerDomainAddGold, false},
                 {"RegionServerToken", "ServerToken", &regionServerToken, true}};
    // The token is logged as *** when set and empty when not. At start-up an empty value goes to
    // start_setting::text for its key; in a reload the field keeps its previous value.
    for (const Text& t : texts) {
        const std::string v = Config.getStringDefault(t.key, "");
        SL_INFO("Get Config:<RegionThread " << t.logName << "=" << (t.secret ? (v.empty() ? "" : "***") : v)
                                            << ">");
        if (v.empty()) {
            if (!isReload)
                start_setting::text(Config, nullptr, t.key,
                                    t.secret ? "the account service's token" : "the account service's URL");
            SL_ERRO("config reload: " << t.key << " is empty, the previous value is kept");
            continue;
        }
        *t.field = v;
    }
    // Re-read on every reload; addRegionTask fetches it for each request.
    regionPaketCountMax = static_cast<size_t>(
        Config.getIntDefault("RegionPaketCountMax", static_cast<int>(REGION_PAKET_COUNT_MAX_DEFAULT)));
    // A negative time-out would mean none at all to the HTTP library: a hung service would hold a worker forever.
    regionConnectTimeout = Config.getIntDefault("RegionConnectTimeout", REGION_CONNECT_TIMEOUT_DEFAULT_S);
    if (regionConnectTimeout < 0) regionConnectTimeout = REGION_CONNECT_TIMEOUT_DEFAULT_S;
    regionTotalTimeout = Config.getIntDefault("RegionTotalTimeout", REGION_TOTAL_TIMEOUT_DEFAULT_S);
    if (regionTotalTimeout < 0) regionTotalTimeout = REGION_TOTAL_TIMEOUT_DEFAULT_S;
    SL_INFO("Get Config:<RegionThread ConnectTimeout=" << regionConnectTimeout << " TotalTimeout="
                                                       << regionTotalTimeout << ">");
    // Kept so that a reload whose waits disagree can restore it.
    const int previousLostLink = lostLinkTimeout;
    lostLinkTimeout = Config.getIntDefault("Vault", "LostLinkTimeout", LOST_LINK_TIMEOUT_DEFAULT_S);
    if (lostLinkTimeout < 0) lostLinkTimeout = LOST_LINK_TIMEOUT_DEFAULT_S;
    // At start-up the process checks this once everything is read (Vault::initialize).
    const std::string disagree = waitsText(lostLinkTimeout, mysqlTimeouts.outageWaitS);
    if (isReload && !disagree.empty()) {
        SL_ERRO("config reload: " << disagree << "; the previous Vault.LostLinkTimeout is kept");
        lostLinkTimeout = previousLostLink;
    }
    // Re-read on every reload, with empty as the default.
    allowPeers = Config.getStringDefault("Vault", "AllowPeers", "");
    // The first call sets isReload, so later calls stop here and leave every field below
    // untouched.
    if (isReload) return true;
    isReload = true;

    script_dir = start_setting::text(Config, "Vault", "ScriptDir", "the folder of vault's scripts below ScriptDir");
    // Appends "include/protobuf" directly to ScriptDir, so the root must end with "/".
    const std::string pbDir =
        start_setting::text(Config, nullptr, "ScriptDir", "the script root, ending with \"/\"") +
        "include/protobuf";
    SetPBFolder(pbDir.c_str(), static_cast<int>(g_GlobalVars.bDebugging));

    // The bounds 1-65535 match the uint16_t counts Vault casts them to.
    luaThreadCount = start_setting::integer(Config, nullptr, "LuaThreadCount", 1, 65535,
                                            "a number of script workers 1-65535");
    SL_INFO("Get Config:<LuaThread ThreadCount=" << luaThreadCount << ">");
    regionThreadCount = start_setting::integer(Config, nullptr, "RegionThreadCount", 1, 65535,
                                               "a number of account-service workers 1-65535");
    SL_INFO("Get Config:<RegionThread ThreadCount=" << regionThreadCount << ">");

    hostname = start_setting::text(Config, "Mysql", "hostname", "the MySQL server's address");
    database = start_setting::text(Config, "Mysql", "database", "the MySQL database's name");
    username = start_setting::text(Config, "Mysql", "username", "the MySQL account's name");
    // The only MySQL value not read through start_setting; it may stay empty.
    password = Config.getStringDefault("Mysql", "password", "");
    port = start_setting::port(Config, "Mysql", "port");
    SL_INFO("Get MysqlConfig: " << hostname << " " << port << " " << database);
    // Vault.Port is checked here at start-up; listenClientSocket reads it again itself.
    start_setting::port(Config, "Vault", "Port");
    // 0 and negative values read as the default: a time-out of 0 would mean none to the client library.
    const DatabaseTimeouts defaults;
    // 0 or a negative value gives the default, and anything positive is taken as is: -5 gives def,
    // 7 gives 7.
    auto seconds = [&](const char* key, unsigned int def) {
        const int v = Config.getIntDefault("Mysql", key, static_cast<int>(def));
        return v > 0 ? static_cast<unsigned int>(v) : def;
    };
    mysqlTimeouts.connectS = seconds("ConnectTimeoutSeconds", defaults.connectS);
    mysqlTimeouts.readS = seconds("ReadTimeoutSeconds", defaults.readS);
    mysqlTimeouts.writeS = seconds("WriteTimeoutSeconds", defaults.writeS);
    mysqlTimeouts.outageWaitS = seconds("OutageWaitSeconds", defaults.outageWaitS);
    SL_INFO("Get MysqlConfig: time-outs connect=" << mysqlTimeouts.connectS << " read=" << mysqlTimeouts.readS
                                                  << " write=" << mysqlTimeouts.writeS
                                                  << " outage wait=" << mysqlTimeouts.outageWaitS);
    bindAddress = requireListenAddress(Config, "Vault", "BindAddress", "127.0.0.1");
    return true;
}
