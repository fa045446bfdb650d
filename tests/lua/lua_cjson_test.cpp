// The cjson module: encoder rules (array or object, member order, numbers, escapes), decoder errors and
// positions, nesting limits, views and which call overwrites them, the compressed form, table reuse and
// a random round trip.
#include "lua/lua_cjson.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "util/JsonString.h"

namespace {

// Opens the standard libraries and the module in L; answers L.
lua_State* WithCjson(lua_State* L) {
    luaL_openlibs(L);
    lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
    lua_call(L, 0, 0);
    return L;
}

class CjsonTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
        lua_call(L, 0, 0);
    }
    void TearDown() override { lua_close(L); }

    // Runs a chunk; answers its first result as text ("<nil>", or the type name for non-strings), or
    // "ERR:" and the error message.
    std::string Run(const std::string& code) {
        int top = lua_gettop(L);
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            const char* msg = lua_tostring(L, -1);
            std::string err = msg ? msg : luaL_typename(L, -1);
            lua_settop(L, top);
            return "ERR:" + WithoutPosition(err);
        }
        size_t n = 0;
        const char* s = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                            ? lua_tolstring(L, -1, &n)
                            : nullptr;
        std::string out = s ? std::string(s, n) : (lua_isnil(L, -1) ? "<nil>" : luaL_typename(L, -1));
        lua_settop(L, top);
        return out;
    }

    // Script errors raised by native functions carry the caller's position ("[string \"...\"]:1: ").
    static std::string WithoutPosition(const std::string& msg) {
        if (msg.compare(0, 9, "[string \"") != 0) return msg;
        size_t p = msg.find("\"]:");
        if (p == std::string::npos) return msg;
        size_t q = msg.find(": ", p + 3);
        return q == std::string::npos ? msg : msg.substr(q + 2);
    }

    // Runs a chunk that answers a JsonString object and returns a copy of its view.
    std::string View(const std::string& code, const char** where = nullptr) {
        int top = lua_gettop(L);
        EXPECT_EQ(0, luaL_loadstring(L, code.c_str()));
        if (lua_pcall(L, 0, 1, 0) != 0) {
            std::string err = std::string("ERR:") + lua_tostring(L, -1);
            lua_settop(L, top);
            return err;
        }
        JsonString* js = lua_tojsonstring(L, -1);
        EXPECT_NE(nullptr, js);
        std::string out = js ? std::string(js->str, js->len) : "";
        if (where) *where = js ? js->str : nullptr;
        lua_settop(L, top);
        return out;
    }

    void SetGlobalString(const char* name, const std::string& bytes) {
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_setglobal(L, name);
    }

    lua_State* L = nullptr;
};

TEST_F(CjsonTest, ModuleFields) {
    EXPECT_EQ("cjson", Run("return cjson._NAME"));
    EXPECT_EQ("2.1.0", Run("return cjson._VERSION"));
    EXPECT_EQ("userdata", Run("return type(cjson.null)"));
    EXPECT_EQ("true", Run("return tostring(cjson.null == cjson.decode('null'))"));
    // A second opening is an independent instance that replaces the global.
    Run("first = cjson; cjson.auto_compress(false)");
    lua_pushcfunction(L, luaopen_cjson, "luaopen_cjson");
    lua_call(L, 0, 1);
    EXPECT_EQ(LUA_TTABLE, lua_type(L, -1));
    lua_pop(L, 1);
    EXPECT_EQ("true", Run("return tostring(first ~= cjson)"));
    EXPECT_EQ(std::string("\x01\x01[]", 4), View("return cjson.encode_c({})"));
    EXPECT_EQ("[]", View("return first.encode_c({})"));
}

TEST_F(CjsonTest, EncodeArrayOrObject) {
    struct Case {
        const char* table;
        const char* json;
    } cases[] = {
        {"{}", "[]"},
        {"{nil, nil}", "[]"},
        {"{1, 2, 3}", "[1,2,3]"},
        {"{1, 2, nil, 4}", "{\"1\":1,\"2\":2,\"4\":4}"},
        {"{[1] = 'a', [2] = 'b'}", "[\"a\",\"b\"]"},
        {"{[100] = 1}", "{\"100\":1}"},
        {"{[1] = 'a', [3] = 'c'}", nullptr},  // a hole: object, member order checked elsewhere
        {"(function() local t = {1, 2}; t[3] = 3; t[4] = 4; return t end)()", "[1,2,3,4]"},
        {"{true, false, cjson.null}", "[true,false,null]"},
        {"{{}, {{}}, {a = {}}}", "[[],[[]],{\"a\":[]}]"},
        {"{[2.5] = 'x', [1] = 'y'}", nullptr},
        {"{x = 1}", "{\"x\":1}"},
        {"{[0] = 1}", "{\"0\":1}"},
        {"{[-1] = 1}", "{\"-1\":1}"},
        {"{[1.5] = 1}", "[1]"},  // a key counts by its integer part
        {"{[-1.5] = 1}", "{\"-1.5\":1}"},
    };
    for (const Case& c : cases) {
        std::string got = Run(std::string("return cjson.encode(") + c.table + ")");
        if (c.json) {
            EXPECT_EQ(c.json, got) << c.table;
        }
    }
    // Keys spanning the whole integer range (integer parts 0 and 2^31 - 1) make an object.
    EXPECT_EQ("{", Run("return cjson.encode({[0.5] = 1, [2^31 - 1] = 2}):sub(1, 1)"));
    std::string hole = Run("return cjson.encode({[1] = 'a', [3] = 'c'})");
    EXPECT_TRUE(hole == "{\"1\":\"a\",\"3\":\"c\"}" || hole == "{\"3\":\"c\",\"1\":\"a\"}") << hole;
}

TEST_F(CjsonTest, EncodeMemberOrderIsReverseOfNext) {
    // Array part first in index order, then the hash nodes from the last to the first.
    std::string expected = Run(R"(
        local t = {10, 20, nil, 40, alpha = 1, beta = 2, gamma = 3, [7] = 7, delta = 4}
        local hk = {}
        for k in pairs(t) do if not (type(k) == 'number' and k <= 4) then hk[#hk + 1] = k end end
        local parts = {'"1":10', '"2":20', '"4":40'}
        for i = #hk, 1, -1 do
            local k = hk[i]
            parts[#parts + 1] = '"' .. tostring(k) .. '":' .. tostring(t[k])
        end
        return '{' .. table.concat(parts, ',') .. '}')");
    EXPECT_EQ(
        expected,
        Run("return cjson.encode({10, 20, nil, 40, alpha = 1, beta = 2, gamma = 3, [7] = 7, delta = 4})"));
}

TEST_F(CjsonTest, EncodeNumbers) {
    struct Case {
        const char* expr;
        const char* json;
    } cases[] = {
        {"0", "0"},
        {"-0.0", "0"},
        {"7", "7"},
        {"9999", "9999"},
        {"10000", "10000"},
        {"12345678", "12345678"},
        {"100000000", "100000000"},
        {"123456789", "123456789"},
        {"-123456789", "-123456789"},
        {"2147483647", "2147483647"},
        {"-2147483647", "-2147483647"},
        {"-m31", "-2147483648"},  // not a literal: the runtime's constant table trips on that key
        {"2147483648", "2147483648"},
        {"-m31 - 1", "-2147483649"},
        {"2^53", "9007199254740992"},
        {"0.1", "0.1"},
        {"-1.5", "-1.5"},
        {"1/3", "0.3333333333333333"},
        {"1e300", "1e+300"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string("[") + c.json + "]",
                  Run(std::string("local m31 = 2^31 return cjson.encode({") + c.expr + "})"))
            << c.expr;
    EXPECT_EQ("ERR:Cannot serialise number: must not be NaN or Inf", Run("return cjson.encode({0/0})"));
    EXPECT_EQ("ERR:Cannot serialise number: must not be NaN or Inf", Run("return cjson.encode({x = 1/0})"));
    EXPECT_EQ("ERR:Cannot serialise number: must not be NaN or Inf", Run("return cjson.encode({[1/0] = 1})"));
}

TEST_F(CjsonTest, EncodeStrings) {
    SetGlobalString("s",
                    std::string("a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f\x80\xff", 17) + std::string(1, '\0') + "z");
    EXPECT_EQ("[\"a\\\"b\\\\c\\/d\\b\\t\\n\\f\\r\\u0001\\u001f\\u007f\x80\xff\\u0000z\"]",
              Run("return cjson.encode({s})"));
    EXPECT_EQ("{\"k\\\"\":\"\"}", Run("return cjson.encode({['k\"'] = ''})"));
}

TEST_F(CjsonTest, EncodeFailures) {
    EXPECT_EQ("ERR:bad argument #1 to 'encode' (expected 1 argument)", Run("return cjson.encode()"));
    EXPECT_EQ("ERR:bad argument #1 to 'encode' (expected 1 argument)", Run("return cjson.encode({}, 1)"));
    EXPECT_EQ("ERR:Cannot serialise function: type not supported", Run("return cjson.encode({print})"));
    EXPECT_EQ("ERR:Cannot serialise userdata: type not supported", Run("return cjson.encode({io.stdout})"));
    EXPECT_EQ("ERR:Cannot serialise table: table key must be a number or string",
              Run("return cjson.encode({[{}] = 1})"));
    EXPECT_EQ("ERR:Cannot serialise boolean: table key must be a number or string",
              Run("return cjson.encode({[true] = 1})"));
    EXPECT_EQ("ERR:type number not supported, json_encode_c expected a table",
              Run("return cjson.encode_c(5)"));
    EXPECT_EQ("ERR:bad argument #1 to 'encode_c' (expected 1 argument)", Run("return cjson.encode_c()"));

    testing::internal::CaptureStdout();
    EXPECT_EQ("[]", Run("return cjson.encode(5)"));
    EXPECT_EQ("error, json_encode expected a table value, got number\n",
              testing::internal::GetCapturedStdout());

    // The instance stays usable after a failure.
    EXPECT_EQ("[1]", Run("return cjson.encode({1})"));
}

TEST_F(CjsonTest, EncodeNestingLimit) {
    const char* nest = "local function nest(n) local t = {} for i = 2, n do t = {t} end return t end ";
    EXPECT_EQ(std::string(1000, '[') + std::string(1000, ']'),
              Run(std::string(nest) + "return cjson.encode(nest(1000))"));
    EXPECT_EQ("ERR:Cannot serialise, excessive nesting (1001)",
              Run(std::string(nest) + "return cjson.encode(nest(1001))"));
}

TEST_F(CjsonTest, DecodeValuesAndKeys) {
    EXPECT_EQ("1|x|true|false|2.5|nil", Run(R"(
        local t = cjson.decode(' [1, "x", true, false, 2.5, null] ')
        return table.concat({t[1], t[2], tostring(t[3]), tostring(t[4]), t[5], t[6] == cjson.null and 'nil' or '?'}, '|'))"));
    // Digit-only keys become numbers; everything else stays a string.
    EXPECT_EQ("a b c d e f g h", Run(R"(
        local t = cjson.decode('{"12":"a","x":"b","":"c","007":"d","-5":"e","1.5":"f","12a":"g","12345678901":"h"}')
        return table.concat({t[12], t.x, t[0], t[7], t['-5'], t['1.5'], t['12a'], t[12345678901]}, ' '))"));
    // Of two equal keys the later member wins, in small objects, past the first 32 members and deep down.
    EXPECT_EQ("2 6 9 4", Run(R"(
        local many = {}
        for i = 1, 40 do many[i] = '"k' .. i .. '":' .. i end
        local deep = string.rep('[', 20) .. '{"a":3,"a":4}' .. string.rep(']', 20)
        local d = cjson.decode(deep)
        for _ = 1, 20 do d = d[1] end
        return table.concat({cjson.decode('{"a":1,"a":2}').a, cjson.decode('{"1":5,"01":6}')[1],
                             cjson.decode('{' .. table.concat(many, ',') .. ',"k3":9}').k3, d.a}, ' '))"));
    EXPECT_EQ("42", Run("return cjson.decode(42)"));
    EXPECT_EQ("ab", Run("return cjson.decode('\"ab\"')"));
    // Escapes, \u code points and surrogate pairs as UTF-8.
    EXPECT_EQ("\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
              Run(R"(return cjson.decode('"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00"'))"));
    // Numbers strict JSON forbids.
    EXPECT_EQ("1 7 16 inf -inf true -0.5", Run(R"(
        local t = cjson.decode('[+1, 007, 0x10, inf, -Infinity, nan, -.5e0]')
        return table.concat({t[1], t[2], t[3], tostring(t[4]), tostring(t[5]), tostring(t[6] ~= t[6])}, ' ') .. ' ' .. t[7])"));
}

// Keys that share length and end bytes stay distinct, in small and large objects and at every level, also
// while the collector runs a full cycle every few allocations and when a key's only other holder (an object
// overwritten by a later member of the same name) has been collected between two decodes; strings with a
// quote, a backslash escape or a zero byte at every offset of their first words decode to their own bytes.
TEST_F(CjsonTest, DecodeKeysAndStringsAtEveryOffset) {
    EXPECT_EQ("ok", Run(R"(
        local function members(n, tag)
            local m = {}
            for i = 1, n do m[i] = string.format('"k%03dz":"%s%d"', i, tag, i) end
            return m
        end
        local inner = '{' .. table.concat(members(5, 'i'), ',') .. '}'
        local m = members(40, 'v')
        m[#m + 1] = '"kinz":' .. inner
        m[#m + 1] = '"kidz":[' .. inner .. ',' .. inner .. ']'
        local text = '{' .. table.concat(m, ',') .. '}'
        collectgarbage('setpause', 50)
        collectgarbage('setstepmul', 1000)
        for round = 1, 50 do
            local t = cjson.decode(text)
            for i = 1, 40 do
                local k = string.format('k%03dz', i)
                if t[k] ~= 'v' .. i then return round .. ': ' .. k .. '=' .. tostring(t[k]) end
            end
            for _, o in ipairs({t.kinz, t.kidz[1], t.kidz[2]}) do
                for i = 1, 5 do
                    local k = string.format('k%03dz', i)
                    if o[k] ~= 'i' .. i then return round .. ': inner ' .. k .. '=' .. tostring(o[k]) end
                end
            end
            local n = 0
            for _ in pairs(t) do n = n + 1 end
            if n ~= 42 then return round .. ': ' .. n .. ' members' end
            local key = 'only' .. round .. 'key'
            if cjson.decode('{"d":{"' .. key .. '":1},"d":0}').d ~= 0 then return 'overwrite' end
            collectgarbage('collect')
            if cjson.decode('{"' .. key .. '":5}')[key] ~= 5 then return round .. ': ' .. key end
        end
        collectgarbage('setpause', 200)
        collectgarbage('setstepmul', 200)
        return 'ok')"));
    EXPECT_EQ("ok", Run(R"(
        local cases = {{'\\"', '"'}, {'\\\\', '\\'}, {'\\n', '\n'}, {'\\u0041', 'A'}, {'\0', '\0'}}
        for n = 0, 20 do
            for pos = 0, n do
                for _, c in ipairs(cases) do
                    local raw = string.rep('a', pos) .. c[1] .. string.rep('b', n - pos)
                    local want = string.rep('a', pos) .. c[2] .. string.rep('b', n - pos)
                    local ok, got = pcall(cjson.decode, '["' .. raw .. '","' .. string.rep('c', n) .. '"]')
                    if c[1] == '\0' then
                        if ok then return 'zero byte accepted at ' .. pos end
                    elseif not ok or got[1] ~= want or got[2] ~= string.rep('c', n) then
                        return 'string ' .. n .. '/' .. pos .. ' ' .. c[1] .. ': ' .. tostring(got)
                    end
                end
            end
        end
        return 'ok')"));
}

// A view is read up to its length and not one byte further, also where strings are scanned a word at a
// time: each text here ends on the last byte before a page that cannot be read, inside or right after a
// string of every length, with and without multi-byte characters, in a key, in an escape and in words.
TEST_F(CjsonTest, ViewsEndingAtAPageEdge) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mem);
    char* const edge = static_cast<char*>(mem) + page;
    ASSERT_EQ(0, mprotect(edge, page, PROT_NONE));
    ASSERT_EQ("userdata", Run("view = cjson.encode_c({}, false) return view"));
    lua_getglobal(L, "view");
    JsonString* js = lua_tojsonstring(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(nullptr, js);

    struct Case {
        std::string text;
        std::string want;  // the decoded string, or the start of the error
    };
    std::vector<Case> cases;
    for (size_t n = 0; n <= 20; ++n) {
        for (const std::string& body : {std::string(n, 'a'), std::string(n, 'a') + "\xc3\xa9"}) {
            cases.push_back({"\"" + body + "\"", body});
            cases.push_back({"\"" + body, "ERR:Expected [value] but found [unexpected end of string]"});
            cases.push_back({"\"" + body + "\\", "ERR:Expected [value] but found [invalid escape code]"});
            cases.push_back({"\"" + body + "\\u00e", "ERR:Expected [value] but found [invalid unicode escape"});
            cases.push_back(
                {"{\"" + body, "ERR:Expected [object key string] but found [unexpected end of string]"});
            cases.push_back({"{\"" + body + "\"", "ERR:Expected [colon] but found [T_END]"});
        }
    }
    for (const char* word : {"tru", "nul", "-", "[1,"}) cases.push_back({word, "ERR:Expected [value]"});
    cases.push_back({"[1.5e3", "ERR:Expected [comma or array end] but found [T_END]"});
    for (const Case& c : cases) {
        char* text = edge - c.text.size();
        memcpy(text, c.text.data(), c.text.size());
        js->str = text;
        js->len = c.text.size();
        EXPECT_EQ(c.want, Run("return cjson.decode_c(view)").substr(0, c.want.size())) << c.text;
    }
    js->str = nullptr;
    js->len = 0;
    munmap(mem, 2 * page);
}

TEST_F(CjsonTest, DecodeErrorsAtPositions) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {"[1,2,", "Expected [value] but found [T_END] at character 6"},
        {"", "Expected [value] but found [T_END] at character 1"},
        {"{\"a\" 1}", "Expected [colon] but found [T_NUMBER] at character 6"},
        {"{1:2}", "Expected [object key string] but found [T_NUMBER] at character 2"},
        {"{\"a\":1 \"b\":2}", "Expected [comma or object end] but found [T_STRING] at character 8"},
        {"[1 2]", "Expected [comma or array end] but found [T_NUMBER] at character 4"},
        {"[1] x", "Expected [the end] but found [invalid token] at character 5"},
        {"[1] 2", "Expected [the end] but found [T_NUMBER] at character 5"},
        {"]", "Expected [value] but found [T_ARR_END] at character 1"},
        {"@", "Expected [value] but found [invalid token] at character 1"},
        {"tru", "Expected [value] but found [invalid token] at character 1"},
        {"[nul]", "Expected [value] but found [invalid token] at character 2"},
        {"Nix", "Expected [value] but found [invalid token] at character 1"},
        {"[in]", "Expected [value] but found [invalid token] at character 2"},
        {"[\"a\\", "Expected [value] but found [invalid escape code] at character 4"},
        {"-", "Expected [value] but found [invalid number] at character 1"},
        {"[\"abc", "Expected [value] but found [unexpected end of string] at character 6"},
        {"[\"a\\q\"]", "Expected [value] but found [invalid escape code] at character 4"},
        {"[\"a\\u12g4\"]", "Expected [value] but found [invalid unicode escape code] at character 4"},
        {"[\"\\ud800x\"]", "Expected [value] but found [invalid unicode escape code] at character 3"},
        {"[\"\\udc00\"]", "Expected [value] but found [invalid unicode escape code] at character 3"},
        {"[\"\\u12", "Expected [value] but found [invalid unicode escape code] at character 3"},
    };
    for (const Case& c : cases) {
        SetGlobalString("s", c.json);
        EXPECT_EQ(std::string("ERR:") + c.error, Run("return cjson.decode(s)")) << c.json;
    }
    // A zero byte ends the text of decode; one inside a string is an unfinished string.
    SetGlobalString("s", std::string("[1]\0garbage", 11));
    EXPECT_EQ("table", Run("return type(cjson.decode(s))"));
    SetGlobalString("s", std::string("[\"a\0\"]", 6));
    EXPECT_EQ("ERR:Expected [value] but found [unexpected end of string] at character 4",
              Run("return cjson.decode(s)"));
    SetGlobalString("s", std::string("[\0", 2));
    EXPECT_EQ("ERR:JSON parser does not support UTF-16 or UTF-32", Run("return cjson.decode(s)"));
    EXPECT_EQ("ERR:not support type to decode , type = 5", Run("return cjson.decode({})"));
    EXPECT_EQ("ERR:bad argument #1 to 'decode' (expected 1 argument)", Run("return cjson.decode('1', 2)"));
}

TEST_F(CjsonTest, DecodeNestingLimit) {
    EXPECT_EQ("table", Run("return type(cjson.decode(string.rep('[', 1000) .. string.rep(']', 1000)))"));
    EXPECT_EQ("table",
              Run("return type(cjson.decode(string.rep('{\"a\":', 999) .. '{}' .. string.rep('}', 999)))"));
    EXPECT_EQ("ERR:Found too many nested data structures (1001) at character 1000",
              Run("return cjson.decode(string.rep('[', 1001) .. string.rep(']', 1001))"));
}

TEST_F(CjsonTest, DecodeCExactLengthAndArguments) {
    EXPECT_EQ("1", Run("return cjson.decode_c('[1]')[1]"));
    EXPECT_EQ("1", Run("return cjson.decode('[1] ')[1]"));
    testing::internal::CaptureStdout();
    EXPECT_EQ("ERR:Expected [the end] but found [T_END] at character 5",
              Run("return cjson.decode_c('[1] ')"));
    EXPECT_EQ("json_len=4, _len=3\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("ERR:bad argument #1 to 'decode_c' (expected 1 argument)", Run("return cjson.decode_c()"));
    // Only a string or a real JsonString object is read as a view.
    EXPECT_EQ("ERR:not support type to decode_ex , type = 5", Run("return cjson.decode_c({})"));
    EXPECT_EQ("ERR:not support type to decode_ex , type = 2", Run("return cjson.decode_c(cjson.null)"));
    EXPECT_EQ("ERR:not support type to decode_ex , type = 7", Run("return cjson.decode_c(newproxy(true))"));
    EXPECT_EQ("ERR:not support type to decode_ex , type = 7", Run("return cjson.decode_c(io.stdout)"));
    EXPECT_EQ("ERR:not support type to docompress , type = string", Run("return cjson.docompress('[1]')"));
    EXPECT_EQ("ERR:not support type to decompress , type = userdata",
              Run("local u = newproxy(true); debug.setmetatable(u, getmetatable(cjson.encode_c({}))); return "
                  "cjson.decompress(u)"));
}

// The configuration's collector hook is in reach of scripts (its metatable is in the registry): called on
// nothing, on other values or on a userdata given that metatable, it destroys nothing and the module works on.
TEST_F(CjsonTest, ScriptsCallingTheConfigurationsCollectorHookDestroyNothing) {
    const char* const cases[] = {
        "gc()",
        "gc(nil)",
        "gc(1)",
        "gc({})",
        "gc(newproxy(true))",
        "gc(io.stdout)",
        "gc(cjson.encode_c({}))",
        "local u = newproxy(true) debug.setmetatable(u, mt) gc(u) gc(u)",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ("{\"a\":[1,\"x\"]}", Run(std::string("local mt = debug.getregistry()['cjson.config'] "
                                                   "local gc = mt.__gc ") +
                                       c + " collectgarbage('collect') "
                                           "return cjson.encode(cjson.decode('{\"a\":[1,\"x\"]}'))"));
    }
}

TEST_F(CjsonTest, EncodeCViewsAndOverwrites) {
    // The shared result object is one userdata; each call re-points it.
    EXPECT_EQ("true", Run("return tostring(cjson.encode_c({1}, false) == cjson.encode_c({2}, false))"));
    const char* plain = nullptr;
    EXPECT_EQ("[1,2]", View("return cjson.encode_c({1, 2}, false)", &plain));
    // An uncompressed view points into the encode buffer: the next encode overwrites it.
    Run("cjson.encode({'zz'})");
    EXPECT_EQ(0, memcmp(plain, "[\"zz\"]", 6));
    EXPECT_EQ("1 2",
              Run("local t = cjson.decode_c(cjson.encode_c({1, 2}, false)) return t[1] .. ' ' .. t[2]"));

    // Compressed: the marker and the LZF block, even when longer than the text.
    std::string c = View("return cjson.encode_c({})");
    ASSERT_EQ(4u, c.size());
    EXPECT_EQ('\x01', c[0]);
    EXPECT_EQ(std::string("\x01\x01[]", 4), c);
    const char* packed = nullptr;
    std::string big =
        View("local t = {} for i = 1, 200 do t[i] = 'same text' end return cjson.encode_c(t)", &packed);
    EXPECT_EQ('\x01', big[0]);
    EXPECT_LT(big.size(), 200u * 12);
    // A compressed view lives in the string-value buffer: a decode with escapes overwrites it.
    Run(std::string("cjson.decode('[\"") + std::string(40, 'q') + "\\\\n\"]')");
    EXPECT_NE(0, memcmp(packed, big.data(), big.size()));

    // Threshold and force: a text no longer than the threshold stays plain unless forced.
    EXPECT_EQ("[1]", View("return cjson.encode_c({1}, true, false, 3)"));
    EXPECT_EQ('\x01', View("return cjson.encode_c({1}, true, false, 2)")[0]);
    EXPECT_EQ('\x01', View("return cjson.encode_c({1}, true, true, 100)")[0]);
    // auto_compress sets the default of encode_c; a non-boolean second argument does not count.
    Run("cjson.auto_compress(false)");
    EXPECT_EQ("[1]", View("return cjson.encode_c({1})"));
    EXPECT_EQ("[1]", View("return cjson.encode_c({1}, 1)"));
    Run("cjson.auto_compress(1)");
    EXPECT_EQ('\x01', View("return cjson.encode_c({1})")[0]);
    Run("cjson.auto_compress()");
    EXPECT_EQ("[1]", View("return cjson.encode_c({1})"));
}

TEST_F(CjsonTest, CompressAndDecompressViews) {
    // docompress forces; decompress expands into its own buffer; both re-point the object.
    EXPECT_EQ("true true false 12345", Run(R"(
        local v = cjson.encode_c({12345}, false)
        local a = cjson.docompress(v)
        local b = cjson.decompress(v)
        local c = cjson.decompress(v)
        return tostring(a) .. ' ' .. tostring(b) .. ' ' .. tostring(c) .. ' ' .. cjson.decode_c(v)[1])"));
    // decode_c of a compressed view leaves the view on the expanded text.
    EXPECT_EQ("[\"abc\",\"abc\",\"abc\"]", View(R"(
        local v = cjson.encode_c({'abc', 'abc', 'abc'}, true)
        assert(cjson.decode_c(v)[3] == 'abc')
        return v)"));
    // Compressing a view that already points into the compression buffer changes nothing.
    EXPECT_EQ("false", Run("local v = cjson.encode_c({1, 2, 3}, true) return tostring(cjson.docompress(v))"));

    // An expanded view lives in the expansion buffer: the next decode of compressed input overwrites it,
    // while a plain decode leaves it alone.
    const char* expanded = nullptr;
    EXPECT_EQ("[\"first\"]",
              View("local v = cjson.encode_c({'first'}, true) cjson.decompress(v) return v", &expanded));
    SetGlobalString("packed", View("return cjson.encode_c({'other'}, true)"));
    Run("cjson.decode('[\"plain\"]')");
    EXPECT_EQ(0, memcmp(expanded, "[\"first\"]", 9));
    Run("cjson.decode(packed)");
    EXPECT_EQ(0, memcmp(expanded, "[\"other\"]", 9));
}

TEST_F(CjsonTest, DecodeCompressedStrings) {
    // decode takes the compressed form as a script string too; a large text grows the expansion buffer.
    std::string packed =
        View("local t = {} for i = 1, 30000 do t[i] = 'abcdefghij' end return cjson.encode_c(t)");
    ASSERT_EQ('\x01', packed[0]);
    SetGlobalString("packed", packed);
    EXPECT_EQ("30000 abcdefghij", Run("local t = cjson.decode(packed) return #t .. ' ' .. t[30000]"));

    struct Case {
        std::string bytes;
        const char* what;
    } bad[] = {
        {std::string("\x01", 1), "empty block"},
        {std::string("\x01\xff\xff\xff", 4), "corrupt block"},
        {std::string("\x01\x20\x00", 3), "back reference before the start"},
    };
    for (const Case& c : bad) {
        SetGlobalString("s", c.bytes);
        EXPECT_EQ("ERR:Expected [value] but found [invalid token] at character 1",
                  Run("return cjson.decode(s)"))
            << c.what << " " << c.bytes.size();
    }
}

TEST_F(CjsonTest, DecompressionIsCapped) {
    // ["a, then back references of 264 copies of the previous byte each, then "]: about 66 MB from 750 KB.
    auto bomb = [](int refs) {
        std::string b("\x01\x02[\"a", 5);
        for (int i = 0; i < refs; ++i) b.append("\xe0\xff\x00", 3);
        return b + "\x01\"]";
    };
    SetGlobalString("s", bomb(250000));
    EXPECT_EQ("66000001", Run("return #cjson.decode(s)[1]"));
    SetGlobalString("s", bomb(260000));
    EXPECT_EQ("ERR:Expected [value] but found [invalid token] at character 1", Run("return cjson.decode(s)"));
    // The instance still works afterwards.
    EXPECT_EQ("[1]", Run("return cjson.encode({1})"));
}

TEST_F(CjsonTest, TableReuse) {
    EXPECT_EQ("true true 9 nil 2", Run(R"(
        local a = cjson.decode_c('{"x":[1,2,3,4,5,6,7],"y":1}', true)
        local b = cjson.decode_c('{"x":[9]}', true)
        return tostring(a == b) .. ' ' .. tostring(a.x == b.x) .. ' ' .. b.x[1] .. ' ' .. tostring(b.x[2]) .. ' ' .. #a.x + (a.y or 1))"));
    // Without exactly (view, true) new tables are made.
    EXPECT_EQ("false false", Run(R"(
        local a = cjson.decode_c('{}', true)
        return tostring(a == cjson.decode_c('{}', true, 1)) .. ' ' .. tostring(a == cjson.decode_c('{}')))"));
    EXPECT_EQ("ERR:json has too many array to decode, idx=12, json=[[1],[2],[3],[4]]",
              Run("return cjson.decode_c('[[1],[2],[3],[4]]', true)"));
    EXPECT_EQ("ERR:json has too many table to decode, idx=11, json={\"a\":{},\"b\":{},\"c\":{}}",
              Run("return cjson.decode_c('{\"a\":{},\"b\":{},\"c\":{}}', true)"));
    EXPECT_EQ("2", Run("return #cjson.decode_c('[[1],[2]]', true)"));
}

// Random tables survive encode and decode unchanged.
TEST_F(CjsonTest, RandomRoundTrip) {
    std::mt19937 rng(12345);
    auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        switch (depth > 4 ? rnd(4) : rnd(7)) {
            case 0:
                return std::to_string(rnd(2000000) - 1000000);
            case 1:
                return std::to_string(rnd(1000)) + "/8";
            case 2: {
                std::string s = "'";
                int n = rnd(12);
                for (int i = 0; i < n; ++i) {
                    char buf[8];
                    snprintf(buf, sizeof(buf), "\\%d", rnd(256));
                    s += buf;
                }
                return s + "'";
            }
            case 3:
                return rnd(2) ? "true" : "false";
            case 4:
            case 5: {
                std::string s = "{";
                int n = 1 + rnd(6);
                for (int i = 0; i < n; ++i) s += gen(depth + 1) + ",";
                return s + "}";
            }
            default: {
                std::string s = "{";
                int n = rnd(6);
                for (int i = 0; i < n; ++i) s += "k" + std::to_string(rnd(1000)) + "=" + gen(depth + 1) + ",";
                return s + "}";
            }
        }
    };
    Run(R"(
        function same(a, b)
            if type(a) ~= type(b) then return false end
            if type(a) ~= 'table' then return a == b end
            for k, v in pairs(a) do if not same(v, b[k]) then return false end end
            for k in pairs(b) do if a[k] == nil then return false end end
            return true
        end)");
    for (int i = 0; i < 300; ++i) {
        std::string t = "{" + gen(0) + "," + gen(0) + "}";
        EXPECT_EQ("true", Run("local t = " + t + " return tostring(same(t, cjson.decode(cjson.encode(t))))"))
            << t;
        EXPECT_EQ("true", Run("local t = " + t +
                              " return tostring(same(t, cjson.decode_c(cjson.encode_c(t, true))))"))
            << t;
    }
}

// A decoded object is a table like any other: its metamethod fields take effect once it is a metatable,
// however the decoder filled it (made at its final size, grown past it, deep down, reused).
TEST_F(CjsonTest, DecodedObjectsServeAsMetatables) {
    struct Case {
        const char* what;
        const char* make;  // a chunk answering a table whose __index is {x = 7}
    } cases[] = {
        {"small", "return cjson.decode('{\"__index\":{\"x\":7}}')"},
        {"32 members", R"(local m = {} for i = 1, 31 do m[i] = '"k' .. i .. '":0' end
                          return cjson.decode('{' .. table.concat(m, ',') .. ',"__index":{"x":7}}'))"},
        {"41 members", R"(local m = {} for i = 1, 40 do m[i] = '"k' .. i .. '":0' end
                          return cjson.decode('{' .. table.concat(m, ',') .. ',"__index":{"x":7}}'))"},
        {"deep", R"(local d = cjson.decode(string.rep('[', 20) .. '{"__index":{"x":7}}' .. string.rep(']', 20))
                    for _ = 1, 20 do d = d[1] end
                    return d)"},
        {"reused", "return cjson.decode_c('{\"__index\":{\"x\":7}}', true)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ("7", Run(std::string("local mt = (function() ") + c.make +
                           " end)() return setmetatable({}, mt).x"))
            << c.what;
    }
    // A weak-keyed table made from a decoded object drops its collected keys.
    EXPECT_EQ("0", Run(R"(
        local weak = setmetatable({}, cjson.decode('{"__mode":"k"}'))
        weak[{}] = 1
        collectgarbage('collect')
        local n = 0
        for _ in pairs(weak) do n = n + 1 end
        return n)"));
}

// A decode stopped by an error at any point, out of memory at any allocation or cut text at any length,
// leaves nothing half-built that a later decode could see: with memory again (and after a full collection)
// the whole text decodes to the same tables, through decode and through decode_c with its reused tables.
TEST(CjsonMemory, DecodesStoppedAtEveryPoint) {
    long left = -1;  // allocations that may still grow a block; -1: no limit
    lua_Alloc alloc = [](void* ud, void* p, size_t osize, size_t nsize) -> void* {
        long& budget = *static_cast<long*>(ud);
        if (nsize == 0) {
            free(p);
            return nullptr;
        }
        if (nsize > osize && budget >= 0) {
            if (budget == 0) return nullptr;
            --budget;
        }
        return realloc(p, nsize);
    };
    lua_State* L = lua_newstate(alloc, &left);
    ASSERT_NE(nullptr, L);
    WithCjson(L);
    ASSERT_EQ(0, luaL_dostring(L, R"(
        local function dump(v)
            if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end
            local keys = {}
            for k in pairs(v) do keys[#keys + 1] = k end
            table.sort(keys, function(a, b) return type(a) .. tostring(a) < type(b) .. tostring(b) end)
            for i, k in ipairs(keys) do keys[i] = type(k) .. ':' .. tostring(k) .. '=' .. dump(v[k]) end
            return '{' .. table.concat(keys, ',') .. '}'
        end
        local m = {}
        for i = 1, 40 do m[i] = string.format('"key%d":[%d,"v\\n%d",{"key%d":true}]', i % 7, i, i, i % 5) end
        texts = {
            '{' .. table.concat(m, ',') .. ',"12":null,"deep":' .. string.rep('[', 20) .. '{"a":"\\u00e9"}' ..
                string.rep(']', 20) .. '}',
            '{"a":[1,2,{"b":"x\\ny"}],"c":{"d":[true,false,null]}}',
        }
        function run(i)
            return dump(i == 1 and cjson.decode(texts[i]) or cjson.decode_c(texts[i], true))
        end
        function cut(i)
            local text, want = texts[i], run(i)
            for n = 1, #text - 1 do
                if pcall(cjson.decode, text:sub(1, n)) then return 'cut at ' .. n .. ' decoded' end
                if run(i) ~= want then return 'after a cut at ' .. n end
            end
            return want
        end)"));
    auto call = [L](const char* fn, int i, int* rc) {
        lua_getglobal(L, fn);
        lua_pushinteger(L, i);
        *rc = lua_pcall(L, 1, 1, 0);
        std::string out = lua_isstring(L, -1) ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        return out;
    };
    for (int i = 1; i <= 2; ++i) {
        int rc = 0;
        const std::string want = call("run", i, &rc);
        ASSERT_EQ(0, rc) << want;
        EXPECT_EQ(want, call("cut", i, &rc)) << i;
        for (long n = 0;; ++n) {
            left = n;
            const std::string got = call("run", i, &rc);
            left = -1;
            if (rc == 0) {
                EXPECT_EQ(want, got) << i << " with " << n << " allocations";
                break;
            }
            ASSERT_EQ(LUA_ERRMEM, rc) << got;
            EXPECT_EQ(want, call("run", i, &rc)) << i << " after " << n << " allocations";
            lua_gc(L, LUA_GCCOLLECT, 0);
            EXPECT_EQ(want, call("run", i, &rc)) << i << " after " << n << " allocations and a collection";
        }
    }
    lua_close(L);
}

// Each state decodes with its own keys: closing one state leaves the others' decodes intact.
TEST(CjsonStates, KeysOfOneStateOutliveAnother) {
    auto open = [] { return WithCjson(luaL_newstate()); };
    const char* decode = R"(
        local t = cjson.decode('{"alpha":1,"beta":{"alpha":2,"gamma":[{"beta":3}]}}')
        collectgarbage('collect')
        return t.alpha .. t.beta.alpha .. t.beta.gamma[1].beta)";
    auto run = [decode](lua_State* L) {
        if (luaL_dostring(L, decode) != 0) return std::string("ERR:") + lua_tostring(L, -1);
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    };
    lua_State* a = open();
    lua_State* b = open();
    EXPECT_EQ("123", run(a));
    EXPECT_EQ("123", run(b));
    lua_close(b);
    EXPECT_EQ("123", run(a));
    lua_State* c = open();
    EXPECT_EQ("123", run(c));
    EXPECT_EQ("123", run(a));
    lua_close(c);
    lua_close(a);
}

// Several states open and use the module at once; the constant tables are filled once.
TEST(CjsonThreads, ConcurrentOpenings) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(6);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([i, &results] {
            lua_State* L = WithCjson(luaL_newstate());
            luaL_dostring(L, "return cjson.encode({123456789, -42, 'x/y'})");
            results[i] = lua_tostring(L, -1);
            lua_close(L);
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& r : results) EXPECT_EQ("[123456789,-42,\"x\\/y\"]", r);
}

// States on their own threads decode at once, each with keys of its own that share length and end bytes
// with the others' (the decoder's key cache is chosen by those), while their collectors run.
TEST(CjsonThreads, ConcurrentDecodes) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(6);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([i, &results] {
            lua_State* L = WithCjson(luaL_newstate());
            lua_pushinteger(L, static_cast<lua_Integer>(i));
            lua_setglobal(L, "id");
            const int rc = luaL_dostring(L, R"(
                local m = {}
                for k = 1, 40 do m[k] = string.format('"a%d_%02d":{"b%dz":%d}', id, k, id, k) end
                local text = '[{' .. table.concat(m, ',') .. '}]'
                for round = 1, 200 do
                    local t = cjson.decode(text)[1]
                    for k = 1, 40 do
                        local v = t[string.format('a%d_%02d', id, k)]
                        if not v or v['b' .. id .. 'z'] ~= k then return 'round ' .. round .. ' member ' .. k end
                    end
                    if round % 20 == 0 then collectgarbage('collect') end
                end
                return 'ok')");
            results[i] = rc == 0 ? lua_tostring(L, -1) : std::string("ERR:") + lua_tostring(L, -1);
            lua_close(L);
        });
    }
    for (auto& t : threads) t.join();
    for (const std::string& r : results) EXPECT_EQ("ok", r);
}

}  // namespace
