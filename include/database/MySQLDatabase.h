// The MySQL (MariaDB client library) implementation of Database. Connections use the utf8mb4 character set,
// connect/read/write time-outs, and no automatic reconnect by the client library: on a lost connection
// (2006, 2008, 2013, 2014, 2055) the layer reconnects itself and retries only a statement that was never sent,
// or a read, outside a transaction. A connection lost inside a transaction fails every statement until the
// caller's COMMIT or ROLLBACK (COMMIT reports failure), so a half transaction is never committed silently.
// One thread per object; the thread that used it calls Shutdown (mysql_thread_end).
#pragma once

#include <mysql.h>

#include "database/Database.h"

// Seconds; a dead server must not block a worker for long.
const unsigned int DB_CONNECT_TIMEOUT_S = 10;
const unsigned int DB_READ_TIMEOUT_S = 60;
const unsigned int DB_WRITE_TIMEOUT_S = 60;

class MySQLDatabaseConnection : public DatabaseConnection {
public:
    ~MySQLDatabaseConnection() override;
    MYSQL* MySql = nullptr;
    bool inTransaction = false;  // the server reported an open transaction after the last statement
    bool broken = false;         // lost inside a transaction: statements fail until COMMIT / ROLLBACK
    bool lost = false;           // lost and not yet reconnected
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

    // Error number of the last failed statement (0 after a success); for tests and logs.
    unsigned int lastErrno() const { return m_lastErrno; }

    // Lost-connection error numbers of the client library.
    static bool isConnectionLost(unsigned int err);
    // True for a statement that only reads (SELECT, SHOW, DESCRIBE, EXPLAIN after blanks and comments).
    static bool isReadStatement(const char* sql);
    // 1 for COMMIT, 2 for ROLLBACK (first keyword), else 0.
    static int transactionEnd(const char* sql);

protected:
    bool _SendQuery(DatabaseConnection* con, const char* sql, bool retry) override;
    QueryResult* _StoreQueryResult(DatabaseConnection* con, bool bQueryLength, bool& ok) override;
    uint64_t _GetInsertId(DatabaseConnection* con) override;
    uint64_t _GetAffectedRows(DatabaseConnection* con) override;

    bool _HandleError(MySQLDatabaseConnection* con, unsigned int errorNumber);
    bool _Reconnect(MySQLDatabaseConnection* con);
    // A new handle with the options set and connected, or null (logged with `prefix`).
    MYSQL* openHandle(const char* prefix);

private:
    void noteStatus(MySQLDatabaseConnection* con);
    unsigned int m_lastErrno = 0;
};
