// The database layer against a real MariaDB: statements and results natively and through the script classes,
// escaping, refusals instead of cut statements, and lost connections (no double execution, no silent commit).
#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "MariaDbServer.h"
#include "database/MySQLDatabase.h"
#include "lauxlib.h"
#include "lua/StdString.h"
#include "lualib.h"

namespace {

// Shared by all tests: set by DatabaseEnv before any test runs, and left null when the server
// failed both start attempts.
MariaDbServer* g_server = nullptr;

// Lua entry point that frees the result object at stack slot 1 and returns whether
// freeQueryResultObject succeeded, so a script can release a result before the collector does.
int freeObject(lua_State* S) {
    lua_pushboolean(S, freeQueryResultObject(S, 1));
    return 1;
}

// Holds the last start error so DatabaseTest::SetUp can show it when it fails.
std::string g_serverError;

// A server that does not start fails every test (a failed environment would only skip them).
class DatabaseEnv : public ::testing::Environment {
public:
    // Makes two start attempts and stops the half-started server between them; after two failures
    // it deletes the server and leaves g_server null, which every test then reports as a failure.
    void SetUp() override {
        g_server = new MariaDbServer();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (g_server->start()) return;
            g_serverError = g_server->error;
            g_server->stop();
        }
        delete g_server;
        g_server = nullptr;
    }
    void TearDown() override {
        delete g_server;
        g_server = nullptr;
    }
};
// Registered during static initialization, so gtest runs SetUp once before all tests and TearDown
// once after them.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DatabaseEnv);

class DatabaseTest : public ::testing::Test {
protected:
    // Each test gets a new connection and a new empty table t, so auto-increment ids and row
    // counts start from scratch.
    void SetUp() override {
        if (g_server == nullptr) FAIL() << "private MariaDB server did not start: " << g_serverError;
        db.reset(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
        ASSERT_TRUE(db->Initialize(g_server->host.c_str(), g_server->port, g_server->user.c_str(),
                                   g_server->password.c_str(), g_server->database.c_str(), 1, 1024, true, true));
        ASSERT_TRUE(db->WaitExecuteNA("DROP TABLE IF EXISTS t"));
        ASSERT_TRUE(db->WaitExecuteNA("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, n INT, s VARBINARY(300), "
                                      "u VARCHAR(100) CHARACTER SET utf8mb4, b BIGINT UNSIGNED) ENGINE=InnoDB"));
        // Each test gets its own Lua state with the string and database classes registered and
        // this connection exposed as the global db.
        L = luaL_newstate();
        luaL_openlibs(L);
        regStdStringClass(L);
        regDatabaseClasses(L);
        db->setLuaState(L);
        lua_bind::object2lua<Database>(L, db.get());
        lua_setglobal(L, "db");
    }
    void TearDown() override {
        if (L != nullptr) lua_close(L);
        db.reset();
    }
    // Runs a chunk; answers "" or the error text.
    std::string run(const std::string& code) {
        // A load error and a runtime error both leave one message on top of the stack, which is
        // copied and then popped.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return e;
        }
        return "";
    }
    std::string global(const char* name) {
        lua_getglobal(L, name);
        size_t len = 0;
        // Reading with the length keeps values that contain zero bytes whole; a nil global comes
        // back as the text <nil>.
        const char* s = lua_tolstring(L, -1, &len);
        std::string v = s ? std::string(s, len) : std::string("<nil>");
        lua_pop(L, 1);
        return v;
    }
    int countRows(const char* sql) {
        // Returns the first column of the first row as an int, or -1 when the query gives no
        // result, which covers both an empty answer and an error.
        QueryResult* qr = db->Query("%s", sql);
        int v = qr ? qr->GetInt32(0) : -1;
        QueryResult::DeleteQR(qr);
        return v;
    }
    // countRows on a connection of its own (the test's connection may be waiting out an outage).
    int countElsewhere(const char* sql) {
        // Opens and closes a separate connection on each call; -2 means it could not connect and
        // -1 that the query gave nothing.
        std::unique_ptr<MySQLDatabase> other(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
        if (!other->Initialize(g_server->host.c_str(), g_server->port, g_server->user.c_str(),
                               g_server->password.c_str(), g_server->database.c_str(), 1, 1024, true, true))
            return -2;
        QueryResult* qr = other->Query("%s", sql);
        int v = qr ? qr->GetInt32(0) : -1;
        QueryResult::DeleteQR(qr);
        return v;
    }
    // The server-side id of the layer's connection.
    unsigned long connectionId() {
        // Returns 0 when the query fails.
        QueryResult* qr = db->QueryNA("SELECT CONNECTION_ID()", nullptr);
        unsigned long id = qr ? qr->GetUInt32(0) : 0;
        QueryResult::DeleteQR(qr);
        return id;
    }
    void killLater(unsigned long id, int ms) {
        // The killer thread must be joined before the fixture is destroyed, since destroying a
        // joinable std::thread calls std::terminate; the test that starts it joins it, and
        // OutageTest's TearDown joins it too.
        killer = std::thread([id, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            g_server->rootExec(("KILL CONNECTION " + std::to_string(id)).c_str());
        });
    }

    std::unique_ptr<MySQLDatabase> db;
    lua_State* L = nullptr;
    std::thread killer;
};

// Each value is escaped into one reused buffer, stored in both the binary and the utf8mb4 column,
// then read back by position and by name in id order; the embedded zero bytes check that binary
// reads keep the full length.
TEST_F(DatabaseTest, ScriptRoundTripKeepsQuotesZerosAndMultibyteText) {
    // Values that break naive statement building: quotes, backslashes, a zero byte, 4-byte UTF-8.
    const std::string code = R"LUA(
        local values = { "it's", 'a"b\\c', "x\0y\0", "héllo 😀 世界", "" }
        local buf = StdString()
        for i, v in ipairs(values) do
            local sql = StdString()
            sql:assign("INSERT INTO t (id, s, u) VALUES (" .. i .. ", '" .. db:escape(v, buf) .. "', '")
            sql:append(db:escape(v, buf) .. "')")
            assert(db:execute(sql), "insert " .. i)
        end
        local q = StdString()
        q:assign("SELECT id, s, u FROM t ORDER BY id")
        local rs, ok = db:query(q)
        assert(ok and rs)
        assert(rs:rowCount() == #values)
        local i = 1
        repeat
            assert(rs:getInt(0) == i)
            assert(rs:getBinary(1) == values[i], "binary " .. i)
            assert(rs:getStringField("u") == values[i], "text " .. i)
            i = i + 1
        until not rs:nextRow()
        external_free(rs)
        ok_all = "yes"
    )LUA";
    // external_free is bound only for this script, so it can release the result set explicitly at
    // the end.
    lua_pushcfunction(L, freeObject, "external_free");
    lua_setglobal(L, "external_free");
    // A failed assert comes back as error text; an empty answer together with ok_all set to yes
    // shows the script reached its last line.
    EXPECT_EQ(run(code), "");
    EXPECT_EQ(global("ok_all"), "yes");
}

TEST_F(DatabaseTest, ScriptResultConversionsAndEmptyAnswers) {
    // Row 1 holds NULL in s, the text '0' in u, and the largest BIGINT UNSIGNED value,
    // 18446744073709551615, in b.
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n, s, u, b) VALUES (1, 2, NULL, '0', 18446744073709551615)"));
    const std::string code = R"LUA(
        local q = StdString()
        q:assign("SELECT n, s, u, u AS n, b FROM t WHERE id = 1")
        local rs, ok = db:query(q)
        assert(ok and rs)
        r_nil = tostring(rs:getString(1))          -- SQL NULL
        r_nullint = rs:getInt(1)
        r_boolzero = tostring(rs:getBool(2))
        r_dup = rs:getFieldIndex("n")              -- the later of two columns with one name
        r_next = tostring(rs:nextRow())            -- one row only
        q:assign("SELECT n FROM t WHERE id = 99")
        local none, ok2 = db:query(q)
        r_none = tostring(none) .. "," .. tostring(ok2)
        q:assign("SELECT nosuchcolumn FROM t")
        local bad, ok3 = db:query(q)
        r_bad = tostring(bad) .. "," .. tostring(ok3)
        q:assign("UPDATE t SET n = n + 1 WHERE id = 1")
        r_aff = db:executeAndGetAffected(q)
        q:assign("INSERT INTO t (n) VALUES (5)")
        r_id = db:insertAndGetId(q)
        q:assign("INSERT INTO t (id) VALUES (1)")
        r_dupkey = db:insertAndGetId(q)
        -- forgotten result set: the collector frees it (the leak checker would see it otherwise)
        q:assign("SELECT * FROM t")
        local forgotten = db:query(q)
        forgotten = nil
        collectgarbage("collect")
    )LUA";
    // ASSERT stops here if the script failed, because the globals checked below would then be
    // unset.
    ASSERT_EQ(run(code), "");
    EXPECT_EQ(global("r_nil"), "nil");
    EXPECT_EQ(global("r_nullint"), "0");
    EXPECT_EQ(global("r_boolzero"), "false");
    // 3 is the zero-based index of u AS n, the second column named n.
    EXPECT_EQ(global("r_dup"), "3");
    EXPECT_EQ(global("r_next"), "false");
    EXPECT_EQ(global("r_none"), "nil,true");
    EXPECT_EQ(global("r_bad"), "nil,false");
    EXPECT_EQ(global("r_aff"), "1");
    // Row 1 got an explicit id, so auto-increment gives the next row id 2; reusing id 1 returns -1
    // instead of raising a script error.
    EXPECT_EQ(global("r_id"), "2");
    EXPECT_EQ(global("r_dupkey"), "-1");
}

TEST_F(DatabaseTest, BadColumnsAndOverlongTextsAreScriptErrors) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 2)"));
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"local q = StdString() q:assign('SELECT n FROM t') local rs = db:query(q) rs:getInt(5)",
         "db field not found..idx:5 operation:GetInt32"},
        {"local q = StdString() q:assign('SELECT n FROM t') local rs = db:query(q) rs:getIntField('zz')",
         "db field not found..field:zz operation:getFieldIndex"},
        {"db:escape(string.rep('a', 262144), StdString())", "escape failed"},
        {"db:execute('SELECT 1')", "no class"},
        {"local q = StdString() q:assign('SELECT n FROM t') local rs = db:query(q) "
         "external_free(rs) rs:getInt(0)",
         "attempt to index"},
    };
    lua_pushcfunction(L, freeObject, "external_free");
    lua_setglobal(L, "external_free");
    // Each snippet must fail with text that contains the expected message: an index past the
    // single column, an unknown column name, an escape of 262144 bytes, a plain Lua string where
    // execute needs a StdString, and a result used after external_free.
    for (const Case& c : cases) {
        std::string e = run(c.code);
        EXPECT_NE(e.find(c.error), std::string::npos) << c.code << " -> " << e;
    }
    std::string out;
    // The native escape puts a backslash before the single quote.
    EXPECT_TRUE(db->EscapeString("a'b", 3, out));
    EXPECT_EQ(out, "a\\'b");
}

TEST_F(DatabaseTest, FormattedStatementThatDoesNotFitIsRefusedNotCut) {
    // A cut statement could still be valid SQL with another meaning; it must not run at all.
    std::string longValue(DB_SQL_FORMAT_BUF, '7');
    // The value alone is DB_SQL_FORMAT_BUF characters long, so the formatted statement cannot fit;
    // all three entry points refuse it, and the empty table shows that nothing ran.
    EXPECT_FALSE(db->WaitExecute("INSERT INTO t (id, n) VALUES (1, %s)", longValue.c_str()));
    EXPECT_FALSE(db->Execute("INSERT INTO t (id, n) VALUES (1, %s)", longValue.c_str()));
    EXPECT_EQ(db->Query("SELECT %s", longValue.c_str()), nullptr);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM t"), 0);
    // A short formatted statement still runs afterwards, so a refusal leaves the connection
    // usable.
    EXPECT_TRUE(db->WaitExecute("INSERT INTO t (id, n) VALUES (%d, %d)", 1, 2));
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 2);
}

TEST_F(DatabaseTest, StatementClassification) {
    struct Case {
        const char* sql;
        bool read;
        int end;
    } cases[] = {{"SELECT 1", true, 0},          {"  /* c */ (select 1)", true, 0}, {"-- x\nSHOW TABLES", true, 0},
                 {"UPDATE t SET n=1", false, 0}, {"selected", false, 0},           {"commit", false, 1},
                 {" ROLLBACK", false, 2},        {"COMMITTED", false, 0},          {"", false, 0}};
    // Leading blanks, comments and an opening parenthesis are skipped before the keyword, and the
    // keyword must end at a word boundary ('selected', 'COMMITTED'); transactionEnd answers 1 for
    // COMMIT, 2 for ROLLBACK and 0 otherwise.
    for (const Case& c : cases) {
        EXPECT_EQ(MySQLDatabase::isReadStatement(c.sql), c.read) << c.sql;
        EXPECT_EQ(MySQLDatabase::transactionEnd(c.sql), c.end) << c.sql;
    }
    struct Start {
        const char* sql;
        bool start;
    } starts[] = {{"BEGIN", true},           {" begin work", true},  {"START  TRANSACTION", true},
                  {"start transaction read only", true}, {"BEGINNING", false}, {"START SLAVE", false},
                  {"SELECT 'BEGIN'", false}, {"COMMIT", false}};
    // BEGIN and START TRANSACTION count even with more words after them; the same word inside a
    // string literal or after another keyword does not.
    for (const Start& c : starts) EXPECT_EQ(MySQLDatabase::transactionStart(c.sql), c.start) << c.sql;
}

TEST_F(DatabaseTest, ReadAfterLostConnectionIsRepairedTransparently) {
    // The kill lands between statements; the next read reconnects and returns a count of 0 rather
    // than -1, and a write succeeds afterwards.
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM t"), 0);
    EXPECT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 1)"));
}

TEST_F(DatabaseTest, UpdateCutByLostConnectionRunsAtMostOnce) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    // The kill lands 400 ms into an update that sleeps 2 seconds, so the update is cut off
    // mid-run; sending it again could add 1 twice, which the check for at most 1 rules out.
    killLater(connectionId(), 400);
    const bool ok = db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1 AND SLEEP(2) = 0");
    killer.join();
    EXPECT_FALSE(ok);
    EXPECT_LE(countRows("SELECT n FROM t WHERE id = 1"), 1);  // never repeated
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = 10 WHERE id = 1"));  // the connection was repaired
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 10);
}

TEST_F(DatabaseTest, TransactionLostMidwayNeverCommitsSilently) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0), (2, 0)"));
    ASSERT_TRUE(db->WaitExecuteNA("START TRANSACTION"));
    ASSERT_TRUE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 1"));
    // The kill comes after the first update of an open transaction; the server drops that
    // transaction, and every statement after it is refused until COMMIT or ROLLBACK instead of
    // running in autocommit mode.
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 2"));
    EXPECT_FALSE(db->WaitExecuteNA("SELECT n FROM t"));  // still inside the lost transaction
    // COMMIT itself reports failure so the script learns the transaction was lost; the sum of 0
    // shows the first update is gone.
    EXPECT_FALSE(db->WaitExecuteNA("COMMIT"));
    EXPECT_EQ(countRows("SELECT SUM(n) FROM t"), 0);
    // After the script's COMMIT the connection serves again, in autocommit mode.
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = 5 WHERE id = 2"));
    EXPECT_EQ(countRows("SELECT SUM(n) FROM t"), 5);

    ASSERT_TRUE(db->WaitExecuteNA("BEGIN"));
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 9"));
    // ROLLBACK of a lost transaction succeeds, since dropping it is exactly what the script asked
    // for.
    EXPECT_TRUE(db->WaitExecuteNA("ROLLBACK"));
    EXPECT_EQ(countRows("SELECT SUM(n) FROM t"), 5);
}

TEST_F(DatabaseTest, WriteOnAConnectionTheServerClosedWhileIdleRunsOnce) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    // Closed between statements: seen before the update goes out, so it is sent once, on a new connection.
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1"));
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 1);
}

// An outage of the account: the server refuses the reconnects until it is unlocked.
class OutageTest : public DatabaseTest {
protected:
    void lock(bool on) {
        const std::string who = "'" + g_server->user + "'@'127.0.0.1'";
        const std::string sql = "ALTER USER " + who + (on ? " ACCOUNT LOCK" : " ACCOUNT UNLOCK");
        ASSERT_TRUE(g_server->rootExec(sql.c_str()));
    }
    void TearDown() override {
        // Joins the helper thread before unlocking, so its unlock cannot race this one, and
        // unlocks even when a test stopped midway.
        if (killer.joinable()) killer.join();
        lock(false);
        DatabaseTest::TearDown();
    }
};

TEST_F(OutageTest, StatementsOfAnOutageShorterThanTheBoundWaitAndRunOnce) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    lock(true);
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    // The account is unlocked 800 ms after the kill, inside the default outage bound, so the
    // update waits, reconnects and runs once, leaving n at 1.
    killer = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        g_server->rootExec(("ALTER USER '" + g_server->user + "'@'127.0.0.1' ACCOUNT UNLOCK").c_str());
    });
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1"));
    killer.join();
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 1);
}

TEST_F(OutageTest, PastTheBoundStatementsFailUntilTheServerIsBack) {
    DatabaseTimeouts t;
    // A one-second outage bound makes the wait end within the test.
    t.outageWaitS = 1;
    db->setTimeouts(t);
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    lock(true);
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    // Both updates fail with CR_SERVER_GONE_ERROR, and QueryNA reports the same failure by setting
    // ok to 0.
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1"));
    EXPECT_EQ(db->lastErrno(), static_cast<unsigned int>(CR_SERVER_GONE_ERROR));
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1"));
    int ok = 1;
    EXPECT_EQ(db->QueryNA("SELECT n FROM t", &ok), nullptr);
    EXPECT_EQ(ok, 0);
    lock(false);
    // Past the bound the server is tried again every few seconds; until then statements fail at once.
    bool back = false;
    // Polls up to 100 times, 100 ms apart, which is about ten seconds plus call time, to cover the
    // retry interval that applies after the bound.
    for (int i = 0; i < 100 && !back; ++i) {
        back = db->WaitExecuteNA("UPDATE t SET n = n + 10 WHERE id = 1");
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back);
    // n is 10, not 12, so neither failed update ran later.
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 10);
}

TEST_F(DatabaseTest, ScriptCallEndDropsALostTransactionAndRollsBackAnOpenOne) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    // With no transaction open or lost, endScriptCall has nothing to drop and returns false.
    EXPECT_FALSE(db->endScriptCall());
    ASSERT_TRUE(db->WaitExecuteNA("START TRANSACTION"));
    ASSERT_TRUE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 1"));
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 2 WHERE id = 1"));
    // The lost transaction is dropped, so the next update runs in autocommit mode: n = 0 + 5.
    EXPECT_TRUE(db->endScriptCall());
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = n + 5 WHERE id = 1"));
    EXPECT_EQ(countRows("SELECT n FROM t WHERE id = 1"), 5);

    ASSERT_TRUE(db->WaitExecuteNA("BEGIN"));
    ASSERT_TRUE(db->WaitExecuteNA("UPDATE t SET n = 100 WHERE id = 1"));
    // The open transaction is rolled back; a second call then finds nothing and returns false.
    EXPECT_TRUE(db->endScriptCall());
    EXPECT_FALSE(db->endScriptCall());
    EXPECT_TRUE(db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1"));
    // Seen from another connection: the open transaction was rolled back, the later update committed.
    std::unique_ptr<MySQLDatabase> other(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
    ASSERT_TRUE(other->Initialize(g_server->host.c_str(), g_server->port, g_server->user.c_str(),
                                  g_server->password.c_str(), g_server->database.c_str(), 1, 1024, true,
                                  true));
    QueryResult* qr = other->QueryNA("SELECT n FROM t WHERE id = 1", nullptr);
    ASSERT_NE(qr, nullptr);
    // 6 is 5 + 1, so the update to 100 was rolled back.
    EXPECT_EQ(qr->GetInt32(0), 6);
    QueryResult::DeleteQR(qr);
}

// A BEGIN whose answer is lost (the server stopped answering: read time-out, 2013) leaves no transaction on
// the new connection: the statements meant for it are refused until ROLLBACK or the end of the script call,
// never run one by one in autocommit mode.
TEST_F(DatabaseTest, FailedTransactionStartRefusesTheRestOfTheTransaction) {
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0), (2, 0)"));
    DatabaseTimeouts t;
    // One-second read and connect time-outs, applied by initializing again, make a frozen server
    // cut off BEGIN with CR_SERVER_LOST instead of hanging.
    t.readS = 1;
    t.connectS = 1;
    db->setTimeouts(t);
    ASSERT_TRUE(db->Initialize(g_server->host.c_str(), g_server->port, g_server->user.c_str(),
                               g_server->password.c_str(), g_server->database.c_str(), 1, 1024, true, true));
    // Freezing only around BEGIN makes its answer the one that is lost.
    g_server->freeze(true);
    const bool began = db->WaitExecuteNA("BEGIN");
    g_server->freeze(false);
    EXPECT_FALSE(began);
    EXPECT_EQ(db->lastErrno(), static_cast<unsigned int>(CR_SERVER_LOST));
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 1"));
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 2"));
    // endScriptCall clears the refused transaction, and the sum of 0 shows neither update ran.
    EXPECT_TRUE(db->endScriptCall());
    EXPECT_EQ(countRows("SELECT SUM(n) FROM t"), 0);

    // The same through the script's own ROLLBACK, after a START TRANSACTION refused past the outage bound.
    t.outageWaitS = 0;
    // With a zero outage bound, the START TRANSACTION after the kill fails without waiting while
    // the server is frozen.
    db->setTimeouts(t);
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    g_server->freeze(true);
    const bool started = db->WaitExecuteNA("START TRANSACTION");
    g_server->freeze(false);
    EXPECT_FALSE(started);
    EXPECT_FALSE(db->WaitExecuteNA("UPDATE t SET n = 1 WHERE id = 1"));
    // The script's own ROLLBACK ends the refusal, so endScriptCall then finds nothing left and
    // returns false.
    EXPECT_TRUE(db->WaitExecuteNA("ROLLBACK"));
    EXPECT_FALSE(db->endScriptCall());
    // Counted on a new connection, since the test's own connection may still be in the outage.
    EXPECT_EQ(countElsewhere("SELECT SUM(n) FROM t"), 0);
}

// A stop ends the outage wait at once: the statement fails unsent, though the server comes back well
// within the bound (the account is unlocked after the stop was asked for).
TEST_F(OutageTest, StopEndsTheWaitAndTheStatementFailsUnsent) {
    std::atomic<bool> stopping{false};
    // setStopCheck gives the layer a callback; the helper thread turns it true 300 ms after the
    // kill, while the update is waiting for the locked account.
    db->setStopCheck([&stopping] { return stopping.load(); });
    ASSERT_TRUE(db->WaitExecuteNA("INSERT INTO t (id, n) VALUES (1, 0)"));
    lock(true);
    g_server->rootExec(("KILL CONNECTION " + std::to_string(connectionId())).c_str());
    std::atomic<bool> failed{false};
    killer = std::thread([this, &stopping, &failed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopping.store(true);
        // The account opens only once the statement gave up: were the stop ignored, the statement would
        // find the server back and run.
        for (int i = 0; i < 60 && !failed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock(false);
    });
    // failed is set only after the call returns, and that is what lets the helper thread unlock
    // the account.
    const bool ran = db->WaitExecuteNA("UPDATE t SET n = n + 1 WHERE id = 1");
    failed.store(!ran);
    killer.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(db->lastErrno(), static_cast<unsigned int>(CR_SERVER_GONE_ERROR));
    // n stays 0, so the statement was never sent.
    EXPECT_EQ(countElsewhere("SELECT n FROM t WHERE id = 1"), 0);
}

TEST_F(DatabaseTest, ServerGoneGivesFailureNotHang) {
    std::unique_ptr<MySQLDatabase> other(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
    // Nothing listens at this port, so setup fails, and a statement on the unconnected object
    // fails instead of waiting.
    EXPECT_FALSE(other->Initialize("127.0.0.1", MariaDbServer::freePort(), "x", "y", "z", 1, 1024, true, true));
    EXPECT_FALSE(other->WaitExecuteNA("SELECT 1"));
    // Initializing the working connection again with a wrong password also fails.
    EXPECT_FALSE(db->Initialize(g_server->host.c_str(), g_server->port, g_server->user.c_str(), "wrong",
                                g_server->database.c_str(), 1, 1024, true, true));
}

// A server that does not answer may answer later (a start waits for it or ends restartable); a refusal of
// the account or the database takes a changed setting.
TEST_F(DatabaseTest, SetupFailureSaysWhetherTheServerAnswered) {
    const std::string host = g_server->host, user = g_server->user, password = g_server->password,
                      database = g_server->database;
    // A free port with no listener plays a server that does not answer.
    const unsigned silent = MariaDbServer::freePort();
    struct Case {
        const char* what;
        std::string host;
        unsigned port;
        std::string user, password, database;
        bool unreachable;
    } cases[] = {
        {"nothing listens at the port", "127.0.0.1", silent, user, password, database, true},
        {"a wrong password", host, g_server->port, user, "wrong", database, false},
        {"an unknown account", host, g_server->port, "nobody_here", password, database, false},
        {"a database that is not there", host, g_server->port, user, password, "no_such_database", false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MySQLDatabase> other(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
        EXPECT_FALSE(other->Initialize(c.host.c_str(), c.port, c.user.c_str(), c.password.c_str(),
                                       c.database.c_str(), 1, 1024, true, true))
            << c.what;
        // Only the no-listener case counts as unreachable; in the other cases the server answered
        // and refused.
        EXPECT_EQ(other->setupUnreachable(), c.unreachable) << c.what << ": " << other->setupFailure();
        EXPECT_FALSE(other->setupFailure().empty()) << c.what;
    }
    std::unique_ptr<MySQLDatabase> good(static_cast<MySQLDatabase*>(Database::CreateDatabaseInterface(1)));
    // A failed unreachable setup followed by a good one on the same object must clear the flag.
    ASSERT_FALSE(good->Initialize("127.0.0.1", silent, "x", "y", "z", 1, 1024, true, true));
    ASSERT_TRUE(good->Initialize(host.c_str(), g_server->port, user.c_str(), password.c_str(), database.c_str(), 1,
                                 1024, true, true));
    EXPECT_FALSE(good->setupUnreachable());
}

// The server's port is bound after it was picked: one from the range of outgoing connections' local ports
// could be taken by any connection meanwhile (a benchmark's harbor lost its port that way).
TEST(FreePortTest, PortsForLaterProgramsLieOutsideTheOutgoingRangeAndDiffer) {
    unsigned low = 0, high = 0;
    // This Linux file holds the low and high bounds of the range from which the system picks local
    // ports for outgoing connections.
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%u %u", &low, &high), 2);
    fclose(f);
    std::set<unsigned> seen;
    // Each of 20 picks must lie outside that range, differ from every earlier pick, and still be
    // bindable.
    for (int i = 0; i < 20; ++i) {
        const unsigned port = MariaDbServer::freePort();
        EXPECT_TRUE(port < low || port > high) << port << " lies in " << low << "-" << high;
        EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
        EXPECT_TRUE(testsupport::portBindable(static_cast<unsigned short>(port))) << port;
        // Held for this process: another test job picking ports alike is not given it too.
        EXPECT_FALSE(testsupport::holdPort(port)) << port << " is not held";
    }
}

}  // namespace
