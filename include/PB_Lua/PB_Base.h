// The process-wide registry of message schemas (g_PBMetaData: packages -> messages -> fields) and the table
// of field data types with their schema names and aliases. The registry is filled once on the main thread at
// start-up (PB_Lua/PBLoader.h) and only read afterwards, by any thread, without a lock; Clear() at exit
// destroys everything and bumps the generation, so holders of message pointers can tell theirs went stale.
// The registry owns its packages, a package its messages, a message its fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PBBase {

enum PBMSG_DATATYPE {
    PBDT_NONE = 0,  // not resolved (yet)
    PBDT_INT8 = 10,
    PBDT_INT16 = 11,
    PBDT_INT32 = 12,
    PBDT_INT64 = 13,
    PBDT_UINT8 = 14,
    PBDT_UINT16 = 15,
    PBDT_UINT32 = 16,
    PBDT_BOOL = 17,
    PBDT_FLOAT = 18,
    PBDT_UINT64 = 19,
    PBDT_STRING = 20,
    PBDT_MESSAGE = 21,
    PBDT_COORD = 22,
    PBDT_PATH = 23,
    PBDT_FLOAT1000 = 24,
    PBDT_FLOAT100 = 25,
    PBDT_FLOAT10 = 26,
    PBDT_BLOB = 27,
};

// One row of the type-name table.
struct ID_2_NAME_PB {
    int iID;
    const char* pszPBName;   // name in schema files
    const char* pszCppName;  // type names of the class generator
    const char* pszCSName;
    const char* pszDefaultVal;  // null: no default text
};

// The 17 named types, in table order.
extern const ID_2_NAME_PB ID_2_NAME_PB_TABLE[17];
// Filled at static initialisation and read-only afterwards: id -> row, schema name or alias -> id.
extern std::map<int, const ID_2_NAME_PB*> g_MapID2Name_PB;
extern std::map<std::string, int> g_MapName2ID_PB;
void InitID2NameMap_PB();

enum PBNAME_TYPE { PBNAME_PB = 0, PBNAME_CPP = 1, PBNAME_CS = 2 };

class CPBMessageInfo;
class CPBMessagePkg;

class CPBFieldInfo {
public:
    bool bSignBitTransferSole = false;  // signed integers travel in sign-and-magnitude form
    std::string strFldName;             // key in the script table
    bool bOptional = false;
    int iDataType = PBDT_NONE;              // PBMSG_DATATYPE
    bool bRepeat = false;                   // list, script keys 1..n
    bool bIsIntHash = false;                // integer keys -> values
    CPBMessageInfo* pMsgInfoRef = nullptr;  // referenced message of a PBDT_MESSAGE field
    int fld_id = 0;                         // 1..255
    std::string strFieldMemo;
    void* tpFldCreate = nullptr;             // always null
    std::string strDataTypeNameFull;         // type as written in the file
    CPBMessageInfo* pMsgInfoThis = nullptr;  // the message holding the field
    int iNameSerial =
        0;  // process-wide number (from 1) given by AddFldInfo: slot of the name in a name cache
};

// Process-wide numbers (from 1) for CPBMessageInfo::iSerial.
int NextMessageSerial();

class CPBMessageInfo {
public:
    // Takes ownership. Refuses (IF_NOT, and destroys the field) ids outside 1..255.
    bool AddFldInfo(CPBFieldInfo* field);
    // Null for an id above the highest or without a field.
    CPBFieldInfo* GetFldInfoById(int id) const {
        return id >= 0 && static_cast<size_t>(id) < vecFldById.size() ? vecFldById[static_cast<size_t>(id)]
                                                                      : nullptr;
    }
    uint32_t GetMaxFieldId() const { return field_id_max; }

    std::map<int, CPBFieldInfo*> MapID2FldInfo;
    uint32_t field_id_max = 0;
    std::vector<std::unique_ptr<CPBFieldInfo>> vecFieldInfo;  // definition order, owning
    std::string strMsgName;
    std::string strPkgName;
    std::map<std::string, CPBFieldInfo*> MapName2FldInfo;
    std::string strMsgMemo;
    std::map<int, CPBFieldInfo*> RequiredFlds;
    CPBMessagePkg* pHostPkg = nullptr;
    // Index = field id (0..field_id_max), null where there is no field: the codec's per-id walk.
    std::vector<CPBFieldInfo*> vecFldById;
    // Process-wide number of this message: its table shape's slot (negated) in a name cache.
    int iSerial = NextMessageSerial();
};

class CPBMessagePkg {
public:
    std::string strPkgName;
    std::string strFileName;  // creating file's name without its directories
    std::string strFilePath;  // creating file's path as scanned
    std::map<std::string, CPBMessageInfo*> MapName2MsgInfo;
    std::vector<std::unique_ptr<CPBMessageInfo>> vecMsgList;  // definition order, owning
    std::string strPkgMemo;
};

// The type id of a schema type name or alias; else PBDT_MESSAGE with *msg set when currentPkg already holds a
// message of that name; else PBDT_NONE (*msg null). Case-sensitive; full names (with ".") are never found
// here.
int GetPBDataType(const char* typeText, CPBMessagePkg* currentPkg, CPBMessageInfo** msg);
// The column's name for a type id; "" for an id without a row.
const char* GetPBTypeName(int id, PBNAME_TYPE column);
// The file name part of a path (after the last "\" or else the last "/").
std::string FileNameOfPath(const std::string& path);

}  // namespace PBBase

class CPBMetaData {
public:
    CPBMetaData() = default;
    ~CPBMetaData() { Clear(); }
    CPBMetaData(const CPBMetaData&) = delete;
    CPBMetaData& operator=(const CPBMetaData&) = delete;

    // Destroys every package, message and field, empties all maps and bumps the generation.
    void Clear();
    // Changes whenever Clear() ran; message pointers taken under another generation are dangling.
    uint32_t Generation() const { return m_uGeneration.load(std::memory_order_acquire); }

    std::vector<std::unique_ptr<PBBase::CPBMessagePkg>> vecPkg;  // creation order, owning
    std::map<std::string, PBBase::CPBMessagePkg*> m_MapName2Pkg;
    std::map<std::string, PBBase::CPBMessagePkg*> m_MapFilePath2Pkg;  // files already read
    std::vector<PBBase::CPBFieldInfo*> m_vecFldsDataTypeNotFound;     // not owning
    std::map<std::string, PBBase::CPBMessageInfo*> m_MapFullName2PBMsgInfo;

private:
    std::atomic<uint32_t> m_uGeneration{1};
};

extern CPBMetaData g_PBMetaData;

// The message "package.Message", or null with one of three texts appended to *err.
PBBase::CPBMessageInfo* pbc_GetMsg(CPBMetaData* meta, const char* fullName, std::string* err);
