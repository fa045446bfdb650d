// MySQLDatabase: connections, statements, lost-connection repair and result sets over the MariaDB client.
#include "database/MySQLDatabase.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/LocalAddress.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/TimeUtil.h"

namespace {
std::atomic<bool> s_versionLogged{false};

const char RECONNECT_PREFIX[] = "MySQLDatabase::_Reconnect, ";

// Start-up failures also go to standard output; a repair during an outage, tried again and again, goes to the
// log only, limited.
void reportSetupFailure(const char* prefix, const char* text) {
    if (prefix == RECONNECT_PREFIX) {
        SL_LIMITED("Sql reconnect failed", SL_ERRO, prefix << text);
        return;
    }
    SL_ERRO(prefix << text);
    printf("%s%s\n", prefix, text);
}

// Skips blanks, "-- ", "#" and "/* */" comments and opening parentheses.
const char* skipToKeyword(const char* p) {
    for (;;) {
        while (*p != '\0' && (isspace(static_cast<unsigned char>(*p)) || *p == '(')) ++p;
        if (p[0] == '/' && p[1] == '*') {
            const char* end = strstr(p + 2, "*/");
            if (end == nullptr) return "";
            p = end + 2;
        } else if ((p[0] == '-' && p[1] == '-') || p[0] == '#') {
            const char* end = strchr(p, '\n');
            if (end == nullptr) return "";
            p = end + 1;
        } else {
            return p;
        }
    }
}

bool keywordIs(const char* p, const char* word) {
    const size_t n = strlen(word);
    return strncasecmp(p, word, n) == 0 && !isalnum(static_cast<unsigned char>(p[n])) && p[n] != '_';
}
}  // namespace

MySQLDatabaseConnection::~MySQLDatabaseConnection() {
    if (MySql != nullptr) mysql_close(MySql);
}

// ---- result sets -------------------------------------------------------------------------------------------
MySQLQueryResult::MySQLQueryResult(MYSQL_RES* res, uint32_t fieldCount, uint32_t rowCount)
    : QueryResult(fieldCount, rowCount), mResult(res) {
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (uint32_t i = 0; i < fieldCount; ++i) mFieldNameMap[fields[i].name] = i;
}

MySQLQueryResult::~MySQLQueryResult() {
    if (mResult != nullptr) mysql_free_result(mResult);
}

bool MySQLQueryResult::NextRow() {
    MYSQL_ROW row = mysql_fetch_row(mResult);
    if (row == nullptr) return false;
    unsigned long* lengths = mIsQueryLength ? mysql_fetch_lengths(mResult) : nullptr;
    for (uint32_t i = 0; i < mFieldCount; ++i) {
        mCurrentRow[i].SetValue(row[i]);
        mCurrentRow[i].SetLength(lengths != nullptr ? static_cast<int32_t>(lengths[i]) : -1);
    }
    return true;
}

// ---- connections -------------------------------------------------------------------------------------------
MySQLDatabase::~MySQLDatabase() { Shutdown(); }

MYSQL* MySQLDatabase::openHandle(const char* prefix, bool quiet) {
    MYSQL* h = mysql_init(nullptr);
    if (h == nullptr) {
        reportSetupFailure(prefix, "mysql_init failed.");
        return nullptr;
    }
    // The layer repairs lost connections itself, knowing which statements are safe to repeat.
    my_bool reconnect = 0;
    const unsigned int connectTimeout = mTimeouts.connectS;
    const unsigned int readTimeout = mTimeouts.readS;
    const unsigned int writeTimeout = mTimeouts.writeS;
    if (mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4") != 0) {
        reportSetupFailure(prefix, "Could not set utf8mb4 character set.");
        mysql_close(h);
        return nullptr;
    }
    if (mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect) != 0 ||
        mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0 ||
        mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout) != 0 ||
        mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout) != 0) {
        reportSetupFailure(prefix, "connection options could not be set.");
        mysql_close(h);
        return nullptr;
    }
    // A MySQL account made for this program's address only must see it there, like the program's peers.
    const std::string localAddress = LocalAddress::text();
    if (!localAddress.empty() && mysql_options(h, MYSQL_OPT_BIND, localAddress.c_str()) != 0) {
        reportSetupFailure(prefix, "LocalAddress could not be set as the connection's source address.");
        mysql_close(h);
        return nullptr;
    }
    if (mysql_real_connect(h, mHostname.c_str(), mUsername.c_str(), mPassword.c_str(), mDatabaseName.c_str(),
                           mPort, nullptr, 0) == nullptr) {
        std::string text = std::string("Connection failed due to: ") + mysql_error(h);
        mSetupFailure = mysql_error(h);
        mSetupUnreachable = isUnreachable(mysql_errno(h));
        // The tries of an outage are not reported one by one; the outage is, at its start, bound and end.
        if (!quiet) reportSetupFailure(prefix, text.c_str());
        mysql_close(h);
        return nullptr;
    }
    return h;
}

bool MySQLDatabase::Initialize(const char* host, unsigned int port, const char* user, const char* password,
                               const char* database, uint32_t connectionCount, uint32_t, bool, bool) {
    Shutdown();
    mSetupFailure.clear();
    mSetupUnreachable = false;
    mHostname = host != nullptr ? host : "";
    mUsername = user != nullptr ? user : "";
    mPassword = password != nullptr ? password : "";
    mDatabaseName = database != nullptr ? database : "";
    mPort = port;
    if (connectionCount == 0) connectionCount = 1;
    auto cons = std::make_unique<std::unique_ptr<DatabaseConnection>[]>(connectionCount);
    for (uint32_t i = 0; i < connectionCount; ++i) {
        MYSQL* h = openHandle("MySQLDatabase, ");
        if (h == nullptr) {
            if (mSetupFailure.empty()) mSetupFailure = "the connection could not be set up (see the log)";
            return false;  // the connections opened so far close with `cons`
        }
        auto con = std::make_unique<MySQLDatabaseConnection>();
        con->MySql = h;
        cons[i] = std::move(con);
    }
    Connections = std::move(cons);
    mConnectionCount = static_cast<int32_t>(connectionCount);

    if (!s_versionLogged.exchange(true)) {
        MYSQL* h = static_cast<MySQLDatabaseConnection*>(Connections[0].get())->MySql;
        const unsigned long client = mysql_get_client_version();
        const unsigned long server = mysql_get_server_version(h);
        const unsigned int proto = mysql_get_proto_info(h);
        SL_INFO("mysql client version:" << client << " MySQLServerVersion:" << server << " proto_info:" << proto
                                        << " server_info:" << mysql_get_server_info(h)
                                        << " client_info:" << mysql_get_client_info());
        if (client / 100 != server / 100) printf("\r\n !!!!!!!!!!!warning:myql version not match!");
        if (proto != 10) printf("\r\n !!!!!!!!!!!warning:PROTOCOL_VERSION not match!");
    }
    return true;
}

void MySQLDatabase::Shutdown() {
    if (mConnectionCount < 0 && !Connections) return;
    Connections.reset();  // each connection closes its handle
    mConnectionCount = -1;
    mysql_thread_end();
}

bool MySQLDatabase::EscapeString(const char* text, size_t length, std::string& out) {
    out.clear();
    IF_NOT(length < DB_ESCAPE_MAX_LEN) return false;
    auto* con = static_cast<MySQLDatabaseConnection*>(GetFreeConnection());
    if (con == nullptr || con->MySql == nullptr) return false;
    if (length == 0) return true;
    out.resize(length * 2 + 1);
    // Escaping with the connection's own character set, so that a multibyte sequence cannot hide a quote.
    const unsigned long n = mysql_real_escape_string(con->MySql, &out[0], text, length);
    if (n == static_cast<unsigned long>(-1)) {
        out.clear();
        return false;
    }
    out.resize(n);
    return true;
}

// ---- statements ----------------------------------------------------------------------------------------------
bool MySQLDatabase::isConnectionLost(unsigned int err) {
    return err == CR_SERVER_GONE_ERROR || err == CR_OUT_OF_MEMORY || err == CR_SERVER_LOST ||
           err == CR_COMMANDS_OUT_OF_SYNC || err == 2055;
}

bool MySQLDatabase::isUnreachable(unsigned int err) {
    // No server at the address (yet), a host name that does not resolve (yet), a server gone while the
    // connection was set up, one with no connection to spare or shutting down.
    return err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR || err == CR_UNKNOWN_HOST ||
           err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_SERVER_LOST_EXTENDED ||
           err == ER_CON_COUNT_ERROR || err == ER_SERVER_SHUTDOWN;
}

bool MySQLDatabase::isReadStatement(const char* sql) {
    const char* p = skipToKeyword(sql);
    return keywordIs(p, "SELECT") || keywordIs(p, "SHOW") || keywordIs(p, "DESCRIBE") || keywordIs(p, "DESC") ||
           keywordIs(p, "EXPLAIN");
}

int MySQLDatabase::transactionEnd(const char* sql) {
    const char* p = skipToKeyword(sql);
    if (keywordIs(p, "COMMIT")) return 1;
    if (keywordIs(p, "ROLLBACK")) return 2;
    return 0;
}

bool MySQLDatabase::transactionStart(const char* sql) {
    const char* p = skipToKeyword(sql);
    if (keywordIs(p, "BEGIN")) return true;
    if (!keywordIs(p, "START")) return false;
    p += 5;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    return keywordIs(p, "TRANSACTION");
}

void MySQLDatabase::noteStatus(MySQLDatabaseConnection* con) {
    unsigned int status = 0;
    if (mariadb_get_infov(con->MySql, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0)
        con->inTransaction = (status & SERVER_STATUS_IN_TRANS) != 0;
}

bool MySQLDatabase::closedByServer(MySQLDatabaseConnection* con) {
    if (con->MySql == nullptr) return true;
    const my_socket fd = mysql_get_socket(con->MySql);
    if (fd < 0) return false;
    // Between statements the server sends nothing: end of stream, an error or a pending byte (the notice of
    // a killed connection) all mean the connection is gone, and a statement sent on it would be lost unseen.
    char b = 0;
    const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void MySQLDatabase::markLost(MySQLDatabaseConnection* con, const char* sql) {
    // A transaction is gone with its connection; a failed COMMIT or ROLLBACK ended it already.
    if (con->inTransaction && transactionEnd(sql) == 0) con->broken = true;
    con->inTransaction = false;
    con->lost = true;
    if (con->lostSinceUs != 0) return;
    con->lostSinceUs = GetTimeUS();
    con->pastBound = false;
    con->reconnectTries = 0;
    con->refused = 0;
    SL_ERRO("MySQL connection lost: statements wait up to " << mTimeouts.outageWaitS
                                                            << " s for the server to come back");
}

void MySQLDatabase::pauseUnlessStopped(uint64_t us) const {
    // Short slices, so that a stop ends the wait within a fraction of a second.
    const uint64_t slice = 50 * 1000;
    const uint64_t end = GetTimeUS() + us;
    for (uint64_t now = GetTimeUS(); now < end && !stopRequested(); now = GetTimeUS())
        usleep(static_cast<useconds_t>(std::min(slice, end - now)));
}

bool MySQLDatabase::awaitReconnect(MySQLDatabaseConnection* con) {
    uint64_t now = GetTimeUS();
    if (con->lostSinceUs == 0) con->lostSinceUs = now;
    if (con->pastBound) {
        if (now < con->nextTryUs) return false;
        if (_Reconnect(con)) return true;
        con->nextTryUs = GetTimeUS() + DB_RECONNECT_BACKOFF_MAX_US;
        return false;
    }
    const uint64_t deadline = con->lostSinceUs + static_cast<uint64_t>(mTimeouts.outageWaitS) * 1000000;
    uint64_t pause = 100 * 1000;
    bool stopping = false;
    for (;;) {
        if (_Reconnect(con)) return true;
        now = GetTimeUS();
        stopping = stopRequested();
        if (now >= deadline || stopping) break;
        pauseUnlessStopped(std::min(pause, deadline - now));
        pause = std::min(pause * 2, DB_RECONNECT_BACKOFF_MAX_US);
    }
    con->pastBound = true;
    con->nextTryUs = now + DB_RECONNECT_BACKOFF_MAX_US;
    if (stopping) {
        SL_ERRO("MySQL unreachable for " << (now - con->lostSinceUs) / 1000000
                                         << " s and the program is stopping: statements fail until the server "
                                            "answers again");
    } else {
        SL_ERRO("MySQL unreachable for " << (now - con->lostSinceUs) / 1000000 << " s, past the outage bound of "
                                         << mTimeouts.outageWaitS
                                         << " s: statements fail until the server answers again");
    }
    return false;
}

bool MySQLDatabase::_SendQuery(DatabaseConnection* base, const char* sql, bool retry) {
    MY_ASSERT(sql);
    auto* con = static_cast<MySQLDatabaseConnection*>(base);
    if (sendStatement(con, sql, retry)) return true;
    // A transaction that did not begin (or whose beginning went unanswered) must not turn into statements
    // that each commit on their own: the rest of it is refused like that of a lost transaction.
    if (!retry && transactionStart(sql) && !con->broken) {
        con->broken = true;
        con->inTransaction = false;
        SL_LIMITED("Sql transaction start failed", SL_ERRO,
                   "Sql transaction start failed: the statements up to its COMMIT or ROLLBACK are refused");
    }
    return false;
}

bool MySQLDatabase::sendStatement(MySQLDatabaseConnection* con, const char* sql, bool retry) {
    m_lastErrno = 0;
    m_answered = false;

    if (!con->lost && closedByServer(con)) markLost(con, "");
    // A transaction whose connection was lost is gone on the server: refuse its remaining statements, so the
    // script learns at its COMMIT that nothing was committed.
    if (con->broken) {
        const int end = transactionEnd(sql);
        if (end != 0) con->broken = false;
        if (end != 2) {
            m_lastErrno = CR_SERVER_LOST;
            SL_LIMITED("Sql refused", SL_ERRO,
                       "Sql refused: its transaction was lost with the connection or never began. Query: ["
                           << logOutside(sql, LOG_STATEMENT_MAX) << "]");
            return false;
        }
        return true;  // ROLLBACK: the server already dropped the transaction
    }
    // Never sent yet: it may wait for the server and then run once.
    if (con->lost && !awaitReconnect(con)) {
        m_lastErrno = CR_SERVER_GONE_ERROR;
        ++con->refused;
        return false;
    }

    const uint64_t t0 = GetTimeUS();
    const int rc = mysql_query(con->MySql, sql);
    const uint64_t took = GetTimeUS() - t0;
    const uint32_t threshold = g_GlobalVars.iDBQueryLongTimeThresholdUS;
    if (threshold != 0 && took > threshold)
        SL_LIMITED("long time db query", SL_ERRO,
                   "[DBERR] long time db query found!"
                       << " tDiffUS:" << took << " sql:" << logOutside(sql, LOG_STATEMENT_MAX));
    if (rc == 0) {
        m_answered = true;
        noteStatus(con);
        return true;
    }

    const unsigned int err = mysql_errno(con->MySql);
    m_lastErrno = err;
    // A failed statement often carries a client's value (a nick too long for its column): the log gets it
    // escaped and cut, limited per kind; standard output gets none of it.
    static LogLimiter& s_failedLog = *new LogLimiter("Sql query failed");
    const bool logFailure = s_failedLog.allow();
    if (logFailure)
        SL_ERRO("Sql query failed due to [" << err << "]["
                                            << logOutside(mysql_error(con->MySql), LOG_STATEMENT_MAX) << "]");
    if (isConnectionLost(err)) {
        const bool wasInTransaction = con->inTransaction;
        markLost(con, sql);
        // Only a statement that certainly did not run, or a plain read, may be sent again.
        const bool safe = !wasInTransaction && (err == CR_SERVER_GONE_ERROR || isReadStatement(sql));
        if (!retry && safe && _HandleError(con, err)) {
            SL_WARN("_HandleError_Reconnect OK");
            return sendStatement(con, sql, true);
        }
    }
    if (logFailure) SL_ERRO("Query: [" << logOutside(sql, LOG_STATEMENT_MAX) << "]");
    return false;
}

bool MySQLDatabase::_HandleError(MySQLDatabaseConnection* con, unsigned int errorNumber) {
    if (!isConnectionLost(errorNumber)) return false;
    SL_LIMITED("Sql reconnect", SL_ERRO, "do reconnect by error num = " << errorNumber);
    return awaitReconnect(con);
}

bool MySQLDatabase::_Reconnect(MySQLDatabaseConnection* con) {
    const bool inOutage = con->lostSinceUs != 0;
    MYSQL* h = openHandle(RECONNECT_PREFIX, inOutage);
    if (h == nullptr) {
        ++con->reconnectTries;
        return false;
    }
    if (con->MySql != nullptr) mysql_close(con->MySql);
    con->MySql = h;
    con->lost = false;
    con->inTransaction = false;
    if (inOutage) {
        SL_WARN("MySQL connection back after " << (GetTimeUS() - con->lostSinceUs) / 1000 << " ms ("
                                               << con->reconnectTries << " failed tries, " << con->refused
                                               << " statements failed unsent meanwhile)");
    }
    con->lostSinceUs = 0;
    con->pastBound = false;
    con->reconnectTries = 0;
    con->refused = 0;
    return true;
}

bool MySQLDatabase::endScriptCall() {
    auto* con = static_cast<MySQLDatabaseConnection*>(GetFreeConnection());
    if (con == nullptr) return false;
    if (con->broken) {
        con->broken = false;
        SL_ERRO("a script call ended inside a transaction lost with its connection: nothing of it was "
                "committed, the next call starts afresh");
        return true;
    }
    if (con->inTransaction && !con->lost) {
        SL_ERRO("a script call ended with its transaction open: rolled back");
        if (!_SendQuery(con, "ROLLBACK", false)) con->inTransaction = false;
        return true;
    }
    return false;
}

QueryResult* MySQLDatabase::_StoreQueryResult(DatabaseConnection* base, bool bQueryLength, bool& ok) {
    auto* con = static_cast<MySQLDatabaseConnection*>(base);
    ok = true;
    if (!m_answered) return nullptr;  // a ROLLBACK of a lost transaction: nothing was sent
    MYSQL_RES* res = mysql_store_result(con->MySql);
    const unsigned int columns = mysql_field_count(con->MySql);
    if (res == nullptr) {
        // No result is normal for a statement without columns; with columns it is a failed transfer.
        if (columns != 0 || mysql_errno(con->MySql) != 0) {
            const unsigned int err = mysql_errno(con->MySql);
            m_lastErrno = err;
            SL_LIMITED("Sql store result failed", SL_ERRO,
                       "Sql store result failed due to ["
                           << err << "][" << logOutside(mysql_error(con->MySql), LOG_STATEMENT_MAX) << "]");
            if (isConnectionLost(err)) markLost(con, "");
            ok = false;
        }
        return nullptr;
    }
    const uint64_t rows = mysql_num_rows(res);
    if (rows == 0 || columns == 0) {
        mysql_free_result(res);
        return nullptr;
    }
    auto* qr = new MySQLQueryResult(res, columns, static_cast<uint32_t>(rows));
    qr->setLuaState(m_pL);
    qr->setQueryLength(bQueryLength);
    qr->NextRow();
    return qr;
}

uint64_t MySQLDatabase::_GetInsertId(DatabaseConnection* con) {
    return mysql_insert_id(static_cast<MySQLDatabaseConnection*>(con)->MySql);
}

uint64_t MySQLDatabase::_GetAffectedRows(DatabaseConnection* con) {
    return mysql_affected_rows(static_cast<MySQLDatabaseConnection*>(con)->MySql);
}
