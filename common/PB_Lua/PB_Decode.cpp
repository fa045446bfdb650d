// Decoder: message layout -> Lua table (see PB_Lua/pb_enc_dec.h).
#include <cstdint>
#include <typeinfo>

#include "PB_Lua/ByteBufferReader.h"
#include "PB_Lua/PB_Lua.h"
#include "PB_Lua/pb_enc_dec.h"
#include "PB_Lua/pb_table_access.h"
#include "util/LogService.h"
#include "util/PBBase.h"

using PBBase::CPBFieldInfo;
using PBBase::CPBMessageInfo;
using PBBase::PBC_SET_ERR;
using PBBase::StringAppend;

namespace PBDecode {

namespace {

// Most list elements a decoded list makes room for before reading them.
const int k_arrayPresizeMax = 4096;

const char* fname(const CPBFieldInfo& f) {
    return f.strFldName.c_str();
}

// The codec's own reader (final: its type identifies it), or null.
inline BinByteBufReader* ownReader(IBinReader& r) {
    // Compares exact dynamic types, so only a BinByteBufReader itself gets the direct-call
    // instantiation; every other reader goes through IBinReader.
    return typeid(r) == typeid(BinByteBufReader) ? static_cast<BinByteBufReader*>(&r) : nullptr;
}

// Pushes v (room was checked by the caller), then lets the collector take its step as a push would.
inline void pushValue(lua_State* L, const TValue& v) {
    setobj2s(L, L->top, &v);
    ++L->top;
    // The collector step comes only after the value is on the stack, where it is reachable.
    luaC_checkGC(L);
}

}  // namespace

// Decodes one message starting at pos and, on success, leaves its table on top of the Lua stack.
// pos is moved to where reading stopped even on failure. A message that does not end exactly at
// the buffer's end is refused: a buffer holding two messages fails, with iLenLeft set to the size
// of the second.
lua_State* CPBDecode::Decode(lua_State* L, int& pos, std::string& err, std::string* tableText,
                             CPBMessageInfo& msg, CBinBuf& buf) {
    err.clear();
    if (tableText) tableText->clear();
    m_L = L;
    m_iDepth = 0;
    BinByteBufReader r;
    // The reader starts at pos; protobuf-compatible mode follows the build switch, and byte
    // tracing is off.
    r.Init(&buf, pos);
    r.SetPBC(PB_PROTOBUF_ENABLE_PBC);
    r.enableTraceBin(false);
    lua_State* out = decodeTable(r, err, tableText, msg);
    pos = r.GetReadPos();
    if (!out) return nullptr;
    // Bytes left after the outermost table mean the layout did not match. The finished table is
    // popped, so a failure leaves the stack as it was.
    const int left = r.GetDataLeft();
    if (left != 0) {
        lua_pop(m_L, 1);
        PBC_SET_ERR(&err, "error on pb_decode.msg_name:%s.iLenLeft:%d!=0.", msg.strMsgName.c_str(), left);
        return nullptr;
    }
    return m_L;
}

// Wire layout of one message: a byte holding the highest id present, a bitmap of maxId/8+1 bytes,
// then, for each set bit in rising id order, a u16 length and the field's value. On success one
// new table is on the stack; on every failure after it is created, it is popped again.
template <class R>
lua_State* CPBDecode::decodeTable(R& r, std::string& err, std::string* tableText, CPBMessageInfo& msg) {
    // Raises m_iDepth for this call and restores it on every return, so nested messages are
    // counted toward the depth limit.
    PBNestingGuard depth(m_iDepth);
    const char* name = msg.strMsgName.c_str();
    if (m_iDepth > PB_MAX_NESTING_DEPTH) {
        PBC_SET_ERR(&err, "PBDecode_Table error.nesting deeper than %d.msg:%s.", PB_MAX_NESTING_DEPTH, name);
        return nullptr;
    }
    // The name cache is fetched only at the outermost level; nested calls reuse the pointer.
    if (m_iDepth == 1) m_pNameCache = PBAccess::NameCacheAt(m_L, m_iNameCache);
    byte maxId = 0;
    if (r.GetDataLeft() <= 0 || !r.ReadByte(maxId)) {
        PBC_SET_ERR(&err, "decoding table error.failed to get fieldIdMax.msg:%s.", name);
        return nullptr;
    }
    // maxId 0 still has one bitmap byte; maxId 10 gives 2 bytes, and 255 gives 32.
    const int bitmapBytes = maxId / 8 + 1;
    if (r.GetDataLeft() < bitmapBytes) {
        PBC_SET_ERR(&err, "PBDecode_Table error.failed to read field cnt.msg:%s.", name);
        return nullptr;
    }
    // The bitmap is stepped over now and read later by absolute position, so the reader is left at
    // the first field's data.
    const int bitmapPos = r.GetReadPos();
    if (!r.SkipBytes(bitmapBytes)) {
        PBC_SET_ERR(&err, "PBDecode_Table error.failed to read byte for field mask.msg:%s.", name);
        return nullptr;
    }
    if (!PBAccess::CheckStack(m_L, 5)) {
        PBC_SET_ERR(&err, "PBDecode_Table error.lua stack full.msg:%s.", name);
        return nullptr;
    }
    if (tableText) *tableText += "{";
    // A cached shape pre-places the message's keys in the new table. When there is none, or
    // CopyShape fails, each field is stored by name instead.
    const PBAccess::TableShape* shape = PBAccess::ShapeOf(m_L, m_pNameCache, msg);
    // Sized by the schema (at most 255 fields), never by anything on the wire.
    lua_createtable(m_L, 0, static_cast<int>(msg.vecFieldInfo.size()));
    Table* const t = hvalue(m_L->top - 1);
    if (shape && !PBAccess::CopyShape(t, shape)) shape = nullptr;
    int stored = 0;
    bool first = true;
    // Present ids whose field is required; each of them is a key of RequiredFlds.
    size_t requiredSeen = 0;
    // Ids run to the maxId on the wire, not the schema's, so a sender with more fields is still
    // read. Id n is bit n%8 of bitmap byte n/8: id 9 is mask 0x02 of byte 1. Bit 0 of byte 0 is
    // never tested.
    for (int id = 1; id <= maxId; ++id) {
        if (!(r.GetByte(bitmapPos + id / 8) & (1u << (id % 8)))) continue;
        unsigned short declared = 0;
        // Each present field starts with its u16 length, read in the non-protobuf form.
        if (!r.nonPBCReadUShort(declared)) {
            lua_pop(m_L, 1);
            PBC_SET_ERR(&err, "failed to read field data len.field:%s field_id:%d!.", name, id);
            return nullptr;
        }
        CPBFieldInfo* field = msg.GetFldInfoById(id);
        if (!field) {
            // An id this schema does not know: written by a newer schema, skipped by its length.
            if (!r.SkipBytes(declared)) {
                lua_pop(m_L, 1);
                PBC_SET_ERR(&err,
                            "PBDecode_Table error.unknown field_id:%d len:%d runs past the data.msg:%s.", id,
                            declared, name);
                return nullptr;
            }
            continue;
        }
        // A known field's length is checked against the bytes left before decoding, so a length
        // past the end fails early.
        if (declared > r.GetDataLeft()) {
            lua_pop(m_L, 1);
            PBC_SET_ERR(&err, "PBDecode_Table error.field data len:%d runs past the data.msg:%s field:%s.",
                        declared, name, fname(*field));
            return nullptr;
        }
        if (tableText) StringAppend(*tableText, first ? "%s=" : ",%s=", fname(*field));
        first = false;
        const int start = r.GetReadPos();
        TValue value;
        bool pushed = false;
        // Scalars come back in value only. Tables (messages, arrays, inthashes) are also left
        // pushed, which keeps them reachable until they are stored.
        if (!decodeInto(r, err, tableText, msg, *field, id, 0, false, &value, &pushed)) {
            lua_pop(m_L, 1);
            return nullptr;
        }
        // Only the low 16 bits are compared, so a value that used 70000 bytes matches a declared
        // length of 4464.
        const int used = r.GetReadPos() - start;
        // The length field holds the low 16 bits of the value's length; a value that does not match them
        // means the sender's schema differs.
        if (static_cast<unsigned short>(used) != declared) {
            // Pops the pushed value as well as this message's table.
            lua_pop(m_L, pushed ? 2 : 1);
            PBC_SET_ERR(&err,
                        "PBDecode_Table error.field data len:%d but value used %d bytes.msg:%s field:%s.",
                        declared, used, name, fname(*field));
            return nullptr;
        }
        // No collector step between making the value (or the name) and storing it.
        TValue* slot = shape ? gval(gnode(t, shape->nodeOf[id]))
                             : luaH_setstr(m_L, t, PBAccess::FieldName(m_L, m_pNameCache, *field));
        PBAccess::StoreSlot(m_L, t, slot, value);
        ++stored;
        // The value is popped only now that the table holds it.
        if (pushed) lua_pop(m_L, 1);
        luaC_checkGC(m_L);
        // Unknown ids were skipped above, so only schema fields reach this count.
        if (!field->bOptional) ++requiredSeen;
    }
    // Every required id counted present: no need to look for the missing one.
    for (auto& req : msg.RequiredFlds) {
        // When the count matches, nothing is missing and the loop stops at once; otherwise the
        // first required id with no bit set is reported. Ids above the wire's maxId count as
        // absent.
        if (requiredSeen == msg.RequiredFlds.size()) break;
        const int id = req.first;
        if (id <= maxId && (r.GetByte(bitmapPos + id / 8) & (1u << (id % 8)))) continue;
        lua_pop(m_L, 1);
        PBC_SET_ERR(&err, "required field not found:%s.%s!.", name, fname(*req.second));
        return nullptr;
    }
    // The placeholders of fields the message left out go (their keys stay, as after t.k = nil).
    if (shape && stored != shape->count) {
        for (int id = 1; id <= shape->maxId; ++id) {
            const int node = shape->nodeOf[id];
            // Ids without a pre-placed node, and ids present on the wire, are left alone.
            if (node < 0 || (id <= maxId && (r.GetByte(bitmapPos + id / 8) & (1u << (id % 8))))) continue;
            setnilvalue(gval(gnode(t, node)));
        }
    }
    if (tableText) *tableText += "}";
    return m_L;
}

// element false decodes a whole field, sending repeated and inthash fields to their container
// decoders. element true decodes one member of such a container, so the container test is skipped
// and recursion stops at the members. index is the member's 1-based position, or 0 for a whole
// field.
template <class R>
bool CPBDecode::decodeInto(R& r, std::string& err, std::string* tableText, CPBMessageInfo& msg,
                           CPBFieldInfo& field, int id, int index, bool element, TValue* out, bool* pushed) {
    *pushed = false;
    if (!element) {
        if (m_pEnv && m_pEnv->m_bEnablePBDebugMsg) {
            PrintAndLogMsg("\n PBDecode_Field[%d] %s.%s iCurrentBufPos:%d", id, msg.strMsgName.c_str(),
                           fname(field), r.GetReadPos() - r.GetReadFrom());
        }
        // The inthash flag is tested first, so a field with both flags is decoded as an inthash.
        if (field.bIsIntHash || field.bRepeat) {
            if (!(field.bIsIntHash ? decodeIntHash(r, err, tableText, msg, field)
                                   : decodeArray(r, err, tableText, msg, field))) {
                return false;
            }
            *out = *(m_L->top - 1);
            *pushed = true;
            return true;
        }
    }
    // A message field without a resolved pMsgInfoRef falls through to decodeScalar, which refuses
    // PBDT_MESSAGE.
    if (field.iDataType == PBBase::PBDT_MESSAGE && field.pMsgInfoRef) {
        if (!decodeTable(r, err, tableText, *field.pMsgInfoRef)) return false;
        *out = *(m_L->top - 1);
        *pushed = true;
        return true;
    }
    return decodeScalar(r, err, tableText, msg, field, index, out);
}

// An array is a u32 element count followed by that many values of the field's type, stored at keys
// 1..count.
template <class R>
lua_State* CPBDecode::decodeArray(R& r, std::string& err, std::string* tableText, CPBMessageInfo& msg,
                                  CPBFieldInfo& field) {
    UInt32 count = 0;
    if (!r.ReadUInt32(count)) {
        PBC_SET_ERR(&err, "decoding array error.failed to get element count.msg:%s field:%s.",
                    msg.strMsgName.c_str(), fname(field));
        return nullptr;
    }
    if (!lua_checkstack(m_L, 3)) {
        PBC_SET_ERR(&err, "decoding array error.lua stack full.msg:%s field:%s.", msg.strMsgName.c_str(),
                    fname(field));
        return nullptr;
    }
    // Presized from the count, bounded by the bytes left (every element takes at least one) and by
    // k_arrayPresizeMax, so a count from the wire never reserves much more than the data can fill; beyond
    // that the array part grows by doubling with the elements actually read.
    const int left = r.GetDataLeft();
    // The bound is the bytes left, capped at k_arrayPresizeMax. A count of 1,000,000 with 300
    // bytes left presizes 300 slots; a count of 10 with ample data presizes 10; no bytes left
    // presizes none.
    const UInt32 bound =
        static_cast<UInt32>(left < k_arrayPresizeMax ? (left > 0 ? left : 0) : k_arrayPresizeMax);
    lua_createtable(m_L, static_cast<int>(count < bound ? count : bound), 0);
    Table* const t = hvalue(m_L->top - 1);
    if (tableText) *tableText += "{";
    for (UInt32 i = 1; i <= count; ++i) {
        if (tableText && i > 1) *tableText += ",";
        TValue value;
        bool pushed = false;
        if (!decodeInto(r, err, tableText, msg, field, 0, static_cast<int>(i), true, &value, &pushed)) {
            lua_pop(m_L, 1);
            return nullptr;
        }
        const int slot = static_cast<int>(i);
        // Growth once past the presize: 0 slots become 4, then 8, 16 and so on, so only a few
        // resizes are needed even for long arrays.
        if (slot > t->sizearray) luaH_resizearray(m_L, t, t->sizearray < 4 ? 4 : t->sizearray * 2);
        // Element i lives at array[i-1], Lua's 1-based index on the 0-based array part.
        PBAccess::StoreSlot(m_L, t, &t->array[slot - 1], value);
        if (pushed) lua_pop(m_L, 1);
        luaC_checkGC(m_L);
    }
    if (tableText) *tableText += "}";
    return m_L;
}

// An inthash is a u16 entry count followed by pairs of a u32 key and one value; keys become Lua
// numbers. A repeated key overwrites the earlier value, since luaH_set returns the existing slot.
template <class R>
lua_State* CPBDecode::decodeIntHash(R& r, std::string& err, std::string* tableText, CPBMessageInfo& msg,
                                    CPBFieldInfo& field) {
    if (!lua_checkstack(m_L, 4)) {
        PBC_SET_ERR(&err, "decoding inthash error.lua stack full.msg:%s field:%s.", msg.strMsgName.c_str(),
                    fname(field));
        return nullptr;
    }
    // The table is pushed before the count is read, which is why every failure below pops it.
    lua_newtable(m_L);
    Table* const t = hvalue(m_L->top - 1);
    if (tableText) *tableText += "{";
    unsigned short count = 0;
    if (!r.nonPBCReadUShort(count)) {
        lua_pop(m_L, 1);
        PBC_SET_ERR(&err, "decoding inthash error.failed to get cnt.msg:%s field:%s.", msg.strMsgName.c_str(),
                    fname(field));
        return nullptr;
    }
    // At most 65535 entries, the range of the u16 count.
    for (int i = 1; i <= count; ++i) {
        UInt32 key = 0;
        if (!r.ReadUInt32(key)) {
            lua_pop(m_L, 1);
            PBC_SET_ERR(&err, "decoding inthash error.failed to get key.msg:%s field:%s.",
                        msg.strMsgName.c_str(), fname(field));
            return nullptr;
        }
        if (tableText) StringAppend(*tableText, i > 1 ? ",[%u]=" : "[%u]=", key);
        TValue value;
        bool pushed = false;
        if (!decodeInto(r, err, tableText, msg, field, 0, i, true, &value, &pushed)) {
            lua_pop(m_L, 1);
            return nullptr;
        }
        TValue k;
        setnvalue(&k, static_cast<lua_Number>(key));
        PBAccess::StoreSlot(m_L, t, luaH_set(m_L, t, &k), value);
        if (pushed) lua_pop(m_L, 1);
        luaC_checkGC(m_L);
    }
    if (tableText) *tableText += "}";
    return m_L;
}

// The public entry points; the walk is compiled for the codec's own reader (calls without virtual dispatch)
// and for any other.
lua_State* CPBDecode::PBDecode_Table(IBinReader& r, std::string& err, std::string* tableText,
                                     CPBMessageInfo& msg) {
    // Each entry point checks once whether r is the codec's own reader and picks the matching
    // instantiation; the decoded result is the same either way.
    if (auto* own = ownReader(r)) return decodeTable(*own, err, tableText, msg);
    return decodeTable(r, err, tableText, msg);
}

lua_State* CPBDecode::PBDecode_Array(IBinReader& r, std::string& err, std::string* tableText,
                                     CPBMessageInfo& msg, CPBFieldInfo& field) {
    if (auto* own = ownReader(r)) return decodeArray(*own, err, tableText, msg, field);
    return decodeArray(r, err, tableText, msg, field);
}

lua_State* CPBDecode::PBDecode_IntHash(IBinReader& r, std::string& err, std::string* tableText,
                                       CPBMessageInfo& msg, CPBFieldInfo& field) {
    if (auto* own = ownReader(r)) return decodeIntHash(*own, err, tableText, msg, field);
    return decodeIntHash(r, err, tableText, msg, field);
}

lua_State* CPBDecode::PBDecode_Field(IBinReader& r, std::string& err, std::string* tableText,
                                     CPBMessageInfo& msg, CPBFieldInfo& field, int id) {
    TValue value;
    bool pushed = false;
    auto* own = ownReader(r);
    if (!(own ? decodeInto(*own, err, tableText, msg, field, id, 0, false, &value, &pushed)
              : decodeInto(r, err, tableText, msg, field, id, 0, false, &value, &pushed))) {
        return nullptr;
    }
    // Scalars are pushed here, so on success callers always find exactly one new value on the
    // stack; containers and messages are already there.
    if (!pushed) pushValue(m_L, value);
    return m_L;
}

// Decodes a single scalar of the field's type; message types fail inside decodeScalar.
lua_State* CPBDecode::PBDecode_Value(IBinReader& r, std::string& err, std::string* tableText,
                                     CPBMessageInfo& msg, CPBFieldInfo& field, int index) {
    TValue value;
    auto* own = ownReader(r);
    if (!(own ? decodeScalar(*own, err, tableText, msg, field, index, &value)
              : decodeScalar(r, err, tableText, msg, field, index, &value))) {
        return nullptr;
    }
    pushValue(m_L, value);
    return m_L;
}

// Reads one non-table value into *out without touching the stack, and appends its text form when
// tableText is given. A failure leaves *out unset and writes err.
template <class R>
bool CPBDecode::decodeScalar(R& r, std::string& err, std::string* tableText, CPBMessageInfo& msg,
                             CPBFieldInfo& field, int index, TValue* out) {
    const char* name = msg.strMsgName.c_str();
    const char* fld = fname(field);
    // Checked first, so an exhausted reader gives this text whatever the type.
    if (r.GetDataLeft() <= 0) {
        PBC_SET_ERR(&err, "error on decoding value.PBDecode Value no more data.msg:%s field:%s.", name, fld);
        return false;
    }
    const int type = field.iDataType;
    if (type == PBBase::PBDT_MESSAGE) {
        PBC_SET_ERR(&err, "error on decoding value.PBDecode Value cant be table.msg:%s field:%s.", name, fld);
        return false;
    }
    if (type == PBBase::PBDT_BLOB || type == PBBase::PBDT_STRING) {
        const bool blob = type == PBBase::PBDT_BLOB;
        const char* s = nullptr;
        int len = 0;
        if (!(blob ? r.ReadBlob(s, len) : r.ReadString(s, len))) {
            PBC_SET_ERR(&err,
                        blob ? "error on decoding value.failed to get blob .msg:%s field:%s."
                             : "error on decoding value.failed to get string .msg:%s field:%s.",
                        name, fld);
            return false;
        }
        // The bytes are copied into a Lua string, so s need not outlive this call.
        setsvalue(m_L, out, luaS_newlstr(m_L, s, static_cast<size_t>(len)));
        // Strings of up to 4096 bytes appear inline in the text; longer strings and every blob
        // show only their length.
        if (tableText) {
            if (blob) {
                StringAppend(*tableText, "'BLOB(len:%d)'", len);
            } else if (len <= 4096) {
                *tableText += "'";
                tableText->append(s, static_cast<size_t>(len));
                *tableText += "'";
            } else {
                StringAppend(*tableText, "'String(len:%d)'", len);
            }
        }
        return true;
    }
    // The flag is passed to the signed 16-, 32- and 64-bit reads; the 8-bit and unsigned reads
    // take no such flag.
    const bool sign = field.bSignBitTransferSole;
    // threeNames picks formats with three %s: the message name is given twice, then the field
    // name.
    auto fail = [&](const char* fmt, bool threeNames) {
        if (threeNames) {
            PBC_SET_ERR(&err, fmt, name, name, fld);
        } else {
            PBC_SET_ERR(&err, fmt, name, fld);
        }
        return false;
    };
    auto setInt = [&](long long v, const char* fmt) {
        setnvalue(out, static_cast<lua_Number>(v));
        if (tableText) StringAppend(*tableText, fmt, v);
    };
    auto setFloat = [&](float f) {
        setnvalue(out, static_cast<lua_Number>(f));
        if (tableText) StringAppend(*tableText, "%.5f", static_cast<double>(f));
    };
    switch (type) {
        case PBBase::PBDT_INT8: {
            sbyte v = 0;
            if (!r.ReadSByte(v)) return fail("PBDeccode_Value error.int 8.msg_name:%s field:%s.%s.", true);
            setInt(v, "%lld");
            return true;
        }
        case PBBase::PBDT_INT16: {
            Int16 v = 0;
            if (!r.ReadInt16(v, sign))
                return fail("PBDeccode_Value error.int 16.msg_name:%s field:%s.%s.", true);
            setInt(v, "%lld");
            return true;
        }
        case PBBase::PBDT_INT32: {
            Int32 v = 0;
            if (!r.ReadInt32(v, sign))
                return fail("PBDeccode_Value error.int 32.msg_name:%s field:%s.%s.", true);
            setInt(v, "%lld");
            return true;
        }
        case PBBase::PBDT_INT64: {
            Int64 v = 0;
            if (!r.ReadInt64(v, sign))
                return fail("PBDeccode_Value error.int 64.msg_name:%s field:%s.%s.", true);
            // Converted to lua_Number; with a double lua_Number, magnitudes past 2^53 come back
            // rounded.
            setnvalue(out, static_cast<lua_Number>(v));
            if (tableText) StringAppend(*tableText, "%ld", static_cast<long>(v));
            return true;
        }
        case PBBase::PBDT_UINT8: {
            byte v = 0;
            if (!r.ReadByte(v)) return fail("PBDeccode_Value error.uint 8.msg_name:%s field:%s.%s.", true);
            setInt(v, "%llu");
            return true;
        }
        case PBBase::PBDT_UINT16: {
            UInt16 v = 0;
            if (!r.ReadUInt16(v))
                return fail("PBDeccode_Value error.uint 16 .msg_name:%s field:%s.%s.", true);
            setInt(v, "%llu");
            return true;
        }
        case PBBase::PBDT_UINT32: {
            UInt32 v = 0;
            if (!r.ReadUInt32(v))
                return fail("PBDeccode_Value error.uint 32 .msg_name:%s field:%s.%s.", true);
            setInt(v, "%llu");
            return true;
        }
        case PBBase::PBDT_UINT64: {
            UInt64 v = 0;
            if (!r.ReadUInt64(v)) return fail("PBDeccode_Value error.uint 64.msg_name:%s field:%s.%s.", true);
            setnvalue(out, static_cast<lua_Number>(v));
            if (tableText) StringAppend(*tableText, "%lu", static_cast<unsigned long>(v));
            return true;
        }
        case PBBase::PBDT_BOOL: {
            bool v = false;
            if (!r.ReadBool(v))
                return fail("PBDeccode_Value error.number bool.msg_name:%s field:%s.%s.", true);
            // Booleans become Lua booleans, not the numbers 0 and 1.
            setbvalue(out, v ? 1 : 0);
            if (tableText) *tableText += v ? "true" : "false";
            return true;
        }
        default:
            break;
    }
    // All float-like kinds share one float result; only the reader call and the error text differ.
    float f = 0;
    bool ok = false;
    const char* failText = nullptr;
    switch (type) {
        case PBBase::PBDT_FLOAT:
            ok = r.ReadFloat(f);
            failText = "error on decoding .value to get float val.msg:%s field:%s.";
            break;
        case PBBase::PBDT_FLOAT1000:
            ok = r.ReadFloat1000(f);
            failText = "error on decoding .value to get float1000 val.msg:%s field:%s.";
            break;
        case PBBase::PBDT_FLOAT100:
            ok = r.ReadFloat100(f);
            failText = "error on decoding .value to get float100 val.msg:%s field:%s.";
            break;
        case PBBase::PBDT_FLOAT10:
            ok = r.ReadFloat10(f);
            failText = "error on decoding .value to get float10 val.msg:%s field:%s.";
            break;
        case PBBase::PBDT_COORD:
            ok = r.ReadCoord(f);
            failText = "error on decoding .value to get coord val.msg:%s field:%s.";
            break;
        case PBBase::PBDT_PATH:
            // Path values also receive the member index, which is 0 outside a container.
            ok = r.ReadPath(f, index);
            failText = "error on decoding .value to get path val.msg:%s field:%s.";
            break;
        default:
            PBC_SET_ERR(&err, "error on decoding value.invalid field type:%d.msg:%s field:%s.", type, name,
                        fld);
            return false;
    }
    // failText has two %s, so the short form of fail is used.
    if (!ok) return fail(failText, false);
    setFloat(f);
    return true;
}

}  // namespace PBDecode
