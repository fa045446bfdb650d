/*
 * Runs a Lua script in a fresh state and builds, from its global opCodes table of name = number
 * entries, a vector indexed by opcode that holds each code's name, or several names joined by
 * commas. The finished vector is handed over whole through m_vecName.publish, and getLuaOpCodeName
 * reads it through m_vecName.get. Codes past the end of the vector, or without a name, map to a
 * shared empty string. One function-local static instance serves getLuaCodesNameValue and
 * getPkgName.
 */
#include "util/LuaOpCodeNames.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

namespace {

// Unknown codes get a reference to this string, so it must outlive every caller, which a
// namespace-scope constant does.
const std::string kEmptyName;

// The opcode a script number stands for: truncated toward zero and taken as 16 bits.
// Numbers without an integer value (NaN, infinities, beyond 64 bits) stand for none.
bool numberToOpcode(lua_Number n, uint16_t& code) {
    // Inside ±2^63 the conversion to int64_t is defined. For example, 65537.9 becomes 65537, whose
    // low 16 bits give 1, and -1.5 becomes -1 and then 65535.
    if (!std::isfinite(n) || n <= -9223372036854775808.0 || n >= 9223372036854775808.0) return false;
    code = static_cast<uint16_t>(static_cast<int64_t>(n));
    return true;
}

struct LuaStateCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

}  // namespace

bool LuaOpCodesNameValue::loadLuaOpCodes(const std::string& file) {
    // The unique_ptr closes the state on every return path, including the error returns below.
    std::unique_ptr<lua_State, LuaStateCloser> state(luaL_newstate());
    if (!state) {
        printf("cannot run lua opcode file: %s\n", "not enough memory");
        return false;
    }
    lua_State* L = state.get();
    luaL_openlibs(L);
    // A failed load or run leaves its error object on top of the stack, and it is read there
    // before the state closes.
    if (luaL_loadfile(L, file.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
        const char* msg = lua_tostring(L, -1);
        printf("cannot run lua opcode file: %s\n", msg ? msg : "(error object is not a string)");
        return false;
    }

    VEC_STRING names;
    // A missing or non-table opCodes global leaves names empty, and that empty vector is still
    // published and true returned.
    lua_getfield(L, LUA_GLOBALSINDEX, "opCodes");
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            uint16_t code = 0;
            // Only name = number entries count; lua_type keeps numeric keys from being
            // converted to text in place, which would upset lua_next.
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER &&
                numberToOpcode(lua_tonumber(L, -1), code)) {
                size_t len = 0;
                const char* name = lua_tolstring(L, -2, &len);
                // The vector grows to the highest code seen, so a single code of 65535 makes 65536
                // slots.
                if (code >= names.size()) names.resize(size_t(code) + 1);
                std::string& slot = names[code];
                // Names sharing a code are joined in lua_next order, which Lua leaves unspecified,
                // and the joined text is cut at MAX_JOINED_NAME_LEN.
                if (slot.empty()) {
                    slot.assign(name, len);
                } else {
                    slot.append(",").append(name, len);
                    if (slot.size() > MAX_JOINED_NAME_LEN) slot.resize(MAX_JOINED_NAME_LEN);
                }
            }
            // Pops the value only: the key must stay on the stack for the next lua_next call.
            lua_pop(L, 1);
        }
    }
    // Balances the lua_getfield, whether or not a table was found.
    lua_pop(L, 1);

    m_vecName.publish(std::move(names));
    return true;
}

const std::string& LuaOpCodesNameValue::getLuaOpCodeName(uint16_t luaOpCode) const {
    const VEC_STRING& names = m_vecName.get();
    return luaOpCode < names.size() ? names[luaOpCode] : kEmptyName;
}

LuaOpCodesNameValue& getLuaCodesNameValue() {
    static LuaOpCodesNameValue s_names;
    return s_names;
}

const char* getPkgName(unsigned id) {
    return getLuaCodesNameValue().getLuaOpCodeName(static_cast<uint16_t>(id)).c_str();
}
