/*
 * Tests the schema registry. It looks up messages by package-qualified name after loading a
 * fixture schema, maps type words and their aliases to data-type ids and ids back to per-language
 * names, and checks the id and required-field rules applied when a field is added to a message. It
 * also checks that Clear empties every index and moves the generation counter. Each test builds
 * its own CPBMetaData, so no state carries over between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Base.h"
#include "pb_test_util.h"

using namespace PBBase;

namespace {

TEST(CPBMetaData, GetMsgTexts) {
    CPBMetaData meta;
    std::string err;
    ASSERT_EQ(0, pbc_loadfile(&meta, pbtest::FixturePath("loader/chat.proto").c_str(), nullptr, &err)) << err;
    struct Case {
        const char* name;
        const char* err;  // null: found
    } cases[] = {
        {"chat.ChatMsg", nullptr},
        {"chat.Target", nullptr},
        {"ChatMsg", "getmsg error.dot needed:ChatMsg"},
        {"other.ChatMsg", "pkg:other not found in .proto:other.ChatMsg cnt:1"},
        {"chat.Nope", "msg not found in .proto:chat.Nope"},
        {"chat.ChatMsg.x", "msg not found in .proto:chat.ChatMsg.x"},
    };
    for (const Case& c : cases) {
        // err is reused across cases, so it is emptied first and each case compares only its own
        // error text.
        err.clear();
        CPBMessageInfo* m = pbc_GetMsg(&meta, c.name, &err);
        if (!c.err) {
            ASSERT_NE(nullptr, m) << c.name << ": " << err;
            // strMsgName is stored without the package: dropping the five characters of "chat."
            // turns "chat.Target" into "Target".
            EXPECT_EQ(std::string(c.name).substr(5), m->strMsgName);
            EXPECT_TRUE(err.empty());
        } else {
            EXPECT_EQ(nullptr, m) << c.name;
            EXPECT_EQ(c.err, err);
        }
    }
}

TEST(CPBMetaData, DataTypesAndAliases) {
    struct Case {
        const char* text;
        int id;
    } cases[] = {
        {"sbyte", PBDT_INT8},        {"char", PBDT_INT8},       {"byte", PBDT_UINT8},
        {"uchar", PBDT_UINT8},       {"short", PBDT_INT16},     {"int16", PBDT_INT16},
        {"ushort", PBDT_UINT16},     {"uint16", PBDT_UINT16},   {"int", PBDT_INT32},
        {"int32", PBDT_INT32},       {"uint32", PBDT_UINT32},   {"int64", PBDT_INT64},
        {"uint64", PBDT_UINT64},     {"string", PBDT_STRING},   {"blob", PBDT_BLOB},
        {"bool", PBDT_BOOL},         {"float", PBDT_FLOAT},     {"float1000", PBDT_FLOAT1000},
        {"float100", PBDT_FLOAT100}, {"float10", PBDT_FLOAT10}, {"coord", PBDT_COORD},
        {"path", PBDT_PATH},         {"Int32", PBDT_NONE},      {"Msg", PBDT_NONE},
        {"p.Msg", PBDT_NONE},
    };
    for (const Case& c : cases) {
        // m starts as a non-null sentinel, so the null check below proves that GetPBDataType
        // writes the out-parameter for built-in types and for unknown names alike, instead of
        // leaving it untouched.
        CPBMessageInfo* m = reinterpret_cast<CPBMessageInfo*>(1);
        EXPECT_EQ(c.id, GetPBDataType(c.text, nullptr, &m)) << c.text;
        EXPECT_EQ(nullptr, m);
    }
    // "Int32" is not a built-in word because matching is case sensitive, so with a package given
    // it is looked up in MapName2MsgInfo and resolves to the mapped message.
    CPBMessagePkg pkg;
    CPBMessageInfo msg;
    pkg.MapName2MsgInfo["Int32"] = &msg;
    CPBMessageInfo* found = nullptr;
    EXPECT_EQ(PBDT_MESSAGE, GetPBDataType("Int32", &pkg, &found));
    EXPECT_EQ(&msg, found);

    EXPECT_STREQ("short", GetPBTypeName(11, PBNAME_PB));
    EXPECT_STREQ("int16", GetPBTypeName(11, PBNAME_CPP));
    EXPECT_STREQ("System.Int16", GetPBTypeName(11, PBNAME_CS));
    // Ids outside the table, such as 21 and 0 here, give an empty name rather than null.
    EXPECT_STREQ("", GetPBTypeName(21, PBNAME_PB));
    EXPECT_STREQ("", GetPBTypeName(0, PBNAME_CS));
    EXPECT_EQ(17u, sizeof(ID_2_NAME_PB_TABLE) / sizeof(ID_2_NAME_PB_TABLE[0]));
}

TEST(CPBMetaData, AddFldInfoKeepsInvariants) {
    CPBMessageInfo msg;
    auto field = [](int id, const char* name, bool optional) {
        CPBFieldInfo* f = new CPBFieldInfo;
        f->fld_id = id;
        f->strFldName = name;
        f->bOptional = optional;
        return f;
    };
    // Ids 0 and 256 are refused, so a valid field id lies in 1..255.
    EXPECT_FALSE(msg.AddFldInfo(field(0, "zero", true)));
    EXPECT_FALSE(msg.AddFldInfo(field(256, "big", true)));
    EXPECT_TRUE(msg.AddFldInfo(field(7, "a", false)));
    EXPECT_TRUE(msg.AddFldInfo(field(3, "b", true)));
    // The maximum follows the highest id added, not the last one: 7 was added before 3.
    EXPECT_EQ(7u, msg.GetMaxFieldId());
    EXPECT_EQ(2u, msg.vecFieldInfo.size());
    EXPECT_EQ(1u, msg.RequiredFlds.count(7));
    EXPECT_EQ(0u, msg.RequiredFlds.count(3));
    EXPECT_EQ("b", msg.GetFldInfoById(3)->strFldName);
    // Id 4 lies within the maximum but has no field, and id 8 lies above it; both lookups give
    // null.
    EXPECT_EQ(nullptr, msg.GetFldInfoById(4));
    EXPECT_EQ(nullptr, msg.GetFldInfoById(8));
    EXPECT_EQ(msg.MapName2FldInfo["a"], msg.GetFldInfoById(7));
}

TEST(CPBMetaData, ClearEmptiesAndChangesGeneration) {
    CPBMetaData meta;
    std::string err;
    ASSERT_EQ(0, pbc_loadfile(&meta, pbtest::FixturePath("loader/chat.proto").c_str(), nullptr, &err)) << err;
    // Saving the generation before Clear lets the test show that a holder of the old value can
    // tell the registry was reset.
    uint32_t gen = meta.Generation();
    meta.Clear();
    EXPECT_NE(gen, meta.Generation());
    EXPECT_TRUE(meta.vecPkg.empty());
    EXPECT_TRUE(meta.m_MapName2Pkg.empty());
    EXPECT_TRUE(meta.m_MapFilePath2Pkg.empty());
    EXPECT_TRUE(meta.m_MapFullName2PBMsgInfo.empty());
    EXPECT_TRUE(meta.m_vecFldsDataTypeNotFound.empty());
    EXPECT_EQ(nullptr, pbc_GetMsg(&meta, "chat.ChatMsg", &err));
}

}  // namespace
