// JSON encoder of the cjson module. It walks tables in the runtime's own table structure (array part and
// hash nodes) instead of moving every key and value through the script stack.
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "lauxlib.h"
#include "lua/cjson_codec.h"
#include "util/LogService.h"

#include "lobject.h"
#include "lstate.h"
#include "ltable.h"

namespace {

// Bundles the Lua state, the module config (depth limit, number format, scratch vector) and the
// output buffer, so the recursive encoders pass one reference.
struct Encoder {
    lua_State* L;
    json_config_t* cfg;
    strbuf_t* out;
};

// Logs at most CJSON_LOG_TEXT_MAX bytes of the text encoded so far, then raises a Lua error;
// luaL_error leaves the function, so the partial output stays in the buffer.
[[noreturn]] void log_and_raise(Encoder& e, const char* msg) {
    size_t n = e.out->length < CJSON_LOG_TEXT_MAX ? e.out->length : CJSON_LOG_TEXT_MAX;
    SL_ERRO("Cannot serialise, encoded json : " << std::string(e.out->buf, n));
    luaL_error(e.L, "%s", msg);
    abort();  // luaL_error does not return
}

[[noreturn]] void encode_exception(Encoder& e, int type, const char* reason) {
    char msg[160];
    // The message is cut at 160 bytes by snprintf if the type name and reason are longer.
    snprintf(msg, sizeof(msg), "Cannot serialise %s: %s", lua_typename(e.L, type), reason);
    log_and_raise(e, msg);
}

inline void append_int(strbuf_t* s, int i) {
    const cjson_tables_t& t = g_cjsonTables;
    strbuf_ensure_empty_length(s, 12);
    // INT_MIN cannot be negated in int, so it goes through snprintf instead of the digit tables.
    if (i == INT_MIN) {
        s->length += static_cast<size_t>(snprintf(s->buf + s->length, 12, "%d", i));
        return;
    }
    unsigned u;
    if (i < 0) {
        strbuf_append_char_unsafe(s, '-');
        u = static_cast<unsigned>(-i);
    } else {
        u = static_cast<unsigned>(i);
    }
    // Groups of four digits come from the tables: 123456789 gives hi = 1, then pad4[2345] and
    // pad4[6789], so "1" "2345" "6789".
    if (u < 10000) {
        strbuf_append_mem_unsafe(s, t.dec[u], t.dec_len[u]);
    } else if (u < 100000000) {
        unsigned hi = u / 10000;
        strbuf_append_mem_unsafe(s, t.dec[hi], t.dec_len[hi]);
        strbuf_append_mem_unsafe(s, t.pad4[u % 10000], 4);
    } else {
        unsigned hi = u / 100000000;
        strbuf_append_mem_unsafe(s, t.dec[hi], t.dec_len[hi]);
        strbuf_append_mem_unsafe(s, t.pad4[(u / 10000) % 10000], 4);
        strbuf_append_mem_unsafe(s, t.pad4[u % 10000], 4);
    }
}

void append_number(Encoder& e, double d) {
    // Whole numbers in int range print without a fraction: 3.0 gives "3", and -0.0 compares equal
    // to 0 and gives "0". NaN fails both range tests and falls through.
    if (d >= -2147483648.0 && d <= 2147483647.0) {
        int i = static_cast<int>(d);
        if (static_cast<double>(i) == d) {
            append_int(e.out, i);
            return;
        }
    }
    if (std::isnan(d) || std::isinf(d)) encode_exception(e, LUA_TNUMBER, "must not be NaN or Inf");
    strbuf_ensure_empty_length(e.out, FPCONV_G_FMT_BUFSIZE);
    char* o = e.out->buf + e.out->length;
    // The short 16-digit form returns 0 when it does not apply, and the configured format then
    // writes the number.
    int n = e.cfg->encode_number_precision == 16 ? fpconv_g16_short(o, d) : 0;
    if (n == 0) n = fpconv_g_fmt(o, d, e.cfg->number_ftm);
    e.out->length += static_cast<size_t>(n);
}

void append_string(strbuf_t* s, const char* str, size_t len) {
    const cjson_tables_t& t = g_cjsonTables;
    // Worst case every byte becomes \u00XX; reserving up front keeps the loop free of checks.
    strbuf_ensure_empty_length(s, len * 6 + 2);
    char* o = s->buf + s->length;
    *o++ = '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(str);
    const unsigned char* end = p + len;
    // Bytes with esc_len 0 are copied as runs; every other byte is replaced by its table escape.
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && t.esc_len[*p] == 0) ++p;
        if (p != run) {
            memcpy(o, run, static_cast<size_t>(p - run));
            o += p - run;
        }
        if (p < end) {
            unsigned n = t.esc_len[*p];
            memcpy(o, t.esc[*p], n);
            o += n;
            ++p;
        }
    }
    *o++ = '"';
    s->length = static_cast<size_t>(o - s->buf);
}

void encode_value(Encoder& e, const TValue* v, int depth);

void encode_table(Encoder& e, Table* t, int depth) {
    if (depth > e.cfg->encode_max_depth) {
        char msg[80];
        snprintf(msg, sizeof(msg), "Cannot serialise, excessive nesting (%d)", depth);
        log_and_raise(e, msg);
    }
    // Reads the array part and the hash nodes directly, so nils in either part are holes or
    // deleted entries.
    const int A = t->sizearray;
    const TValue* arr = t->array;
    const int nodes = sizenode(t);

    // Array or object: every live hash entry needs a positive number key.
    bool object = false;
    // h counts live hash entries; kmin and kmax hold the lowest and highest integer parts of their
    // keys.
    int h = 0, kmin = INT_MAX, kmax = 0;
    for (int i = 0; i < nodes; ++i) {
        const Node* n = gnode(t, i);
        if (ttisnil(gval(n))) continue;
        const TValue* k = key2tval(n);
        double d = ttisnumber(k) ? nvalue(k) : 0;
        // A non-number key, a key of zero or less (NaN included), or one of at least 2^31 makes
        // the table an object.
        if (!ttisnumber(k) || !(d > 0) || d >= 2147483648.0) {
            object = true;
            break;
        }
        int ik = static_cast<int>(d);
        ++h;
        if (ik < kmin) kmin = ik;
        if (ik > kmax) kmax = ik;
    }

    int count = 0;    // elements of an array
    size_t base = 0;  // scratch slots of hash elements (index kmin - A - 1 + ...)
    bool empty = false;
    if (!object) {
        if (h > 0) {
            // Hash keys must be the run continuing the array part: with A = 3 and keys 4, 5, 6, h
            // = 3 = 6 - 4 + 1 and kmin = 4 = A + 1, so the table is an array of 6.
            object = !(h == static_cast<long long>(kmax) - kmin + 1 && kmin == A + 1);
            // A nil inside the array part is a hole and makes the table an object.
            for (int i = 0; !object && i < A; ++i) object = ttisnil(&arr[i]);
            if (!object) {
                // Hash elements by the integer part of their keys; two keys with the same
                // integer part (2.2 and 2.7) leave a gap, which makes the table an object.
                base = e.cfg->scratch.size();
                // The scratch vector works as a stack: nested tables push their slots above base +
                // h and shrink back to their own base, so this table's slots survive the
                // recursion.
                e.cfg->scratch.resize(base + static_cast<size_t>(h), nullptr);
                for (int i = 0; i < nodes && !object; ++i) {
                    const Node* n = gnode(t, i);
                    if (ttisnil(gval(n))) continue;
                    size_t slot = base + static_cast<size_t>(static_cast<int>(nvalue(key2tval(n))) - kmin);
                    if (e.cfg->scratch[slot]) object = true;
                    e.cfg->scratch[slot] = gval(n);
                }
                if (object) e.cfg->scratch.resize(base);
                count = kmax;
            }
        } else {
            int last = A;
            while (last > 0 && ttisnil(&arr[last - 1])) --last;
            if (last == 0) {
                empty = true;
            } else {
                for (int i = 0; !object && i < last; ++i) object = ttisnil(&arr[i]);
                count = last;
            }
        }
    }

    strbuf_t* s = e.out;
    if (empty) {
        strbuf_append_mem(s, "[]", 2);
        return;
    }
    if (!object) {
        strbuf_append_char(s, '[');
        for (int i = 0; i < count; ++i) {
            if (i) strbuf_append_char(s, ',');
            // Indexes below A read the array part; from A on they read scratch, where slot 0 holds
            // key A + 1.
            const TValue* v = i < A ? &arr[i] : e.cfg->scratch[base + static_cast<size_t>(i - A)];
            encode_value(e, v, depth);
        }
        strbuf_append_char(s, ']');
        // Releases this table's scratch slots so that sibling tables reuse them.
        if (h > 0) e.cfg->scratch.resize(base);
        return;
    }

    strbuf_append_char(s, '{');
    bool first = true;
    for (int i = 0; i < A; ++i) {
        if (ttisnil(&arr[i])) continue;
        if (!first) strbuf_append_char(s, ',');
        first = false;
        strbuf_append_char(s, '"');
        // Array-part members become string keys of their 1-based index, e.g. "1":.
        append_int(s, i + 1);
        strbuf_append_mem(s, "\":", 2);
        encode_value(e, &arr[i], depth);
    }
    // Hash members from the last node to the first.
    for (int i = nodes - 1; i >= 0; --i) {
        const Node* n = gnode(t, i);
        if (ttisnil(gval(n))) continue;
        const TValue* k = key2tval(n);
        if (!first) strbuf_append_char(s, ',');
        first = false;
        // Number keys are written through append_number inside quotes, so 2.5 gives "2.5": and 7
        // gives "7":.
        if (ttisnumber(k)) {
            strbuf_append_char(s, '"');
            append_number(e, nvalue(k));
            strbuf_append_mem(s, "\":", 2);
        } else if (ttisstring(k)) {
            append_string(s, svalue(k), tsvalue(k)->len);
            strbuf_append_char(s, ':');
        } else {
            // Boolean, table and other keys stop the encoding with an error.
            encode_exception(e, ttype(k), "table key must be a number or string");
        }
        encode_value(e, gval(n), depth);
    }
    strbuf_append_char(s, '}');
}

void encode_value(Encoder& e, const TValue* v, int depth) {
    switch (ttype(v)) {
        // Depth grows only on entry to a table, so scalars never reach the nesting limit.
        case LUA_TBOOLEAN:
            if (bvalue(v))
                strbuf_append_mem(e.out, "true", 4);
            else
                strbuf_append_mem(e.out, "false", 5);
            break;
        case LUA_TNUMBER:
            append_number(e, nvalue(v));
            break;
        case LUA_TSTRING:
            append_string(e.out, svalue(v), tsvalue(v)->len);
            break;
        case LUA_TLIGHTUSERDATA:
            // Light userdata is written as null.
            strbuf_append_mem(e.out, "null", 4);
            break;
        case LUA_TTABLE:
            encode_table(e, hvalue(v), depth + 1);
            break;
        default:
            encode_exception(e, ttype(v), "type not supported");
    }
}

}  // namespace

void json_encode_table(lua_State* L, json_config_t* cfg, int idx) {
    Encoder e{L, cfg, &cfg->encode_buf};
    // Output and scratch start empty on each call; the scratch is left empty again when encoding
    // finishes without an error.
    cfg->encode_buf.length = 0;
    cfg->scratch.clear();
    // lua_topointer answers the table structure itself for a table value.
    Table* t = static_cast<Table*>(const_cast<void*>(lua_topointer(L, idx)));
    encode_table(e, t, 1);
}
