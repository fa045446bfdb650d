// Schema registry and the data-type table.
#include "PB_Lua/PB_Base.h"

#include <cstring>

#include "util/LogService.h"
#include "util/PBBase.h"

namespace PBBase {

// Each row ties a data-type id to its schema name, C++ name, C# name and default text; the string
// and blob rows have a null default. InitID2NameMap_PB indexes every row by id and by schema name,
// so a repeated id or schema name would keep only the last row.
const ID_2_NAME_PB ID_2_NAME_PB_TABLE[17] = {
    {PBDT_INT8, "sbyte", "int8", "sbyte", "0"},
    {PBDT_UINT8, "byte", "uint8", "byte", "0"},
    {PBDT_INT16, "short", "int16", "System.Int16", "0"},
    {PBDT_UINT16, "ushort", "uint16", "System.UInt16", "0"},
    {PBDT_INT32, "int32", "int32", "System.Int32", "0"},
    {PBDT_UINT32, "uint32", "uint32", "System.UInt32", "0"},
    {PBDT_INT64, "int64", "int64", "System.Int64", "0"},
    {PBDT_UINT64, "uint64", "uint64", "System.UInt64", "0"},
    {PBDT_STRING, "string", "std::string", "string", nullptr},
    {PBDT_BLOB, "blob", "bytebuf", "byte[]", nullptr},
    {PBDT_BOOL, "bool", "bool", "bool", "false"},
    {PBDT_FLOAT, "float", "float", "float", "0"},
    {PBDT_FLOAT1000, "float1000", "float", "float", "0"},
    {PBDT_FLOAT100, "float100", "float", "float", "0"},
    {PBDT_FLOAT10, "float10", "float", "float", "0"},
    {PBDT_COORD, "coord", "float", "float", "0"},
    {PBDT_PATH, "path", "float", "float", "0"},
};

// Values point into ID_2_NAME_PB_TABLE, which is static, so they stay valid for the whole run.
std::map<int, const ID_2_NAME_PB*> g_MapID2Name_PB;
std::map<std::string, int> g_MapName2ID_PB;

void InitID2NameMap_PB() {
    // Both maps are cleared first, so a second call rebuilds them instead of adding to stale
    // entries.
    g_MapID2Name_PB.clear();
    g_MapName2ID_PB.clear();
    for (const ID_2_NAME_PB& row : ID_2_NAME_PB_TABLE) {
        g_MapID2Name_PB[row.iID] = &row;
        g_MapName2ID_PB[row.pszPBName] = row.iID;
    }
    // Extra names, written after the table rows: 'int' resolves to PBDT_INT32 and 'char' to
    // PBDT_INT8. Where an alias equals a schema name ('uint32'), it maps to the same id, so
    // nothing changes.
    static const struct {
        const char* alias;
        int id;
    } aliases[] = {{"char", PBDT_INT8},     {"uchar", PBDT_UINT8}, {"int16", PBDT_INT16},
                   {"uint16", PBDT_UINT16}, {"int", PBDT_INT32},   {"uint32", PBDT_UINT32}};
    for (const auto& a : aliases) g_MapName2ID_PB[a.alias] = a.id;
}

namespace {
// Filled before main; callers during static initialisation of other files go through ensureMaps().
const bool s_mapsReady = (InitID2NameMap_PB(), true);

void ensureMaps() {
    // s_mapsReady reads false until its own initialiser has run, so a call made earlier during
    // static initialisation builds the maps here. The later run of that initialiser clears and
    // rebuilds them to the same contents. The local static makes this check happen at most once.
    static const bool ready = s_mapsReady || (InitID2NameMap_PB(), true);
    (void)ready;
}
}  // namespace

// Built-in names and aliases win over message names: a message in currentPkg named 'int' still
// yields PBDT_INT32. *msg is set only on a message match and is null otherwise, including for a
// null typeText.
int GetPBDataType(const char* typeText, CPBMessagePkg* currentPkg, CPBMessageInfo** msg) {
    ensureMaps();
    if (msg) *msg = nullptr;
    if (!typeText) return PBDT_NONE;
    auto it = g_MapName2ID_PB.find(typeText);
    if (it != g_MapName2ID_PB.end()) return it->second;
    if (currentPkg) {
        auto m = currentPkg->MapName2MsgInfo.find(typeText);
        if (m != currentPkg->MapName2MsgInfo.end()) {
            if (msg) *msg = m->second;
            return PBDT_MESSAGE;
        }
    }
    return PBDT_NONE;
}

// An unknown id yields an empty string, never null. An unrecognised column falls back to the
// schema name.
const char* GetPBTypeName(int id, PBNAME_TYPE column) {
    ensureMaps();
    auto it = g_MapID2Name_PB.find(id);
    if (it == g_MapID2Name_PB.end()) return "";
    switch (column) {
        case PBNAME_CPP:
            return it->second->pszCppName;
        case PBNAME_CS:
            return it->second->pszCSName;
        case PBNAME_PB:
        default:
            return it->second->pszPBName;
    }
}

// A backslash is looked for first, and a slash only when there is none. 'dir/x.proto' gives
// 'x.proto', 'a\\b/c' gives 'b/c', and a path with neither is returned whole.
std::string FileNameOfPath(const std::string& path) {
    size_t cut = path.find_last_of('\\');
    if (cut == std::string::npos) cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Atomic pre-increment: the first call returns 1, and concurrent callers never get the same value.
int NextMessageSerial() {
    static std::atomic<int> s_msgSerial{0};
    return ++s_msgSerial;
}

bool CPBMessageInfo::AddFldInfo(CPBFieldInfo* field) {
    // Ownership is taken before any check, so a field refused below is deleted when the method
    // returns.
    std::unique_ptr<CPBFieldInfo> owned(field);
    // Ids are held to 1..255 because the encoder stores a message's highest field id in one byte.
    IF_NOT(field && field->fld_id >= 1 && field->fld_id <= 255) return false;
    // field_id_max only grows; it is the highest id the encoder writes a bitmap for.
    if (static_cast<uint32_t>(field->fld_id) > field_id_max)
        field_id_max = static_cast<uint32_t>(field->fld_id);
    // Only non-optional fields land in RequiredFlds; the decoder checks them by counting the ones
    // present.
    if (!field->bOptional) RequiredFlds[field->fld_id] = field;
    MapID2FldInfo[field->fld_id] = field;
    // vecFldById is grown to id+1 so it can be indexed by the id directly; slot 0 is never filled
    // here.
    if (vecFldById.size() <= static_cast<size_t>(field->fld_id))
        vecFldById.resize(static_cast<size_t>(field->fld_id) + 1);
    vecFldById[static_cast<size_t>(field->fld_id)] = field;
    // One counter is shared by every message, so each field added anywhere gets a distinct serial
    // in the order of addition.
    static std::atomic<int> s_nameSerial{0};
    field->iNameSerial = ++s_nameSerial;
    MapName2FldInfo[field->strFldName] = field;
    // A second field with the same id or name replaces the first in the maps, while both stay
    // owned here.
    vecFieldInfo.push_back(std::move(owned));
    return true;
}

}  // namespace PBBase

CPBMetaData g_PBMetaData;

void CPBMetaData::Clear() {
    // The generation advances on each Clear, before any container below is emptied.
    m_uGeneration.fetch_add(1, std::memory_order_acq_rel);
    m_vecFldsDataTypeNotFound.clear();
    m_MapFullName2PBMsgInfo.clear();
    m_MapFilePath2Pkg.clear();
    m_MapName2Pkg.clear();
    vecPkg.clear();
}

// Splits fullName at its first dot: 'game.Login' looks up package 'game' and message 'Login',
// while 'a.b.c' looks up package 'a' and message 'b.c'. Every failure returns null and writes a
// text into err.
PBBase::CPBMessageInfo* pbc_GetMsg(CPBMetaData* meta, const char* fullName, std::string* err) {
    if (!meta || !fullName) {
        PBBase::PBC_SET_ERR(err, "getmsg error.dot needed:%s", fullName ? fullName : "");
        return nullptr;
    }
    const char* dot = std::strchr(fullName, '.');
    if (!dot) {
        PBBase::PBC_SET_ERR(err, "getmsg error.dot needed:%s", fullName);
        return nullptr;
    }
    size_t pkgLen = static_cast<size_t>(dot - fullName);
    // Package names are cut to 1022 characters before the lookup.
    if (pkgLen > 1022) pkgLen = 1022;
    std::string pkgName(fullName, pkgLen);
    auto pkg = meta->m_MapName2Pkg.find(pkgName);
    if (pkg == meta->m_MapName2Pkg.end()) {
        PBBase::PBC_SET_ERR(err, "pkg:%s not found in .proto:%s cnt:%u", pkgName.c_str(), fullName,
                            static_cast<unsigned>(meta->vecPkg.size()));
        return nullptr;
    }
    auto msg = pkg->second->MapName2MsgInfo.find(dot + 1);
    if (msg == pkg->second->MapName2MsgInfo.end()) {
        PBBase::PBC_SET_ERR(err, "msg not found in .proto:%s", fullName);
        return nullptr;
    }
    return msg->second;
}
