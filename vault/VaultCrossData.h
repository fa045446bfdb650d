// VaultCrossData: the settings of vault shared by the main thread and the workers. init runs on the main
// thread (start-up and configuration reloads); workers read copies taken under m_settingsMutex, so a reload
// never hands them a text that is being replaced. Counts, MySQL settings and the script folder are read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "database/Database.h"
#include "net/CrossData.h"
#include "net/LoadKeep.h"
#include "thread/Mutex.h"

// Default queue length above which a region request is refused at once.
const size_t REGION_PAKET_COUNT_MAX_DEFAULT = 1000;
// Default seconds an account-service request may take to connect, and in all.
const int REGION_CONNECT_TIMEOUT_DEFAULT_S = 10;
const int REGION_TOTAL_TIMEOUT_DEFAULT_S = 30;
// Default seconds a lost peer link waits for its peer to come back before it is reaped.
const int LOST_LINK_TIMEOUT_DEFAULT_S = 300;

class VaultCrossData : public CrossData {
public:
    static VaultCrossData& getInstance();

    bool init(bool bReload) override;

    int getLuaThreadCount() const { return luaThreadCount; }
    int getRegionThreadCount() const { return regionThreadCount; }
    int getRunningThreadCount();
    void incRunningThreadCount();
    size_t getRegionPaketCountMax();
    int getRegionConnectTimeout();
    int getRegionTotalTimeout();
    std::string getRegionServerDomain();
    std::string getRegionServerDomainAddGold();
    std::string getRegionServerToken();
    std::string getScriptDir();
    void getMysqlConfig(std::string& host, std::string& db, std::string& user, std::string& password, int& port);
    // Mysql.ConnectTimeoutSeconds, ReadTimeoutSeconds, WriteTimeoutSeconds, OutageWaitSeconds (read once).
    DatabaseTimeouts getMysqlTimeouts();
    std::string getBindAddress();
    std::string getAllowPeers();
    int getLostLinkTimeout();
    // The line that says how the waits read disagree (see the README's waits), or empty when they agree.
    std::string disagreeingWaits();

private:
    VaultCrossData() = default;

    int luaThreadCount = 0;
    int regionThreadCount = 0;
    Mutex runningThreadCountMutex;
    int runningThreadCount = 0;  // guarded by runningThreadCountMutex

    Mutex m_settingsMutex;  // guards every field below
    std::string regionServerDomain;
    std::string regionServerDomainAddGold;
    std::string regionServerToken;
    size_t regionPaketCountMax = REGION_PAKET_COUNT_MAX_DEFAULT;
    int regionConnectTimeout = REGION_CONNECT_TIMEOUT_DEFAULT_S;
    int regionTotalTimeout = REGION_TOTAL_TIMEOUT_DEFAULT_S;
    std::string hostname, database, username, password;
    int port = 0;
    DatabaseTimeouts mysqlTimeouts;
    bool isReload = false;
    std::string script_dir;
    std::string bindAddress;
    std::string allowPeers;
    int lostLinkTimeout = LOST_LINK_TIMEOUT_DEFAULT_S;
};
