// Schema file loader: directory scan, line grammar, reference resolution.
#include "PB_Lua/PBLoader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "util/LogService.h"
#include "util/PBBase.h"
#include "util/ScanDirs.h"

using PBBase::CPBFieldInfo;
using PBBase::CPBMessageInfo;
using PBBase::CPBMessagePkg;
using PBBase::PBC_SET_ERR;

namespace {

// A file is read in pieces of at most this many characters.
const int LINE_CHARS = 1021;
// At most this many words are taken before '='; the '=' and the text after it are appended beyond
// this count.
const int MAX_WORDS = 10;
// Longer words are cut to this many characters.
const int MAX_WORD_CHARS = 511;

// Lets the unique_ptr in FileParser::run close the file on every return.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Removes one trailing "\n" and then one "\r", so both "\n" and "\r\n" endings go; only message
// memos pass through it, and field memos keep their line break.
std::string dropLastLineBreak(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

// Splits the statement part of a line into words (see the header's grammar). hasEq/eqText: the "=" and the
// untrimmed text after it; before: the text before "=" (options are looked for there).
void splitWords(std::string text, std::vector<std::string>& words, bool& hasEq, std::string& eqText,
                std::string& before) {
    // Order matters: whitespace is normalized, the text is cut at ';', then split at the first
    // '='. before keeps brackets and braces for hasSignOption, while words lose everything from
    // the first '{' and then from the first '}'.
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    size_t semi = text.find(';');
    if (semi != std::string::npos) text.resize(semi);
    size_t eq = text.find('=');
    hasEq = eq != std::string::npos;
    if (hasEq) {
        eqText = text.substr(eq + 1);
        text.resize(eq);
    }
    before = text;
    size_t brace = text.find('{');
    if (brace != std::string::npos) text.resize(brace);
    brace = text.find('}');
    if (brace != std::string::npos) text.resize(brace);
    size_t i = 0;
    while (i < text.size() && words.size() < static_cast<size_t>(MAX_WORDS)) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        // A word beyond the grammar's length is cut; a name cut this way no longer matches and is reported
        // where it is used.
        if (i > start) words.push_back(text.substr(start, std::min<size_t>(i - start, MAX_WORD_CHARS)));
    }
    // "required int32 hp = 2" yields required, int32, hp, "=", " 2": five words, the fewest
    // onField accepts. "message Foo {" yields message and Foo, and a lone "}" yields none.
    if (hasEq) {
        words.push_back("=");
        words.push_back(eqText);
    }
}

// Scans each bracketed group and matches sign_bit_sole case-insensitively, so "[SIGN_BIT_SOLE]"
// counts; an unclosed '[' ends the scan with false.
bool hasSignOption(const std::string& before) {
    size_t pos = 0;
    while (true) {
        size_t open = before.find('[', pos);
        if (open == std::string::npos) return false;
        size_t close = before.find(']', open + 1);
        if (close == std::string::npos) return false;
        std::string opt = before.substr(open + 1, close - open - 1);
        std::transform(opt.begin(), opt.end(), opt.begin(), [](unsigned char c) { return std::tolower(c); });
        if (opt == "sign_bit_sole") return true;
        pos = close + 1;
    }
}

// The six rules accepted as the first word of a field line.
bool isRule(const std::string& r) {
    return r == "optional" || r == "required" || r == "repeated" || r == "repeated_required" ||
           r == "inthash" || r == "inthash_required";
}

// The state of one file being read.
class FileParser {
public:
    FileParser(CPBMetaData* meta, const char* path, std::string* err)
        : m_meta(meta), m_path(path), m_err(err) {}

    // Returns the last code recorded, or 0; *pkgOut receives the package even when reading failed,
    // and null for a file with no package line.
    int run(CPBMessagePkg** pkgOut) {
        std::unique_ptr<FILE, FileCloser> f(fopen(m_path, "rb"));
        if (!f) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.file not found:%s.", m_path);
            return LUA_PB_ERR_FAILED_LOAD_PB_INFO;
        }
        char line[LINE_CHARS + 1];
        // fgets returns at most LINE_CHARS characters, so a longer line is parsed as several
        // lines, each with its own index.
        for (int index = 0; fgets(line, sizeof(line), f.get()); ++index) {
            if (!parseLine(line, index)) break;
        }
        if (pkgOut) *pkgOut = m_pkg;
        return m_result;
    }

private:
    // Records a code whose line is skipped; reading goes on.
    void record(int code) { m_result = code; }
    // Records a code that ends the file.
    bool stop(int code) {
        // Like record, this overwrites any earlier code, so the result is the last problem found.
        m_result = code;
        return false;
    }

    // False when the file stops here.
    bool parseLine(const char* raw, int index) {
        const char* text = raw;
        // A byte-order mark is stripped from any line that starts with one, not only the first.
        if (startsWith(text, "\xEF\xBB\xBF")) text += 3;
        // Blank lines leave the pending memo in place, but the index check below then fails, so a
        // blank line between a memo and a statement detaches it.
        if (text[0] == '\0' || text[0] == '\n' || text[0] == '\r') return true;

        std::string body(text);
        std::string memo;
        // Markers are tried in the order //, --, ; and the first kind present splits the line;
        // with // present a ';' stays in the body, where splitWords cuts at it.
        size_t tag = body.find("//");
        size_t tagLen = 2;
        if (tag == std::string::npos) tag = body.find("--");
        if (tag == std::string::npos) {
            tag = body.find(';');
            tagLen = 1;
        }
        if (tag != std::string::npos) {
            // A marker in the first column makes the whole line a memo for the next line; an
            // indented one leaves only spaces, which give no words, so that memo is dropped.
            if (tag == 0) {
                m_pendingMemo = body.substr(tagLen);
                m_pendingLine = index;
                return true;
            }
            memo = body.substr(tag + tagLen);
            body.resize(tag);
        } else if (m_pendingLine >= 1 && m_pendingLine == index - 1) {
            memo = m_pendingMemo;
        }

        std::vector<std::string> words;
        bool hasEq = false;
        std::string eqText, before;
        splitWords(body, words, hasEq, eqText, before);
        if (words.empty()) return true;

        const std::string& first = words[0];
        // "package" without a name is skipped; any other statement before a package stops the
        // file.
        if (first == "package") return words.size() < 2 || onPackage(words[1], memo, index);
        if (!m_pkg) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.package tag not found:%s iLineIndex:%d.", m_path, index);
            return stop(LUA_PB_ERR_FAILED_LOAD_PB_INFO_NO_PKG_NAME);
        }
        if (first == "message") {
            // A message line without a name is ignored and leaves the current message unchanged.
            if (words.size() >= 2) onMessage(words[1], memo);
            return true;
        }
        return onField(words, hasEq, eqText, before, memo, index);
    }

    bool onPackage(const std::string& name, const std::string& memo, int index) {
        if (m_pkg) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.package keyword duplicated:%s(%d).", m_path, index);
            return stop(LUA_PB_ERR_FAILED_LOAD_PB_INFO_PACKAGE_KEYWORD_DUPLICATED);
        }
        // A package named in another file is reused, and this path is not entered in
        // m_MapFilePath2Pkg, so LoadAllPBFiles will read it again on a later call.
        auto it = m_meta->m_MapName2Pkg.find(name);
        if (it != m_meta->m_MapName2Pkg.end()) {
            m_pkg = it->second;  // this file adds to a package another file created
            return true;
        }
        // vecPkg owns the package; the two maps hold plain pointers to it.
        auto pkg = std::make_unique<CPBMessagePkg>();
        pkg->strPkgName = name;
        pkg->strFilePath = m_path;
        pkg->strFileName = PBBase::FileNameOfPath(m_path);
        pkg->strPkgMemo = memo;
        m_pkg = pkg.get();
        m_meta->m_MapName2Pkg[name] = m_pkg;
        m_meta->m_MapFilePath2Pkg[m_path] = m_pkg;
        m_meta->vecPkg.push_back(std::move(pkg));
        return true;
    }

    void onMessage(const std::string& name, const std::string& memo) {
        // Reopening an existing message sends the following fields to it; the new memo is ignored.
        auto it = m_pkg->MapName2MsgInfo.find(name);
        if (it != m_pkg->MapName2MsgInfo.end()) {
            m_msg = it->second;
            return;
        }
        auto msg = std::make_unique<CPBMessageInfo>();
        msg->strMsgName = name;
        msg->strPkgName = m_pkg->strPkgName;
        msg->strMsgMemo = dropLastLineBreak(memo);
        msg->pHostPkg = m_pkg;
        m_msg = msg.get();
        m_pkg->MapName2MsgInfo[name] = m_msg;
        // Registered under "package.message", the form FixMsgRef looks names up by.
        m_meta->m_MapFullName2PBMsgInfo[m_pkg->strPkgName + "." + name] = m_msg;
        m_pkg->vecMsgList.push_back(std::move(msg));
    }

    bool onField(const std::vector<std::string>& words, bool hasEq, const std::string& eqText,
                 const std::string& before, const std::string& memo, int index) {
        const std::string& rule = words[0];
        // The first four checks only record a code and skip the line; the checks from the missing
        // message on stop the file.
        if (!isRule(rule)) {
            PBC_SET_ERR(m_err,
                        "pbc loadfile failed.first keyword must be "
                        "optional/required/repeated/repeated_required/inthash/inthash_required.%s(%d).",
                        m_path, index);
            record(LUA_PB_ERR_FAILED_INVALID_FIELD_TYPE);
            return true;
        }
        if (words.size() < 5) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.too few params for field definition.needed:%s(%d).",
                        m_path, index);
            record(LUA_PB_ERR_FAILED_TOO_FEW_PARAM);
            return true;
        }
        if (!hasEq) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.forth element must be '='.%s(%d).", m_path, index);
            record(LUA_PB_ERR_FAILED_EQ_NEEDED);
            return true;
        }
        // strtol skips the leading space left in eqText; text that is not a number, such as "x",
        // parses as 0 and is reported as a missing id.
        long id = std::strtol(eqText.c_str(), nullptr, 10);
        if (id == 0) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.field needed.%s(%d).", m_path, index);
            record(LUA_PB_ERR_FAILED_FIELD_ID_NEEDED);
            return true;
        }
        if (!m_msg) {
            // A field needs a message to go to; without one the file is malformed from here on.
            PBC_SET_ERR(m_err, "pbc loadfile failed.message tag not found:%s iLineIndex:%d.", m_path, index);
            return stop(LUA_PB_ERR_FAILED_LOAD_PB_INFO_NO_PKG_NAME);
        }
        const std::string& type = words[1];
        const std::string& name = words[2];
        CPBMessageInfo* ref = nullptr;
        int dataType = PBBase::GetPBDataType(type.c_str(), m_pkg, &ref);
        // id is a long and is clamped only for this lookup; 300 misses the map and is then stopped
        // by the range check.
        auto sameId = m_msg->MapID2FldInfo.find(static_cast<int>(std::clamp<long>(id, INT_MIN, INT_MAX)));
        if (sameId != m_msg->MapID2FldInfo.end()) {
            PBC_SET_ERR(m_err,
                        "pbc loadfile failed.field id duplicated.line:%s(%d).fld_id:%d .previous field:%s.",
                        m_path, index, sameId->first, sameId->second->strFldName.c_str());
            return stop(LUA_PB_ERR_FAILED_FIELD_ID_DUPLICATED);
        }
        if (m_msg->MapName2FldInfo.count(name)) {
            PBC_SET_ERR(m_err, "pbc loadfile failed.field duplicated.%s(%d).", m_path, index);
            return stop(LUA_PB_ERR_FAILED_LOAD_PB_INFO_FLD_DUPLICATED);
        }
        // Ids outside 1..255 stop the file; -1 ends here too.
        if (id < 1 || id > 255) {
            PBC_SET_ERR(m_err,
                        "pbc loadfile failed.too many fields.you should separate class definition:%s(%d).",
                        m_path, index);
            return stop(LUA_PB_ERR_FAILED_TOO_MANY_FIELDS);
        }
        auto field = std::make_unique<CPBFieldInfo>();
        field->strFldName = name;
        field->strDataTypeNameFull = type;
        // bOptional is set for optional, repeated and inthash only; bRepeat and bIsIntHash come
        // from the substring, so the _required forms set them too.
        field->bOptional = rule == "optional" || rule == "repeated" || rule == "inthash";
        field->bRepeat = rule.find("repeated") != std::string::npos;
        field->bIsIntHash = rule.find("inthash") != std::string::npos;
        field->iDataType = dataType;
        field->pMsgInfoRef = ref;
        field->fld_id = static_cast<int>(id);
        field->strFieldMemo = memo;
        field->pMsgInfoThis = m_msg;
        field->bSignBitTransferSole = hasSignOption(before);
        // A type not known yet is queued for FixMsgRef, which runs after all files, so a message
        // defined later or in another file can still resolve it.
        if (dataType == PBBase::PBDT_NONE) m_meta->m_vecFldsDataTypeNotFound.push_back(field.get());
        m_msg->AddFldInfo(field.release());
        return true;
    }

    CPBMetaData* m_meta;
    const char* m_path;
    std::string* m_err;
    CPBMessagePkg* m_pkg = nullptr;
    CPBMessageInfo* m_msg = nullptr;
    std::string m_pendingMemo;
    int m_pendingLine = -1;
    int m_result = 0;
};

}  // namespace

int pbc_loadfile(CPBMetaData* meta, const char* path, CPBMessagePkg** pkg, std::string* err) {
    // Cleared first so that a null meta or path leaves the caller's pointer null.
    if (pkg) *pkg = nullptr;
    IF_NOT(meta && path) return LUA_PB_ERR_FAILED_LOAD_PB_INFO;
    FileParser parser(meta, path, err);
    return parser.run(pkg);
}

int FixMsgRef(CPBMetaData* meta, std::string* err) {
    IF_NOT(meta) return 0;
    auto& pending = meta->m_vecFldsDataTypeNotFound;
    // Walks backward so erasing entry i does not shift entries still to be visited.
    for (size_t i = pending.size(); i-- > 0;) {
        CPBFieldInfo* field = pending[i];
        const std::string& type = field->strDataTypeNameFull;
        std::string fullName = type;
        // Unqualified names are taken from the field's own package: "Item" in package "game" is
        // looked up as "game.Item", while "base.Item" is used as written.
        if (type.find('.') == std::string::npos) fullName = field->pMsgInfoThis->strPkgName + "." + type;
        auto it = meta->m_MapFullName2PBMsgInfo.find(fullName);
        if (it == meta->m_MapFullName2PBMsgInfo.end()) continue;
        field->pMsgInfoRef = it->second;
        field->iDataType = PBBase::PBDT_MESSAGE;
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Unresolved fields stay in the vector and each adds a text; the return is 0 either way, so
    // callers check the vector.
    for (CPBFieldInfo* field : pending) {
        CPBMessageInfo* msg = field->pMsgInfoThis;
        PBC_SET_ERR(err, "文件[%s] 包[%s] 消息[%s] 字段[%s] 引用的类型[%s] 未定义.",
                    msg->pHostPkg ? msg->pHostPkg->strFileName.c_str() : "", msg->strPkgName.c_str(),
                    msg->strMsgName.c_str(), field->strFldName.c_str(), field->strDataTypeNameFull.c_str());
    }
    return 0;
}

int LoadAllPBFiles(CPBMetaData* meta, const char* folder, std::string* err) {
    IF_NOT(meta && folder) return LUA_PB_ERR_FAILED_LOAD_PB_INFO;
    // Texts are collected even without a caller's text so that failures reach the log.
    std::string texts;
    CSafeVec<std::string> paths;
    int result = 0;
    // A failed scan sets the result, but whatever paths it gathered are still loaded.
    if (!scan_dirs(folder, paths, ".proto")) {
        PBC_SET_ERR(&texts, "pbc loadfile failed.file not found:%s.", folder);
        printf("\n LoadAllPBFiles(%s) error.file:%s err:%s.", folder, folder, texts.c_str());
        SL_ERRO("LoadAllPBFiles(" << folder << ") scan failed: " << texts);
        result = LUA_PB_ERR_FAILED_LOAD_PB_INFO;
    }
    for (const std::string& path : paths) {
        // Paths that created a package earlier are skipped, so a second call loads only new files.
        if (meta->m_MapFilePath2Pkg.count(path)) continue;
        std::string fileTexts;
        int r = pbc_loadfile(meta, path.c_str(), nullptr, &fileTexts);
        texts += fileTexts;
        if (r != 0) {
            printf("\n LoadAllPBFiles(%s) error.file:%s err:%s.", folder, path.c_str(), fileTexts.c_str());
            SL_ERRO("LoadAllPBFiles(" << folder << ") error.file:" << path << " code:" << r
                                      << " err:" << fileTexts);
            // The first failing file's code is returned; later ones are only logged.
            if (result == 0) result = r;
        }
    }
    std::string refTexts;
    // Run once after every file, so references across files resolve whatever the scan order.
    FixMsgRef(meta, &refTexts);
    texts += refTexts;
    if (!meta->m_vecFldsDataTypeNotFound.empty()) {
        int count = static_cast<int>(meta->m_vecFldsDataTypeNotFound.size());
        printf("\n 加载PROTO目录失败（%s） %d个类型未定义.", folder, count);
        SL_ERRO("LoadAllPBFiles(" << folder << ") " << count << " types undefined: " << refTexts);
        // Unresolved types decide the result only when scan and files all succeeded.
        if (result == 0) result = LUA_PB_ERR_FAILED_REF_UNKNOWN_MESSAGE;
    } else if (paths.empty() && result == 0) {
        printf("\n 加载PROTO目录失败(%s) error!!!!!没有找到有效的文件。", folder);
        SL_WARN("LoadAllPBFiles(" << folder << ") found no schema file");
    }
    if (g_GlobalVars.bDebugging) {
        printf("\n LoadAllPBFiles(%s) files:%u packages:%u messages:%u result:%d", folder,
               static_cast<unsigned>(paths.size()), static_cast<unsigned>(meta->vecPkg.size()),
               static_cast<unsigned>(meta->m_MapFullName2PBMsgInfo.size()), result);
    }
    // err receives the scan, file and reference texts together.
    if (err) *err = texts;
    return result;
}
