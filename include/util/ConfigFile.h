// Configuration reader: a configuration file is a Lua script whose global table is the configuration
// (top-level keys and sections as nested tables). ConfigFile runs it in a private Lua state and answers
// typed look-ups with defaults. Every member takes the reader's recursive mutex, so any thread may read;
// a caller that needs several values as one consistent set holds GetCfgMutex() across them (DECL_CONFIG).
// A reload builds a new state and swaps it in only when the file ran without error: a failed reload keeps
// the previous settings and answers false. Texts and table handles taken from the state belong to it:
// use them only while holding the mutex and never after a reload.
// Configuration files and the opcode script they run are code: keep them writable only by the server's owner.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "lua/lua_bind.h"
#include "thread/Mutex.h"

struct lua_State;

class ConfigFile {
public:
    // Opens further native libraries (the script library external and the JSON module cjson) in every
    // new configuration state, after the standard libraries. Set once at start-up by the script host.
    typedef void (*LibOpener)(lua_State* L);
    static void setLibOpener(LibOpener opener);

    ConfigFile();
    virtual ~ConfigFile();

    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // The main configuration, created on first use.
    static ConfigFile& getInstance();

    Mutex& GetCfgMutex() { return m_mutex; }

    // Runs the opcode script (when given, failures only reported) and then the configuration file in a
    // new state, with the global confDir set to the file's directory ("./" when the path has no "/").
    // True when the file ran without error. On failure the previous state stays; when there was none,
    // the partly run state is kept so that readers fall back to their defaults. The first call
    // remembers both paths for reloadSource().
    bool SetSource(const char* file, const char* opCodeFile);
    // Why the last SetSource() answered false: Lua's message (the file, its line and the fault) or "not found";
    // empty after a load that ran.
    std::string loadError() {
        AutoLock lock(m_mutex);
        return m_loadError;
    }
    // SetSource() with the remembered paths; false (and "config file is invalid!") before any load.
    bool reloadSource();
    // Drops the state; every getter then answers its missing result.
    void Clear();

    // Top-level key, or key of the nested table `section`. Missing keys read as 0, false, null or an
    // invalid handle. T is int, bool, char* or lua_bind::table:
    //   int: the number (a numeric string counts) truncated toward zero; NaN and numbers beyond 32 bits
    //        read as -2147483648;
    //   bool: a boolean itself, otherwise true when the value reads as a non-zero number;
    //   char*: a string, or a number as text. Requires: the caller holds GetCfgMutex() for as long as
    //        it uses the text (getStringDefault copies instead);
    //   lua_bind::table: a handle on a table value (kept on the state's stack while it lives); destroy
    //        it before the next reload.
    template <class T>
    T get(const char* key);
    template <class T>
    T get(const char* section, const char* key);

    // get<int>, but `def` when that is 0: a configured 0 reads as missing.
    int getIntDefault(const char* key, int def);
    int getIntDefault(const char* section, const char* key, int def);
    // True when get<bool> is true, otherwise `def`: a configured false cannot turn a true default off.
    bool getBoolDefault(const char* key, bool def);
    bool getBoolDefault(const char* section, const char* key, bool def);
    // A copy of the get<char*> text, or of `def` (empty for a null `def`) when the key is missing.
    std::string getStringDefault(const char* key, const char* def);
    std::string getStringDefault(const char* section, const char* key, const char* def);

    // Clears `out`, then stores every pair of `t` as rendering of key -> rendering of value.
    void getMapStrings(lua_bind::table& t, std::map<std::string, std::string>& out);
    // Clears `out`, then stores a handle on every table value of `t` under the rendering of its key.
    void getMapTables(lua_bind::table& t, std::map<std::string, lua_bind::table>& out);

    // What a setting holds, for a start-up check that names the setting and the fault: the Lua type of
    // section.key (section null: top level; LUA_TNONE when the file was never read), its text for a string or
    // number, and whether `section` itself is a table.
    struct Lookup {
        int type = -1;
        std::string text;
        bool sectionIsTable = false;
    };
    Lookup lookup(const char* section, const char* key);

    // Renderings of a stack value: "LUA_TNIL", "TRUE"/"FALSE", numbers as "%.16g", strings as
    // themselves, "LUA_TTABLE", "LUA_TFUNCTION", "LUA_TUSERDATA", "LUA_TLIGHTUSERDATA",
    // "LUA_TTHREAD", "LUA_TNONE" for an empty slot.
    std::string getValue(int index);
    std::string getTopValue() { return getValue(-1); }

    // The section encoded as JSON text by the state's cjson.encode; empty on failure (with a console
    // message). Requires: the caller holds GetCfgMutex().
    std::string jsonEncodeTable(const char* section);

private:
    Mutex m_mutex;
    lua_State* L = nullptr;
    lua_bind::table gTable;  // the state's global table
    std::string m_strFile;
    std::string m_strOpCodeFilePath;
    std::string m_loadError;  // under m_mutex

    static std::atomic<LibOpener> s_libOpener;
};

template <>
int ConfigFile::get<int>(const char* key);
template <>
int ConfigFile::get<int>(const char* section, const char* key);
template <>
bool ConfigFile::get<bool>(const char* key);
template <>
bool ConfigFile::get<bool>(const char* section, const char* key);
template <>
char* ConfigFile::get<char*>(const char* key);
template <>
char* ConfigFile::get<char*>(const char* section, const char* key);
template <>
lua_bind::table ConfigFile::get<lua_bind::table>(const char* key);
template <>
lua_bind::table ConfigFile::get<lua_bind::table>(const char* section, const char* key);

// The getters' conversions on a given table handle, with one key or with a key of the nested table
// named by `key`. An empty or invalid handle gives 0, false, null or an invalid handle. No lock: the
// caller holds the mutex of the reader the handle came from. T is int, bool, char* or lua_bind::table.
template <class T>
T table_get(lua_bind::table& t, const char* key);
template <class T>
T table_get(lua_bind::table& t, const char* key, const char* subKey);

template <>
int table_get<int>(lua_bind::table& t, const char* key);
template <>
int table_get<int>(lua_bind::table& t, const char* key, const char* subKey);
template <>
bool table_get<bool>(lua_bind::table& t, const char* key);
template <>
bool table_get<bool>(lua_bind::table& t, const char* key, const char* subKey);
template <>
char* table_get<char*>(lua_bind::table& t, const char* key);
template <>
char* table_get<char*>(lua_bind::table& t, const char* key, const char* subKey);
template <>
lua_bind::table table_get<lua_bind::table>(lua_bind::table& t, const char* key);
template <>
lua_bind::table table_get<lua_bind::table>(lua_bind::table& t, const char* key, const char* subKey);

#define objConfigFile ConfigFile::getInstance()
// Names the main configuration `Config` in the caller's scope and holds its mutex until the scope ends.
#define DECL_CONFIG()                   \
    ConfigFile& Config = objConfigFile; \
    AutoLock _declConfigLock(Config.GetCfgMutex())
