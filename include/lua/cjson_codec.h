// JSON codec of the cjson module: configuration, encoder over the runtime's table structure, decoder into
// script values, and the LZF compressed form. One json_config_t per module instance, used only by the
// thread that owns its script state. Failures raise script errors (they unwind as runtime exceptions).
//
// Compressed form: | 0x01 | one lzf_compress block of the whole text | (the view's length delimits it).
#pragma once

#include <cstddef>
#include <vector>

#include "lua.h"
#include "lua/cjson_strbuf.h"

struct lua_TValue;
struct JsonString;
union TString;
struct Table;

enum json_token_type_t {
    T_OBJ_BEGIN,
    T_OBJ_END,
    T_ARR_BEGIN,
    T_ARR_END,
    T_STRING,
    T_NUMBER,
    T_BOOLEAN,
    T_NULL,
    T_COLON,
    T_COMMA,
    T_END,
    T_WHITESPACE,
    T_ERROR,
    T_UNKNOWN
};

constexpr int CJSON_DEFAULT_ENCODE_BUF = 0x5fffb;
constexpr int CJSON_DEFAULT_DECODE_BUF = 0x10000;
constexpr int CJSON_DEFAULT_MAX_DEPTH = 1000;
constexpr int CJSON_DEFAULT_PRECISION = 16;
// First byte of a compressed text; no JSON text begins with it.
constexpr unsigned char CJSON_COMPRESS_MARK = 0x01;
// Decompression never grows its buffer beyond this, whatever the block claims.
constexpr size_t CJSON_MAX_UNCOMPRESS_LEN = 64u * 1024 * 1024;
// Longest piece of a JSON text that goes into a log line or an error message.
constexpr size_t CJSON_LOG_TEXT_MAX = 1024;
// Upvalues of the module functions.
constexpr int CJSON_UV_CONFIG = 1;
constexpr int CJSON_UV_RESULT = 2;
constexpr int CJSON_UV_FIRST_REUSE = 3;  // objects 3, 5, 7; arrays 4, 6, 8
constexpr int CJSON_UV_LAST_REUSE = 8;
// Object keys the decoder keeps interned between calls (slots), and the longest key it keeps.
constexpr int CJSON_KEY_CACHE_SLOTS = 64;
constexpr size_t CJSON_KEY_CACHE_MAX_LEN = 64;

struct json_config_t {
    json_token_type_t ch2token[256];
    char escape2char[256];
    strbuf_t encode_buf;
    strbuf_t decode_buf;
    strbuf_t uncompress_buf;
    int encode_sparse_convert;
    int encode_sparse_ratio;
    int encode_sparse_safe;
    int encode_max_depth;
    int encode_invalid_numbers;
    int encode_number_precision;
    int encode_keep_buffer;
    int encode_need_compress;
    char number_ftm[6];
    int decode_keep_buffer;
    int decode_invalid_numbers;
    int decode_max_depth;
    // Not part of the script-visible settings: the view the shared result object holds, and
    // the encoder's scratch list for hash entries of arrays.
    JsonString* result;
    std::vector<const lua_TValue*> scratch;
    // The decoder's key cache: documents repeat a few keys many times, and interning hashes every byte of
    // a key each time. Slot i holds a key string that the table key_anchor (the environment of the
    // configuration's userdata, CJSON_KEY_CACHE_SLOTS array slots) keeps alive at index i + 1.
    TString* keys[CJSON_KEY_CACHE_SLOTS];
    Table* key_anchor;
};

// Fills a configuration with the module defaults and allocates its buffers.
void json_config_init(json_config_t* cfg);
void json_config_free(json_config_t* cfg);

// Encodes the table at stack index idx into cfg->encode_buf (reset first). fname names the caller in
// messages.
void json_encode_table(lua_State* L, json_config_t* cfg, int idx);

// Decodes [text, text+len) and pushes the value. exact: the value must end at len (decode_c);
// reuse: objects and arrays go into the reuse tables of upvalues 3 to 8.
void json_decode_text(lua_State* L, json_config_t* cfg, const char* text, size_t len, bool exact, bool reuse);

// Compressed copy of text in cfg->decode_buf; true (and text/len updated) when compressed.
bool json_compress(json_config_t* cfg, const char*& text, size_t& len, bool force, long long threshold);
// Expanded copy of a compressed text in cfg->uncompress_buf; true (and text/len updated) when expanded.
bool json_uncompress(json_config_t* cfg, const char*& text, size_t& len);

// Name of a token type ("T_OBJ_BEGIN"...).
const char* json_token_type_name(json_token_type_t t);
