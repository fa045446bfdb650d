// JsonString: a (pointer, length) view of encoded JSON or any other bytes. It never owns the bytes: they belong
// to the JSON module's buffers, a packet body or a script string, and the view is valid only while they are.
#pragma once

#include <cstddef>

struct JsonString {
    const char* str;
    size_t len;

    JsonString() : str(""), len(0) {}
    JsonString(const char* s, size_t n) : str(s), len(n) {}
};
