// Encoder: Lua table -> message layout (see PB_Lua/pb_enc_dec.h).
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "PB_Lua/ByteBufferWriter.h"
#include "PB_Lua/PB_Lua.h"
#include "PB_Lua/pb_enc_dec.h"
#include "PB_Lua/pb_table_access.h"
#include "util/LogService.h"
#include "util/PBBase.h"

#include "lvm.h"

using PBBase::CPBFieldInfo;
using PBBase::CPBMessageInfo;
using PBBase::PBC_SET_ERR;
using PBBase::StringAppend;

namespace PBEncode {

namespace {

// 2^63 and 2^64 as doubles; both are exact, so range tests against them involve no rounding.
const double k2p63 = 9223372036854775808.0;
const double k2p64 = 18446744073709551616.0;

// Truncates d toward zero when the result fits in 64 signed bits; false for NaN and anything beyond.
bool truncToI64(double d, int64_t& out) {
    out = 0;
    // The upper bound is exclusive because 2^63 does not fit while -2^63 does, and NaN fails both
    // tests. 3.9 gives 3, -3.9 gives -3, and 1e19 gives false.
    if (!(d >= -k2p63 && d < k2p63)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// The offending number of a range text: the truncated integer, or the double itself when it has none.
struct NumText {
    // 40 bytes hold any %ld value and any %.14g text of a double.
    char text[40];
    explicit NumText(double d) {
        int64_t v = 0;
        if (truncToI64(d, v)) {
            snprintf(text, sizeof(text), "%ld", static_cast<long>(v));
        } else {
            snprintf(text, sizeof(text), "%.14g", d);  // as scripts print numbers
        }
    }
};

const char* fname(const CPBFieldInfo& f) {
    return f.strFldName.c_str();
}

// A field value longer than PB_MAX_FIELD_LEN (at least len bytes).
void setFieldTooLong(std::string& err, int len, const char* msgName, const char* fieldName) {
    PBC_SET_ERR(&err, "PBEncode_Table iFieldLen:%d cant greater than 1M.field %s.%s!", len, msgName,
                fieldName);
}

// The codec's own writer (final: its type identifies it), or null.
BinByteBufWriter* ownWriter(IBinWriter& w) {
    // Exact type comparison, so only BinByteBufWriter itself reaches the template instantiated for
    // it.
    return typeid(w) == typeid(BinByteBufWriter) ? static_cast<BinByteBufWriter*>(&w) : nullptr;
}

// Longest string or blob the direct path below writes (its length varint then takes at most 3 bytes).
const size_t kFastStringMax = 65535 - 5;

// The field kinds most messages are made of, stored straight into reserved room of the codec's own writer:
// the u16 length, then the value's bytes exactly as the checked path writes them. Answers false, having
// written nothing, for anything else (other kinds, a value of another type or out of range, no room), and
// the checked path then writes it or gives the error.
bool writeScalarDirect(BinByteBufWriter& w, const CPBFieldInfo& field, const TValue* v) {
    // Containers never take this path. Reserve gives room for the largest form, and Commit then
    // advances only by what was written. A bool true becomes length 1 followed by the byte 1,
    // three bytes in all. The two length bytes are filled in last, once the value's size is known.
    if (field.bRepeat || field.bIsIntHash) return false;
    const int type = field.iDataType;
    unsigned char* p = nullptr;
    int n = 0;
    if (type == PBBase::PBDT_STRING || type == PBBase::PBDT_BLOB) {
        if (!ttisstring(v)) return false;
        const size_t len = tsvalue(v)->len;
        // Room for 2 bytes of length, up to 3 of varint and the bytes themselves. With len at most
        // 65530, n stays at most 65533, inside the u16 length.
        if (len > kFastStringMax || !(p = w.Reserve(static_cast<int>(2 + 3 + len)))) return false;
        // The varint of the string length goes right after the two-byte slot; n counts its bytes
        // and then the string's.
        n = BinByteBufWriter::PutVarint(p + 2, len);
        if (len > 0) std::memcpy(p + 2 + n, svalue(v), len);
        n += static_cast<int>(len);
    } else if (type == PBBase::PBDT_BOOL) {
        // Only a real boolean is taken here; anything else goes to the checked path, which refuses
        // it.
        if (!ttisboolean(v) || !(p = w.Reserve(3))) return false;
        p[2] = bvalue(v) ? 1 : 0;
        n = 1;
    } else {
        if (!ttisnumber(v)) return false;
        const double d = nvalue(v);
        if (type == PBBase::PBDT_FLOAT) {
            // A finite double beyond FLT_MAX has no float form and is left to the checked path's
            // range error; infinities and NaN are written as they convert.
            if ((std::isfinite(d) && std::fabs(d) > FLT_MAX) || !(p = w.Reserve(2 + 4))) return false;
            const float f = static_cast<float>(d);
            std::memcpy(p + 2, &f, 4);
            n = 4;
        } else {
            const bool sign = field.bSignBitTransferSole;
            int64_t i = 0;
            uint64_t raw = 0;
            switch (type) {
                case PBBase::PBDT_INT32:
                    // Only the integral part is used, as in encodeNumber. With the sign flag set,
                    // INT32_MIN is left to the checked path.
                    if (!truncToI64(d, i) || i < INT32_MIN || i > INT32_MAX || (sign && i == INT32_MIN))
                        return false;
                    // Without the sign flag, a negative value goes out as its 32-bit two's
                    // complement: -1 becomes 0xFFFFFFFF.
                    raw = sign ? BinByteBufWriter::SignMagnitude(i)
                               : static_cast<uint32_t>(static_cast<int32_t>(i));
                    break;
                case PBBase::PBDT_UINT32:
                    if (!truncToI64(d, i) || i < 0 || i > static_cast<int64_t>(UINT32_MAX)) return false;
                    raw = static_cast<uint64_t>(i);
                    break;
                case PBBase::PBDT_INT64:
                    if (!truncToI64(d, i) || (sign && i == INT64_MIN)) return false;
                    raw = sign ? BinByteBufWriter::SignMagnitude(i) : static_cast<uint64_t>(i);
                    break;
                case PBBase::PBDT_UINT64:
                    // Same bounds as encodeNumber: -0.5 truncates to 0 and is taken, while -1 and
                    // 2^64 are not.
                    if (!(d > -1.0 && d < k2p64)) return false;
                    raw = static_cast<uint64_t>(d);
                    break;
                default:
                    return false;
            }
            // Room for the largest varint; only the bytes that PutVarint reports are committed.
            if (!(p = w.Reserve(2 + PBBase::PB_MAX_VARINT_BYTES))) return false;
            n = BinByteBufWriter::PutVarint(p + 2, raw);
        }
    }
    // The length goes in by memcpy, so it is stored in the host's byte order.
    const uint16_t len16 = static_cast<uint16_t>(n);
    std::memcpy(p, &len16, 2);
    w.Commit(2 + n);
    return true;
}

}  // namespace

using PBAccess::FieldName;
using PBAccess::ForEachEntry;
using PBAccess::NameCacheAt;

// Encodes the Lua value at idx as msg into buf from offset 0. len is set only on success; usedLen,
// when given, reports the bytes written even after a failure. A copy of the value is pushed so the
// walk reads it from the top of the stack, and the copy is popped whatever the result.
bool CPBEncode::Encode(lua_State* L, int idx, int& len, std::string& err, std::string* tableText,
                       CPBMessageInfo& msg, CBinBuf& buf, int* usedLen) {
    err.clear();
    if (tableText) tableText->clear();
    len = 0;
    if (usedLen) *usedLen = 0;
    BinByteBufWriter w;
    w.Init(&buf, 0);
    w.SetMaxSize(PB_MAX_MESSAGE_SIZE);
    w.SetPBC(PB_PROTOBUF_ENABLE_PBC);
    w.enableTraceBin(false);
    // A nil or missing value is refused before anything is written.
    if (lua_isnoneornil(L, idx)) {
        PBC_SET_ERR(&err, "PBEncode error.nothing to encode (nil).msg_name:%s.", msg.strMsgName.c_str());
        return false;
    }
    if (!PBAccess::CheckStack(L, 1)) {
        PBC_SET_ERR(&err, "PBEncode error.lua stack full.msg_name:%s.", msg.strMsgName.c_str());
        return false;
    }
    lua_pushvalue(L, idx);
    m_iDepth = 0;
    bool ok = PBEncode_Table(L, w, err, tableText, msg, lua_gettop(L));
    lua_pop(L, 1);
    if (usedLen) *usedLen = w.GetWritePos();
    if (!ok) return false;
    len = w.GetWritePos();
    return true;
}

// The public entry points: the value on top of the stack stays there (and keeps everything below it alive)
// while the walk reads a copy. The walk is compiled for the codec's own writer (calls without virtual
// dispatch) and for any other.
bool CPBEncode::PBEncode_Table(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                               CPBMessageInfo& msg, int /*idx*/) {
    // The top value is copied into a local TValue; the stack slot keeps the object alive while the
    // walk reads the copy.
    m_pNameCache = NameCacheAt(L, m_iNameCache);
    const TValue top = *(L->top - 1);
    if (auto* own = ownWriter(w)) return encodeTable(L, *own, err, tableText, msg, &top);
    return encodeTable(L, w, err, tableText, msg, &top);
}

// Encodes one field value taken from the top of the stack, with no length prefix of its own.
bool CPBEncode::PBEncode_Field(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                               CPBMessageInfo& msg, CPBFieldInfo& field, int id) {
    m_pNameCache = NameCacheAt(L, m_iNameCache);
    const TValue top = *(L->top - 1);
    if (auto* own = ownWriter(w))
        return encodeField(L, *own, err, tableText, msg, field, id, &top);
    return encodeField(L, w, err, tableText, msg, field, id, &top);
}

bool CPBEncode::PBEncode_Array(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                               CPBMessageInfo& msg, CPBFieldInfo& field) {
    m_pNameCache = NameCacheAt(L, m_iNameCache);
    // Arrays and inthashes are type-checked here because encodeArray and encodeIntHash take a
    // Table directly and do not test it.
    const TValue* top = L->top - 1;
    if (!ttistable(top)) {
        PBC_SET_ERR(&err, "PBEncode_Field error.array wanted.msg_name:%s.%s.%s.", msg.strMsgName.c_str(),
                    msg.strMsgName.c_str(), fname(field));
        return false;
    }
    if (auto* own = ownWriter(w))
        return encodeArray(L, *own, err, tableText, msg, field, hvalue(top));
    return encodeArray(L, w, err, tableText, msg, field, hvalue(top));
}

bool CPBEncode::PBEncode_IntHash(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                                 CPBMessageInfo& msg, CPBFieldInfo& field) {
    m_pNameCache = NameCacheAt(L, m_iNameCache);
    const TValue* top = L->top - 1;
    if (!ttistable(top)) {
        PBC_SET_ERR(&err, "PBEncode_Field error.inthash wanted.msg_name:%s.%s.%s.", msg.strMsgName.c_str(),
                    msg.strMsgName.c_str(), fname(field));
        return false;
    }
    if (auto* own = ownWriter(w))
        return encodeIntHash(L, *own, err, tableText, msg, field, hvalue(top));
    return encodeIntHash(L, w, err, tableText, msg, field, hvalue(top));
}

// No name cache is fetched here, since encoding a scalar looks up no field names.
bool CPBEncode::PBEncode_Value(lua_State* L, IBinWriter& w, std::string& err, std::string* tableText,
                               CPBMessageInfo& msg, CPBFieldInfo& field, int index) {
    const TValue top = *(L->top - 1);
    if (auto* own = ownWriter(w))
        return encodeValue(L, *own, err, tableText, msg, field, index, &top);
    return encodeValue(L, w, err, tableText, msg, field, index, &top);
}

// Writes one message: the schema's field_id_max as a byte, a zeroed bitmap of maxId/8+1 bytes,
// then, for each present field in id order, a u16 length and its value, and finally the bitmap
// bytes over the zeroed placeholder. Keys of the Lua table that are not fields of msg are never
// looked at.
template <class W>
bool CPBEncode::encodeTable(lua_State* L, W& w, std::string& err, std::string* tableText,
                            CPBMessageInfo& msg, const TValue* v) {
    // Read before anything else: filling the name cache below may change tables (see ForEachEntry).
    Table* const t = ttistable(v) ? hvalue(v) : nullptr;
    // A table that contains itself keeps nesting until the depth limit below stops it.
    PBNestingGuard depth(m_iDepth);
    const char* name = msg.strMsgName.c_str();
    if (m_iDepth > PB_MAX_NESTING_DEPTH) {
        PBC_SET_ERR(&err, "PBEncode_Table error.nesting deeper than %d (cyclic table?).msg:%s.",
                    PB_MAX_NESTING_DEPTH, name);
        return false;
    }
    uint32_t maxId = msg.field_id_max;
    // 255 is the most a byte can hold, and the local bitmap has room for exactly 32 bytes,
    // covering ids 0..255.
    if (maxId > 255) {
        PBC_SET_ERR(&err, "decoding table error.fieldIdMax must not greater than 255.msg:%s.", name);
        return false;
    }
    // The max-id byte is written before the table check, so a non-table value fails with that byte
    // already written.
    if (!w.WriteByte(static_cast<byte>(maxId))) {
        PBC_SET_ERR(&err, "Encode Table no field error.failed to write MaxFieldId.msg_name:%s.", name);
        return false;
    }
    if (!t) {
        PBC_SET_ERR(&err, "Enncode_Table error.table needed.msg_name:%s .msg:%s.", name, name);
        return false;
    }
    // The walk pushes nothing, but a level keeps the room it always asked for: a caller whose stack is
    // exhausted gets the same answer at the same depth.
    if (!PBAccess::CheckStack(L, 5)) {
        PBC_SET_ERR(&err, "PBEncode_Table error.lua stack full.msg:%s.", name);
        return false;
    }
    const int bitmapBytes = static_cast<int>(maxId / 8 + 1);
    const int bitmapPos = w.GetWritePos();
    byte bitmap[32] = {0};  // filled while the fields are written, stored over the placeholder at the end
    bool placed = false;
    // For the codec's own writer, the placeholder is reserved and zeroed in place; any other
    // writer, or a failed Reserve, falls back to WriteBytes of the zeroed local bitmap.
    if constexpr (std::is_same_v<W, BinByteBufWriter>) {
        if (unsigned char* p = w.Reserve(bitmapBytes)) {
            std::memset(p, 0, static_cast<size_t>(bitmapBytes));
            w.Commit(bitmapBytes);
            placed = true;
        }
    }
    if (!placed && (w.GetBufLeft() < bitmapBytes || !w.WriteBytes(bitmap, bitmapBytes))) {
        PBC_SET_ERR(&err, "Enncode_Table error.iFldIdBytes> iBufLeft.msg_name:%s msg:%s.", name, name);
        return false;
    }
    if (tableText) *tableText += "{";
    bool first = true;
    // The direct path writes no text and no debug lines, so it is used only when neither is
    // wanted.
    const bool direct = !tableText && !(m_pEnv && m_pEnv->m_bEnablePBDebugMsg);
    for (int id = 1; id <= static_cast<int>(maxId); ++id) {
        CPBFieldInfo* pField = msg.GetFldInfoById(id);
        if (!pField) continue;
        CPBFieldInfo& field = *pField;
        // Looked up by the field's cached name string; a missing key reads as nil.
        const TValue* slot = PBAccess::GetStr(t, FieldName(L, m_pNameCache, field));
        // nil counts as absent: an optional field is left out, and a required one ends the
        // encoding with an error.
        if (ttisnil(slot)) {
            if (field.bOptional) continue;
            PBC_SET_ERR(&err, "PBEncode_Table field %s.%s required!", name, fname(field));
            return false;
        }
        // Id n sets bit n%8 of byte n/8: id 9 sets 0x02 in byte 1, the same test the decoder
        // makes.
        bitmap[id / 8] = static_cast<byte>(bitmap[id / 8] | (1u << (id % 8)));
        if constexpr (std::is_same_v<W, BinByteBufWriter>) {
            // Read in place: the direct path changes no table.
            if (direct && writeScalarDirect(w, field, slot)) continue;
        }
        // Copied before the checked path runs, since that path may change tables and so move what
        // slot points at.
        const TValue fv = *slot;
        if (tableText) StringAppend(*tableText, first ? "%s=" : ",%s=", fname(field));
        first = false;
        // Where the two-byte length placeholder goes; it is filled in once the value's size is
        // known.
        const int lenPos = w.GetWritePos();
        if (!w.nonPBCWriteUShort(0)) {
            PBC_SET_ERR(&err, "PBEncode_Table nonPBCWriteUShort failed.field %s.%s!", name, fname(field));
            return false;
        }
        const int start = w.GetWritePos();
        // A failure returns at once, leaving the partly written field and the bitmap placeholder
        // as they are.
        if (!encodeField(L, w, err, tableText, msg, field, id, &fv)) return false;
        // Measured from after the placeholder, so the two length bytes are not counted. If
        // PB_MAX_FIELD_LEN allows it, a 70000-byte value is stored as 4464, its low 16 bits.
        const int fieldLen = w.GetWritePos() - start;
        if (fieldLen > PB_MAX_FIELD_LEN) {
            setFieldTooLong(err, fieldLen, name, fname(field));
            return false;
        }
        // The length field keeps the low 16 bits; readers take a known field's value by its own form.
        w.nonPBCSetShort(lenPos, static_cast<short>(static_cast<uint16_t>(fieldLen)));
    }
    // The placeholder was zeroed, so only nonzero bytes need writing back.
    for (int i = 0; i < bitmapBytes; ++i) {
        if (bitmap[i]) w.SetByte(bitmapPos + i, bitmap[i]);
    }
    if (tableText) *tableText += "}";
    return true;
}

// Sends a whole field to the writer for its kind: inthash before repeated, then nested message,
// then scalar. A message field without a resolved pMsgInfoRef reaches encodeValue, which refuses
// PBDT_MESSAGE.
template <class W>
bool CPBEncode::encodeField(lua_State* L, W& w, std::string& err, std::string* tableText,
                            CPBMessageInfo& msg, CPBFieldInfo& field, int id, const TValue* v) {
    const char* name = msg.strMsgName.c_str();
    if (m_pEnv && m_pEnv->m_bEnablePBDebugMsg) {
        PrintAndLogMsg("\n PBEncode_Field[%d] %s.%s iCurrentBufPos:%d", id, name, fname(field),
                       w.GetWritePos() - w.GetWriteFrom());
    }
    if (field.bIsIntHash) {
        if (!ttistable(v)) {
            PBC_SET_ERR(&err, "PBEncode_Field error.inthash wanted.msg_name:%s.%s.%s.", name, name,
                        fname(field));
            return false;
        }
        return encodeIntHash(L, w, err, tableText, msg, field, hvalue(v));
    }
    if (field.bRepeat) {
        if (!ttistable(v)) {
            PBC_SET_ERR(&err, "PBEncode_Field error.array wanted.msg_name:%s.%s.%s.", name, name,
                        fname(field));
            return false;
        }
        return encodeArray(L, w, err, tableText, msg, field, hvalue(v));
    }
    if (field.iDataType == PBBase::PBDT_MESSAGE && field.pMsgInfoRef) {
        return encodeTable(L, w, err, tableText, *field.pMsgInfoRef, v);
    }
    return encodeValue(L, w, err, tableText, msg, field, 0, v);
}

// Encodes one member of an array or inthash. There is no container test, so a member is a nested
// message or a scalar, never another container.
template <class W>
bool CPBEncode::encodeElement(lua_State* L, W& w, std::string& err, std::string* tableText,
                              CPBMessageInfo& msg, CPBFieldInfo& field, int index, const TValue* v) {
    if (field.iDataType == PBBase::PBDT_MESSAGE && field.pMsgInfoRef) {
        return encodeTable(L, w, err, tableText, *field.pMsgInfoRef, v);
    }
    return encodeValue(L, w, err, tableText, msg, field, index, v);
}

// An array is a u32 count followed by each element. The count is the table's border from
// luaH_getn, and every entry the walk visits must carry the next index as its key. {10,20,x=1}
// writes count 2, and the entry for x, whose non-number key counts as 0, can never match its
// index, so it fails.
template <class W>
bool CPBEncode::encodeArray(lua_State* L, W& w, std::string& err, std::string* tableText,
                            CPBMessageInfo& msg, CPBFieldInfo& field, Table* t) {
    const char* name = msg.strMsgName.c_str();
    const size_t count = static_cast<size_t>(luaH_getn(t));
    // Counts above UINT32_MAX cannot be written and are refused.
    if (count > UINT32_MAX || !w.WriteUInt32(static_cast<uint32_t>(count))) {
        PBC_SET_ERR(&err, "PBEncode_Array error.failed to write cnt.msg_name:%s field:%s.%s.", name, name,
                    fname(field));
        return false;
    }
    if (!lua_checkstack(L, 3)) {
        PBC_SET_ERR(&err, "PBEncode_Array error.lua stack full.msg_name:%s field:%s.%s.", name, name,
                    fname(field));
        return false;
    }
    if (tableText) *tableText += "{";
    int index = 0;
    const bool ok = ForEachEntry(t, [&](const TValue& k, const TValue& v) {
        ++index;
        // Non-number keys become 0, which no index (starting at 1) equals; a fractional key such
        // as 1.5 also mismatches.
        const double key = ttisnumber(&k) ? nvalue(&k) : 0;
        if (key != index) {
            int64_t shown = 0;
            // shown stays 0 when the key has no 64-bit integer form, and it is clamped to int for
            // the %d text.
            truncToI64(key, shown);
            PBC_SET_ERR(
                &err, "PBEncode_Array error.iKey:%d!=iIndex:%d.msg_name:%s field:%s.%s.",
                static_cast<int>(shown < INT32_MIN ? INT32_MIN : (shown > INT32_MAX ? INT32_MAX : shown)),
                index, name, name, fname(field));
            return false;
        }
        if (tableText && index > 1) *tableText += ",";
        return encodeElement(L, w, err, tableText, msg, field, index, &v);
    });
    if (!ok) return false;
    // Fewer visited entries than the border count also fail.
    if (static_cast<size_t>(index) != count) {
        PBC_SET_ERR(&err, "PBEncode_Array error.iKey:%d!=iIndex:%d.msg_name:%s field:%s.%s.", index,
                    static_cast<int>(count), name, name, fname(field));
        return false;
    }
    if (tableText) *tableText += "}";
    return true;
}

// An inthash is a u16 entry count, patched in after the walk, followed by a u32 key and a value
// for each entry.
template <class W>
bool CPBEncode::encodeIntHash(lua_State* L, W& w, std::string& err, std::string* tableText,
                              CPBMessageInfo& msg, CPBFieldInfo& field, Table* t) {
    const char* name = msg.strMsgName.c_str();
    if (tableText) *tableText += "{";
    const int countPos = w.GetWritePos();
    if (!w.nonPBCWriteUShort(0)) {
        PBC_SET_ERR(&err, "PBEncode_IntHash error.failed to write item count.type_name:%s field:%s.%s.", name,
                    name, fname(field));
        return false;
    }
    if (!lua_checkstack(L, 3)) {
        PBC_SET_ERR(&err, "PBEncode_IntHash error.lua stack full.msg_name:%s field:%s.%s.", name, name,
                    fname(field));
        return false;
    }
    int count = 0;
    const bool ok = ForEachEntry(t, [&](const TValue& k, const TValue& v) {
        // A numeric string is a key like its number (as lua_isnumber takes it).
        TValue converted;
        // luaV_tonumber gives null for non-numeric keys; a key '12' becomes 12.
        const TValue* kn = ttisnumber(&k) ? &k : luaV_tonumber(&k, &converted);
        if (!kn) {
            PBC_SET_ERR(&err, "PBEncode_IntHash error.key must be number.msg_name:%s field:%s.%s.", name,
                        name, fname(field));
            return false;
        }
        // Keys travel as varint 32: anything else would be truncated or wrapped into another key.
        const double key = nvalue(kn);
        // Keys must be whole numbers in 0..4294967295: 7 passes, while 3.5, -1 and 4294967296
        // fail. NaN fails the first test.
        if (!(key >= 0 && key <= 4294967295.0 && key == std::floor(key))) {
            PBC_SET_ERR(
                &err,
                "PBEncode_IntHash error.key(%s) must be an integer in 0..4294967295.msg_name:%s field:%s.%s.",
                NumText(key).text, name, name, fname(field));
            return false;
        }
        // The entry that would exceed the limit fails before its key is written.
        if (++count > PB_MAX_INTHASH_ENTRIES) {
            PBC_SET_ERR(&err, "PBEncode_IntHash error.more than %d items.msg_name:%s field:%s.%s.",
                        PB_MAX_INTHASH_ENTRIES, name, name, fname(field));
            return false;
        }
        // Exact, because the key was just checked to be a whole number within 32 bits.
        const uint32_t k32 = static_cast<uint32_t>(key);
        if (!w.WriteUInt32(k32)) {
            PBC_SET_ERR(&err, "PBEncode_IntHash error.failed to write key.msg_name:%s field:%s.%s.", name,
                        name, fname(field));
            return false;
        }
        if (tableText)
            StringAppend(*tableText, count > 1 ? ",[%lu]=" : "[%lu]=", static_cast<unsigned long>(k32));
        return encodeElement(L, w, err, tableText, msg, field, count, &v);
    });
    if (!ok) return false;
    // Stored as its low 16 bits; the decoder reads this u16 as the number of pairs that follow.
    w.nonPBCSetShort(countPos, static_cast<short>(static_cast<uint16_t>(count)));
    if (tableText) *tableText += "}";
    return true;
}

// Encodes one non-table value by field type. Messages and Lua tables are refused; strings and
// blobs take a string or a number; bool takes only a boolean; every other type takes a number or
// numeric string and goes on to encodeNumber.
template <class W>
bool CPBEncode::encodeValue(lua_State* /*L*/, W& w, std::string& err, std::string* tableText,
                            CPBMessageInfo& msg, CPBFieldInfo& field, int index, const TValue* v) {
    const char* name = msg.strMsgName.c_str();
    const char* fld = fname(field);
    const int type = field.iDataType;
    const int lt = ttype(v);
    if (type == PBBase::PBDT_MESSAGE) {
        PBC_SET_ERR(
            &err,
            "PBEncode Value error.table disallow.only called by std::string or int.msg_name:%s field:%s.%s.",
            name, name, fld);
        return false;
    }
    if (lt == LUA_TTABLE) {
        PBC_SET_ERR(&err,
                    "PBEncode Value error.is_table error.table disallow.only called by std::string or "
                    "int.msg_name:%s field:%s.%s.",
                    name, name, fld);
        return false;
    }
    if (type == PBBase::PBDT_BLOB || type == PBBase::PBDT_STRING) {
        const bool blob = type == PBBase::PBDT_BLOB;
        if (lt != LUA_TSTRING && lt != LUA_TNUMBER) {
            PBC_SET_ERR(&err,
                        blob ? "PBEncode Value error.blob wanted.msg_name:%s field:%s.%s."
                             : "PBEncode Value error.string wanted.msg_name:%s field:%s.%s.",
                        name, name, fld);
            return false;
        }
        // A number goes out as the text the runtime's own conversion (lua_tolstring) gives it.
        char numText[LUAI_MAXNUMBER2STR];
        // s points either into the Lua string or at numText; both outlive the write below.
        const char* s = numText;
        size_t len = 0;
        if (lt == LUA_TSTRING) {
            s = svalue(v);
            len = tsvalue(v)->len;
        } else {
            // With the usual %.14g number format, 3 becomes '3' and 0.1 becomes '0.1'.
            lua_number2str(numText, sizeof(numText), nvalue(v));
            len = std::strlen(numText);
        }
        // Refused before writing: the field would be longer than a value may be (whatever else it holds).
        if (len > static_cast<size_t>(PB_MAX_FIELD_LEN)) {
            // Lengths past INT32_MAX are clamped only for the int in the error text.
            setFieldTooLong(err, len > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(len),
                            name, fld);
            return false;
        }
        bool ok =
            blob ? w.WriteBlob(reinterpret_cast<unsigned char*>(const_cast<char*>(s)), static_cast<int>(len))
                 : w.WriteString(s, static_cast<int>(len));
        if (!ok) {
            PBC_SET_ERR(&err,
                        blob ? "PBEncode Value error.failed to write blob.msg_name:%s field:%s.%s."
                             : "PBEncode Value error.failed to write string.msg_name:%s field:%s.%s.",
                        name, name, fld);
            return false;
        }
        // Strings up to 4096 bytes appear inline in the text; blobs and longer strings show only
        // their length.
        if (tableText) {
            if (blob) {
                StringAppend(*tableText, "'BLOB len:%u'", static_cast<unsigned>(len));
            } else if (len <= 4096) {
                *tableText += "'";
                tableText->append(s, len);
                *tableText += "'";
            } else {
                StringAppend(*tableText, "'String(len:%d)'", static_cast<int>(len));
            }
        }
        return true;
    }
    if (type == PBBase::PBDT_BOOL) {
        if (lt != LUA_TBOOLEAN) {
            PBC_SET_ERR(&err, "PBEncode Value error.bool wanted.msg_name:%s field:%s.%s.", name, name, fld);
            return false;
        }
        const bool b = bvalue(v) != 0;
        if (!w.WriteBool(b)) {
            PBC_SET_ERR(&err, "PBEncode Value error.failed to write bool.msg_name:%s field:%s.%s.", name,
                        name, fld);
            return false;
        }
        if (tableText) *tableText += b ? "true" : "false";
        return true;
    }
    // A numeric string counts as its number (as lua_isnumber and lua_tonumber take it).
    TValue converted;
    // A string such as '42' is converted, while 'abc' gives null and the number error.
    const TValue* n = lt == LUA_TNUMBER ? v : luaV_tonumber(v, &converted);
    if (!n) {
        PBC_SET_ERR(&err, "PBEncode Value error.number wanted.msg_name:%s field:%s.%s.", name, name, fld);
        return false;
    }
    return encodeNumber(w, err, tableText, msg, field, index, nvalue(n));
}

// Range-checks d for the field's type and writes it. Integer kinds take the integral part,
// truncated toward zero: for int8, 127.9 writes 127, while 128 and NaN overflow. The error text
// shows the integer, or the double when it has none.
template <class W>
bool CPBEncode::encodeNumber(W& w, std::string& err, std::string* tableText, CPBMessageInfo& msg,
                             CPBFieldInfo& field, int index, double d) {
    const char* name = msg.strMsgName.c_str();
    const char* fld = fname(field);
    const bool sign = field.bSignBitTransferSole;
    int64_t v = 0;
    // integral is false for NaN, infinities and magnitudes of 2^63 and above. Every integer kind
    // then reports overflow, except uint64, which tests d itself.
    const bool integral = truncToI64(d, v);

    auto failRange = [&](const char* fmt) {
        PBC_SET_ERR(&err, fmt, NumText(d).text, name, name, fld);
        return false;
    };
    auto failWrite = [&](const char* fmt) {
        PBC_SET_ERR(&err, fmt, name, name, fld);
        return false;
    };
    // Fails whenever integral is false, whatever the bounds.
    auto inRange = [&](int64_t lo, int64_t hi) { return integral && v >= lo && v <= hi; };

    switch (field.iDataType) {
        case PBBase::PBDT_INT8:
            if (!inRange(INT8_MIN, INT8_MAX))
                return failRange("PBEncode Value error.int 8(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteSByte(static_cast<sbyte>(v)))
                return failWrite(
                    "PBEncode Value error.int8 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%d", static_cast<int>(v));
            return true;
        case PBBase::PBDT_INT16:
            if (!inRange(INT16_MIN, INT16_MAX))
                return failRange("PBEncode Value error.int 16(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteInt16(static_cast<Int16>(v), sign))
                return failWrite(
                    "PBEncode Value error.int16 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%d", static_cast<int>(v));
            return true;
        case PBBase::PBDT_INT32:
            if (!inRange(INT32_MIN, INT32_MAX))
                return failRange("PBEncode Value error.int 32(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteInt32(static_cast<Int32>(v), sign))
                return failWrite(
                    "PBEncode Value error.int32 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%d", static_cast<int>(v));
            return true;
        case PBBase::PBDT_INT64:
            // Any value with a 64-bit signed form fits, so only integral is tested.
            if (!integral)
                return failRange("PBEncode Value error.int 64(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteInt64(v, sign))
                return failWrite(
                    "PBEncode Value error.PBDT_INT 64 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%ld", static_cast<long>(v));
            return true;
        case PBBase::PBDT_UINT8:
            if (!inRange(0, UINT8_MAX))
                return failRange(
                    "PBEncode Value error.unsigned int 8(%s)  overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteByte(static_cast<byte>(v)))
                return failWrite(
                    "PBEncode Value error.PBDT_UINT8 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%u", static_cast<unsigned>(v));
            return true;
        case PBBase::PBDT_UINT16:
            if (!inRange(0, UINT16_MAX))
                return failRange(
                    "PBEncode Value error.unsigned int 16(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteUInt16(static_cast<UInt16>(v)))
                return failWrite(
                    "PBEncode Value error.PBDT_UINT16 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%u", static_cast<unsigned>(v));
            return true;
        case PBBase::PBDT_UINT32:
            if (!inRange(0, UINT32_MAX))
                return failRange(
                    "PBEncode Value error.unsigned int 32(%s) overflow.msg_name:%s field:%s.%s.");
            if (!w.WriteUInt32(static_cast<UInt32>(v)))
                return failWrite(
                    "PBEncode Value error.PBDT_UINT 32 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%u", static_cast<unsigned>(v));
            return true;
        case PBBase::PBDT_UINT64: {
            // Tested on d, since values from 2^63 up to 2^64 have no int64 form. 1e19 is taken, -1
            // and 2^64 are not, and -0.5 truncates to 0.
            if (!(d > -1.0 && d < k2p64))
                return failRange(
                    "PBEncode Value error.unsigned int 64(%s) overflow.msg_name:%s field:%s.%s.");
            const uint64_t u = static_cast<uint64_t>(d);
            if (!w.WriteUInt64(u))
                return failWrite(
                    "PBEncode Value error.PBDT_UINT 64 failed to write field data.msg_name:%s field:%s.%s.");
            if (tableText) StringAppend(*tableText, "%lu", static_cast<unsigned long>(u));
            return true;
        }
        default:
            break;
    }

    // Float kinds: the script number must have a single-precision form (a finite double beyond FLT_MAX has
    // none).
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        return failRange("PBEncode Value error.float(%s) overflow.msg_name:%s field:%s.%s.");
    }
    // Infinities and NaN are not stopped above and convert to float infinities and NaN.
    const float f = static_cast<float>(d);
    bool ok = false;
    const char* writeText = nullptr;
    switch (field.iDataType) {
        case PBBase::PBDT_FLOAT:
            ok = w.WriteFloat(f);
            writeText = "PBEncode Value error.PBDT_FLOAT failed to write field data.msg_name:%s field:%s.%s.";
            break;
        case PBBase::PBDT_FLOAT1000:
            ok = w.WriteFloat1000(f);
            writeText =
                "PBEncode Value error.PBDT_FLOAT1000 failed to write field data.msg_name:%s field:%s.%s.";
            break;
        case PBBase::PBDT_FLOAT100:
            ok = w.WriteFloat100(f);
            writeText =
                "PBEncode Value error.PBDT_FLOAT100 failed to write field data.msg_name:%s field:%s.%s.";
            break;
        case PBBase::PBDT_FLOAT10:
            ok = w.WriteFloat10(f);
            writeText =
                "PBEncode Value error.PBDT_FLOAT10 failed to write field data.msg_name:%s field:%s.%s.";
            break;
        case PBBase::PBDT_COORD:
            ok = w.WriteCoord(f);
            writeText = "PBEncode Value error.coord failed to write field data.msg_name:%s field:%s.%s.";
            break;
        case PBBase::PBDT_PATH:
            // A path value must be above zero; NaN fails this test too.
            if (!(f > 0)) {
                PBC_SET_ERR(&err, "PBEncode value error.path  fCoord<=0.msg_name:%s field:%s.%s.", name, name,
                            fld);
                return false;
            }
            ok = w.WritePath(f, index);
            writeText = "PBEncode Value error.path failed to write field data.msg_name:%s field:%s.%s.";
            break;
        default:
            PBC_SET_ERR(&err, "error on decoding array.invalid field type:%d.msg:%s %s.%s.", field.iDataType,
                        name, name, fld);
            return false;
    }
    // The text uses the float after conversion, so 0.1 appears as 0.10000.
    if (!ok) return failWrite(writeText);
    if (tableText) StringAppend(*tableText, "%.5f", static_cast<double>(f));
    return true;
}

}  // namespace PBEncode
