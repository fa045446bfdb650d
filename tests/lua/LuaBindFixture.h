// A script state with the standard libraries, and the three outputs of the error reporter (stdout,
// the main log, the script error log) sent to a scratch folder so that tests can read them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_bind.h"
#include "lualib.h"
#include "support/RoomyLogLimits.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Loger.h"

// One scratch folder per test binary holds the logs; each test reads only what it added.
class LuaBindFixture : public ::testing::Test {
protected:
    static const std::string& dir() {
        static const std::string d = [] {
            char tmpl[] = "/tmp/luabind_test_XXXXXX";
            const char* p = mkdtemp(tmpl);
            std::string path = p != nullptr ? p : "/tmp";
            log_service::instance()->init(DEBUG, path + "/main", 100, 1, 0);
            LuaErrorLoger::init((path + "/main").c_str(), 100, 1);
            static char s_path[sizeof(tmpl)];  // outlives the string for the exit handler
            snprintf(s_path, sizeof(s_path), "%s", path.c_str());
            atexit([] { std::filesystem::remove_all(s_path); });
            return path;
        }();
        return d;
    }
    static void TearDownTestSuite() { log_service::instance()->forceToFile(); }

    void SetUp() override {
        dir();
        m_mainStart = main_log_all().size();
        m_errorStart = read_file(LuaErrorLoger::activeFilePath()).size();
        L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        luaL_openlibs(L);
    }
    void TearDown() override {
        if (L != nullptr) lua_close(L);
    }

    // Runs a chunk in a plain protected call; "" on success, else the error text.
    std::string run(const char* code) {
        const int top = lua_gettop(L);
        std::string err;
        if (luaL_loadstring(L, code) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            const char* msg = lua_tostring(L, -1);
            err = msg != nullptr ? msg : "(non-text error)";
        }
        lua_settop(L, top);
        return err;
    }

    // Runs a chunk returning one value, left on the stack.
    void push_result(const char* code) {
        ASSERT_EQ(luaL_loadstring(L, code), 0) << code;
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << code;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string main_log_all() {
        log_service::instance()->forceToFile();
        return read_file(dir() + "/main.1");
    }
    // Lines added to the main log and to the script error log since the test began.
    std::string main_log() { return tail(main_log_all(), m_mainStart); }
    std::string error_log() { return tail(read_file(LuaErrorLoger::activeFilePath()), m_errorStart); }
    static std::string tail(const std::string& s, size_t from) {
        return from < s.size() ? s.substr(from) : "";
    }

    lua_State* L = nullptr;
    size_t m_mainStart = 0;
    size_t m_errorStart = 0;
};

// Captures what the reporter prints on stdout during a scope.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    std::string take() {
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};
