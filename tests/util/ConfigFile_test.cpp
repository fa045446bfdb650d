/*
 * Tests a configuration reader that runs a Lua settings script, optionally followed by a second
 * script of opcode names, and answers typed look-ups of globals and of one-level sections.
 * Fixtures come from the directory named by CLUSTER_TEST_FIXTURES, and tests that edit files first
 * copy fixtures into a temporary directory. The cases cover how numbers, booleans, text and tables
 * convert, how defaults apply, whether table handles leave the script stack balanced, whether
 * failed loads and reloads keep the last good settings, and whether readers on other threads see a
 * complete set of values during reloads.
 */
#include "util/ConfigFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "lua.h"

namespace {

std::string fixture(const std::string& name) {
    // Builds the path of a fixture under the config subdirectory of the fixture root.
    return std::string(CLUSTER_TEST_FIXTURES) + "/config/" + name;
}

std::string readFile(const std::string& path) {
    // Reads the whole file into a string; a missing file yields an empty string.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private copy of fixtures that a test may edit between reloads.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // not a literal.
        char tmpl[] = "/tmp/config_test_XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // Removes the directory and everything copied into it; a failed removal is ignored.
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Copies a fixture under the given name and overwrites any earlier file, so the next reload
    // sees the new contents.
    std::string put(const std::string& name, const std::string& fixtureName) {
        std::string path = m_path + "/" + name;
        std::ofstream(path) << readFile(fixture(fixtureName));
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test of this fixture loads the settings script together with the opcode script
        // whose names fill keys such as Login.
        ASSERT_TRUE(config.SetSource(fixture("server.lua").c_str(), fixture("opcodes.lua").c_str()));
    }
    ConfigFile config;
};

TEST_F(ConfigFileTest, IntGetters) {
    struct Case {
        const char* section;
        const char* key;
        int get;
        int withDefault;  // getIntDefault(..., 8000)
    } cases[] = {
        {nullptr, "Port", 0, 8000},         // a configured 0 reads as missing
        {nullptr, "PortText", 8001, 8001},  // numeric string
        {nullptr, "Ratio", 80, 80},         // truncated toward zero
        {nullptr, "Negative", -80, -80},
        {nullptr, "Huge", INT_MIN, INT_MIN},  // beyond 32 bits: defined, not wrapped at random
        {nullptr, "Words", 0, 8000},          // not a number
        {nullptr, "Enabled", 0, 8000},        // a boolean is no number
        {nullptr, "Log", 0, 8000},            // a table is no number
        {nullptr, "Missing", 0, 8000},
        {nullptr, "Login", 1001, 1001},  // set from the opcode script's names
        {"Log", "Level", 2, 2},
        {"Epoll", "TimeOut", 0, 8000},
        {"Log", "Missing", 0, 8000},
        {"NoSection", "Level", 0, 8000},  // missing section: every key missing
        {"Plain", "Level", 0, 8000},      // a number is no section
    };
    // A null section selects the one-key overloads, which look up globals.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section ? c.section : "") + "." + c.key);
        if (c.section) {
            EXPECT_EQ(config.get<int>(c.section, c.key), c.get);
            EXPECT_EQ(config.getIntDefault(c.section, c.key, 8000), c.withDefault);
        } else {
            EXPECT_EQ(config.get<int>(c.key), c.get);
            EXPECT_EQ(config.getIntDefault(c.key, 8000), c.withDefault);
        }
    }
}

// Across all these cases, getBoolDefault answers get<bool> OR-ed with the default.
TEST_F(ConfigFileTest, BoolGetters) {
    struct Case {
        const char* section;
        const char* key;
        bool get;
        bool defaultFalse;
        bool defaultTrue;
    } cases[] = {
        {nullptr, "Enabled", false, false, true},  // a configured false cannot turn a true default off
        {nullptr, "On", true, true, true},         // a configured 1 turns a false default on
        {nullptr, "Off", false, false, true},
        {nullptr, "FlagText", true, true, true},  // "1" reads as the number 1
        {nullptr, "Name", false, false, true},    // text that is no number
        {nullptr, "Missing", false, false, true},
        {"Log", "Flag", true, true, true},
        {"Log", "Missing", false, false, true},
        {"NoSection", "Flag", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section ? c.section : "") + "." + c.key);
        if (c.section) {
            EXPECT_EQ(config.get<bool>(c.section, c.key), c.get);
            EXPECT_EQ(config.getBoolDefault(c.section, c.key, false), c.defaultFalse);
            EXPECT_EQ(config.getBoolDefault(c.section, c.key, true), c.defaultTrue);
        } else {
            EXPECT_EQ(config.get<bool>(c.key), c.get);
            EXPECT_EQ(config.getBoolDefault(c.key, false), c.defaultFalse);
            EXPECT_EQ(config.getBoolDefault(c.key, true), c.defaultTrue);
        }
    }
}

TEST_F(ConfigFileTest, TextGetters) {
    // Held for the whole test; every get<char*> in this file runs under this lock.
    AutoLock lock(config.GetCfgMutex());
    EXPECT_STREQ(config.get<char*>("Name"), "zone-1");
    EXPECT_STREQ(config.get<char*>("Log", "Dir"), "./log/");
    EXPECT_EQ(config.get<char*>("Missing"), nullptr);
    EXPECT_EQ(config.get<char*>("Log"), nullptr);
    EXPECT_EQ(config.get<char*>("Enabled"), nullptr);
    EXPECT_EQ(config.get<char*>("NoSection", "Dir"), nullptr);

    // A number's text stays readable after further reads.
    char* number = config.get<char*>("Number");
    // The second text read comes before the first is checked, to show the first pointer is still
    // intact.
    char* level = config.get<char*>("Log", "Level");
    EXPECT_STREQ(number, "12.5");
    EXPECT_STREQ(level, "2");

    EXPECT_EQ(config.getStringDefault("Name", "x"), "zone-1");
    EXPECT_EQ(config.getStringDefault("Missing", "fallback"), "fallback");
    // A null default yields an empty string.
    EXPECT_EQ(config.getStringDefault("Missing", nullptr), "");
    EXPECT_EQ(config.getStringDefault("Log", "Dir", "x"), "./log/");
    EXPECT_EQ(config.getStringDefault("Log", "Missing", "y"), "y");
}

TEST_F(ConfigFileTest, ConfDirIsTheFilesDirectory) {
    // Dir holds the loaded file's directory with a trailing slash.
    EXPECT_EQ(config.getStringDefault("Dir", ""), std::string(CLUSTER_TEST_FIXTURES) + "/config/");

    // A bare file name has no directory: the current one stands in.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory is restored before any assertion on the result, so a failure cannot
    // leave later tests in the fixture directory.
    ASSERT_EQ(chdir((std::string(CLUSTER_TEST_FIXTURES) + "/config").c_str()), 0);
    ConfigFile bare;
    EXPECT_TRUE(bare.SetSource("server_v2.lua", nullptr));
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(bare.getStringDefault("Dir", ""), "./");
}

TEST_F(ConfigFileTest, TableHandlesAndRenderings) {
    AutoLock lock(config.GetCfgMutex());
    // table_get can take more than one key and walk nested tables from the handle.
    lua_bind::table log = config.get<lua_bind::table>("Log");
    ASSERT_TRUE(log.valid());
    EXPECT_EQ(table_get<int>(log, "Level"), 2);
    EXPECT_EQ(table_get<int>(log, "Nested", "Deep"), 1);
    EXPECT_STREQ(table_get<char*>(log, "Dir"), "./log/");
    EXPECT_TRUE(table_get<bool>(log, "Flag"));

    lua_bind::table nested = config.get<lua_bind::table>("Log", "Nested");
    EXPECT_EQ(table_get<int>(nested, "Deep"), 1);

    lua_bind::table notTable = config.get<lua_bind::table>("Plain");
    lua_bind::table missing = config.get<lua_bind::table>("Missing");
    EXPECT_FALSE(notTable.valid());
    EXPECT_FALSE(missing.valid());
    // An invalid handle answers 0, null or another invalid handle instead of failing.
    EXPECT_EQ(table_get<int>(missing, "Level"), 0);
    EXPECT_EQ(table_get<char*>(missing, "Dir"), nullptr);
    EXPECT_FALSE(table_get<lua_bind::table>(missing, "Nested").valid());

    std::map<std::string, std::string> strings;
    lua_bind::table mixed = config.get<lua_bind::table>("Mixed");
    // Values are rendered as text: numbers as digits, booleans as TRUE or FALSE, and numeric keys
    // such as 3 and 0.5 as their text.
    config.getMapStrings(mixed, strings);
    std::map<std::string, std::string> expected = {
        {"a", "1"}, {"b", "TRUE"}, {"c", "x"}, {"3", "2.5"}, {"0.5", "FALSE"}};
    EXPECT_EQ(strings, expected);
    // The map is emptied, not kept, when the handle is invalid.
    config.getMapStrings(missing, strings);
    EXPECT_TRUE(strings.empty());

    std::map<std::string, lua_bind::table> sections;
    lua_bind::table all = config.get<lua_bind::table>("Sections");
    // Only sub-tables are collected, each under its key as text, so numeric key 4 becomes "4".
    config.getMapTables(all, sections);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(table_get<int>(sections["A"], "x"), 1);
    EXPECT_EQ(table_get<int>(sections["B"], "x"), 2);
    EXPECT_EQ(table_get<int>(sections["4"], "x"), 4);

    // Handles taken in between do not disturb the reader's own look-ups.
    EXPECT_EQ(config.getIntDefault("Plain", 0), 7);
}

TEST_F(ConfigFileTest, HandlesLeaveTheStackAsFound) {
    // Reads of missing or non-table values must not leave slots behind.
    for (int i = 0; i < 20000; ++i) {
        lua_bind::table t = config.get<lua_bind::table>("Missing");
        EXPECT_EQ(config.get<int>("NoSection", "Level"), 0);
        AutoLock lock(config.GetCfgMutex());
        EXPECT_EQ(config.get<char*>("Number")[0], '1');
    }
    EXPECT_EQ(config.getIntDefault("Plain", 0), 7);
}

TEST(ConfigFile, ReloadKeepsPreviousSettingsOnFailure) {
    // Each step replaces or removes the file and then reloads. A failed reload keeps Name and
    // Plain from the last good load, whether that is the first file or server_v2.lua.
    TempDir dir;
    std::string path = dir.put("server.lua", "server.lua");
    dir.put("opcodes.lua", "opcodes.lua");
    ConfigFile config;
    ASSERT_TRUE(config.SetSource(path.c_str(), (dir.path() + "/opcodes.lua").c_str()));
    EXPECT_EQ(config.getStringDefault("Name", ""), "zone-1");

    struct Case {
        const char* fixtureName;  // null: the file is removed
        bool loads;
        const char* name;
        int plain;
    } steps[] = {
        {"server_syntax_error.lua", false, "zone-1", 7},
        {"server_runtime_error.lua", false, "zone-1", 7},
        {nullptr, false, "zone-1", 7},
        {"server_v2.lua", true, "zone-2", 8},
        {"server_syntax_error.lua", false, "zone-2", 8},
    };
    for (const Case& s : steps) {
        SCOPED_TRACE(s.fixtureName ? s.fixtureName : "(removed)");
        if (s.fixtureName) {
            dir.put("server.lua", s.fixtureName);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        EXPECT_EQ(config.reloadSource(), s.loads);
        EXPECT_EQ(config.getStringDefault("Name", ""), s.name);
        EXPECT_EQ(config.getIntDefault("Plain", 0), s.plain);
    }
    // Keys removed from the file are gone after a successful reload; the opcode script ran again.
    EXPECT_EQ(config.get<int>("Ratio"), 0);
    EXPECT_EQ(config.getIntDefault("Missing", 5), 5);
}

TEST(ConfigFile, FirstLoadFailureKeepsWhatRan) {
    ConfigFile config;
    // Values assigned before the script's runtime error stay readable, while Plain reads as
    // missing.
    EXPECT_FALSE(config.SetSource(fixture("server_runtime_error.lua").c_str(), nullptr));
    EXPECT_EQ(config.getStringDefault("Name", ""), "zone-half");
    EXPECT_EQ(config.getIntDefault("Plain", 3), 3);

    ConfigFile missing;
    EXPECT_FALSE(missing.SetSource(fixture("no_such_server.lua").c_str(), nullptr));
    EXPECT_EQ(missing.getIntDefault("Plain", 3), 3);
}

TEST(ConfigFile, ReloadBeforeLoadAndClear) {
    ConfigFile config;
    // Reload fails before any source has been set.
    EXPECT_FALSE(config.reloadSource());
    ASSERT_TRUE(config.SetSource(fixture("server_v2.lua").c_str(), nullptr));
    EXPECT_EQ(config.getIntDefault("Plain", 0), 8);
    // Clear drops the loaded values but keeps the source, so the later reload succeeds and brings
    // them back.
    config.Clear();
    EXPECT_EQ(config.get<int>("Plain"), 0);
    AutoLock lock(config.GetCfgMutex());
    EXPECT_EQ(config.get<char*>("Name"), nullptr);
    EXPECT_TRUE(config.reloadSource());
    EXPECT_EQ(config.getIntDefault("Plain", 0), 8);
}

TEST(ConfigFile, JsonEncodeTableKeepsTheReaderUsable) {
    ConfigFile config;
    ASSERT_TRUE(config.SetSource(fixture("server_json.lua").c_str(), nullptr));
    AutoLock lock(config.GetCfgMutex());
    // The section is rendered as JSON text.
    EXPECT_EQ(config.jsonEncodeTable("Section"), "{\"a\":1}");
    EXPECT_EQ(config.jsonEncodeTable("NoSection"), "");  // the encoder raises an error
    // After the failed encode, ordinary look-ups still work.
    EXPECT_EQ(config.getIntDefault("Plain", 0), 7);

    ConfigFile noJson;
    ASSERT_TRUE(noJson.SetSource(fixture("server_v2.lua").c_str(), nullptr));
    // With server_v2.lua the same call answers an empty string.
    EXPECT_EQ(noJson.jsonEncodeTable("Section"), "");
}

// Sets the global LibMarker so the test can see that the opener ran.
void openMarker(lua_State* L) {
    lua_pushstring(L, "opened");
    lua_setfield(L, LUA_GLOBALSINDEX, "LibMarker");
}

TEST(ConfigFile, LibOpenerRunsForEveryNewState) {
    // The opener is a static setting, so it is reset right after loading to keep it from affecting
    // later tests.
    ConfigFile::setLibOpener(&openMarker);
    ConfigFile config;
    ASSERT_TRUE(config.SetSource(fixture("server_v2.lua").c_str(), nullptr));
    ConfigFile::setLibOpener(nullptr);
    EXPECT_EQ(config.getStringDefault("LibMarker", ""), "opened");
}

// Three readers loop while the main thread reloads thirty times and tries a source that does not
// exist. Any read other than zone-2 and 8 counts as bad.
TEST(ConfigFile, ReadersOnOtherThreadsDuringReloads) {
    TempDir dir;
    std::string path = dir.put("server.lua", "server_v2.lua");
    ConfigFile config;
    ASSERT_TRUE(config.SetSource(path.c_str(), nullptr));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string name = config.getStringDefault("Name", "");
                if (name != "zone-2" || config.getIntDefault("Plain", 0) != 8) ++bad;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(config.reloadSource());
        // The failed SetSource keeps the earlier source, which is why the reload in the next
        // iteration still succeeds.
        EXPECT_FALSE(config.SetSource((dir.path() + "/missing.lua").c_str(), nullptr));
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
