// The external library: its list, argument-count errors, routing prefixes byte-exact, UDP on loopback, bits
// and ids, dates, files, log files by handle, message bytes and the configuration getters.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ScriptHostFixture.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"

namespace {

// Fixture helpers shared by the tests below: one copies a Packet's body out of a Lua global, one
// appends 64-bit values in the byte order the routing prefix uses, and one counts this process's
// open descriptors so a call can be shown to leave none behind.
class LuaExternal : public ScriptHostFixture {
protected:
    // The global must hold a Packet; the bytes from datas() up to dataSize() are copied into a
    // vector, and the pop leaves the Lua stack as it was before the call.
    static std::vector<uint8_t> bodyOf(lua_State* L, const char* global) {
        lua_getglobal(L, global);
        Packet* p = lua_bind::lua2object<Packet>(L, -1);
        std::vector<uint8_t> out(p->datas(), p->datas() + p->dataSize());
        lua_pop(L, 1);
        return out;
    }
    // Lowest byte first, eight bytes in all: 5 becomes 05 00 00 00 00 00 00 00, and 2^40 + 3
    // becomes 03 00 00 00 00 01 00 00.
    static void putU64(std::vector<uint8_t>& out, uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The count includes "." and ".." and the descriptor opendir itself holds, so only a
    // comparison of two counts means anything; if the directory cannot be opened both counts are
    // 0.
    static int openFds() {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr) ++n;
            closedir(d);
        }
        return n;
    }
};

// Returns the string "own"; the tests use its address only to tell the program's own entry apart
// from the common ones.
int own_function(lua_State* L) {
    lua_pushstring(L, "own");
    return 1;
}

// The order is checked by index, so an entry moved in the common list fails here even when every
// name is still present.
TEST_F(LuaExternal, CommonListInOrder) {
    static const char* const kNames[] = {"writeLogFile",
                                         "createLogFile",
                                         "closeLogFile",
                                         "log",
                                         "readLog",
                                         "getUnixTime",
                                         "getUnixMsTime",
                                         "getNowUnixMsTime",
                                         "getNowUnixUsTime",
                                         "makeToClientPackageHead",
                                         "makePacketHeader",
                                         "makeNoGcPacket",
                                         "debug",
                                         "info",
                                         "warn",
                                         "error",
                                         "log_stat",
                                         "log_app",
                                         "getProxyPort",
                                         "getProxyType",
                                         "isNormalGameServer",
                                         "getAid",
                                         "getLang",
                                         "getOpenDate",
                                         "mergeUInt",
                                         "splitUInt",
                                         "getLuaMemorySizeKB",
                                         "traceJson",
                                         "jsonToString",
                                         "sendUDP",
                                         "md5",
                                         "os_date",
                                         "set_bit",
                                         "combine_bit",
                                         "pb_setPkg",
                                         "pb_getPkg",
                                         "getPid",
                                         "getTid",
                                         "getAppName",
                                         "getCurrentDir",
                                         "getCmdLine",
                                         "lua_WriteThreadLog",
                                         "enableLuaTimeoutGuard",
                                         "enablePkgLuaTimeoutGuard",
                                         "printAndLog",
                                         "getConfigInt",
                                         "getConfigEncodedLuaTable",
                                         "getConfigString",
                                         "writeBlobToFile",
                                         "readBlobFromFile",
                                         "forceGC",
                                         "getVouchAid",
                                         "getLang",
                                         "getGameServName",
                                         "getProductId",
                                         "is_foreground",
                                         "info_limited"};
    // Ties the array length to COMMON_EXTERNAL_COUNT at compile time, so an entry added to one and
    // not the other fails the build.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == COMMON_EXTERNAL_COUNT, "57 entries");
    const luaL_Reg* list = common_external_list();
    for (size_t i = 0; i < COMMON_EXTERNAL_COUNT; ++i) {
        ASSERT_NE(list[i].name, nullptr) << i;
        EXPECT_STREQ(list[i].name, kNames[i]) << i;
        EXPECT_NE(list[i].func, nullptr) << i;
    }
    // The slot after the last entry is the null pair that luaL_register needs to find the end of
    // the list.
    EXPECT_EQ(list[COMMON_EXTERNAL_COUNT].name, nullptr);
    EXPECT_EQ(list[COMMON_EXTERNAL_COUNT].func, nullptr);
    // Index 22 and index 52 are both "getLang", and index 9 and 10 are makeToClientPackageHead and
    // makePacketHeader; each pair shares one C function.
    EXPECT_EQ(list[22].func, list[52].func);
    EXPECT_EQ(list[9].func, list[10].func);
}

// The array holds two program entries, the common entries and one closing null pair: 2 + COUNT + 1
// slots, which is the declared 3 + COUNT.
TEST_F(LuaExternal, ProgramEntriesComeFirstAndCommonOnesWin) {
    luaL_Reg lib[3 + COMMON_EXTERNAL_COUNT] = {
        {"getLang", own_function}, {"ownEntry", own_function}, {nullptr, nullptr}};
    // The common entries are written starting at the old null pair, and the returned pointer marks
    // the new null pair just after them.
    luaL_Reg* end = append_luaopen_external(lib);
    EXPECT_EQ(end, lib + 2 + COMMON_EXTERNAL_COUNT);
    EXPECT_EQ(end->func, nullptr);
    EXPECT_STREQ(lib[2].name, "writeLogFile");
    // A separate state keeps this registration of "external" away from the fixture's own L.
    lua_State* S = luaL_newstate();
    // luaL_register stores the entries in array order, so the common "getLang", which comes later,
    // overwrites the program's own "getLang"; "ownEntry" has no common rival and keeps
    // own_function.
    luaL_register(S, "external", lib);
    lua_getfield(S, -1, "getLang");
    EXPECT_NE(lua_tocfunction(S, -1), own_function);
    // The getLang function pushed above sits at -1, so the table is now at -2.
    lua_getfield(S, -2, "ownEntry");
    EXPECT_EQ(lua_tocfunction(S, -1), own_function);
    lua_close(S);
}

TEST_F(LuaExternal, TooFewArgumentsRaiseTheCountError) {
    const struct {
        const char* name;
        int needed;
    } cases[] = {
        {"writeLogFile", 2},
        {"createLogFile", 1},
        {"closeLogFile", 1},
        {"log", 2},
        {"readLog", 1},
        {"makeToClientPackageHead", 4},
        {"makePacketHeader", 4},
        {"debug", 1},
        {"info", 1},
        {"warn", 1},
        {"error", 1},
        {"log_stat", 1},
        {"log_app", 1},
        {"mergeUInt", 2},
        {"splitUInt", 1},
        {"jsonToString", 1},
        {"sendUDP", 3},
        {"md5", 1},
        {"os_date", 1},
        {"set_bit", 3},
        {"combine_bit", 1},
        {"pb_setPkg", 2},
        {"pb_getPkg", 1},
        {"lua_WriteThreadLog", 1},
        {"enableLuaTimeoutGuard", 1},
        {"enablePkgLuaTimeoutGuard", 2},
        {"printAndLog", 1},
        {"getConfigInt", 1},
        {"getConfigEncodedLuaTable", 1},
        {"getConfigString", 1},
        {"writeBlobToFile", 2},
        {"readBlobFromFile", 1},
    };
    // Each call passes one argument fewer than needed, as nils: sendUDP (3) becomes
    // "external.sendUDP(nil, nil)", and md5 (1) becomes "external.md5()". run returns the error
    // text, or "" on success.
    for (const auto& c : cases) {
        std::string code = std::string("external.") + c.name + "(";
        for (int i = 0; i < c.needed - 1; ++i) code += i == 0 ? "nil" : ", nil";
        code += ")";
        const std::string expected = std::string("bad argument #1 to '") + c.name + "' (expected " +
                                     std::to_string(c.needed) + " argument)";
        EXPECT_NE(run(code.c_str()).find(expected), std::string::npos) << code;
    }
}

// At level INFO, debug() with no arguments returns without its argument-count check, while info()
// still raises it.
TEST_F(LuaExternal, LevelLoggersLookAtNothingWhileTheirLevelIsOff) {
    log_service::instance()->set_level(INFO);
    EXPECT_EQ(run("external.debug()"), "");
    EXPECT_NE(run("external.info()").find("expected 1 argument"), std::string::npos);
    // The arguments are joined with no separator; a table is written as "table", and 2^53 is
    // written with 14 significant digits and the trailing zero dropped, which gives
    // 9.007199254741e+15.
    ASSERT_EQ(run("external.warn('n=', 1.5, ' ', true, ' ', {}, ' ', 2^53)"), "");
    log_service::instance()->set_level(DEBUG);
    EXPECT_NE(main_log().find("n=1.5 true table 9.007199254741e+15"), std::string::npos);
}

// A script's failure lines follow what clients send: each kind (the line's call site) is limited, and a
// value a client chose is cut and escaped.
TEST_F(LuaExternal, ScriptFailureLinesAreLimitedPerKindAndCut) {
    // The limiter's limits are saved and put back after the run, so later tests see the limits
    // they expect; a one-hour window keeps any count from resetting while this test runs.
    log_service::instance()->set_level(DEBUG);
    const uint32_t lines = LogLimiter::limitLines(), seconds = LogLimiter::limitSeconds();
    LogLimiter::setLimits(3, 3600);
    // A kind is a call site (with its caller's): each line below is one, whatever text it writes.
    ASSERT_EQ(run("for i = 1, 50 do external.error('pb_decode ', 'Move', ': bad ', i) end\n"
                  "for i = 1, 50 do external.warn('other kind ', i) end\n"
                  "for i = 1, 50 do external.info('info line ', i) end\n"
                  "local function log_client(...) external.info_limited(...) end\n"
                  "for i = 1, 50 do log_client('client repeats ', i) end\n"
                  "for i = 1, 50 do log_client('client portals ', i) end\n"
                  "external.info('nick=', 'a\\n[ERROR] forged', string.rep('n', 10000))\n"
                  // Text a client chose heads each line: it spends no kinds of its own.
                  "for i = 1, 600 do external.error('nick ' .. i .. string.rep('z', 60), ' bad') end\n"
                  // Lines through one wrapper stay apart by the wrapper's callers.
                  "local function log_error(...) external.error(...) end\n"
                  "for i = 1, 50 do log_error('first caller ', i) end\n"
                  "for i = 1, 50 do log_error('second caller ', i) end\n"
                  // A kind spent before still has its own count: the client's text took no kind from it.
                  "for i = 1, 50 do external.error('late kind ', i) end"),
              "");
    LogLimiter::setLimits(lines, seconds);
    const std::string log = main_log();
    // The search restarts one byte after each hit, so overlapping matches are counted too.
    auto count = [&log](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    // 50 calls from one site, with a limit of 3 lines per kind, leave 3 lines.
    EXPECT_EQ(count("pb_decode Move: bad "), 3u);
    EXPECT_EQ(count("other kind "), 3u);
    // All 600 lines that begin with a client's nickname come from one call site, so they share one
    // kind; "zz bad" matches the end of each line written.
    EXPECT_EQ(count("zz bad"), 3u);
    EXPECT_EQ(count("first caller "), 3u);
    EXPECT_EQ(count("second caller "), 3u);
    EXPECT_EQ(count("late kind "), 3u);
    EXPECT_EQ(count("info line "), 50u);  // informational lines are the script's own business
    EXPECT_EQ(count("client repeats "), 3u);  // unless it marks them as a client's to repeat
    EXPECT_EQ(count("client portals "), 3u);
    // The embedded newline is written as the two characters backslash and n, and the 10000 'n's
    // are cut and marked "...(cut, ", so the forged "[ERROR]" never begins a line of its own.
    EXPECT_EQ(count("nick=a\\n[ERROR] forgednnn"), 1u);
    EXPECT_NE(log.find("...(cut, "), std::string::npos);
    EXPECT_EQ(log.find("\n[ERROR] forged"), std::string::npos);
}

// The count of a kind's suppressed lines has the level of those lines: a count of INFO lines that a client
// repeats is INFO (a healthy run writes it), a count of ERROR lines WARN.
TEST_F(LuaExternal, SuppressedScriptLinesAreCountedAtTheirLevel) {
    // One line per one-second window: each loop of 5 calls writes 1 line and holds back 4, which
    // is why the regex expects count=4.
    log_service::instance()->set_level(DEBUG);
    const uint32_t lines = LogLimiter::limitLines(), seconds = LogLimiter::limitSeconds();
    LogLimiter::setLimits(1, 1);
    ASSERT_EQ(run("local function log_client(...) external.info_limited(...) end\n"
                  "for i = 1, 5 do log_client('client again ', i) end\n"
                  "for i = 1, 5 do external.error('bad body ', i) end"),
              "");
    // Written once the one-second window has passed, at the main loop's next report.
    const std::regex count(
        R"(\n\[(INFO |WARN )\]\[[^\n]*log lines suppressed, kind=script line: [^\n]*:(\d+)[^\n]*, count=4(?=\n))");
    std::map<std::string, std::string> levelByLine;
    // The summary appears only once the window has passed and reportDue runs. The loop polls up to
    // 100 times, 100 ms apart (about 10 s), and stops as soon as both script lines have been seen.
    for (int i = 0; i < 100 && levelByLine.size() < 2; ++i) {
        usleep(100 * 1000);
        LogLimiter::reportDue();
        // A newline is put in front so that the first log line can also match the regex's leading
        // "\n".
        const std::string log = "\n" + main_log();
        for (std::sregex_iterator m(log.begin(), log.end(), count), end; m != end; ++m)
            levelByLine[(*m)[2].str()] = (*m)[1].str();
    }
    LogLimiter::setLimits(lines, seconds);
    EXPECT_EQ(levelByLine["2"], "INFO ") << main_log();
    EXPECT_EQ(levelByLine["3"], "WARN ") << main_log();
}

// The expected prefixes start with a flag byte of 0, then the bytes 02 00 for a key count of 2,
// then each key as eight bytes. The 0 inside the table {5, 0, 2^40 + 3} is left out, but a lone
// number 0 is written as one key.
TEST_F(LuaExternal, RoutingPrefixBytes) {
    std::vector<uint8_t> table{0x00, 0x02, 0x00};
    putU64(table, 5);
    putU64(table, (1ull << 40) + 3);
    std::vector<uint8_t> zero{0x00, 0x01, 0x00};
    putU64(zero, 0);
    std::vector<uint8_t> one{0x00, 0x01, 0x00};
    putU64(one, 77);
    const struct {
        const char* call;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"external.makeToClientPackageHead(p, {5, 0, 2^40 + 3}, false, 0)", table},
        {"external.makeToClientPackageHead(p, 0, 0, 0)", zero},
        {"external.makePacketHeader(p, 77, false, nil)", one},
        {"external.makeToClientPackageHead(p, {5, 6}, true, 0)", {0x01}},
        {"external.makeToClientPackageHead(p, 9, 1, 0)", {0x01}},
        {"external.makeToClientPackageHead(p, {}, false, 0)", {0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        // A new Packet is made for each case, so its body holds only the prefix; ok must be true
        // each time.
        ASSERT_EQ(run((std::string("p = Packet(1, 2, 0); ok = ") + c.call).c_str()), "") << c.call;
        EXPECT_EQ(bodyOf(L, "p"), c.bytes) << c.call;
        EXPECT_EQ(text("return tostring(ok)"), "true") << c.call;
    }
    // Three arguments fall short of the four-argument check.
    EXPECT_NE(run("external.makeToClientPackageHead(Packet(1, 2, 0), 1, false)").find("expected 4 argument"),
              std::string::npos);
    // More keys than a prefix from a script may carry is refused, not cut.
    EXPECT_NE(run("local t = {} for i = 1, 32769 do t[i] = i end "
                  "external.makeToClientPackageHead(Packet(1, 2, 0), t, false, 0)")
                  .find("more than 32768 player keys"),
              std::string::npos);
}

// A body at its size cap takes no prefix, not even part of one, and the script is told so.
TEST_F(LuaExternal, RoutingPrefixRefusedAtTheSizeCap) {
    // Body bytes that still fit below MAX_APPEND_STORAGE after the header and one more byte.
    // Filling exactly that many leaves no byte for the flag, and room - 1 leaves the flag but not
    // the count and keys.
    const size_t room = ByteBuffer::MAX_APPEND_STORAGE - 1 - HEADER_SIZE;
    const struct {
        const char* what;
        size_t filled;  // body bytes before the prefix
        const char* call;
    } cases[] = {
        {"no room for the flag", room, "external.makeToClientPackageHead(p, 0, true, 0)"},
        {"room for the flag only", room - 1, "external.makeToClientPackageHead(p, {5, 6}, false, 0)"},
        {"room for the flag only, one key", room - 1, "external.makePacketHeader(p, 7, false, 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string code = "p = Packet(1, 2, 0); external.pb_setPkg(p, string.rep('x', " +
                                 std::to_string(c.filled) + ")); ok = " + c.call;
        // ok false, with size and write position both still at HEADER_SIZE + filled, shows that
        // nothing was appended, not even the flag byte.
        ASSERT_EQ(run(code.c_str()), "");
        EXPECT_EQ(text("return tostring(ok)"), "false");
        EXPECT_EQ(number("return p:size()"), static_cast<double>(HEADER_SIZE + c.filled));
        EXPECT_EQ(number("return p:getWpos()"), static_cast<double>(HEADER_SIZE + c.filled));
    }
}

TEST_F(LuaExternal, SendUdpOnLoopback) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    // A zeroed address leaves port 0, so bind picks a free port; getsockname then reads back which
    // one it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    // The descriptor count before and after the call shows that sendUDP closes the socket it
    // opens.
    const int fdsBefore = openFds();
    const std::string call =
        "return external.sendUDP('127.0.0.1', " + std::to_string(port) + ", 'ping\\0tail')";
    EXPECT_EQ(number(call.c_str()), 0);
    EXPECT_EQ(openFds(), fdsBefore);
    pollfd pfd{rx, POLLIN, 0};
    // Waits at most 2000 ms for the datagram.
    ASSERT_EQ(poll(&pfd, 1, 2000), 1);
    char buf[64];
    const ssize_t n = recv(rx, buf, sizeof(buf), 0);
    // The payload 'ping\0tail' arrives as "ping": nothing after the embedded zero byte is sent.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ping");
    close(rx);

    // The ".invalid" top-level domain is reserved and never resolves, so the lookup fails; sendUDP
    // returns -1 and writes the error to the main log.
    EXPECT_EQ(number("return external.sendUDP('no-such-host.invalid', 9, 'x')"), -1);
    EXPECT_NE(main_log().find("gethostbyname error,errno="), std::string::npos);
}

TEST_F(LuaExternal, IdsAndBits) {
    const struct {
        const char* code;
        const char* expected;
    } cases[] = {
        {"return external.mergeUInt(1, 2)", "4294967298"},
        {"return table.concat({external.splitUInt(2^32 + 2)}, ',')", "1,2"},
        {"return table.concat({external.splitUInt(2^53)}, ',')", "2097152,0"},
        {"return external.set_bit(0, 15, true)", "32768"},
        {"return external.set_bit(65535, 0, false)", "65534"},
        {"return external.set_bit(5, 0, true)", "5"},
        {"return external.combine_bit(0, 31)", "2147483649"},
        {"return select('#', external.combine_bit(3, 40))", "0"},
        {"return external.md5('abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"return external.md5(12)", "c20ad4d76fe97759aa27a0c99bff6710"},
    };
    for (const auto& c : cases) {
        // tostring is slid under the pushed result and called, so numbers and strings are both
        // compared as text.
        push_result(c.code);
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        EXPECT_STREQ(lua_tostring(L, -1), c.expected) << c.code;
        lua_pop(L, 1);
    }
    // Position 16 raises an error, so set_bit accepts positions 0 through 15.
    EXPECT_NE(run("external.set_bit(1, 16, true)").find("pos too large 16"), std::string::npos);
}

TEST_F(LuaExternal, OsDate) {
    // The leading '!' selects UTC; 86400 seconds is exactly one day after the epoch.
    EXPECT_EQ(text("return external.os_date('!%Y-%m-%d %H:%M:%S', 86400)"), "1970-01-02 00:00:00");
    EXPECT_EQ(
        text("local t = external.os_date('!*t', 0) "
             "return table.concat({t.year, t.month, t.day, t.hour, t.wday, t.yday, tostring(t.isdst)}, ',')"),
        "1970,1,1,0,5,1,false");
    // "%%" gives one '%', and the lone '%' at the end is passed through as it stands.
    EXPECT_EQ(text("return external.os_date('!%%|%', 0)"), "%|%");
    // A NaN time gives nil, not a string.
    EXPECT_EQ(text("return tostring(external.os_date('%Y', 0/0))"), "nil");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // With a third argument, os_date writes a trace to osdate.txt relative to the working
    // directory. The test moves into its own directory and deletes any old trace first, so the
    // file holds only these two calls.
    ASSERT_EQ(chdir(dir().c_str()), 0);
    unlink("osdate.txt");
    ASSERT_EQ(run("external.os_date('!*t', 5, 1); external.os_date('!%Y', 5, 1)"), "");
    const std::string trace = read_file("osdate.txt");
    ASSERT_EQ(chdir(cwd), 0);
    // The '*t' call logs its result as "now:..." rather than the table, and the '%Y' call's line
    // ends the file with its formatted result.
    const size_t first = trace.find(", s=!*t, t=5, result=now:");
    EXPECT_NE(first, std::string::npos) << trace;
    const std::string tail = ", s=!%Y, t=5, result=1970\n";
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(trace.substr(trace.size() - tail.size()), tail) << trace;
}

TEST_F(LuaExternal, BlobFiles) {
    const std::string path = dir() + "/blob.bin";
    lua_pushstring(L, path.c_str());
    lua_setglobal(L, "path");
    // The embedded zero byte must survive both the write and the read, which is why the expected
    // string is built with an explicit length of 8.
    ASSERT_EQ(run("assert(external.writeBlobToFile(path, 'a\\0b') == true)"), "");
    EXPECT_EQ(text("local ok, data = external.readBlobFromFile(path) return tostring(ok) .. ':' .. data"),
              std::string("true:a\0b", 8));
    // A missing file is reported through the return values, false and a message, and not raised as
    // an error.
    EXPECT_EQ(text("local ok, why = external.readBlobFromFile(path .. '.missing') return tostring(ok) .. ':' "
                   ".. why"),
              "false:file not found.");
    // Writing an empty string raises an error, and the read that follows fails on the file that is
    // now empty.
    EXPECT_NE(run("external.writeBlobToFile(path, '')")
                  .find("writeBlobToFile error.failed to write file.szWritten:0,sz:0."),
              std::string::npos);
    EXPECT_NE(run("external.readBlobFromFile(path)").find("readBlobFromFile error.failed to read file."),
              std::string::npos);
    // path names a regular file, so a path beneath it cannot be opened.
    EXPECT_NE(run("external.writeBlobToFile(path .. '/no/such/dir', 'x')")
                  .find("writeBlobToFile error.failed to open file."),
              std::string::npos);
    {
        std::ofstream big(path, std::ios::binary);
        // One byte more than 0xffc00 overflows the read buffer; this too comes back as false and a
        // message, not as a raised error.
        big << std::string(0xffc00 + 1, 'x');
    }
    EXPECT_EQ(text("local ok, why = external.readBlobFromFile(path) return tostring(ok) .. ':' .. why"),
              "false:readBlobFromFile error.buf too small.");
}

TEST_F(LuaExternal, ScriptLogFilesByHandle) {
    // Log files are created under strLogFolder, so it points at the test directory and is put back
    // before the checks.
    const std::string saved = g_GlobalVars.strLogFolder;
    g_GlobalVars.strLogFolder = dir() + "/";
    // Names that could leave the folder ('..' or a '/') return no values at all, not even nil.
    EXPECT_EQ(number("return select('#', external.createLogFile('../escape'))"), 0);
    EXPECT_EQ(number("return select('#', external.createLogFile('a/b'))"), 0);
    ASSERT_EQ(
        run("h = external.createLogFile('script_notes'); external.writeLogFile(h, 'hello from a script');"
            "external.closeLogFile(h)"),
        "");
    // A closed, repeated or foreign handle is refused without touching memory.
    ASSERT_EQ(run("external.closeLogFile(h); external.writeLogFile(h, 'late')"), "");
    ASSERT_EQ(run("external.writeLogFile(nil, 'x'); external.closeLogFile(nil)"), "");
    g_GlobalVars.strLogFolder = saved;
    const std::string content = read_file(dir() + "/script_notes.log");
    EXPECT_NE(content.find("hello from a script"), std::string::npos);
    EXPECT_EQ(content.find("late"), std::string::npos);
}

TEST_F(LuaExternal, MessageBytes) {
    ASSERT_EQ(
        run("p = Packet(1, 2, 0); n1, w1 = external.pb_setPkg(p, 'abc'); n2, w2 = external.pb_setPkg(p, 12)"),
        "");
    // pb_setPkg returns the bytes it appended and the packet's write position afterwards; the
    // number 12 is appended as the two characters "12". Appending also sets the encode type to 2.
    EXPECT_EQ(text("return table.concat({n1, w1, n2, w2, p:getEncodeType()}, ',')"), "3,33,2,36,2");
    EXPECT_EQ(text("return external.pb_getPkg(p)"), "abc12");
    // Only a string or a real JsonString: an address from anywhere else is refused.
    EXPECT_NE(run("external.pb_setPkg(p, io.stdout, 4)").find("string or JsonString expected"),
              std::string::npos);
    // The third argument limits how many bytes are taken from the JsonString: 3 of 'hello' gives
    // "hel".
    EXPECT_EQ(text("local q = Packet(1, 2, 0); external.pb_setPkg(q, JsonString('hello', 5), 3); "
                   "return external.pb_getPkg(q)"),
              "hel");
    // A view never pointed anywhere (a holder before its first use) holds nothing: jsonToString answers nil;
    // appending it adds nothing and writing it writes an empty string.
    JsonString nothing;
    // The object is pushed by address, so the local JsonString must outlive every script below
    // that uses "fresh".
    lua_bind::object2lua(L, &nothing);
    lua_setglobal(L, "fresh");
    EXPECT_EQ(
        text("local q = Packet(1, 2, 0); local n = external.pb_setPkg(q, fresh); q:writeCString(fresh); "
             "return table.concat({tostring(external.jsonToString(fresh)), fresh:len(), n, q:size()}, ',')"),
        "nil,0,0,34");
}

TEST_F(LuaExternal, ConfigurationGetters) {
    loadConfig(
        "ARENA_ID = 7\nLANG = 'en'\nGAME_SERV_NAME = 'zone'\nHarbor = { Port = 9100 }\nHarborType = 0\n"
        "PRODUCT_ID = 3\nSERVER_OPEN_DATE = 20260101\nVOUCH_AREA_CODE = 11\nSection = { a = 1 }\n");
    EXPECT_EQ(number("return external.getProxyPort()"), 9100);
    EXPECT_EQ(number("return external.getAid()"), 7);
    // Two calls in a row return the same value, the first after it has been cached.
    EXPECT_EQ(text("return external.getLang() .. external.getLang()"), "enen");
    EXPECT_EQ(text("return tostring(external.isNormalGameServer())"), "true");
    EXPECT_EQ(number("return external.getOpenDate()"), 20260101);
    // A table from the configuration is returned as JSON text.
    EXPECT_EQ(text("return external.getConfigEncodedLuaTable('Section')"), "{\"a\":1}");
    // The second configuration changes the values, but proxy port, area id and language keep their
    // first answers because those getters cached them on first use.
    loadConfig("ARENA_ID = 8\nLANG = 'fr'\nHarbor = { Port = 9200 }\nSERVER_OPEN_DATE = 20270101\n");
    // Cached values stay; the plain getters read again.
    EXPECT_EQ(number("return external.getProxyPort()"), 9100);
    EXPECT_EQ(number("return external.getAid()"), 7);
    EXPECT_EQ(text("return external.getLang()"), "en");
    // getConfigInt takes a path: a section and then a key inside it, or a single top-level key.
    EXPECT_EQ(number("return external.getConfigInt('Harbor', 'Port')"), 9200);
    EXPECT_EQ(number("return external.getConfigInt('ARENA_ID')"), 8);
    EXPECT_EQ(text("return external.getConfigString('LANG')"), "fr");
    EXPECT_EQ(number("return external.getOpenDate()"), 20270101);
}

}  // namespace

namespace {

TEST_F(LuaExternal, ConfigurationFilesMayCallExternalAndCjson) {
    // The configuration file is run as Lua with external and cjson available, so its values can
    // come from calls: mergeUInt(1, 2) stores 4294967298, and cjson.encode stores the text
    // "[1,2]".
    loadConfig("Merged = external.mergeUInt(1, 2)\nEncoded = cjson.encode({ 1, 2 })\n");
    // getConfigString returns a number stored in the configuration as its decimal text.
    EXPECT_EQ(text("return external.getConfigString('Merged')"), "4294967298");
    EXPECT_EQ(text("return external.getConfigString('Encoded')"), "[1,2]");
}

}  // namespace
