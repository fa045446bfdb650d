// Keyed digests for the proofs the cluster checks: login tickets a client shows harbor and the cluster
// secret a peer shows a listener. HMAC-SHA256 (RFC 2104) over libmd's SHA-256; any thread may call these,
// they keep no state. Compare proofs only with constantTimeEquals, so a wrong guess learns nothing from
// how long the refusal took.
#pragma once

#include <cstddef>
#include <string>

namespace hmac {

constexpr size_t SHA256_BYTES = 32;

// The 32 raw bytes of HMAC-SHA256(key, data).
std::string sha256(const std::string& key, const std::string& data);

// The same as 64 lowercase hex characters.
std::string sha256Hex(const std::string& key, const std::string& data);

// Equal content and length; the time taken depends on the length only, never on where the two differ.
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace hmac
