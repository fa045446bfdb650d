// Statement helpers shared by every Database implementation, result sets and their fields.
#include "database/Database.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "database/MySQLDatabase.h"
#include "lauxlib.h"
#include "util/LogService.h"

// ---- Field ------------------------------------------------------------------------------------------------
float Field::GetFloat() const { return mValue ? static_cast<float>(atof(mValue)) : 0.0f; }
// Null is false; otherwise any text whose atoi value is nonzero. Both "0" and "abc" give false.
bool Field::GetBool() const { return mValue != nullptr && atoi(mValue) != 0; }
// The long is narrowed modulo 2^32, so "-1" reads as 4294967295.
uint32_t Field::GetUInt32() const { return mValue ? static_cast<uint32_t>(atol(mValue)) : 0; }
int32_t Field::GetInt32() const { return mValue ? static_cast<int32_t>(atol(mValue)) : 0; }

// Null or text that sscanf cannot read as a number gives 0.
uint64_t Field::GetUInt64() const {
    unsigned long v = 0;
    if (mValue == nullptr || sscanf(mValue, "%lu", &v) != 1) return 0;
    return v;
}

int64_t Field::GetInt64() const {
    long v = 0;
    if (mValue == nullptr || sscanf(mValue, "%ld", &v) != 1) return 0;
    return v;
}

// The result is stored in m_ls and built from mLength rather than a terminator, so zero bytes
// inside the value are kept. A negative length gives an empty string.
LuaString Field::GetBinary2() {
    if (mValue != nullptr && mLength >= 0) {
        m_ls = LuaString{mValue, static_cast<size_t>(mLength)};
    } else {
        m_ls = LuaString{"", 0};
    }
    return m_ls;
}

// ---- QueryResult ------------------------------------------------------------------------------------------
QueryResult::QueryResult(uint32_t fieldCount, uint32_t rowCount)
    : mFieldCount(fieldCount), mRowCount(rowCount), mCurrentRow(new Field[fieldCount]) {}

QueryResult::~QueryResult() {}

// The Lua error goes to the first state available among the given one, m_pCallL and m_pL.
// luaL_error does not return, so the assert runs only when there is no state to raise in.
void QueryResult::fieldError(lua_State* L, const char* logText, const char* errText) {
    SL_ERRO(logText);
    lua_State* target = L != nullptr ? L : (m_pCallL != nullptr ? m_pCallL : m_pL);
    if (target != nullptr) luaL_error(target, "%s", errText);
    MY_ASSERT(!"db field not found");
}

// Returns false only when fieldError found no Lua state to raise in; otherwise the error unwinds
// past this call.
bool QueryResult::checkIndex(uint32_t idx, const char* tag) {
    if (idx < mFieldCount) return true;
    char logText[256];
    char errText[256];
    snprintf(logText, sizeof(logText), "\n\n !!!!db field not found..field index:%u operation:%s.", idx, tag);
    snprintf(errText, sizeof(errText), "\n\n !!!!db field not found..idx:%d operation:%s.\n\n",
             static_cast<int>(idx), tag);
    fieldError(nullptr, logText, errText);
    return false;
}

// A null name is looked up as the empty key. An unknown name raises through fieldError and yields
// 0 only when no state is available.
uint32_t QueryResult::getFieldIndex(LuaString name) {
    std::string key(name.str != nullptr ? name.str : "", name.str != nullptr ? name.len : 0);
    auto it = mFieldNameMap.find(key);
    if (it != mFieldNameMap.end()) return it->second;
    std::string logText = "\n\n !!!!db field not found..field:" + key + " operation:getFieldIndex.";
    std::string errText = "\n\n !!!!db field not found..field:" + key + " operation:getFieldIndex.\n\n";
    fieldError(nullptr, logText.c_str(), errText.c_str());
    return 0;
}

// The tag "getDBDataError" is the one the script getter getString passes for the same check.
const char* QueryResult::GetString(uint32_t idx) {
    return checkIndex(idx, "getDBDataError") ? mCurrentRow[idx].GetString() : nullptr;
}
float QueryResult::GetFloat(uint32_t idx) { return checkIndex(idx, "GetFloat") ? mCurrentRow[idx].GetFloat() : 0; }
uint32_t QueryResult::GetUInt32(uint32_t idx) {
    return checkIndex(idx, "GetUInt32") ? mCurrentRow[idx].GetUInt32() : 0;
}
int32_t QueryResult::GetInt32(uint32_t idx) { return checkIndex(idx, "GetInt32") ? mCurrentRow[idx].GetInt32() : 0; }
uint64_t QueryResult::GetULong(uint32_t idx) {
    return checkIndex(idx, "GetULong") ? mCurrentRow[idx].GetUInt64() : 0;
}
int64_t QueryResult::GetLong(uint32_t idx) { return checkIndex(idx, "GetLong") ? mCurrentRow[idx].GetInt64() : 0; }
bool QueryResult::GetBool(uint32_t idx) { return checkIndex(idx, "GetBool") && mCurrentRow[idx].GetBool(); }
LuaString QueryResult::GetBinary2(uint32_t idx) {
    return checkIndex(idx, "GetBinary2") ? mCurrentRow[idx].GetBinary2() : LuaString{"", 0};
}

// ---- Database ---------------------------------------------------------------------------------------------
Database* Database::CreateDatabaseInterface(uint32_t type) {
    // Only type 1 is known; any other type ends the process.
    if (type == 1) return new MySQLDatabase();
    CRITICAL_EXIT("Database::CreateDatabaseInterface unknown type %u", type);
}

// Always hands out the first connection, or null when there is no connection array or its count is
// 0 or below.
DatabaseConnection* Database::GetFreeConnection() {
    if (mConnectionCount <= 0 || !Connections) return nullptr;
    return Connections[0].get();
}

namespace {
// Formats into buf; false (logged) when the statement does not fit or cannot be formatted.
bool formatStatement(char* buf, const char* format, va_list ap) {
    // vsnprintf returns the full length without the terminator, so n equal to the buffer size
    // means truncation. With an N-byte buffer, a statement of N characters needs N+1 bytes and is
    // refused.
    const int n = vsnprintf(buf, DB_SQL_FORMAT_BUF, format, ap);
    if (n < 0 || static_cast<size_t>(n) >= DB_SQL_FORMAT_BUF) {
        SL_ERRO("Sql statement refused: " << n << " characters do not fit " << DB_SQL_FORMAT_BUF);
        return false;
    }
    return true;
}
}  // namespace

// Gives null when formatting fails; otherwise the result of QueryNA with no status output.
QueryResult* Database::Query(const char* format, ...) {
    char buf[DB_SQL_FORMAT_BUF];
    va_list ap;
    va_start(ap, format);
    const bool ok = formatStatement(buf, format, ap);
    va_end(ap);
    return ok ? QueryNA(buf, nullptr) : nullptr;
}

// Consumes ap once, so each variadic caller does its own va_start and va_end around the call.
bool Database::executeFormatted(const char* format, va_list ap) {
    char buf[DB_SQL_FORMAT_BUF];
    return formatStatement(buf, format, ap) && WaitExecuteNA(buf);
}

bool Database::WaitExecute(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const bool ok = executeFormatted(format, ap);
    va_end(ap);
    return ok;
}

// The same statement as WaitExecute: both wait for the server's answer.
bool Database::Execute(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const bool ok = executeFormatted(format, ap);
    va_end(ap);
    return ok;
}

// Uses the given connection instead of GetFreeConnection and ignores the stored flag.
QueryResult* Database::FQuery(const char* sql, DatabaseConnection* con) {
    if (con == nullptr || sql == nullptr) return nullptr;
    if (!_SendQuery(con, sql, false)) return nullptr;
    bool ok = true;
    return _StoreQueryResult(con, true, ok);
}

// *ok is reset to 0 first, so every early return reports failure.
QueryResult* Database::QueryNA(const char* sql, int* ok) {
    if (ok != nullptr) *ok = 0;
    DatabaseConnection* con = GetFreeConnection();
    if (con == nullptr || sql == nullptr) return nullptr;
    if (!_SendQuery(con, sql, false)) return nullptr;
    bool stored = true;
    // Lengths are always fetched, so binary columns keep their bytes past a zero byte.
    QueryResult* qr = _StoreQueryResult(con, true, stored);
    if (ok != nullptr) *ok = stored ? 1 : 0;
    return qr;
}

QueryResult* Database::QueryBinary(const char* sql) { return QueryNA(sql, nullptr); }

// Reports only whether the send succeeded; no result is read here.
bool Database::FWaitExecute(const char* sql, DatabaseConnection* con) {
    if (con == nullptr || sql == nullptr) return false;
    return _SendQuery(con, sql, false);
}

// A statement that produced rows must not leave them pending on the connection: false when they could not
// be read.
bool Database::drainResult(DatabaseConnection* con) {
    // The result is fetched without lengths and deleted straight away; only the success flag
    // matters.
    bool stored = true;
    delete _StoreQueryResult(con, false, stored);
    return stored;
}

bool Database::WaitExecuteNA(const char* sql) {
    DatabaseConnection* con = GetFreeConnection();
    if (con == nullptr || sql == nullptr) return false;
    if (!_SendQuery(con, sql, false)) return false;
    return drainResult(con);
}

// id is written as soon as the send succeeds, even if the drain then fails and false is returned.
bool Database::ExecuteAndGetInsertId(uint64_t& id, const char* sql) {
    DatabaseConnection* con = GetFreeConnection();
    if (con == nullptr || sql == nullptr || !_SendQuery(con, sql, false)) return false;
    id = _GetInsertId(con);
    return drainResult(con);
}

// The affected-row count is narrowed to int.
bool Database::ExecuteAndGetAffectedRows(int& rows, const char* sql) {
    DatabaseConnection* con = GetFreeConnection();
    if (con == nullptr || sql == nullptr || !_SendQuery(con, sql, false)) return false;
    rows = static_cast<int>(_GetAffectedRows(con));
    return drainResult(con);
}

// -1 marks failure, since a Lua number cannot carry a separate success flag.
double Database::LuaExecuteAndGetInsertId(const char* sql) {
    uint64_t id = 0;
    return ExecuteAndGetInsertId(id, sql) ? static_cast<double>(id) : -1.0;
}

double Database::LuaExecuteAndGetAffectedRows(const char* sql) {
    int rows = 0;
    return ExecuteAndGetAffectedRows(rows, sql) ? static_cast<double>(rows) : -1.0;
}
