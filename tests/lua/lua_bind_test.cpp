// Value conversions, protected calls, file runs, globals, registry references and table handles.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "LuaBindFixture.h"

using namespace lua_bind;

namespace {

// One expected result per target type for the value an expression returns, so one row shows how
// the same script value narrows into each C++ type.
struct IntCase {
    const char* expr;
    int i;
    unsigned int u;
    unsigned char uc;
    short s;
    unsigned short us;
    long l;
    unsigned long ul;
    bool b;
};

constexpr long kMin64 = std::numeric_limits<long>::min();
// 2^63 as an unsigned long, the value expected for unsigned long when the number is out of range,
// NaN or infinite.
constexpr unsigned long k2p63 = 9223372036854775808ul;

// In-range values wrap to the width of the type, e.g. 300 gives 44 for unsigned char (300 - 256)
// and 40000 gives -25536 for short (40000 - 65536); fractions are truncated toward zero. Out of
// range, int gives INT32_MIN, unsigned int and the small types 0, and long gives kMin64; 2^63 +
// 2^62 still fits unsigned long. Numeric texts are converted, and bool is false for '0', 'abc',
// tables, nil and false.
const IntCase kIntCases[] = {
    {"300", 300, 300, 44, 300, 300, 300, 300, true},
    {"-1", -1, 4294967295u, 255, -1, 65535, -1, 18446744073709551615ul, true},
    {"65.9", 65, 65, 65, 65, 65, 65, 65, true},
    {"-65.9", -65, 4294967231u, 191, -65, 65471, -65, 18446744073709551551ul, true},
    {"40000", 40000, 40000, 64, -25536, 40000, 40000, 40000, true},
    {"2147483647.5", 2147483647, 2147483647u, 255, -1, 65535, 2147483647, 2147483647, true},
    {"-2147483648.9", INT32_MIN, 2147483648u, 0, 0, 0, -2147483648l, 18446744071562067968ul, true},
    {"3e9", INT32_MIN, 3000000000u, 0, 0, 0, 3000000000l, 3000000000ul, true},
    {"2^53", INT32_MIN, 0, 0, 0, 0, 9007199254740992l, 9007199254740992ul, true},
    {"2^63", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"2^63 + 2^62", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63 + (k2p63 >> 1), true},
    {"-2^63", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"2^64", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"0/0", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"1/0", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"-1/0", INT32_MIN, 0, 0, 0, 0, kMin64, k2p63, true},
    {"'12'", 12, 12, 12, 12, 12, 12, 12, true},
    {"'0'", 0, 0, 0, 0, 0, 0, 0, false},
    {"'1'", 1, 1, 1, 1, 1, 1, 1, true},
    {"'abc'", 0, 0, 0, 0, 0, 0, 0, false},
    {"{}", 0, 0, 0, 0, 0, 0, 0, false},
    {"nil", 0, 0, 0, 0, 0, 0, 0, false},
    {"true", 0, 0, 0, 0, 0, 0, 0, true},
    {"false", 0, 0, 0, 0, 0, 0, 0, false},
};

}  // namespace

TEST_F(LuaBindFixture, LuaBindReadsNumbersByTheConversionTable) {
    for (const IntCase& c : kIntCases) {
        std::string code = std::string("return ") + c.expr;
        push_result(code.c_str());
        SCOPED_TRACE(c.expr);
        // Every read looks at the same slot without removing it, so one pop per row must return
        // the stack to empty.
        EXPECT_EQ(read<int>(L, -1), c.i);
        EXPECT_EQ(read<unsigned int>(L, -1), c.u);
        EXPECT_EQ(read<unsigned char>(L, -1), c.uc);
        EXPECT_EQ(read<short>(L, -1), c.s);
        EXPECT_EQ(read<unsigned short>(L, -1), c.us);
        EXPECT_EQ(read<long>(L, -1), c.l);
        EXPECT_EQ(read<unsigned long>(L, -1), c.ul);
        EXPECT_EQ(read<bool>(L, -1), c.b);
        lua_pop(L, 1);
    }
    EXPECT_EQ(lua_gettop(L), 0);
}

// Doubles beyond the float range must become float infinity with the right sign instead of an
// out-of-range cast; a table reads as 0.
TEST_F(LuaBindFixture, LuaBindReadsFloatsWithoutUndefinedNarrowing) {
    const struct {
        const char* expr;
        double d;
        float f;
    } cases[] = {
        {"1.5", 1.5, 1.5f},
        {"1e300", 1e300, std::numeric_limits<float>::infinity()},
        {"-1e300", -1e300, -std::numeric_limits<float>::infinity()},
        {"1/0", HUGE_VAL, std::numeric_limits<float>::infinity()},
        {"'2.25'", 2.25, 2.25f},
        {"{}", 0, 0},
    };
    for (const auto& c : cases) {
        std::string code = std::string("return ") + c.expr;
        push_result(code.c_str());
        EXPECT_EQ(read<double>(L, -1), c.d) << c.expr;
        EXPECT_EQ(read<float>(L, -1), c.f) << c.expr;
        lua_pop(L, 1);
    }
    // NaN is checked apart because it never compares equal to itself.
    push_result("return 0/0");
    EXPECT_TRUE(std::isnan(read<double>(L, -1)));
    EXPECT_TRUE(std::isnan(read<float>(L, -1)));
    lua_pop(L, 1);
}

TEST_F(LuaBindFixture, LuaBindTextsAndPushes) {
    push_result("return 12");
    EXPECT_STREQ(read<const char*>(L, -1), "12");
    // Reading a number as text converts the slot itself to a string, so its type changes
    // afterwards.
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);  // converted in its slot, as documented
    lua_pop(L, 1);
    push_result("return {}");
    // A table has no text form: the pointer is null and the LuaString view is null with length 0.
    EXPECT_EQ(read<const char*>(L, -1), nullptr);
    LuaString none = read<LuaString>(L, -1);
    EXPECT_EQ(none.str, nullptr);
    EXPECT_EQ(none.len, 0u);
    lua_pop(L, 1);

    push<const char*>(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    // A LuaString is pushed by its length, so the zero byte in the middle round-trips.
    push<LuaString>(L, LuaString{"a\0b", 3});
    LuaString back = read<LuaString>(L, -1);
    EXPECT_EQ(std::string(back.str, back.len), std::string("a\0b", 3));
    push<bool>(L, true);
    EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN);
    // The largest unsigned long is pushed as a double, which rounds up to exactly 2^64.
    push<unsigned long>(L, 18446744073709551615ul);
    EXPECT_EQ(lua_tonumber(L, -1), 18446744073709551616.0);
    // WARN is pushed as its numeric value, 3.
    push(L, WARN);
    EXPECT_EQ(lua_tonumber(L, -1), 3);
    lua_settop(L, 0);
}

TEST_F(LuaBindFixture, LuaBindDofileReportsAndRestoresTheStack) {
    const std::string good = dir() + "/runtime_error.lua";
    const std::string bad = dir() + "/syntax_error.lua";
    {
        std::ofstream(good) << "x_before = 1\nerror('boom in file')\n";
        std::ofstream(bad) << "x = = 1\n";
    }
    // The 42 underneath marks the caller's stack; every run below must leave the top at 1.
    lua_pushinteger(L, 42);
    StdoutCapture out;
    // dofile answers true for a file that loaded even though it raised while running, and false
    // for a syntax error or a missing file.
    EXPECT_TRUE(dofile(L, good.c_str()));
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_FALSE(dofile(L, bad.c_str()));
    EXPECT_EQ(lua_gettop(L), 1);
    EXPECT_FALSE(dofile(L, (dir() + "/missing.lua").c_str()));
    EXPECT_EQ(lua_gettop(L), 1);
    // The finer answer tells a file that raised from one that ran to its end.
    EXPECT_EQ(runfile(L, good.c_str()), FileRun::Raised);
    EXPECT_EQ(runfile(L, bad.c_str()), FileRun::NotRun);
    EXPECT_EQ(runfile(L, (dir() + "/missing.lua").c_str()), FileRun::NotRun);
    {
        const std::string clean = dir() + "/clean.lua";
        std::ofstream(clean) << "x_clean = 1\n";
        EXPECT_EQ(runfile(L, clean.c_str()), FileRun::Ran);
    }
    EXPECT_EQ(lua_gettop(L), 1);
    // The printed report holds the runtime message with its call stack, the file and line of the
    // syntax error and the missing path.
    const std::string printed = out.take();
    EXPECT_NE(printed.find("boom in file"), std::string::npos) << printed;
    EXPECT_NE(printed.find("<call stack>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("syntax_error.lua:1:"), std::string::npos) << printed;
    EXPECT_NE(printed.find("lua file not found." + dir() + "/missing.lua"), std::string::npos) << printed;
    // Assignments made before the error stay in effect.
    EXPECT_EQ(get<int>(L, "x_before"), 1);
    const std::string errors = error_log();
    // The runtime error is written to both the error log and the main log.
    EXPECT_NE(errors.find("boom in file"), std::string::npos);
    EXPECT_NE(main_log().find("boom in file"), std::string::npos);
}

namespace {

// A C++ exception leaving a registered function; the call wrapper must catch it, log it and give
// the default result.
int throws_native(lua_State*) {
    throw std::runtime_error("native failure");
}

int add3(lua_State* L) {
    lua_pushnumber(L, lua_tonumber(L, 1) + lua_tonumber(L, 2) + lua_tonumber(L, 3));
    return 1;
}

}  // namespace

TEST_F(LuaBindFixture, LuaBindCallFailuresLeaveTheStackAsItWas) {
    ASSERT_EQ(run("function fails() error('script says no') end\n"
                  "function twice(a, s, b) if b then return a * 2 + #s end return -1 end\n"
                  "not_a_function = 5"),
              "");
    lua_register(L, throws_native, "throws_native");
    lua_register(L, add3, "add3");
    // A handle is a registry reference to the named global; -1 comes back when the global is not a
    // function or does not exist.
    const int fails = make_function_hanlde(L, "fails");
    const int twice = make_function_hanlde(L, "twice");
    const int native = make_function_hanlde(L, "throws_native");
    EXPECT_EQ(make_function_hanlde(L, "not_a_function"), -1);
    EXPECT_EQ(make_function_hanlde(L, "nothing_here"), -1);
    lua_pushnumber(L, 5);
    // A registry reference to a plain number, used to call something that is not a function.
    const int five = luaL_ref(L, LUA_REGISTRYINDEX);

    // The sentinel on top shows whether every call below restores the stack exactly.
    lua_pushstring(L, "sentinel");
    const int top = lua_gettop(L);
    StdoutCapture out;
    // twice(20, "abc", true) returns 20 * 2 + #"abc" = 43.
    EXPECT_EQ(call<int>(L, twice, 20, "abc", true), 43);
    // 1 + 2.5 + 3 = 6.5, truncated to 6 when read as int; the unsigned argument is pushed as a
    // number.
    EXPECT_EQ(call<int>(L, "add3", 1, 2.5, 3u), 6);
    EXPECT_EQ(lua_gettop(L), top);
    // A script error gives the default result 0 and prints the message.
    EXPECT_EQ(call<int>(L, fails), 0);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(call<int>(L, -1), 0);
    EXPECT_EQ(lua_gettop(L), top);
    // A value that is not a function is not called: a message is printed and the value itself, 5,
    // is read back as the result; the same holds for the global below.
    EXPECT_EQ(call<int>(L, five), 5);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(call<int>(L, "not_a_function"), 5);
    EXPECT_EQ(lua_gettop(L), top);
    // The caught native exception gives 0 for int and false for bool.
    EXPECT_EQ(call<int>(L, native), 0);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_FALSE(call<bool>(L, "throws_native"));
    // Failing calls with no result must leave the stack unchanged as well, including one that
    // passes an argument.
    call<void, double>(L, fails, 1.0);
    call<void>(L, "fails");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_STREQ(lua_tostring(L, -1), "sentinel");

    const std::string printed = out.take();
    EXPECT_NE(printed.find("script says no"), std::string::npos) << printed;
    // Each kind of non-function target names itself in the message: registry reference -1, the
    // number reference, and the global by name.
    EXPECT_NE(printed.find("lua_bind::call() attempt to call registry `-1' (not a function)"),
              std::string::npos);
    EXPECT_NE(printed.find("lua_bind::call() attempt to call registry `" + std::to_string(five) +
                           "' (not a function)"),
              std::string::npos);
    EXPECT_NE(printed.find("lua_bind::call() attempt to call global `not_a_function' (not a function)"),
              std::string::npos);
    const std::string log = main_log();
    // The native exception is logged at error level in the main log.
    EXPECT_NE(log.find("native exception"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(LuaBindFixture, LuaBindErrorReportShowsTheCallStack) {
    ASSERT_EQ(run("function inner() error('deep') end\nfunction outer() inner() end"), "");
    StdoutCapture out;
    call<void>(L, "outer");
    const std::string printed = out.take();
    EXPECT_NE(printed.find("deep"), std::string::npos);
    // The stack dump has a header line and marks frames with "->"; inner is named with its line.
    EXPECT_NE(printed.find("  \t<call stack>"), std::string::npos) << printed;
    EXPECT_NE(printed.find("->\t"), std::string::npos) << printed;
    EXPECT_NE(printed.find("inner() : line 1"), std::string::npos) << printed;
    // outer was started from C by call, so its frame has no name and shows as unknown.
    EXPECT_NE(printed.find("  \tunknown : line 2 ["), std::string::npos)
        << printed;  // called from C: no name

    StdoutCapture idle;
    // With no script function running, level 0 prints nothing at all.
    dump_lua_call_stack(L, 0);  // no script function is running
    EXPECT_EQ(idle.take(), "");
}

TEST_F(LuaBindFixture, LuaBindPrintErrorCutsLongMessages) {
    const std::string longText(20000, 'x');
    StdoutCapture out;
    // 20000 characters are cut to 16382: stdout ends the cut text with a newline, and both logs
    // hold the same 16382 characters with none beyond.
    print_error(L, "%s", longText.c_str());
    const std::string printed = out.take();
    const std::string cut(16382, 'x');
    EXPECT_NE(printed.find(cut + "\n"), std::string::npos);
    EXPECT_EQ(printed.find(cut + "x"), std::string::npos);
    const std::string errors = error_log();
    EXPECT_NE(errors.find(cut), std::string::npos);
    EXPECT_EQ(errors.find(cut + "x"), std::string::npos);
    const std::string log = main_log();
    EXPECT_NE(log.find(cut), std::string::npos);
    EXPECT_EQ(log.find(cut + "x"), std::string::npos);
}

TEST_F(LuaBindFixture, LuaBindGlobalsAndRegistryReferences) {
    set(L, "g_text", "hello");
    set(L, "g_int", -7);
    set(L, "g_uint", 4000000000u);
    // The unsigned value above the int range must arrive as 4000000000, not wrapped to a negative
    // number.
    EXPECT_EQ(run("assert(g_text == 'hello' and g_int == -7 and g_uint == 4000000000)"), "");
    EXPECT_EQ(get<int>(L, "g_int"), -7);
    // A missing global reads as 0 and leaves no slot behind.
    EXPECT_EQ(get<int>(L, "g_missing"), 0);
    EXPECT_EQ(lua_gettop(L), 0);

    // An empty handle cannot be referenced and gives -1; reading reference -1 gives an empty
    // handle.
    EXPECT_EQ(add_ref_table(L, table()), -1);
    table none = get_ref_table(L, -1);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.get<int>("x"), 0);  // an empty handle reads nil conversions and ignores writes
    EXPECT_EQ(none.get<const char*>("x"), nullptr);
    none.set("x", 1);
    EXPECT_EQ(lua_gettop(L), 0);

    ASSERT_EQ(run("player = {name = 'p1'}"), "");
    int ref = -1;
    {
        // get<table> pushes the table and the handle holds that slot until it is destroyed at the
        // end of the block.
        table t = get<table>(L, "player");
        ASSERT_TRUE(t.valid());
        ref = add_ref_table(L, t);
    }
    EXPECT_EQ(lua_gettop(L), 0);
    // The registry reference keeps the table alive after its only global is cleared and a full
    // collection runs.
    ASSERT_EQ(run("player = nil; collectgarbage('collect')"), "");
    {
        table t = get_ref_table(L, ref);
        EXPECT_STREQ(t.get<const char*>("name"), "p1");
        // A handle made from a reference occupies one stack slot while it lives.
        EXPECT_EQ(lua_gettop(L), 1);
    }
    EXPECT_EQ(lua_gettop(L), 0);

    // A missing table gives an invalid handle that leaves nothing on the stack.
    table missing = get<table>(L, "no_such_table");
    // A missing global table gives an invalid handle whose reads return the default.
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.get<int>("x"), 0);
    EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaBindFixture, LuaBindTableHandleFollowsItsSlot) {
    lua_pushinteger(L, 1);
    lua_pushinteger(L, 2);
    // The handle takes the table on top; the copy shares the same table.
    table t(L);
    t.set("a", 5);
    t.set("on", true);
    t.set(1, "first");
    table copy = t;
    EXPECT_EQ(lua_gettop(L), 3);
    lua_remove(L, 1);
    lua_remove(L, 1);  // both slots below the table are gone
    // After both slots below the table are removed, the copy still finds the table at its new
    // position.
    EXPECT_EQ(copy.get<int>("a"), 5);
    EXPECT_TRUE(copy.get<bool>("on"));
    EXPECT_STREQ(copy.get<const char*>(1), "first");
    copy.set("b", 6);
    push_result("return 1");
    // A value pushed above the table does not disturb the handle; the write through the copy is
    // seen through the original.
    EXPECT_EQ(t.get<int>("b"), 6);
    EXPECT_EQ(lua_gettop(L), 2);

    // Clearing the stack removes the table; the handles become invalid, reads give defaults,
    // writes are ignored and iteration ends at once.
    lua_settop(L, 0);  // the table leaves the stack under the handles
    EXPECT_FALSE(t.valid());
    EXPECT_EQ(t.get<int>("a"), 0);
    EXPECT_EQ(t.get<const char*>("a"), nullptr);
    t.set("c", 1);
    bool first = true;
    EXPECT_FALSE(t.can_get_next(first));
    EXPECT_EQ(lua_gettop(L), 0);
    lua_pushinteger(L, 9);
    table& alias = t;
    // Self-assignment must keep the handle as it was; pushing an invalid handle pushes nil.
    t = alias;  // self-assignment keeps the handle
    push<table>(L, t);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);
}

TEST_F(LuaBindFixture, LuaBindTableGetKeepsTheStackAndNumberTexts) {
    push_result("return {port = 8001, name = 'n', sub = {x = 3}}");
    table t(L, -1);
    const int top = lua_gettop(L);
    // Missing keys read as null text and 0, and leave the stack height unchanged.
    EXPECT_EQ(t.get<char*>("missing"), nullptr);
    EXPECT_EQ(t.get<int>("missing"), 0);
    EXPECT_EQ(lua_gettop(L), top);
    const char* port = t.get<const char*>("port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(run("collectgarbage('collect')"), "");
    // The number's converted text is held by the handle, so it survives popping its slot and a
    // full collection.
    EXPECT_STREQ(port, "8001");  // the converted text is kept by the handle, not by a popped slot
    {
        table sub = t.get<table>("sub");
        // A nested table handle holds one extra slot, released when the handle leaves the block.
        EXPECT_EQ(lua_gettop(L), top + 1);
        EXPECT_EQ(sub.get<int>("x"), 3);
    }
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaBindFixture, LuaBindIterationReadsNumberKeysOnACopy) {
    push_result("return {10, 20, 30, [2.5] = 'half', name = 'n', nested = {1}}");
    table t(L, -1);
    std::map<std::string, std::string> seen;
    int nested = 0;
    bool first = true;
    // Keys are read as text from a copy of the key slot, so number keys such as 1 or 2.5 are not
    // converted in place, which would break the next step of the traversal.
    while (t.can_get_next(first)) {
        const std::string key = t.get_next_key_for_table_value<const char*>();
        // A table value is read through a nested handle and skipped; only the one nested table
        // adds its first element, 1.
        if (lua_istable(L, -1)) {
            table v = t.get_next_value<table>();
            nested += v.get<int>(1);
            continue;
        }
        const char* value = t.get_next_value<const char*>();
        // A number value's text must outlive its popped slot through a full collection.
        EXPECT_EQ(run("collectgarbage('collect')"), "");  // a number's text outlives its popped slot
        seen[key] = value;
    }
    EXPECT_EQ(nested, 1);
    const std::map<std::string, std::string> want = {
        {"1", "10"}, {"2", "20"}, {"3", "30"}, {"2.5", "half"}, {"name", "n"}};
    EXPECT_EQ(seen, want);
    // After the traversal only the iterated table remains on the stack.
    EXPECT_EQ(lua_gettop(L), 1);
}
