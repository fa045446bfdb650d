// Growable buffers, constant tables and number conversion of the JSON module.
#include "lua/cjson_strbuf.h"

#include <cerrno>
#include <cmath>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/LogService.h"

namespace {

[[noreturn]] void die_out_of_memory() {
    fprintf(stderr, "Out of memory\n");
    MY_ASSERT(false);
    abort();
}

cjson_tables_t s_tables;
std::once_flag s_tablesOnce;

}  // namespace

const cjson_tables_t& g_cjsonTables = s_tables;

void strbuf_init(strbuf_t* s, long len) {
    size_t size = len <= 0 ? 1023 : static_cast<size_t>(len) + 1;
    s->buf = static_cast<char*>(calloc(size, 1));
    if (!s->buf) die_out_of_memory();
    s->size = size;
    s->length = 0;
    s->increment = -2;
    s->dynamic = 0;
    s->reallocs = 0;
    s->debug = 0;
}

strbuf_t* strbuf_new(long len) {
    strbuf_t* s = static_cast<strbuf_t*>(malloc(sizeof(strbuf_t)));
    if (!s) die_out_of_memory();
    strbuf_init(s, len);
    s->dynamic = 1;
    return s;
}

void strbuf_resize(strbuf_t* s, size_t len) {
    if (len < s->size) return;
    // Sizes that cannot be doubled safely are treated as an allocation failure.
    if (len >= (static_cast<size_t>(-1) >> 2)) die_out_of_memory();
    size_t newsize = s->size ? s->size : 1;
    while (newsize < len + 1) newsize *= 2;
    char* p = static_cast<char*>(realloc(s->buf, newsize));
    if (!p) die_out_of_memory();
    SL_WARN("strbuf(" << static_cast<const void*>(s) << ") resize: " << s->size << "=> " << len << " => "
                      << newsize << ", reallocs=" << s->reallocs);
    s->buf = p;
    s->size = newsize;
    s->reallocs++;
}

void strbuf_reset_init(strbuf_t* s, size_t len) {
    if (len >= s->size) {
        s->increment = -2;
        strbuf_resize(s, len);
    }
    // Only the length is reset: the old bytes may still be the text that is being decoded.
    s->length = 0;
}

void strbuf_free(strbuf_t* s) {
    free(s->buf);
    s->buf = nullptr;
    s->size = s->length = 0;
    if (s->dynamic) free(s);
}

void fpconv_init() {
    char buf[8];
    snprintf(buf, sizeof(buf), "%g", 0.5);
    if (buf[0] != '0' || buf[2] != '5' || buf[3] != 0) {
        fprintf(stderr, "Error: wide characters found or printf() bug.");
        abort();
    }
    s_tables.decimal_point = buf[1];
}

void cjson_init_tables() {
    // Several worker states open the module at the same time; the first opening fills the tables.
    std::call_once(s_tablesOnce, [] {
        fpconv_init();
        for (int i = 0; i < 10000; ++i) {
            char tmp[8];
            int n = snprintf(tmp, sizeof(tmp), "%d", i);
            memcpy(s_tables.dec[i], tmp, static_cast<size_t>(n));
            s_tables.dec_len[i] = static_cast<unsigned char>(n);
            snprintf(tmp, sizeof(tmp), "%04d", i);
            memcpy(s_tables.pad4[i], tmp, 4);
        }
        static const char hex[] = "0123456789abcdef";
        for (int c = 0; c < 256; ++c) {
            char* e = s_tables.esc[c];
            unsigned char n = 0;
            if (c < 32 || c == 127) {
                switch (c) {
                    case '\b':
                        memcpy(e, "\\b", 2);
                        n = 2;
                        break;
                    case '\t':
                        memcpy(e, "\\t", 2);
                        n = 2;
                        break;
                    case '\n':
                        memcpy(e, "\\n", 2);
                        n = 2;
                        break;
                    case '\f':
                        memcpy(e, "\\f", 2);
                        n = 2;
                        break;
                    case '\r':
                        memcpy(e, "\\r", 2);
                        n = 2;
                        break;
                    default:
                        memcpy(e, "\\u00", 4);
                        e[4] = hex[c >> 4];
                        e[5] = hex[c & 15];
                        n = 6;
                }
            } else if (c == '"' || c == '\\' || c == '/') {
                e[0] = '\\';
                e[1] = static_cast<char>(c);
                n = 2;
            }
            s_tables.esc_len[c] = n;
        }
    });
}

int fpconv_g_fmt(char* out, double number, const char* fmt) {
    int n = snprintf(out, FPCONV_G_FMT_BUFSIZE, fmt, number);
    if (n < 0) n = 0;
    if (n >= FPCONV_G_FMT_BUFSIZE) n = FPCONV_G_FMT_BUFSIZE - 1;
    char dp = g_cjsonTables.decimal_point;
    if (dp != '.') {
        for (int i = 0; i < n; ++i)
            if (out[i] == dp) out[i] = '.';
    }
    return n;
}

int fpconv_g16_short(char* out, double d) {
    // A number that is, within a fraction of the 16-digit grid, a decimal of at most 15 digits with at
    // most 8 of them after the point prints under "%.16g" as exactly that decimal. The residual of
    // d * 10^k against the integer v comes from fma, so the test is exact enough to decide.
    static const double k_pow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                     1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    double a = std::fabs(d);
    if (!(a >= 1e-4 && a < 1e15)) return 0;
    for (int k = 0; k <= 8; ++k) {
        double v = std::nearbyint(a * k_pow10[k]);
        if (v >= 1e15) return 0;
        if (v < 1) continue;
        int n = 1;
        while (n < 16 && v >= k_pow10[n]) ++n;
        double r = std::fma(a, k_pow10[k], -v);
        // Within 0.45 of half a grid step; below a power of ten the grid of d is ten times finer.
        double tol = 0.45 * k_pow10[n] / 1e16;
        if (v == k_pow10[n - 1]) tol /= 10;
        if (!(std::fabs(r) < tol)) continue;
        if (n - k < -3) return 0;  // below 1e-4 %g switches to an exponent
        char digits[20];
        long long iv = static_cast<long long>(v);
        for (int i = n - 1; i >= 0; --i, iv /= 10) digits[i] = static_cast<char>('0' + iv % 10);
        char* o = out;
        if (d < 0) *o++ = '-';
        if (n > k) {
            memcpy(o, digits, static_cast<size_t>(n - k));
            o += n - k;
            if (k > 0) {
                *o++ = '.';
                memcpy(o, digits + (n - k), static_cast<size_t>(k));
                o += k;
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            for (int z = 0; z < k - n; ++z) *o++ = '0';
            memcpy(o, digits, static_cast<size_t>(n));
            o += n;
        }
        *o = 0;
        return static_cast<int>(o - out);
    }
    return 0;
}

namespace {

inline bool number_char(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || (c >= 'a' && c <= 'y') ||
           (c >= 'A' && c <= 'Y');
}

}  // namespace

double fpconv_strtod(const char* text, const char* limit, const char** endptr) {
    // Plain decimals ([-]digits[.digits]) of up to 15 digits: the digits and the power of ten are exact
    // doubles, so one division gives the correctly rounded value, the same as strtod.
    {
        static const double k_pow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const char* r = text < limit && *text == '-' ? text + 1 : text;
        long long v = 0;
        int digits = 0, frac = -1;
        for (; r < limit && digits <= 15; ++r) {
            unsigned c = static_cast<unsigned char>(*r) - '0';
            if (c <= 9) {
                v = v * 10 + c;
                ++digits;
                if (frac >= 0) ++frac;
            } else if (*r == '.' && frac < 0) {
                frac = 0;
            } else {
                break;
            }
        }
        if (digits > 0 && digits <= 15 && frac != 0 &&
            (r == limit || !number_char(static_cast<unsigned char>(*r)))) {
            double d = static_cast<double>(v);
            if (frac > 0) d /= k_pow10[frac];
            *endptr = r;
            return *text == '-' ? -d : d;
        }
    }

    // Anything else goes to strtod. The text need not be terminated (views into packets and buffers), so
    // the run of characters that can belong to a number is copied and converted there.
    const char* p = text;
    while (p < limit && number_char(static_cast<unsigned char>(*p))) ++p;
    size_t n = static_cast<size_t>(p - text);

    char local[32];
    std::string big;
    char* buf = local;
    if (n >= sizeof(local)) {
        big.assign(text, n);
        buf = &big[0];
    } else {
        memcpy(local, text, n);
        local[n] = 0;
    }
    char dp = g_cjsonTables.decimal_point;
    if (dp != '.') {
        char* dot = static_cast<char*>(memchr(buf, '.', n));
        if (dot) *dot = dp;
    }
    char* end = nullptr;
    double v = strtod(buf, &end);
    *endptr = text + (end - buf);
    return v;
}

void set_number_format(char* fmt, int precision) {
    if (precision < 1) precision = 1;
    if (precision > 16) precision = 16;
    snprintf(fmt, 6, "%%.%dg", precision);
}
