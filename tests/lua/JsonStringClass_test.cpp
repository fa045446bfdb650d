// The script class JsonString with the JSON module: views of script strings (kept alive, length clamped),
// the byte/len/trace methods, and that only real JsonString objects are read as views.
#include "lua/JsonStringClass.h"

#include <gtest/gtest.h>

#include <string>

#include "lauxlib.h"
#include "lua.h"
#include "lua/lua_bind_class.h"
#include "lualib.h"

namespace {

struct OtherClass {
    int x = 0;
};

class JsonStringClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        L = luaL_newstate();
        luaL_openlibs(L);
        regJson(L);
        lua_bind::class_add<OtherClass>(L, "OtherClass");
        lua_bind::class_con<OtherClass>(L, &lua_bind::constructor<OtherClass>);
    }
    void TearDown() override { lua_close(L); }

    // The chunk's first result as text, or "ERR:" and the message without its position prefix.
    std::string Run(const std::string& code) {
        int top = lua_gettop(L);
        std::string out;
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string msg = lua_tostring(L, -1);
            size_t p = msg.find("]:");
            if (p != std::string::npos) p = msg.find(": ", p);
            out = "ERR:" + (p == std::string::npos ? msg : msg.substr(p + 2));
        } else {
            const char* s = lua_tostring(L, -1);
            out = s ? s : luaL_typename(L, -1);
        }
        lua_settop(L, top);
        return out;
    }

    lua_State* L = nullptr;
};

TEST_F(JsonStringClassTest, ViewOfAScriptString) {
    EXPECT_EQ("3 97 99 0 0",
              Run("local v = JsonString('abcdef', 3) "
                  "return table.concat({v:len(), v:byte(0), v:byte(2), v:byte(3), v:byte(100)}, ' ')"));
    // A length past the string is clamped to it; a missing text gives an empty view.
    EXPECT_EQ("2", Run("return JsonString('ab', 10):len()"));
    EXPECT_EQ("0 0", Run("local v = JsonString('', 0) return v:len() .. ' ' .. v:byte(0)"));
    EXPECT_EQ("0", Run("return JsonString(nil, 5):len()"));
    EXPECT_EQ("ERR:no class(P10JsonString) at index=1", Run("return JsonString.len(5)"));
    EXPECT_EQ("ERR:no class(P10JsonString) at index=1", Run("return JsonString.len(OtherClass())"));

    testing::internal::CaptureStdout();
    Run("local v = JsonString('[1,2]', 5) v:trace(0) v:trace(3) v:trace(9)");
    EXPECT_EQ("[1,2]\n2]\n\n", testing::internal::GetCapturedStdout());
}

TEST_F(JsonStringClassTest, ViewKeepsItsStringAlive) {
    // The only reference to the text is the view; a collection must not free it (ASan would see the read).
    EXPECT_EQ("123456", Run(R"(
        local function make() return JsonString('[' .. tostring(123000 + 456) .. ']   ', 8) end
        local v = make()
        collectgarbage() collectgarbage()
        return tostring(cjson.decode_c(v)[1]))"));
}

TEST_F(JsonStringClassTest, DecodeCAndCompressionOnObjects) {
    // Only the view's length counts: trailing white space inside it fails decode_c but not decode.
    EXPECT_EQ("ERR:Expected [the end] but found [T_END] at character 5",
              Run("return cjson.decode_c(JsonString('[1] ', 4))"));
    EXPECT_EQ("2", Run("return cjson.decode_c(JsonString('[1,2] ', 5))[2]"));
    EXPECT_EQ("1", Run("return cjson.decode('[1] ')[1]"));
    // The module's shared result object is of this class.
    EXPECT_EQ("3 91", Run("local v = cjson.encode_c({1}, false) return v:len() .. ' ' .. v:byte(0)"));
    EXPECT_EQ("true 1 true 7 3", Run(R"(
        local v = JsonString('[1,2,3]', 7)
        local a = cjson.docompress(v)
        local first = v:byte(0)
        local b = cjson.decompress(v)
        return tostring(a) .. ' ' .. first .. ' ' .. tostring(b) .. ' ' .. v:len() .. ' ' .. cjson.decode_c(v)[3])"));
    // Objects of another class are never read as views.
    EXPECT_EQ("ERR:not support type to decode_ex , type = 7", Run("return cjson.decode_c(OtherClass())"));
    EXPECT_EQ("ERR:not support type to docompress , type = userdata",
              Run("return cjson.docompress(OtherClass())"));
    EXPECT_EQ("ERR:not support type to decompress , type = userdata",
              Run("local o = OtherClass() debug.setmetatable(o, getmetatable(JsonString('', 0))) return "
                  "cjson.decompress(o)"));
}

}  // namespace
