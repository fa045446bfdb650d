/*
 * Checks hmac::sha256Hex and hmac::sha256 against known HMAC-SHA256 vectors, and
 * hmac::constantTimeEquals against ordinary string equality.
 */
#include "util/Hmac.h"

#include <gtest/gtest.h>

namespace {

// RFC 4231's HMAC-SHA256 vectors: short and long keys, a key longer than a block, data longer than a block.
TEST(HmacTest, Rfc4231Vectors) {
    struct Case {
        std::string key, data, hex;
    };
    // Each expected hex string is 64 characters, that is 32 bytes; the raw digest length is
    // checked separately against SHA256_BYTES.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        // The data is streamed after the check, so a failure shows which vector broke.
        EXPECT_EQ(hmac::sha256Hex(c.key, c.data), c.hex) << c.data;
        EXPECT_EQ(hmac::sha256(c.key, c.data).size(), hmac::SHA256_BYTES);
    }
}

TEST(HmacTest, ConstantTimeEqualsIsPlainEquality) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // The cases cover a shared prefix of different lengths, empty against non-empty, and "a\0b"
    // built with an explicit length of 3 so the embedded NUL survives and must not equal "a".
    const Case cases[] = {{"", "", true},       {"abc", "abc", true}, {"abc", "abd", false},
                          {"abc", "ab", false}, {"", "a", false},     {std::string("a\0b", 3), "a", false}};
    for (const Case& c : cases) EXPECT_EQ(hmac::constantTimeEquals(c.a, c.b), c.equal) << c.a << "/" << c.b;
}

}  // namespace
