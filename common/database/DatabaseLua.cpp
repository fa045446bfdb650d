// The script classes C_Database and C_QueryResult. Methods are plain C functions so that every argument is
// checked in the calling state and every error is raised there (a coroutine included).
#include <string>

#include "database/Database.h"
#include "lua/lua_bind_class.h"
#include "util/LogService.h"

namespace {

// The owning record of a result set handed to a script: freed by dbFreeRecordset or by the collector.
struct QueryResultOwner : lua_bind::user {
    // The base user keeps the raw pointer in m_p. The destructor deletes it and clears m_p, so a
    // record already emptied by freeQueryResultObject deletes nothing.
    explicit QueryResultOwner(QueryResult* qr) : user(qr) {}
    ~QueryResultOwner() override {
        delete static_cast<QueryResult*>(m_p);
        m_p = nullptr;
    }
};

// Both checks read the object from argument 1, the method's self.
Database* checkDb(lua_State* L) { return lua_bind::lua2object<Database>(L, 1); }
QueryResult* checkQr(lua_State* L) { return lua_bind::lua2object<QueryResult>(L, 1); }

// The statement argument: a StdString object (the binding layer's error otherwise).
const char* statementArg(lua_State* L, int idx) {
    StdString* s = lua_bind::lua2object<StdString>(L, idx);
    return s->c_str();
}

// Returns two values: the result set, owned by the script, or nil; and whether it was stored.
int db_query(lua_State* L) {
    Database* db = checkDb(L);
    const char* sql = statementArg(L, 2);
    int ok = 0;
    QueryResult* qr = db->LuaQuery(sql, &ok);
    pushOwnedQueryResult(L, qr);
    lua_pushboolean(L, ok != 0);
    return 2;
}

int db_execute(lua_State* L) {
    Database* db = checkDb(L);
    lua_pushboolean(L, db->LuaExecute(statementArg(L, 2)) ? 1 : 0);
    return 1;
}

int db_executeAndGetAffected(lua_State* L) {
    Database* db = checkDb(L);
    lua_pushnumber(L, db->LuaExecuteAndGetAffectedRows(statementArg(L, 2)));
    return 1;
}

int db_insertAndGetId(lua_State* L) {
    Database* db = checkDb(L);
    lua_pushnumber(L, db->LuaExecuteAndGetInsertId(statementArg(L, 2)));
    return 1;
}

// escape(text, buffer): the escaped text, also left in the buffer. A text that cannot be escaped is a script
// error: an empty answer would turn into a wrong statement.
int db_escape(lua_State* L) {
    Database* db = checkDb(L);
    size_t len = 0;
    const char* text = luaL_checklstring(L, 2, &len);
    StdString* out = lua_bind::lua2object<StdString>(L, 3);
    std::string escaped;
    if (!db->EscapeString(text, len, escaped)) return luaL_error(L, "escape failed: text of %d bytes", (int)len);
    // The escaped text replaces the buffer's contents and is pushed with its explicit length, so
    // zero bytes survive.
    out->_str = escaped;
    lua_pushlstring(L, out->_str.data(), out->_str.size());
    return 1;
}

// ---- C_QueryResult ---------------------------------------------------------------------------------------
uint32_t indexArg(lua_State* L) { return lua_bind::read<unsigned int>(L, 2); }

// Reads the field name as a Lua string of known length; getFieldIndex raises when the name is
// unknown.
uint32_t nameArg(lua_State* L, QueryResult* qr) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 2, &len);
    return qr->getFieldIndex(LuaString{s, len});
}

// SQL NULL becomes nil. A length of 0 on a nonempty text means lengths were not fetched: "abc"
// with length 0 is pushed as a C string, "abc".
void pushText(lua_State* L, QueryResult* qr, uint32_t idx) {
    Field& f = qr->field(idx);
    if (f.GetString() == nullptr) {
        lua_pushnil(L);
        return;
    }
    LuaString b = f.GetBinary2();
    if (b.len == 0 && f.GetString()[0] != '\0') {
        lua_pushstring(L, f.GetString());  // length not fetched
    } else {
        lua_pushlstring(L, b.str, b.len);
    }
}

// The order must match the tags table in qr_getByIndex, which is indexed by the kind.
enum Kind { K_INT, K_UINT, K_FLOAT, K_STRING, K_BOOL, K_BINARY, K_LONG, K_ULONG };

// Does no bounds check of its own; each caller checks the index or looks it up by name first.
void pushField(lua_State* L, QueryResult* qr, uint32_t idx, Kind kind) {
    Field& f = qr->field(idx);
    switch (kind) {
        case K_INT: lua_pushnumber(L, f.GetInt32()); break;
        case K_UINT: lua_pushnumber(L, f.GetUInt32()); break;
        case K_FLOAT: lua_pushnumber(L, f.GetFloat()); break;
        case K_STRING: pushText(L, qr, idx); break;
        case K_BOOL: lua_pushboolean(L, f.GetBool() ? 1 : 0); break;
        case K_BINARY: {
            LuaString b = f.GetBinary2();
            lua_pushlstring(L, b.str, b.len);
            break;
        }
        // 64-bit values become lua_Number. As a double, 2^53+1 comes out as 2^53.
        case K_LONG: lua_pushnumber(L, static_cast<lua_Number>(f.GetInt64())); break;
        case K_ULONG: lua_pushnumber(L, static_cast<lua_Number>(f.GetUInt64())); break;
    }
}

template <Kind K>
int qr_getByIndex(lua_State* L) {
    static const char* const tags[] = {"GetInt32", "GetUInt32", "GetFloat", "getDBDataError",
                                       "GetBool",  "GetBinary2", "GetLong", "GetULong"};
    QueryResult* qr = checkQr(L);
    // The scope is opened before the index is checked, because checkIndex and getFieldIndex raise
    // through fieldError without a state of their own.
    QueryResultCallScope scope(qr, L);
    const uint32_t idx = indexArg(L);
    // No value is returned when the check fails without raising.
    if (!qr->checkIndex(idx, tags[K])) return 0;
    pushField(L, qr, idx, K);
    return 1;
}

template <Kind K>
int qr_getByName(lua_State* L) {
    QueryResult* qr = checkQr(L);
    QueryResultCallScope scope(qr, L);
    pushField(L, qr, nameArg(L, qr), K);
    return 1;
}

int qr_nextRow(lua_State* L) {
    lua_pushboolean(L, checkQr(L)->NextRow() ? 1 : 0);
    return 1;
}
int qr_fieldCount(lua_State* L) {
    lua_pushnumber(L, checkQr(L)->GetFieldCount());
    return 1;
}
int qr_rowCount(lua_State* L) {
    lua_pushnumber(L, checkQr(L)->GetRowCount());
    return 1;
}
int qr_getFieldIndex(lua_State* L) {
    QueryResult* qr = checkQr(L);
    QueryResultCallScope scope(qr, L);
    lua_pushnumber(L, nameArg(L, qr));
    return 1;
}

// Pushes the class metatable, sets each function as a named field, then pops the metatable so the
// stack ends as it began.
void setMethods(lua_State* L, const char* cls, const luaL_Reg* methods) {
    lua_bind::push_meta(L, cls);
    for (const luaL_Reg* m = methods; m->name != nullptr; ++m) {
        lua_pushcfunction(L, m->func, m->name);
        lua_setfield(L, -2, m->name);
    }
    lua_pop(L, 1);
}

// Both tables end in a null entry; setMethods stops at the null name.
const luaL_Reg kDatabaseMethods[] = {{"query", db_query},
                                     {"execute", db_execute},
                                     {"executeAndGetAffected", db_executeAndGetAffected},
                                     {"insertAndGetId", db_insertAndGetId},
                                     {"escape", db_escape},
                                     {nullptr, nullptr}};

const luaL_Reg kQueryResultMethods[] = {{"nextRow", qr_nextRow},
                                        {"fieldCount", qr_fieldCount},
                                        {"rowCount", qr_rowCount},
                                        {"getFieldIndex", qr_getFieldIndex},
                                        {"getInt", qr_getByIndex<K_INT>},
                                        {"getUInt", qr_getByIndex<K_UINT>},
                                        {"getFloat", qr_getByIndex<K_FLOAT>},
                                        {"getString", qr_getByIndex<K_STRING>},
                                        {"getBool", qr_getByIndex<K_BOOL>},
                                        {"getBinary", qr_getByIndex<K_BINARY>},
                                        {"getIntField", qr_getByName<K_INT>},
                                        {"getUIntField", qr_getByName<K_UINT>},
                                        {"getFloatField", qr_getByName<K_FLOAT>},
                                        {"getStringField", qr_getByName<K_STRING>},
                                        {"getBoolField", qr_getByName<K_BOOL>},
                                        {"getBinaryField", qr_getByName<K_BINARY>},
                                        {"getLongField", qr_getByName<K_LONG>},
                                        {"getULongField", qr_getByName<K_ULONG>},
                                        {nullptr, nullptr}};

}  // namespace

// Each class is added before its methods are set on its metatable.
void regDatabaseClasses(lua_State* L) {
    lua_bind::class_add<QueryResult>(L, "C_QueryResult");
    setMethods(L, "C_QueryResult", kQueryResultMethods);
    lua_bind::class_add<Database>(L, "C_Database");
    setMethods(L, "C_Database", kDatabaseMethods);
}

// A null result is pushed as nil so the script can test it. Otherwise an owner record is built in
// place in new userdata, and the C_QueryResult metatable is set so it works as a result object.
void pushOwnedQueryResult(lua_State* L, QueryResult* qr) {
    if (qr == nullptr) {
        lua_pushnil(L);
        return;
    }
    luaL_checkstack(L, 2, "pushOwnedQueryResult");
    void* block = lua_newuserdata(L, sizeof(QueryResultOwner));
    new (block) QueryResultOwner(qr);
    lua_bind::detail::set_class_meta(L, lua_bind::class_name<QueryResult>::registry_key());
}

// Deletes the result now rather than at collection, clears the pointer, then removes the metatable
// so the value no longer acts as a C_QueryResult.
bool freeQueryResultObject(lua_State* L, int idx) {
    lua_bind::user* rec = lua_bind::object_record<QueryResult>(L, idx);
    if (rec == nullptr) return false;
    IF_OK(rec->m_p != nullptr) {
        delete static_cast<QueryResult*>(rec->m_p);
        rec->m_p = nullptr;
    }
    lua_pushnil(L);
    // The pushed nil shifts negative indices by one: -1 becomes -2, while a positive index stays
    // the same.
    lua_setmetatable(L, idx < 0 ? idx - 1 : idx);
    return true;
}
