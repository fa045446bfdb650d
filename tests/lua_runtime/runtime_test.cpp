// Behaviour of our build of the script runtime where it differs from stock
// Lua 5.1: exceptions through native frames, chunk-name lengths,
// string.format "%p", no pipes or native modules, thread-safe os.date, named
// closures, LuaBitOp linkage and the host module's output function.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_aux.h"
#include "lualib.h"
#include "lobject.h"  // Closure layout, to read back the names that pushes store

namespace {

// A state with the standard libraries and the bit module.
class State {
public:
    State() : L_(luaL_newstate()) {
        luaL_openlibs(L_);
        // Opens bit the same way luaL_openlibs opens a library: the opener is called with the
        // module name as its one argument, and its results are dropped. In this build
        // lua_pushcfunction takes a third argument that names the closure.
        lua_pushcfunction(L_, luaopen_bit, "luaopen_bit");
        lua_pushstring(L_, "bit");
        lua_call(L_, 1, 0);
    }
    // Copying is deleted, so two State objects never close the same lua_State.
    ~State() { lua_close(L_); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    lua_State* get() const { return L_; }

    // Runs a chunk and answers its first result as text ("<nil>" for none), or
    // "ERR:" and the error value.
    std::string Run(const std::string& code) {
        // The stack height is saved so both the success path and the error path can restore it.
        // Run can then be called many times on one state without values piling up, whatever the
        // chunk leaves behind.
        int top = lua_gettop(L_);
        // Load and call share one failure branch because both leave exactly one error value on
        // top. Only one result is asked for, so a chunk that returns nothing still yields nil,
        // which is reported as "<nil>".
        if (luaL_loadstring(L_, code.c_str()) != 0 || lua_pcall(L_, 0, 1, 0) != 0) {
            std::string err = "ERR:";
            const char* msg = lua_tostring(L_, -1);
            // An error value that isn't a string or number has no text, so its type name is used
            // instead. A table passed to error, for example, gives "ERR:table".
            err += msg ? msg : luaL_typename(L_, -1);
            lua_settop(L_, top);
            return err;
        }
        const char* s = lua_tostring(L_, -1);
        // lua_tostring converts only strings and numbers. Any other non-nil result comes back as
        // its type name, so returning true gives "boolean".
        std::string out = s ? s : (lua_isnil(L_, -1) ? "<nil>" : luaL_typename(L_, -1));
        lua_settop(L_, top);
        return out;
    }

private:
    // Owned by this object from construction until the destructor closes it.
    lua_State* L_;
};

// Temporary directory removed with its files at scope end.
class TempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array. If
    // it fails, the expectation records a test failure.
    TempDir() {
        char tmpl[] = "/tmp/luart_XXXXXX";
        const char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path_ = p ? p : "/tmp";
    }
    // Only files written through Write are unlinked. rmdir removes the directory only once it is
    // empty.
    ~TempDir() {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes a file whose whole path is exactly `path_len` characters.
    std::string WriteFileWithPathLength(size_t path_len, const std::string& suffix,
                                        const std::string& content) {
        // Worked example: the template gives a 17-character directory, so base is 18 characters.
        // For path_len 60 and suffix ".lua", the filler is 60 - 18 - 4 = 38 'n' characters, giving
        // exactly 60. The expectation checks that this size_t subtraction stays positive.
        std::string base = path_ + "/";
        EXPECT_GT(path_len, base.size() + suffix.size());
        std::string file = base + std::string(path_len - base.size() - suffix.size(), 'n') + suffix;
        return Write(file, content);
    }
    std::string Write(const std::string& file, const std::string& content) {
        // The temporary stream is flushed and closed at the end of this statement, so the content
        // is on disk before the path is returned.
        std::ofstream(file) << content;
        files_.push_back(file);
        return file;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    // Every path handed out by Write, kept so the destructor can unlink them.
    std::vector<std::string> files_;
};

// Counts Scoped destructions. Each case resets it to zero, so a final value of 1 means exactly one
// native frame's object was destroyed during the unwind.
int g_destroyed = 0;

struct Scoped {
    ~Scoped() { ++g_destroyed; }
};

// Raises a script error with a scoped object in its frame.
int RaiseWithScopedObject(lua_State* L) {
    // luaL_error does not return normally. The test expects this guard's destructor to run anyway
    // as the error leaves the frame.
    Scoped guard;
    return luaL_error(L, "raised in native frame");
}

// Calls the script function given as argument 1 with a scoped object in its
// frame; the script error passes through this frame.
int CallWithScopedObject(lua_State* L) {
    // The script function at argument 1 is copied to the top and called with no arguments and no
    // results. Its error has to pass up through this frame and destroy the guard on the way.
    Scoped guard;
    lua_pushvalue(L, 1);
    lua_call(L, 0, 0);
    return 0;
}

int ThrowStdException(lua_State*) {
    throw std::runtime_error("not a script error");
}

// Throws a string literal, that is a const char*, rather than a std::exception type. This lets the
// test try both kinds of foreign exception.
int ThrowText(lua_State*) {
    throw "vector subscript out of range [].";
}

int g_handler_calls = 0;

// Pushes nothing and returns 1, so its own argument, the error value, stays as its result. The
// counter shows whether lua_pcall invoked it at all.
int CountingHandler(lua_State*) {
    ++g_handler_calls;
    return 1;
}

// With upvalues 40 and 2, as pushed in NamedNativeClosures, the sum is 42.
int UpvalueSum(lua_State* L) {
    lua_pushnumber(L, lua_tonumber(L, lua_upvalueindex(1)) + lua_tonumber(L, lua_upvalueindex(2)));
    return 1;
}

int ReturnSeven(lua_State* L) {
    lua_pushinteger(L, 7);
    return 1;
}

}  // namespace

TEST(LuaRuntime, ScriptErrorRunsDestructorsOfNativeFrames) {
    struct Case {
        const char* name;
        lua_CFunction fn;
        const char* script;
        const char* message;
    } cases[] = {
        {"raise_in_native", RaiseWithScopedObject, "return select(2, pcall(native))",
         "raised in native frame"},
        {"raise_below_native", CallWithScopedObject,
         "return select(2, pcall(native, function() error('from script', 0) end))", "from script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State s;
        // This build's lua_register takes the function before the global name.
        lua_register(s.get(), c.fn, "native");
        g_destroyed = 0;
        // select(2, pcall(...)) yields the error value. luaL_error adds no position here because
        // level 1 is the native function itself, which has no current line. error with level 0
        // adds none either, so both messages match exactly.
        EXPECT_EQ(s.Run(c.script), c.message);
        EXPECT_EQ(g_destroyed, 1);
        // The state keeps working after the unwind.
        EXPECT_EQ(s.Run("return 1 + 1"), "2");
    }
}

TEST(LuaRuntime, ForeignExceptionFailsProtectedCallWithTheFunction) {
    // The same checks run for a std::exception and for a thrown C string, each on a fresh state.
    for (lua_CFunction fn : {ThrowStdException, ThrowText}) {
        State s;
        lua_State* L = s.get();
        lua_register(L, fn, "thrower");
        // Script pcall answers false and the called function itself.
        EXPECT_EQ(s.Run("local ok, v = pcall(thrower) return tostring(ok) .. ' ' .. tostring(v == thrower)"),
                  "false true");
        // Through a script function: the value is the function pcall called.
        EXPECT_EQ(s.Run("local function f() thrower() end "
                        "local ok, v = pcall(f) return tostring(ok) .. ' ' .. tostring(v == f)"),
                  "false true");
        // A coroutine answers with its body function and is dead afterwards.
        EXPECT_EQ(s.Run("local function body() coroutine.yield(1) thrower() end "
                        "local co = coroutine.create(body) coroutine.resume(co) "
                        "local ok, v = coroutine.resume(co) "
                        "return tostring(ok) .. ' ' .. tostring(v == body) .. ' ' .. coroutine.status(co)"),
                  "false true dead");

        // Native lua_pcall: status -1, message handler not called, the function on top.
        int top = lua_gettop(L);
        // Stack layout: the handler sits at top+1, the thrower at top+2 and its argument at top+3.
        // The errfunc index top+1 therefore names the handler.
        lua_pushcfunction(L, CountingHandler, "CountingHandler");
        lua_getglobal(L, "thrower");
        lua_pushinteger(L, 1);
        g_handler_calls = 0;
        // A foreign exception gives status -1, which lies outside the LUA_ERR codes, and the
        // handler is skipped. The argument is gone, and the called function itself stays at top+2
        // as the error value.
        EXPECT_EQ(lua_pcall(L, 1, 0, top + 1), -1);
        EXPECT_EQ(g_handler_calls, 0);
        EXPECT_EQ(lua_gettop(L), top + 2);
        EXPECT_EQ(lua_tocfunction(L, -1), fn);
        lua_settop(L, top);

        // A script error still goes through the handler.
        lua_pushcfunction(L, CountingHandler, "CountingHandler");
        // The earlier handler was cleared by lua_settop, so the new one is again at top+1. The
        // chunk compiles, so the load result is not checked.
        luaL_loadstring(L, "error('x')");
        EXPECT_EQ(lua_pcall(L, 0, 0, top + 1), LUA_ERRRUN);
        EXPECT_EQ(g_handler_calls, 1);
        lua_settop(L, top);

        // lua_cpcall catches it too.
        EXPECT_EQ(lua_cpcall(L, fn, nullptr), -1);
        // After lua_cpcall also returns -1, the stack is reset and the state must still run
        // ordinary code.
        lua_settop(L, top);
        EXPECT_EQ(s.Run("return 'alive'"), "alive");
    }
}

TEST(LuaRuntime, ChunkNamesShortInDebugInfoWholeInErrors) {
    TempDir dir;
    // Worked example: "..." plus the last 50 characters of this 60-character path is 53
    // characters. That is the short_src expected for an "@" name longer than 50.
    const std::string path = dir.WriteFileWithPathLength(
        60, ".lua", "function f()\n  local t = nil\n  return t.x\nend\nreturn f\n");
    ASSERT_EQ(path.size(), 60u);
    const std::string tail50 = "..." + path.substr(10);

    State s;
    lua_State* L = s.get();
    // The file's chunk returns f, which is stored as a global for the scripts below.
    ASSERT_EQ(luaL_dofile(L, path.c_str()), 0);
    lua_setglobal(L, "f");
    EXPECT_EQ(s.Run("return debug.getinfo(f).short_src"), tail50);
    // Run-time error of the interpreter: the whole path.
    EXPECT_EQ(s.Run("return select(2, pcall(f))"), path + ":3: attempt to index local 't' (a nil value)");
    // Errors raised by native functions take their position from debug info.
    const std::string caller = dir.WriteFileWithPathLength(60, "c.lua", "return string.rep()\n");
    // string.rep with no arguments fails inside native code. That message takes its position from
    // debug info, so the 60-character path appears shortened, unlike the interpreter's own error
    // just above.
    EXPECT_EQ(s.Run("return select(2, pcall(dofile, '" + caller + "'))"),
              "..." + caller.substr(10) + ":1: bad argument #1 to 'rep' (string expected, got no value)");
    // Syntax errors: the whole path.
    const std::string broken = dir.WriteFileWithPathLength(70, ".lua", "x = = 1\n");
    // A syntax error shows even a 70-character path in full.
    EXPECT_EQ(luaL_loadfile(L, broken.c_str()), LUA_ERRSYNTAX);
    EXPECT_EQ(std::string(lua_tostring(L, -1)), broken + ":1: unexpected symbol near '='");
    lua_pop(L, 1);

    // Expected short names: an "=" name is cut to 56 characters; an "@" name up to 50 is kept
    // whole; a longer one keeps "..." plus its last 50, here 49 'p' and the final Z. A string name
    // keeps 41 characters plus "..." inside [string "..."], or stops at its first newline.
    struct Case {
        std::string chunkname;
        std::string short_src;
    } cases[] = {
        {"=" + std::string(70, 'e'), std::string(56, 'e')},
        {"=short", "short"},
        {"@" + std::string(50, 'p'), std::string(50, 'p')},
        {"@" + std::string(51, 'p') + "Z", "..." + std::string(49, 'p') + "Z"},
        {std::string(60, 's'), "[string \"" + std::string(41, 's') + "...\"]"},
        {"line one\nline two", "[string \"line one...\"]"},
        {"x = 1", "[string \"x = 1\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunkname);
        const std::string info = "return debug.getinfo(1, 'S').short_src";
        // Loads a chunk that returns its own short_src under each chunk name, then runs it for one
        // result.
        ASSERT_EQ(luaL_loadbuffer(L, info.data(), info.size(), c.chunkname.c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        EXPECT_EQ(std::string(lua_tostring(L, -1)), c.short_src);
        lua_pop(L, 1);
        // The interpreter's own errors show the whole "=" or string chunk name.
        const std::string bad = "local t t.x = 1";
        ASSERT_EQ(luaL_loadbuffer(L, bad.data(), bad.size(), c.chunkname.c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
        std::string msg = lua_tostring(L, -1);
        lua_pop(L, 1);
        // Builds the full name shown in such errors. "=" and "@" names lose only their first
        // character. Other names appear in [string "..."] up to the first newline, with "..."
        // added when a line was cut, so "line one\nline two" shows as [string "line one..."].
        std::string shown = c.chunkname[0] == '=' || c.chunkname[0] == '@'
                                ? c.chunkname.substr(1)
                                : "[string \"" + c.chunkname.substr(0, c.chunkname.find('\n')) +
                                      (c.chunkname.find('\n') != std::string::npos ? "..." : "") + "\"]";
        EXPECT_EQ(msg, shown + ":1: attempt to index local 't' (a nil value)");
    }
}

// From the cases: %p prints numbers and strings as text, ignoring flags, width and precision, so
// '[%-10.3p]' of 'abcdef' gives [abcdef]. Other types print "(null)", output stops at 509
// characters, and a missing argument is an error.
TEST(LuaRuntime, StringFormat) {
    State s;
    struct Case {
        const char* script;
        std::string expected;
    } cases[] = {
        {"return string.format('%p', 12)", "12"},
        {"return string.format('%p', 1.5)", "1.5"},
        {"return string.format('[%-10.3p]', 'abcdef')", "[abcdef]"},
        {"return string.format('%08p', '7')", "7"},
        {"return string.format('%p', {})", "(null)"},
        {"return string.format('%p', nil)", "(null)"},
        {"return string.format('%p', print)", "(null)"},
        {"return #string.format('%p', string.rep('x', 600))", "509"},
        {"return string.format('%p')",
         "ERR:[string \"return string.format('%p')\"]:1: bad argument #2 to 'format' (no value)"},
        // Stock conversions and errors.
        {"return string.format('%5.2f|%d|%x|%s|%q', 3.14159, 42, 255, 'hi', 'a\\nb')",
         " 3.14|42|ff|hi|\"a\\\nb\""},
        {"return #string.format('%099.99f', -1e308)", "410"},
        {"return #string.format('%s', string.rep('y', 700))", "700"},
        {"return string.format('%y', 1)",
         "ERR:[string \"return string.format('%y', 1)\"]:1: invalid option '%y' to 'format'"},
        {"return string.format('%------d', 1)",
         "ERR:[string \"return string.format('%------d', 1)\"]:1: invalid format (repeated flags)"},
        {"return string.format('%100d', 1)",
         "ERR:[string \"return string.format('%100d', 1)\"]:1: invalid format (width or precision too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(s.Run(c.script), c.expected);
    }
}

// Each value must give the same text through tostring and through concatenation. Numbers keep 14
// significant digits, so 2^53 = 9007199254740992 rounds to 9.0071992547410 and prints as
// 9.007199254741e+15.
TEST(LuaRuntime, NumbersToText) {
    State s;
    struct Case {
        const char* expr;
        const char* text;
    } cases[] = {
        {"1/3", "0.33333333333333"},
        {"2^53", "9.007199254741e+15"},
        {"-1e300", "-1e+300"},
        {"1/0", "inf"},
        {"-2^63", "-9.2233720368548e+18"},
        {"42", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(s.Run(std::string("return tostring(") + c.expr + ")"), c.text);
        EXPECT_EQ(s.Run(std::string("return (") + c.expr + ") .. ''"), c.text);
    }
}

// Numbers that fit no integer type, where stock Lua casts with undefined
// behaviour: the results are the platform's, and sanitized builds survive.
TEST(LuaRuntime, NumbersOutOfIntegerRange) {
    // In the first case, 1e300, -1e300 and 2^31 must act as three distinct keys, giving 1 + 2 + 4
    // = 7. '%x' of -1 printing 16 hex digits shows conversion through a 64-bit type.
    State s;
    struct Case {
        const char* script;
        const char* result;
    } cases[] = {
        {"local t = {} t[1e300] = 1 t[-1e300] = 2 t[2^31] = 4 "
         "return t[1e300] + t[-1e300] + t[2^31]",
         "7"},
        {"return string.format('%x', -1)", "ffffffffffffffff"},
        {"return string.format('%d', 2^63)", "-9223372036854775808"},
        {"return string.format('%d|%u', 1e300, -1e300)", "-9223372036854775808|9223372036854775808"},
        {"return string.format('%d', 0/0)", "-9223372036854775808"},
        {"return tostring(os.date('%Y', 1e300))", "nil"},
        {"return select('#', ('x'):byte(1e300))", "0"},
        {"local t = {1, 2} t[-2147483648] = 5 return t[-2147483648] + #t", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(s.Run(c.script), c.result);
    }
}

TEST(LuaRuntime, NoPipesNoNativeModules) {
    State s;
    // io.popen still exists but fails when called, with a fixed message.
    EXPECT_EQ(s.Run("return select(2, pcall(io.popen, 'ls'))"), "'popen' not supported");

    TempDir dir;
    const std::string so = dir.Write(dir.path() + "/nativemod.so", "not a library");
    // Emptying package.path leaves no Lua file for require to find. The C loader then finds
    // nativemod.so through cpath, and loading it fails with the message checked below.
    const std::string msg = s.Run("package.path = '' package.cpath = '" + dir.path() +
                                  "/?.so' return select(2, pcall(require, 'nativemod'))");
    EXPECT_NE(msg.find("error loading module 'nativemod' from file '" + so +
                       "':\n\tdynamic libraries not enabled; check your Lua installation"),
              std::string::npos)
        << msg;
    // loadlib answers nil, the message and "absent" without reading the file.
    EXPECT_EQ(s.Run("local f, err, where = package.loadlib('" + so +
                    "', 'luaopen_x') "
                    "return tostring(f) .. '|' .. err .. '|' .. where"),
              "nil|dynamic libraries not enabled; check your Lua installation|absent");
}

TEST(LuaRuntime, TemporaryNames) {
    State s;
    std::string name = s.Run("return os.tmpname()");
    // 15 characters: the 9-character "/tmp/lua_" prefix plus 6 generated characters.
    ASSERT_EQ(name.size(), 15u) << name;
    EXPECT_EQ(name.compare(0, 9, "/tmp/lua_"), 0) << name;
    EXPECT_EQ(access(name.c_str(), F_OK), 0) << "mkstemp creates the file";
    unlink(name.c_str());
}

TEST(LuaRuntime, OsDateSameOnManyThreads) {
    // A zone with an offset, so local and UTC conversions differ.
    const char* old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    // The TZ change is process-wide, so it is made before any thread starts and restored at the
    // end.
    setenv("TZ", "XYZ-8", 1);
    tzset();

    // For i = 0, t = 86400 * 365 * 30 = 946080000. Those 30 years contain 7 leap days, so t falls
    // on 1999-12-25 00:00:00 UTC, and the assertion below expects 08:00 local time. Each later i
    // adds 7919 * 37 = 293003 seconds.
    const char* script =
        "local out = {} "
        "for i = 0, 199 do "
        "  local t = 86400 * 365 * 30 + i * 7919 * 37 "
        "  local d = os.date('*t', t) "
        "  out[#out + 1] = os.date('%Y-%m-%d %H:%M:%S', t) .. os.date('!%Y-%m-%d %H:%M:%S', t) "
        "    .. d.yday .. d.wday .. tostring(d.isdst) "
        "end "
        "return table.concat(out, ',')";
    // The reference result comes from a temporary State on this thread alone, before any other
    // thread runs.
    const std::string expected = State().Run(script);
    ASSERT_EQ(expected.compare(0, 38, "1999-12-25 08:00:001999-12-25 00:00:00"), 0) << expected.substr(0, 60);

    constexpr int kThreads = 8;
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread owns its State and writes only results[i], so the vector needs no lock. It
        // is read only after every thread has joined.
        threads.emplace_back([&results, i, script] {
            State s;
            std::string last;
            for (int round = 0; round < 20; ++round) {
                std::string r = s.Run(script);
                // A round that differs from the one before marks the thread as "MISMATCH" and
                // stops its loop.
                if (round > 0 && r != last) {
                    last = "MISMATCH";
                    break;
                }
                last = r;
            }
            results[i] = last;
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], expected) << "thread " << i;

    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(LuaRuntime, BitModule) {
    // Worked values: 0xff & 0x0f & 0x3c = 0x0c = 12. lshift(1, 31) comes out negative because
    // results are signed 32-bit. rshift(-1, 28) shifts in zeros and leaves 15.
    State s;
    struct Case {
        const char* expr;
        const char* value;
    } cases[] = {
        {"bit.band(0xff, 0x0f, 0x3c)", "12"},
        {"bit.bor(1, 2, 4)", "7"},
        {"bit.bxor(0xf0, 0xff)", "15"},
        {"bit.lshift(1, 31)", "-2147483648"},
        {"bit.rshift(-1, 28)", "15"},
        {"bit.tohex(255)", "000000ff"},
        // Its errors unwind through the library's own frames.
        {"select(2, pcall(bit.band, 'x'))", "bad argument #1 to '?' (number expected, got string)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(s.Run(std::string("return ") + c.expr), c.value);
    }
}

TEST(LuaRuntime, NamedNativeClosures) {
    State s;
    lua_State* L = s.get();

    // Unnamed closure with upvalues.
    lua_pushnumber(L, 40);
    lua_pushnumber(L, 2);
    // Pushes a closure with two upvalues and no name; name_of below reports it as "<null>".
    lua_pushcclosure_simple(L, UpvalueSum, 2);
    lua_setglobal(L, "sum");
    EXPECT_EQ(s.Run("return sum()"), "42");

    // Named pushes, with and without class name; lua_register takes the function first.
    lua_pushcclosure(L, ReturnSeven, 0, "seven", "CDemo");
    lua_setglobal(L, "seven");
    lua_pushcfunction(L, ReturnSeven, "seven2");
    lua_setglobal(L, "seven2");
    lua_register(L, ReturnSeven, "seven3");
    EXPECT_EQ(s.Run("return seven() + seven2() + seven3()"), "21");

    // Every push stores its name in the closure.
    auto name_of = [&](const std::string& expr) -> std::string {
        std::string err = s.Run("probe = " + expr);
        EXPECT_EQ(err, "<nil>") << expr;
        lua_getglobal(L, "probe");
        const Closure* cl = static_cast<const Closure*>(lua_topointer(L, -1));
        // The Closure is dereferenced only after lua_iscfunction confirms the value is native.
        // Script functions report "<not native>".
        std::string name = !lua_iscfunction(L, -1) ? "<not native>" : cl->c.name ? cl->c.name : "<null>";
        lua_pop(L, 1);
        return name;
    };
    struct NameCase {
        const char* expr;
        const char* name;
    } names[] = {
        {"sum", "<null>"},
        {"seven", "seven"},
        {"seven3", "seven3"},
        {"print", "print"},
        {"string.format", "format"},
        {"bit.band", "band"},
        {"ipairs", "ipairs"},
        {"select(1, ipairs({}))", "ipairs"},
        {"pairs", "pairs"},
        {"select(1, pairs({}))", "pairs"},
        {"string.gmatch('a', 'a')", "gmatch_aux"},
        {"coroutine.wrap(function() end)", "luaB_auxwrap"},
        {"newproxy", "luaB_newproxy"},
        {"io.stdin:lines()", "io_readline"},
        {"debug.getfenv(io.open).__close", "io_fclose"},
        {"debug.getfenv(io.stdout).__close", "io_noclose"},
        {"debug.getfenv(io.popen).__close", "io_pclose"},
        {"debug.getregistry()._LOADLIB.__gc", "gctm"},
        {"package.loaders[1]", "loader_preload"},
        {"package.loaders[2]", "loader_Lua"},
        {"package.loaders[3]", "loader_C"},
        {"package.loaders[4]", "loader_Croot"},
    };
    for (const NameCase& c : names) EXPECT_EQ(name_of(c.expr), c.name) << c.expr;

    // Library closures made by the runtime itself still work.
    EXPECT_EQ(s.Run("local n = 0 for k, v in pairs({a = 1, b = 2}) do n = n + v end "
                    "for i, v in ipairs({3, 4}) do n = n + v end "
                    "for w in string.gmatch('a b c', '%a') do n = n + 1 end "
                    "local gen = coroutine.wrap(function() coroutine.yield(5) end) "
                    "return n + gen() + (newproxy and 0 or 100)"),
              "18");
    // The first loader is a function, and four loaders exist in all.
    EXPECT_EQ(s.Run("return type(package.loaders[1]) .. #package.loaders"), "function4");

    // The push hook only validates.
    struct HookCase {
        lua_State* state;
        lua_CFunction fn;
        const char* name;
        int answer;
    } hooks[] = {
        {L, ReturnSeven, "seven", 0},
        {L, ReturnSeven, nullptr, -100},
        {L, nullptr, "seven", -100},
        {nullptr, ReturnSeven, "seven", -10},
    };
    // From the table: the hook answers 0 for a full set of arguments, -100 when the name or
    // function is null, and -10 when the state is null.
    for (const HookCase& h : hooks) {
        EXPECT_EQ(on_lua_pushcclosure(h.state, h.fn, h.name, nullptr), h.answer);
    }
    struct Demo {
        int Get() { return 1; }
    };
    // The class-binding hook takes a member-function pointer and gives the same answers as the
    // push hook.
    EXPECT_EQ(on_lua_bind_class_def(L, &Demo::Get, "Get", "Demo"), 0);
    EXPECT_EQ(on_lua_bind_class_def(L, &Demo::Get, nullptr, "Demo"), -100);
    EXPECT_EQ(on_lua_bind_class_def(nullptr, &Demo::Get, "Get", "Demo"), -10);
}

namespace {
int g_custom_output_calls = 0;
// Only counts calls, so the test can tell the replaced pointer was used.
int CustomOutput(lua_State*, const char*, ...) {
    ++g_custom_output_calls;
    return 0;
}
}  // namespace

TEST(LuaRuntime, DebugOutputFunction) {
    testing::internal::CaptureStdout();
    // The default function writes "\r\n[LIdx:0]" and then the formatted text to stdout, and
    // returns 0.
    EXPECT_EQ(GET_GLOBAL_LUA(pfnOutputLuaDbgString)(nullptr, "load %s: %d", "x.lua", 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n[LIdx:0]load x.lua: 3");

    const std::string long_text(3000, 'z');
    testing::internal::CaptureStdout();
    output_lua_dbg_string(nullptr, "%s", long_text.c_str());
    // The prefix is 10 characters, and the output stops at 2045 characters in all. That leaves
    // 2035 of the 3000 'z' characters.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\n[LIdx:0]" + long_text.substr(0, 2045 - 10));

    // Replaced while in use by the settings loader.
    SET_GLOBAL_LUA(pfnOutputLuaDbgString, &CustomOutput);
    g_custom_output_calls = 0;
    // The call goes through the stored pointer, so it reaches CustomOutput.
    GET_GLOBAL_LUA(pfnOutputLuaDbgString)(nullptr, "%d", 1);
    EXPECT_EQ(g_custom_output_calls, 1);
    // The pointer is global, so the default is put back before the test ends.
    SET_GLOBAL_LUA(pfnOutputLuaDbgString, &output_lua_dbg_string);
}
