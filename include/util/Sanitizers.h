// CLUSTER_SANITIZED is defined (as 1) when the build runs under AddressSanitizer, ThreadSanitizer or
// MemorySanitizer. Memory recycling (packet pools) and allocator interposition step aside then, so the
// sanitizer sees every allocation and every release.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CLUSTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define CLUSTER_SANITIZED 1
#endif
#endif
