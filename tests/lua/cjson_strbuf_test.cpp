// Number conversion and buffers of the JSON module: the fast paths must give exactly what printf "%.16g"
// and strtod give, reading stops at the given limit, and buffers grow by doubling and never shrink.
#include "lua/cjson_strbuf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

class CjsonNumbers : public ::testing::Test {
protected:
    // The conversion and escape tables are built once before any test of the suite runs;
    // ConstantTables reads them through g_cjsonTables.
    static void SetUpTestSuite() { cjson_init_tables(); }
};

// The short fast path gives 0 when it cannot format the value, and then the general formatter with
// "%.16g" is used; the returned count is the text length, as no terminator is relied on.
std::string g16(double d) {
    char out[FPCONV_G_FMT_BUFSIZE];
    int n = fpconv_g16_short(out, d);
    if (n == 0) n = fpconv_g_fmt(out, d, "%.16g");
    return std::string(out, static_cast<size_t>(n));
}

// Reference text from the C library, which the fast paths must match character for character.
std::string printf16(double d) {
    char out[64];
    snprintf(out, sizeof(out), "%.16g", d);
    return out;
}

TEST_F(CjsonNumbers, FormatMatchesPrintf) {
    const double fixed[] = {0.1,
                            0.5,
                            1.25,
                            200.5,
                            -0.001,
                            0.0001,
                            0.00009999,
                            1e15,
                            123456789012345.0,
                            1e-5,
                            1.0 / 3,
                            2.0 / 3,
                            0.3,
                            1e300,
                            -1e-300,
                            9.999999999999999,
                            0.009999999999999998};
    // Fixed values near the switch between plain and exponent notation, thirds that use all 16
    // digits, and extremes near the double range.
    for (double d : fixed) EXPECT_EQ(printf16(d), g16(d)) << d;

    // Short decimals and their neighbours a few units in the last place away, where the 16-digit
    // rounding changes, including just below powers of ten.
    std::mt19937_64 rng(99);
    for (int i = 0; i < 20000; ++i) {
        // A random integer below 1e12, shifted right by 0 to 39 bits and divided by 10^0 to 10^9,
        // gives short decimals of many magnitudes; every third value is replaced by an exact power
        // of ten from 1e-4 to 1e14.
        double d = static_cast<double>(rng() % 1000000000000ULL >> (rng() % 40)) /
                   std::pow(10.0, static_cast<int>(rng() % 10));
        if (i % 3 == 0) d = std::pow(10.0, static_cast<int>(rng() % 19) - 4);
        double up = d, down = d;
        // Eight steps each way by nextafter reach the neighbours where 16-digit rounding flips;
        // the downward run is tested negated, so negative values are covered as well.
        for (int u = 0; u < 8; ++u) {
            ASSERT_EQ(printf16(up), g16(up)) << up;
            ASSERT_EQ(printf16(-down), g16(-down)) << down;
            up = std::nextafter(up, 1e300);
            down = std::nextafter(down, -1e300);
        }
    }
}

TEST_F(CjsonNumbers, ReadingMatchesStrtodAndStopsAtTheLimit) {
    const char* texts[] = {"0",
                           "-0",
                           "12",
                           "-12.5",
                           "007",
                           "1.",
                           "0.1",
                           "123456789012345",
                           "1234567890123456789",
                           "1e5",
                           "-2.5E-3",
                           "0x1F",
                           "inf",
                           "-Infinity",
                           "nan",
                           "+3",
                           "1.7976931348623157e308",
                           "4.9e-324",
                           "0.30000000000000004",
                           "12abc"};
    for (const char* t : texts) {
        const char* end = nullptr;
        double got = fpconv_strtod(t, t + strlen(t), &end);
        char* want_end = nullptr;
        double want = strtod(t, &want_end);
        // Where reading stops must equal where strtod stops, e.g. "12abc" ends after two
        // characters.
        EXPECT_EQ(want_end - t, end - t) << t;
        // NaN never compares equal, so it is checked by isnan; the sign bit is checked apart
        // because EXPECT_EQ treats -0.0 and 0.0 as equal, and "-0" would otherwise pass with a
        // wrong sign.
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << t;
        else
            EXPECT_EQ(std::signbit(want), std::signbit(got)) << t;
        if (!std::isnan(want)) {
            EXPECT_EQ(want, got) << t;
        }
    }
    // The limit is a hard end even when digits follow it.
    const char* t = "12345";
    const char* end = nullptr;
    // With the limit after three characters only "123" is read, although "45" follows in memory.
    EXPECT_EQ(123, fpconv_strtod(t, t + 3, &end));
    EXPECT_EQ(t + 3, end);
    // An empty range reads nothing: the result is 0 and the end stays at the start.
    EXPECT_EQ(0, fpconv_strtod(t, t, &end));
    EXPECT_EQ(t, end);
    // A long run of digits is converted from a heap copy.
    std::string longrun(80, '1');
    EXPECT_EQ(strtod(longrun.c_str(), nullptr),
              fpconv_strtod(longrun.data(), longrun.data() + longrun.size(), &end));
}

TEST_F(CjsonNumbers, ConstantTables) {
    const cjson_tables_t& t = g_cjsonTables;
    // dec holds the decimal text of each value with its length in dec_len, pad4 the four-digit
    // zero-padded form, and esc the JSON escape of a byte with a length of 0 meaning the byte is
    // copied unescaped.
    EXPECT_EQ("9999", std::string(t.dec[9999], t.dec_len[9999]));
    EXPECT_EQ("0", std::string(t.dec[0], t.dec_len[0]));
    EXPECT_EQ("0042", std::string(t.pad4[42], 4));
    EXPECT_EQ("\\u001f", std::string(t.esc[0x1f], t.esc_len[0x1f]));
    EXPECT_EQ("\\/", std::string(t.esc[0x2f], t.esc_len[0x2f]));
    EXPECT_EQ(0, t.esc_len[0x80]);
    EXPECT_EQ('.', t.decimal_point);
}

TEST(CjsonStrbuf, GrowsByDoublingAndNeverShrinks) {
    strbuf_t* s = strbuf_new(0);
    // A requested size of 0 still yields the default capacity of 1023 usable bytes.
    EXPECT_EQ(1023u, s->size);
    strbuf_append_mem(s, "abc", 3);
    strbuf_resize(s, 1022);  // still fits with its terminating zero
    EXPECT_EQ(1023u, s->size);
    // Asking for 1023 bytes leaves no room for the terminator, so the capacity doubles once to
    // 2046 and the existing contents are kept.
    strbuf_resize(s, 1023);
    EXPECT_EQ(2046u, s->size);
    EXPECT_EQ(1, s->reallocs);
    EXPECT_EQ("abc", std::string(s->buf, s->length));
    // 5000 needs two more doublings, 2046 to 4092 to 8184.
    strbuf_resize(s, 5000);
    EXPECT_EQ(8184u, s->size);
    // Resetting empties the text but keeps the grown capacity.
    strbuf_reset_init(s, 10);
    EXPECT_EQ(0u, s->length);
    EXPECT_EQ(8184u, s->size);
    strbuf_free(s);

    strbuf_t b;
    strbuf_init(&b, 10);
    // An initial size of 10 gives 11, one byte beyond the request for the terminating zero.
    EXPECT_EQ(11u, b.size);
    strbuf_reset_init(&b, 100);
    EXPECT_GT(b.size, 100u);
    strbuf_free(&b);
}

}  // namespace
