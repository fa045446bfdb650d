#include "util/ConfigFile.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "util/LogService.h"
#include "util/Util.h"

std::atomic<ConfigFile::LibOpener> ConfigFile::s_libOpener{nullptr};

namespace {

// Registry key of the table that keeps number texts handed out by get<char*> reachable.
char kTextAnchorKey;

// The absolute stack slot of the table behind `t` and its state; 0 for an empty or invalid handle.
int slotOf(lua_bind::table& t, lua_State*& L) {
    L = nullptr;
    if (!t.valid()) return 0;
    L = t.state();
    return t.obj()->m_index;
}

// Replaces the value on top (a container or anything else) by its field `key`, nil when the value
// cannot hold fields. Raw access: a configuration may guard its globals with metatables.
void replaceTopByField(lua_State* L, const char* key) {
    if (lua_istable(L, -1)) {
        lua_pushstring(L, key);
        lua_rawget(L, -2);
    } else {
        lua_pushnil(L);
    }
    lua_remove(L, -2);
}

// Pushes t[key] or t[key][subKey] (subKey may be null); null state and nothing pushed for an invalid
// handle or a full stack.
lua_State* pushField(lua_bind::table& t, const char* key, const char* subKey) {
    lua_State* L = nullptr;
    int slot = slotOf(t, L);
    if (slot == 0 || key == nullptr || !lua_checkstack(L, 3)) return nullptr;
    lua_pushvalue(L, slot);
    replaceTopByField(L, key);
    if (subKey) replaceTopByField(L, subKey);
    return L;
}

// The text of a string or number on top, popped. A number's text would only live in the popped
// slot, so it is anchored in the state's registry, where it stays until the state is closed.
char* popText(lua_State* L) {
    char* text = nullptr;
    int type = lua_type(L, -1);
    if (type == LUA_TSTRING) {
        text = const_cast<char*>(lua_tostring(L, -1));
    } else if (type == LUA_TNUMBER && lua_checkstack(L, 3)) {
        lua_tostring(L, -1);  // converts the popped copy only
        lua_pushlightuserdata(L, &kTextAnchorKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushlightuserdata(L, &kTextAnchorKey);
            lua_pushvalue(L, -2);
            lua_rawset(L, LUA_REGISTRYINDEX);
        }
        lua_pushvalue(L, -2);
        lua_pushboolean(L, 1);
        lua_rawset(L, -3);
        lua_pop(L, 1);
        text = const_cast<char*>(lua_tostring(L, -1));
    }
    lua_pop(L, 1);
    return text;
}

// A handle on a table on top; anything else is popped and gives an empty handle (a handle on a
// value without identity would leave that value on the stack for good).
lua_bind::table popTable(lua_State* L) {
    if (lua_istable(L, -1)) return lua_bind::table(L, lua_gettop(L));
    lua_pop(L, 1);
    return lua_bind::table();
}

std::string render(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNIL:
            return "LUA_TNIL";
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) ? "TRUE" : "FALSE";
        case LUA_TLIGHTUSERDATA:
            return "LUA_TLIGHTUSERDATA";
        case LUA_TNUMBER: {
            // Formatted from the number itself: converting the slot in place would break lua_next.
            char buf[64];
            snprintf(buf, sizeof(buf), "%.16g", double(lua_tonumber(L, index)));
            return buf;
        }
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, index, &len);
            return std::string(s, len);
        }
        case LUA_TTABLE:
            return "LUA_TTABLE";
        case LUA_TFUNCTION:
            return "LUA_TFUNCTION";
        case LUA_TUSERDATA:
            return "LUA_TUSERDATA";
        case LUA_TTHREAD:
            return "LUA_TTHREAD";
        default:
            return "LUA_TNONE";
    }
}

// "dir/" of "dir/file"; "./" for a bare file name.
std::string directoryOf(const char* file) {
    const char* slash = strrchr(file, '/');
    if (!slash) return "./";
    return std::string(file, size_t(slash - file) + 1);
}

// The binding layer's report of a script error, keeping the message as the error value (the layer's handler
// leaves none), so that a start that cannot go on can name the file's line.
int reportAndKeepError(lua_State* L) {
    lua_settop(L, 1);
    lua_bind::on_error(L);
    lua_settop(L, 1);
    return 1;
}

// Runs a configuration file under the binding layer's error handler. Unlike lua_bind::dofile it
// answers false for a run-time error as well, so that a half-run file never replaces good settings.
// `error` gets the reason of a failure (Lua's message: file, line and fault).
bool runFile(lua_State* L, const char* file, std::string& error) {
    if (!IsFileExist(file)) {
        lua_bind::print_error(L, "lua file not found.%s", file);
        error = "not found";
        return false;
    }
    const int base = lua_gettop(L);
    lua_pushcclosure(L, reportAndKeepError, 0, nullptr);
    int status = luaL_loadfile(L, file);
    if (status != 0) {
        const char* msg = lua_tostring(L, -1);
        lua_bind::print_error(L, "%s", msg ? msg : "(null)");
        error = msg ? msg : "(null)";
    } else {
        status = lua_pcall(L, 0, 0, base + 1);
        if (status != 0) {
            const char* msg = lua_tostring(L, -1);
            error = msg ? msg : std::string("an error value of type ") + luaL_typename(L, -1);
        }
        // The handler reports script errors; anything else (a native exception, no memory) is
        // reported here.
        if (status != 0 && status != LUA_ERRRUN)
            lua_bind::print_error(L, "config file %s stopped with status %d", file, status);
    }
    lua_settop(L, base);
    return status == 0;
}

}  // namespace

void ConfigFile::setLibOpener(LibOpener opener) {
    s_libOpener.store(opener);
}

ConfigFile::ConfigFile() {}

ConfigFile::~ConfigFile() {
    Clear();
}

ConfigFile& ConfigFile::getInstance() {
    static ConfigFile s_config;
    return s_config;
}

bool ConfigFile::SetSource(const char* file, const char* opCodeFile) {
    AutoLock lock(m_mutex);
    if (file == nullptr) return false;
    lua_State* newState = luaL_newstate();
    IF_NOT(newState != NULL) {
        return false;
    }
    luaL_openlibs(newState);
    if (LibOpener opener = s_libOpener.load()) opener(newState);
    lua_settop(newState, 0);

    std::string dir = directoryOf(file);
    lua_pushlstring(newState, dir.data(), dir.size());
    lua_setfield(newState, LUA_GLOBALSINDEX, "confDir");

    if (opCodeFile) {
        if (m_strOpCodeFilePath.empty()) m_strOpCodeFilePath = opCodeFile;
        if (!lua_bind::dofile(newState, opCodeFile)) printf("\r\n failed to load opcodefile:%s.", opCodeFile);
    }

    m_loadError.clear();
    bool ok = runFile(newState, file, m_loadError);
    if (m_strFile.empty()) m_strFile = file;
    if (!ok && L != nullptr) {
        lua_close(newState);
        PrintAndLogError("ConfigFile::SetSource: %s did not load; the previous settings stay", file);
        return false;
    }
    Clear();
    L = newState;
    lua_settop(L, 0);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    gTable = lua_bind::table(L, 1);
    if (!ok)
        PrintAndLogError("ConfigFile::SetSource: %s did not load; unread settings take their defaults", file);
    return ok;
}

bool ConfigFile::reloadSource() {
    AutoLock lock(m_mutex);
    SL_INFO("ConfigFile::reloadSource");
    if (m_strFile.empty()) {
        printf("config file is invalid!\n");
        return false;
    }
    std::string file = m_strFile;
    std::string opCodeFile = m_strOpCodeFilePath;
    return SetSource(file.c_str(), opCodeFile.empty() ? nullptr : opCodeFile.c_str());
}

void ConfigFile::Clear() {
    AutoLock lock(m_mutex);
    gTable = lua_bind::table();
    if (L) lua_close(L);
    L = nullptr;
}

template <>
int ConfigFile::get<int>(const char* key) {
    AutoLock lock(m_mutex);
    return table_get<int>(gTable, key);
}
template <>
int ConfigFile::get<int>(const char* section, const char* key) {
    AutoLock lock(m_mutex);
    return table_get<int>(gTable, section, key);
}
template <>
bool ConfigFile::get<bool>(const char* key) {
    AutoLock lock(m_mutex);
    return table_get<bool>(gTable, key);
}
template <>
bool ConfigFile::get<bool>(const char* section, const char* key) {
    AutoLock lock(m_mutex);
    return table_get<bool>(gTable, section, key);
}
template <>
char* ConfigFile::get<char*>(const char* key) {
    AutoLock lock(m_mutex);
    return table_get<char*>(gTable, key);
}
template <>
char* ConfigFile::get<char*>(const char* section, const char* key) {
    AutoLock lock(m_mutex);
    return table_get<char*>(gTable, section, key);
}
template <>
lua_bind::table ConfigFile::get<lua_bind::table>(const char* key) {
    AutoLock lock(m_mutex);
    return table_get<lua_bind::table>(gTable, key);
}
template <>
lua_bind::table ConfigFile::get<lua_bind::table>(const char* section, const char* key) {
    AutoLock lock(m_mutex);
    return table_get<lua_bind::table>(gTable, section, key);
}

int ConfigFile::getIntDefault(const char* key, int def) {
    int v = get<int>(key);
    return v != 0 ? v : def;
}
int ConfigFile::getIntDefault(const char* section, const char* key, int def) {
    int v = get<int>(section, key);
    return v != 0 ? v : def;
}
bool ConfigFile::getBoolDefault(const char* key, bool def) {
    return get<bool>(key) || def;
}
bool ConfigFile::getBoolDefault(const char* section, const char* key, bool def) {
    return get<bool>(section, key) || def;
}

std::string ConfigFile::getStringDefault(const char* key, const char* def) {
    AutoLock lock(m_mutex);
    const char* text = table_get<char*>(gTable, key);
    return text ? text : (def ? def : "");
}
std::string ConfigFile::getStringDefault(const char* section, const char* key, const char* def) {
    AutoLock lock(m_mutex);
    const char* text = table_get<char*>(gTable, section, key);
    return text ? text : (def ? def : "");
}

void ConfigFile::getMapStrings(lua_bind::table& t, std::map<std::string, std::string>& out) {
    out.clear();
    AutoLock lock(m_mutex);
    lua_State* S = nullptr;
    int slot = slotOf(t, S);
    if (slot == 0 || !lua_checkstack(S, 3)) return;
    lua_pushnil(S);
    while (lua_next(S, slot) != 0) {
        out[render(S, -2)] = render(S, -1);
        lua_pop(S, 1);
    }
}

void ConfigFile::getMapTables(lua_bind::table& t, std::map<std::string, lua_bind::table>& out) {
    out.clear();
    AutoLock lock(m_mutex);
    lua_State* S = nullptr;
    int slot = slotOf(t, S);
    if (slot == 0 || !lua_checkstack(S, 4)) return;
    // The table values go into a scratch array first: a handle keeps its value on the stack, which
    // must not happen between the steps of lua_next.
    std::vector<std::string> keys;
    lua_newtable(S);
    int scratch = lua_gettop(S);
    lua_pushnil(S);
    while (lua_next(S, slot) != 0) {
        if (lua_istable(S, -1)) {
            keys.push_back(render(S, -2));
            lua_rawseti(S, scratch, int(keys.size()));
        } else {
            lua_pop(S, 1);
        }
    }
    for (size_t i = 0; i < keys.size() && lua_checkstack(S, 2); ++i) {
        lua_rawgeti(S, scratch, int(i) + 1);
        out[keys[i]] = lua_bind::table(S, lua_gettop(S));
    }
    lua_remove(S, scratch);
}

ConfigFile::Lookup ConfigFile::lookup(const char* section, const char* key) {
    AutoLock lock(m_mutex);
    Lookup found;
    if (section != nullptr) {
        lua_State* S = pushField(gTable, section, nullptr);
        if (S == nullptr) return found;
        found.sectionIsTable = lua_istable(S, -1);
        lua_pop(S, 1);
    }
    lua_State* S = section != nullptr ? pushField(gTable, section, key) : pushField(gTable, key, nullptr);
    if (S == nullptr) return found;
    found.type = lua_type(S, -1);
    if (found.type == LUA_TSTRING || found.type == LUA_TNUMBER) found.text = render(S, -1);
    lua_pop(S, 1);
    return found;
}

std::string ConfigFile::getValue(int index) {
    AutoLock lock(m_mutex);
    if (!L) return "LUA_TNONE";
    return render(L, index);
}

std::string ConfigFile::jsonEncodeTable(const char* section) {
    if (!L || section == nullptr || !lua_checkstack(L, 5)) return std::string();
    int top = lua_gettop(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    replaceTopByField(L, "cjson");
    if (!lua_istable(L, -1)) {
        printf("\r\n cjson模板未加载");
        lua_settop(L, top);
        return std::string();
    }
    replaceTopByField(L, "encode");
    if (!lua_isfunction(L, -1)) {
        printf("不是函数！！");
        lua_settop(L, top);
        return std::string();
    }
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    replaceTopByField(L, section);
    int rc = lua_pcall(L, 1, 1, 0);
    std::string json;
    if (rc != 0) {
        printf("eeeeeeeeeeee   %d", rc);
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        json.assign(s, len);
    }
    // Back to the caller's stack, which keeps the table handles' slots.
    lua_settop(L, top);
    return json;
}

template <>
int table_get<int>(lua_bind::table& t, const char* key) {
    lua_State* L = pushField(t, key, nullptr);
    return L ? lua_bind::pop<int>(L) : 0;
}
template <>
int table_get<int>(lua_bind::table& t, const char* key, const char* subKey) {
    lua_State* L = pushField(t, key, subKey);
    return L ? lua_bind::pop<int>(L) : 0;
}
template <>
bool table_get<bool>(lua_bind::table& t, const char* key) {
    lua_State* L = pushField(t, key, nullptr);
    return L ? lua_bind::pop<bool>(L) : false;
}
template <>
bool table_get<bool>(lua_bind::table& t, const char* key, const char* subKey) {
    lua_State* L = pushField(t, key, subKey);
    return L ? lua_bind::pop<bool>(L) : false;
}
template <>
char* table_get<char*>(lua_bind::table& t, const char* key) {
    lua_State* L = pushField(t, key, nullptr);
    return L ? popText(L) : nullptr;
}
template <>
char* table_get<char*>(lua_bind::table& t, const char* key, const char* subKey) {
    lua_State* L = pushField(t, key, subKey);
    return L ? popText(L) : nullptr;
}
template <>
lua_bind::table table_get<lua_bind::table>(lua_bind::table& t, const char* key) {
    lua_State* L = pushField(t, key, nullptr);
    return L ? popTable(L) : lua_bind::table();
}
template <>
lua_bind::table table_get<lua_bind::table>(lua_bind::table& t, const char* key, const char* subKey) {
    lua_State* L = pushField(t, key, subKey);
    return L ? popTable(L) : lua_bind::table();
}
