// The start identity of this process: a random, non-zero 64-bit number drawn once per process. A peer that
// sends it when it registers lets the other side tell a link that only dropped (same identity) from a
// program that was started again (a new one). Any thread; the first call draws it.
#pragma once

#include <cstdint>

uint64_t processStartIdentity();
