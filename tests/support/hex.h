// Hex: a byte string as upper-case pairs, each followed by a space ("0A FF "), so that a failed comparison of
// two byte strings shows where they part. Any container of bytes or chars, or a braced list of byte values.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

namespace testsupport {

template <class Bytes>
std::string Hex(const Bytes& bytes) {
    std::string out;
    char pair[4];
    for (auto c : bytes) {
        snprintf(pair, sizeof(pair), "%02X ", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += pair;
    }
    return out;
}

inline std::string Hex(std::initializer_list<unsigned char> bytes) {
    return Hex<std::initializer_list<unsigned char>>(bytes);
}

}  // namespace testsupport
