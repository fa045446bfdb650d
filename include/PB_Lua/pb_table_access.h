// Direct access to the script runtime's tables for the message codec (PB_Encode.cpp and PB_Decode.cpp
// only): reading fields and entries in place and storing decoded values without moving them through the
// script stack. Everything here runs on the thread of the state it is given. None of these functions runs a
// collector step, so values a caller holds outside the stack stay valid between them; a caller that stores a
// collectable value must let the collector step only after the value is anchored (a table on the stack).
#pragma once

#include <cstddef>
#include <cstring>

#include "PB_Lua/PB_Base.h"
#include "lua.h"

#include "lgc.h"
#include "lobject.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"

namespace PBAccess {

// lua_checkstack(L, n), answered without the call when the room is already there (the call would then change
// nothing): the codec asks at every nesting level.
inline bool CheckStack(lua_State* L, int n) {
    const bool room = (L->top - L->base) + n <= LUAI_MAXCSTACK && L->ci->top >= L->top + n &&
                      L->stack_last - L->top > n;
    return room || lua_checkstack(L, n);
}

// The name cache at stack index idx (0 = none): null when there is none or it is no table.
inline Table* NameCacheAt(lua_State* L, int idx) {
    if (idx <= 0 || L->base + (idx - 1) >= L->top) return nullptr;
    const TValue* o = L->base + (idx - 1);
    return ttistable(o) ? hvalue(o) : nullptr;
}

// Stores v into a table slot as lua_rawset does: with the collector's barrier, and clearing the table's
// cache of absent metamethods (a new table marks them all absent; a stored key may be one).
inline void StoreSlot(lua_State* L, Table* t, TValue* slot, const TValue& v) {
    setobj2t(L, slot, &v);
    luaC_barriert(L, t, &v);
    t->flags = 0;
}

// The field's name as an interned string of L. With a name cache (a table indexed by iNameSerial, one per
// state) the string comes from there and is stored there the first time: hashing every name on every call
// would dominate small messages. Without a cache the string is anchored nowhere: use it before the next
// collector step.
inline TString* FieldName(lua_State* L, Table* nameCache, const PBBase::CPBFieldInfo& field) {
    const int serial = field.iNameSerial;
    if (nameCache) {
        const TValue* cached = serial >= 1 && serial <= nameCache->sizearray ? &nameCache->array[serial - 1]
                                                                             : luaH_getnum(nameCache, serial);
        if (ttisstring(cached)) return rawtsvalue(cached);
    }
    TString* name = luaS_newlstr(L, field.strFldName.data(), field.strFldName.size());
    if (nameCache) {
        TValue v;
        setsvalue(L, &v, name);
        StoreSlot(L, nameCache, luaH_setnum(L, nameCache, serial), v);
    }
    return name;
}

// t[key] for an interned string key (luaH_getstr, inline): the runtime's nil object when absent.
inline const TValue* GetStr(const Table* t, const TString* key) {
    const Node* n = &t->node[lmod(key->tsv.hash, sizenode(t))];
    do {
        const TValue* k = key2tval(n);
        if (ttisstring(k) && rawtsvalue(k) == key) return gval(n);
        n = gnext(n);
    } while (n);
    return luaO_nilobject;
}

// A message's table shape in one state, for the decoder: a prototype table made as a decode makes its table
// (sized by the field count, every field's name stored in id order, each with the value true) and where each
// field's key sits in it. A decoded table starts as a copy of the prototype's nodes (same keys, same chains),
// so storing a field is one slot write instead of a hash insertion. The placeholders keep every key alive
// through collector steps during the decode; the decoder clears those of absent fields before it answers. The
// shape is a userdata in the name cache under the negated message serial; the prototype is its environment.
//
// Scripts can reach the cache (debug.getfenv of the environment) and what hangs from it, so a shape is used only
// while it is plainly the one made here: a cache without metatable (a weak one could free a shape in the middle
// of a decode), a userdata of the shape's size without metatable, and its prototype unchanged (CopyShape).
struct TableShape {
    const Table* proto;  // the prototype it was made with (compared, never read through)
    int count;           // fields of the message
    int maxId;           // nodeOf holds ids 0..maxId
    int size;            // nodes of the prototype
    int nodeOf[1];       // node index of each id's key, -1 where there is no field; then the key of each node
};

// Where the shape's key list starts, and the shape's size in bytes.
inline size_t ShapeKeysAt(int maxId) {
    const size_t end = offsetof(TableShape, nodeOf) + sizeof(int) * (static_cast<size_t>(maxId) + 1);
    return (end + alignof(const TString*) - 1) / alignof(const TString*) * alignof(const TString*);
}
inline size_t ShapeBytes(int maxId, int size) {
    return ShapeKeysAt(maxId) + sizeof(const TString*) * static_cast<size_t>(size);
}
// The key each prototype node had when the shape was made (null for an empty node).
inline const TString** ShapeKeys(TableShape* shape) {
    return reinterpret_cast<const TString**>(reinterpret_cast<char*>(shape) + ShapeKeysAt(shape->maxId));
}
inline const TString* const* ShapeKeys(const TableShape* shape) {
    return reinterpret_cast<const TString* const*>(reinterpret_cast<const char*>(shape) +
                                                   ShapeKeysAt(shape->maxId));
}

inline Table* ShapePrototype(const TableShape* shape) {
    const Udata* u = reinterpret_cast<const Udata*>(shape) - 1;
    return u->uv.env;
}

// The shape of msg in the name cache, made and stored there the first time; null for a message without
// fields or without a cache. Runs no collector step.
inline TableShape* ShapeOf(lua_State* L, Table* nameCache, const PBBase::CPBMessageInfo& msg) {
    if (!nameCache || nameCache->metatable || msg.vecFieldInfo.empty()) return nullptr;
    const int count = static_cast<int>(msg.vecFieldInfo.size());
    const int maxId = static_cast<int>(msg.field_id_max);
    const TValue* cached = luaH_getnum(nameCache, -msg.iSerial);
    if (ttisuserdata(cached)) {
        Udata* u = rawuvalue(cached);
        TableShape* shape = reinterpret_cast<TableShape*>(u + 1);
        if (u->uv.len >= sizeof(TableShape) && !u->uv.metatable && shape->count == count &&
            shape->maxId == maxId && u->uv.len == ShapeBytes(maxId, shape->size))
            return shape;
        // Not one made here: made again in its place.
    }
    Table* proto = luaH_new(L, 0, count);
    const Node* const nodes = proto->node;
    const int size = sizenode(proto);
    Udata* u = luaS_newudata(L, ShapeBytes(maxId, size), proto);
    TableShape* shape = reinterpret_cast<TableShape*>(u + 1);
    shape->proto = proto;
    shape->count = count;
    shape->maxId = maxId;
    shape->size = size;
    shape->nodeOf[0] = -1;
    TValue yes;
    setbvalue(&yes, 1);
    for (int id = 1; id <= maxId; ++id) {
        const PBBase::CPBFieldInfo* field = msg.GetFldInfoById(id);
        shape->nodeOf[id] = -1;
        if (!field) continue;
        StoreSlot(L, proto, luaH_setstr(L, proto, FieldName(L, nameCache, *field)), yes);
    }
    // Every key found where the walk will write it (n keys never make a table of n nodes grow).
    if (proto->node != nodes || sizenode(proto) != size) return nullptr;
    for (int id = 1; id <= maxId; ++id) {
        const PBBase::CPBFieldInfo* field = msg.GetFldInfoById(id);
        if (!field) continue;
        const TValue* slot = GetStr(proto, FieldName(L, nameCache, *field));
        for (int i = 0; i < size; ++i) {
            if (gval(gnode(proto, i)) == slot) shape->nodeOf[id] = i;
        }
        if (shape->nodeOf[id] < 0) return nullptr;
    }
    const TString** keys = ShapeKeys(shape);
    for (int i = 0; i < size; ++i) {
        const TValue* k = key2tval(gnode(proto, i));
        keys[i] = ttisstring(k) ? rawtsvalue(k) : nullptr;
    }
    TValue v;
    setuvalue(L, &v, u);
    StoreSlot(L, nameCache, luaH_setnum(L, nameCache, -msg.iSerial), v);
    return shape;
}

// Gives the new table t (just made by lua_createtable with the shape's field count, nothing stored yet)
// the prototype's nodes. False, t unchanged, when the sizes differ.
inline bool CopyShape(Table* t, const TableShape* shape) {
    const Table* proto = ShapePrototype(shape);
    const int size = sizenode(proto);
    if (proto != shape->proto || sizenode(t) != size || t->sizearray != 0) return false;
    Node* const dst = t->node;
    const Node* const src = proto->node;
    // The prototype as made: each node's field name with true, or empty. A key whose value a script took
    // away is dead once the collector has passed, and a dead key must never get a value again.
    if (size != shape->size) return false;
    const TString* const* keys = ShapeKeys(shape);
    for (int i = 0; i < size; ++i) {
        const TValue* k = key2tval(&src[i]);
        const TValue* v = gval(&src[i]);
        if (keys[i] ? !(ttisstring(k) && rawtsvalue(k) == keys[i] && ttisboolean(v) && bvalue(v))
                    : !(ttisnil(k) && ttisnil(v)))
            return false;
    }
    std::memcpy(static_cast<void*>(dst), src, sizeof(Node) * static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        if (src[i].i_key.nk.next) dst[i].i_key.nk.next = dst + (src[i].i_key.nk.next - src);
    }
    t->lastfree = dst + (proto->lastfree - src);
    // Metamethod names may be among the keys.
    t->flags = 0;
    return true;
}

// The table's entries in the order of the runtime's traversal (lua_next): the array part, then the hash
// nodes, skipping empty slots. fn(key, value) answers false to stop (and ForEachEntry answers false). The
// table's parts are read again at every step, so a table that changes under the walk is never read out of
// bounds.
template <typename Fn>
bool ForEachEntry(Table* t, Fn&& fn) {
    for (int i = 0; i < t->sizearray; ++i) {
        const TValue v = t->array[i];
        if (ttisnil(&v)) continue;
        TValue k;
        setnvalue(&k, static_cast<lua_Number>(i + 1));
        if (!fn(k, v)) return false;
    }
    for (int i = 0; i < sizenode(t); ++i) {
        const Node* n = gnode(t, i);
        const TValue v = *gval(n);
        if (ttisnil(&v)) continue;
        if (!fn(*key2tval(n), v)) return false;
    }
    return true;
}

}  // namespace PBAccess
