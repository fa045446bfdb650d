// Host module of the script runtime: the hooks that the patched Lua calls
// (closure pushes, state open/close, update index, time-out guard switches),
// the process-wide script host settings g_GlobalLua and the default
// diagnostic output function. The hooks keep no state and may be called from
// any thread; their answers are informational and ignored by every caller.
// g_GlobalLua is written by the thread that loads the debug settings and read
// by any thread, so every field is atomic (use GET_GLOBAL_LUA/SET_GLOBAL_LUA).
#pragma once

#include <atomic>
#include <cstdint>

#include "lua.h"

// Debian's lua-bitop.h declares this without C linkage; the library is C.
extern "C" int luaopen_bit(lua_State* L);

// Registration point of every named native function. Answers -10 for a null
// state, else 0. `fn` is null for bound class methods (no plain function).
int reg_lua_fnc(lua_State* L, lua_CFunction fn, const char* name, const char* class_name);

// Called by lua_pushcclosure as its last step. Answers -100 when `fn` or
// `name` is null, else the answer of reg_lua_fnc.
int on_lua_pushcclosure(lua_State* L, lua_CFunction fn, const char* name, const char* class_name);

// Called by the binding templates for every class method they bind.
// Answers -100 when the member function or `name` is null, else the answer of
// reg_lua_fnc.
template <typename MemberFn>
int on_lua_bind_class_def(lua_State* L, MemberFn fn, const char* name, const char* class_name) {
    if (fn == nullptr || name == nullptr) return -100;
    return reg_lua_fnc(L, nullptr, name, class_name);
}

// Update index of a state, shown in diagnostic output; always 0 here.
unsigned int GetLuaUpdateIdx(lua_State* L);
void SetLuaUpdateIdx(lua_State* L, unsigned int idx);

// Marks the end of opening a state or creating a coroutine (L is null when
// opening a state failed), and the start of closing one. No effect.
void LuaState_oninit(lua_State* L);
void LuaState_onclose(lua_State* L);

// Switches of the script call time-out guards, which this system does not
// supervise. No effect.
void EnableLuaTimeoutGuard(lua_State* L, bool enable);
void EnablePkgLuaTimeoutGuard(lua_State* L, int opcode, bool enable);

// Diagnostic output function: (state, printf format, arguments) -> 0.
using LuaDbgOutputFn = int (*)(lua_State* L, const char* fmt, ...);

// Default output function: writes "\r\n[LIdx:<update index>]" and the
// formatted text, at most 2045 characters in all, to stdout as it is (no line
// break of its own, no flush). Answers 0.
int output_lua_dbg_string(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Process-wide script host settings. Only the output function has an effect;
// the time-out and switch fields are kept for the debug settings to set.
struct GLOBAL_LUA {
    std::atomic<int32_t> iProfileLuaEngPrecallTimeOutUS{0};   // entering a script function, us
    std::atomic<int32_t> iProfileLuaEngCPrecallTimeOutUS{0};  // entering a native function, us
    std::atomic<int32_t> iProfileLuaEngExecuteTimeOutUS{0};   // one interpreter activation, us
    std::atomic<int32_t> iProfileLuaEngPcallTimeOutUS{0};     // lua_pcall, us
    std::atomic<int32_t> iProfileLuaEngCPcallTimeOutUS{0};    // lua_cpcall, us
    // Replaced at run time by the thread that loads the debug settings while
    // other threads call it: a single atomic pointer store.
    std::atomic<LuaDbgOutputFn> pfnOutputLuaDbgString{&output_lua_dbg_string};
    std::atomic<int32_t> bPROFILE_LUA_ENG_TRACE_GC{0};
    std::atomic<int32_t> bEnableLuaTimeoutGuard{0};  // master switch of the guards; stays 0
    std::atomic<int32_t> bGlobalEnableDumpLuaCallStack{1};
};

extern GLOBAL_LUA g_GlobalLua;

// Read or write one field of g_GlobalLua by name, e.g.
//   GET_GLOBAL_LUA(pfnOutputLuaDbgString)(L, "%s", text);
//   SET_GLOBAL_LUA(bEnableLuaTimeoutGuard, 0);
#define GET_GLOBAL_LUA(field) (g_GlobalLua.field.load(std::memory_order_acquire))
#define SET_GLOBAL_LUA(field, v) (g_GlobalLua.field.store((v), std::memory_order_release))

// Scope opened around a script call or start-up step. Time-outs are never
// supervised in this build (bEnableLuaTimeoutGuard stays 0), so a guard has no
// effect at all and keeps nothing; callers may open it unconditionally.
class CLuaTimeoutGuard {
public:
    CLuaTimeoutGuard(const char* /*tag*/, unsigned long /*position*/, lua_State* /*L*/, int /*timeoutUs*/,
                     int /*extraData*/ = 0, bool /*dumpStack*/ = false, bool /*detail*/ = false) {}
    virtual ~CLuaTimeoutGuard() {}

    CLuaTimeoutGuard(const CLuaTimeoutGuard&) = delete;
    CLuaTimeoutGuard& operator=(const CLuaTimeoutGuard&) = delete;

    void SetPreCallExtraData(const void* /*p*/) {}
    void SetCPreCallExtraData(const void* /*p*/) {}
    void SetPCallExtraData(const void* /*p*/) {}
    void SetCPCallExtraData(const void* /*p*/) {}
};
