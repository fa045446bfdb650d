// Host hooks that the patched script runtime calls, and the script host
// settings. The hooks only validate their arguments: this system registers no
// function table and supervises no call time-outs.
#include "lua/lua_aux.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>

GLOBAL_LUA g_GlobalLua;

namespace {
// Whole diagnostic line, prefix included; the buffer keeps room for the
// terminator and a margin.
constexpr size_t kDbgBufferSize = 2048;
constexpr size_t kDbgTextLimit = 2045;
}  // namespace

int reg_lua_fnc(lua_State* L, lua_CFunction /*fn*/, const char* /*name*/, const char* /*class_name*/) {
    return L == nullptr ? -10 : 0;
}

int on_lua_pushcclosure(lua_State* L, lua_CFunction fn, const char* name, const char* class_name) {
    if (fn == nullptr || name == nullptr) return -100;
    return reg_lua_fnc(L, fn, name, class_name);
}

unsigned int GetLuaUpdateIdx(lua_State* /*L*/) {
    return 0;
}

void SetLuaUpdateIdx(lua_State* /*L*/, unsigned int /*idx*/) {}

void LuaState_oninit(lua_State* /*L*/) {}

void LuaState_onclose(lua_State* /*L*/) {}

void EnableLuaTimeoutGuard(lua_State* /*L*/, bool /*enable*/) {}

void EnablePkgLuaTimeoutGuard(lua_State* /*L*/, int /*opcode*/, bool /*enable*/) {}

int output_lua_dbg_string(lua_State* L, const char* fmt, ...) {
    char buf[kDbgBufferSize] = {0};
    int prefix = snprintf(buf, kDbgTextLimit + 1, "\r\n[LIdx:%u]", GetLuaUpdateIdx(L));
    assert(prefix > 0 && static_cast<size_t>(prefix) < kDbgTextLimit);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + prefix, kDbgTextLimit + 1 - static_cast<size_t>(prefix), fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
    return 0;
}
