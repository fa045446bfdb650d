// The script module cjson: instance set-up, the seven script functions and the LZF compressed form.
#include "lua/lua_cjson.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "analyst/TickAnalyst.h"
#include "lauxlib.h"
#include "liblzf/lzf.h"
#include "lua/cjson_codec.h"
#include "lua/lua_bind_value.h"
#include "util/GlobalVars.h"
#include "util/JsonString.h"
#include "util/LogService.h"

namespace {

using JsonStringObject = lua_bind::val2user<JsonString>;

// Registry key of the metatable that the shared result object gets in a state without the JsonString class.
char s_resultMetaKey;
const char* const k_configMeta = "cjson.config";

// Half-open ranges [p, p + n) and [buf, buf + size). With buf at 100 and size 50, a text at 140 of
// length 20 overlaps; one at 150 does not.
inline bool overlaps(const char* p, size_t n, const strbuf_t* s) {
    return p < s->buf + s->size && s->buf < p + n;
}

// Every module function is created with the configuration userdata as upvalue CJSON_UV_CONFIG.
inline json_config_t* config_of(lua_State* L) {
    return static_cast<json_config_t*>(lua_touserdata(L, lua_upvalueindex(CJSON_UV_CONFIG)));
}

// __gc of the configuration. Scripts can reach its metatable (debug.getregistry) and call it, or put it on
// other userdata: only a userdata of the configuration's size carrying that metatable is destroyed, once.
int json_destroy_config(lua_State* L) {
    // For userdata lua_objlen gives the block size. Only the registered metatable passes the
    // identity test below.
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_objlen(L, 1) != sizeof(json_config_t) || !lua_getmetatable(L, 1))
        return 0;
    luaL_getmetatable(L, k_configMeta);
    const bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (!ours) return 0;
    json_config_t* cfg = static_cast<json_config_t*>(lua_touserdata(L, 1));
    // The metatable goes before the buffers are freed, so a second call finds no metatable and
    // returns at the first test.
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    json_config_free(cfg);
    cfg->~json_config_t();
    return 0;
}

// __gc of the shared result object in a state without the JsonString class. The metatable can be
// put on other userdata with debug.setmetatable, so only a record of the right size and type is destroyed.
int json_destroy_result(lua_State* L) {
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_objlen(L, 1) != sizeof(JsonStringObject)) return 0;
    lua_bind::user* u = static_cast<lua_bind::user*>(lua_touserdata(L, 1));
    // The dynamic type of the record is checked, not only its size.
    if (!dynamic_cast<JsonStringObject*>(u)) return 0;
    u->~user();
    lua_pushnil(L);
    lua_setmetatable(L, 1);
    return 0;
}

// The view a script function works on: a string (decode_c only) or a live JsonString object.
struct ViewArg {
    JsonString* view;  // null for a string argument
    const char* text;
    size_t len;
};

// A string is accepted only when allow_string is set. Otherwise the argument must be a JsonString
// object, and one with a null str reads as empty text of length 0.
bool read_view_arg(lua_State* L, int idx, bool allow_string, ViewArg* out) {
    if (allow_string && lua_type(L, idx) == LUA_TSTRING) {
        out->view = nullptr;
        out->text = lua_tolstring(L, idx, &out->len);
        return true;
    }
    JsonString* js = lua_tojsonstring(L, idx);
    if (!js) return false;
    out->view = js;
    out->text = js->str ? js->str : "";
    out->len = js->str ? js->len : 0;
    return true;
}

int json_encode(lua_State* L) {
    // The analyst object lives for the whole call, including the encoding.
    CTickAnalyst analyst(ANALYST_LUA_JASON_ENCODE);
    json_config_t* cfg = config_of(L);
    // luaL_argerror raises, so a call with zero or several arguments never goes on.
    if (lua_gettop(L) != 1) luaL_argerror(L, 1, "expected 1 argument");
    if (!lua_istable(L, 1)) {
        // A non-table does not raise: it is printed and encodes as the empty array "[]".
        printf("error, json_encode expected a table value, got %s\n", luaL_typename(L, 1));
        lua_pushlstring(L, "[]", 2);
        return 1;
    }
    json_encode_table(L, cfg, 1);
    // The encoder output is copied into a new script string, so encode_buf can be reused at once.
    lua_pushlstring(L, cfg->encode_buf.buf, cfg->encode_buf.length);
    return 1;
}

int json_decode(lua_State* L) {
    CTickAnalyst analyst(ANALYST_LUA_JASON_DECODE);
    json_config_t* cfg = config_of(L);
    if (lua_gettop(L) != 1) luaL_argerror(L, 1, "expected 1 argument");
    int type = lua_type(L, 1);
    // A number argument is read through lua_tolstring as its string form.
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        luaL_error(L, "not support type to decode , type = %d", type);
    size_t len = 0;
    const char* text = lua_tolstring(L, 1, &len);
    // Compressed input (the marker byte first) is expanded into uncompress_buf, and text and len
    // are re-pointed there by reference. Other input passes as it is.
    json_uncompress(cfg, text, len);
    json_decode_text(L, cfg, text, len, false, false);
    return 1;
}

// Arguments are the table, an optional compress flag (default from auto_compress), an optional
// force flag and a threshold at 4. With threshold 100, a 80-byte text and no force, nothing is
// compressed. The result is no new string but the shared result object, pointed into encode_buf or
// decode_buf, so its contents change on the next call that writes those buffers.
int json_encode_c(lua_State* L) {
    CTickAnalyst analyst(ANALYST_LUA_JASON_ENCODEEX);
    json_config_t* cfg = config_of(L);
    int top = lua_gettop(L);
    if (top == 0) luaL_argerror(L, 1, "expected 1 argument");
    if (!lua_istable(L, 1))
        luaL_error(L, "type %s not supported, json_encode_c expected a table", luaL_typename(L, 1));
    bool compress = lua_isboolean(L, 2) ? lua_toboolean(L, 2) != 0 : cfg->encode_need_compress != 0;
    bool force = lua_isboolean(L, 3) ? lua_toboolean(L, 3) != 0 : false;
    long long threshold = top >= 4 ? lua_bind::read<int>(L, 4) : 0;

    json_encode_table(L, cfg, 1);
    const char* text = cfg->encode_buf.buf;
    size_t len = cfg->encode_buf.length;
    if (compress) json_compress(cfg, text, len, force, threshold);
    cfg->result->str = text;
    cfg->result->len = len;
    lua_pushvalue(L, lua_upvalueindex(CJSON_UV_RESULT));
    return 1;
}

int json_decode_c(lua_State* L) {
    CTickAnalyst analyst(ANALYST_LUA_JASON_DECODEEX);
    json_config_t* cfg = config_of(L);
    int top = lua_gettop(L);
    if (top == 0) luaL_argerror(L, 1, "expected 1 argument");
    ViewArg arg;
    if (!read_view_arg(L, 1, true, &arg))
        luaL_error(L, "not support type to decode_ex , type = %d", lua_type(L, 1));
    // Reuse is on only with exactly two arguments and a true second one.
    bool reuse = top == 2 && lua_isboolean(L, 2) && lua_toboolean(L, 2);
    // A JsonString object that held compressed text is re-pointed at the expanded copy. A string
    // argument keeps its original value.
    if (json_uncompress(cfg, arg.text, arg.len) && arg.view) {
        arg.view->str = arg.text;
        arg.view->len = arg.len;
    }
    json_decode_text(L, cfg, arg.text, arg.len, true, reuse);
    return 1;
}

// docompress and decompress: re-point a JsonString object at the compressed or expanded copy.
int rewrite_view(lua_State* L, const char* what, bool compress) {
    json_config_t* cfg = config_of(L);
    ViewArg arg;
    if (!read_view_arg(L, 1, false, &arg))
        luaL_error(L, "not support type to %s , type = %s", what, luaL_typename(L, 1));
    bool changed =
        compress ? json_compress(cfg, arg.text, arg.len, true, 0) : json_uncompress(cfg, arg.text, arg.len);
    if (changed) {
        arg.view->str = arg.text;
        arg.view->len = arg.len;
    }
    lua_pushboolean(L, changed);
    return 1;
}

int json_docompress(lua_State* L) {
    return rewrite_view(L, "docompress", true);
}
int json_decompress(lua_State* L) {
    return rewrite_view(L, "decompress", false);
}

// Only changes the default that encode_c uses when its second argument is not a boolean.
int json_auto_compress(lua_State* L) {
    config_of(L)->encode_need_compress = lua_bind::read<bool>(L, 1) ? 1 : 0;
    return 0;
}

struct ModuleFunction {
    const char* name;
    lua_CFunction fn;
};
// Each entry is registered with all eight upvalues of luaopen_cjson.
const ModuleFunction k_functions[] = {
    {"encode", json_encode},
    {"decode", json_decode},
    {"encode_c", json_encode_c},
    {"decode_c", json_decode_c},
    {"docompress", json_docompress},
    {"decompress", json_decompress},
    {"auto_compress", json_auto_compress},
};

// Sets the metatable of the shared result object: the JsonString class when this state has it.
void set_result_metatable(lua_State* L) {
    // Expects the result userdata on top. The JsonString class metatable is used when this state
    // registered it. Otherwise a fallback metatable whose only field is __gc is made once per
    // state and kept under s_resultMetaKey.
    lua_pushlightuserdata(L, lua_bind::class_name<JsonString>::registry_key());
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_istable(L, -1)) {
        lua_setmetatable(L, -2);
        return;
    }
    lua_pop(L, 1);
    lua_pushlightuserdata(L, &s_resultMetaKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushcclosure(L, json_destroy_result, 0, "json_destroy_result");
        lua_setfield(L, -2, "__gc");
        lua_pushlightuserdata(L, &s_resultMetaKey);
        lua_pushvalue(L, -2);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_setmetatable(L, -2);
}

}  // namespace

void json_config_init(json_config_t* cfg) {
    // Every byte starts as T_ERROR with no escape; only the characters set below differ.
    for (int i = 0; i < 256; ++i) {
        cfg->ch2token[i] = T_ERROR;
        cfg->escape2char[i] = 0;
    }
    cfg->ch2token[static_cast<unsigned char>('{')] = T_OBJ_BEGIN;
    cfg->ch2token[static_cast<unsigned char>('}')] = T_OBJ_END;
    cfg->ch2token[static_cast<unsigned char>('[')] = T_ARR_BEGIN;
    cfg->ch2token[static_cast<unsigned char>(']')] = T_ARR_END;
    cfg->ch2token[static_cast<unsigned char>(',')] = T_COMMA;
    cfg->ch2token[static_cast<unsigned char>(':')] = T_COLON;
    cfg->ch2token[static_cast<unsigned char>('\0')] = T_END;
    for (unsigned char c : {' ', '\t', '\n', '\r'}) cfg->ch2token[c] = T_WHITESPACE;
    // Characters that start a value need a closer look.
    for (unsigned char c : {'f', 'i', 'I', 'n', 'N', 't', '"', '+', '-'}) cfg->ch2token[c] = T_UNKNOWN;
    for (int c = '0'; c <= '9'; ++c) cfg->ch2token[c] = T_UNKNOWN;
    cfg->escape2char[static_cast<unsigned char>('"')] = '"';
    cfg->escape2char[static_cast<unsigned char>('\\')] = '\\';
    cfg->escape2char[static_cast<unsigned char>('/')] = '/';
    cfg->escape2char[static_cast<unsigned char>('b')] = '\b';
    cfg->escape2char[static_cast<unsigned char>('t')] = '\t';
    cfg->escape2char[static_cast<unsigned char>('n')] = '\n';
    cfg->escape2char[static_cast<unsigned char>('f')] = '\f';
    cfg->escape2char[static_cast<unsigned char>('r')] = '\r';
    cfg->escape2char[static_cast<unsigned char>('u')] = 'u';

    cfg->encode_sparse_convert = 1;
    cfg->encode_sparse_ratio = 2;
    cfg->encode_sparse_safe = 10;
    cfg->encode_max_depth = CJSON_DEFAULT_MAX_DEPTH;
    cfg->encode_invalid_numbers = 0;
    cfg->encode_number_precision = CJSON_DEFAULT_PRECISION;
    cfg->encode_keep_buffer = 1;
    cfg->encode_need_compress = 1;
    // The number format string is built from the precision set just above, so the two must change
    // together.
    set_number_format(cfg->number_ftm, cfg->encode_number_precision);
    cfg->decode_keep_buffer = 1;
    cfg->decode_invalid_numbers = 1;
    cfg->decode_max_depth = CJSON_DEFAULT_MAX_DEPTH;
    cfg->result = nullptr;

    // encode_buf takes encoder output, decode_buf takes json_compress output (marker plus block),
    // and uncompress_buf takes expanded text.
    strbuf_init(&cfg->encode_buf, CJSON_DEFAULT_ENCODE_BUF);
    strbuf_init(&cfg->decode_buf, CJSON_DEFAULT_DECODE_BUF);
    strbuf_init(&cfg->uncompress_buf, CJSON_DEFAULT_DECODE_BUF);
}

void json_config_free(json_config_t* cfg) {
    // Each buffer is freed only when it holds storage.
    if (cfg->encode_buf.buf) strbuf_free(&cfg->encode_buf);
    if (cfg->decode_buf.buf) strbuf_free(&cfg->decode_buf);
    if (cfg->uncompress_buf.buf) strbuf_free(&cfg->uncompress_buf);
}

bool json_compress(json_config_t* cfg, const char*& text, size_t& len, bool force, long long threshold) {
    // Returns false, leaving text and len untouched, when unforced text is at or under the
    // threshold. It does the same for text inside decode_buf, a length liblzf cannot take, and a
    // failed compression.
    if (!force && static_cast<long long>(len) <= threshold) return false;
    strbuf_t* out = &cfg->decode_buf;
    // A text that already lives in decode_buf (an earlier compressed view) would be overwritten while read.
    if (overlaps(text, len, out) || len >= UINT_MAX) return false;
    // The buffer holds at least len + 1 bytes, leaving at least len bytes of room after the
    // marker: 1000 bytes of text get at least 1000 bytes of room. liblzf returns 0 when its output
    // does not fit, which happens for text that does not shrink.
    strbuf_resize(out, len + 1);
    out->buf[0] = static_cast<char>(CJSON_COMPRESS_MARK);
    size_t room = out->size - 1;
    // liblzf takes unsigned lengths, so the room passed is capped at UINT_MAX.
    if (room > UINT_MAX) room = UINT_MAX;
    unsigned n = lzf_compress(text, static_cast<unsigned>(len), out->buf + 1, static_cast<unsigned>(room));
    if (n == 0) {
        SL_ERRO("lzf_compress fail, src_len=" << len << ", decode_buf_size=" << out->size);
        return false;
    }
    if (g_GlobalVars.bTraceLZFDecompress) SL_INFO("lzf_compress ok, src_len=" << len << ", new_len=" << n);
    out->length = 1 + static_cast<size_t>(n);
    text = out->buf;
    len = out->length;
    return true;
}

bool json_uncompress(json_config_t* cfg, const char*& text, size_t& len) {
    // The compressed form is one marker byte and then the LZF block; anything else is left for the
    // caller to use as it is.
    if (len == 0 || static_cast<unsigned char>(text[0]) != CJSON_COMPRESS_MARK) return false;
    strbuf_t* out = &cfg->uncompress_buf;
    const char* block = text + 1;
    size_t block_len = len - 1;
    // An empty block, a block too long for liblzf, or input that sits in the output buffer itself
    // (a decompressed text that again starts with the marker) cannot be expanded.
    if (block_len == 0 || block_len >= UINT_MAX || overlaps(text, len, out)) {
        SL_ERRO("lzf_decompress fail, errno=0, src_len=" << len << ", decode_buf_size=" << out->size);
        return false;
    }
    // errno is cleared before each try so an old value is not read as this failure. liblzf sets
    // E2BIG when the output is too small: the buffer doubles and the block is tried again, 4096 to
    // 8192 to 16384 for text near 10000 bytes. Any other error ends the attempt.
    for (;;) {
        size_t room = out->size < UINT_MAX ? out->size : UINT_MAX;
        errno = 0;
        unsigned n =
            lzf_decompress(block, static_cast<unsigned>(block_len), out->buf, static_cast<unsigned>(room));
        if (n > 0) {
            if (g_GlobalVars.bTraceLZFDecompress)
                SL_INFO("lzf_decompress ok, src_len=" << len << ", new_len=" << n);
            out->length = n;
            text = out->buf;
            len = n;
            return true;
        }
        int err = errno;
        if (err == E2BIG && out->size < CJSON_MAX_UNCOMPRESS_LEN) {
            SL_DEBUG("lzf_decompress , buffer not enough, src_len=" << block_len
                                                                    << ", decode_buf_size=" << out->size);
            size_t want = out->size * 2;
            // The doubling rule of the buffer may quadruple; never past the cap.
            if (want >= CJSON_MAX_UNCOMPRESS_LEN) want = CJSON_MAX_UNCOMPRESS_LEN - 1;
            strbuf_resize(out, want);
            continue;
        }
        SL_ERRO("lzf_decompress fail, errno=" << err << ", src_len=" << len
                                              << ", decode_buf_size=" << out->size);
        return false;
    }
}

// Leaves the stack as it found it: lua_getmetatable pushes one table, each registry lookup is
// pushed and popped, and the last pop removes the metatable. The size test keeps records smaller
// than a user record out before the cast.
JsonString* lua_tojsonstring(lua_State* L, int idx) {
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_objlen(L, idx) < sizeof(lua_bind::user)) return nullptr;
    luaL_checkstack(L, 3, "lua_tojsonstring");
    if (!lua_getmetatable(L, idx)) return nullptr;
    lua_pushlightuserdata(L, lua_bind::class_name<JsonString>::registry_key());
    lua_rawget(L, LUA_REGISTRYINDEX);
    bool ok = lua_rawequal(L, -1, -2);
    lua_pop(L, 1);
    if (!ok) {
        lua_pushlightuserdata(L, &s_resultMetaKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        ok = lua_rawequal(L, -1, -2);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    if (!ok) return nullptr;
    // The metatable can be forged with debug.setmetatable: the record must also be a JsonString one.
    lua_bind::user* u = static_cast<lua_bind::user*>(lua_touserdata(L, idx));
    // Both the owning and the pointing JsonString records are accepted; any other record type
    // gives null.
    if (!dynamic_cast<lua_bind::val2user<JsonString>*>(u) &&
        !dynamic_cast<lua_bind::ptr2user<JsonString>*>(u))
        return nullptr;
    return static_cast<JsonString*>(u->m_p);
}

int luaopen_cjson(lua_State* L) {
    cjson_init_tables();
    // The module, the eight upvalues and one function's copies of them, with room to spare.
    luaL_checkstack(L, 2 * CJSON_UV_LAST_REUSE + 4, "luaopen_cjson");
    int base = lua_gettop(L);
    lua_newtable(L);  // base + 1: the module

    // Upvalue 1: the configuration, freed by its __gc.
    void* block = lua_newuserdata(L, sizeof(json_config_t));
    // The userdata memory belongs to the collector, so the object is destroyed only through
    // json_destroy_config.
    json_config_t* cfg = new (block) json_config_t();
    // luaL_newmetatable returns 0 when the name is already registered, as on a second open in one
    // state, and the existing metatable with its __gc is reused.
    if (luaL_newmetatable(L, k_configMeta)) {
        lua_pushcclosure(L, json_destroy_config, 0, "json_destroy_config");
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    json_config_init(cfg);
    // The decoder's key cache keeps its strings alive in the configuration's environment.
    lua_createtable(L, CJSON_KEY_CACHE_SLOTS, 0);
    lua_setfenv(L, -2);

    // Upvalue 2: the shared result object, a JsonString owned by its userdata.
    block = lua_newuserdata(L, sizeof(JsonStringObject));
    JsonStringObject* result = new (block) JsonStringObject();
    // encode_c writes its result through this pointer into the JsonString held by the result
    // userdata.
    cfg->result = static_cast<JsonString*>(result->m_p);
    set_result_metatable(L);

    // Upvalues 3 to 8: reuse tables (objects 3, 5, 7; arrays 4, 6, 8).
    for (int i = CJSON_UV_FIRST_REUSE; i <= CJSON_UV_LAST_REUSE; ++i) lua_newtable(L);

    const int nup = CJSON_UV_LAST_REUSE;
    for (const ModuleFunction& f : k_functions) {
        // Upvalue i is copied from base + 1 + i, so the configuration at base + 2 becomes upvalue
        // 1.
        for (int i = 1; i <= nup; ++i) lua_pushvalue(L, base + 1 + i);
        lua_pushcclosure(L, f.fn, nup, f.name);
        lua_setfield(L, base + 1, f.name);
    }
    lua_settop(L, base + 1);

    // cjson.null is a light userdata holding a null pointer.
    lua_pushlightuserdata(L, nullptr);
    lua_setfield(L, -2, "null");
    lua_pushliteral(L, "cjson");
    lua_setfield(L, -2, "_NAME");
    lua_pushliteral(L, "2.1.0");
    lua_setfield(L, -2, "_VERSION");

    // The module is both set as the global cjson and returned.
    lua_pushvalue(L, -1);
    lua_setglobal(L, "cjson");
    return 1;
}

// Strings and numbers give their bytes, and lua_tolstring turns a number into a string in its
// slot. A JsonString object gives its view, cut to the integer at idx + 1 when one is given. For a
// view of 10 bytes, 4 gives 4 and 20 keeps 10. A negative length raises an argument error.
bool lua_tojsonbytes(lua_State* L, int idx, const char*& data, size_t& len) {
    const int t = lua_type(L, idx);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        data = lua_tolstring(L, idx, &len);
        return true;
    }
    JsonString* js = lua_tojsonstring(L, idx);
    if (js == nullptr) return false;
    size_t n = js->str != nullptr ? js->len : 0;
    if (!lua_isnoneornil(L, idx + 1)) {
        const lua_Integer want = luaL_checkinteger(L, idx + 1);
        if (want < 0) luaL_argerror(L, idx + 1, "negative length");
        if (static_cast<size_t>(want) < n) n = static_cast<size_t>(want);
    }
    data = js->str != nullptr ? js->str : "";
    len = n;
    return true;
}
