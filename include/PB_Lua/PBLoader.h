// Loader of the schema files (".proto", the system's own grammar) into a CPBMetaData, run once on the main
// thread at start-up before any other thread reads the registry. Error texts are appended to the caller's
// text (no separator); failures of LoadAllPBFiles are also printed and logged at ERRO. Grammar, one statement
// a line:
//   package <name>                                        (first statement of every file)
//   message <name> [{]                                    (braces are decoration)
//   <rule> <type> <name> [[option]...] = <id>             rule: optional required repeated repeated_required
//                                                               inthash inthash_required; id 1..255
// Comments start with "//", "--" or ";"; a comment line right before a statement becomes its memo.
#pragma once

#include <string>

#include "PB_Lua/PB_Base.h"
#include "SafeVec.h"

enum LUA_PB_ERR {
    LUA_PB_ERR_BASE = 10000,
    LUA_PB_ERR_PB_SIMPLE_SET_VALUE_FAILED_FIELD_TYPE_INVALID = 10001,
    LUA_PB_ERR_ENCODE_WITH_FLD_ID_FAILED_FIELD_DESC_NOT_FOUND = 10002,
    LUA_PB_ERR_ENCODE_VAR_PARAMS_FIELD_DESC_NOT_FOUND = 10003,
    LUA_PB_ERR_FAILED_LOAD_PB_INFO = 10004,              // file missing, or the folder could not be scanned
    LUA_PB_ERR_FAILED_LOAD_PB_INFO_NO_PKG_NAME = 10005,  // statement before the package line (file stops)
    LUA_PB_ERR_FAILED_LOAD_PB_INFO_FLD_DUPLICATED = 10006,  // field name used twice (file stops)
    LUA_PB_ERR_FAILED_LOAD_PB_INFO_FLD_TYPE_INVALID = 10007,
    LUA_PB_ERR_FAILED_PB_VAR_PARAM_TOO_MANY_INPUT = 10008,
    LUA_PB_ERR_FAILED_PB_VAR_PARAM_CANNOT_REPEAT = 10009,
    LUA_PB_ERR_FAILED_PB_VAR_PARAM_FLD_REQUIRED = 10010,
    LUA_PB_ERR_FAILED_LOAD_PB_FIELD_ID_NEEDED = 10011,
    LUA_PB_ERR_FAILED_LOAD_PB_INFO_PACKAGE_KEYWORD_DUPLICATED = 10012,  // second package line (file stops)
    LUA_PB_ERR_FAILED_INVALID_DATA_TYPE = 10013,
    LUA_PB_ERR_FAILED_MESSAGE__REF_INVALID = 10014,
    LUA_PB_ERR_FAILED_INVALID_DATA_TYPE2 = 10015,
    LUA_PB_ERR_FAILED_REF_UNKNOWN_MESSAGE = 10016,  // types left unresolved after all files
    LUA_PB_ERR_FAILED_OPCODE_DEF_C2S_NEEDED = 10017,
    LUA_PB_ERR_FAILED_OPCODE_DEF_S2C_NEEDED = 10018,
    LUA_PB_ERR_FAILED_TOO_FEW_PARAM = 10019,       // recorded, line skipped
    LUA_PB_ERR_FAILED_INVALID_FIELD_TYPE = 10020,  // unknown rule; recorded, line skipped
    LUA_PB_ERR_FAILED_EQ_NEEDED = 10021,           // recorded, line skipped
    LUA_PB_ERR_FAILED_FIELD_ID_NEEDED = 10022,     // id 0 or missing; recorded, line skipped
    LUA_PB_ERR_FAILED_TO_CREATE_H_FILE = 10023,
    LUA_PB_ERR_FAILED_TO_CREATE_PROTO_ALL_H = 10024,
    LUA_PB_ERR_FAILED_TO_CREATE_PROTO_ALL_CPP = 10025,
    LUA_PB_ERR_FAILED_FIELD_ID_DUPLICATED = 10026,  // file stops
    LUA_PB_ERR_FAILED_TOO_MANY_FIELDS = 10027,      // id outside 1..255; file stops
};

// Loads every ".proto" file below folder (files already read are skipped), then resolves message references.
// A failing file does not stop the others; references are resolved in every case. Answers 0, or the first
// failing file's code, or 10016 when types stay unresolved, or 10004 when the folder could not be scanned.
// *err (when given) is cleared first and collects the texts.
int LoadAllPBFiles(CPBMetaData* meta, const char* folder, std::string* err);
// Parses one file into meta; answers 0 or the code of the file's last error. *pkg: the file's package or
// null.
int pbc_loadfile(CPBMetaData* meta, const char* path, PBBase::CPBMessagePkg** pkg, std::string* err);
// Resolves pending message references by full name (or the field's own package); answers 0 and appends one
// text per type still unresolved.
int FixMsgRef(CPBMetaData* meta, std::string* err);
