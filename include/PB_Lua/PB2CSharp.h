// Schema-to-class generator, a development tool: from the schema files below a folder it writes, per schema
// file, one source file of message classes for the game client, in C# or in C++ (then also "proto_all.h" and
// "proto_all.cpp" with RegAllPBMsg, which registers every message class). Main thread only: it loads into and
// reads the process-wide g_PBMetaData. Every function answers 0 or an error code (LUA_PB_ERR, or PB2CS_ERR
// below) and appends a text to the caller's error text (dropped when null). Schema names that become
// identifiers or file names must be identifiers ([A-Za-z_][A-Za-z0-9_]*), and those that stand bare no
// keywords of the output language; otherwise no file is written.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "PB_Lua/PBLoader.h"
#include "PB_Lua/PB_Base.h"

enum PB2CS_ERR {
    PB2CS_ERR_PATH_WITHOUT_FOLDER = 1000,    // a schema path without "/" or "\"
    PB2CS_ERR_OPCODE_DEF_NOT_OPENED = 1001,  // the opcode definition file cannot be opened
    PB2CS_ERR_INVALID_NAME = 1002,  // a name is no identifier or a keyword, or two schema files share a name
};
// LUA_PB_ERR codes answered here: 10004 an output file cannot be created or written (or a schema file is
// missing); 10013, 10015 a field type without a name in the chosen language; 10014 a message type not
// resolved; 10017, 10018 no client-to-server or no server-to-client name; 10024, 10025 "proto_all.h" or
// "proto_all.cpp" cannot be created or written.

// Loads every schema file below srcFolder and writes the class files into dstFolder ("proto_<file>.cs" or
// ".h"; C++ also "proto_all.h" and "proto_all.cpp"). opcodeDefFile must name at least one client-to-server
// and one server-to-client message. *err is cleared first. A failing package does not stop the others; the
// answer is the first failure's code.
int PB2CSharpAll(const char* srcFolder, const char* dstFolder, const char* opcodeDefFile, std::string* err,
                 bool bCSharp);
// Writes the classes of the package of one schema file into outFile. A file the registry already holds is
// looked up there; any other is loaded (and its message references resolved) first.
int PB2CSharp(const char* schemaFile, const char* outFile, std::string* err, bool bCSharp);
// Writes the classes of one package into outFile; schemaFile is named in the banner. Every name and type is
// checked before the file is created, so a failure writes nothing.
int PBMsgPkg2CS(const PBBase::CPBMessagePkg* pkg, const char* schemaFile, const char* outFile,
                std::string* err, bool bCSharp);
// Reads the opcode definition file: the names of "NAME = value" lines holding a "_" that begin with "C2" join
// c2s, those whose line contains "2C_" join s2c.
int LoadOpCodeDef(const char* file, std::string* err, std::set<std::string>& c2s, std::set<std::string>& s2c);
// Formats one piece of text (of any length) and writes it to f; false when formatting or writing failed.
bool WriteCS(FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
