/*
 * Computes HMAC-SHA256 over byte strings, returning either the 32 raw bytes or 64 lowercase hex
 * characters. Internally, digest hashes two strings back to back without joining them. sha256 pads
 * the key to one block, derives the inner and outer pads and nests two digests. constantTimeEquals
 * compares two proofs without stopping at the first differing byte.
 */
#include "util/Hmac.h"

#include <sha2.h>

#include <cstdint>

namespace hmac {

namespace {

// Yields SHA-256 of a followed by b, with no concatenated copy made.
std::string digest(const std::string& a, const std::string& b) {
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(a.data()), a.size());
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(b.data()), b.size());
    uint8_t out[SHA256_DIGEST_LENGTH];
    SHA256Final(out, &ctx);
    // The raw digest can hold zero bytes; the length-taking constructor keeps all 32.
    return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

}  // namespace

std::string sha256(const std::string& key, const std::string& data) {
    // A key longer than one 64-byte block is first hashed down to 32 bytes. A key of exactly 64
    // bytes is used as is.
    std::string block = key.size() > SHA256_BLOCK_LENGTH ? digest(key, std::string()) : key;
    // Shorter keys are padded with zero bytes up to the block length.
    block.resize(SHA256_BLOCK_LENGTH, '\0');
    std::string inner(SHA256_BLOCK_LENGTH, '\0');
    std::string outer(SHA256_BLOCK_LENGTH, '\0');
    for (size_t i = 0; i < SHA256_BLOCK_LENGTH; ++i) {
        // 0x36 and 0x5c are HMAC's inner and outer pad bytes.
        inner[i] = static_cast<char>(block[i] ^ 0x36);
        outer[i] = static_cast<char>(block[i] ^ 0x5c);
    }
    // Hashes the outer pad followed by the hash of the inner pad and the data.
    return digest(outer, digest(inner, data));
}

std::string sha256Hex(const std::string& key, const std::string& data) {
    static const char HEX[] = "0123456789abcdef";
    const std::string raw = sha256(key, data);
    std::string text(raw.size() * 2, '0');
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        // High nibble first, so byte 0xA7 becomes "a7".
        text[2 * i] = HEX[byte >> 4];
        text[2 * i + 1] = HEX[byte & 0x0F];
    }
    return text;
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
    // The length of a proof is public; only the content comparison must not leak where it differs.
    if (a.size() != b.size()) return false;
    // volatile keeps every byte's OR performed, with no early exit at the first difference.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace hmac
