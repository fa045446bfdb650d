// Database access layer: an abstract Database with one MySQL implementation (MySQLDatabase.h), result sets
// whose current row is exposed as Field values, statement escaping and repair of lost connections.
// A Database object and every result set it made belong to one thread (a Lua worker); nothing here locks.
// Result sets are owned by the caller (DeleteQR, or the script object that holds one). Failures are answered
// as false / null / -1 and logged; field errors become script errors in the state set by setLuaState.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lua/StdString.h"
#include "lua/lua_bind_value.h"

struct lua_State;

// Formatted statements are built in a buffer of this size; one that does not fit is refused, never cut.
const size_t DB_SQL_FORMAT_BUF = 16384;
// Texts of this many bytes or more are not escaped.
const size_t DB_ESCAPE_MAX_LEN = 16384 * 4 * 4;

// How long a connection may take to connect, to read an answer and to write a statement, and how long a
// statement waits for a lost server to come back before it fails (seconds).
struct DatabaseTimeouts {
    unsigned int connectS = 10;
    unsigned int readS = 60;
    unsigned int writeS = 60;
    unsigned int outageWaitS = 60;
};

// One column of the current row. The text points into the client library's row: valid until the next
// NextRow or the deletion of the result set.
class Field {
public:
    void SetValue(const char* value) { mValue = value; }
    void SetLength(int32_t length) { mLength = length; }

    const char* GetString() const { return mValue; }
    float GetFloat() const;
    bool GetBool() const;
    uint32_t GetUInt32() const;
    int32_t GetInt32() const;
    uint64_t GetUInt64() const;
    int64_t GetInt64() const;
    // The bytes with their length (zeros kept); the empty text for SQL NULL or an unknown length.
    LuaString GetBinary2();

private:
    const char* mValue = nullptr;
    int32_t mLength = -1;
    LuaString m_ls{"", 0};
};

// A stored result set, positioned on its first row when made.
class QueryResult {
public:
    QueryResult(uint32_t fieldCount, uint32_t rowCount);
    virtual ~QueryResult();
    QueryResult(const QueryResult&) = delete;
    QueryResult& operator=(const QueryResult&) = delete;

    // Makes the next row current; false when there is none.
    virtual bool NextRow() = 0;

    uint32_t GetFieldCount() const { return mFieldCount; }
    uint32_t GetRowCount() const { return mRowCount; }
    void setLuaState(lua_State* L) { m_pL = L; }
    void setQueryLength(bool b) { mIsQueryLength = b; }

    // The column of `name` (the last one of that name); unknown names raise a script error (see fieldError).
    uint32_t getFieldIndex(LuaString name);
    // True when idx is a column; otherwise reports the bad index with `tag`.
    bool checkIndex(uint32_t idx, const char* tag);
    // Column `idx` of the current row. Requires: idx < GetFieldCount().
    Field& field(uint32_t idx) { return mCurrentRow[idx]; }

    const char* GetString(uint32_t idx);
    float GetFloat(uint32_t idx);
    uint32_t GetUInt32(uint32_t idx);
    int32_t GetInt32(uint32_t idx);
    uint64_t GetULong(uint32_t idx);
    int64_t GetLong(uint32_t idx);
    bool GetBool(uint32_t idx);
    LuaString GetBinary2(uint32_t idx);

    static void DeleteQR(QueryResult* qr) { delete qr; }

    // Error reporting of a bad column: logs, then raises in `L` (the calling state) when given, else in the
    // state set on the result set, else stops the process.
    void fieldError(lua_State* L, const char* logText, const char* errText);

protected:
    bool mIsQueryLength = false;
    uint32_t mFieldCount;
    uint32_t mRowCount;
    std::unique_ptr<Field[]> mCurrentRow;
    std::map<std::string, uint32_t> mFieldNameMap;
    lua_State* m_pL = nullptr;
    lua_State* m_pCallL = nullptr;  // the state of the script call in progress, if any

    friend class QueryResultCallScope;
};

// Marks the script state of a call on a result set, so that field errors are raised in that state.
class QueryResultCallScope {
public:
    QueryResultCallScope(QueryResult* qr, lua_State* L) : m_qr(qr), m_prev(qr->m_pCallL) { qr->m_pCallL = L; }
    ~QueryResultCallScope() { m_qr->m_pCallL = m_prev; }
    QueryResultCallScope(const QueryResultCallScope&) = delete;
    QueryResultCallScope& operator=(const QueryResultCallScope&) = delete;

private:
    QueryResult* m_qr;
    lua_State* m_prev;
};

class DatabaseConnection {
public:
    virtual ~DatabaseConnection() {}
};

class Database {
public:
    virtual ~Database() {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Type 1: a MySQLDatabase; any other type stops the process.
    static Database* CreateDatabaseInterface(uint32_t type);

    virtual bool Initialize(const char* host, unsigned int port, const char* user, const char* password,
                            const char* database, uint32_t connectionCount, uint32_t n, bool bNewExecThread,
                            bool bNewQueryThread) = 0;
    virtual void Shutdown() = 0;

    // printf-style statement; one that does not fit DB_SQL_FORMAT_BUF is refused (null / false).
    QueryResult* Query(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Runs sql; *ok (when given) is 1 when the statement ran. Null result: no rows, no columns or failure.
    virtual QueryResult* QueryNA(const char* sql, int* ok);
    virtual QueryResult* QueryBinary(const char* sql);
    virtual QueryResult* FQuery(const char* sql, DatabaseConnection* con);
    virtual bool FWaitExecute(const char* sql, DatabaseConnection* con);
    bool WaitExecute(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual bool WaitExecuteNA(const char* sql);
    bool Execute(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual bool ExecuteNA(const char* sql) { return WaitExecuteNA(sql); }
    virtual bool ExecuteAndGetInsertId(uint64_t& id, const char* sql);
    virtual bool ExecuteAndGetAffectedRows(int& rows, const char* sql);
    // Escapes with the connection's character set into out and answers it; false (out empty) when the text
    // is too long or there is no connection.
    virtual bool EscapeString(const char* text, size_t length, std::string& out) = 0;
    virtual bool SupportsReplaceInto() { return true; }
    virtual bool SupportsTableLocking() { return true; }

    DatabaseConnection* GetFreeConnection();
    // Used by the connections opened after the call (Initialize, reconnects).
    void setTimeouts(const DatabaseTimeouts& t) { mTimeouts = t; }
    const DatabaseTimeouts& getTimeouts() const { return mTimeouts; }
    // Asked while a statement waits for a lost server: true (the program is stopping) ends the wait at once
    // as the outage bound would. Runs on the thread that uses this object.
    void setStopCheck(std::function<bool()> check) { mStopCheck = std::move(check); }
    // A script call ended: a transaction it left behind (lost with its connection, or still open) must not
    // reach the next call. Answers whether something had to be reset.
    virtual bool endScriptCall() { return false; }
    void setLuaState(lua_State* L) { m_pL = L; }
    lua_State* getLuaState() const { return m_pL; }
    bool isConnected() const { return mConnectionCount > 0; }
    // Why the last Initialize could not open a connection (the client library's words); empty after one that
    // did.
    const std::string& setupFailure() const { return mSetupFailure; }
    // Whether that failure was a server that did not answer (not there, unreachable, gone, too busy): a later
    // try may mend it, where a refusal (of the account, of the database) takes a changed setting.
    bool setupUnreachable() const { return mSetupUnreachable; }

    // Script-facing forms (see DatabaseLua.cpp for the script classes).
    QueryResult* LuaQuery(const char* sql, int* ok) { return QueryNA(sql, ok); }
    bool LuaExecute(const char* sql) { return WaitExecuteNA(sql); }
    double LuaExecuteAndGetInsertId(const char* sql);
    double LuaExecuteAndGetAffectedRows(const char* sql);

protected:
    Database() {}
    virtual bool _SendQuery(DatabaseConnection* con, const char* sql, bool retry) = 0;
    // The result of the statement just run; ok false when it should have had one and could not be stored.
    virtual QueryResult* _StoreQueryResult(DatabaseConnection* con, bool bQueryLength, bool& ok) = 0;
    virtual uint64_t _GetInsertId(DatabaseConnection* con) = 0;
    virtual uint64_t _GetAffectedRows(DatabaseConnection* con) = 0;
    bool drainResult(DatabaseConnection* con);

    std::unique_ptr<std::unique_ptr<DatabaseConnection>[]> Connections;
    int32_t mConnectionCount = -1;
    std::string mHostname, mUsername, mPassword, mDatabaseName;
    std::string mSetupFailure;
    bool mSetupUnreachable = false;
    uint32_t mPort = 0;
    DatabaseTimeouts mTimeouts;
    std::function<bool()> mStopCheck;
    lua_State* m_pL = nullptr;

private:
    // Formats and runs a statement, waiting for the answer: the body of Execute and WaitExecute.
    bool executeFormatted(const char* format, va_list ap);
};

// Registers the script classes C_QueryResult and C_Database in L.
void regDatabaseClasses(lua_State* L);
// Pushes a script object owning qr (freed by dbFreeRecordset or the garbage collector); nil for null.
void pushOwnedQueryResult(lua_State* L, QueryResult* qr);
// Deletes the result set of the C_QueryResult object at idx and makes the object unusable; false when the
// value is not such an object (nothing touched).
bool freeQueryResultObject(lua_State* L, int idx);

LUA_BIND_TYPE_NAME(QueryResult, "11QueryResult");
LUA_BIND_TYPE_NAME(Database, "8Database");
