// The MySQL (MariaDB client library) implementation of Database. Connections use the utf8mb4 character set,
// the connect/read/write time-outs of DatabaseTimeouts, and no automatic reconnect by the client library: the
// layer repairs lost connections itself (2006, 2008, 2013, 2014, 2055, or an idle connection the server
// closed, seen before a statement goes out). A statement that was never sent waits for the server with
// back-off, up to DatabaseTimeouts::outageWaitS from the start of the outage, and then runs once; past that
// bound statements fail at once (one reconnect try every few seconds) until the server answers again, and
// the outage is logged once when it starts, passes the bound and ends. A statement whose answer was lost
// is repeated only when it is a read outside a transaction. A connection lost inside a transaction, or a
// transaction start (BEGIN, START TRANSACTION) that failed, fails every statement until the caller's COMMIT
// or ROLLBACK (COMMIT reports failure), or until the script call ends (endScriptCall), so a half transaction
// is never committed silently, nor run statement by statement outside one. A stop check (setStopCheck) ends
// the outage wait at once.
// One thread per object; the thread that used it calls Shutdown (mysql_thread_end).
#pragma once

#include <mysql.h>

#include "database/Database.h"

// Longest pause between two reconnect tries of an outage.
const uint64_t DB_RECONNECT_BACKOFF_MAX_US = 2000 * 1000;

class MySQLDatabaseConnection : public DatabaseConnection {
public:
    ~MySQLDatabaseConnection() override;
    MYSQL* MySql = nullptr;
    bool inTransaction = false;  // the server reported an open transaction after the last statement
    bool broken = false;         // transaction lost or never begun: statements fail until COMMIT / ROLLBACK
    bool lost = false;           // lost and not yet reconnected
    uint64_t lostSinceUs = 0;    // when the outage began (0: none)
    bool pastBound = false;      // the outage outlasted the wait bound: statements fail at once
    uint64_t nextTryUs = 0;      // next reconnect try past the bound
    uint32_t reconnectTries = 0; // failed tries in this outage
    uint32_t refused = 0;        // statements failed unsent in this outage
};

class MySQLQueryResult : public QueryResult {
public:
    MySQLQueryResult(MYSQL_RES* res, uint32_t fieldCount, uint32_t rowCount);
    ~MySQLQueryResult() override;
    bool NextRow() override;

private:
    MYSQL_RES* mResult;
};

class MySQLDatabase : public Database {
public:
    MySQLDatabase() {}
    ~MySQLDatabase() override;

    bool Initialize(const char* host, unsigned int port, const char* user, const char* password,
                    const char* database, uint32_t connectionCount, uint32_t n, bool bNewExecThread,
                    bool bNewQueryThread) override;
    void Shutdown() override;
    bool EscapeString(const char* text, size_t length, std::string& out) override;
    bool endScriptCall() override;

    // Error number of the last failed statement (0 after a success); for tests and logs.
    unsigned int lastErrno() const { return m_lastErrno; }

    // Lost-connection error numbers of the client library.
    static bool isConnectionLost(unsigned int err);
    // A connect error that says no server answered (see Database::setupUnreachable).
    static bool isUnreachable(unsigned int err);
    // True for a statement that only reads (SELECT, SHOW, DESCRIBE, EXPLAIN after blanks and comments).
    static bool isReadStatement(const char* sql);
    // 1 for COMMIT, 2 for ROLLBACK (first keyword), else 0.
    static int transactionEnd(const char* sql);
    // True for BEGIN and START TRANSACTION.
    static bool transactionStart(const char* sql);

protected:
    bool _SendQuery(DatabaseConnection* con, const char* sql, bool retry) override;
    QueryResult* _StoreQueryResult(DatabaseConnection* con, bool bQueryLength, bool& ok) override;
    uint64_t _GetInsertId(DatabaseConnection* con) override;
    uint64_t _GetAffectedRows(DatabaseConnection* con) override;

    bool _HandleError(MySQLDatabaseConnection* con, unsigned int errorNumber);
    bool _Reconnect(MySQLDatabaseConnection* con);
    // A new handle with the options set and connected, or null (logged with `prefix` unless quiet).
    MYSQL* openHandle(const char* prefix, bool quiet = false);

private:
    // The statement itself, repairs included; _SendQuery adds what a failed transaction start leaves.
    bool sendStatement(MySQLDatabaseConnection* con, const char* sql, bool retry);
    bool stopRequested() const { return mStopCheck && mStopCheck(); }
    // Sleeps up to us, waking early when a stop is requested.
    void pauseUnlessStopped(uint64_t us) const;
    void noteStatus(MySQLDatabaseConnection* con);
    // Marks the connection lost (the start of an outage); a transaction on it is lost too.
    void markLost(MySQLDatabaseConnection* con, const char* sql);
    // True when the server closed the idle connection (or it holds bytes nobody asked for).
    static bool closedByServer(MySQLDatabaseConnection* con);
    // Reconnects a lost connection, waiting for the server within the outage bound; false when it stays lost.
    bool awaitReconnect(MySQLDatabaseConnection* con);
    unsigned int m_lastErrno = 0;
    bool m_answered = false;  // the last statement went out and the server answered it
};
