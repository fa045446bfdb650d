// Growable byte buffer and locale-independent number conversion of the JSON module.
// A strbuf belongs to one module instance and is used by the thread that owns its script state.
// Buffers never shrink; growth doubles the size. Running out of memory stops the process.
// The number helpers share process-wide constant tables that cjson_init_tables() fills once.
#pragma once

#include <cstddef>
#include <cstring>

struct strbuf_t {
    char* buf;      // owned, size bytes
    size_t size;    // allocated bytes
    size_t length;  // used bytes; always below size so a terminating zero fits
    int increment;  // growth rule: -2 doubles
    int dynamic;    // 1 when the strbuf_t itself was allocated by strbuf_new
    int reallocs;   // growths so far
    int debug;
};

void strbuf_init(strbuf_t* s, long len);
strbuf_t* strbuf_new(long len);
// Makes the buffer hold at least len characters plus a terminating zero.
void strbuf_resize(strbuf_t* s, size_t len);
// Grows to more than len if needed and empties the buffer.
void strbuf_reset_init(strbuf_t* s, size_t len);
void strbuf_free(strbuf_t* s);

inline void strbuf_ensure_empty_length(strbuf_t* s, size_t len) {
    if (len >= s->size - s->length) strbuf_resize(s, s->length + len);
}
inline void strbuf_append_char_unsafe(strbuf_t* s, char c) {
    s->buf[s->length++] = c;
}
inline void strbuf_append_mem_unsafe(strbuf_t* s, const char* p, size_t n) {
    memcpy(s->buf + s->length, p, n);
    s->length += n;
}
inline void strbuf_append_mem(strbuf_t* s, const char* p, size_t n) {
    strbuf_ensure_empty_length(s, n);
    strbuf_append_mem_unsafe(s, p, n);
}
inline void strbuf_append_char(strbuf_t* s, char c) {
    strbuf_ensure_empty_length(s, 1);
    strbuf_append_char_unsafe(s, c);
}

// Process-wide constant tables of the module. Filled once by cjson_init_tables(); read-only afterwards.
struct cjson_tables_t {
    char dec[10000][4];  // decimal text of 0..9999 (not terminated)
    unsigned char dec_len[10000];
    char pad4[10000][4];         // "%04d" of 0..9999
    char esc[256][6];            // escape text of each byte (not terminated)
    unsigned char esc_len[256];  // 0 when the byte is copied unchanged
    char decimal_point;          // the locale's decimal point
};
extern const cjson_tables_t& g_cjsonTables;
void cjson_init_tables();

// Longest text a formatted number may take (without the terminating zero).
constexpr int FPCONV_G_FMT_BUFSIZE = 32;

// Reads the locale's decimal point; aborts when printf does not behave as expected.
void fpconv_init();
// Formats number with fmt ("%.16g") into out (FPCONV_G_FMT_BUFSIZE bytes) with "." as decimal point.
int fpconv_g_fmt(char* out, double number, const char* fmt);
// The "%.16g" text of d when it is a short decimal (answers its length), else 0 and nothing is written.
int fpconv_g16_short(char* out, double d);
// Reads a number from [text, limit) without reading past limit; *endptr is where reading stopped.
double fpconv_strtod(const char* text, const char* limit, const char** endptr);
// Builds "%.<precision>g" into fmt (at least 6 bytes); precision must lie in 1..16.
void set_number_format(char* fmt, int precision);
