// Oracle check for fuzz targets: a failed property aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(x)                                                           \
    do {                                                                   \
        if (!(x)) {                                                        \
            fprintf(stderr, "check failed: %s (line %d)\n", #x, __LINE__); \
            abort();                                                       \
        }                                                                  \
    } while (0)
