// Helpers of the codec tests: a script state with the module pb over the codec fixture schemas (loaded once
// into g_PBMetaData), and byte-string helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Base.h"
#include "PB_Lua/PB_Lua.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "support/hex.h"

namespace pbtest {

typedef std::vector<unsigned char> Bytes;

inline std::string FixturePath(const std::string& rel) {
    return std::string(CLUSTER_TEST_FIXTURES) + "/protobuf/" + rel;
}

// Loads the codec fixture schemas into the process registry when they are not there (another test may have
// cleared it).
inline void EnsureCodecSchemas() {
    if (g_PBMetaData.m_MapName2Pkg.count("t")) return;
    std::string err;
    ASSERT_EQ(0, LoadAllPBFiles(&g_PBMetaData, FixturePath("codec").c_str(), &err)) << err;
}

inline PBBase::CPBMessageInfo& Msg(const char* fullName) {
    std::string err;
    PBBase::CPBMessageInfo* m = pbc_GetMsg(&g_PBMetaData, fullName, &err);
    if (!m) {
        ADD_FAILURE() << err;
        static PBBase::CPBMessageInfo none;
        return none;
    }
    return *m;
}

inline Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<unsigned char>(x));
    return b;
}

using testsupport::Hex;

// A script state with the standard libraries, pb, and two helpers: deq(a, b) deep equality and dump(v).
class LuaState {
public:
    LuaState() : L(luaL_newstate()) {
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_pb, "luaopen_pb");
        lua_call(L, 0, 0);
        Run(R"(
            function deq(a, b)
                if type(a) ~= type(b) then return false end
                if type(a) ~= 'table' then return a == b end
                for k, v in pairs(a) do if not deq(v, b[k]) then return false end end
                for k in pairs(b) do if a[k] == nil then return false end end
                return true
            end
            function dump(v)
                if type(v) ~= 'table' then return type(v) == 'string' and string.format('%q', v) or tostring(v) end
                local keys = {}
                for k in pairs(v) do keys[#keys + 1] = k end
                table.sort(keys, function(x, y) return tostring(x) < tostring(y) end)
                local out = {}
                for _, k in ipairs(keys) do out[#out + 1] = tostring(k) .. '=' .. dump(v[k]) end
                return '{' .. table.concat(out, ',') .. '}'
            end
            env = pb.pb_env_new()
        )");
    }
    ~LuaState() {
        if (L) lua_close(L);
    }
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    // Runs a chunk; a failure fails the test with the message.
    void Run(const std::string& code) {
        if (luaL_loadstring(L, code.c_str()) || lua_pcall(L, 0, 0, 0)) {
            ADD_FAILURE() << lua_tostring(L, -1) << "\n in: " << code;
            lua_pop(L, 1);
        }
    }
    // Runs a chunk and answers the error message ("" when it succeeded).
    std::string RunErr(const std::string& code) {
        if (luaL_loadstring(L, code.c_str()) || lua_pcall(L, 0, 0, 0)) {
            std::string e = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return e;
        }
        return "";
    }
    // Evaluates an expression and leaves its value on the stack.
    void Push(const std::string& expr) {
        std::string code = "return " + expr;
        if (luaL_loadstring(L, code.c_str()) || lua_pcall(L, 0, 1, 0)) {
            ADD_FAILURE() << lua_tostring(L, -1) << "\n in: " << code;
            lua_pop(L, 1);
            lua_pushnil(L);
        }
    }
    std::string Str(const std::string& expr) {
        Push(expr);
        size_t n = 0;
        const char* s = lua_tolstring(L, -1, &n);
        std::string out = s ? std::string(s, n) : std::string("<nil>");
        lua_pop(L, 1);
        return out;
    }
    bool Bool(const std::string& expr) {
        Push(expr);
        bool b = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        return b;
    }
    // Sets a global to a byte string.
    void SetBytes(const char* name, const Bytes& b) {
        lua_pushlstring(L, reinterpret_cast<const char*>(b.data()), b.size());
        lua_setglobal(L, name);
    }

    lua_State* L;
};

}  // namespace pbtest
