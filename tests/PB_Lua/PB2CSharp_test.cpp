// Class generator: golden output in both languages (and that the C++ output compiles), the opcode definition
// file, the error codes, and schema files that the registry already holds.
#include "PB_Lua/PB2CSharp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(CLUSTER_TEST_FIXTURES) + "/pbgen";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::set<std::string> ListDir(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A fresh output folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "pbgen_XXXXXX").string();
        m_path = mkdtemp(&templ[0]) ? templ : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Runs a test inside the fixture folder so that schema paths, which the banners name, are relative.
class PB2CSharpTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_PBMetaData.Clear();
        m_oldDir = fs::current_path();
        fs::current_path(kFixtures);
        ASSERT_FALSE(m_out.path().empty());
    }
    void TearDown() override {
        fs::current_path(m_oldDir);
        g_PBMetaData.Clear();
    }

    fs::path m_oldDir;
    TempDir m_out;
};

TEST_F(PB2CSharpTest, WritesGoldenClassesInBothLanguages) {
    struct Case {
        bool cs;
        const char* expectedDir;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {true, "expected/cs", {"proto_chat.cs", "proto_other.cs"}},
        {false, "expected/cpp", {"proto_chat.h", "proto_other.h", "proto_all.h", "proto_all.cpp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedDir);
        g_PBMetaData.Clear();
        TempDir out;
        std::string err;
        ASSERT_EQ(0, PB2CSharpAll("proto", out.path().c_str(), "opcodes.lua", &err, c.cs)) << err;
        EXPECT_EQ("", err);
        EXPECT_EQ(c.files, ListDir(out.path()));
        for (const std::string& name : c.files) {
            EXPECT_EQ(ReadFile(fs::path(c.expectedDir) / name), ReadFile(fs::path(out.path()) / name))
                << name;
        }
    }
}

// The C++ classes build and behave against a minimal client runtime: references across files and forward
// references, deep copies, required fields created on first use, descriptions built once.
TEST_F(PB2CSharpTest, GeneratedCppBuildsAndRuns) {
    const char* cxx = std::getenv("CXX");
    std::string compiler = cxx && *cxx ? cxx : "clang++";
    if (std::system(("command -v " + compiler + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no C++ compiler " << compiler;
    }
    std::string err;
    ASSERT_EQ(0, PB2CSharpAll("proto", m_out.path().c_str(), "opcodes.lua", &err, false)) << err;
    const std::string& out = m_out.path();
    std::string build = compiler + " -std=c++11 -Wall -Wextra -Werror -fsanitize=address,undefined -I" +
                        kFixtures + "/client -I" + out + " " + out + "/proto_all.cpp " + kFixtures +
                        "/client/use_classes.cpp -o " + out + "/use_classes";
    ASSERT_EQ(0, std::system(build.c_str())) << build;
    EXPECT_EQ(0, std::system((out + "/use_classes").c_str()));
}

TEST_F(PB2CSharpTest, ReadsOpcodeDefinitions) {
    struct Case {
        const char* name;
        std::string text;
        int code;
        std::set<std::string> c2s, s2c;
    };
    const Case cases[] = {
        {"blanks around names", "  C2S_LOGIN \t= 1,\n\tS2C_LOGIN=2\n", 0, {"C2S_LOGIN"}, {"S2C_LOGIN"}},
        {"a name in both sets", "C2C_ECHO = 3\n", 0, {"C2C_ECHO"}, {"C2C_ECHO"}},
        {"underscore and 2C_ anywhere in the line",
         "C2SLOGIN = 1 -- first_login\nMSG = 2 -- to S2C_X\n",
         0,
         {"C2SLOGIN"},
         {"MSG"}},
        {"ignored lines",
         "C2SLOGIN = 1\nC = 1 _\nC2S_NOEQ\n\n   \nS2C_X = 1\n",
         LUA_PB_ERR_FAILED_OPCODE_DEF_C2S_NEEDED,
         {},
         {"S2C_X"}},
        {"no server-to-client name", "C2S_A = 1\n", LUA_PB_ERR_FAILED_OPCODE_DEF_S2C_NEEDED, {"C2S_A"}, {}},
        {"long line read in pieces",
         "C2S_A = 1" + std::string(1100, ' ') + "S2C_B = 2\n",
         0,
         {"C2S_A"},
         {"S2C_B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = m_out.path() + "/opcodes.lua";
        WriteFile(path, c.text);
        std::set<std::string> c2s, s2c;
        std::string err;
        EXPECT_EQ(c.code, LoadOpCodeDef(path.c_str(), &err, c2s, s2c));
        EXPECT_EQ(c.c2s, c2s);
        EXPECT_EQ(c.s2c, s2c);
        EXPECT_EQ(c.code == 0, err.empty()) << err;
    }
}

TEST_F(PB2CSharpTest, MissingFilesAnswerTheirCodes) {
    std::string err;
    EXPECT_EQ(PB2CS_ERR_OPCODE_DEF_NOT_OPENED,
              PB2CSharpAll("proto", m_out.path().c_str(), "none.lua", &err, false));
    EXPECT_NE(std::string::npos, err.find("none.lua")) << err;
    EXPECT_TRUE(g_PBMetaData.vecPkg.empty()) << "schemas loaded after the opcode file failed";

    err.clear();
    EXPECT_EQ(LUA_PB_ERR_FAILED_LOAD_PB_INFO,
              PB2CSharpAll("none", m_out.path().c_str(), "opcodes.lua", &err, true));

    err.clear();
    std::string out = m_out.path() + "/proto_none.cs";
    EXPECT_EQ(LUA_PB_ERR_FAILED_LOAD_PB_INFO, PB2CSharp("proto/none.proto", out.c_str(), &err, true));
    EXPECT_EQ("pbc loadfile failed.file not found:proto/none.proto.", err);
    EXPECT_FALSE(fs::exists(out));

    err.clear();
    EXPECT_EQ(LUA_PB_ERR_FAILED_TO_CREATE_PROTO_ALL_H,
              PB2CSharpAll("proto", (m_out.path() + "/none").c_str(), "opcodes.lua", &err, false));
}

// Every name that becomes an identifier or a file name is checked before anything is written; a failing
// package does not stop the others, and the answer is the first failure's code.
TEST_F(PB2CSharpTest, InvalidNamesWriteNothingAndTheFirstCodeIsAnswered) {
    // The last package's output cannot be created: a folder stands in its place.
    fs::create_directory(fs::path(m_out.path()) / "proto_e.cs");
    std::string err;
    EXPECT_EQ(PB2CS_ERR_INVALID_NAME,
              PB2CSharpAll("invalid", m_out.path().c_str(), "opcodes.lua", &err, true));
    EXPECT_EQ(std::set<std::string>{"proto_e.cs"}, ListDir(m_out.path()));
    const char* expected[] = {
        " PB2CSharp invalid name.file:invalid/a_msg.proto name:Bad-Name.",
        " PB2CSharp error.file:invalid/a_msg.proto iRet:1002.",
        " PB2CSharp invalid name.file:invalid/b_field.proto name:1st.",
        " PB2CSharp invalid name.file:invalid/c_pkg.proto name:c-d.",
        " PB2CSharp invalid name.file:invalid/d-file.proto name:d-file.",
        " PB2CSharp error.file:invalid/e.proto iRet:10004.",
    };
    for (const char* text : expected) EXPECT_NE(std::string::npos, err.find(text)) << text << "\n" << err;
}

// Names that stand bare in the generated code must not be keywords of its language; two schema files of one
// name in different folders would write one output file.
TEST_F(PB2CSharpTest, KeywordsAndOutputNameClashesAreRefused) {
    struct Case {
        const char* schema;
        int csCode, cppCode;
    };
    const Case cases[] = {
        {"package p\nmessage M {\noptional int32 class = 1\n}\n", PB2CS_ERR_INVALID_NAME, 0},  // C# property
        {"package p\nmessage M {\noptional int32 delete = 1\n}\n", 0, 0},  // C++ prefixes its members
        {"package p\nmessage new {\n}\n", PB2CS_ERR_INVALID_NAME, PB2CS_ERR_INVALID_NAME},
        {"package delete\nmessage M {\n}\n", 0, PB2CS_ERR_INVALID_NAME},
        {"package p\nmessage M {\noptional int32 x = 1\n}\n", 0, 0},
    };
    for (const Case& c : cases) {
        for (bool cs : {true, false}) {
            SCOPED_TRACE(std::string(c.schema) + (cs ? " C#" : " C++"));
            g_PBMetaData.Clear();
            std::string schema = m_out.path() + "/k.proto", out = m_out.path() + "/k.out";
            WriteFile(schema, c.schema);
            fs::remove(out);
            std::string err;
            int expected = cs ? c.csCode : c.cppCode;
            EXPECT_EQ(expected, PB2CSharp(schema.c_str(), out.c_str(), &err, cs)) << err;
            EXPECT_EQ(expected == 0, fs::exists(out));
        }
    }

    g_PBMetaData.Clear();
    fs::path src = fs::path(m_out.path()) / "src", dst = fs::path(m_out.path()) / "dst";
    fs::create_directories(src / "a");
    fs::create_directories(src / "b");
    fs::create_directories(dst);
    WriteFile(src / "a" / "x.proto", "package p1\nmessage M {\n}\n");
    WriteFile(src / "b" / "x.proto", "package p2\nmessage M {\n}\n");
    std::string err;
    EXPECT_EQ(PB2CS_ERR_INVALID_NAME, PB2CSharpAll(src.c_str(), dst.c_str(), "opcodes.lua", &err, true));
    EXPECT_NE(std::string::npos,
              err.find(" PB2CSharpAll same output file for:" + (src / "a" / "x.proto").string() +
                       " and:" + (src / "b" / "x.proto").string() + "."))
        << err;
    EXPECT_NE(std::string::npos, ReadFile(dst / "proto_x.cs").find("namespace p1\n"))
        << "the first file's output";
}

// A schema file that the registry holds is not read again (its fields would meet themselves as duplicates);
// one that it does not hold is loaded, and a type it cannot resolve alone is reported.
TEST_F(PB2CSharpTest, SchemaFilesInTheRegistryAreLookedUp) {
    std::string err;
    ASSERT_EQ(0, PB2CSharpAll("proto", m_out.path().c_str(), "opcodes.lua", &err, true)) << err;
    size_t messages = g_PBMetaData.m_MapFullName2PBMsgInfo.size();
    std::string again = m_out.path() + "/again.cs";
    EXPECT_EQ(0, PB2CSharp("proto/chat.proto", again.c_str(), &err, true)) << err;
    EXPECT_EQ(messages, g_PBMetaData.m_MapFullName2PBMsgInfo.size());
    EXPECT_EQ(ReadFile(m_out.path() + "/proto_chat.cs"), ReadFile(again));

    g_PBMetaData.Clear();
    err.clear();
    std::string alone = m_out.path() + "/alone.h";
    EXPECT_EQ(LUA_PB_ERR_FAILED_MESSAGE__REF_INVALID,
              PB2CSharp("proto/chat.proto", alone.c_str(), &err, false));
    EXPECT_NE(std::string::npos, err.find("field:items type:other.Item")) << err;
    EXPECT_FALSE(fs::exists(alone));
}

TEST(WriteCSTest, WritesPiecesLongerThanItsBufferWhole) {
    FILE* f = tmpfile();
    ASSERT_NE(nullptr, f);
    std::string longText(5000, 'x');
    EXPECT_TRUE(WriteCS(f, "%s|%d", longText.c_str(), 7));
    EXPECT_TRUE(WriteCS(f, "%s", "short"));
    rewind(f);
    std::string back(6000, '\0');
    back.resize(fread(&back[0], 1, back.size(), f));
    fclose(f);
    EXPECT_EQ(longText + "|7short", back);
}

}  // namespace
