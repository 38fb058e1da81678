// NETFEAT_SANITIZED is defined when the test program runs under a sanitizer
// runtime (AddressSanitizer or ThreadSanitizer), which owns malloc and the
// process's signals: tests that replace malloc or expect a plain crash skip
// themselves then.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NETFEAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NETFEAT_SANITIZED 1
#endif
#endif
