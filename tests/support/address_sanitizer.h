// ORVEL_TEST_UNDER_ASAN is defined when the test is built with
// AddressSanitizer, whose shadow memory and quarantine make resident-memory
// and allocator figures say nothing about the node's own use.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_TEST_UNDER_ASAN 1
#endif
#endif
