// Encoder and decoder between Lua tables and the compact binary message layout. One of each per codec
// environment (PB_Lua/PB_Lua.h); both run on the thread of the script state they are called with and keep no
// state between calls beyond a nesting counter. Both read and fill the runtime's tables in place
// (PB_Lua/pb_table_access.h); the encoder runs no collector step while it walks. Failures append exactly one
// text to the caller's error text and leave the script stack as it was; script errors (memory) propagate as
// Lua errors.
//
// Message layout (multi-byte fixed fields little-endian; value forms from util/PBBase.h, compact mode):
//
//   part             size          content
//   ---------------  ------------  ------------------------------------------------------------------------
//   highest id H     1             the schema's field_id_max (0 for a message without fields)
//   presence bitmap  H / 8 + 1     id k present when bit (k % 8) of byte (k / 8) is set (bit 0 = LSB)
//   fields           rest          per present id, ascending: u16 length L, then the value's bytes
//
// L holds the low 16 bits of the value's length (values reach PB_MAX_FIELD_LEN bytes, so L is the true
// length only below 65536): a known field's value is read by its own form, L alone skips unknown ids.
//
//   field kind        value bytes
//   ----------------  -----------------------------------------------------------------------------------
//   single value      value form of its type (sbyte/byte/bool: 1 raw byte; short/int32/int64: varint of the
//                     two's complement, or sign-and-magnitude with [sign_bit_sole]; unsigned: varint; float:
//                     4 raw bytes; float1000/100/10: varint of value*rate rounded to nearest; coord, path,
//                     string, blob)
//   single message    the nested message in this layout
//   repeated          count n as varint 32, then n elements back to back (path elements numbered 1..n)
//   inthash           count n as u16, then n times: key as varint 32, value (path values numbered 1..n)
//
// Example: fields 1 required uint32 a, 3 optional string s: {a=300} -> 03 02 02 00 AC 02;
// {a=1, s="hi"} -> 03 0A 01 00 01 03 00 02 68 69.
#pragma once

#include <string>

#include "PB_Lua/IBinaryReadWrite.h"
#include "PB_Lua/PB_Base.h"
#include "lua.h"
#include "util/BinBuf.h"

class CPBEnv;

// The codec always writes and reads the compact form.
const bool PB_PROTOBUF_ENABLE_PBC = true;
// Largest encoded or decoded message; the encode buffer never grows past it.
const int PB_MAX_MESSAGE_SIZE = 1024 * 1024;
// Longest value of one field (its length travels as the low 16 bits of a u16).
const int PB_MAX_FIELD_LEN = 1024 * 1024;
// Entry count of an inthash travels as a u16.
const int PB_MAX_INTHASH_ENTRIES = 65535;
// Deepest nesting of messages (guards the native stack against cyclic tables and crafted input).
const int PB_MAX_NESTING_DEPTH = 64;

// Counts one nesting level for the scope; right on every way out, script errors included.
struct PBNestingGuard {
    int& depth;
    explicit PBNestingGuard(int& d) : depth(d) { ++depth; }
    ~PBNestingGuard() { --depth; }
    PBNestingGuard(const PBNestingGuard&) = delete;
    PBNestingGuard& operator=(const PBNestingGuard&) = delete;
};

// Script-runtime types the codec reads directly instead of moving every field through the script stack
// (PB_Lua/pb_table_access.h); only the codec sources see their layout.
struct lua_TValue;
struct Table;

namespace PBEncode {

class CPBEncode {
public:
    explicit CPBEncode(CPBEnv* env) : m_pEnv(env) {}

    // Stack index (absolute) of the caller's field-name cache table for the next calls; 0 = none.
    void SetNameCache(int idx) { m_iNameCache = idx; }

    // Encodes the table at stack index idx as message msg into buf from position 0 (compact mode, size
    // limited to PB_MAX_MESSAGE_SIZE). err and *tableText are cleared first; len is the message length on
    // success and 0 otherwise. The stack is left as it was. usedLen (optional) receives the bytes of buf the
    // call wrote, success or not, so the caller can clear exactly those.
    bool Encode(lua_State* L, int idx, int& len, std::string& err, std::string* tableText,
                PBBase::CPBMessageInfo& msg, CBinBuf& buf, int* usedLen = nullptr);

    // One level each; the value is on top of the stack and stays there.
    bool PBEncode_Table(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                        PBBase::CPBMessageInfo& msg, int idx);
    bool PBEncode_Field(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                        PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int id);
    bool PBEncode_Array(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                        PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field);
    bool PBEncode_IntHash(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                          PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field);
    // index numbers path elements (0 for a single value).
    bool PBEncode_Value(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                        PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int index);

private:
    // The walk itself: values are read from the tables in place (v is a copy the caller holds; nothing
    // pushed), so a level costs no stack traffic. The public functions above take the value on top of the
    // stack and call these (compiled for the codec's own writer, without virtual calls, and for any other).
    template <class W>
    bool encodeTable(lua_State* L, W& w, std::string& err, std::string* tableText,
                     PBBase::CPBMessageInfo& msg, const lua_TValue* v);
    template <class W>
    bool encodeField(lua_State* L, W& w, std::string& err, std::string* tableText,
                     PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int id, const lua_TValue* v);
    template <class W>
    bool encodeArray(lua_State* L, W& w, std::string& err, std::string* tableText,
                     PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, Table* t);
    template <class W>
    bool encodeIntHash(lua_State* L, W& w, std::string& err, std::string* tableText,
                       PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, Table* t);
    template <class W>
    bool encodeValue(lua_State* L, W& w, std::string& err, std::string* tableText,
                     PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int index, const lua_TValue* v);
    template <class W>
    bool encodeNumber(W& w, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg,
                      PBBase::CPBFieldInfo& field, int index, double d);
    template <class W>
    bool encodeElement(lua_State* L, W& w, std::string& err, std::string* tableText,
                       PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int index, const lua_TValue* v);

    CPBEnv* m_pEnv;
    int m_iDepth = 0;
    int m_iNameCache = 0;
    Table* m_pNameCache = nullptr;  // the table at m_iNameCache for the running call
};

}  // namespace PBEncode

namespace PBDecode {

class CPBDecode {
public:
    CPBDecode(CPBEnv* env, lua_State* L) : m_L(L), m_pEnv(env) {}

    // Stack index (absolute) of the caller's field-name cache table for the next calls; 0 = none.
    void SetNameCache(int idx) { m_iNameCache = idx; }

    // Decodes one message of type msg from buf at pos onto the stack of L (the calling state; it becomes
    // m_L). All of buf from pos must be consumed. Success answers L with the table on top; failure answers
    // null with one text in err and the stack as it was. pos receives the reader's final position.
    lua_State* Decode(lua_State* L, int& pos, std::string& err, std::string* tableText,
                      PBBase::CPBMessageInfo& msg, CBinBuf& buf);

    // One level each: success pushes exactly one value and answers m_L; failure pushes nothing.
    lua_State* PBDecode_Table(IBinReader& r, std::string& err, std::string* tableText,
                              PBBase::CPBMessageInfo& msg);
    lua_State* PBDecode_Field(IBinReader& r, std::string& err, std::string* tableText,
                              PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int id);
    lua_State* PBDecode_Array(IBinReader& r, std::string& err, std::string* tableText,
                              PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field);
    lua_State* PBDecode_IntHash(IBinReader& r, std::string& err, std::string* tableText,
                                PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field);
    lua_State* PBDecode_Value(IBinReader& r, std::string& err, std::string* tableText,
                              PBBase::CPBMessageInfo& msg, PBBase::CPBFieldInfo& field, int index);

private:
    // The walk behind the public functions above (same contracts).
    template <class R>
    lua_State* decodeTable(R& r, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg);
    template <class R>
    lua_State* decodeArray(R& r, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg,
                           PBBase::CPBFieldInfo& field);
    template <class R>
    lua_State* decodeIntHash(R& r, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg,
                             PBBase::CPBFieldInfo& field);
    // One element of a list or an inthash, or one field value: a nested message, list or inthash is pushed
    // (its table stays anchored on the stack) and copied to out; a single value is only made in out, to be
    // stored into its table without a stack round trip. *pushed tells which.
    template <class R>
    bool decodeInto(R& r, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg,
                    PBBase::CPBFieldInfo& field, int id, int index, bool element, lua_TValue* out, bool* pushed);
    // A single value into out (see PBDecode_Value); strings are created but not anchored.
    template <class R>
    bool decodeScalar(R& r, std::string& err, std::string* tableText, PBBase::CPBMessageInfo& msg,
                      PBBase::CPBFieldInfo& field, int index, lua_TValue* out);

    lua_State* m_L;
    CPBEnv* m_pEnv;
    int m_iDepth = 0;
    int m_iNameCache = 0;
    Table* m_pNameCache = nullptr;  // the table at m_iNameCache for the running call
};

}  // namespace PBDecode
