// JSON decoder of the cjson module. The text is delimited by its length (views are not terminated): the
// position at the length, like a zero byte, reads as the end of the text, and nothing beyond it is read.
// Values are built with the runtime's own table and string functions, as the matching API calls would
// (same layouts, same collector steps and barriers), without the API's per-call overhead: every value is
// anchored on the stack before the next collector step.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lauxlib.h"
#include "lgc.h"
#include "lobject.h"
#include "lstate.h"
#include "lstring.h"
#include "ltable.h"
#include "lua/cjson_codec.h"
#include "util/LogService.h"

namespace {

struct json_token_t {
    json_token_type_t type;
    int index;
    union {
        const char* string;
        double number;
        int boolean;
    } value;
    size_t string_len;
};

struct json_parse_t {
    lua_State* L;
    const char* data;
    const char* ptr;
    const char* end;
    strbuf_t* tmp;
    json_config_t* cfg;
    int current_depth;
    size_t data_length;
    bool reuse;
    int obj_idx;        // next reuse upvalue for an object
    int arr_idx;        // next reuse upvalue for an array
    Table* key_anchor;  // the configuration's key cache anchor for this call, or null: no caching
};

const char* const k_tokenNames[] = {"T_OBJ_BEGIN", "T_OBJ_END",    "T_ARR_BEGIN", "T_ARR_END", "T_STRING",
                                    "T_NUMBER",    "T_BOOLEAN",    "T_NULL",      "T_COLON",   "T_COMMA",
                                    "T_END",       "T_WHITESPACE", "T_ERROR",     "T_UNKNOWN"};

std::string bounded(const char* p, size_t n) {
    return std::string(p, n < CJSON_LOG_TEXT_MAX ? n : CJSON_LOG_TEXT_MAX);
}

inline int pos_of(const json_parse_t* j, const char* p) {
    return static_cast<int>(p - j->data);
}

inline void set_error(json_token_t* t, const json_parse_t* j, const char* at, const char* msg) {
    t->type = T_ERROR;
    t->index = pos_of(j, at);
    t->value.string = msg;
}

inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "uXXXX" at p (p points at the 'u'); -1 when malformed or cut by the end of the text.
int read_hex4(const char* p, const char* end) {
    if (end - p < 5) return -1;
    int v = 0;
    for (int i = 1; i <= 4; ++i) {
        int h = hexval(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

int put_utf8(char* o, unsigned cp) {
    if (cp < 0x80) {
        o[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<char>(0xC0 | (cp >> 6));
        o[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<char>(0xE0 | (cp >> 12));
        o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<char>(0xF0 | (cp >> 18));
    o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// A string token; j->ptr is on the opening quote. The decoded bytes never outnumber the raw ones, and
// tmp holds more than the whole text, so writing needs no checks.
void next_string_token(json_parse_t* j, json_token_t* t) {
    const char* start = j->ptr + 1;
    const char* p = start;
    const char* end = j->end;
    // Fast path: no escape before the closing quote, the bytes stay where they are. Eight bytes at a time
    // while they last: a byte that is a quote, a backslash or zero shows as the lowest flagged byte (the
    // zero-byte test flags nothing below the first real match).
    while (end - p >= 8) {
        uint64_t w;
        memcpy(&w, p, sizeof(w));
        const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        const uint64_t hit = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones) & ~w)) & highs;
        if (hit) {
            p += __builtin_ctzll(hit) / 8;
            break;
        }
        p += 8;
    }
    while (p < end && *p != '"' && *p != '\\' && *p != 0) ++p;
    if (p < end && *p == '"') {
        t->type = T_STRING;
        t->value.string = start;
        t->string_len = static_cast<size_t>(p - start);
        j->ptr = p + 1;
        return;
    }
    strbuf_t* tmp = j->tmp;
    char* o = tmp->buf;
    memcpy(o, start, static_cast<size_t>(p - start));
    o += p - start;
    for (;;) {
        if (p >= end || *p == 0) {
            set_error(t, j, p, "unexpected end of string");
            return;
        }
        char c = *p;
        if (c == '"') break;
        if (c != '\\') {
            *o++ = c;
            ++p;
            continue;
        }
        if (p + 1 >= end) {
            // The end of the text reads like a zero byte, which is no escape letter.
            set_error(t, j, p, "invalid escape code");
            return;
        }
        unsigned char e = static_cast<unsigned char>(p[1]);
        if (e == 'u') {
            int cp = read_hex4(p + 1, end);
            if (cp < 0) {
                set_error(t, j, p, "invalid unicode escape code");
                return;
            }
            const char* next = p + 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                set_error(t, j, p, "invalid unicode escape code");
                return;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate must be followed by an escaped low surrogate.
                if (end - next < 6 || next[0] != '\\' || next[1] != 'u') {
                    set_error(t, j, p, "invalid unicode escape code");
                    return;
                }
                int lo = read_hex4(next + 1, end);
                if (lo < 0xDC00 || lo > 0xDFFF) {
                    set_error(t, j, p, "invalid unicode escape code");
                    return;
                }
                cp = 0x10000 + (((cp & 0x3FF) << 10) | (lo & 0x3FF));
                next += 6;
            }
            o += put_utf8(o, static_cast<unsigned>(cp));
            p = next;
            continue;
        }
        char r = j->cfg->escape2char[e];
        if (!r) {
            set_error(t, j, p, "invalid escape code");
            return;
        }
        *o++ = r;
        p += 2;
    }
    t->type = T_STRING;
    t->value.string = tmp->buf;
    t->string_len = static_cast<size_t>(o - tmp->buf);
    tmp->length = t->string_len;
    j->ptr = p + 1;
}

inline bool literal(const json_parse_t* j, const char* word, size_t n) {
    return static_cast<size_t>(j->end - j->ptr) >= n && memcmp(j->ptr, word, n) == 0;
}

void next_token(json_parse_t* j, json_token_t* t) {
    const json_token_type_t* ch2token = j->cfg->ch2token;
    json_token_type_t type;
    for (;;) {
        if (j->ptr >= j->end) {
            t->type = T_END;
            t->index = pos_of(j, j->ptr);
            return;
        }
        type = ch2token[static_cast<unsigned char>(*j->ptr)];
        if (type != T_WHITESPACE) break;
        ++j->ptr;
    }
    t->index = pos_of(j, j->ptr);
    if (type == T_END) {  // zero byte
        t->type = T_END;
        return;
    }
    if (type == T_ERROR) {
        set_error(t, j, j->ptr, "invalid token");
        return;
    }
    if (type != T_UNKNOWN) {
        t->type = type;
        ++j->ptr;
        return;
    }
    char c = *j->ptr;
    if (c == '"') {
        next_string_token(j, t);
        return;
    }
    if (c == 't' && literal(j, "true", 4)) {
        t->type = T_BOOLEAN;
        t->value.boolean = 1;
        j->ptr += 4;
        return;
    }
    if (c == 'f' && literal(j, "false", 5)) {
        t->type = T_BOOLEAN;
        t->value.boolean = 0;
        j->ptr += 5;
        return;
    }
    if (c == 'n' && literal(j, "null", 4)) {
        t->type = T_NULL;
        j->ptr += 4;
        return;
    }
    if (c == 't' || c == 'f') {
        set_error(t, j, j->ptr, "invalid token");
        return;
    }
    // A word is a number only when it spells inf or nan; any other (null misspelt, say) is a bad token.
    if ((c | 0x20) == 'n' || (c | 0x20) == 'i') {
        const bool spelled = j->end - j->ptr >= 3 &&
                             (strncasecmp(j->ptr, "inf", 3) == 0 || strncasecmp(j->ptr, "nan", 3) == 0);
        if (!spelled) {
            set_error(t, j, j->ptr, "invalid token");
            return;
        }
    }
    // Digits, signs, and the spelled-out forms (inf, infinity, nan in any case, hexadecimal).
    const char* endp = nullptr;
    double v = fpconv_strtod(j->ptr, j->end, &endp);
    if (endp == j->ptr) {
        set_error(t, j, j->ptr, "invalid number");
        return;
    }
    t->type = T_NUMBER;
    t->value.number = v;
    j->ptr = endp;
}

[[noreturn]] void throw_parse_error(json_parse_t* j, const char* exp, const json_token_t* t) {
    if (j->data_length > 0)
        SL_ERRO("error_json : size= " << j->data_length << ", body= " << bounded(j->data, j->data_length));
    const char* found = t->type == T_ERROR ? t->value.string : json_token_type_name(t->type);
    luaL_error(j->L, "Expected [%s] but found [%s] at character %d", exp, found, t->index + 1);
    abort();
}

[[noreturn]] void throw_reuse_error(json_parse_t* j, const char* what, int idx) {
    std::string text = bounded(j->data, j->data_length);
    luaL_error(j->L, "json has too many %s to decode, idx=%d, json=%s", what, idx, text.c_str());
    abort();
}

// luaL_checkstack, without the call when the frame already has the room.
inline void check_stack(lua_State* L, int n, const char* what) {
    if (L->ci->top - L->top >= n) return;
    luaL_checkstack(L, n, what);
}

void decode_descend(json_parse_t* j, const json_token_t* t) {
    if (++j->current_depth > j->cfg->decode_max_depth) {
        luaL_error(j->L, "Found too many nested data structures (%d) at character %d", j->current_depth,
                   t->index);
    }
    // Each level holds its table and a key on the script stack (more while members wait, see below).
    check_stack(j->L, 5, "json nesting");
}

// Pushes the table for a new object or array: a fresh one, or the next reuse table emptied.
void push_container(json_parse_t* j, bool array) {
    lua_State* L = j->L;
    if (!j->reuse) {
        lua_newtable(L);
        return;
    }
    int& idx = array ? j->arr_idx : j->obj_idx;
    int use = idx;
    idx += 2;
    if (use > CJSON_UV_LAST_REUSE) {
        if (array)
            throw_reuse_error(j, "array", idx);
        else
            throw_reuse_error(j, "table", idx);
    }
    lua_pushvalue(L, lua_upvalueindex(use));
    int tab = lua_gettop(L);
    if (array) {
        for (int i = 1;; i += 5) {
            lua_rawgeti(L, tab, i);
            bool has = !lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!has) break;
            for (int k = i; k < i + 5; ++k) {
                lua_pushnil(L);
                lua_rawseti(L, tab, k);
            }
        }
    } else {
        lua_pushnil(L);
        while (lua_next(L, tab)) {
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, tab);
        }
    }
}

// The stack slot at absolute index idx (1-based, as lua_gettop counts). Never kept across a call that can
// grow the stack.
inline TValue* slot_at(lua_State* L, int idx) {
    return L->base + (idx - 1);
}

// Pushes a new string (room was checked by the caller), then lets the collector step as lua_pushlstring does.
inline void push_string(lua_State* L, const char* s, size_t n) {
    setsvalue2s(L, L->top, luaS_newlstr(L, s, n));
    ++L->top;
    luaC_checkGC(L);
}

inline void push_number(lua_State* L, lua_Number v) {
    setnvalue(L->top, v);
    ++L->top;
}

// A key string (n > 0) through the configuration's key cache: a slot chosen by length and end bytes holds
// the last key seen there, kept alive by the anchor table, so a hit is one comparison instead of hashing
// and looking up the whole key.
void push_key_string(json_parse_t* j, const char* s, size_t n) {
    lua_State* L = j->L;
    Table* anchor = j->key_anchor;
    if (!anchor || n > CJSON_KEY_CACHE_MAX_LEN) {
        push_string(L, s, n);
        return;
    }
    json_config_t* cfg = j->cfg;
    const size_t h = (n * 7 + static_cast<unsigned char>(s[0]) * 31 + static_cast<unsigned char>(s[n - 1])) %
                     CJSON_KEY_CACHE_SLOTS;
    TString* key = cfg->keys[h];
    if (!key || key->tsv.len != n || memcmp(getstr(key), s, n) != 0) {
        key = luaS_newlstr(L, s, n);
        TValue v;
        setsvalue(L, &v, key);
        setobj2t(L, &anchor->array[h], &v);
        luaC_barriert(L, anchor, &v);
        cfg->keys[h] = key;
    }
    setsvalue2s(L, L->top, key);
    ++L->top;
    luaC_checkGC(L);
}

void push_key(json_parse_t* j, const char* s, size_t n) {
    // Keys made only of digits become numbers.
    size_t i = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i != n) {
        push_key_string(j, s, n);
        return;
    }
    if (n <= 9) {
        int v = 0;
        for (size_t k = 0; k < n; ++k) v = v * 10 + (s[k] - '0');
        push_number(j->L, v);
        return;
    }
    std::string digits(s, n);
    push_number(j->L, strtod(digits.c_str(), nullptr));
}

// t[*key] = *val, as lua_rawset stores it. Keys are strings or numbers made by push_key (never nil or NaN).
// A new table caches every metamethod as absent (its flags); like luaH_set, a store clears that cache, or
// a "__index" member would go unseen once the object is made a metatable.
inline void store(lua_State* L, Table* t, const TValue* key, const TValue* val) {
    TValue* slot = ttisstring(key) ? luaH_setstr(L, t, rawtsvalue(key)) : luaH_set(L, t, key);
    t->flags = 0;
    setobj2t(L, slot, val);
    luaC_barriert(L, t, val);
}

// t[i] = *val, as lua_rawseti stores it.
inline void store_index(lua_State* L, Table* t, int i, const TValue* val) {
    TValue* slot = i >= 1 && i <= t->sizearray ? &t->array[i - 1] : luaH_setnum(L, t, i);
    setobj2t(L, slot, val);
    luaC_barriert(L, t, val);
}

void parse_value(json_parse_t* j, json_token_t* t);

// Skips whitespace and consumes c when it comes next; otherwise the position is on the next token, which
// next_token reads as it would have.
inline bool accept(json_parse_t* j, char c) {
    if (j->ptr >= j->end) return false;
    if (*j->ptr == c) {
        ++j->ptr;
        return true;
    }
    const json_token_type_t* ch2token = j->cfg->ch2token;
    if (ch2token[static_cast<unsigned char>(*j->ptr)] != T_WHITESPACE) return false;
    while (j->ptr < j->end && ch2token[static_cast<unsigned char>(*j->ptr)] == T_WHITESPACE) ++j->ptr;
    if (j->ptr < j->end && *j->ptr == c) {
        ++j->ptr;
        return true;
    }
    return false;
}

// The next token where an object key is expected: strings are read directly.
inline void next_key(json_parse_t* j, json_token_t* t) {
    if (accept(j, '"')) {
        --j->ptr;
        t->index = pos_of(j, j->ptr);
        next_string_token(j, t);
        return;
    }
    next_token(j, t);
}

// New tables are made at their final size: the first members wait on the stack (up to
// k_pendingMax of them, and only near the top of the document so deep nesting keeps the stack
// small), then the table is made with room for them and filled; later members go in directly.
constexpr int k_pendingMax = 32;
constexpr int k_pendingDepth = 16;

// Stack slots a pending object needs: its pairs, the table and the two values flush_pending pushes.
constexpr int k_pendingObjectRoom = 2 * k_pendingMax + 3;

// Makes the table for the n pending entries above base + 1 (pairs for an object, values for an array),
// puts it in the slot base + 1 held for it, fills it and drops the entries.
void flush_pending(lua_State* L, int base, int n, bool array) {
    luaC_checkGC(L);
    Table* t = luaH_new(L, array ? n : 0, array ? 0 : n);
    sethvalue(L, slot_at(L, base + 1), t);
    const TValue* first = slot_at(L, base + 2);
    if (array) {
        for (int i = 0; i < n; ++i) store_index(L, t, i + 1, first + i);
    } else {
        // Members go in in text order, so that of two equal keys ("a" twice, or "1" and "01") the later wins.
        for (int i = 0; i < n; ++i) store(L, t, first + 2 * i, first + 2 * i + 1);
    }
    L->top = slot_at(L, base + 2);
}

void parse_object(json_parse_t* j, json_token_t* t) {
    lua_State* L = j->L;
    decode_descend(j, t);
    const int base = lua_gettop(L);
    int pending = j->reuse || j->current_depth > k_pendingDepth ? -1 : 0;  // -1: the table exists
    if (pending < 0) {
        push_container(j, false);
    } else {
        check_stack(L, k_pendingObjectRoom, "json object");
        setnilvalue(L->top);  // the table's slot
        ++L->top;
    }
    if (!accept(j, '}')) {
        next_key(j, t);
        for (;;) {
            if (t->type != T_STRING) throw_parse_error(j, "object key string", t);
            push_key(j, t->value.string, t->string_len);
            if (!accept(j, ':')) {
                next_token(j, t);
                throw_parse_error(j, "colon", t);
            }
            next_token(j, t);
            parse_value(j, t);
            if (pending < 0) {
                store(L, hvalue(slot_at(L, base + 1)), L->top - 2, L->top - 1);
                L->top -= 2;
            } else if (++pending == k_pendingMax) {
                flush_pending(L, base, pending, false);
                pending = -1;
            }
            if (accept(j, ',')) {
                next_key(j, t);
                continue;
            }
            if (accept(j, '}')) break;
            next_token(j, t);
            throw_parse_error(j, "comma or object end", t);
        }
    }
    if (pending >= 0) flush_pending(L, base, pending, false);
    --j->current_depth;
}

void parse_array(json_parse_t* j, json_token_t* t) {
    lua_State* L = j->L;
    decode_descend(j, t);
    const int base = lua_gettop(L);
    int pending = j->reuse || j->current_depth > k_pendingDepth ? -1 : 0;
    if (pending < 0) {
        push_container(j, true);
    } else {
        check_stack(L, k_pendingMax + 2, "json array");
        setnilvalue(L->top);  // the table's slot
        ++L->top;
    }
    if (!accept(j, ']')) {
        next_token(j, t);
        for (int i = 1;; ++i) {
            parse_value(j, t);
            if (pending < 0) {
                store_index(L, hvalue(slot_at(L, base + 1)), i, L->top - 1);
                --L->top;
            } else if (++pending == k_pendingMax) {
                flush_pending(L, base, pending, true);
                pending = -1;
            }
            if (accept(j, ',')) {
                next_token(j, t);
                continue;
            }
            if (accept(j, ']')) break;
            next_token(j, t);
            throw_parse_error(j, "comma or array end", t);
        }
    }
    if (pending >= 0) flush_pending(L, base, pending, true);
    --j->current_depth;
}

void parse_value(json_parse_t* j, json_token_t* t) {
    lua_State* L = j->L;
    switch (t->type) {
        case T_STRING:
            push_string(L, t->value.string, t->string_len);
            break;
        case T_NUMBER:
            push_number(L, t->value.number);
            break;
        case T_BOOLEAN:
            setbvalue(L->top, t->value.boolean);
            ++L->top;
            break;
        case T_OBJ_BEGIN:
            parse_object(j, t);
            break;
        case T_ARR_BEGIN:
            parse_array(j, t);
            break;
        case T_NULL:
            lua_pushlightuserdata(L, nullptr);
            break;
        default:
            throw_parse_error(j, "value", t);
    }
}

// The key cache's anchor: the environment of the configuration (upvalue 1 of the calling module function).
// Scripts cannot reach it (the debug library refuses C upvalues); should native code replace it, the cache
// starts over on the new table, or stays unused when the table has no room.
Table* key_anchor(lua_State* L, json_config_t* cfg) {
    lua_getfenv(L, lua_upvalueindex(CJSON_UV_CONFIG));
    Table* t = lua_type(L, -1) == LUA_TTABLE ? hvalue(L->top - 1) : nullptr;
    lua_pop(L, 1);
    if (t != cfg->key_anchor) {
        memset(cfg->keys, 0, sizeof(cfg->keys));
        cfg->key_anchor = t;
    }
    return t && t->sizearray >= CJSON_KEY_CACHE_SLOTS ? t : nullptr;
}

}  // namespace

const char* json_token_type_name(json_token_type_t t) {
    unsigned i = static_cast<unsigned>(t);
    return i < sizeof(k_tokenNames) / sizeof(k_tokenNames[0]) ? k_tokenNames[i] : "T_UNKNOWN";
}

void json_decode_text(lua_State* L, json_config_t* cfg, const char* text, size_t len, bool exact,
                      bool reuse) {
    if (len >= 2 && (text[0] == 0 || text[1] == 0))
        luaL_error(L, "JSON parser does not support UTF-16 or UTF-32");

    json_parse_t j;
    j.L = L;
    j.data = text;
    j.ptr = text;
    j.end = text + len;
    j.cfg = cfg;
    j.current_depth = 0;
    j.data_length = len;
    j.reuse = reuse;
    j.obj_idx = CJSON_UV_FIRST_REUSE;
    j.arr_idx = CJSON_UV_FIRST_REUSE + 1;
    j.tmp = &cfg->decode_buf;
    j.key_anchor = key_anchor(L, cfg);
    strbuf_reset_init(j.tmp, len);

    json_token_t t;
    next_token(&j, &t);
    parse_value(&j, &t);

    if (exact) {
        size_t consumed = static_cast<size_t>(j.ptr - j.data);
        if (consumed != len) {
            printf("json_len=%zu, _len=%zu\n", len, consumed);
            next_token(&j, &t);
            throw_parse_error(&j, "the end", &t);
        }
        return;
    }
    next_token(&j, &t);
    if (t.type != T_END) throw_parse_error(&j, "the end", &t);
}
