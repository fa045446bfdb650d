// JsonString: a (pointer, length) view of encoded JSON or any other bytes. It never owns the bytes: they
// belong to the JSON module's buffers, a packet body or a script string, and the view is valid only while
// they are. A view that was never pointed anywhere holds nothing: str is null and len 0.
#pragma once

#include <cstddef>

struct JsonString {
    const char* str;
    size_t len;

    JsonString() : str(nullptr), len(0) {}
    JsonString(const char* s, size_t n) : str(s), len(n) {}
};
