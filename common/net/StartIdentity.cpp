#include "net/StartIdentity.h"

#include <unistd.h>

#include <chrono>
#include <random>

namespace {

uint64_t draw() {
    std::random_device device;
    uint64_t v = (static_cast<uint64_t>(device()) << 32) ^ device();
    // A random device that yields little (some containers) still differs from run to run in time and pid.
    v ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
         0x9E3779B97F4A7C15ull;
    v ^= static_cast<uint64_t>(getpid()) << 17;
    return v != 0 ? v : 1;
}

}  // namespace

uint64_t processStartIdentity() {
    static const uint64_t identity = draw();
    return identity;
}
