/*
 * Tests the text-schema loader. pbc_loadfile parses one file into a CPBMetaData, leaving fields
 * whose type is named before it is defined in a pending list. FixMsgRef later resolves that list,
 * and LoadAllPBFiles scans a folder for .proto files, loads each one and resolves references
 * across them. Fixtures come from the shared fixture folder or from a scratch TempDir written per
 * test. The cases check parsed field flags, memos taken from comment lines, error codes and exact
 * error texts, which content survives a failure, and the file order and link handling of
 * scan_dirs.
 */
#include "PB_Lua/PBLoader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pb_test_util.h"
#include "util/ScanDirs.h"

using namespace PBBase;
using pbtest::FixturePath;

namespace {

// A scratch directory removed with its content at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp fills the XXXXXX in place, so the template must be a writable local array; path
        // keeps a copy of the result.
        char tmpl[] = "/tmp/pbloader_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    void Write(const std::string& rel, const std::string& text) const {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before any loader reads it.
        std::ofstream(path + "/" + rel) << text;
    }
    void MkDir(const std::string& rel) const { mkdir((path + "/" + rel).c_str(), 0755); }
    std::string path;
};

// Looks up the message without an error string and returns null when either the message or the
// field is absent, so callers can assert presence or absence without crashing.
CPBFieldInfo* Field(CPBMetaData& meta, const char* msg, const char* field) {
    CPBMessageInfo* m = pbc_GetMsg(&meta, msg, nullptr);
    if (!m) return nullptr;
    auto it = m->MapName2FldInfo.find(field);
    return it == m->MapName2FldInfo.end() ? nullptr : it->second;
}

TEST(PBLoader, ReadsGrammarMemosAndOptions) {
    CPBMetaData meta;
    std::string err;
    CPBMessagePkg* pkg = nullptr;
    std::string path = FixturePath("loader/chat.proto");
    ASSERT_EQ(0, pbc_loadfile(&meta, path.c_str(), &pkg, &err)) << err;
    ASSERT_NE(nullptr, pkg);
    EXPECT_EQ("chat", pkg->strPkgName);
    // strFileName holds only the base name, while strFilePath and the m_MapFilePath2Pkg key keep
    // the path exactly as it was passed in.
    EXPECT_EQ("chat.proto", pkg->strFileName);
    EXPECT_EQ(path, pkg->strFilePath);
    EXPECT_EQ(pkg, meta.m_MapFilePath2Pkg[path]);
    CPBMessageInfo* chat = pbc_GetMsg(&meta, "chat.ChatMsg", &err);
    ASSERT_NE(nullptr, chat);
    EXPECT_EQ(" a chat line sent to a channel", chat->strMsgMemo);
    EXPECT_EQ(8u, chat->GetMaxFieldId());
    ASSERT_EQ(8u, chat->vecFieldInfo.size());
    EXPECT_EQ("channel", chat->vecFieldInfo[0]->strFldName);  // definition order

    struct Case {
        const char* name;
        int type;
        bool optional, repeat, inthash, sign;
    } cases[] = {
        {"channel", PBDT_UINT32, false, false, false, false},
        {"text", PBDT_STRING, true, false, false, false},
        {"delta", PBDT_INT32, true, true, false, true},
        {"target", PBDT_NONE, true, false, false, false},  // defined further down: resolved later
        {"counts", PBDT_UINT16, false, false, true, false},
        {"upper", PBDT_INT32, true, false, false, true},  // options compare in lower case
        {"late", PBDT_INT32, true, false, false, false},  // options after "=" are not seen
        {"alias", PBDT_INT32, true, false, false, false},
    };
    for (const Case& c : cases) {
        CPBFieldInfo* f = Field(meta, "chat.ChatMsg", c.name);
        ASSERT_NE(nullptr, f) << c.name;
        EXPECT_EQ(c.type, f->iDataType) << c.name;
        EXPECT_EQ(c.optional, f->bOptional) << c.name;
        EXPECT_EQ(c.repeat, f->bRepeat) << c.name;
        EXPECT_EQ(c.inthash, f->bIsIntHash) << c.name;
        EXPECT_EQ(c.sign, f->bSignBitTransferSole) << c.name;
        // Every parsed field points back to the message that owns it.
        EXPECT_EQ(chat, f->pMsgInfoThis);
    }
    EXPECT_EQ(" the line\n", Field(meta, "chat.ChatMsg", "text")->strFieldMemo);
    // RequiredFlds is keyed by field id and holds ids 1 and 5, matching the two fields the cases
    // list as not optional.
    EXPECT_EQ(1u, chat->RequiredFlds.count(1));
    EXPECT_EQ(1u, chat->RequiredFlds.count(5));
    // Exactly one field, target, waits in the pending list; FixMsgRef then resolves it to
    // chat.Target, turns its type into PBDT_MESSAGE and empties the list.
    ASSERT_EQ(1u, meta.m_vecFldsDataTypeNotFound.size());
    EXPECT_EQ(0, FixMsgRef(&meta, &err));
    EXPECT_TRUE(meta.m_vecFldsDataTypeNotFound.empty());
    CPBFieldInfo* target = Field(meta, "chat.ChatMsg", "target");
    EXPECT_EQ(PBDT_MESSAGE, target->iDataType);
    EXPECT_EQ(pbc_GetMsg(&meta, "chat.Target", nullptr), target->pMsgInfoRef);
}

TEST(PBLoader, ErrorCodesLinesAndWhatStays) {
    struct Case {
        const char* file;
        int code;
        const char* text;     // %s is the path
        const char* present;  // "msg.field" that must be loaded (or "")
        const char* absent;   // "msg.field" that must not be loaded (or "")
    } cases[] = {
        {"second_package.proto", 10012, "pbc loadfile failed.package keyword duplicated:%s(3).", "a.X.a",
         "b.Y.b"},
        {"no_package.proto", 10005, "pbc loadfile failed.package tag not found:%s iLineIndex:1.", "", ""},
        {"id_zero.proto", 10022, "pbc loadfile failed.field needed.%s(2).", "p.Y.z", "p.X.x"},
        {"id_256.proto", 10027,
         "pbc loadfile failed.too many fields.you should separate class definition:%s(3).", "p.X.ok",
         "p.X.after"},
        {"id_dup.proto", 10026,
         "pbc loadfile failed.field id duplicated.line:%s(3).fld_id:3 .previous field:first.", "p.X.first",
         "p.X.after"},
        {"name_dup.proto", 10006, "pbc loadfile failed.field duplicated.%s(3).", "p.X.a", ""},
        {"recorded.proto", 10021,
         "pbc loadfile failed.first keyword must be optional/required/repeated/repeated_required/inthash/"
         "inthash_required.%s(2).pbc loadfile failed.too few params for field definition.needed:%s(3)."
         "pbc loadfile failed.forth element must be '='.%s(4).",
         "p.X.d", "p.X.a"},
        {"bom_crlf.proto", 0, "", "p.X.a", ""},
        {"missing.proto", 10004, "pbc loadfile failed.file not found:%s.", "", ""},
    };
    for (const Case& c : cases) {
        CPBMetaData meta;
        std::string err;
        std::string path = FixturePath(std::string("loader/") + c.file);
        EXPECT_EQ(c.code, pbc_loadfile(&meta, path.c_str(), nullptr, &err)) << c.file << ": " << err;
        std::string want = c.text;
        // Every %s is replaced, because the recorded.proto text holds three of them: errors on
        // later lines are appended to err and loading goes on.
        for (size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
        EXPECT_EQ(want, err) << c.file;
        // present must be loaded and absent must not; for example, second_package.proto keeps
        // a.X.a but drops b.Y.b once the duplicate package keyword stops the file.
        for (const char* fieldPath : {c.present, c.absent}) {
            if (!*fieldPath) continue;
            std::string s = fieldPath;
            // Splits at the last dot, so "p.X.ok" becomes message "p.X" and field "ok".
            size_t dot = s.rfind('.');
            bool found = Field(meta, s.substr(0, dot).c_str(), s.substr(dot + 1).c_str()) != nullptr;
            // Compares pointers, not text, to tell which of the two paths is being checked; empty
            // paths were already skipped.
            EXPECT_EQ(fieldPath == c.present, found) << c.file << " " << fieldPath;
        }
        // A file without a package tag leaves no package behind.
        if (c.code == 10005) {
            EXPECT_TRUE(meta.vecPkg.empty());
        }
    }
}

TEST(PBLoader, MemoComesFromTheCommentLineBefore) {
    CPBMetaData meta;
    std::string err;
    ASSERT_EQ(0, pbc_loadfile(&meta, FixturePath("loader/memo.proto").c_str(), nullptr, &err)) << err;
    EXPECT_EQ(" memo of line 5", pbc_GetMsg(&meta, "p.X", nullptr)->strMsgMemo);
    EXPECT_EQ(" memo of the field\n", Field(meta, "p.X", "a")->strFieldMemo);
    TempDir dir;
    // A comment before the package line at the start of a file does not become the package memo.
    dir.Write("first.proto", "// not a memo\npackage p\nmessage X\n");
    CPBMetaData other;
    ASSERT_EQ(0, pbc_loadfile(&other, (dir.path + "/first.proto").c_str(), nullptr, &err));
    EXPECT_EQ("", other.vecPkg[0]->strPkgMemo);
}

TEST(PBLoader, ForwardAndCrossPackageReferences) {
    CPBMetaData meta;
    std::string err;
    ASSERT_EQ(0, LoadAllPBFiles(&meta, FixturePath("refs").c_str(), &err)) << err;
    EXPECT_TRUE(err.empty()) << err;
    CPBMessageInfo* target = pbc_GetMsg(&meta, "two.Target", nullptr);
    ASSERT_NE(nullptr, target);
    EXPECT_EQ(target, Field(meta, "one.Holder", "far")->pMsgInfoRef);
    EXPECT_EQ(target, Field(meta, "one.Holder", "many")->pMsgInfoRef);
    EXPECT_EQ(pbc_GetMsg(&meta, "one.Later", nullptr), Field(meta, "one.Holder", "later")->pMsgInfoRef);
    // sub/more.proto adds to package one without becoming its file
    EXPECT_NE(nullptr, pbc_GetMsg(&meta, "one.Extra", nullptr));
    // The map counts only files that created a package, so both references fixtures appear and
    // sub/more.proto does not.
    EXPECT_EQ(2u, meta.m_MapFilePath2Pkg.size());
}

TEST(PBLoader, MisspeltTypeFailsAfterAllFiles) {
    CPBMetaData meta;
    std::string err;
    EXPECT_EQ(10016, LoadAllPBFiles(&meta, FixturePath("misspelt").c_str(), &err));
    EXPECT_EQ("文件[a.proto] 包[bad] 消息[X] 字段[t] 引用的类型[Trget] 未定义.", err);
    EXPECT_NE(nullptr, Field(meta, "good.Y", "z")->pMsgInfoRef);  // the file after it was read and resolved
    // A second call skips the files that created a package; the unresolved type is still reported.
    EXPECT_EQ(10016, LoadAllPBFiles(&meta, FixturePath("misspelt").c_str(), &err));
    // On the second call the skipped files raise no duplicate errors, yet the unresolved type
    // still yields 10016.
    EXPECT_EQ(std::string::npos, err.find("duplicated")) << err;
}

TEST(PBLoader, BadFileDoesNotStopTheOthers) {
    TempDir dir;
    dir.Write("a.proto", "package a\nmessage X\noptional int32 x = 1\noptional int32 y = 1\n");
    dir.Write("b.proto", "package b\nmessage Y\noptional Z z = 1\nmessage Z\noptional int32 v = 1\n");
    dir.Write("c.proto", "package c\nmessage W\noptional int32 w = 0\n");
    CPBMetaData meta;
    std::string err;
    // a.proto fails with 10026 (duplicate id) and c.proto fails with the id-zero error, but a is
    // read first, so its code is returned; b.proto is still loaded and its forward reference is
    // resolved.
    EXPECT_EQ(10026, LoadAllPBFiles(&meta, dir.path.c_str(), &err));  // the first failure's code
    EXPECT_NE(std::string::npos, err.find("field id duplicated")) << err;
    EXPECT_NE(std::string::npos, err.find("field needed")) << err;
    EXPECT_NE(nullptr, Field(meta, "b.Y", "z")->pMsgInfoRef);
}

TEST(PBLoader, FoldersWithoutFilesAndFailedScans) {
    TempDir empty;
    CPBMetaData meta;
    std::string err;
    EXPECT_EQ(0, LoadAllPBFiles(&meta, empty.path.c_str(), &err));
    // A file named only ".proto" and a file with another extension are both skipped, so no package
    // is loaded.
    empty.Write(".proto", "package p\n");  // a name equal to the extension is not taken
    empty.Write("x.txt", "package p\n");
    EXPECT_EQ(0, LoadAllPBFiles(&meta, empty.path.c_str(), &err));
    EXPECT_TRUE(meta.vecPkg.empty());
    // A missing folder answers 10004, and the error text names the path.
    EXPECT_EQ(10004, LoadAllPBFiles(&meta, (empty.path + "/missing").c_str(), &err));
    EXPECT_NE(std::string::npos, err.find("missing")) << err;
}

TEST(PBLoader, ScanOrderAndLinkLoops) {
    TempDir dir;
    dir.MkDir("b");
    dir.MkDir("a");
    dir.Write("z.proto", "");
    dir.Write("m.proto", "");
    dir.Write("b/x.proto", "");
    dir.Write("a/y.proto", "");
    dir.Write("a/skip.lua", "");
    ASSERT_EQ(0, symlink(dir.path.c_str(), (dir.path + "/a/loop").c_str()));
    CSafeVec<std::string> paths;
    ASSERT_TRUE(scan_dirs(dir.path, paths, ".proto"));
    std::vector<std::string> got(paths.begin(), paths.end());
    // Files of a folder come first in name order, then its subfolders in name order; skip.lua is
    // filtered out, and the a/loop link back to the root is not followed, so nothing appears
    // twice.
    std::vector<std::string> want = {dir.path + "/m.proto", dir.path + "/z.proto", dir.path + "/a/y.proto",
                                     dir.path + "/b/x.proto"};
    EXPECT_EQ(want, got);
    // With no extension given, the scan fails.
    EXPECT_FALSE(scan_dirs(dir.path, paths, nullptr));
    // A dangling link cannot be examined: the scan fails.
    ASSERT_EQ(0, symlink((dir.path + "/nowhere").c_str(), (dir.path + "/b/dangling").c_str()));
    CSafeVec<std::string> again;
    EXPECT_FALSE(scan_dirs(dir.path, again, ".proto"));
}

}  // namespace
