// Direct access to the script runtime's tables for the message codec (PB_Encode.cpp and PB_Decode.cpp
// only): reading fields and entries in place and storing decoded values without moving them through the
// script stack. Everything here runs on the thread of the state it is given. None of these functions runs a
// collector step, so values a caller holds outside the stack stay valid between them; a caller that stores a
// collectable value must let the collector step only after the value is anchored (a table on the stack).
#pragma once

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
    if (idx == 0 || lua_type(L, idx) != LUA_TTABLE) return nullptr;
    return static_cast<Table*>(const_cast<void*>(lua_topointer(L, idx)));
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
