/*
 * Tests LuaOpCodesNameValue, which loads a Lua fixture of names and codes into a table indexed by
 * 16-bit code, and getPkgName, which reads the process-wide table from getLuaCodesNameValue. A
 * load that fails keeps the previous names. A reload that succeeds puts in a new table, and
 * references returned before it still read their old text.
 */
#include "util/LuaOpCodeNames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fixture(const char* name) {
    return std::string(CLUSTER_TEST_FIXTURES) + "/config/" + name;
}

// Commas are added at both ends so that only a whole name matches: ",C2B_LOGIN," is found in
// ",C2B_LOGIN,C2B_LOGIN_ALIAS," but is not a prefix of the alias.
bool hasPart(const std::string& joined, const std::string& part) {
    return ("," + joined + ",").find("," + part + ",") != std::string::npos;
}

TEST(LuaOpCodesNameValue, LoadsNamesByCode) {
    LuaOpCodesNameValue names;
    ASSERT_TRUE(names.loadLuaOpCodes(fixture("opcodes.lua")));

    // Two names on one code are joined (in table order).
    const std::string& login = names.getLuaOpCodeName(1001);
    // Only the length and both parts are checked, so the order of the joined names is not
    // asserted.
    EXPECT_EQ(login.size(), std::string("C2B_LOGIN,C2B_LOGIN_ALIAS").size());
    EXPECT_TRUE(hasPart(login, "C2B_LOGIN"));
    EXPECT_TRUE(hasPart(login, "C2B_LOGIN_ALIAS"));

    // 70000 - 65536 = 4464, the code's low 16 bits.
    EXPECT_EQ(names.getLuaOpCodeName(70000 - 65536), "B2C_HUGE");  // taken as 16 bits
    EXPECT_EQ(names.getLuaOpCodeName(4001), "C2M_MOVE");           // truncated
    EXPECT_EQ(names.getLuaOpCodeName(65535), "NEGATIVE");          // -1 as 16 bits
    // One slot for each 16-bit code.
    EXPECT_EQ(names.size(), 65536u);

    // Non-number values, numeric keys and NaN are skipped; free slots are empty.
    EXPECT_EQ(names.getLuaOpCodeName(5), "");
    EXPECT_EQ(names.getLuaOpCodeName(8), "");
    EXPECT_EQ(names.getLuaOpCodeName(0), "");
}

TEST(LuaOpCodesNameValue, CodeBeyondTableIsEmpty) {
    LuaOpCodesNameValue names;
    // Before any load, a lookup gives the empty string.
    EXPECT_EQ(names.getLuaOpCodeName(12), "");
    ASSERT_TRUE(names.loadLuaOpCodes(fixture("opcodes_long.lua")));
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.getLuaOpCodeName(4), "");
    // The joined names on this code are capped at MAX_JOINED_NAME_LEN.
    EXPECT_EQ(names.getLuaOpCodeName(3).size(), size_t(LuaOpCodesNameValue::MAX_JOINED_NAME_LEN));
}

TEST(LuaOpCodesNameValue, FailedLoadKeepsPreviousNamesAndReferences) {
    LuaOpCodesNameValue names;
    ASSERT_TRUE(names.loadLuaOpCodes(fixture("opcodes.lua")));
    const std::string& before = names.getLuaOpCodeName(4001);

    EXPECT_FALSE(names.loadLuaOpCodes(fixture("opcodes_broken.lua")));
    EXPECT_FALSE(names.loadLuaOpCodes(fixture("no_such_opcodes.lua")));
    EXPECT_EQ(names.getLuaOpCodeName(4001), "C2M_MOVE");

    // A successful reload publishes a new table; the old reference still reads.
    ASSERT_TRUE(names.loadLuaOpCodes(fixture("opcodes_long.lua")));
    EXPECT_EQ(names.getLuaOpCodeName(4001), "");
    EXPECT_EQ(before, "C2M_MOVE");
}

TEST(LuaOpCodesNameValue, ProcessWideTableBehindGetPkgName) {
    ASSERT_TRUE(getLuaCodesNameValue().loadLuaOpCodes(fixture("opcodes.lua")));
    EXPECT_STREQ(getPkgName(4001), "C2M_MOVE");
    // 4001 + 65536 has the same low 16 bits as 4001, so it gives the same name.
    EXPECT_STREQ(getPkgName(4001 + 65536), "C2M_MOVE");
    EXPECT_STREQ(getPkgName(3), "");
}

}  // namespace
