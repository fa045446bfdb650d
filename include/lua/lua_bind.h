// Native code's door to a Lua state: running script files under the shared error handler,
// calling script functions by registry handle or by global name, reading and writing globals,
// registry references to tables, and reporting script errors with the script call stack.
// Nothing here keeps state: every function works on the state it is given, which belongs to one
// thread at a time. print_error may be called from any thread. Failures are reported (stdout, the
// main log at ERRO, the script error log) and answered with the conversion of nil (0, null, false).
#pragma once

#include <type_traits>

#include "lua/lua_bind_value.h"

namespace lua_bind {

// How running a script file went: not run (missing or does not compile), ran up to an error it raised,
// or ran to its end.
enum class FileRun { NotRun, Raised, Ran };

// Runs a script file under on_error, reporting a failure or a raised error. The stack is left as it was.
FileRun runfile(lua_State* L, const char* filename);

// runfile, answering false only when the file is missing or does not compile: a run-time error inside
// it is reported and still answers true.
bool dofile(lua_State* L, const char* filename);

// Message handler of every protected call made here: reports the error value, the call stack and an
// empty line, and returns nothing (so the failed call leaves nil).
int on_error(lua_State* L);

// printf-style report, cut to 16382 characters, to stdout ("[pid:tid] text"), the main log at ERRO
// (when permitted) and the script error log. L is not used.
void print_error(lua_State* L, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// One report line per active function from `level` outward (a negative level counts as 0).
void dump_lua_call_stack(lua_State* L, int level);

// Registry handle of the global function `name`, or -1 (nothing stored) when it is not a function.
int make_function_hanlde(lua_State* L, const char* name);

// Registry reference to the handle's value; an empty or invalid handle gives -1 (nil).
int add_ref_table(lua_State* L, const table& t);
// A handle on the registry entry `ref` (left on the stack while the handle lives); -1: empty handle.
table get_ref_table(lua_State* L, int ref);

namespace detail {

template <typename R>
R nil_result() {
    if constexpr (!std::is_void_v<R>) return R{};
}

// Pushes on_error and the function (registry entry or global); answers the handler's slot, or 0
// (nothing pushed, reported) when the stack has no room for the handler, function and arguments.
int call_prepare(lua_State* L, int nargs, int handle);
int call_prepare(lua_State* L, int nargs, const char* name);
// Runs the pushed function with its arguments; any failure leaves nil as the one result.
void call_run(lua_State* L, int nargs, int handler, int handle, const char* name);
// Reports a value that is not a function (registry handle or global name).
void report_not_function(lua_State* L, int handle, const char* name);

template <typename R, typename Where, typename... A>
R call_impl(lua_State* L, Where where, A... args) {
    int handle = -1;
    const char* name = nullptr;
    if constexpr (std::is_same_v<Where, int>) {
        handle = where;
    } else {
        name = where;
    }
    const int handler = call_prepare(L, static_cast<int>(sizeof...(A)), where);
    if (handler == 0) return nil_result<R>();
    if (lua_isfunction(L, -1)) {
        (push<A>(L, args), ...);
        call_run(L, static_cast<int>(sizeof...(A)), handler, handle, name);
    } else {
        report_not_function(L, handle, name);
    }
    lua_remove(L, handler);
    return pop<R>(L);
}

}  // namespace detail

// Calls the registry function `handle` with the arguments and converts its one result to R (void
// discards it). The stack is as before (a table result is the exception: its handle keeps it).
template <typename R, typename... A>
R call(lua_State* L, int handle, A... args) {
    return detail::call_impl<R, int, A...>(L, handle, args...);
}

// Calls the registry function `handle` with the `nargs` arguments the caller pushed, under on_error, and
// replaces them by `nresults` results (nils when the call failed). `name` names the function in reports.
// Answers true when the call ran to its end. Requires: nargs values on the stack, nresults >= 0.
bool call_pushed(lua_State* L, int handle, const char* name, int nargs, int nresults);

// The same for the global function `name`.
template <typename R, typename... A>
R call(lua_State* L, const char* name, A... args) {
    return detail::call_impl<R, const char*, A...>(L, name, args...);
}

// Global `name` (through the globals' metatable, if any) converted to T.
template <typename T>
T get(lua_State* L, const char* name) {
    if (!lua_checkstack(L, 2)) return T{};
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
    return pop<T>(L);
}

// Stores the global `name` (a __newindex on the globals takes part).
template <typename T>
void set(lua_State* L, const char* name, T v) {
    if (!lua_checkstack(L, 2)) return;
    lua_pushstring(L, name);
    push<T>(L, v);
    lua_settable(L, LUA_GLOBALSINDEX);
}

}  // namespace lua_bind
