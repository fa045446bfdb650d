/*
 * Reports script errors and runs script files and functions under one message handler. print_error
 * sends each report to standard output, the log service and the script error log; on_error is the
 * message handler of every protected call here, and reports a message with its call stack unless
 * its kind is over its limit. runfile, call_pushed and the call_prepare/call_run pair push
 * on_error below the function, call it and put the stack back, and failures that on_error never
 * saw go to report_unhandled. A table handle shares one counted table_obj, which owns a stack
 * slot: it finds the slot again by type and pointer, and removes it when the last handle goes.
 */
#include "lua/lua_bind.h"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/Loger.h"
#include "util/Util.h"

namespace lua_bind {

namespace {

// Longest report text: the 16384-byte buffer keeps two bytes free, as every output cuts there.
constexpr size_t kReportBuf = 16384;

// Slot index of `index` that stays correct while values are pushed (pseudo-indices unchanged).
int absolute(lua_State* L, int index) {
    // Only relative indices move: with a top of 5, -1 becomes 5 and -3 becomes 3. Positive indices
    // and pseudo-indices (LUA_REGISTRYINDEX and below) come back unchanged.
    return (index < 0 && index > LUA_REGISTRYINDEX) ? lua_gettop(L) + index + 1 : index;
}

// Callers check this before pushing anything, so on false they back out with the stack untouched;
// `what` names the caller in the report.
bool has_room(lua_State* L, int n, const char* what) {
    if (lua_checkstack(L, n)) return true;
    print_error(L, "lua_bind::%s() no room for %d values on the script stack", what, n);
    return false;
}

}  // namespace

// ---- reporting ------------------------------------------------------------------------------------

void print_error(lua_State* /*L*/, const char* fmt, ...) {
    char buf[kReportBuf] = {0};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, kReportBuf - 1, fmt, ap);
    va_end(ap);
    // Each report goes to three places: standard output tagged with process and thread id, the log
    // service, and the script error log.
    printf("[%u:%u] %s\n", static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()), buf);
    SL_ERRO(buf);
    LuaErrorLoger::log(buf);
}

int on_error(lua_State* L) {
    // A script error can be a client's doing (a malformed body), as often as it sends one: whole reports are
    // limited per kind (the message's head, which names the script line), so neither the logs nor standard
    // output grow with it.
    static LogLimiterSet& s_reports = *new LogLimiterSet("script error: ", 256);
    const char* msg = lua_tostring(L, -1);
    // The key is at most the first 48 bytes of the message. Two errors raised on the same script
    // line with different tails share a limit. A report over the limit is dropped whole, its call
    // stack included.
    if (!s_reports.allow(std::string(msg != nullptr ? msg : "", msg != nullptr ? strnlen(msg, 48) : 0)))
        return 0;
    print_error(L, "%s", msg != nullptr ? msg : "(null)");
    dump_lua_call_stack(L, 0);
    // The empty report closes the block, so one error's message and call stack stay apart from the
    // next.
    print_error(L, "%s", "");
    return 0;
}

// Walks the frames upward from `level` until lua_getstack finds none; a negative level counts as
// 0. The "<call stack>" header and the arrow marking the innermost frame appear only when the walk
// starts at level 0.
void dump_lua_call_stack(lua_State* L, int level) {
    static const char kIndent[] = "  \t";
    lua_Debug ar;
    for (int lv = level < 0 ? 0 : level; lua_getstack(L, lv, &ar) != 0; ++lv) {
        if (lv == 0) print_error(L, "%s<call stack>", kIndent);
        lua_getinfo(L, "nSlu", &ar);
        const char* indent = lv == 0 ? "->\t" : kIndent;
        if (ar.name != nullptr) {
            print_error(L, "%s%s() : line %d [%s : line %d]", indent, ar.name, ar.currentline, ar.source,
                        ar.linedefined);
        } else {
            print_error(L, "%s%s : line %d [%s : line %d]", indent, "unknown", ar.currentline, ar.source,
                        ar.linedefined);
        }
    }
}

// ---- files and calls --------------------------------------------------------------------------------

namespace {

// A protected call that ended without the handler having reported it (-1: a native exception that
// is no script error; memory errors and errors inside the handler) is reported here.
void report_unhandled(lua_State* L, int status, const char* what, int handle, const char* name) {
    // Status 0 is success, and LUA_ERRRUN was already reported by on_error with its call stack, so
    // only the remaining statuses are reported here.
    if (status == 0 || status == LUA_ERRRUN) return;
    const char* msg = status == -1 ? "a native exception (not a script error)" : lua_tostring(L, -1);
    if (msg == nullptr) msg = "(null)";
    // A call made by name is named in the report, and a call through a registry reference shows
    // the reference number.
    if (name != nullptr) {
        print_error(L, "lua_bind::%s() `%s' failed with status %d: %s", what, name, status, msg);
    } else {
        print_error(L, "lua_bind::%s() registry `%d' failed with status %d: %s", what, handle, status, msg);
    }
}

}  // namespace

// NotRun covers a missing file, no stack room, and a chunk that fails to load or compile. Raised
// means the chunk ran and raised, and Ran means it finished. In every case the stack ends at the
// height it had on entry.
FileRun runfile(lua_State* L, const char* filename) {
    if (!IsFileExist(filename)) {
        print_error(L, "lua file not found.%s", filename != nullptr ? filename : "(null)");
        return FileRun::NotRun;
    }
    if (!has_room(L, 2, "dofile")) return FileRun::NotRun;
    const int base = lua_gettop(L);
    // The handler goes below the chunk, so its slot (`handler`) is the error function lua_pcall
    // gets, and one settop to `base` removes both.
    lua_pushcclosure(L, on_error, 0, nullptr);
    const int handler = lua_gettop(L);
    if (luaL_loadfile(L, filename) != 0) {
        const char* msg = lua_tostring(L, -1);
        print_error(L, "%s", msg != nullptr ? msg : "(null)");
        lua_settop(L, base);
        return FileRun::NotRun;
    }
    const int status = lua_pcall(L, 0, 0, handler);
    report_unhandled(L, status, "dofile", -1, filename);
    lua_settop(L, base);
    return status == 0 ? FileRun::Ran : FileRun::Raised;
}

// Counts a file that loaded but raised as run; only NotRun gives false.
bool dofile(lua_State* L, const char* filename) { return runfile(L, filename) != FileRun::NotRun; }

// luaL_ref pops the function and returns its registry reference. A global that is not a function
// is popped and gives -1, as does a stack with no room.
int make_function_hanlde(lua_State* L, const char* name) {
    if (!has_room(L, 2, "make_function_hanlde")) return -1;
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
    if (lua_isfunction(L, -1)) return luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
    return -1;
}

// Expects the function's nargs arguments on top. With a top of 7 and nargs 2, base is 5: the
// handler goes to 6, the function to 7, and the arguments to 8 and 9. On success only the handler
// is removed, so the nresults results start at base + 1, where the arguments were.
bool call_pushed(lua_State* L, int handle, const char* name, int nargs, int nresults) {
    const int base = lua_gettop(L) - nargs;
    bool ran = false;
    if (has_room(L, 2 + nresults, "call")) {
        lua_pushcclosure(L, on_error, 0, nullptr);
        lua_insert(L, base + 1);
        lua_rawgeti(L, LUA_REGISTRYINDEX, handle);
        lua_insert(L, base + 2);
        if (!lua_isfunction(L, base + 2)) {
            detail::report_not_function(L, handle, nullptr);
        } else {
            const int status = lua_pcall(L, nargs, nresults, base + 1);
            report_unhandled(L, status, "call", handle, name);
            ran = status == 0;
        }
        if (ran) {
            lua_remove(L, base + 1);
            return true;
        }
    }
    // Whatever the failed call left, the caller finds nresults nils in place of its arguments.
    lua_settop(L, base);
    // If even the nils find no room, the caller gets an empty stack at base instead of nresults
    // values.
    if (lua_checkstack(L, nresults)) {
        for (int i = 0; i < nresults; ++i) lua_pushnil(L);
    }
    return false;
}

namespace detail {

// The caller pushes nargs arguments after this and passes the returned handler slot to call_run. 0
// means no room, and then nothing was pushed.
int call_prepare(lua_State* L, int nargs, int handle) {
    if (!has_room(L, nargs + 2, "call")) return 0;
    lua_pushcclosure(L, on_error, 0, nullptr);
    const int handler = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, handle);
    return handler;
}

// The global is fetched without a type check, so a non-function value is first seen by lua_pcall.
int call_prepare(lua_State* L, int nargs, const char* name) {
    if (!has_room(L, nargs + 2, "call")) return 0;
    lua_pushcclosure(L, on_error, 0, nullptr);
    const int handler = lua_gettop(L);
    lua_pushstring(L, name);
    lua_gettable(L, LUA_GLOBALSINDEX);
    return handler;
}

// Always leaves exactly one value above the handler, the result or nil, so the caller reads the
// same slot either way. The handler slot itself stays for the caller to remove.
void call_run(lua_State* L, int nargs, int handler, int handle, const char* name) {
    const int status = lua_pcall(L, nargs, 1, handler);
    if (status == 0) return;
    report_unhandled(L, status, "call", handle, name);
    // Whatever the runtime left (nil, a message, the called function), a failed call yields nil.
    lua_settop(L, handler);
    lua_pushnil(L);
}

void report_not_function(lua_State* L, int handle, const char* name) {
    if (name != nullptr) {
        print_error(L, "lua_bind::call() attempt to call global `%s' (not a function)", name);
    } else {
        print_error(L, "lua_bind::call() attempt to call registry `%d' (not a function)", handle);
    }
}

// For example, 1e39 gives HUGE_VALF and -1e39 gives -HUGE_VALF. NaN fails both comparisons and is
// converted as it is.
float to_float(lua_Number d) {
    // Narrowing a finite double beyond the float range is undefined: saturate to infinity.
    if (d > FLT_MAX) return HUGE_VALF;
    if (d < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(d);
}

}  // namespace detail

// ---- registry references --------------------------------------------------------------------------

int add_ref_table(lua_State* L, const table& t) {
    // An invalid handle pushes nil, and luaL_ref then returns LUA_REFNIL without storing anything.
    if (!has_room(L, 1, "add_ref_table")) return LUA_REFNIL;
    t.push_value(L);
    return luaL_ref(L, LUA_REGISTRYINDEX);
}

// The fetched value stays on the stack, owned by the returned handle, which removes it when its
// last copy goes.
table get_ref_table(lua_State* L, int ref) {
    if (ref == LUA_REFNIL || !has_room(L, 1, "get_ref_table")) return table();
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    return table(L, -1);
}

// ---- table handles ----------------------------------------------------------------------------------

table_obj::table_obj(lua_State* L, int index)
    : m_L(L), m_index(absolute(L, index)), m_pointer(nullptr), m_type(LUA_TNONE), m_ref(0) {
    // Only stack slots can be wrapped; a pseudo-index gives an invalid handle.
    if (m_index > 0) {
        m_type = lua_type(L, m_index);
        m_pointer = lua_topointer(L, m_index);
    }
}

// Removing the slot shifts every slot above it down by one. Other handles then find theirs again
// through validate.
table_obj::~table_obj() {
    if (validate()) lua_remove(m_L, m_index);
}

// Tries the recorded index first, then scans from the bottom for a slot of the same type and
// pointer. A table at 5 moves to 4 after a slot below it is removed. If no slot matches, m_pointer
// is cleared and the handle stays invalid from then on.
bool table_obj::validate() {
    if (m_pointer == nullptr) return false;
    const int top = lua_gettop(m_L);
    if (m_index <= top && lua_type(m_L, m_index) == m_type && lua_topointer(m_L, m_index) == m_pointer) {
        return true;
    }
    for (int i = 1; i <= top; ++i) {
        if (lua_type(m_L, i) == m_type && lua_topointer(m_L, i) == m_pointer) {
            m_index = i;
            return true;
        }
    }
    m_pointer = nullptr;
    return false;
}

void table_obj::dec_ref() {
    // table copies share one table_obj; the one whose release takes the count to zero deletes it.
    if (--m_ref == 0) delete this;
}

// lua_tolstring turns a number into a string in its own slot, so it runs on a pushed copy and the
// original slot keeps its type. The text is copied into `out` so it outlives the stack. It is
// empty when the stack cannot grow or the value has no string form.
const char* table_obj::keep_text(int index, std::string& out, size_t* len) {
    const int abs = absolute(m_L, index);
    if (!lua_checkstack(m_L, 1)) {
        out.clear();
    } else {
        lua_pushvalue(m_L, abs);
        size_t n = 0;
        const char* s = lua_tolstring(m_L, -1, &n);
        out.assign(s != nullptr ? s : "", s != nullptr ? n : 0);
        lua_pop(m_L, 1);
    }
    *len = out.size();
    return out.c_str();
}

table::table(lua_State* L) : m_obj(nullptr) {
    // Raises a script error when the stack cannot grow, unlike the other functions here, which
    // report and return.
    luaL_checkstack(L, 1, "lua_bind::table");
    lua_newtable(L);
    m_obj = new table_obj(L, -1);
    m_obj->inc_ref();
}

// The handle takes over the slot and removes it from the stack when its last copy goes.
table::table(lua_State* L, int index) : m_obj(new table_obj(L, index)) {
    m_obj->inc_ref();
}

table::table(const table& other) : m_obj(other.m_obj) {
    if (m_obj != nullptr) m_obj->inc_ref();
}

table& table::operator=(const table& other) {
    if (m_obj == other.m_obj) return *this;  // self-assignment or already sharing
    // The new count is raised before the old is dropped. The early return already covers two
    // handles sharing one table_obj.
    if (other.m_obj != nullptr) other.m_obj->inc_ref();
    if (m_obj != nullptr) m_obj->dec_ref();
    m_obj = other.m_obj;
    return *this;
}

table::~table() {
    if (m_obj != nullptr) m_obj->dec_ref();
}

void table::push_value(lua_State* L) const {
    if (m_obj != nullptr && m_obj->validate()) {
        lua_pushvalue(L, m_obj->m_index);
    } else {
        lua_pushnil(L);
    }
}

// The first call pushes the nil start key. Each true result leaves key and value on top, and the
// caller must pop the value so lua_next finds the key. At the end lua_next pops the key and pushes
// nothing.
bool table::can_get_next(bool& first) {
    if (m_obj == nullptr || !m_obj->validate()) return false;
    lua_State* L = m_obj->m_L;
    if (!lua_checkstack(L, 2)) return false;
    if (first) {
        first = false;
        lua_pushnil(L);
    }
    return lua_next(L, m_obj->m_index) != 0;
}

template <>
table pop<table>(lua_State* L) {
    // Values with no pointer (nil, numbers, strings, booleans) are popped and give an invalid
    // handle. Any other value, a function or userdata as well as a table, stays in its slot and is
    // owned by the new handle.
    if (lua_topointer(L, -1) == nullptr) {
        lua_pop(L, 1);
        table t(L, 0);  // slot 0 is never a stack slot: an invalid handle that owns nothing
        return t;
    }
    return table(L, -1);
}

}  // namespace lua_bind
