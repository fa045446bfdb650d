// Script trees for the engines' registration tests: running a chunk, reading a global as text, a tree whose
// entry points each record which tree answered, and a registration with what it printed.
#pragma once

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include "lauxlib.h"
#include "lua.h"
}

namespace testsupport {

inline void run(lua_State* L, const std::string& code) {
    ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0);
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
}

// The global as text, "nil" when it is none.
inline std::string global(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    const char* s = lua_tostring(L, -1);
    std::string out = s != nullptr ? s : "nil";
    lua_pop(L, 1);
    return out;
}

// Every entry point of `names`, each recording "<label> <name>" in CALLED and answering 12345.
template <size_t N>
std::string recordingEntryPoints(const std::string& label, const char* const (&names)[N]) {
    std::string code;
    for (const char* name : names) {
        code += "function " + std::string(name) + "() CALLED = '" + label + " " + name + "' return 12345 end\n";
    }
    return code;
}

struct Registration {
    int answer;
    std::string out;  // printed on standard output
};

// Runs `code` in the engine's state, then its registration.
template <class Engine>
Registration registerTree(Engine& engine, const std::string& code) {
    run(engine.getLuaState(), code);
    ::testing::internal::CaptureStdout();
    const int answer = engine.reg_luaInteface();
    return {answer, ::testing::internal::GetCapturedStdout()};
}

}  // namespace testsupport
