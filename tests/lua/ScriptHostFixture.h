// A script state with the classes and libraries of every engine (JsonString and cjson, StdString, FastPacket,
// Packet, external) and a main configuration written to the scratch folder, for the script-host tests.
#pragma once

#include <fstream>
#include <string>

#include "LuaBindFixture.h"
#include "analyst/CounterStat.h"
#include "lua/JsonStringClass.h"
#include "lua/LuaExternal.h"
#include "lua/LuaPacket.h"
#include "lua/StdString.h"
#include "util/ConfigFile.h"

class ScriptHostFixture : public LuaBindFixture {
protected:
    void SetUp() override {
        LuaBindFixture::SetUp();
        regJson(L);
        regStdStringClass(L);
        regPacketClasses(L);
        luaopen_nomal_external(L);
        lua_settop(L, 0);
    }

    // Writes `body` as the main configuration and loads it (the reader is process-wide).
    static void loadConfig(const std::string& body) {
        const std::string path = dir() + "/main_config.lua";
        std::ofstream(path) << body;
        ASSERT_TRUE(ConfigFile::getInstance().SetSource(path.c_str(), nullptr));
    }

    static int64_t livePackets() { return GetPacketStat()->i64CountCurrent; }

    // Runs a chunk that returns one number.
    double number(const char* code) {
        push_result(code);
        const double v = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return v;
    }
    std::string text(const char* code) {
        push_result(code);
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        std::string out = s ? std::string(s, len) : std::string("(nil)");
        lua_pop(L, 1);
        return out;
    }
    void full_gc() { lua_gc(L, LUA_GCCOLLECT, 0); }
};
