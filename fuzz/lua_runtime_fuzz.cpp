// The script runtime's own changes on arbitrary input. Byte 0 picks the part, the rest is its input:
//   0 a chunk text compiled under a chunk name from the input ("=", "@" or plain): the short source kept in
//     debug information fits its buffer, and a syntax error names the chunk in full;
//   1 string.format with a format text and up to six typed arguments: it answers a string or raises an
//     error string; a lone "%p" item gives the text of a string argument, cut at 509 characters;
//   2 os.date with a format text (or "*t"/"!*t") and a raw double time: a string, nil or a table whose fields
//     are in their calendar ranges;
//   3 os.time over a table of raw double fields: nil or a whole number that os.date("*t") and os.time give
//     back unchanged;
//   4 tonumber on a text with a base byte: nil or, for bases other than 10, a non-negative whole number; a
//     table indexed by raw double keys keeps what it was given;
//   5 a chunk text run in a bounded state: its own allocator refuses past a memory bound (held and allocated
//     in all) and any single block past a size bound, a count hook ends it after an instruction budget, and
//     library functions whose work grows with their input (sorting, moving, unpacking, collecting, compiling,
//     number reading) charge that work to the budget first; what one instruction does on its own (a string
//     comparison, a copy of arguments) is held small by the block bound. Only what these bounds cover is
//     reachable: the pattern matchers
//     (their backtracking runs outside the instruction count), finalizers (hooks are off while they run),
//     binary chunks (loading bytecode is unchecked by design), files, processes, the locale and the
//     collector's pause and step settings are left out, and string.rep is held to short results. The call answers or raises; the state still runs a
//     known chunk after it; closing it frees every byte.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

struct Input : FuzzInput {
    double f64() {
        double v = 0;
        take(&v, sizeof v);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // A text of up to 255 bytes, or the rest when the length byte says 255.
    std::string text() {
        if (n > 0 && p[0] == 255) {
            u8();
            return rest();
        }
        return bytes();
    }
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        n = 0;
        return s;
    }
};

// Pushes a library function by path, e.g. ("string", "format").
void pushLib(lua_State* L, const char* lib, const char* fn) {
    lua_getglobal(L, lib);
    lua_getfield(L, -1, fn);
    lua_remove(L, -2);
}

// What the runtime shows for a chunk name in errors (the name whole) and the longest debug-info text.
const size_t kIdSize = LUA_IDSIZE;

bool isBinaryChunk(const char* s, size_t len) {
    return len > 0 && s[0] == LUA_SIGNATURE[0];
}

void compileChunk(lua_State* L, Input& in) {
    const uint8_t kind = in.u8() % 3;
    std::string name = in.text();
    name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
    if (kind == 0) name = "=" + name;
    if (kind == 1) name = "@" + name;
    const std::string code = in.rest();
    // Bytecode is loaded unchecked by design (a length field is taken as it stands): only texts here.
    if (isBinaryChunk(code.data(), code.size())) return;
    const int rc = luaL_loadbuffer(L, code.data(), code.size(), name.c_str());
    if (rc == 0) {
        lua_Debug ar;
        lua_pushvalue(L, -1);
        CHECK(lua_getinfo(L, ">S", &ar) != 0);
        CHECK(std::strlen(ar.short_src) < kIdSize);
        if (kind == 0 && name.size() - 1 <= kIdSize - 4) CHECK(name.substr(1) == ar.short_src);
    } else {
        CHECK(rc == LUA_ERRSYNTAX || rc == LUA_ERRMEM);
        const char* msg = lua_tostring(L, -1);
        CHECK(msg != nullptr);
        if (rc == LUA_ERRSYNTAX && kind != 2 && name.size() < 1000)
            CHECK(std::strncmp(msg, name.c_str() + 1, name.size() - 1) == 0);
    }
    lua_pop(L, 1);
}

void pushArg(lua_State* L, Input& in) {
    switch (in.u8() % 6) {
        case 0:
            lua_pushnumber(L, in.f64());
            break;
        case 1:
            lua_pushnumber(L, static_cast<int8_t>(in.u8()));
            break;
        case 2: {
            const std::string s = in.text();
            lua_pushlstring(L, s.data(), s.size());
            break;
        }
        case 3:
            lua_pushnil(L);
            break;
        case 4:
            lua_newtable(L);
            break;
        default:
            lua_pushboolean(L, in.u8() & 1);
            break;
    }
}

void stringFormat(lua_State* L, Input& in) {
    const bool lonePointer = in.u8() & 1;
    std::string fmt = in.text();
    if (lonePointer) {
        // "%" [flags width . precision] "p", with a string argument.
        std::string spec = "%";
        for (char c : fmt.substr(0, 6))
            if (std::strchr("-+ #0123456789.", c)) spec += c;
        fmt = spec + "p";
        const std::string arg = in.text() + in.rest();
        pushLib(L, "string", "format");
        lua_pushlstring(L, fmt.data(), fmt.size());
        lua_pushlstring(L, arg.data(), arg.size());
        if (lua_pcall(L, 2, 1, 0) == 0) {
            size_t len = 0;
            const char* out = lua_tolstring(L, -1, &len);
            CHECK(out != nullptr);
            // The text stops at an embedded zero and at 509 characters.
            const size_t want = std::min<size_t>(std::strlen(arg.c_str()), 509);
            CHECK(len == want && std::memcmp(out, arg.data(), len) == 0);
        } else {
            // Only a format the runtime calls invalid fails (e.g. repeated flags, too long a width).
            CHECK(lua_isstring(L, -1));
        }
        lua_pop(L, 1);
        return;
    }
    pushLib(L, "string", "format");
    lua_pushlstring(L, fmt.data(), fmt.size());
    const int args = in.u8() % 7;
    for (int i = 0; i < args; ++i) pushArg(L, in);
    const int rc = lua_pcall(L, args + 1, 1, 0);
    CHECK(lua_isstring(L, -1));
    (void)rc;
    lua_pop(L, 1);
}

int fieldInt(lua_State* L, const char* key) {
    lua_getfield(L, -1, key);
    CHECK(lua_isnumber(L, -1));
    const double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    CHECK(std::floor(v) == v && std::fabs(v) < 1e12);
    return static_cast<int>(v);
}

void checkDateTable(lua_State* L) {
    const int month = fieldInt(L, "month"), day = fieldInt(L, "day"), hour = fieldInt(L, "hour");
    const int min = fieldInt(L, "min"), sec = fieldInt(L, "sec"), yday = fieldInt(L, "yday");
    const int wday = fieldInt(L, "wday");
    fieldInt(L, "year");
    CHECK(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23);
    CHECK(min >= 0 && min <= 59 && sec >= 0 && sec <= 60 && yday >= 1 && yday <= 366);
    CHECK(wday >= 1 && wday <= 7);
}

void osDate(lua_State* L, Input& in) {
    const uint8_t kind = in.u8() % 3;
    const double t = (in.u8() & 1) ? in.f64() : static_cast<double>(in.i32());
    std::string fmt = kind == 0 ? "*t" : kind == 1 ? "!*t" : in.rest();
    pushLib(L, "os", "date");
    lua_pushlstring(L, fmt.data(), fmt.size());
    lua_pushnumber(L, t);
    if (lua_pcall(L, 2, 1, 0) == 0) {
        if (lua_istable(L, -1)) {
            CHECK(kind != 2 || fmt.find("*t") != std::string::npos);
            checkDateTable(L);
        } else {
            CHECK(lua_isnil(L, -1) || lua_isstring(L, -1));
        }
    } else {
        CHECK(lua_isstring(L, -1));
    }
    lua_pop(L, 1);
}

void osTime(lua_State* L, Input& in) {
    static const char* const kFields[] = {"year", "month", "day", "hour", "min", "sec", "isdst"};
    pushLib(L, "os", "time");
    lua_newtable(L);
    for (const char* key : kFields) {
        const uint8_t how = in.u8();
        if (how % 4 == 0) continue;  // field missing
        if (how % 4 == 1)
            lua_pushnumber(L, in.f64());
        else if (how % 4 == 2)
            lua_pushnumber(L, static_cast<int16_t>(in.u8() << 8 | in.u8()));
        else
            lua_pushboolean(L, how & 4);
        lua_setfield(L, -2, key);
    }
    if (lua_pcall(L, 1, 1, 0) != 0) {
        CHECK(lua_isstring(L, -1));  // a missing or non-number field is an error
        lua_pop(L, 1);
        return;
    }
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    CHECK(lua_isnumber(L, -1));
    const double t = lua_tonumber(L, -1);
    lua_pop(L, 1);
    CHECK(std::floor(t) == t);
    if (!(t >= 0 && t < 1e11)) return;
    // os.date("*t", t) and os.time of it give t back.
    pushLib(L, "os", "time");
    pushLib(L, "os", "date");
    lua_pushstring(L, "*t");
    lua_pushnumber(L, t);
    CHECK(lua_pcall(L, 2, 1, 0) == 0 && lua_istable(L, -1));
    checkDateTable(L);
    CHECK(lua_pcall(L, 1, 1, 0) == 0 && lua_isnumber(L, -1));
    CHECK(lua_tonumber(L, -1) == t);
    lua_pop(L, 1);
}

void numbers(lua_State* L, Input& in) {
    const uint8_t b = in.u8();
    const bool withBase = b & 0x80;
    const int base = b & 0x3F;  // 0..63: the runtime refuses what is out of 2..36
    const std::string s = in.text();
    pushLib(L, "_G", "tonumber");
    lua_pushlstring(L, s.data(), s.size());
    if (withBase) lua_pushnumber(L, base);
    if (lua_pcall(L, withBase ? 2 : 1, 1, 0) == 0) {
        if (!lua_isnil(L, -1)) {
            CHECK(lua_type(L, -1) == LUA_TNUMBER);
            const double v = lua_tonumber(L, -1);
            if (withBase && base != 10) CHECK(v >= 0 && std::floor(v) == v);
        }
    } else {
        CHECK(withBase && (base < 2 || base > 36));
    }
    lua_pop(L, 1);

    // Table keys from raw doubles: what is stored is found again, NaN is refused.
    lua_newtable(L);
    for (int i = 0; i < 8 && in.n > 0; ++i) {
        const double k = (in.u8() & 1) ? in.f64() : static_cast<double>(in.i32());
        if (std::isnan(k)) continue;
        lua_pushnumber(L, k);
        lua_pushnumber(L, i);
        lua_rawset(L, -3);
        lua_pushnumber(L, k);
        lua_rawget(L, -2);
        CHECK(lua_tonumber(L, -1) == i);
        lua_pop(L, 1);
    }
    CHECK(lua_objlen(L, -1) < (1u << 31));
    lua_pop(L, 1);
}

// A state whose allocations and instructions are bounded, for running chunks from the input.
struct Bounded {
    static const size_t kMemory = 8u << 20;
    // The largest block: bounds the longest string, table part and stack, and so the work of one instruction.
    static const size_t kBlock = 64u << 10;
    // Library functions copy bytes outside the instruction count: the bytes a run may allocate in all.
    static const size_t kVolume = 32u << 20;
    static const int kHookEvery = 1000;
    static const long kInstructions = 100000;
    size_t used = 0;
    size_t allocated = 0;
    long counted = 0;
    lua_State* main = nullptr;

    static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
        Bounded* b = static_cast<Bounded*>(ud);
        if (nsize == 0) {
            b->used -= osize;
            free(ptr);
            return nullptr;
        }
        const size_t grow = nsize > osize ? nsize - osize : 0;
        if (nsize > kBlock || b->used + grow > kMemory || b->allocated + grow > kVolume) return nullptr;
        void* q = realloc(ptr, nsize);
        if (q != nullptr) {
            b->used = b->used - osize + nsize;
            b->allocated += grow;
        }
        return q;
    }
};

Bounded* boundOf(lua_State* L) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    return static_cast<Bounded*>(ud);
}

void budgetHook(lua_State* L, lua_Debug*);

// Counts `units` of work against the budget. Past it every instruction raises, on this thread and the main
// one, so a chunk that catches the error in a loop (pcall of an endless function) cannot go on: the
// catcher's next instruction raises too.
void charge(lua_State* L, double units) {
    Bounded* b = boundOf(L);
    b->counted += units < double(Bounded::kInstructions) ? long(units) : Bounded::kInstructions + 1;
    if (b->counted <= Bounded::kInstructions) return;
    lua_sethook(b->main, budgetHook, LUA_MASKCOUNT, 1);
    lua_sethook(L, budgetHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction budget spent");
}

void budgetHook(lua_State* L, lua_Debug*) {
    charge(L, Bounded::kHookEvery);
}

// How a library function's work is charged, from its arguments before the call or its results after.
enum Cost {
    kSorting,  // n log n for the length of argument 1
    kLength,   // the length of argument 1 (moves, walks)
    kText,     // the length of argument 1 when a string, in characters / 16 (compiling, number reading)
    kHeap,     // the bytes held / 64 (a full collection walks every object)
    kValues,   // the arguments before and the results after
};

int charged(lua_State* L) {
    const int args = lua_gettop(L);
    const Cost cost = static_cast<Cost>(lua_tointeger(L, lua_upvalueindex(2)));
    const double n = lua_type(L, 1) == LUA_TTABLE ? double(lua_objlen(L, 1)) : 0;
    switch (cost) {
        case kSorting:
            charge(L, n * std::log2(n + 2));
            break;
        case kLength:
            charge(L, n);
            break;
        case kText:
            charge(L, lua_type(L, 1) == LUA_TSTRING ? double(lua_objlen(L, 1)) / 16 : 0);
            break;
        case kHeap:
            charge(L, double(boundOf(L)->used) / 64);
            break;
        case kValues:
            charge(L, args);
            break;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, args, LUA_MULTRET);
    if (cost == kValues) charge(L, lua_gettop(L));
    return lua_gettop(L);
}

// Replaces lib.fn by a closure that charges its work first.
void chargeWork(lua_State* L, const char* lib, const char* fn, Cost cost) {
    lua_getglobal(L, lib);
    lua_getfield(L, -1, fn);
    lua_pushinteger(L, cost);
    lua_pushcclosure(L, charged, 2, fn, nullptr);
    lua_setfield(L, -2, fn);
    lua_pop(L, 1);
}

int boundedLoadstring(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    const char* name = luaL_optstring(L, 2, s);
    if (isBinaryChunk(s, len)) {
        lua_pushnil(L);
        lua_pushliteral(L, "binary chunks are not loaded here");
        return 2;
    }
    if (luaL_loadbuffer(L, s, len, name) == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

int boundedRep(lua_State* L) {
    size_t len = 0;
    luaL_checklstring(L, 1, &len);
    const lua_Number times = luaL_checknumber(L, 2);
    // Also an empty text: the copy loop runs `times` rounds outside the instruction count.
    if (times > 65536 || (times > 0 && (len + 1) * times > 1048576))
        return luaL_error(L, "rep too long here");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// A zero pause with a zero or huge step multiplier runs a whole collection at every allocation: each
// instruction that allocates then walks the heap, far past what the budget counts.
int boundedCollect(lua_State* L) {
    const char* opt = luaL_optstring(L, 1, "collect");
    if (strcmp(opt, "setpause") == 0 || strcmp(opt, "setstepmul") == 0)
        return luaL_error(L, "collector settings fixed here");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void openBoundedLibs(lua_State* L) {
    static const luaL_Reg kOpen[] = {{"luaopen_base", luaopen_base},
                                     {"luaopen_table", luaopen_table},
                                     {"luaopen_string", luaopen_string},
                                     {"luaopen_math", luaopen_math},
                                     {"luaopen_os", luaopen_os}};
    for (const luaL_Reg& open : kOpen) {
        lua_pushcfunction(L, open.func, open.name);
        lua_call(L, 0, 0);
    }
    static const char* const kDrop[][2] = {
        {"_G", "dofile"},    {"_G", "loadfile"}, {"_G", "load"},         {"_G", "print"},
        {"_G", "newproxy"},  {"_G", "xpcall"},  // its handler runs with hooks off, beyond the budget
        {"string", "gfind"}, {"math", "random"}, {"math", "randomseed"}, {"os", "clock"},
        {"string", "dump"},  {"string", "find"}, {"string", "match"},    {"string", "gmatch"},
        {"string", "gsub"},  {"os", "execute"},  {"os", "exit"},         {"os", "getenv"},
        {"os", "remove"},    {"os", "rename"},   {"os", "tmpname"},      {"os", "setlocale"},
    };
    for (const auto& d : kDrop) {
        lua_getglobal(L, d[0]);
        lua_pushnil(L);
        lua_setfield(L, -2, d[1]);
        lua_pop(L, 1);
    }
    lua_pushcfunction(L, boundedLoadstring, "loadstring");
    lua_setglobal(L, "loadstring");
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "rep");
    lua_pushcclosure(L, boundedRep, 1, "rep", nullptr);
    lua_setfield(L, -2, "rep");
    lua_pop(L, 1);
    lua_getglobal(L, "collectgarbage");
    lua_pushcclosure(L, boundedCollect, 1, "collectgarbage", nullptr);
    lua_setglobal(L, "collectgarbage");
    static const struct {
        const char* lib;
        const char* fn;
        Cost cost;
    } kCharged[] = {
        {"table", "sort", kSorting},     {"table", "insert", kLength}, {"table", "remove", kLength},
        {"table", "concat", kLength},    {"table", "maxn", kLength},   {"table", "foreach", kLength},
        {"table", "foreachi", kLength},  {"_G", "loadstring", kText},  {"_G", "tonumber", kText},
        {"_G", "collectgarbage", kHeap}, {"_G", "unpack", kValues},    {"_G", "select", kValues},
        {"string", "byte", kValues},     {"string", "char", kValues},  {"math", "max", kValues},
        {"math", "min", kValues},
    };
    for (const auto& c : kCharged) chargeWork(L, c.lib, c.fn, c.cost);
}

void runChunk(Input& in) {
    const std::string code = in.rest();
    if (isBinaryChunk(code.data(), code.size())) return;
    Bounded bound;
    lua_State* L = lua_newstate(Bounded::alloc, &bound);
    if (!L) return;
    bound.main = L;
    openBoundedLibs(L);
    lua_sethook(L, budgetHook, LUA_MASKCOUNT, Bounded::kHookEvery);
    if (luaL_loadbuffer(L, code.data(), code.size(), "=fuzz") == 0) {
        const int rc = lua_pcall(L, 0, LUA_MULTRET, 0);
        CHECK(rc == 0 || rc == LUA_ERRRUN || rc == LUA_ERRMEM || rc == LUA_ERRERR);
    }
    lua_settop(L, 0);
    // Whatever the chunk did, the state still works.
    lua_sethook(L, budgetHook, LUA_MASKCOUNT, Bounded::kHookEvery);
    bound.counted = 0;
    bound.allocated = 0;
    int rc = luaL_loadstring(L, "local t = {} for i = 1, 10 do t[i] = i end return #t");
    CHECK(rc == 0 || rc == LUA_ERRMEM);  // what the chunk kept may fill the memory bound
    if (rc == 0) rc = lua_pcall(L, 0, 1, 0);
    CHECK(rc == 0 || rc == LUA_ERRMEM);
    if (rc == 0) CHECK(lua_tonumber(L, -1) == 10);
    lua_settop(L, 0);
    lua_close(L);
    CHECK(bound.used == 0);
}

}  // namespace

// Each bounded run may allocate tens of MiB in all, in sizes spread over many allocator classes: with the
// sanitizer's default 256 MiB quarantine every class keeps its peak, the process settles near 1.6 GiB and
// the leak check at exit pushes it past the 2 GiB limit. At 16 MiB it still holds half of what one bounded
// run may allocate. ASAN_OPTIONS given at run time still override this.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{{data, size}};
    if (size > 0 && data[0] % 6 == 5) {
        in.u8();
        runChunk(in);
        return 0;
    }
    lua_State* L = luaL_newstate();
    if (!L) return 0;
    luaL_openlibs(L);
    switch (in.u8() % 6) {
        case 0:
            compileChunk(L, in);
            break;
        case 1:
            stringFormat(L, in);
            break;
        case 2:
            osDate(L, in);
            break;
        case 3:
            osTime(L, in);
            break;
        default:
            numbers(L, in);
            break;
    }
    CHECK(lua_gettop(L) == 0);
    lua_close(L);
    return 0;
}
